#include "CoreListener.h"

#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"

void CoreListener::post(int eventType, unsigned int id, uint64_t bytesDone, int trackerError, uint64_t bytesTotal,
                        const ZVPeerTypeMap* peerTypes, unsigned int progress, ZVTorrentStatusCode status, int peers)
{
    m_ci.addCoreMessage(ZVCoreMsg_createCoreListener(static_cast<ZVCoreListenerEventType>(eventType), id, bytesDone,
                                                     trackerError, bytesTotal, peerTypes, progress, status, peers));
}

void CoreListener::onTorrentStarted(unsigned int id, uint64_t bytesDone)
{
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
    post(ZV_CLE_BYTES_ARRIVED, id, amountHave, 0, totalSize, bytesByKind, 0, ZVTorrentStatusCode(0), value);
}

void CoreListener::onPeerProgress(unsigned int id, unsigned int perMille)
{
    post(ZV_CLE_PEER_PROGRESS, id, 0, 0, 0, nullptr, perMille, ZVTorrentStatusCode(0), 0);
}

void CoreListener::onStatusUpdate(unsigned int id, ZVTorrentStatusCode code)
{
    post(ZV_CLE_STATUS_UPDATE, id, 0, 0, 0, nullptr, 0, code, 0);
}

void CoreListener::onIpUpdate(unsigned int address)
{
    ZVLOG_OBJ_DEBUG(this, "Torrent IP is %u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                    (address >> 8) & 0xFF, address & 0xFF);
    m_ci.addCoreMessage(ZVCoreMsg_createIpUpdate(address));
}

void CoreListener::onProxyHttpError(unsigned int status, ZVResult result)
{
    m_ci.addCoreMessage(ZVCoreMsg_createNetProxyErr(static_cast<int32_t>(status), result));
}

void CoreListener::onDieCommand() { m_ci.addCoreMessage(ZVCoreMsg_createDieCommand()); }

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
    post(ZV_CLE_IDLE, 0, 0, 0, 0, nullptr, idle ? 1 : 0, ZVTorrentStatusCode(0), 0);
}
