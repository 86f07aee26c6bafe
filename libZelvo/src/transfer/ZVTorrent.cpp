/*
 * Runs one transfer, a package or a live stream, from its parameters to its destruction. The two
 * factories build the object, start opens the storage through initialize and ends in finishStart,
 * and stop leaves the storage in place so that a later start can reuse it. When the files must be
 * checked first, start returns early and checkEnded takes up the rest. Work belongs on the net
 * core's thread: the safe variants and several setters post a call there, and the key it is posted
 * under decides which unschedule cancels it. m_checking, m_initialized, m_started and m_asleep
 * record how far the transfer has come.
 */
#include "ZVTorrent.h"

#include <algorithm>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>

#include "ZVAnnounceSequencer.h"
#include "ZVTorrentAnnounceSource.h"
#include "ZVTorrentDownloaderListener.h"
#include "ZVTorrentProxyListener.h"
#include "ZVTorrentStorageListener.h"
#include "ZVTorrentUploadListener.h"
#include "ZVByteRange.h"
#include "ZVChoker.h"
#include "ZVConnMan.h"
#include "ZVConnectivity.h"
#include "ZVDownloader.h"
#include "ZVFileLayout.h"
#include "ZVLanFinder.h"
#include "ZVLiveStreamChecker.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVMetaInfoChecker.h"
#include "ZVMetaInfoLayout.h"
#include "ZVNetCore.h"
#include "ZVPeerConn.h"
#include "ZVRateLimiter.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVStreamEncrypter.h"
#include "ZVTimeSeries.h"
#include "ZVTorrentLive.h"
#include "ZVTorrentLogger.h"
#include "ZVUploadReader.h"
#include "ZVUrlParser.h"

namespace {

// The largest 64-bit value stands for a size that is not known; finishStart reports it when it
// cannot work out the bytes done.
const uint64_t NO_COUNT = 18446744073709551615ULL;
// The answer of liveLastPiece for a transfer that is not live.
const unsigned int NO_PIECE = 4294967295u;

// NSPR interval ticks turned into milliseconds. The 32-bit count wraps, so only differences
// between two readings mean anything.
uint32_t ZVTorrent_intervalMs()
{
    return PR_IntervalToMilliseconds(PR_IntervalNow());
}

// A one-file package carries its file's path as its name.
bool namesOnlyFullPaths(const ZVMetaInfo& mi)
{
    if (mi.m_info.m_files.empty())
        return boost::filesystem::wpath(mi.m_info.m_name).has_root_directory();
    // One relative path is enough to refuse the whole package: "/a/b" passes, "a/b" does not.
    for (const boost::shared_ptr<ZVFileDesc>& f : mi.m_info.m_files) {
        if (!f->m_path.has_root_directory())
            return false;
    }
    return true;
}

}  // namespace

// Three codes end the announcing altogether; after any other code the sequencer goes on by its own
// rules. It is stopped before the client hears of the error, so a client that starts the transfer
// again from its callback is not undone by a later stop.
void ZVTorrent::ZVTorrentAnnounceListener::onTrackerError(ZVTorrent* torrent, const char* text, int code)
{
    if ((code == -100 || code == -200 || code == -300) && torrent->m_announceSequencer)
        torrent->m_announceSequencer->stop();
    if (torrent->m_announceListener)
        torrent->m_announceListener->onTrackerError(torrent, text, code);
}

// This and the next two only pass the event on; the client's announce listener is optional and may
// be null.
void ZVTorrent::ZVTorrentAnnounceListener::onTrackerConnectFailure(ZVTorrent* torrent)
{
    if (torrent->m_announceListener)
        torrent->m_announceListener->onTrackerConnectFailure(torrent);
}

void ZVTorrent::ZVTorrentAnnounceListener::onIpDiscovered(ZVTorrent* torrent, unsigned int address)
{
    if (torrent->m_announceListener)
        torrent->m_announceListener->onIpDiscovered(torrent, address);
}

void ZVTorrent::ZVTorrentAnnounceListener::onProxyHttpError(ZVTorrent* torrent, unsigned int status,
                                                            ZVResult result)
{
    if (torrent->m_announceListener)
        torrent->m_announceListener->onProxyHttpError(torrent, status, result);
}

// On failure *out is left untouched and the listener is gone, because the constructor takes
// ownership of it even when it throws; the caller must not delete it again. Only ZVResultException
// becomes a result code, other exceptions pass through.
ZVResult ZVTorrent::createMetaInfo(const ZVTorrentParams& params, Listener* listener, ZVTorrent** out)
{
    // A package's pieces are fixed: the live timing keeps its defaults.
    ZVTorrentParams p(params);
    const ZVTorrentParams defaults;
    p.pieceRateMs = defaults.pieceRateMs;
    p.blockDivisor = defaults.blockDivisor;
    p.serviceDelayMs = defaults.serviceDelayMs;
    p.lastPieceKnown = defaults.lastPieceKnown;
    p.lastPiece = defaults.lastPiece;
    p.pieceExpirationMs = defaults.pieceExpirationMs;
    try {
        *out = new ZVTorrent(p, false, listener);
        return ZV_OK;
    } catch (const ZVResultException& e) {
        ZVLOG_ERROR("%s", e.toStr().c_str());
        return e.result;
    }
}

// Clearing both package paths on a copy is what makes the constructor take its live branch and use
// params.hash. Ownership of the listener and the handling of failures are as in createMetaInfo.
ZVResult ZVTorrent::createLiveStream(const ZVTorrentParams& params, Listener* listener, ZVTorrent** out)
{
    ZVTorrentParams p(params);
    p.packageFile.clear();
    p.secondPackageFile.clear();
    try {
        *out = new ZVTorrent(p, true, listener);
        return ZV_OK;
    } catch (const ZVResultException& e) {
        ZVLOG_ERROR("%s", e.toStr().c_str());
        return e.result;
    }
}

// Checks the parameters and builds the parts, but leaves the storage to initialize. Bad input is
// refused by throwing; the destructor does not run then, so whatever is set up here has to be
// released by its own member.
ZVTorrent::ZVTorrent(const ZVTorrentParams& params, bool live, Listener* listener)
    : m_host(nullptr), m_netCore(nullptr), m_resolver(nullptr),
      m_connectivity(nullptr), m_sequentialDownload(false), m_sequentialStartPiece(0),
      m_burstStartPiece(0), m_maxHttpConns(2), m_isZelvoTorrent(true), m_initialized(false), m_started(false),
      m_bytesSent(0), m_gotFirstTrackerResponse(false), m_showSeeds(false),
      m_numDownloads(0), m_numSeeds(-1), m_numLeeches(-1), m_totalPeers(-1), m_streamedTargetRate(0),
      m_idleTargetRate(0), m_udpTrackerPort(0), m_noP2P(false), m_seedState(SEED_STATE_UNSET), m_publishing(false),
      m_asleep(true), m_ossScore(0), m_cdnEncrypted(false),
      m_lastPlayTime(0), m_liveTiming(params), m_suspendUntilStreamed(false),
      m_data(params.netCore, params.storageManager, params.storageFlag), m_viewers(*this), m_tracker(*this),
      m_runControl(*this), m_figures(*this)
{
    // Links, the listener (ours from here on, also when we throw) and the
    // announce adapter.
    m_listener.reset(listener);
    m_host = params.host;
    m_netCore = params.netCore;
    m_resolver = params.resolver;
    m_connectivity = params.connectivity;
    m_upRate.reset(new ZVTimeSeries(8000, 1000, true, ZVTorrent_intervalMs()));
    m_announceAdapter.reset(new ZVTorrentAnnounceListener());
    m_announceListener = params.announceListener;
    m_udpTrackerPort = params.udpTrackerPort;
    m_publishing = params.publishing;
    m_cdnEncrypted = params.cdnEncrypted;

    // The live timing came with the parameters.
    m_suspendUntilStreamed = params.suspendUntilStreamed;
    // Judged by the package paths alone, whereas the live argument tells which factory was used. A
    // package call without any path therefore meets the piece rate test here and, if it passes
    // that, is refused further down for having neither file nor hash.
    const bool isLive = params.packageFile.empty() && params.secondPackageFile.empty();
    if (isLive)
        m_sequentialDownload = true;

    // A package sent from here seeds the sender's files where they are: its
    // local package file names them by their full paths, the second one is
    // the copy peers get, and there is no destination. Every other transfer
    // lives below its destination (received names stay checked against it),
    // and an empty one would mean the process's working directory.
    const bool ownPackage = !params.packageFile.empty() && !params.secondPackageFile.empty() && params.destDir.empty();
    if (params.destDir.empty() && !ownPackage)
        ZV_THROW("no destination directory", ZV_ERR_WRONG_DIR);
    // Every live timing divides by the piece duration.
    if (isLive && params.pieceRateMs == 0)
        ZV_THROW("live stream without a piece rate", ZV_FAILURE);

    // The announce sequencer, which reads the transfer through its source.
    m_announceSource.reset(new ZVTorrentAnnounceSource(*this));
    m_announceSequencer.reset(new ZVAnnounceSequencer(*m_announceSource));

    // The package files, or the live hash.
    if (!params.packageFile.empty()) {
        // The opener's reading of the same file, when it handed one down,
        // is taken over rather than read a second time.
        if (params.metaInfo && !ownPackage) {
            // The object is shared with the opener, not copied: the password hash and the tracker
            // URL set below show up in the opener's metadata as well.
            m_metaInfo = params.metaInfo;
        } else {
            const ZVResult r = ZVMetaInfo::createFromFile(params.packageFile, &m_metaInfo, ownPackage);
            if (r != ZV_OK)
                ZV_THROW("bad metadata file", r);
        }
        // Without a destination a relative name would land in the working
        // directory: the sender's files are named from the root.
        if (ownPackage && !namesOnlyFullPaths(*m_metaInfo))
            ZV_THROW("local package file names a file without its full path", ZV_ERR_BAD_FILENAME);
        // Has to look at the announce URL before the caller's tracker replaces it a few lines
        // down. Otherwise a version 0 package that names no tracker would be classed by the
        // caller's URL.
        if (m_metaInfo->m_version == 0 && !m_metaInfo->m_announce.empty())
            m_isZelvoTorrent = false;
        if (m_metaInfo->m_encrypter && params.passwordHash != nullptr)
            m_metaInfo->m_encrypter->setPasswordHash(params.passwordHash);
        if (!params.trackerUrl.empty())
            m_metaInfo->m_announce = params.trackerUrl;
        if (!params.secondPackageFile.empty()) {
            const ZVResult r2 = ZVMetaInfo::createFromFile(params.secondPackageFile, &m_secondMetaInfo);
            if (r2 != ZV_OK)
                ZV_THROW("bad metadata file", r2);
        }
        // With two package files the swarm is known by the hash of the copy that peers receive,
        // while layout, checker and cipher below work from the local one.
        m_infoHash = m_secondMetaInfo ? m_secondMetaInfo->m_info.m_infoHash : m_metaInfo->m_info.m_infoHash;
    } else if (live) {
        m_infoHash = params.hash;
    } else {
        ZVLOG_OBJ_ERROR(this, "ZVTorrent needs either a metainfo file or a hash");
        ZV_THROW("no metadata file and no live hash", ZV_FAILURE);
    }

    // The tracker: the caller's, else the second package file's, else the package file's.
    if (!params.trackerUrl.empty())
        m_trackerUrl = params.trackerUrl;
    else if (m_secondMetaInfo && !m_secondMetaInfo->m_announce.empty())
        m_trackerUrl = m_secondMetaInfo->m_announce;
    else if (m_metaInfo && !m_metaInfo->m_announce.empty())
        m_trackerUrl = m_metaInfo->m_announce;
    m_destDir = params.destDir;

    // Layout, checker, cipher.
    if (m_metaInfo) {
        m_layout.reset(new ZVMetaInfoLayout(*m_metaInfo, m_destDir));
        m_data.setChecks(boost::shared_ptr<ZVPieceChecker>(new ZVMetaInfoChecker(*m_metaInfo)),
                         m_metaInfo->m_encrypter);
    } else {
        // m_layout owns the object; the plain pointer is kept for the calls that only a live
        // layout has. The name hides the constructor's bool of the same name within this block.
        ZVLiveStreamLayout* live = new ZVLiveStreamLayout(m_infoHash, m_destDir);
        m_layout.reset(live);
        m_data.setChecks(boost::shared_ptr<ZVPieceChecker>(new ZVLiveStreamChecker()),
                         boost::shared_ptr<ZVStreamEncrypter>());
        if (params.lastPieceKnown)
            live->setLastPiece(params.lastPiece);
        m_live.reset(new ZVTorrentLive(*this, *live, m_liveTiming));
    }

    // The hash's text, which names the transfer in log lines.
    m_hashHex = m_infoHash.shortHex();
    ZVLOG_OBJ_INFO(this, "package hash: %s", m_hashHex.c_str());

    // A tracker URL the parser cannot take refuses the transfer (it throws).
    ZVUrlParser parsed(ZVByteRange(m_trackerUrl.data(), static_cast<uint32_t>(m_trackerUrl.size())), nullptr);
    (void)parsed;

    // The upload adapter and the connection manager.
    m_uploadAdapter.reset(new ZVTorrentUploadListener(this));
    // Without a core, a resolver or the host's swarm server there is no connection manager. The
    // object can still answer queries, but completeInitialize needs the manager, so such a
    // transfer must not be started.
    ZVSwarmServer* swarmServer = m_host != nullptr ? m_host->hostSwarmServer() : nullptr;
    if (m_netCore != nullptr && m_resolver != nullptr && swarmServer != nullptr) {
        m_connMan.reset(
            new ZVConnMan(*m_netCore, *m_resolver, *this, *swarmServer, m_uploadAdapter, m_noP2P));
        m_connMan->setSpToken(m_spToken);
    }
}

ZVTorrent::~ZVTorrent()
{
    // Posted calls hold a plain pointer to this object, so they are cancelled before any member
    // goes. The addresses of single members serve as extra keys: calls posted under them survive
    // the unschedule(this) in stop and have to be cancelled one by one here.
    if (m_netCore != nullptr) {
        m_netCore->unschedule(this, false);
        m_data.unschedule();
        if (m_live)
            m_live->unschedule();
        m_netCore->unschedule(&m_sourceUrl, false);
        m_netCore->unschedule(&m_downloader, false);
        m_netCore->unschedule(&m_trackerToken, false);
        m_netCore->unschedule(&m_spToken, false);
    }
    m_viewers.clear();
    // Connections end with the manager and tell the downloader as they go.
    m_connMan.reset();
    m_downloader.reset();
    m_announceSequencer.reset();
    // Closed after the downloader, which was built on a reference to this storage.
    m_data.close();
    // The live parts work on the layout.
    m_live.reset();
    m_layout.reset();
}

// ---- life cycle ----

ZVResult ZVTorrent::initialize(bool resumeCheck)
{
    // ZV_OK covers two outcomes: the transfer is ready, or a check of its files has begun and
    // m_checking is set. The caller has to look at m_checking before it goes on.
    try {
        // A check stopped before it ended left a storage that knows nothing
        // of the files: it goes, with its record, and the check starts over.
        m_data.close();
        boost::shared_ptr<ZVStorageListener> storageListener(new ZVTorrentStorageListener(this));
        m_data.open(*m_layout, m_host->getDataDirectory(), resumeCheck, m_secondMetaInfo.get() != nullptr,
                    storageListener);
        ZVStorage* storage = m_data.storage();
        if (storage->checkNeeded()) {
            // Files without a record: read and hashed on the disk threads.
            // Until they are, the transfer takes no link and announces
            // nothing, as a start that checks them does.
            m_checking = true;
            // Kept for checkFailed, which runs long after this call and needs the flag to choose
            // the status it reports.
            m_checkResume = resumeCheck;
            m_checkReported = PR_IntervalNow();
            storage->startCheck(boost::bind(&ZVTorrent::checkEnded, this, boost::placeholders::_1),
                                boost::bind(&ZVTorrent::checkProgress, this, boost::placeholders::_1));
            return ZV_OK;
        }
        completeInitialize();
        return ZV_OK;
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_DEBUG(this, "ResultException %s", e.toStr().c_str());
        return failInitialize(e.result, resumeCheck);
    }
}

// Builds the downloader on the open storage and gives it the settings that arrived earlier, such
// as the sequential start piece. May throw ZVResultException, which initialize and checkEnded both
// catch. m_initialized is set last, so the queries that test it never see a half-built transfer.
void ZVTorrent::completeInitialize()
{
    setMaxUlRate(chokerUploadLimit());
    boost::shared_ptr<ZVDownloadListener> downloadListener(new ZVTorrentDownloaderListener(this));
    m_downloader.reset(
        new ZVDownloader(*m_data.storage(), *m_connMan, downloadListener, m_sequentialDownload ? 4 : 0, *this));
    m_downloader->setSequential(downloadSequential());
    m_downloader->setSequentialStartPiece(m_sequentialStartPiece, downloadSequential());
    if (m_suspendUntilStreamed)
        m_downloader->suspend();
    m_initialized = true;
}

// Undoes a partial initialization, with the downloader going before the storage it refers to.
// m_initialized is still false afterwards, so the next start opens the files anew. A file
// collision is reported as such even on a resume; any other failure is an I/O error on a resume
// and a failed initialization otherwise.
ZVResult ZVTorrent::failInitialize(ZVResult result, bool resumeCheck)
{
    m_downloader.reset();
    if (ZVStorage* storage = m_data.storage())
        storage->abandonCheck();
    m_data.close();
    ZVTorrentStatusCode code = ZV_STATUS_INIT_FAILED;
    if (result == ZV_ERR_FILE_COLLISION)
        code = ZV_STATUS_FILE_COLLISION;
    else if (resumeCheck)
        code = ZV_STATUS_IO_ERROR;
    reportStorageFailure(code);
    return result;
}

void ZVTorrent::checkEnded(ZVResult result)
{
    // Called by the storage from its own handler: what may let go of the
    // storage runs after it returned.
    m_checking = false;
    // Posted instead of handled here, since failInitialize closes the very storage that is calling
    // us. A stop that comes first cancels the posted call.
    if (result != ZV_OK) {
        m_netCore->sched(boost::bind(&ZVTorrent::checkFailed, this, result), 0u, this);
        return;
    }
    try {
        completeInitialize();
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_DEBUG(this, "ResultException %s", e.toStr().c_str());
        m_netCore->sched(boost::bind(&ZVTorrent::checkFailed, this, e.result), 0u, this);
        return;
    }
    // m_asleep may have changed while the check ran: localWake, localSleep and a second start all
    // write it, and the latest value counts.
    if (!m_asleep)
        m_connMan->wakeUp();
    finishStart();
}

void ZVTorrent::checkFailed(ZVResult result)
{
    failInitialize(result, m_checkResume);
    ZVLOG_OBJ_ERROR(this, "failed to initialize torrent, result %d", static_cast<int>(result));
}

void ZVTorrent::checkProgress(unsigned int pieces)
{
    // What the check found so far shows as the transfer's progress, every
    // so often: a long check is seen to move, a short one costs no event.
    const uint32_t now = PR_IntervalNow();
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to
    // 0x00000010 it gives 0x20, that is 32 ticks.
    if (static_cast<uint32_t>(now - m_checkReported) < PR_MillisecondsToInterval(CHECK_REPORT_MS))
        return;
    m_checkReported = now;
    ZVStorage* storage = m_data.storage();
    ZVLOG_OBJ_DEBUG(this, "checked %u of %u pieces", pieces, storage != nullptr ? storage->getNumPieces() : 0u);
    if (m_listener && storage != nullptr)
        m_listener->onBytesArrived(*this, storage->getAmountHave(), nullptr, m_totalPeers.load());
}

void ZVTorrent::abandonCheck()
{
    if (m_checking) {
        m_checking = false;
        ZVLOG_OBJ_DEBUG(this, "the check of the files stops before its end");
    }
    // The storage stays, its record to be deleted with it (also after a
    // failed check whose end was not handled yet), until a destroy deletes
    // what it is asked to or the next start opens the files again.
    ZVStorage* storage = m_data.storage();
    // An initialized transfer has a complete record of its pieces, so its storage is left alone;
    // only one that never got that far is marked.
    if (!m_initialized && storage != nullptr)
        storage->abandonCheck();
}

// The code is stored before the listener is told, so a listener that asks the transfer from its
// callback already finds it.
void ZVTorrent::reportStorageFailure(ZVTorrentStatusCode code)
{
    m_storageFailure = static_cast<int>(code);
    if (m_listener)
        m_listener->onStatusUpdate(*this, code);
}

// Gives 0 when there is no limiter or its cap is negative. In NSPR both calls of the ratio yield
// the ticks of one second, for example 1000 / 1000 = 1, so a cap of 50000 comes back as 50000.
unsigned int ZVTorrent::chokerUploadLimit() const
{
    ZVRateLimiter* limiter = m_host != nullptr ? m_host->getRateLimiter(false) : nullptr;
    if (limiter == nullptr)
        return 0;
    const double ratio = static_cast<double>(PR_TicksPerSecond()) / static_cast<double>(PR_SecondsToInterval(1));
    const double v = static_cast<double>(limiter->getCap()) * ratio;
    return v < 0 ? 0u : static_cast<unsigned int>(v);
}

// Returns ZV_OK for a transfer already started and for one whose files are still being checked, so
// it does not prove that the transfer runs. A failed initialization always comes back as
// ZV_FAILURE; the particular reason goes to the listener through reportStorageFailure. After a
// stop m_initialized is still set, and only finishStart is repeated.
ZVResult ZVTorrent::start(bool resumeCheck, bool startAsleep)
{
    if (m_started)
        return ZV_OK;
    // Stored ahead of the m_checking test, so that a second start during a check still decides
    // whether the transfer wakes at its end.
    m_asleep = startAsleep;
    if (m_checking)
        return ZV_OK;  // goes on when the check ends
    ZVLOG_OBJ_DEBUG(this, "starting torrent");
    if (!m_initialized) {
        const ZVResult r = initialize(resumeCheck);
        if (r != ZV_OK) {
            ZVLOG_OBJ_ERROR(this, "failed to initialize torrent, result %d", static_cast<int>(r));
            return ZV_FAILURE;
        }
        if (m_checking)
            return ZV_OK;
        if (!m_asleep)
            m_connMan->wakeUp();
    }
    finishStart();
    return ZV_OK;
}

// The common end of a direct start and of one that had to wait for a check. It needs an open
// storage, which both paths have by now. An asleep transfer counts as started too, but takes up
// links and announces only with localWake.
void ZVTorrent::finishStart()
{
    // Read from the limiter at each start, so a cap changed while the transfer was stopped takes
    // effect now.
    if (m_connMan && m_connMan->getChoker() != nullptr)
        m_connMan->getChoker()->setMaxUploadRate(chokerUploadLimit());
    uint64_t bytesDone = NO_COUNT;
    const uint64_t total = getStorage()->getTotalSize();
    const uint64_t left = getStorage()->getAmountLeft();
    // With a total of 1000 and 400 left, 600 bytes are done. An unknown total, or one smaller than
    // what is left, keeps NO_COUNT rather than letting the subtraction wrap.
    if (total != NO_COUNT && total >= left)
        bytesDone = total - left;
    if (m_listener)
        m_listener->onStart(*this, bytesDone);
    if (!m_asleep) {
        m_connMan->resume();
        m_announceSequencer->start();
    }
    m_started = true;
    // A (re)started live transfer has the whole wait to get its first piece.
    if (m_live)
        m_live->pieceStored();
    applyRunControls();
}

// Gives the scheduler a call without a result. A failure of a posted start is therefore known only
// from the log and the status listener.
void ZVTorrent::voidStart(ZVTorrent* torrent, bool resumeCheck, bool startAsleep)
{
    torrent->start(resumeCheck, startAsleep);
}

// Posted under this, so a stop or a destroy that runs first cancels the start.
void ZVTorrent::safeStart(bool resumeCheck, bool startAsleep)
{
    m_netCore->sched(boost::bind(&ZVTorrent::voidStart, this, resumeCheck, startAsleep), 0u, this);
}

void ZVTorrent::wake()
{
    m_netCore->sched(boost::bind(&ZVTorrent::localWake, this), 0u, this);
}

void ZVTorrent::sleep()
{
    m_netCore->sched(boost::bind(&ZVTorrent::localSleep, this), 0u, this);
}

void ZVTorrent::localWake()
{
    if (m_checking) {
        m_asleep = false;  // the start after the check wakes it
        return;
    }
    // Nothing is lost by returning here: the start that initializes the transfer sets m_asleep
    // from its own argument.
    if (!m_initialized)
        return;
    m_connMan->wakeUp();
    m_connMan->resume();
    m_announceSequencer->start();
    m_asleep = false;
}

// Allowed at any stage, hence the null tests. During a check it comes down to setting the flag,
// and checkEnded then finishes the start without waking the connections.
void ZVTorrent::localSleep()
{
    if (m_announceSequencer)
        m_announceSequencer->stop();
    if (m_connMan)
        m_connMan->stop();
    m_asleep = true;
}

// Ends activity but keeps the storage, the downloader and m_initialized, so that start can go on
// from there. The unschedule at the end also drops what was still queued under this, such as a
// start, a wake or a requested announce, including calls that the steps above may have posted.
void ZVTorrent::stop()
{
    ZVLOG_OBJ_DEBUG(this, "stopping torent");
    abandonCheck();
    m_started = false;
    if (m_announceSequencer)
        m_announceSequencer->stop();
    if (m_connMan)
        m_connMan->stop();
    if (m_host != nullptr)
        m_host->closeStreams(this);
    m_viewers.transferStopping();
    if (m_host != nullptr)
        m_host->removeStartedTorrent(this);
    updatePriority();
    if (m_netCore != nullptr)
        m_netCore->unschedule(this, false);
}

// On the core's own thread a blocking call would wait for itself, so stop runs directly there.
// From other threads the caller waits until it is done.
void ZVTorrent::safeStop()
{
    if (m_netCore->isCurrentThread())
        stop();
    else
        m_netCore->schedBlock(boost::bind(&ZVTorrent::stop, this), false);
}

// Stops first, so that nothing works on the files while they are deleted. Statistics are added to
// the caller's maps with +=, which lets one map gather the totals of several transfers; each of
// the output pointers may be null.
void ZVTorrent::doDestroy(ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut, ZVBuf* logInfoOut,
                          const ZVDestroyFlags& flags)
{
    ZVLOG_OBJ_DEBUG(this, "destroying ZVTorrent %s (%s %s)", m_hashHex.c_str(),
                    flags.deleteFastResume ? "fastresume" : "", flags.deleteFiles ? "files" : "");
    stop();
    m_data.unschedule();
    if (m_live)
        m_live->unschedule();
    m_netCore->unschedule(&m_sourceUrl, false);
    m_netCore->unschedule(&m_downloader, false);
    // A storage whose check was stopped holds files too.
    if (m_initialized || getStorage() != nullptr)
        m_data.destroy(flags.deleteFastResume, flags.deleteFiles);
    if (rawStatsOut != nullptr)
        *rawStatsOut += getRawStats();
    if (validStatsOut != nullptr)
        *validStatsOut += getValidStats();
    saveLogInfo(logInfoOut);
}

// The torrent pointer is dead when this returns, so no caller may use it again.
void ZVTorrent::destroyAndDelete(ZVTorrent* torrent, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                                 ZVBuf* logInfoOut, const ZVDestroyFlags& flags)
{
    torrent->doDestroy(rawStatsOut, validStatsOut, logInfoOut, flags);
    delete torrent;
}

void ZVTorrent::safeDestroyAndDelete(ZVTorrent* torrent, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                                     ZVBuf* logInfoOut, const ZVDestroyFlags& flags)
{
    ZVNetCore* core = torrent->m_netCore;
    // Calls still queued are dropped before the destroy is queued, so that a pending start cannot
    // open the files just ahead of it. The flags travel by reference and the outputs as plain
    // pointers; both hold only because the caller blocks until the destroy has run.
    core->unschedule(torrent, false);
    if (core->isCurrentThread())
        destroyAndDelete(torrent, rawStatsOut, validStatsOut, logInfoOut, flags);
    else
        core->schedBlock(boost::bind(&ZVTorrent::destroyAndDelete, torrent, rawStatsOut, validStatsOut, logInfoOut,
                                     boost::cref(flags)),
                         false);
}

// ---- queries ----

const std::vector<char>& ZVTorrent::getPid() const
{
    // The method returns a reference, so a transfer without a host needs an empty vector that
    // outlives the call.
    static const std::vector<char> none;
    return m_host != nullptr ? m_host->getPeerId() : none;
}

std::wstring ZVTorrent::getName() const
{
    // The name in the peers' copy wins over the local package's, which may be a full path on the
    // sender's disk.
    if (m_secondMetaInfo)
        return m_secondMetaInfo->m_info.m_name;
    if (m_metaInfo)
        return m_metaInfo->m_info.m_name;
    return L"livestream";
}

unsigned long long ZVTorrent::getPieceOffset(unsigned int index) const
{
    return m_layout->pieceOffset(index);
}

unsigned int ZVTorrent::getPieceLen(unsigned int index) const
{
    return m_layout->pieceLen(index);
}

unsigned long long ZVTorrent::getTotalSize() const
{
    // Before the storage is open the layout answers; without either the size is 0.
    ZVStorage* storage = getStorage();
    return storage ? storage->getTotalSize() : (m_layout ? m_layout->totalSize() : 0);
}

unsigned long long ZVTorrent::getFirstFileLength() const
{
    return m_metaInfo ? m_metaInfo->getFirstFileLength() : 0;
}

// Looks at the second package file alone when there is one and does not fall back to the first.
// *out is written only on success, and a null out merely asks whether a key exists.
bool ZVTorrent::getKey(std::vector<char>* out) const
{
    const boost::shared_ptr<ZVMetaInfo>& mi = m_secondMetaInfo ? m_secondMetaInfo : m_metaInfo;
    if (!mi || !mi->m_encrypter)
        return false;
    const std::vector<char> key = mi->getKey();
    if (key.empty())
        return false;
    if (out != nullptr)
        *out = key;
    return true;
}

ZVResult ZVTorrent::checkKey(ZVStreamEncrypter* encrypter) const
{
    const boost::shared_ptr<ZVMetaInfo>& mi = m_secondMetaInfo ? m_secondMetaInfo : m_metaInfo;
    return mi ? mi->checkKey(encrypter) : ZV_FAILURE;
}

std::vector<char> ZVTorrent::getEncStart() const
{
    const ZVStreamEncrypter* encrypter = getEncrypter();
    return encrypter ? encrypter->getStart() : std::vector<char>();
}

ZVPieceView* ZVTorrent::getPieceView() const
{
    return m_data.storage();
}

ZVDiskWork* ZVTorrent::getDiskWork() const
{
    return m_data.manager();
}

// Stays 0 while the files are being checked, although the storage is already open by then.
unsigned int ZVTorrent::getNumPieces() const
{
    return m_initialized && getStorage() ? getStorage()->getNumPieces() : 0;
}

ZVBitField ZVTorrent::getHave() const
{
    return m_initialized && getStorage() ? getStorage()->getHave() : ZVBitField(0, nullptr);
}

// Unlike getNumPieces this does not wait for m_initialized. It also gives 0 when no storage is
// open, so 0 alone does not mean that the transfer is complete.
uint64_t ZVTorrent::getAmountLeft() const
{
    ZVStorage* storage = getStorage();
    return storage ? storage->getAmountLeft() : 0;
}

// Before initialization the result is -2 as an unsigned number, 4294967294; callers must test for
// it before using the value as a rate.
unsigned int ZVTorrent::getUploadRate() const
{
    if (!m_initialized.load() || !m_upRate)
        return static_cast<unsigned int>(-2);
    return static_cast<unsigned int>(m_upRate->getTotalPerTime(ZVTorrent_intervalMs()));
}

void ZVTorrent::updateUpRate(unsigned long bytes)
{
    if (m_upRate)
        m_upRate->add(static_cast<int64_t>(bytes), ZVTorrent_intervalMs());
}

ZVPeerTypeMap ZVTorrent::getRawStats() const
{
    return m_connMan ? m_connMan->getRawStats() : ZVPeerTypeMap();
}

ZVPeerRates ZVTorrent::getPeerRates() const
{
    return m_connMan ? m_connMan->getPeerRates() : ZVPeerRates();
}

const ZVProxySettings* ZVTorrent::getProxySettings() const
{
    return m_host != nullptr ? m_host->getProxySettings() : nullptr;
}

bool ZVTorrent::isFirewalled() const
{
    return m_connectivity != nullptr && m_connectivity->isFirewalled();
}

// -1 says that there is no connectivity object to ask; isFirewalled gives false in the same case
// and cannot tell the two apart.
int ZVTorrent::getFirewalled() const
{
    return m_connectivity != nullptr ? m_connectivity->getFirewalled() : -1;
}

// Without a layout the answer is true.
bool ZVTorrent::pieceCountFinal() const
{
    return !m_layout || m_layout->pieceCountFinal();
}

void ZVTorrent::setLastPlayTime(int64_t time)
{
    m_netCore->sched(boost::bind(&ZVTorrent::localSetLastPlayTime, this, time), 0u, this);
}

void ZVTorrent::localSetLastPlayTime(int64_t time)
{
    m_lastPlayTime = time;
    // Times are NSPR microseconds, with 0 for never. A moment 90 seconds in the past is logged as
    // -90.
    if (time == 0)
        ZVLOG_OBJ_DEBUG(this, "Setting last play time of %s to never", m_hashHex.c_str());
    else
        ZVLOG_OBJ_DEBUG(this, "Setting last play time of %s to %lld seconds from now", m_hashHex.c_str(),
                        static_cast<long long>((time - PR_Now()) / 1000000));
}

// A live stream is always fetched in order. A package is only while it is being streamed, so the
// answer can change without a new setting; checkSequential passes the current one to the
// downloader.
bool ZVTorrent::downloadSequential() const
{
    if (m_live)
        return true;
    return m_sequentialDownload && beingStreamed();
}

// ---- live timing ----

void ZVTorrent::indexCategories(unsigned int* published, unsigned int* halfBack, unsigned int* threeQuarterBack,
                                unsigned int* dead) const
{
    if (m_live) {
        m_live->indexCategories(published, halfBack, threeQuarterBack, dead);
        return;
    }
    // A package has no live window, so all four marks fall on its highest piece.
    const unsigned int h = m_layout->highIndex();
    *published = *halfBack = *threeQuarterBack = *dead = h;
}

unsigned int ZVTorrent::saneHighPiece() const
{
    return m_live ? m_live->saneHighPiece() : m_layout->highIndex();
}

unsigned int ZVTorrent::publishedPiece() const
{
    return m_live ? m_live->publishedPiece() : m_layout->highIndex();
}

unsigned int ZVTorrent::deadPiece() const
{
    return m_live ? m_live->deadPiece() : 0;
}

unsigned int ZVTorrent::highPlayableIndex() const
{
    return m_live ? m_live->highPlayableIndex() : 0;
}

unsigned int ZVTorrent::liveLastPiece() const
{
    return m_live ? m_live->lastPiece() : NO_PIECE;
}

// Gives 0 both when piece 0 is the first live one and when the timing yields a negative number.
// ZVLivePieceExpiry::tick takes 0 as nothing to expire, and beyond that works in blocks of 256: a
// result of 1000 lets go of pieces below 768.
unsigned int ZVTorrent::getFirstLive() const
{
    const int64_t now = m_liveTiming.now();
    const int64_t first = m_liveTiming.firstLive(now);
    if (first < 0)
        return 0;
    ZVLOG_OBJ_DEBUG(this, "now = %lld, m_liveStartTime = %lld, m_pieceExpiration = %lld, m_pieceRate = %lld, "
                          "firstLive64 = %lld",
                    static_cast<long long>(now), static_cast<long long>(m_liveTiming.startTime()),
                    static_cast<long long>(m_liveTiming.pieceExpiration()),
                    static_cast<long long>(m_liveTiming.pieceRate()), static_cast<long long>(first));
    return static_cast<unsigned int>(first);
}

uint32_t ZVTorrent::timeToNextPublish() const
{
    return m_liveTiming.timeToNextPublish();
}

// ---- commands ----

void ZVTorrent::setSequentialDownload(bool on)
{
    // Applied at once on the core's thread or when there is no core, and posted otherwise. The key
    // is &m_downloader, so a stop does not cancel it but a destroy does.
    if (m_netCore != nullptr && !m_netCore->isCurrentThread()) {
        m_netCore->sched(boost::bind(&ZVTorrent::applySequential, this, on), 0u, &m_downloader);
        return;
    }
    applySequential(on);
}

// The wish is kept even when no downloader exists; completeInitialize reads it later.
void ZVTorrent::applySequential(bool on)
{
    m_sequentialDownload = on;
    if (m_initialized && m_downloader)
        m_downloader->setSequential(downloadSequential());
}

// Posted even from the core's own thread, so the new start piece is not in force yet when this
// returns.
void ZVTorrent::setSequentialStartPiece(unsigned int piece, bool burst)
{
    if (m_netCore == nullptr)
        return;
    m_netCore->sched(boost::bind(&ZVTorrent::applySequentialStartPiece, this, piece, burst), 0u, &m_downloader);
}

void ZVTorrent::applySequentialStartPiece(unsigned int piece, bool burst)
{
    m_sequentialStartPiece = piece;
    // An ordinary move leaves the burst start where the last burst put it.
    if (burst)
        m_burstStartPiece = piece;
    if (m_initialized && m_downloader)
        m_downloader->setSequentialStartPiece(piece, burst);
}

void ZVTorrent::setSequentialStart(unsigned long long offset, bool burst)
{
    // Until the layout exists there is nothing to point.
    if (!m_layout)
        return;
    setSequentialStartPiece(m_layout->estimateIndex(offset), burst);
}

void ZVTorrent::checkSequential()
{
    if (m_downloader)
        m_downloader->setSequential(downloadSequential());
}

ZVResult ZVTorrent::addConn(boost::shared_ptr<ZVSwarmConn>& conn)
{
    return m_connMan ? m_connMan->addConn(conn) : ZV_FAILURE;
}

ZVResult ZVTorrent::addConn(const boost::shared_ptr<ZVTransferViewer>& viewer)
{
    m_viewers.add(viewer);
    return ZV_OK;
}

void ZVTorrent::addStuntPeer(uint32_t address, uint16_t port, const std::vector<char>& pid, bool initiator)
{
    ZVLOG_OBJ_DEBUG(this, "Adding STUNT peer, port %hu", port);
    if (m_connMan)
        m_connMan->addStuntPeer(address, port, pid, initiator);
}

// Ignored for packages. The live parts learn of the piece before the viewers are told, so a viewer
// that reacts at once finds it registered.
void ZVTorrent::addPiece(unsigned int index, uint64_t offset, unsigned int size)
{
    if (!m_live)
        return;
    m_live->addPiece(index, offset, size);
    m_viewers.pieceAnnounced(index);
}

bool ZVTorrent::liveStreamEnded() const
{
    return m_live && m_live->ended();
}

void ZVTorrent::fetchHeaderPiece(const HeaderCallback& callback)
{
    if (m_live) {
        m_live->fetchHeaderPiece(callback);
        return;
    }
    // A package has no header piece; the caller hears so after this call.
    HeaderCallback cb = callback;
    // Queued under this, so a stop before it runs cancels it and the callback is then not called
    // at all.
    m_netCore->sched([cb] { cb(ZV_FAILURE, ZVByteRange()); }, 0u, this);
}

void ZVTorrent::setSourceUrl(const std::string& url)
{
    if (m_netCore != nullptr && !m_netCore->isCurrentThread()) {
        // Drops a URL still waiting to be stored, so that the last one set wins. Until the posted
        // call has run, getSourceUrl returns the previous URL.
        m_netCore->unschedule(&m_sourceUrl, false);
        m_netCore->sched(boost::bind(&ZVTorrent::storeSourceUrl, this, url), 0u, &m_sourceUrl);
        return;
    }
    storeSourceUrl(url);
}

void ZVTorrent::storeSourceUrl(const std::string& url)
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_sourceUrl = url;
}

// Returns a copy taken under the lock, because the string may be replaced on the core's thread
// while others read it.
std::string ZVTorrent::getSourceUrl() const
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_sourceUrl;
}

void ZVTorrent::safeRequestNow(bool showSeeds)
{
    m_netCore->sched(boost::bind(&ZVTorrent::requestNow, this, showSeeds), 0u, this);
}

void ZVTorrent::requestNow(bool showSeeds)
{
    // The wish for seeds sticks: a later request with false does not take it back.
    if (showSeeds)
        m_showSeeds = true;
    if (m_announceSequencer)
        m_announceSequencer->announceNow();
}

void ZVTorrent::safeSetNoP2P(bool on)
{
    m_netCore->sched(boost::bind(&ZVTorrent::setNoP2P, this, on), 0u, this);
}

// The connection manager learns of the change before the run controls are applied again.
// Announcing stops with peer-to-peer and comes back only on an initialized transfer; before that
// the start takes care of it.
void ZVTorrent::setNoP2P(bool on)
{
    if (on == m_noP2P)
        return;
    m_noP2P = on;
    if (m_connMan)
        m_connMan->setNoP2P(on);
    applyRunControls();
    if (on)
        m_announceSequencer->stop();
    else if (m_initialized)
        m_announceSequencer->start();
}

void ZVTorrent::safeSetMaxHttpConns(unsigned int count)
{
    m_netCore->sched(boost::bind(&ZVTorrent::setMaxHttpConns, this, count), 0u, this);
}

void ZVTorrent::setMaxHttpConns(unsigned int count)
{
    // Keeps the count within 1 and 12: 0 becomes 1, 5 stays 5 and 50 becomes 12.
    m_maxHttpConns = std::min(12u, std::max(1u, count));
}

void ZVTorrent::setTargetRates(unsigned int streamedRate, unsigned int idleRate)
{
    ZVLOG_OBJ_DEBUG(this, "setTargetRates(%u, %u)", streamedRate, idleRate);
    m_streamedTargetRate = streamedRate;
    m_idleTargetRate = idleRate;
}

void ZVTorrent::setMaxUlRate(unsigned int bytesPerSecond)
{
    // Without effect before initialization; finishStart hands the choker its limit directly.
    if (m_initialized && m_connMan && m_connMan->getChoker() != nullptr)
        m_connMan->getChoker()->setMaxUploadRate(bytesPerSecond);
}

void ZVTorrent::setSeedState(ZVTorrentSeedState state)
{
    if (state == m_seedState)
        return;
    m_seedState = state;
    // A change to SEED_STATE_STORED is only recorded and triggers no new pass over the run
    // controls.
    if (state != SEED_STATE_STORED)
        applyRunControls();
}

// The piece rate is in microseconds here, unlike pieceRateMs in the parameters: a piece of two
// seconds is 2000000 in this call and 2000 there.
void ZVTorrent::safeSetLiveStreamData(uint64_t pieceRateUs, unsigned int blockDivisor, uint64_t serviceDelayUs,
                                      int64_t liveStartTime, uint64_t pieceExpirationUs)
{
    m_netCore->sched(boost::bind(&ZVTorrent::setLiveStreamData, this, pieceRateUs, blockDivisor, serviceDelayUs,
                                 liveStartTime, pieceExpirationUs),
                     0u, this);
}

void ZVTorrent::setLiveStreamData(uint64_t pieceRateUs, unsigned int blockDivisor, uint64_t serviceDelayUs,
                                  int64_t liveStartTime, uint64_t pieceExpirationUs)
{
    m_liveTiming.setStreamData(pieceRateUs, blockDivisor, serviceDelayUs, liveStartTime, pieceExpirationUs);
    // Before initialization the values wait in the fields; initialize
    // hands the divisor to the downloader it creates.
    if (m_downloader)
        m_downloader->updateDivisor();
}

void ZVTorrent::setLogger(const boost::shared_ptr<ZVTorrentLogger>& logger)
{
    m_logger = logger;
    // The logger gets the peer id once, when it is set. A null logger turns logging off.
    if (m_logger)
        m_logger->setPid(getPid());
}

void ZVTorrent::logConnect(ZVPeerConn* conn)
{
    if (m_logger)
        m_logger->connected(conn);
}

void ZVTorrent::logDisconnect(ZVPeerConn* conn)
{
    if (m_logger)
        m_logger->disconnected(conn);
}

void ZVTorrent::saveLogInfo(ZVBuf* out)
{
    if (out == nullptr)
        return;
    // Without a logger the buffer is still initialized, so the caller gets a usable one either
    // way.
    if (m_logger)
        m_logger->save(out);
    else
        out->init(ZVBuf::MIN_CAPACITY);
}

ZVUploadReader* ZVTorrent::getUploadReader(const ZVPeerConn* conn) const
{
    if (m_host == nullptr)
        return nullptr;
    ZVPeerConn* c = const_cast<ZVPeerConn*>(conn);
    // The local reader is for peers on the LAN whose connection allows the local rate; everyone
    // else gets the ordinary one. getRateLimiter makes the same test, so a connection is read and
    // limited on the same side.
    const bool local = c->localRatePossible() && m_host->getLanFinder().onLan(c->getPeerAddr());
    return m_host->getUploadReader(local);
}

ZVRateLimiter* ZVTorrent::getRateLimiter(const ZVPeerConn* conn) const
{
    if (m_host == nullptr)
        return nullptr;
    ZVPeerConn* c = const_cast<ZVPeerConn*>(conn);
    const bool local = c->localRatePossible() && m_host->getLanFinder().onLan(c->getPeerAddr());
    return m_host->getRateLimiter(local);
}

// Finds limiter and reader by the same tests that chose them, so the connection must still be able
// to give its peer address when this is called.
void ZVTorrent::lostPeerConn(ZVPeerConn* conn)
{
    if (ZVRateLimiter* limiter = getRateLimiter(conn))
        limiter->lostPeerConn(conn);
    if (ZVUploadReader* reader = getUploadReader(conn))
        reader->removeConnection(conn);
}

void ZVTorrent::onPeersConnected(bool any)
{
    // The client's own status codes: 1 peers connected, 0 none.
    if (m_listener)
        m_listener->onStatusUpdate(*this, static_cast<ZVTorrentStatusCode>(any ? 1 : 0));
}

boost::shared_ptr<ZVProxyChanListener> ZVTorrent::newProxyListener()
{
    return boost::shared_ptr<ZVProxyChanListener>(new ZVTorrentProxyListener(m_listener));
}

ZVHttpPeerConn* ZVTorrent::newLiveHttpConn(ZVDnsResolver& resolver, const boost::shared_ptr<ZVPeerConnListener>& owner,
                                           ZVCDNProfile& profile)
{
    // Null for a package: only a live stream makes its HTTP connections here.
    return m_live ? m_live->newHttpConn(resolver, owner, profile) : nullptr;
}

boost::shared_ptr<ZVLivePeerWatcher> ZVTorrent::newLivePeerWatcher()
{
    return m_live ? m_live->newPeerWatcher() : boost::shared_ptr<ZVLivePeerWatcher>();
}

void ZVTorrent::notifyStreamedPackageOpen()
{
    if (m_listener)
        m_listener->onStreamedPackageOpen(*this);
}

void ZVTorrent::notifySpTokenRetry()
{
    if (m_listener)
        m_listener->onSpTokenRetry(*this);
}

// ---- the tracker's counts ----

void ZVTorrent::setTrackerCounts(int numDownloads, int numSeeds, int numLeeches, int totalPeers)
{
    // Until the first call the constructor's values stand: -1 for seeds, leeches and total peers,
    // meaning no count yet, but 0 for downloads. checkProgress passes the total on as it is, so
    // its listener may be given -1.
    m_numDownloads = numDownloads;
    m_numSeeds = numSeeds;
    m_numLeeches = numLeeches;
    m_totalPeers = totalPeers;
}
