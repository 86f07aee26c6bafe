#pragma once

#include <list>

#include "ZVNetAddr.h"
#include "ZVResult.h"

class ZVBuf;

// One peer-exchange message: T and U (one byte each), then T TCP entries and
// U UDP entries of 6 bytes (IPv4 address, big-endian port). A UDP entry is a
// peer reached over pseudo-TCP.
class ZVPeerExchange {
public:
    static constexpr unsigned int ENTRY_SIZE = 6;
    // Each count is one byte on the wire.
    static constexpr unsigned int MAX_ENTRIES = 255;

    virtual ~ZVPeerExchange() {}

    void addPeer(const ZVNetAddr& addr, bool udp);
    bool isEmpty() const { return m_tcp.empty() && m_udp.empty(); }
    // Appends the message; more than MAX_ENTRIES in a list writes an empty one.
    // Only IPv4 peers can be written; others are left out.
    void formatMessage(ZVBuf* out) const;
    // The length must be exactly (T + U) * 6 + 2.
    ZVResult receivedMessage(const char* payload, unsigned length);

    std::list<ZVNetAddr> m_tcp;
    std::list<ZVNetAddr> m_udp;
};
