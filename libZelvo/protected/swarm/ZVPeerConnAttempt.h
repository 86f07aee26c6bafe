#pragma once

#include <cstdint>
#include <string>

#include "ZVNetAddr.h"
#include "ZVProtocolType.h"

// One outgoing connection to a candidate walks a short ladder of dials: the
// peer's own port, port 443 when the network seems to block other ports, and
// behind an HTTP proxy the tunnel to the peer's port, 563 and 443. A step
// whose socket connected but whose handshake was refused is tried once more
// with the other protocol string. Copied by value into each connection.
struct ZVPeerConnAttempt {
    ZVNetAddr address;         // the peer's address with the current step's port
    uint32_t protocolChoice;   // 0 "Zelvo protocol", 1 "BitTorrent protocol"
    bool viaProxy;
    uint16_t step;
    uint16_t peerPort;         // the port the peer was announced with
    uint32_t transport;        // the current step's transport: 1 TCP, 2 pseudo-TCP
    ZVProtocolType announcedKind;
    bool isZelvo;              // the candidate speaks our own protocol first
};

// The steps a ladder may hold, in their order.
struct ZVPeerConnAttemptStep {
    uint16_t port;  // 0: the peer's own port
    bool viaProxy;
    uint32_t transport;
};

bool ZVPeerConnAttempt_reset(ZVPeerConnAttempt* attempt, const ZVNetAddr& peer, ZVProtocolType kind, bool isZelvo,
                             bool proxied);
bool ZVPeerConnAttempt_increment(ZVPeerConnAttempt* attempt, bool proxied, bool retryOtherProtocol);
bool ZVPeerConnAttempt_matchProtocol(ZVPeerConnAttempt* attempt, const char* text, unsigned int length);
const char* ZVPeerConnAttempt_getProtocolStr(const ZVPeerConnAttempt* attempt);
// The candidate the attempt belongs to: its address with the announced port,
// whatever port the current step dials.
std::string ZVPeerConnAttempt_candidateKey(const ZVPeerConnAttempt* attempt);

// Process-wide: after a failed reachability check later attempts to our own
// kind of peer also try port 443 before the peer's own port.
void ZVPeerConnAttempt_setTryLowPorts(bool on);
bool ZVPeerConnAttempt_getTryLowPorts();
