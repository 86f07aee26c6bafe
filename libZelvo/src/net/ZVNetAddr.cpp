#include "ZVNetAddr.h"

#include <ostream>
#include "ZVResultException.h"
#include "ZVUtil.h"

namespace {

// The address part is four digit runs, each followed by one separator
// character (any character, as the library decides what is valid) and the
// last by ":". Greedy runs stop at non-digits, so a text that starts with a
// valid dotted quad, ":" and a digit is always split exactly there, and in
// linear time however long the digit runs of a hostile text are.
bool splitAddress(const std::string& text, std::string* addr, size_t* portStart)
{
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t run = ZVUtil_digitRun(text, i);
        if (run == 0)
            return false;
        i += run;
        if (i >= text.size())
            return false;
        if (part < 3)
            ++i;                       // the separator
    }
    if (text[i] != ':' || ZVUtil_digitRun(text, i + 1) == 0)
        return false;
    addr->assign(text, 0, i);
    *portStart = i + 1;
    return true;
}

} // namespace

ZVNetAddr::ZVNetAddr() : address(boost::asio::ip::address_v4()), port(0) {}

ZVNetAddr::ZVNetAddr(const boost::asio::ip::tcp::endpoint& ep)
    : address(ep.address()), port(ep.port()) {}

ZVNetAddr::ZVNetAddr(const boost::asio::ip::udp::endpoint& ep)
    : address(ep.address()), port(ep.port()) {}

ZVNetAddr::ZVNetAddr(const std::string& text)
    : address(boost::asio::ip::address_v4()), port(0)
{
    std::string addr;
    size_t portStart = 0;
    bool ok = splitAddress(text, &addr, &portStart);
    if (ok) {
        boost::system::error_code ec;
        address = boost::asio::ip::make_address(addr, ec);
        ok = !ec;
    }
    if (ok) {
        // Leading zeros are fine; what follows the digits is not looked at.
        ok = ZVUtil_parsePort(text.data() + portStart, ZVUtil_digitRun(text, portStart), &port);
    }
    if (!ok)
        ZV_THROW("bad address: " + text, ZV_FAILURE);
}

boost::asio::ip::udp::endpoint ZVNetAddr::to_udp() const
{
    return boost::asio::ip::udp::endpoint(address, port);
}

std::string ZVNetAddr::to_string() const
{
    return address.to_string() + ":" + std::to_string(port);
}

std::ostream& operator<<(std::ostream& os, const ZVNetAddr& addr)
{
    return os << addr.to_string();
}

bool ZVUtil_isRoutable(const ZVNetAddr& addr)
{
    if (!addr.address.is_v4())
        return true;
    const uint32_t a = addr.address.to_v4().to_uint();
    if ((a >> 24) == 127 || (a >> 24) == 10)
        return false;
    if ((a & 0xFFF00000u) == 0xAC100000u)   // 172.16.0.0/12
        return false;
    if ((a & 0xFFFF0000u) == 0xC0A80000u)   // 192.168.0.0/16
        return false;
    return true;
}
