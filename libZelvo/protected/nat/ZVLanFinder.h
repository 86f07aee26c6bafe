#pragma once

#include <cstdint>
#include <vector>

#include "ZVNetInterfaces.h"

struct ifaddrs;
class ZVNetAddr;

// The host's IPv4 networks, learned once: tells whether a peer's address lies
// on one of them (and so may use the local-network upload limiter instead of
// the user's cap). Read-only after construction, so any thread may ask.
class ZVLanFinder {
public:
    struct ZVAddrMask {
        ZVAddrMask(uint32_t m, uint32_t n) : mask(m), network(n) {}
        uint32_t mask;     // network byte order
        uint32_t network;  // address AND mask, network byte order
    };

    // Enumerates the interfaces. With loopbackIsInternet the loopback
    // networks are left out, so that tests on 127.0.0.1 see internet peers.
    explicit ZVLanFinder(bool loopbackIsInternet = false);
    // Takes the entries of a given interface list (tests); null is an
    // enumeration that failed.
    ZVLanFinder(const struct ifaddrs* list, bool loopbackIsInternet);

    bool onLan(const ZVNetAddr& addr) const;
    const std::vector<ZVAddrMask>& getEntries() const { return m_entries; }

    // Process-wide switch read by every finder built afterwards: loopback
    // peers count as internet peers. Off by default.
    static void setLoopbackIsInternet(bool on);

private:
    void addEntries(const std::vector<ZVNetInterface>& interfaces, bool loopbackIsInternet);

    std::vector<ZVAddrMask> m_entries;
};
