// Stopping and restarting transfers: the global pause and the mass resume
// that follows it (also at login and after the state was loaded), one
// transfer's suspension, resumption and cancel with its notice to the
// service, the removal of every engine transfer at logout and shutdown, the
// per-second purge and daily-report scans, the peer-to-peer switch and the
// move to another folder.

#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "ZVCiPausing.h"

#include "ZVCi.h"
#include "ZVCiBitTorrent.h"
#include "ZVCiDestroys.h"
#include "ZVCiReceiving.h"
#include "ZVCiSession.h"
#include "ZVCiText.h"
#include "ZVCiTransfers.h"
#include "ZVCiEngine.h"
#include "ZVCiReports.h"
#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVLog.h"
#include "ZVServiceLog.h"
#include "ZVRuntime.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"

namespace {

typedef std::vector<boost::shared_ptr<ZVTorrentStatus> > RecordSnapshot;

} // namespace

ZVCiPausing::ZVCiPausing(ZVCi& ci) : m_ci(ci) {}

void ZVCiPausing::pauseAllTorrents(bool pause)
{
    if (!m_ci.checkTag("pauseAllTorrents"))
        return;
    if (pause == m_ci.m_allTorrentsPaused)
        return;
    m_ci.m_allTorrentsPaused = pause;
    if (m_ci.engine() == nullptr)
        return;
    if (pause)
        doPauseAll();
    else
        tryMassResume();
}

void ZVCiPausing::doPauseAll()
{
    ZVLOG_OBJ_INFO(&m_ci, "Pausing all torrents");
    for (const auto& e : m_ci.m_transfers->records()) {
        ZVTorrentStatus* ts = e.second.get();
        ZVLOG_OBJ_INFO(&m_ci, "Pausing torrent %s", ts->m_hash.longHex().c_str());
        m_ci.pauseInCore(ts, true);
    }
}

void ZVCiPausing::tryMassResume()
{
    const bool hold =
        !m_ci.m_session->loggedIn() || m_ci.m_allTorrentsPaused || m_ci.m_session->firstDiscoveryPending();
    ZVLOG_OBJ_DEBUG(&m_ci, "Running a mass resume");
    // The handlers a scan calls may add or remove records: it works on a
    // snapshot and skips what left the table meanwhile.
    RecordSnapshot records;
    records.reserve(m_ci.m_transfers->records().size());
    for (const auto& e : m_ci.m_transfers->records())
        records.push_back(e.second);
    for (const boost::shared_ptr<ZVTorrentStatus>& ts : records) {
        if (m_ci.findTorrent(ts->getTorrentNo()) != ts.get())
            continue;
        massResumeScan(ts.get(), hold);
    }
}

void ZVCiPausing::massResumeScan(ZVTorrentStatus* ts, bool hold)
{
    ZVLOG_OBJ_DEBUG(&m_ci, "trying to resume %s, sleeping: %d, ->sleeping(): %d, ->tracker: %s",
                    ts->m_hash.shortHex().c_str(), hold ? 1 : 0, ts->m_pausedInEngine ? 1 : 0,
                    ZVServiceLog::urlHost(ts->m_tracker).c_str());
    if (ts->m_suspend || !ts->resumableState())
        return;
    // A failure is told by the binding (a sent package's once a run).
    auto remake = [this, ts](bool asleep) {
        return m_ci.transfers().createInEngine(ts, asleep, true, ts->m_startedOnce, ZVCiTransfers::Creator::Resume);
    };
    if (ts->m_isBitTorrent) {
        m_ci.m_bitTorrent->doResumeBittorrent(ts);
        return;
    }
    if (hold) {
        if (ts->m_pausedInEngine)
            return;
        // Held (before login, while paused, before the service addresses
        // are known): only a sleeping engine transfer, no service message.
        if (ts->getCoreId() != 0) {
            m_ci.pauseInCore(ts, false);
        } else {
            // Set first: a creation failing later leaves it so.
            ts->m_pausedInEngine = true;
            remake(true);
        }
        ts->m_pausedInEngine = true;
        return;
    }
    if (!ts->m_token.empty() && !ts->m_tracker.empty()) {
        // It holds its tracker token: woken without asking the service.
        ts->m_state = ZVTorrentStatus::StateTransferring;
        if (ts->getCoreId() == 0) {
            // A record whose sleeping transfer could not be made: made now,
            // awake, since nothing would wake it later.
            if (remake(false) == ZV_OK)
                ts->m_pausedInEngine = false;
            return;
        }
        ts->engineRunStarted();
        m_ci.engine()->wakeTorrent(ts->getCoreId());
        ts->dInProgressCheck(ZV_DIP_RESUME);
        ts->m_pausedInEngine = false;
        return;
    }
    askServiceToResume(ts, true);
}

void ZVCiPausing::askServiceToResume(ZVTorrentStatus* ts, bool fromMassResume)
{
    ts->m_state = ZVTorrentStatus::StateWaiting;
    if (!m_ci.m_services)
        return;
    // ReqToken for a record that had a token, DStart or SDStart for a
    // received package; the answer creates or wakes the engine transfer.
    if (ts->m_gotToken || ts->m_absFile.empty()) {
        m_ci.m_receiving->sendStartRequest(ts);
        return;
    }
    // A package composed here is published again. Without a super peer the
    // mass resume offers the placeholder source; a single resume never does.
    const uint32_t number = ts->getTorrentNo();
    const std::string httpUrl = fromMassResume && m_ci.m_receiving->noSuperPeer()
                                    ? m_ci.m_receiving->placeholderSourceUrl()
                                    : std::string();
    // The e-mail goes along; the sending code keeps it until the service
    // took it, so that a failed publish still carries it the next time.
    m_ci.m_services->publish(number, boost::shared_ptr<ZVTorrentStatusService>(ts->createForServices(0)),
                             m_ci.getPid(), 0, ZVCi_torrentCookie(number), std::string(), ts->m_emailTransaction,
                             ts->m_emailCookie, httpUrl);
}

ZVResult ZVCiPausing::suspendTransfer(uint32_t torrent, bool reportPause)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    ZVLOG_OBJ_INFO(&m_ci, "Suspending tor# %d, hash %s", static_cast<int>(torrent), ts->m_hash.shortHex().c_str());
    if (!ts->m_suspend) {
        ts->m_suspend = true;
        m_ci.pauseInCore(ts, reportPause);
    }
    return ZV_OK;
}

ZVResult ZVCiPausing::resumeTransfer(uint32_t torrent, bool reportResume)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    ZVLOG_OBJ_INFO(&m_ci, "Resuming tor# %d", static_cast<int>(torrent));
    if (!ts->m_suspend)
        return ZV_OK;
    // The desktop starts every download suspended: its password is checked
    // here, before anything is asked.
    const ZVResult password = ts->checkPassword();
    if (password != ZV_OK)
        return password;
    ts->m_suspend = false;
    doResume(ts, reportResume);
    return ZV_OK;
}

void ZVCiPausing::doResume(ZVTorrentStatus* ts, bool reportResume)
{
    if (ts->m_isBitTorrent) {
        m_ci.m_bitTorrent->doResumeBittorrent(ts);
        return;
    }
    if (!ts->resumableState())
        return;
    ts->m_state = ZVTorrentStatus::StateWaiting;
    if (!reportResume)
        ts->m_skipNextReport = true;
    // Logged out: the mass resume at login asks.
    if (m_ci.m_session->loggedIn())
        askServiceToResume(ts, false);
}

ZVResult ZVCiPausing::cancelTransferInternal(uint32_t torrent, bool deleteFiles, bool deleteFastResume, int32_t rate,
                                             const std::string& status, int32_t percent)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    // Held here until the cancel ends: the table's removal below may drop
    // the last other reference.
    const boost::shared_ptr<ZVTorrentStatus> held = m_ci.getTorrent(torrent);
    if (!held)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    ZVTorrentStatus* ts = held.get();
    ZVLOG_OBJ_INFO(&m_ci, "Canceling transfer tor# %d, hash %s", static_cast<int>(torrent),
                   ts->m_hash.shortHex().c_str());
    ZVCiEngine* e = m_ci.engine();
    if (deleteFiles && !ts->filesAreOurs()) {
        // Whoever asks: a file that was in the folder before the transfer
        // is the user's, not the transfer's to delete.
        ZVLOG_OBJ_INFO(&m_ci, "tor# %d met files of the same names in its folder: they stay",
                       static_cast<int>(torrent));
        deleteFiles = false;
    }

    if (ts->m_gotToken && !ts->m_completed && !ts->m_completionReported) {
        ZVPeerTypeMap engineRaw;
        const uint32_t coreId = e != nullptr ? ts->getCoreId() : 0;
        if (coreId != 0)
            engineRaw = e->getRawStats(coreId);
        // No completion report follows a cancel.
        ts->m_completionReported = true;
        reportCancel(held, coreId, engineRaw, rate, status, percent);
    }

    bool fastResumeDeleted = false;
    if (ts->m_state == ZVTorrentStatus::StatePackaging || ts->m_state == ZVTorrentStatus::StateCanceled) {
        // The packaging thread owns the record until it ends; it watches
        // the flag and the record leaves the table when it reports.
        if (ts->m_state == ZVTorrentStatus::StatePackaging) {
            ts->m_state = ZVTorrentStatus::StateCanceled;
            ts->m_packagingCancel = true;
        }
    } else {
        if (ts->getCoreId() != 0 && e != nullptr) {
            ts->engineRunStopped();
            // The files go once the engine has closed them: held's record
            // outlives the table's entry until then. The notice's peer log
            // was asked for before the destroy and comes back before it.
            m_ci.m_transfers->destroys().post(ts, held, deleteFastResume, deleteFiles,
                                              [held, deleteFastResume, deleteFiles] {
                                                  if (deleteFastResume)
                                                      held->cleanupFiles();
                                                  if (deleteFiles)
                                                      held->deleteAllFiles();
                                              });
            ts->m_bytesReceived = ZVPeerTypeMap();
            m_ci.removeTorrentByCoreId(ts);
            ts->m_coreId = 0;
            ts->m_pausedInEngine = false;
            fastResumeDeleted = deleteFastResume;
            m_ci.removeTorrent(ts);
        } else {
            m_ci.removeTorrent(ts);
            if (deleteFastResume)
                ts->cleanupFiles();
            if (deleteFiles)
                ts->deleteAllFiles();
        }
    }
    // Once: the engine's destroy already took it with the transfer.
    if (deleteFastResume && !fastResumeDeleted && !ts->m_dstDir.empty() && e != nullptr)
        e->deleteFastResumeFile(ts->m_dstDir, ts->m_hash);
    return ZV_OK;
}

void ZVCiPausing::reportCancel(const boost::shared_ptr<ZVTorrentStatus>& held, uint32_t coreId,
                               const ZVPeerTypeMap& engineRaw, int32_t rate, const std::string& status,
                               int32_t percent)
{
    ZVTorrentStatus* ts = held.get();
    const uint32_t torrent = ts->getTorrentNo();
    const std::string peer = m_ci.getPid();
    ZVCi& ci = m_ci;
    ZVCiReports& reports = m_ci.m_transfers->reports();
    // What the report says is taken now, before the destroy adds the
    // engine's counters to the record; only the peer log comes later.
    if (ts->m_isBitTorrent) {
        // As its completion report would: the valid counters, the channel it
        // came from, the engine's bytes from open TCP peers.
        ZVPeerTypeMap valid = ts->m_validBytes;
        valid += ts->m_bytesReceived;
        const ZVBuf* rss = ts->getEitherAttribute("rssUrl");
        const std::string rssUrl = rss != nullptr ? std::string(rss->data, strnlen(rss->data, rss->length)) : "";
        const ZVTorrentHash hash = ts->m_hash;
        const std::string guid = ts->m_guid;
        const uint64_t tcpOpen = engineRaw.getVal(ZVPeerType::tcpOpen);
        reports.add(held, coreId, nullptr, [&ci, torrent, hash, peer, guid, rate, percent, valid, rssUrl, tcpOpen] {
            if (ci.m_services)
                ci.m_services->btDownloadCancel(torrent, hash, peer, guid, rate, percent, &valid, nullptr, rssUrl,
                                                tcpOpen);
        });
    } else if (!ts->m_absFile.empty()) {
        const boost::shared_ptr<ZVTorrentStatusService> record(ts->createForServices(6));
        reports.add(held, coreId, nullptr, [&ci, torrent, record, peer, rate, status, percent] {
            if (ci.m_services)
                ci.m_services->publishCancel(torrent, record, peer, 0, rate, status, percent, nullptr);
        });
    } else {
        const boost::shared_ptr<ZVTorrentStatusService> record(ts->createForServices(5));
        record->m_rawBytes += engineRaw;
        // The record's own average speed, not the caller's rate.
        const int32_t speed = ts->getAvgSpeed();
        reports.add(held, coreId, record, [&ci, torrent, record, peer, speed, status, percent] {
            if (ci.m_services)
                ci.m_services->downloadCancel(torrent, record, peer, 0, speed, status, percent, nullptr);
        });
    }
}

void ZVCiPausing::doKillAll()
{
    std::vector<ZVTorrentStatus*> inEngine;
    inEngine.reserve(m_ci.m_transfers->inEngine().size());
    for (const auto& e : m_ci.m_transfers->inEngine())
        inEngine.push_back(e.second);
    ZVLOG_OBJ_INFO(&m_ci, "Killing all torrents in core");
    for (ZVTorrentStatus* ts : inEngine) {
        ZVLOG_OBJ_INFO(&m_ci, "Pausing torrent %s", ts->m_hash.longHex().c_str());
        m_ci.cancelInCore(ts);
    }
}

void ZVCiPausing::purgeTorrentsTick()
{
    const uint64_t now = static_cast<uint64_t>(PR_Now());
    for (const auto& e : m_ci.m_transfers->records()) {
        ZVTorrentStatus* ts = e.second.get();
        const uint64_t when = ts->getPurgeTime();
        if (when == 0 || when >= now)
            continue;
        ZVLOG_OBJ_INFO(&m_ci, "Requesting that the app purge tor# %d, hash %s", static_cast<int>(ts->getTorrentNo()),
                             ts->m_hash.shortHex().c_str());
        m_ci.addCoreMessage(ZVCoreMsg_createTransferError(ZV_MSG_PURGE, ts->getTorrentNo(), nullptr));
    }
}

void ZVCiPausing::diskRoomTick()
{
    // Every ten seconds, as the network check runs: a folder's free space is
    // cheap to ask for, but a disk that stays nearly full should not see a
    // write attempt every second.
    if (++m_diskRoomTicks < 10)
        return;
    m_diskRoomTicks = 0;
    // A piece or two at least must fit, or the write fails again at once.
    const uintmax_t enough = 4u * 1024 * 1024;
    std::vector<uint32_t> due;
    for (const auto& e : m_ci.m_transfers->records()) {
        const ZVTorrentStatus* ts = e.second.get();
        if (!ts->m_diskFailed || !ts->m_suspend || ts->m_state != ZVTorrentStatus::StateFailed)
            continue;
        boost::system::error_code ec;
        const boost::filesystem::space_info room = boost::filesystem::space(ts->m_dstDir, ec);
        if (!ec && room.available >= enough)
            due.push_back(ts->getTorrentNo());
    }
    for (uint32_t number : due) {
        ZVTorrentStatus* ts = m_ci.findTorrent(number);
        if (ts == nullptr)
            continue;
        ZVLOG_OBJ_INFO(&m_ci, "The disk has room again for tor# %d, resuming", static_cast<int>(number));
        ts->m_diskFailed = false;
        resumeTransfer(number, true);
    }
}

void ZVCiPausing::dInProgressTick()
{
    std::vector<ZVTorrentStatus*> inEngine;
    inEngine.reserve(m_ci.m_transfers->inEngine().size());
    for (const auto& e : m_ci.m_transfers->inEngine())
        inEngine.push_back(e.second);
    for (ZVTorrentStatus* ts : inEngine)
        ts->dInProgressCheck(ZV_DIP_DAILY);
}

ZVResult ZVCiPausing::setP2P(uint32_t torrent, bool allowed)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    if (allowed == !ts->m_noP2P)
        return ZV_OK;
    if (!allowed && ts->m_noP2PPermitted != ZV_TRISTATE_TRUE) {
        ZVLOG_OBJ_DEBUG(&m_ci, "Forcing torrent %s to run in p2p mode", ts->m_hash.longHex().c_str());
        if (ts->getCoreId() != 0)
            m_ci.addCoreMessage(ZVCoreMsg_createTransferError(ZV_ERR_MUSTRUNP2P, torrent, nullptr));
        return ZV_ERR_MUSTRUNP2P;
    }
    ts->m_noP2P = !allowed;
    if (ts->getCoreId() != 0 && m_ci.engine() != nullptr) {
        m_ci.engine()->setNoP2P(ts->getCoreId(), ts->m_noP2P);
        if (ts->m_noP2P)
            ts->m_ranNoP2P = true;
    }
    return ZV_OK;
}

ZVResult ZVCiPausing::setTorrentDirectory(uint32_t torrent, const boost::filesystem::wpath& folder)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    m_ci.cancelInCore(ts);
    ts->m_state = ZVTorrentStatus::StateWaiting;
    ts->m_error = ZV_OK;
    ts->m_filesNotOurs = false;
    if (m_ci.engine() != nullptr)
        m_ci.engine()->deleteFastResumeFile(ts->m_dstDir, ts->m_hash);
    return ts->setDirectory(folder);
}
