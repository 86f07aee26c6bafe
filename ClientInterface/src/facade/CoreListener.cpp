/*
 * Turns the engine's reports into queued messages for the facade, in the order they were reported.
 * One-off events go through post and postInOrder, which close the open progress batch before
 * queueing; byte counts and peer progress go through addProgress, which fills the batch already
 * waiting in the queue when it can. One mutex covers both paths, so the closing or opening of a
 * batch and the post that belongs to it cannot be split by another thread's report. The latest
 * byte counts are noted apart from the queue, for callers that cannot wait for the pump.
 */
#include "CoreListener.h"

#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVProgressBatch.h"

void CoreListener::postInOrder(ZVCoreMsg* msg)
{
    // Held across both the close and the post: if it were released between them, another thread
    // could open and queue a new batch ahead of this event.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open) {
        m_open->close();
        m_open.reset();
    }
    m_ci.addCoreMessage(msg);
}

void CoreListener::post(int eventType, unsigned int id, uint64_t bytesDone, int trackerError, uint64_t bytesTotal,
                        const ZVPeerTypeMap* peerTypes, unsigned int progress, ZVTorrentStatusCode status, int peers)
{
    postInOrder(ZVCoreMsg_createCoreListener(static_cast<ZVCoreListenerEventType>(eventType), id, bytesDone,
                                             trackerError, bytesTotal, peerTypes, progress, status, peers));
}

// add is given a batch and returns false when that batch no longer takes reports, which is the
// sign to start another one.
template <class Add>
void CoreListener::addProgress(const Add& add)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open && add(*m_open))
        return;
    // Taken by the pump (or never opened): this report opens the next batch.
    m_open = std::make_shared<ZVProgressBatch>();
    // The result needs no check: the batch is not queued yet and the mutex is held, so nobody can
    // have closed it. Filling it before the post means the pump cannot meet it empty.
    add(*m_open);
    m_ci.addCoreMessage(ZVCoreMsg_createProgressBatch(m_open));
}

bool CoreListener::latestBytes(unsigned int id, uint64_t* have, uint64_t* total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_latest.find(id);
    if (found == m_latest.end())
        return false;
    *have = found->second.have;
    *total = found->second.total;
    return true;
}

void CoreListener::onTorrentStarted(unsigned int id, uint64_t bytesDone)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The total stays 0, meaning not known, until onBytesArrived overwrites the entry.
        m_latest[id] = Bytes{bytesDone, 0};
    }
    post(ZV_CLE_STARTED, id, bytesDone, 0, 0, nullptr, 0, ZVTorrentStatusCode(0), 0);
}

void CoreListener::onTrackerConnectFailure(unsigned int id)
{
    post(ZV_CLE_TRACKER_CONNECT_FAILURE, id, 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(0), 0);
}

void CoreListener::onTrackerError(unsigned int id, int code)
{
    post(ZV_CLE_TRACKER_ERROR, id, 0, code, 0, nullptr, 0, ZVTorrentStatusCode(0), 0);
}

void CoreListener::onBytesArrived(unsigned int id, uint64_t amountHave, uint64_t totalSize,
                                  const ZVPeerTypeMap* bytesByKind, int value)
{
    {
        // The inner block has to end before addProgress, which locks the same non-recursive mutex;
        // one lock around both would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latest[id] = Bytes{amountHave, totalSize};
    }
    addProgress([&](ZVProgressBatch& b) { return b.addBytesArrived(id, amountHave, totalSize, bytesByKind, value); });
}

void CoreListener::onPeerProgress(unsigned int id, unsigned int perMille)
{
    addProgress([&](ZVProgressBatch& b) { return b.addPeerProgress(id, perMille); });
}

void CoreListener::onStatusUpdate(unsigned int id, ZVTorrentStatusCode code)
{
    post(ZV_CLE_STATUS_UPDATE, id, 0, 0, 0, nullptr, 0, code, 0);
}

void CoreListener::onIpUpdate(unsigned int address)
{
    // The highest byte is printed first: 0x0A000001 comes out as 10.0.0.1.
    ZVLOG_OBJ_DEBUG(this, "Torrent IP is %u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                    (address >> 8) & 0xFF, address & 0xFF);
    postInOrder(ZVCoreMsg_createIpUpdate(address));
}

void CoreListener::onProxyHttpError(unsigned int status, ZVResult result)
{
    postInOrder(ZVCoreMsg_createNetProxyErr(static_cast<int32_t>(status), result));
}

void CoreListener::onDieCommand() { postInOrder(ZVCoreMsg_createDieCommand()); }

void CoreListener::onStreamedPackageOpen(unsigned int id)
{
    post(ZV_CLE_STREAMED_PACKAGE_OPEN, id, 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(0), 0);
}

void CoreListener::onNoSp() { post(ZV_CLE_NO_SP, 0, 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(0), 0); }

void CoreListener::onSpTokenRetry(unsigned int id)
{
    post(ZV_CLE_SP_TOKEN_RETRY, id, 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(0), 0);
}

void CoreListener::onIdle(bool idle)
{
    // The flag travels in the progress field, as 1 or 0.
    post(ZV_CLE_IDLE, 0, 0, 0, 0, nullptr, idle ? 1 : 0, ZVTorrentStatusCode(0), 0);
}

void CoreListener::onCreateFailed(unsigned int id, ZVResult result)
{
    // The result code travels in the tracker error field, so the receiver has to read it according
    // to the event type.
    post(ZV_CLE_CREATE_FAILED, id, 0, static_cast<int>(result), 0, nullptr, 0, ZVTorrentStatusCode(0), 0);
}
