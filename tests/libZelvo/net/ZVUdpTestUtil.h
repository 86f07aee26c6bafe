#pragma once

// What the UDP tests share: endpoints by address and a free port.

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "ZVTestPorts.h"

namespace zvtest {

inline boost::asio::ip::udp::endpoint udpAt(const std::string& ip, uint16_t port)
{
    return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(ip), port);
}

inline boost::asio::ip::udp::endpoint udpLoopback(uint16_t port)
{
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// A port free on every local address that no other test on this machine is
// given while this process lives. A port the kernel chose for a socket that
// is closed again is not such a port: any process binding port 0 may get it
// before the test binds it.
inline uint16_t freeUdpPort()
{
    return freePort("0.0.0.0");
}

} // namespace zvtest
