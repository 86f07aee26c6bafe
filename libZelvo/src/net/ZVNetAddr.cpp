#include "ZVNetAddr.h"

#include <ostream>
#include "ZVResultException.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of decimal digits at text[i], 0 when none.
size_t digitRun(const std::string& text, size_t i)
{
    size_t n = 0;
    while (i + n < text.size() && isDigit(text[i + n]))
        ++n;
    return n;
}

// The address part is four digit runs, each followed by one separator
// character (any character, as the library decides what is valid) and the
// last by ":". Greedy runs stop at non-digits, so a text that starts with a
// valid dotted quad, ":" and a digit is always split exactly there, and in
// linear time however long the digit runs of a hostile text are.
bool splitAddress(const std::string& text, std::string* addr, size_t* portStart)
{
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t run = digitRun(text, i);
        if (run == 0)
            return false;
        i += run;
        if (i >= text.size())
            return false;
        if (part < 3)
            ++i;                       // the separator
    }
    if (text[i] != ':' || digitRun(text, i + 1) == 0)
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
        // Leading zeros are fine; the value is checked before it can overflow.
        uint32_t value = 0;
        for (size_t i = portStart; ok && i < text.size() && isDigit(text[i]); ++i) {
            value = value * 10 + static_cast<uint32_t>(text[i] - '0');
            ok = value <= 0xFFFF;
        }
        port = static_cast<uint16_t>(value);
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
