/*
 * Runs peer exchange on a connection: sends a first exchange when the extension is enabled and
 * passes addresses from the peer to the connection manager. An incoming message is parsed, held to
 * a minimum interval, then filtered and capped before exchangedPeers() gets it. Without a
 * connection manager nothing is sent or taken.
 */
#include "ZVPexListener.h"

#include <boost/asio/ip/address_v4.hpp>

#include "ZVExtensionConn.h"
#include "ZVExtensionManager.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVPeerExchange.h"
#include "ZVPexConnMan.h"

const char* const ZVPexListener::NAME = "ZV_pex";

namespace {

// Keeps the usable entries of in, in order, while fewer than *left were taken.
void takeUsable(const std::list<ZVNetAddr>& in, ZVPexConnMan& connMan, unsigned int* left, std::list<ZVNetAddr>* out)
{
    for (const ZVNetAddr& a : in) {
        if (*left == 0)
            return;
        if (!ZVPexListener::usable(a, connMan))
            continue;
        out->push_back(a);
        --*left;
    }
}

} // namespace

ZVPexListener::ZVPexListener(std::chrono::milliseconds interval) : m_interval(interval) {}

void ZVPexListener::enabled(ZVExtensionConn* conn)
{
    ZVLOG_OBJ_DEBUG(this, "Peer exchange enabled for %s", conn->getName().c_str());
    ZVPexConnMan* connMan = conn->getPexConnMan();
    if (connMan)
        connMan->sendFirstPeerExchange(*conn);
}

void ZVPexListener::disabled(ZVExtensionConn*) {}

bool ZVPexListener::usable(const ZVNetAddr& addr, ZVPexConnMan& connMan)
{
    if (addr.port == 0 || addr.address.is_unspecified() || addr.address.is_multicast())
        return false;
    if (addr.address.is_v4() && addr.address.to_v4() == boost::asio::ip::address_v4::broadcast())
        return false;
    return !connMan.isOwnListenAddr(addr);
}

ZVResult ZVPexListener::receivedMsg(ZVExtensionConn* conn, const char* payload, unsigned length)
{
    ZVLOG_OBJ_DEBUG(this, "Got peer exchange message");
    ZVPexConnMan* connMan = conn->getPexConnMan();
    if (!connMan)
        return ZV_OK;
    ZVPeerExchange pex;
    const ZVResult r = pex.receivedMessage(payload, length);
    if (r != ZV_OK) {
        ZVLOG_OBJ_WARN(this, "Parsing peer exchange message returned %s", ZVResult_name(r));
        return r;
    }
    // The turn is taken only after parsing succeeds, so a malformed message does not use it up. A
    // message that comes too early is dropped but still returns ZV_OK.
    if (!conn->getExtensionManager().takePeerExchangeTurn(std::chrono::steady_clock::now(), m_interval)) {
        ZVLOG_OBJ_DEBUG(this, "peer exchange from %s ignored: the last one was too recent", conn->getName().c_str());
        return ZV_OK;
    }
    std::list<ZVNetAddr> tcp, udp;
    // One budget for both lists, TCP first: if it were 50 and 45 TCP addresses were usable, at
    // most 5 UDP addresses would be taken.
    unsigned int left = MAX_TAKEN;
    takeUsable(pex.m_tcp, *connMan, &left, &tcp);
    takeUsable(pex.m_udp, *connMan, &left, &udp);
    if (!tcp.empty() || !udp.empty())
        connMan->exchangedPeers(tcp, udp);
    return ZV_OK;
}
