/*
 * Runs a ZVPseudoTcpAcceptor against real UDP sockets on loopback, with the work split over two
 * cores. Datagrams reach the ZVStunTester's socket on the net core, pass through the acceptor's
 * datagram handler and lead to channels on the channel core, where the accept callback stores them
 * and makes the shared Sink their listener. The test thread follows by polling and by waiting on
 * Events objects, whose mutexes guard the shared records. One test fills the channel table to its
 * limits; the other sends 10 MB from a client core of its own and compares what arrived.
 */
#include "ZVPseudoTcpAcceptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/evp.h>

#include "ZVBufChain.h"
#include "ZVChannelListener.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVPseudoTcpChannel.h"
#include "ZVSockTestUtil.h"
#include "ZVUdpTestUtil.h"
#include "ZVStunTester.h"

namespace ZV_UNIT_ID {

using boost::asio::ip::udp;
using boost::posix_time::seconds;
using zvtest::CoreHolder;
using zvtest::freeUdpPort;
using zvtest::udpAt;

namespace {

std::string sha1(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

// Where the server channels' data goes; records which thread it came on.
class Sink : public ZVChannelListener {
public:
    explicit Sink(ZVNetCore& core) : m_core(core) {}
    ZVResult onData(ZVBufChain& data, unsigned long*) override
    {
        // The test thread reads received, offCore and closes as well, so they change only under
        // this mutex.
        boost::mutex::scoped_lock lock(events.mutex);
        if (!m_core.isCurrentThread())
            ++offCore;
        received += data.str(0);
        data.consume(data.size());
        events.notify();
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        ++closes;
        events.notify();
    }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return ZV_SOCKET_CONTINUE; }

    zvtest::Events events;
    std::string received;
    int offCore = 0;
    int closes = 0;

private:
    ZVNetCore& m_core;
};

// Writes one buffer once connected.
class Source : public ZVChannelListener {
public:
    explicit Source(const std::string& bytes) : m_bytes(bytes) {}
    ZVResult onData(ZVBufChain& data, unsigned long*) override
    {
        data.consume(data.size());
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override {}
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return ZV_SOCKET_CONTINUE; }
    void onConnect() override { channel->putnFlush(m_bytes.data(), m_bytes.size()); }

    // Not owned, and it has to be set before connect() is called, because onConnect uses it
    // without a check.
    ZVChannel* channel = nullptr;

private:
    std::string m_bytes;
};

// The STUN tester's socket on the net core, the acceptor's channels on the
// channel core, as in the engine.
class ZVPseudoTcpAcceptorConcurrencyTest : public ::testing::Test {
protected:
    ZVPseudoTcpAcceptorConcurrencyTest()
        : net(false), channels(false), udpPort(freeUdpPort()), sink(new Sink(*channels.core))
    {
        // Built before the tester, whose setup needs the acceptor's datagramHandler(). Each of the
        // two is created on the core it works on.
        channels.run([&] {
            acceptor.reset(new ZVPseudoTcpAcceptor(
                *channels.core,
                [this](const boost::shared_ptr<ZVPseudoTcpChannel>& ch) {
                    boost::mutex::scoped_lock lock(events.mutex);
                    if (!channels.core->isCurrentThread())
                        ++acceptsOffCore;
                    ch->listener = sink;
                    // This reference keeps the channel alive; erasing it is how the first test
                    // frees a slot.
                    accepted.push_back(ch);
                    events.notify();
                },
                seconds(60), seconds(60)));
        });
        net.run([&] {
            tester.reset(new ZVStunTester(*net.core, udpPort));
            tester->registerListener(ZVPseudoTcpChannel::CONVERSATION, acceptor->datagramHandler());
            tester->InitStunTests();
        });
    }
    ~ZVPseudoTcpAcceptorConcurrencyTest() override
    {
        // The channels share the tester's socket: they go first (the empty
        // op runs after their deferred frees), so the socket goes with the
        // tester, on its own thread.
        channels.run([&] {
            accepted.clear();
            acceptor.reset();
        });
        channels.run([] {});
        net.run([&] { tester.reset(); });
    }
    size_t acceptedCount()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return accepted.size();
    }

    // Members are destroyed in reverse order, so the cores outlast the sink, which keeps a
    // reference to the channel core.
    CoreHolder net, channels;
    uint16_t udpPort;
    boost::shared_ptr<Sink> sink;
    std::unique_ptr<ZVStunTester> tester;
    std::unique_ptr<ZVPseudoTcpAcceptor> acceptor;
    zvtest::Events events;
    std::vector<boost::shared_ptr<ZVPseudoTcpChannel>> accepted;
    int acceptsOffCore = 0;
};

} // namespace

TEST_F(ZVPseudoTcpAcceptorConcurrencyTest, TakesEightSendersPerAddressAndTwoHundredFiftySixInAll)
{
    boost::asio::io_context io;
    std::vector<std::unique_ptr<udp::socket>> senders;
    // The explicit length is needed because the text begins with a zero byte, where a C string
    // would end. Each datagram is 28 bytes.
    const std::string segment = std::string("\x00\x00\x00\x09", 4) + std::string(24, '\x01');
    auto sendFrom = [&](const std::string& ip) {
        // Port 0 gives each socket a free port of its own, so sockets on one address are separate
        // senders. They stay open in the vector, so no port is reused and the last one can send
        // again later.
        senders.emplace_back(new udp::socket(io, udpAt(ip, 0)));
        senders.back()->send_to(boost::asio::buffer(segment), udpAt("127.0.0.1", udpPort));
    };
    // Nine senders on one address give 8 channels and 1 refusal. Other threads handle the
    // datagrams, hence the polling.
    for (int i = 0; i < 9; ++i)
        sendFrom("127.0.0.1");
    ASSERT_TRUE(zvtest::pollUntil([&] { return acceptor->datagramsRefused() == 1 && acceptedCount() == 8; }));
    // 31 more addresses of 8 fill the table; one sender more finds no room.
    // One address at a time: 248 datagrams at once can overflow the socket's
    // receive buffer while a loaded machine keeps the core thread waiting.
    for (int a = 2; a <= 32; ++a) {
        for (int i = 0; i < 8; ++i)
            sendFrom("127.0.0." + std::to_string(a));
        // The count is cumulative: 16 after address 2, 256 after address 32.
        ASSERT_TRUE(zvtest::pollUntil([&] { return acceptedCount() == 8u * a; }, 15000)) << "address " << a;
    }
    sendFrom("127.0.0.40");
    ASSERT_TRUE(zvtest::pollUntil([&] { return acceptor->datagramsRefused() == 2; }));
    EXPECT_EQ(256u, acceptor->channelCount());

    // A channel let go frees its slot: the refused sender gets in next time.
    channels.run([&] {
        boost::mutex::scoped_lock lock(events.mutex);
        accepted.erase(accepted.begin());
    });
    ASSERT_TRUE(zvtest::pollUntil([&] { return acceptor->channelCount() == 255; }));
    senders.back()->send_to(boost::asio::buffer(segment), udpAt("127.0.0.1", udpPort));
    ASSERT_TRUE(zvtest::pollUntil([&] { return acceptor->channelCount() == 256 && acceptedCount() == 256; }));
    EXPECT_EQ(0, acceptsOffCore);
}

TEST_F(ZVPseudoTcpAcceptorConcurrencyTest, TenMegabytesThroughTheStunSocketArriveIntact)
{
    std::string bytes(10 * 1024 * 1024, '\0');
    // A fixed seed makes the data the same on each run. The unsigned arithmetic wraps at 2^32 and
    // bits 16 to 23 become the byte: the first step gives x = 3429651764 and the byte 108.
    uint32_t x = 7;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    CoreHolder client(false);
    boost::shared_ptr<Source> source(new Source(bytes));
    boost::shared_ptr<ZVPseudoTcpChannel> ch;
    client.run([&] {
        ch = ZVPseudoTcpChannel::create(*client.core, ZVNetAddr(udpAt("127.0.0.1", udpPort)), seconds(60),
                                        seconds(60));
        ASSERT_TRUE(ch);
        source->channel = ch.get();
        ch->connect(ZVNetAddr(udpAt("127.0.0.1", udpPort)), seconds(10), source);
    });
    // A close ends the wait too, so a broken connection shows up in the checks below without
    // waiting out the 120000 ms.
    ASSERT_TRUE(sink->events.waitUntil([&] { return sink->received.size() >= bytes.size() || sink->closes; },
                                       120000));
    {
        boost::mutex::scoped_lock lock(sink->events.mutex);
        EXPECT_EQ(0, sink->closes);
        EXPECT_EQ(bytes.size(), sink->received.size());
        // Comparing digests inside EXPECT_TRUE keeps 10 MB of raw bytes out of a failure message.
        EXPECT_TRUE(sha1(bytes) == sha1(sink->received));
        EXPECT_EQ(0, sink->offCore);
    }
    EXPECT_EQ(1u, acceptedCount());
    EXPECT_EQ(0u, acceptor->datagramsRefused());
    // Released on the client core, where the channel was created and connected, while that core
    // still exists.
    client.run([&] { ch.reset(); });
}

}  // namespace ZV_UNIT_ID
