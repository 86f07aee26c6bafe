#include "ZVLiveConnListener.h"

#include "ZVLog.h"
#include "ZVSwarmConn.h"

const char* const ZVLiveConnListener::NAME = ZVSwarmConn::LIVE_EXTENSION;

void ZVLiveConnListener::enabled(ZVExtensionConn* conn)
{
    if (ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(conn))
        swarm->enableLive(true);
}

void ZVLiveConnListener::disabled(ZVExtensionConn* conn)
{
    if (ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(conn))
        swarm->enableLive(false);
}

ZVResult ZVLiveConnListener::receivedMsg(ZVExtensionConn* conn, const char* payload, unsigned length)
{
    if (length == 0) {
        ZVLOG_OBJ_WARN(this, "Empty live stream message");
        return ZV_FAILURE;
    }
    ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(conn);
    if (swarm == nullptr)
        return ZV_FAILURE;
    const char* body = payload + 1;
    const unsigned n = length - 1;
    switch (static_cast<unsigned char>(payload[0])) {
    case 'R':
        return swarm->onPropBlockResponse(body, n);
    case 'S':
        return swarm->onSizesResponse(body, n);
    case 'b':
        return swarm->onExtendedBitField(body, n);
    case 'c':
        return swarm->onCancelPropBlock(body, n);
    case 'h':
        return swarm->onExtendedHave(body, n);
    case 'l':
        return swarm->onLowestIndex(body, n);
    case 'r':
        return swarm->onPropBlockRequest(body, n);
    case 's':
        return swarm->onSizesRequest(body, n);
    default:
        ZVLOG_OBJ_WARN(this, "Unrecognized live stream message: %u",
                       static_cast<unsigned>(static_cast<unsigned char>(payload[0])));
        return ZV_FAILURE;
    }
}
