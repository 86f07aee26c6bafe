#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

// An IP address with a port, copied by value. The text form is the address
// as the networking library writes it (dotted decimal for IPv4, IPv6
// without brackets), ":" and the port in decimal.
class ZVNetAddr {
public:
    ZVNetAddr();                                       // 0.0.0.0 port 0
    ZVNetAddr(const boost::asio::ip::tcp::endpoint& ep);
    ZVNetAddr(const boost::asio::ip::udp::endpoint& ep);
    // Parses "a.b.c.d:port" at the start of text; what follows the port
    // digits is ignored. Addresses come from peers and trackers, so any
    // other text throws ZVResultException "bad address: <text>".
    explicit ZVNetAddr(const std::string& text);

    boost::asio::ip::udp::endpoint to_udp() const;
    std::string to_string() const;

    boost::asio::ip::address address;
    uint16_t port;
};

std::ostream& operator<<(std::ostream& os, const ZVNetAddr& addr);

// False for IPv4 loopback and private addresses (127/8, 10/8, 172.16/12,
// 192.168/16), true for every other address, IPv6 included.
bool ZVUtil_isRoutable(const ZVNetAddr& addr);
