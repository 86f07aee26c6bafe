/*
 * Routes extension events for live streaming to the live part of a swarm connection. Enabling and
 * disabling switch that part on or off, and a received message is split into a one-byte type and a
 * body that goes to the matching handler. Connections of another kind are ignored by the switches
 * and make a message fail.
 */
#include "ZVLiveConnListener.h"

#include "ZVLog.h"
#include "ZVSwarmConn.h"
#include "ZVSwarmConnLive.h"

const char* const ZVLiveConnListener::NAME = ZVSwarmConnLive::LIVE_EXTENSION;

void ZVLiveConnListener::enabled(ZVExtensionConn* conn)
{
    if (ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(conn))
        swarm->live().enableLive(true);
}

void ZVLiveConnListener::disabled(ZVExtensionConn* conn)
{
    if (ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(conn))
        swarm->live().enableLive(false);
}

ZVResult ZVLiveConnListener::receivedMsg(ZVExtensionConn* conn, const char* payload, unsigned length)
{
    // The type is read from payload[0], so at least one byte must be there.
    if (length == 0) {
        ZVLOG_OBJ_WARN(this, "Empty live stream message");
        return ZV_FAILURE;
    }
    ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(conn);
    if (swarm == nullptr)
        return ZV_FAILURE;
    ZVSwarmConnLive& live = swarm->live();
    const char* body = payload + 1;
    // A message of one byte gives a body length of 0, which is still passed on to the handler.
    const unsigned n = length - 1;
    switch (static_cast<unsigned char>(payload[0])) {
    case 'R':
        return live.onPropBlockResponse(body, n);
    case 'S':
        return live.onSizesResponse(body, n);
    case 'b':
        return live.onExtendedBitField(body, n);
    case 'c':
        return live.onCancelPropBlock(body, n);
    case 'h':
        return live.onExtendedHave(body, n);
    case 'l':
        return live.onLowestIndex(body, n);
    case 'r':
        return live.onPropBlockRequest(body, n);
    case 's':
        return live.onSizesRequest(body, n);
    default:
        ZVLOG_OBJ_WARN(this, "Unrecognized live stream message: %u",
                       static_cast<unsigned>(static_cast<unsigned char>(payload[0])));
        return ZV_FAILURE;
    }
}
