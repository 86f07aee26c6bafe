#pragma once

#include <list>

class ZVExtensionConn;
class ZVNetAddr;

// What peer exchange calls in a transfer's connection manager and its
// candidate list; the connection manager implements it. Core thread only.
class ZVPexConnMan {
public:
    virtual ~ZVPexConnMan() {}

    // The connection's peer speaks peer exchange now: choose candidates and
    // send it the first exchange (later ones follow on the manager's timer).
    virtual void sendFirstPeerExchange(ZVExtensionConn& conn) = 0;
    // Peers another peer told us about, already cleared of unusable
    // addresses, as new candidates learned from an exchange.
    virtual void exchangedPeers(const std::list<ZVNetAddr>& tcp, const std::list<ZVNetAddr>& udp) = 0;
    // Whether the address is one under which this node accepts peers.
    virtual bool isOwnListenAddr(const ZVNetAddr& addr) = 0;
};
