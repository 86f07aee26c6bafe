/*
 * Keeps the table of transfer records, starts and ends their runs in the engine, and collects what
 * the application is told about them on each tick. The table by torrent number shares ownership of
 * the records; the indexes by hash and by engine id hold plain pointers into it and have to be
 * kept in step with it. A run begins in createInEngine, which binds the engine's id to the record,
 * and ends through cancelInCore, or through creationFailed when the engine reports the failure
 * later. Figures come back from the engine through a callback into a small cache under its own
 * mutex, the one thing locked here. Progress reports gather between ticks until changedSnapshots
 * sends them with whatever else differs from the last call.
 */
#include "ZVCiTransfers.h"

#include <algorithm>
#include <climits>

#include <boost/filesystem/path.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCi.h"
#include "ZVCiDestroys.h"
#include "ZVCiEngine.h"
#include "ZVCiReports.h"
#include "ZVCore.h"
#include "ZVCoreMsg.h"
#include "ZVLiveStreamTorrentStatus.h"
#include "ZVLog.h"
#include "ZVTorrentStatus.h"

namespace fs = boost::filesystem;

// The figures cache is held by a shared pointer because requestFigures hands it to a callback that
// may still run after this object is gone.
ZVCiTransfers::ZVCiTransfers(ZVCi& ci)
    : m_ci(ci), m_figures(std::make_shared<Figures>()), m_reports(new ZVCiReports(ci)),
      m_destroys(new ZVCiDestroys(ci))
{
}

ZVCiTransfers::~ZVCiTransfers() { clear(); }

// The plain-pointer indexes are emptied before m_torrents, whose erase may free the records.
// m_sentSnapshots stays, so the next changedSnapshots reports each transfer it held as gone.
void ZVCiTransfers::clear()
{
    {
        std::lock_guard<std::mutex> lock(m_figures->mutex);
        m_figures->byCoreId.clear();
    }
    m_byCoreId.clear();
    m_byHash.clear();
    m_torrents.clear();
    m_progress.clear();
}

void ZVCiTransfers::add(const boost::shared_ptr<ZVTorrentStatus>& record)
{
    if (!record) {
        ZVLOG_OBJ_ERROR(&m_ci, "Tried to insert a null torrent");
        return;
    }
    // The insert does not replace: a second record with a number already in the table is dropped
    // silently and must not reach the hash index, where nothing would keep it alive.
    if (!m_torrents.insert(std::make_pair(record->getTorrentNo(), record)).second)
        return;
    indexHash(record.get());
}

void ZVCiTransfers::indexHash(ZVTorrentStatus* record)
{
    std::vector<ZVTorrentStatus*>& list = m_byHash[record->m_hash];
    // Each hash's list stays in ascending torrent number, whatever order the records come in: with
    // 3 and 9 listed, 5 goes in before 9. byHash relies on this to give the lowest number first.
    const auto at = std::lower_bound(list.begin(), list.end(), record,
                                     [](const ZVTorrentStatus* a, const ZVTorrentStatus* b) {
                                         return a->getTorrentNo() < b->getTorrentNo();
                                     });
    list.insert(at, record);
}

// The hash is passed in rather than read from the record, because after a hash change the record
// already carries the new one while its entry still sits under the old.
void ZVCiTransfers::unindexHash(ZVTorrentStatus* record, const ZVTorrentHash& hash)
{
    const auto h = m_byHash.find(hash);
    if (h == m_byHash.end())
        return;
    h->second.erase(std::remove(h->second.begin(), h->second.end(), record), h->second.end());
    if (h->second.empty())
        m_byHash.erase(h);
}

void ZVCiTransfers::remove(ZVTorrentStatus* record)
{
    const auto it = record == nullptr ? m_torrents.end() : m_torrents.find(record->getTorrentNo());
    // The pointer is compared as well as the number, so a record that was never added cannot push
    // out another one with the same number.
    if (it == m_torrents.end() || it->second.get() != record) {
        ZVLOG_OBJ_WARN(&m_ci, "removeTorrent called on unrecognized torrent id %u",
                       record ? record->getTorrentNo() : 0u);
        return;
    }
    // This has to come before the erase, since it still reads the record. m_byCoreId is not
    // touched here: a record with an engine run must leave that index first, through
    // removeByCoreId, or its pointer there would dangle.
    unindexHash(record, record->m_hash);
    // The last holder may be this table: the record goes with the erase.
    m_torrents.erase(it);
}

// To be called after m_hash has taken its new value; the torrent number must be unchanged, as the
// record is looked up by it.
void ZVCiTransfers::onHashChanged(ZVTorrentStatus& record, const ZVTorrentHash& oldHash)
{
    const auto it = m_torrents.find(record.getTorrentNo());
    if (it == m_torrents.end() || it->second.get() != &record)
        return; // not in the table yet: addTorrent indexes the new hash
    unindexHash(&record, oldHash);
    indexHash(&record);
}

ZVTorrentStatus* ZVCiTransfers::byCoreId(uint32_t coreId) const
{
    const auto it = m_byCoreId.find(coreId);
    return it == m_byCoreId.end() ? nullptr : it->second;
}

// Reads the id from the record, so m_coreId must be set before the call. An id already listed
// keeps its earlier record.
void ZVCiTransfers::addByCoreId(ZVTorrentStatus* record) { m_byCoreId.insert(std::make_pair(record->getCoreId(), record)); }

// Drops the id's cached figures and its creation entry along with the index entry. All three are
// found by the record's current id, so callers set m_coreId to 0 only afterwards.
void ZVCiTransfers::removeByCoreId(ZVTorrentStatus* record)
{
    {
        std::lock_guard<std::mutex> lock(m_figures->mutex);
        m_figures->byCoreId.erase(record->getCoreId());
    }
    m_creating.erase(record->getCoreId());
    if (m_byCoreId.erase(record->getCoreId()) == 0)
        ZVLOG_OBJ_WARN(&m_ci, "removeTorrentByCoreId called on unrecognized core id %d",
                       static_cast<int>(record->getCoreId()));
}

// Gives the record with the lowest number for the hash. Passing a record as skip asks whether
// another one shares its hash; null skips nothing.
ZVTorrentStatus* ZVCiTransfers::byHash(const ZVTorrentHash& hash, const ZVTorrentStatus* skip) const
{
    const auto h = m_byHash.find(hash);
    if (h == m_byHash.end())
        return nullptr;
    for (ZVTorrentStatus* r : h->second) {
        if (r != skip)
            return r;
    }
    return nullptr;
}

namespace {

// Ranks by weight: being another record than the reference counts most, then having an engine id,
// then not being suspended; the lower number decides between equals. Another record numbered 7, in
// the engine and not suspended, scores 111000000 - 7 = 110999993, while the reference in the same
// state gets 10999993. The steps stay apart as long as torrent numbers are below a million.
int32_t scanScore(const ZVTorrentStatus* record, const ZVTorrentStatus* reference)
{
    int32_t score = record != reference ? 100000000 : 0;
    if (record->getCoreId() != 0)
        score += 10000000;
    if (!record->m_suspend)
        score += 1000000;
    return score - static_cast<int32_t>(record->getTorrentNo());
}

} // namespace

// Any other record with the hash beats the reference, even a suspended one without an engine run.
// With no other record, the answer is the reference's own number.
uint32_t ZVCiTransfers::findActiveDuplicateNo(const ZVTorrentStatus* reference) const
{
    const auto h = m_byHash.find(reference->m_hash);
    const ZVTorrentStatus* best = nullptr;
    int32_t bestScore = 0;
    if (h != m_byHash.end()) {
        for (const ZVTorrentStatus* r : h->second) {
            const int32_t score = scanScore(r, reference);
            if (best == nullptr || score > bestScore) {
                best = r;
                bestScore = score;
            }
        }
    }
    // The reference counts even when it is not in the table.
    if (best == nullptr || scanScore(reference, reference) > bestScore)
        best = reference;
    return best->getTorrentNo();
}

ZVResult ZVCiTransfers::createInEngine(ZVTorrentStatus* ts, bool asleep, bool requestSeeds, bool startFlag,
                                       Creator by)
{
    // With the engine stopped the record is left as it is: no failed state and no message, unlike
    // a refusal by the engine below.
    ZVCiEngine* e = m_ci.engine();
    if (e == nullptr)
        return ZV_ERR_ZVCI_STOPPED;
    // Created, set up and started in one call: the engine applies the
    // settings and the start on its own thread, in this order.
    ZVTransferArgs::Start run;
    run.start = true;
    run.resumeCheck = startFlag;
    run.asleep = asleep;
    run.settings = true;
    run.sourceUrl = ts->m_cdn;
    run.sequentialDownload = ts->m_sqdl;
    run.streamedTargetRate = ts->m_streamRate;
    run.idleTargetRate = ts->m_idleRate;
    run.maxHttpConns = ts->m_maxHttpConns;
    run.spToken = ts->m_spToken;
    run.lastPlayTime = static_cast<long long>(ts->getPurgeTime());
    run.noP2P = ts->m_noP2P;
    run.trackerToken = ts->m_token;
    // A request for seeds that was noted earlier is carried along here. The flag is cleared only
    // once the engine has accepted the creation, so a refused one leaves it for the next try.
    run.requestSeeds = requestSeeds || ts->m_seedsRequested;
    unsigned int id = 0;
    ZVResult r;
    if (ts->liveStream()) {
        // The cast is unchecked and rests on liveStream() alone.
        const ZVLiveStreamTorrentStatus* live = static_cast<const ZVLiveStreamTorrentStatus*>(ts);
        ZVLiveStreamTorrentArgs a;
        a.hash = ts->m_hash;
        a.destDir = ts->m_dstDir;
        a.trackerUrl = ts->m_tracker;
        a.udpTrackerPort = ts->m_udpTrackerPort;
        a.pieceRateMs = live->m_pieceRate;
        a.blockDivisor = live->m_blockDivisor;
        a.serviceDelayMs = live->m_serviceDelay;
        a.streamStartTime = live->m_streamStartTime;
        a.lastPieceKnown = live->m_streamComplete;
        a.lastPiece = live->m_highestPieceNum;
        a.suspendUntilStreamed = ts->m_donorMode;
        a.pieceExpirationMs = live->m_pieceExpiration;
        a.run = run;
        r = e->createLiveStreamTorrent(a, &id);
    } else {
        // A record with m_absFile set is a package sent from here: that file is the package and
        // m_relFile goes along as the second one. A received transfer has only m_relFile.
        const bool sent = !ts->m_absFile.empty();
        ZVMetaInfoTorrentArgs a;
        a.packageFile = sent ? ts->m_absFile : ts->m_relFile;
        a.destDir = ts->m_dstDir;
        a.trackerUrl = ts->m_tracker;
        a.udpTrackerPort = ts->m_udpTrackerPort;
        a.secondPackageFile = sent ? ts->m_relFile : fs::wpath();
        // The package as the record's open read it, handed down once.
        if (!sent)
            a.metaInfo = ts->takeOpenedPackage();
        a.passwordHash = ts->passwordHash();
        a.publishing = sent && !ts->m_completed && !ts->m_completionReported;
        a.logLevel = ts->m_logLevel;
        a.savedLog = &ts->m_logInfo;
        // A destroy of its last run still on its way: that run's final log.
        a.savedLogOnCore = m_destroys->logOnEngine(ts);
        // Only an explicit true counts in these tristate fields; every other value is passed on as
        // false.
        a.storageFlag = !sent && ts->m_encryptOnDisk == ZV_TRISTATE_TRUE;
        a.cdnEncrypted = ts->m_httpEncrypted == ZV_TRISTATE_TRUE;
        a.suspendUntilStreamed = ts->m_donorMode;
        a.run = run;
        r = e->createTorrent(a, &id);
    }
    if (r != ZV_OK) {
        failCreation(ts, r, by);
        return r;
    }
    // Must come before the flags below change: it saves their present values, which creationFailed
    // puts back if the engine reports a failure later.
    bindCreated(ts, id, by);
    if (ts->m_noP2P)
        ts->m_ranNoP2P = true;
    ts->m_seedsRequested = false;

    char text[65];
    TorrentIDToJSrv(ts->m_hash, text);
    ZVLOG_OBJ_INFO(&m_ci, "Starting torrent %s", text);
    ts->m_startedOnce = true;
    ts->engineRunStarted();
    ts->dInProgressCheck(ZV_DIP_RESUME);
    m_ci.checkPublicZone(ts);
    return ZV_OK;
}

void ZVCiTransfers::bindCreated(ZVTorrentStatus* ts, uint32_t coreId, Creator by)
{
    Creation before;
    before.by = by;
    before.seedsRequested = ts->m_seedsRequested;
    before.ranNoP2P = ts->m_ranNoP2P;
    before.startedOnce = ts->m_startedOnce;
    before.pausedInEngine = ts->m_pausedInEngine;
    // The id is set first because addByCoreId reads it from the record.
    ts->m_coreId = coreId;
    addByCoreId(ts);
    m_creating[coreId] = before;
}

// The late counterpart of a refusal in createInEngine. An id without an entry in m_creating, for
// instance one cancelled meanwhile, is ignored.
void ZVCiTransfers::creationFailed(uint32_t coreId, ZVResult result)
{
    const auto it = m_creating.find(coreId);
    if (it == m_creating.end())
        return;
    // A copy, not a reference: removeByCoreId below erases this entry from m_creating, and the
    // saved values are needed after that.
    const Creation before = it->second;
    ZVTorrentStatus* ts = byCoreId(coreId);
    if (ts == nullptr) {
        m_creating.erase(it);
        return;
    }
    // Back to what it was before the creation, as if it had been refused
    // at once; calls made for the id meanwhile found nothing in the engine.
    removeByCoreId(ts);
    ts->m_coreId = 0;
    ts->engineRunStopped();
    ts->m_seedsRequested = before.seedsRequested;
    ts->m_ranNoP2P = before.ranNoP2P;
    ts->m_startedOnce = before.startedOnce;
    // Only a resume gets its paused flag back; for the other creators the flag keeps the value it
    // has now.
    if (before.by == Creator::Resume)
        ts->m_pausedInEngine = before.pausedInEngine;
    failCreation(ts, result, before.by);
}

// Marks the record failed for every creator, but tells the application only about a receive, or
// once about a sent package that could not be resumed. Other failures show in the log and the
// record's state alone.
void ZVCiTransfers::failCreation(ZVTorrentStatus* ts, ZVResult r, Creator by)
{
    const uint32_t number = ts->getTorrentNo();
    if (by == Creator::BitTorrent)
        ZVLOG_OBJ_ERROR(&m_ci, "Error creating bittorrent tor# %d: %s", static_cast<int>(number), ZVResult_name(r));
    else
        ZVLOG_OBJ_ERROR(&m_ci, "Error creating tor# %d: %s", static_cast<int>(number), ZVResult_name(r));
    ts->m_state = ZVTorrentStatus::StateFailed;
    ts->m_error = r;
    if (by == Creator::Receive) {
        ZVCoreMsg* err = ZVCoreMsg_createTransferError(r, number, nullptr);
        // For a duplicate the message also carries the number of the record that already has this
        // hash, as findActiveDuplicateNo picks it.
        if (r == ZV_ERR_DUPLICATE_TORRENT)
            err->value = static_cast<int32_t>(findActiveDuplicateNo(ts));
        m_ci.addCoreMessage(err);
    } else if (by == Creator::Resume && !ts->m_remakeFailureTold && !ts->m_absFile.empty()) {
        // A sent package whose transfer cannot be made again (its files
        // moved or gone, or named without their full paths) is told to the
        // sender once a run, not left at 0 % across every restart.
        ts->m_remakeFailureTold = true;
        m_ci.addCoreMessage(ZVCoreMsg_createTransferError(r, number, nullptr));
    }
}

// The run sleeps but keeps its engine id and index entries, unlike after cancelInCore. The paused
// flag is set even when there is no run or no engine.
void ZVCiTransfers::pauseInCore(ZVTorrentStatus* ts, bool report)
{
    if (ts->getCoreId() != 0 && m_ci.engine() != nullptr) {
        if (report)
            ts->dInProgressCheck(ZV_DIP_PAUSE);
        m_ci.engine()->sleepTorrent(ts->getCoreId());
        ts->engineRunStopped();
    }
    ts->m_pausedInEngine = true;
}

// Ends the run for good while the record stays in the table. The destroy is posted while the
// record still has its id, and the id is zeroed last because removeByCoreId needs it. Without an
// id or an engine nothing changes, the paused flag included.
void ZVCiTransfers::cancelInCore(ZVTorrentStatus* ts)
{
    if (ts->getCoreId() == 0 || m_ci.engine() == nullptr)
        return;
    ts->engineRunStopped();
    ts->dInProgressCheck(ZV_DIP_PAUSE);
    m_destroys->post(ts, get(ts->getTorrentNo()), false, false);
    ts->m_bytesReceived = ZVPeerTypeMap();
    removeByCoreId(ts);
    ts->m_pausedInEngine = false;
    ts->m_coreId = 0;
}

ZVPeerRates ZVCiTransfers::peerRates(uint32_t coreId)
{
    if (m_ci.engine() == nullptr)
        return ZVPeerRates();
    // Until the first tick's figures come (a second at most) a transfer
    // shows no peers: the main thread never waits on the engine's.
    ZVTransferFigures f;
    return cachedFigures(coreId, &f) ? f.peerRates : ZVPeerRates();
}

bool ZVCiTransfers::beingStreamed(uint32_t coreId)
{
    if (coreId == 0 || m_ci.engine() == nullptr)
        return false;
    // Not streamed until the figures say so: a live record counts its 30 s
    // from its creation, and the figures come within a second of it.
    ZVTransferFigures f;
    return cachedFigures(coreId, &f) && f.beingStreamed;
}

// Copies the figures out under the lock, so the caller holds nothing that a later answer could
// change. When the id has none, out is left untouched.
bool ZVCiTransfers::cachedFigures(uint32_t coreId, ZVTransferFigures* out) const
{
    std::lock_guard<std::mutex> lock(m_figures->mutex);
    const auto it = m_figures->byCoreId.find(coreId);
    if (it == m_figures->byCoreId.end())
        return false;
    *out = it->second;
    return true;
}

void ZVCiTransfers::requestFigures()
{
    ZVCiEngine* e = m_ci.engine();
    if (e == nullptr || m_byCoreId.empty())
        return;
    std::vector<unsigned int> ids;
    ids.reserve(m_byCoreId.size());
    for (const auto& r : m_byCoreId)
        ids.push_back(r.first);
    // The callback captures this pointer instead of the object and takes the lock itself, so it
    // can run on another thread and at any later time. An answer overwrites only the ids it
    // contains.
    const std::shared_ptr<Figures> figures = m_figures;
    e->readFigures(ids, [figures](const ZVTransferFiguresList& read) {
        std::lock_guard<std::mutex> lock(figures->mutex);
        for (const ZVTransferFigures& f : read)
            figures->byCoreId[f.id] = f;
    });
}


void ZVCiTransfers::count(unsigned int* all, unsigned int* notSuspended, unsigned int* completed,
                          unsigned int* completedNotSuspended) const
{
    *all = *notSuspended = *completed = *completedNotSuspended = 0;
    // A completed, suspended record counts in all and completed only. With one such record, one
    // completed and running, and one unfinished and running, the four results are 3, 2, 2 and 1.
    for (const auto& e : m_torrents) {
        const ZVTorrentStatus& t = *e.second;
        ++*all;
        if (!t.m_suspend)
            ++*notSuspended;
        if (t.m_completed) {
            ++*completed;
            if (!t.m_suspend)
                ++*completedNotSuspended;
        }
    }
}

void ZVCiTransfers::noteProgress(uint32_t torrent, bool download, uint32_t perMille)
{
    // Reports between two ticks merge into one entry per transfer. Downloads keep the latest
    // value, except that 1000 sticks: 400 then 300 gives 300, but 1000 then 990 stays 1000.
    // Uploads keep the highest: 400 then 300 stays 400.
    ZVTransferSnapshot& p = m_progress[torrent];
    if (download) {
        // A completion is told even when a later report says less.
        if (!(p.hasDownloadPerMille && p.downloadPerMille == 1000))
            p.downloadPerMille = perMille;
        p.hasDownloadPerMille = true;
    } else {
        // The application keeps the highest upload value anyway.
        p.uploadPerMille = p.hasUploadPerMille ? std::max(p.uploadPerMille, perMille) : perMille;
        p.hasUploadPerMille = true;
    }
}

// Each call compares against the snapshots of the call before and then replaces them, so a change
// is handed out once and must not be dropped by the caller.
ZVTransferSnapshots ZVCiTransfers::changedSnapshots()
{
    ZVTransferSnapshots changed;
    std::unordered_map<uint32_t, ZVTransferSnapshot> now;
    now.reserve(m_torrents.size());
    // A figure the facade could not read is 0, whatever the getter left.
    const auto read = [](ZVResult r, auto* figure) {
        // Zeroing matters for the comparison too: a leftover value would make an unchanged
        // transfer look different.
        if (r != ZV_OK)
            *figure = 0;
        return r == ZV_OK;
    };
    for (const auto& e : m_torrents) {
        ZVTransferSnapshot s;
        s.torrent = e.first;
        s.timeRemaining = m_ci.getTimeRemaining(e.first);
        s.hasDownloadRate = read(m_ci.getDownloadRate(e.first, &s.downloadRate), &s.downloadRate);
        s.hasUploadRate = read(m_ci.getUploadRate(e.first, &s.uploadRate), &s.uploadRate);
        // Only a sent package's row shows its download count and what the
        // recipients hold of it.
        if (!e.second->m_absFile.empty()) {
            s.hasDownloads = read(m_ci.getNumberDownloads(e.first, &s.downloads), &s.downloads);
            s.hasPeerShare = read(m_ci.getPctAvailableOnPeers(e.first, &s.peerShare), &s.peerShare);
        }
        const auto last = m_sentSnapshots.find(e.first);
        const auto reported = m_progress.find(e.first);
        if (reported != m_progress.end()) {
            // Noted progress is sent even when nothing else changed. It goes into a copy, because
            // s is what the next call compares with: with the progress in it, the transfer would
            // differ again and be sent a second time.
            ZVTransferSnapshot told = s;
            told.hasDownloadPerMille = reported->second.hasDownloadPerMille;
            told.downloadPerMille = reported->second.downloadPerMille;
            told.hasUploadPerMille = reported->second.hasUploadPerMille;
            told.uploadPerMille = reported->second.uploadPerMille;
            changed.push_back(told);
        } else if (last == m_sentSnapshots.end() || last->second != s) {
            changed.push_back(s);
        }
        now.emplace(e.first, s);
    }
    // A transfer that left the table before the tick takes its progress
    // with it.
    m_progress.clear();
    // A transfer sent last time and missing from the table now gets one last snapshot, marked
    // gone. After the swap below it is no longer remembered, so this is not repeated.
    for (const auto& old : m_sentSnapshots)
        if (now.find(old.first) == now.end()) {
            ZVTransferSnapshot gone;
            gone.torrent = old.first;
            gone.gone = true;
            changed.push_back(gone);
        }
    m_sentSnapshots.swap(now);
    return changed;
}
