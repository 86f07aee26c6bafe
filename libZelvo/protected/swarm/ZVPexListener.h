#pragma once

#include <chrono>
#include <list>

#include "ZVExtensionListener.h"

class ZVNetAddr;
class ZVPexConnMan;

// The "ZV_pex" extension: peer exchange. When a peer announces it, the
// connection manager sends it a first exchange; what peers send is checked
// and handed to the connection manager as new candidates.
//
// What a received exchange may add is bounded: addresses no one can be
// reached at (port 0, 0.0.0.0, multicast, broadcast) and our own listening
// address are dropped, at most MAX_TAKEN addresses are taken from one
// message, and one message per peer per interval is processed; the others
// are read (a malformed one still closes the connection) and ignored.
class ZVPexListener : public ZVExtensionListener {
public:
    static const char* const NAME;
    static constexpr unsigned int MAX_TAKEN = 50;

    explicit ZVPexListener(std::chrono::milliseconds interval = std::chrono::milliseconds(60000));

    void enabled(ZVExtensionConn* conn) override;
    void disabled(ZVExtensionConn* conn) override;
    ZVResult receivedMsg(ZVExtensionConn* conn, const char* payload, unsigned length) override;

    // Whether an exchanged address may become a candidate.
    static bool usable(const ZVNetAddr& addr, ZVPexConnMan& connMan);

private:
    std::chrono::milliseconds m_interval;
};
