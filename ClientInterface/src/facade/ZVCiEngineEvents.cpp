// The facade's side of the engine's reports: the records CoreListener posts
// from the engine's threads come back here on the main thread, where they
// update the transfer record and become the progress, status and error
// events the application sees.

#include "ZVCiEngineEvents.h"

#include "ZVCi.h"
#include "ZVCiReceiving.h"
#include "ZVCiTransfers.h"
#include "ZVCiText.h"

#include <boost/shared_ptr.hpp>

#include "ZVCiEngine.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVProgressBatch.h"
#include "ZVServiceClock.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"

namespace {

// Stands for a byte count that is not known, and is also the ceiling enginePerMille clamps to.
const uint64_t ENGINE_BYTES_UNKNOWN = UINT64_MAX;
// A token refresh that fails again within this time stops the transfer.
const int64_t TOKEN_RETRY_MICROS = 60LL * 1000000LL;

// done * 1000 / total without the product overflowing (total > 0).
uint64_t enginePerMille(uint64_t done, uint64_t total)
{
    // The product is taken in 128 bits: a done of 2^60 times 1000 would already wrap in 64.
    const unsigned __int128 q = static_cast<unsigned __int128>(done) * 1000u / total;
    // With a small total the quotient can pass 64 bits too. It is clamped rather than cut, so that
    // a huge ratio still compares as above 1000 in the callers.
    return q > ENGINE_BYTES_UNKNOWN ? ENGINE_BYTES_UNKNOWN : static_cast<uint64_t>(q);
}


} // namespace

// Only the reference is kept, so the facade must outlive this object.
ZVCiEngineEvents::ZVCiEngineEvents(ZVCi& ci) : m_ci(ci) {}

void ZVCiEngineEvents::handle(ZVCoreMsg* msg)
{
    // A message that yields no parameters is dropped without a log line.
    const ZVCoreListenerEventParams* p = ZVCoreMsg_params<ZVCoreListenerEventParams>(msg);
    if (p == nullptr)
        return;
    // Each handler finishes before this returns. Kinds not listed are ignored.
    switch (p->eventType) {
    case ZV_CLE_STARTED:
        started(*p);
        break;
    case ZV_CLE_TRACKER_CONNECT_FAILURE:
        trackerConnectFailure(*p);
        break;
    case ZV_CLE_TRACKER_ERROR:
        trackerError(*p);
        break;
    case ZV_CLE_BYTES_ARRIVED:
        bytesArrived(*p);
        break;
    case ZV_CLE_PEER_PROGRESS:
        peerProgress(*p);
        break;
    case ZV_CLE_PROGRESS_BATCH:
        progressBatch(*p);
        break;
    case ZV_CLE_STATUS_UPDATE:
        statusUpdate(*p);
        break;
    case ZV_CLE_STREAMED_PACKAGE_OPEN:
        streamedPackageOpen(*p);
        break;
    case ZV_CLE_NO_SP:
        // This concerns receiving as a whole, so no transfer record is looked up.
        m_ci.receiving().setNoSuperPeer();
        break;
    case ZV_CLE_SP_TOKEN_RETRY:
        spTokenRetry(*p);
        break;
    case ZV_CLE_CREATE_FAILED:
        // For this kind the trackerError field carries a ZVResult, not a tracker's code.
        m_ci.transfers().creationFailed(p->coreId, static_cast<ZVResult>(p->trackerError));
        break;
    default:
        break;
    }
}

void ZVCiEngineEvents::started(const ZVCoreListenerEventParams& e)
{
    // The record may be gone by now: a cancel drops the engine id while reports for it can still
    // be queued.
    ZVTorrentStatus* ts = m_ci.getTorrentByCoreId(e.coreId);
    if (ts == nullptr) {
        ZVLOG_OBJ_ERROR(&m_ci, "Got onTorrentStarted for unknown torrent");
        return;
    }
    uint32_t p;
    if (e.bytesDone == ENGINE_BYTES_UNKNOWN) {
        p = 1;
    } else if (ts->m_totalLength == 0) {
        // An empty or not yet known total must not reach the division. The 0 becomes 1 in
        // progress().
        p = 0;
    } else {
        const uint64_t total = ts->m_totalLength;
        // 500 bytes of 2000 give 250. The division rounds down, so 1999 of 2000 give 999 and 1000
        // is reached only when done is at least the total.
        const uint64_t q = enginePerMille(e.bytesDone, total);
        // Only an exact match counts as complete here: 2000 of 2000 give 1000, while 2001 of 2000
        // are held at 999.
        if (q >= 1000)
            p = e.bytesDone == total ? 1000 : 999;
        else
            p = static_cast<uint32_t>(q);
    }
    progress(ts->getTorrentNo(), true, p);
}

// Serves both the single report and each batch entry that progressBatch unpacks. The record is
// updated before progress() runs, so whatever that call sets off reads the new counters and total.
void ZVCiEngineEvents::bytesArrived(const ZVCoreListenerEventParams& e)
{
    ZVTorrentStatus* ts = m_ci.getTorrentByCoreId(e.coreId);
    if (ts == nullptr) {
        ZVLOG_OBJ_ERROR(&m_ci, "Bytes arrived event for an unrecognized torrent number");
        return;
    }
    ts->bytesReceivedFrom(e.peerTypes);
    // A report with no peers leaves the last positive count standing.
    if (e.peers > 0)
        ts->m_latestPeers = e.peers;
    // started() divides by this stored total, as it takes only the done count from its own event.
    ts->m_totalLength = e.bytesTotal;
    progress(ts->getTorrentNo(), true, downloadPerMille(e.bytesDone, e.bytesTotal));
}

uint32_t ZVCiEngineEvents::downloadPerMille(uint64_t done, uint64_t total)
{
    // Tested before the comparison below, where the marker would read as -1 once cast to signed.
    if (done == ENGINE_BYTES_UNKNOWN || total == ENGINE_BYTES_UNKNOWN)
        return 1;
    if (static_cast<int64_t>(done) < static_cast<int64_t>(total)) {
        const uint64_t q = enginePerMille(done, total);
        return q > 999 ? 999 : static_cast<uint32_t>(q);
    }
    // Reached when done is equal to the total or above it, so 0 of 0 also counts as complete.
    return 1000;
}

void ZVCiEngineEvents::progress(uint32_t torrent, bool download, uint32_t perMille)
{
    // Callers may pass a plain 0, as started() does for an empty total; the lowest value handed on
    // is 1.
    if (perMille == 0) {
        perMille = 1;
    } else if (perMille > 1000) {
        if (download)
            ZVLOG_OBJ_ERROR(&m_ci, "Invalid value for download percent: %d", static_cast<int>(perMille));
        else
            ZVLOG_OBJ_ERROR(&m_ci, "Invalid value for upload percent: %d", static_cast<int>(perMille));
        perMille = 1000;
    }
    if (download)
        m_ci.receiving().downloadPercent(torrent, static_cast<int>(perMille));
    else
        m_ci.m_sending->uploadPercent(torrent, perMille);
    // A private transfer's progress (the upgrade download) is the facade's.
    const ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    // The record is looked up after the percent call above, and only by number, so one that has
    // left the table is skipped.
    if (ts != nullptr && !ts->isPrivate())
        m_ci.transfers().noteProgress(torrent, download, perMille);
}

void ZVCiEngineEvents::progressBatch(const ZVCoreListenerEventParams& e)
{
    // Both the pointer and the batch handle it points to may be empty.
    if (e.batch == nullptr || !*e.batch)
        return;
    for (ZVProgressBatch::Entry& entry : (*e.batch)->take()) {
        // Zeroed for every entry, so nothing carries over from the transfer before.
        ZVCoreListenerEventParams one = {};
        one.coreId = entry.coreId;
        if (entry.bytesArrived) {
            one.eventType = ZV_CLE_BYTES_ARRIVED;
            one.bytesDone = entry.bytesDone;
            one.bytesTotal = entry.bytesTotal;
            // Points into the entry, so it holds only while bytesArrived runs. Null means the
            // entry has no split by kind.
            one.peerTypes = entry.hasBytesByKind ? &entry.bytesByKind : nullptr;
            one.peers = entry.peers;
            bytesArrived(one);
            one.peerTypes = nullptr;
        }
        // An entry can carry both reports; the bytes are then handled before the upload progress.
        if (entry.peerProgress) {
            one.eventType = ZV_CLE_PEER_PROGRESS;
            one.progress = entry.progress;
            peerProgress(one);
        }
    }
}

void ZVCiEngineEvents::peerProgress(const ZVCoreListenerEventParams& e)
{
    ZVTorrentStatus* ts = m_ci.getTorrentByCoreId(e.coreId);
    if (ts == nullptr) {
        ZVLOG_OBJ_DEBUG(&m_ci, "Peer progress event for an unrecognized torrent number");
        return;
    }
    // The false marks an upload. The value goes on as the engine gave it, and progress() brings it
    // into 1 to 1000.
    progress(ts->getTorrentNo(), false, e.progress);
}

// Only logs: the record stays as it is and the application gets no event from here.
void ZVCiEngineEvents::trackerConnectFailure(const ZVCoreListenerEventParams& e)
{
    ZVTorrentStatus* ts = m_ci.getTorrentByCoreId(e.coreId);
    if (ts == nullptr)
        ZVLOG_OBJ_WARN(&m_ci, "Tracker connect failure %d for an unrecognized torrent number", e.trackerError);
    else
        ZVLOG_OBJ_WARN(&m_ci, "Tracker connect failure %d for tor# %d", e.trackerError, static_cast<int>(ts->getTorrentNo()));
}

// Sorts the code into three outcomes: a token refresh, a warning that leaves the transfer running,
// or a failure. A failure leaves the switch with result set and goes through the common suspension
// and error event at the end.
void ZVCiEngineEvents::trackerError(const ZVCoreListenerEventParams& e)
{
    const int32_t code = e.trackerError;
    ZVLOG_OBJ_ERROR(&m_ci, "Internal torrent number %d got tracker error code %d", static_cast<int>(e.coreId), code);
    ZVTorrentStatus* ts = m_ci.getTorrentByCoreId(e.coreId);
    if (ts == nullptr) {
        ZVLOG_OBJ_ERROR(&m_ci, "Got tracker error %d for an unrecognized torrent number", code);
        return;
    }
    // Taken now because the record pointer may not survive the suspension below.
    const uint32_t number = ts->getTorrentNo();
    ZVResult result;
    switch (code) {
    case -400:
    case -700:
        result = ZV_ERR_NO_SUCH_TORRENT;
        break;
    case -600:
        result = ZV_ERR_TORRENT_CANCELLED;
        break;
    case -500:
        ZVLOG_OBJ_ERROR(&m_ci, "Tracker error number %d being reported as ZV_ERR_TRACKER for tor# %d", code,
                    static_cast<int>(number));
        result = ZV_ERR_TRACKER;
        break;
    case -100:
    case -200:
    case -300: {
        ZVLOG_OBJ_INFO(&m_ci, "Token expired for tor# %d", static_cast<int>(number));
        // The refresh time runs on the service clock, which tests move.
        const int64_t now = ZVServiceClock::now();
        const int64_t last = static_cast<int64_t>(ts->m_lastTrackerError);
        // Zero means no refresh was tried yet. With a refresh at 100 s, the same error at 130 s
        // fails the transfer, while one at 170 s is 70 s later and starts another refresh.
        if (last == 0 || now - last >= TOKEN_RETRY_MICROS) {
            // Stamped only when a refresh starts, so the wait is counted from the last refresh and
            // not from the last error.
            ts->m_lastTrackerError = static_cast<uint64_t>(now);
            // The order matters: resumeTransfer does nothing for a record that is not suspended.
            // Resuming is what leads to a new request to the service.
            m_ci.suspendTransfer(number, true);
            m_ci.resumeTransfer(number, true);
            return;
        }
        ZVLOG_OBJ_INFO(&m_ci, "Failed ReqToken retry for tor# %d, suspending", static_cast<int>(number));
        result = ZV_ERR_TRACKER;
        break;
    }
    default:
        ZVLOG_OBJ_ERROR(&m_ci, "Tracker error number %d being reported as ZV_WARN_TRACKER for tor# %d", code,
                    static_cast<int>(number));
        // The record's state is left alone and nothing is suspended; the application only gets a
        // warning.
        ts->m_error = ZV_WARN_TRACKER;
        m_ci.addCoreMessage(ZVCoreMsg_createTransferError(ZV_WARN_TRACKER, number, nullptr));
        return;
    }
    m_ci.suspendTransfer(number, true);
    // The suspension may have run handlers: look the record up again.
    ts = m_ci.findTorrent(number);
    if (ts != nullptr) {
        ts->m_state = ZVTorrentStatus::StateFailed;
        ts->m_error = result;
    }
    // Sent by number, so the application hears of the failure even when the record is gone.
    m_ci.addCoreMessage(ZVCoreMsg_createTransferError(result, number, nullptr));
}

void ZVCiEngineEvents::statusUpdate(const ZVCoreListenerEventParams& e)
{
    ZVTorrentStatus* ts = m_ci.getTorrentByCoreId(e.coreId);
    if (ts == nullptr) {
        ZVLOG_OBJ_ERROR(&m_ci, "Unrecognized token event for an unrecognized torrent number");
        return;
    }
    const uint32_t number = ts->getTorrentNo();
    // Stays ZV_OK for every status that is not a failure, which skips the suspension below.
    ZVResult failure = ZV_OK;
    switch (static_cast<int>(e.status)) {
    case 3:
        failure = ZV_FAILURE;
        break;
    case 6:
        failure = ZV_ERR_DUPLICATE_FILE;
        break;
    case 7:
        failure = ZV_ERR_FILE_CREATE;
        break;
    case 10:
        failure = ZV_RENAME_FAILURE;
        break;
    case 8:
        ts->dInProgressCheck(ZV_DIP_STREAM_PAUSE);
        break;
    case 9:
        ts->dInProgressCheck(ZV_DIP_STREAM_RESUME);
        break;
    default:
        break;
    }
    if (failure != ZV_OK) {
        // Same order as in trackerError: suspend, look the record up again, then mark it failed.
        m_ci.suspendTransfer(number, true);
        ts = m_ci.findTorrent(number);
        if (ts != nullptr) {
            ts->m_state = ZVTorrentStatus::StateFailed;
            ts->m_error = failure;
            // ZVCiPausing::diskRoomTick looks for this flag and resumes the transfer once its
            // folder has 4 MiB free. The other failures clear it, so they are not retried that
            // way.
            ts->m_diskFailed = e.status == 3;
            // setTorrentDirectory clears this mark again when the transfer is given another
            // folder.
            if (failure == ZV_ERR_DUPLICATE_FILE || failure == ZV_ERR_FILE_CREATE)
                ts->m_filesNotOurs = true;
        }
        m_ci.addCoreMessage(ZVCoreMsg_createTransferError(failure, number, nullptr));
    }
    // Sent for every status, known or not. After a failure it follows the error event.
    m_ci.addCoreMessage(ZVCoreMsg_createTorrentStatus(nullptr, number, e.status));
}

void ZVCiEngineEvents::streamedPackageOpen(const ZVCoreListenerEventParams& e)
{
    ZVTorrentStatus* ts = m_ci.getTorrentByCoreId(e.coreId);
    if (ts == nullptr) {
        ZVLOG_OBJ_ERROR(&m_ci, "Package opened message for an unrecognized torrent number");
        return;
    }
    // Done before the purge time is read below, so the engine is given the value that holds after
    // this opening.
    ts->updateStreamTime();
    if (m_ci.engine() != nullptr)
        m_ci.engine()->setLastPlayTime(e.coreId, static_cast<long long>(ts->getPurgeTime()));
    m_ci.SendPackageOpened(ts, true, nullptr);
}

void ZVCiEngineEvents::spTokenRetry(const ZVCoreListenerEventParams& e)
{
    ZVTorrentStatus* ts = m_ci.getTorrentByCoreId(e.coreId);
    if (ts == nullptr) {
        ZVLOG_OBJ_ERROR(&m_ci, "SP Token retry message for an unrecognized torrent number");
        return;
    }
    ZVServices* services = m_ci.getServices();
    if (!services)
        return;
    const uint32_t number = ts->getTorrentNo();
    // The shared pointer takes over the record copy made for the request. The transfer is not
    // suspended meanwhile, unlike the token refresh in trackerError.
    services->requestToken(number, boost::shared_ptr<ZVTorrentStatusService>(ts->createForServices(3)), m_ci.getPid(),
                           0, ZVCi_torrentCookie(number));
}
