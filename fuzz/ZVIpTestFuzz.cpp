// An IP check server's answer on arbitrary bytes: what the reader accepts is
// an IPv4 address in dotted form, optionally followed by ":" and the port it
// reports (0 when that part is no decimal u16).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZVIpTest.h"
#include "ZVLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZVLog_logLevels(false, false, false, false);
    const std::string body(reinterpret_cast<const char*>(data), size);
    boost::asio::ip::address_v4 address;
    uint16_t port = 0;
    if (!ZVIpTest::parseAnswer(body, &address, &port))
        return 0;
    if (body.size() < ZVIpTest::MIN_ANSWER || body.size() > ZVIpTest::MAX_ANSWER)
        abort();
    const size_t colon = body.find(':');
    const std::string host = colon == std::string::npos ? body : body.substr(0, colon);
    boost::system::error_code ec;
    if (boost::asio::ip::make_address_v4(host, ec) != address || ec)
        abort();
    if (port != 0 && (colon == std::string::npos || std::strtoul(body.c_str() + colon + 1, nullptr, 10) != port))
        abort();
    return 0;
}
