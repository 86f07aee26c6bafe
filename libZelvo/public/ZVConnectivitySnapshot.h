#pragma once

#include <cstdint>

#include <boost/asio/ip/address_v4.hpp>

#include "ZVNatType.h"

// What the connectivity tests have found about the host's UDP side, as one
// value: the STUN tester publishes a new one after each test run (through
// ZVConnectivityPublisher) and announces read whichever one is current.
// Never changed once published, so readers on other threads need no lock.
struct ZVConnectivitySnapshot {
    ZVConnectivitySnapshot() : natType(ZV_NAT_NOT_TESTED), accessible(false), mappedPort(0) {}
    ZVConnectivitySnapshot(ZVNatType type, bool reachable, const boost::asio::ip::address_v4& address, uint16_t port)
        : natType(type), accessible(reachable), mappedAddress(address), mappedPort(port)
    {
    }

    ZVNatType natType;
    // Peers outside can reach the mapped UDP endpoint unasked.
    bool accessible;
    // The external endpoint the STUN server saw; 0.0.0.0 and 0 when none.
    boost::asio::ip::address_v4 mappedAddress;
    uint16_t mappedPort;
};
