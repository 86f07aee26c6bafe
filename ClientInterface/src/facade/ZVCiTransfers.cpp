#include "ZVCiTransfers.h"

#include <algorithm>
#include <climits>

#include <boost/filesystem/path.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCi.h"
#include "ZVCiEngine.h"
#include "ZVCore.h"
#include "ZVLiveStreamTorrentStatus.h"
#include "ZVLog.h"
#include "ZVTorrentStatus.h"

namespace fs = boost::filesystem;

ZVCiTransfers::ZVCiTransfers(ZVCi& ci) : m_ci(ci) {}

ZVCiTransfers::~ZVCiTransfers() { clear(); }

void ZVCiTransfers::clear()
{
    m_byCoreId.clear();
    m_byHash.clear();
    m_torrents.clear();
}

void ZVCiTransfers::add(const boost::shared_ptr<ZVTorrentStatus>& record)
{
    if (!record) {
        ZVLOG_OBJ_ERROR(&m_ci, "Tried to insert a null torrent");
        return;
    }
    if (!m_torrents.insert(std::make_pair(record->getTorrentNo(), record)).second)
        return;
    indexHash(record.get());
}

void ZVCiTransfers::indexHash(ZVTorrentStatus* record)
{
    std::vector<ZVTorrentStatus*>& list = m_byHash[record->m_hash];
    const auto at = std::lower_bound(list.begin(), list.end(), record,
                                     [](const ZVTorrentStatus* a, const ZVTorrentStatus* b) {
                                         return a->getTorrentNo() < b->getTorrentNo();
                                     });
    list.insert(at, record);
}

void ZVCiTransfers::unindexHash(ZVTorrentStatus* record, const ZVTorrentHash& hash)
{
    const auto h = m_byHash.find(hash);
    if (h == m_byHash.end())
        return;
    h->second.erase(std::remove(h->second.begin(), h->second.end(), record), h->second.end());
    if (h->second.empty())
        m_byHash.erase(h);
}

boost::shared_ptr<ZVTorrentStatus> ZVCiTransfers::get(uint32_t torrent) const
{
    const auto it = m_torrents.find(torrent);
    return it == m_torrents.end() ? boost::shared_ptr<ZVTorrentStatus>() : it->second;
}

ZVTorrentStatus* ZVCiTransfers::find(uint32_t torrent) const
{
    const auto it = m_torrents.find(torrent);
    return it == m_torrents.end() ? nullptr : it->second.get();
}

void ZVCiTransfers::remove(ZVTorrentStatus* record)
{
    const auto it = record == nullptr ? m_torrents.end() : m_torrents.find(record->getTorrentNo());
    if (it == m_torrents.end() || it->second.get() != record) {
        ZVLOG_OBJ_WARN(&m_ci, "removeTorrent called on unrecognized torrent id %u",
                       record ? record->getTorrentNo() : 0u);
        return;
    }
    unindexHash(record, record->m_hash);
    // The last holder may be this table: the record goes with the erase.
    m_torrents.erase(it);
}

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

void ZVCiTransfers::addByCoreId(ZVTorrentStatus* record) { m_byCoreId.insert(std::make_pair(record->getCoreId(), record)); }

void ZVCiTransfers::removeByCoreId(ZVTorrentStatus* record)
{
    if (m_byCoreId.erase(record->getCoreId()) == 0)
        ZVLOG_OBJ_WARN(&m_ci, "removeTorrentByCoreId called on unrecognized core id %d",
                       static_cast<int>(record->getCoreId()));
}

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

ZVResult ZVCiTransfers::createInEngine(ZVTorrentStatus* ts, bool asleep, bool requestSeeds, bool startFlag)
{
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
    run.requestSeeds = requestSeeds || ts->m_seedsRequested;
    unsigned int id = 0;
    ZVResult r;
    if (ts->liveStream()) {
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
        a.storageFlag = !sent && ts->m_encryptOnDisk == ZV_TRISTATE_TRUE;
        a.cdnEncrypted = ts->m_httpEncrypted == ZV_TRISTATE_TRUE;
        a.suspendUntilStreamed = ts->m_donorMode;
        a.run = run;
        r = e->createTorrent(a, &id);
    }
    if (r != ZV_OK) {
        ZVLOG_OBJ_ERROR(&m_ci, "Error creating tor# %d: %s", static_cast<int>(ts->getTorrentNo()), ZVResult_name(r));
        ts->m_state = ZVTorrentStatus::StateFailed;
        ts->m_error = r;
        return r;
    }
    if (ts->m_noP2P)
        ts->m_ranNoP2P = true;
    ts->m_seedsRequested = false;

    ts->m_coreId = id;
    addByCoreId(ts);
    char text[65];
    TorrentIDToJSrv(ts->m_hash, text);
    ZVLOG_OBJ_INFO(&m_ci, "Starting torrent %s", text);
    ts->m_startedOnce = true;
    ts->engineRunStarted();
    ts->dInProgressCheck(ZV_DIP_RESUME);
    m_ci.checkPublicZone(ts);
    return ZV_OK;
}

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

void ZVCiTransfers::cancelInCore(ZVTorrentStatus* ts)
{
    if (ts->getCoreId() == 0 || m_ci.engine() == nullptr)
        return;
    ts->engineRunStopped();
    ts->dInProgressCheck(ZV_DIP_PAUSE);
    ZVPeerTypeMap raw, valid;
    m_ci.engine()->destroyTorrent(ts->getCoreId(), &raw, &valid, &ts->m_logInfo);
    ts->addRawBytes(raw);
    ts->addValidBytes(valid);
    ts->m_bytesReceived = ZVPeerTypeMap();
    removeByCoreId(ts);
    ts->m_pausedInEngine = false;
    ts->m_coreId = 0;
}

// Accessors: the running check, then the record.

#define ZV_RECORD_OR(stopped, unknown)                                                                              \
    if (!m_ci.checkRunning())                                                                                       \
        return stopped;                                                                                             \
    ZVTorrentStatus* ts = find(torrent);                                                                            \
    if (ts == nullptr)                                                                                              \
        return unknown


ZVResult ZVCiTransfers::setTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->setTorrentAttribute(name, ZVByteRange(data, length < 0 ? 0 : static_cast<uint32_t>(length)));
}

ZVResult ZVCiTransfers::forceTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->forcePackageAttribute(name, data, length);
}

const ZVBuf* ZVCiTransfers::getTorrentAttribute(uint32_t torrent, const std::string& name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return ts->getTorrentAttribute(name);
}

uint32_t ZVCiTransfers::getTorrentVersion(uint32_t torrent)
{
    ZV_RECORD_OR(0u, 0u);
    return ts->getTorrentVersion();
}

const ZVBuf* ZVCiTransfers::getEitherAttribute(uint32_t torrent, const char* name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return ts->getEitherAttribute(name != nullptr ? name : "");
}

void ZVCiTransfers::getTorrentKey(uint32_t torrent, char** data, int* length)
{
    if (!m_ci.checkRunning())
        return;
    ZVTorrentStatus* ts = find(torrent);
    if (ts == nullptr) {
        *data = nullptr;
        *length = 0;
        return;
    }
    ts->getTorrentKey(data, length);
}

ZVResult ZVCiTransfers::setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->setLocalTorrentAttribute(name, data, length);
}

const ZVBuf* ZVCiTransfers::getLocalTorrentAttribute(uint32_t torrent, const std::string& name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return ts->getLocalTorrentAttribute(name);
}

const ZVTorrentHash* ZVCiTransfers::getTorrentHash(uint32_t torrent)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return &ts->m_hash;
}

ZVResult ZVCiTransfers::setPublishToken(uint32_t torrent, const std::string& token)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->m_state != ZVTorrentStatus::StateComposing)
        return ZV_ERR_PACKAGE_CLOSED;
    return ts->setPubToken(token);
}

ZVPeerRates ZVCiTransfers::getPeerRates(uint32_t torrent)
{
    ZVTorrentStatus* ts = find(torrent);
    if (ts == nullptr || m_ci.engine() == nullptr)
        return ZVPeerRates();
    return m_ci.engine()->getPeerRates(ts->getCoreId());
}

int ZVCiTransfers::getTimeRemaining(uint32_t torrent)
{
    ZV_RECORD_OR(-1, -1);
    if (ts->getCoreId() == 0)
        return -2;
    return static_cast<int>(m_ci.engine()->getTimeRemaining(ts->getCoreId()));
}

namespace {

ZVResult rateOf(unsigned int value, unsigned int* out)
{
    const int v = static_cast<int>(value);
    if (v == -1)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    if (v == -2)
        return ZV_FAILURE;
    if (out != nullptr)
        *out = value;
    return ZV_OK;
}

} // namespace

ZVResult ZVCiTransfers::getDownloadRate(uint32_t torrent, unsigned int* rate)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    return rateOf(m_ci.engine()->getBitRate(ts->getCoreId()), rate);
}

ZVResult ZVCiTransfers::getUploadRate(uint32_t torrent, unsigned int* rate)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    return rateOf(m_ci.engine()->getUploadRate(ts->getCoreId()), rate);
}

ZVResult ZVCiTransfers::getPctAvailableOnPeers(uint32_t torrent, unsigned int* perMille)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    if (ts->m_suspend || m_ci.m_allTorrentsPaused)
        return ZV_ERR_NOT_RUNNING;
    const unsigned int v = m_ci.engine()->getPctAvailableOnPeers(ts->getCoreId());
    if (perMille != nullptr)
        *perMille = v;
    return ZV_OK;
}

ZVResult ZVCiTransfers::requestSeeds(uint32_t torrent)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->m_suspend || m_ci.m_allTorrentsPaused)
        return ZV_ERR_NOT_RUNNING;
    if (ts->getCoreId() != 0)
        m_ci.engine()->requestSeeds(ts->getCoreId());
    else
        ts->m_seedsRequested = true;
    return ZV_OK;
}

int ZVCiTransfers::getNumSeeds(uint32_t torrent)
{
    ZV_RECORD_OR(-1, -1);
    if (ts->getCoreId() == 0)
        return -1;
    return static_cast<int>(m_ci.engine()->getNumSeeds(ts->getCoreId()));
}

ZVResult ZVCiTransfers::getNumberDownloads(uint32_t torrent, unsigned int* count)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    const unsigned int n = m_ci.engine()->getNumDownloads(ts->getCoreId());
    if (count != nullptr)
        *count = n;
    return ZV_OK;
}

#undef ZV_RECORD_OR

void ZVCiTransfers::count(unsigned int* all, unsigned int* notSuspended, unsigned int* completed,
                          unsigned int* completedNotSuspended) const
{
    *all = *notSuspended = *completed = *completedNotSuspended = 0;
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

ZVTransferSnapshots ZVCiTransfers::changedSnapshots()
{
    ZVTransferSnapshots changed;
    std::unordered_map<uint32_t, ZVTransferSnapshot> now;
    now.reserve(m_torrents.size());
    for (const auto& e : m_torrents) {
        ZVTransferSnapshot s;
        s.torrent = e.first;
        s.timeRemaining = getTimeRemaining(e.first);
        s.hasDownloadRate = getDownloadRate(e.first, &s.downloadRate) == ZV_OK;
        s.hasUploadRate = getUploadRate(e.first, &s.uploadRate) == ZV_OK;
        if (!s.hasDownloadRate)
            s.downloadRate = 0;
        if (!s.hasUploadRate)
            s.uploadRate = 0;
        const auto last = m_sentSnapshots.find(e.first);
        if (last == m_sentSnapshots.end() || last->second != s)
            changed.push_back(s);
        now.emplace(e.first, s);
    }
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
