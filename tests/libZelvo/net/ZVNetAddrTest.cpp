/*
 * Checks how ZVNetAddr turns text into an IPv4 address and port, how it refuses bad text, and how
 * it converts to and from text and asio endpoints. The first two tests walk tables of inputs,
 * tracing each one so that a failure names its case.
 */
#include "ZVNetAddr.h"

#include <sstream>
#include <string>
#include <gtest/gtest.h>
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

TEST(ZVNetAddrTest, ParsesAddressAndPort)
{
    struct { const char* text; const char* address; uint16_t port; } cases[] = {
        {"10.0.0.1:80", "10.0.0.1", 80},
        {"10.0.0.1:80/extra", "10.0.0.1", 80},
        {"192.168.1.20:6881", "192.168.1.20", 6881},
        {"255.255.255.255:65535", "255.255.255.255", 65535},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"1.2.3.4:00080", "1.2.3.4", 80},
        {"1.2.3.4:5:6", "1.2.3.4", 5},
        {"1.2.3.4:80 trailing text", "1.2.3.4", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ZVNetAddr a{std::string(c.text)};
        EXPECT_EQ(c.address, a.address.to_string());
        EXPECT_TRUE(a.address.is_v4());
        EXPECT_EQ(c.port, a.port);
    }
}

TEST(ZVNetAddrTest, RefusesBadText)
{
    // 65536 is one past the largest port. The entry with an embedded NUL passes its length, 11,
    // because a plain literal would end at "1.2".
    const std::string cases[] = {
        "",
        "10.0.0.1",              // no port
        "10.0.0.1:",
        "host:80",
        "10.0.0.1:70000",
        "10.0.0.1:65536",
        "10.0.0.1:99999999999999999999",
        "1x2x3x4:80",            // the separators match, the address does not
        "256.0.0.1:80",
        "1.2.3:80",
        "1.2.3.4.5:80",
        " 1.2.3.4:80",           // anchored at the start
        "junk\n1.2.3.4:80",      // not at the start of a later line either
        "::1:80",
        std::string("1.2\0.3.4:80", 11),
        std::string(100000, '1') + ":80",   // long digit runs stay cheap
    };
    for (const std::string& text : cases) {
        // Cut to 40 characters to keep the 100003-character case out of the trace.
        SCOPED_TRACE(text.substr(0, 40));
        try {
            ZVNetAddr a(text);
            ADD_FAILURE() << "parsed as " << a;
        } catch (const ZVResultException& e) {
            // The message must carry the whole input, including an embedded NUL or the long digit
            // run.
            EXPECT_EQ("bad address: " + text, e.message);
            EXPECT_EQ(ZV_FAILURE, e.result);
        }
    }
}

TEST(ZVNetAddrTest, TextAndEndpoints)
{
    const ZVNetAddr none;
    EXPECT_EQ("0.0.0.0:0", none.to_string());

    const ZVNetAddr parsed(std::string("10.0.0.1:80"));
    EXPECT_EQ("10.0.0.1:80", parsed.to_string());
    std::ostringstream out;
    out << parsed;
    EXPECT_EQ("10.0.0.1:80", out.str());

    const boost::asio::ip::udp::endpoint udp = parsed.to_udp();
    EXPECT_EQ("10.0.0.1", udp.address().to_string());
    EXPECT_EQ(80, udp.port());
    EXPECT_EQ("10.0.0.1:80", ZVNetAddr(udp).to_string());

    // IPv6 can enter through an endpoint although the parser refuses "::1:80", so such an address
    // does not survive a round trip through text.
    const boost::asio::ip::tcp::endpoint tcp(boost::asio::ip::make_address("::1"), 0);
    EXPECT_EQ("::1:0", ZVNetAddr(tcp).to_string());   // no brackets, port 0 shown
}

}  // namespace ZV_UNIT_ID
