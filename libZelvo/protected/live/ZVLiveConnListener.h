#pragma once

#include "ZVExtensionListener.h"

// The "ZV_livestream1" extension: where live pieces lie, the lowest piece a
// peer still keeps, have sets relative to a window and requests for parts
// of a piece given as fractions. One type byte, then the body; the handlers
// are the swarm connection's.
class ZVLiveConnListener : public ZVExtensionListener {
public:
    static const char* const NAME;

    void enabled(ZVExtensionConn* conn) override;
    void disabled(ZVExtensionConn* conn) override;
    ZVResult receivedMsg(ZVExtensionConn* conn, const char* payload, unsigned length) override;
};
