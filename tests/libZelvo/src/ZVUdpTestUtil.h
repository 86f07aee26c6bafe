#pragma once

// What the UDP tests share: endpoints by address and a free port.

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zvtest {

inline boost::asio::ip::udp::endpoint udpAt(const std::string& ip, uint16_t port)
{
    return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(ip), port);
}

inline boost::asio::ip::udp::endpoint udpLoopback(uint16_t port)
{
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// A port free on every local address.
inline uint16_t freeUdpPort()
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
    return s.local_endpoint().port();
}

} // namespace zvtest
