#include <gtest/gtest.h>

#include "ZVPexListener.h"

#include <boost/asio/ip/address.hpp>
#include <string>

#include "ZVBuf.h"
#include "ZVExtensionTestUtil.h"
#include "ZVPeerExchange.h"
#include "ZVPeerWireTestUtil.h"

namespace ZV_UNIT_ID {

using namespace zvtest;
using std::chrono::milliseconds;

namespace {

std::string entry(const char* ip, uint16_t port)
{
    const uint32_t a = boost::asio::ip::make_address_v4(ip).to_uint();
    return u32be(a) + std::string(1, static_cast<char>(port >> 8)) + std::string(1, static_cast<char>(port));
}

std::string pexPayload(const std::vector<std::string>& tcp, const std::vector<std::string>& udp)
{
    std::string p(1, static_cast<char>(tcp.size()));
    p += static_cast<char>(udp.size());
    for (const std::string& e : tcp)
        p += e;
    for (const std::string& e : udp)
        p += e;
    return p;
}

std::vector<std::string> texts(const std::list<ZVNetAddr>& l)
{
    std::vector<std::string> out;
    for (const ZVNetAddr& a : l)
        out.push_back(a.to_string());
    return out;
}

ZVResult deliver(ZVPexListener& pex, RecordingExtensionConn& c, const std::string& payload)
{
    return pex.receivedMsg(&c, payload.data(), static_cast<unsigned>(payload.size()));
}

} // namespace

// The wire form: the length must be (T + U) * 6 + 2 exactly (14 bytes for
// one TCP and one UDP entry; 13 and 15 are refused, so is a 1-byte payload);
// what is written reads back the same; more than 255 entries in a list
// write an empty exchange.
TEST(ZVPexListenerTest, WireFormOfAnExchange)
{
    const std::string one = pexPayload({entry("1.2.3.4", 6881)}, {entry("5.6.7.8", 51413)});
    ASSERT_EQ(14u, one.size());
    struct Case {
        std::string bytes;
        ZVResult want;
    };
    const Case cases[] = {
        {one, ZV_OK},
        {one.substr(0, 13), ZV_FAILURE},
        {one + "x", ZV_FAILURE},
        {std::string(1, '\0'), ZV_FAILURE},
        {std::string(), ZV_FAILURE},
        {std::string(2, '\0'), ZV_OK},
        {std::string("\xff\xff", 2) + std::string(510 * 6, '\x01'), ZV_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        ZVPeerExchange p;
        EXPECT_EQ(c.want, p.receivedMessage(c.bytes.data(), static_cast<unsigned>(c.bytes.size())));
    }
    ZVPeerExchange p;
    ASSERT_EQ(ZV_OK, p.receivedMessage(one.data(), 14));
    EXPECT_EQ(std::vector<std::string>({"1.2.3.4:6881"}), texts(p.m_tcp));
    EXPECT_EQ(std::vector<std::string>({"5.6.7.8:51413"}), texts(p.m_udp));
    ZVBuf out;
    p.formatMessage(&out);
    EXPECT_EQ(one, std::string(out.data, out.length));

    ZVPeerExchange big;
    for (int i = 0; i < 256; ++i)
        big.addPeer(ZVNetAddr(std::string("9.9.9.9:1")), false);
    big.addPeer(ZVNetAddr(std::string("9.9.9.9:2")), true);
    ZVBuf empty;
    big.formatMessage(&empty);
    EXPECT_EQ(std::string(2, '\0'), std::string(empty.data, empty.length));
}

// A received exchange hands on only addresses one could reach: port 0,
// 0.0.0.0, multicast, broadcast and our own listening address are dropped,
// wire order and the TCP/UDP split are kept, and at most 50 are taken.
TEST(ZVPexListenerTest, DropsUnusableAddressesAndTakesAtMostFifty)
{
    RecordingPexConnMan connMan;
    connMan.own.push_back(ZVNetAddr(std::string("203.0.113.7:51000")));
    RecordingExtensionConn c(&connMan);
    ZVPexListener pex(milliseconds(0));
    const std::string hostile = pexPayload(
        {entry("1.2.3.4", 0), entry("0.0.0.0", 6881), entry("224.0.0.1", 6881), entry("239.255.255.250", 1900),
         entry("255.255.255.255", 6881), entry("203.0.113.7", 51000), entry("203.0.113.7", 51001),
         entry("10.0.0.2", 6881), entry("127.0.0.1", 7000)},
        {entry("0.0.0.0", 0), entry("198.51.100.1", 4000), entry("233.1.1.1", 4000)});
    ASSERT_EQ(ZV_OK, deliver(pex, c, hostile));
    ASSERT_EQ(1u, connMan.exchanges.size());
    EXPECT_EQ(std::vector<std::string>({"203.0.113.7:51001", "10.0.0.2:6881", "127.0.0.1:7000"}),
              texts(connMan.exchanges[0].first));
    EXPECT_EQ(std::vector<std::string>({"198.51.100.1:4000"}), texts(connMan.exchanges[0].second));

    // Nothing usable: the connection manager is not bothered.
    ASSERT_EQ(ZV_OK, deliver(pex, c, pexPayload({entry("1.2.3.4", 0)}, {})));
    EXPECT_EQ(1u, connMan.exchanges.size());

    std::vector<std::string> tcp, udp;
    for (int i = 0; i < 40; ++i)
        tcp.push_back(entry(("10.0.1." + std::to_string(i + 1)).c_str(), 6881));
    for (int i = 0; i < 40; ++i)
        udp.push_back(entry(("10.0.2." + std::to_string(i + 1)).c_str(), 6881));
    tcp[0] = entry("0.0.0.0", 1);
    ASSERT_EQ(ZV_OK, deliver(pex, c, pexPayload(tcp, udp)));
    ASSERT_EQ(2u, connMan.exchanges.size());
    EXPECT_EQ(39u, connMan.exchanges[1].first.size());
    ASSERT_EQ(11u, connMan.exchanges[1].second.size());
    EXPECT_EQ("10.0.2.11:6881", connMan.exchanges[1].second.back().to_string());
}

// One exchange per peer per interval is processed; the rest are still
// checked (a malformed one closes the connection) but change nothing. Each
// connection has its own turn.
TEST(ZVPexListenerTest, OneExchangePerPeerPerInterval)
{
    RecordingPexConnMan connMan;
    RecordingExtensionConn a(&connMan), b(&connMan);
    ZVPexListener pex(milliseconds(3600 * 1000));
    const std::string msg = pexPayload({entry("192.0.2.1", 6881)}, {});
    EXPECT_EQ(ZV_OK, deliver(pex, a, msg));
    EXPECT_EQ(ZV_OK, deliver(pex, a, msg));
    EXPECT_EQ(ZV_FAILURE, deliver(pex, a, msg.substr(0, 7)));
    EXPECT_EQ(1u, connMan.exchanges.size());
    EXPECT_EQ(ZV_OK, deliver(pex, b, msg));
    EXPECT_EQ(2u, connMan.exchanges.size());

    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    RecordingExtensionConn fresh;
    ZVExtensionManager& f = fresh.getExtensionManager();
    EXPECT_TRUE(f.takePeerExchangeTurn(t0, milliseconds(60000)));
    EXPECT_FALSE(f.takePeerExchangeTurn(t0 + milliseconds(59999), milliseconds(60000)));
    EXPECT_TRUE(f.takePeerExchangeTurn(t0 + milliseconds(60000), milliseconds(60000)));
}

// The listener asks the connection manager for the first exchange when the
// peer announces the extension, and does nothing without a manager.
TEST(ZVPexListenerTest, FirstExchangeWhenEnabled)
{
    RecordingPexConnMan connMan;
    RecordingExtensionConn with(&connMan), without;
    ZVPexListener pex;
    pex.enabled(&with);
    pex.enabled(&without);
    pex.disabled(&with);
    EXPECT_EQ(1, connMan.firstExchanges);
    EXPECT_EQ(ZV_OK, deliver(pex, without, "garbage"));
}

}  // namespace ZV_UNIT_ID
