#include <gtest/gtest.h>

#include "ZVUdpSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <atomic>
#include <string>
#include <vector>

#include "ZVByteRange.h"
#include "ZVNamespaceTestSupport.h"
#include "ZVSockTestUtil.h"
#include "ZVUdpTestUtil.h"

namespace ZV_UNIT_ID {

using namespace zvtest;
using boost::asio::ip::udp;

namespace {

struct Packet {
    std::string data;
    udp::endpoint from;
};

class UdpRec : public ZVUdpSocketListener, public ZVUdpSocketPeerListener {
public:
    UdpRec() : closes(0), sent(0), holder(nullptr) {}
    void onPacket(const ZVByteRange& data, const udp::endpoint& from) override
    {
        {
            boost::mutex::scoped_lock lock(events.mutex);
            packets.push_back(Packet{data.toStr(), from});
        }
        events.notify();
        if (holder)
            holder->reset();
    }
    void onPeerPacket(const ZVByteRange& data) override
    {
        {
            boost::mutex::scoped_lock lock(events.mutex);
            peerPackets.push_back(data.toStr());
        }
        events.notify();
    }
    void onClose() override
    {
        {
            boost::mutex::scoped_lock lock(events.mutex);
            ++closes;
        }
        events.notify();
    }
    void onPacketSent(int) override
    {
        {
            boost::mutex::scoped_lock lock(events.mutex);
            ++sent;
        }
        events.notify();
    }
    template <class Pred> bool waitUntil(Pred pred, unsigned int timeoutMs = 5000)
    {
        return events.waitUntil(pred, timeoutMs);
    }

    Events events;
    std::vector<Packet> packets;
    std::vector<std::string> peerPackets;
    int closes, sent;
    boost::shared_ptr<ZVUdpSocket>* holder;
};

struct UdpFixture {
    UdpFixture() : h(false), rec(boost::make_shared<UdpRec>()), port(freeUdpPort()) {}
    ~UdpFixture()
    {
        h.run([this] { sock.reset(); });
    }
    void open(unsigned short p)
    {
        h.run([this, p] {
            sock.reset(new ZVUdpSocket(*h.core, rec));
            sock->init(p);
            sock->receiveWhenReady();
        });
    }

    CoreHolder h;
    boost::shared_ptr<UdpRec> rec;
    boost::shared_ptr<ZVUdpSocket> sock;
    unsigned short port;
    boost::asio::io_context io;
};

std::string receiveOne(udp::socket& s, udp::endpoint* from = nullptr)
{
    char buf[4096];
    udp::endpoint sender;
    const size_t n = s.receive_from(boost::asio::buffer(buf), sender);
    if (from)
        *from = sender;
    return std::string(buf, n);
}

} // namespace

// A datagram longer than the receive buffer arrives as its first 1600 bytes.
TEST(ZVUdpSocketConcurrencyTest, OversizedDatagramIsCut)
{
    UdpFixture f;
    f.open(f.port);
    udp::socket peer(f.io, udpLoopback(0));
    std::string big(2000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i % 251);
    peer.send_to(boost::asio::buffer(big), udpLoopback(f.port));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->packets.size() == 1; }));
    EXPECT_EQ(big.substr(0, 1600), f.rec->packets[0].data);
    EXPECT_EQ(peer.local_endpoint(), f.rec->packets[0].from);
}

// Datagrams of a registered sender go to its peer listener only; the same
// address with another port is someone else.
TEST(ZVUdpSocketConcurrencyTest, DemultiplexesByExactSender)
{
    UdpFixture f;
    f.open(f.port);
    udp::socket a(f.io, udpLoopback(0)), b(f.io, udpLoopback(0));
    boost::shared_ptr<UdpRec> peerRec = boost::make_shared<UdpRec>();
    boost::shared_ptr<UdpRec> second = boost::make_shared<UdpRec>();
    f.h.run([&] {
        f.sock->addPeer(a.local_endpoint(), peerRec);
        f.sock->addPeer(a.local_endpoint(), second);   // the first registration stays
    });
    a.send_to(boost::asio::buffer(std::string("from a")), udpLoopback(f.port));
    b.send_to(boost::asio::buffer(std::string("from b")), udpLoopback(f.port));
    ASSERT_TRUE(peerRec->waitUntil([&] { return peerRec->peerPackets.size() == 1; }));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->packets.size() == 1; }));
    EXPECT_EQ("from a", peerRec->peerPackets[0]);
    EXPECT_EQ("from b", f.rec->packets[0].data);
    EXPECT_EQ(b.local_endpoint(), f.rec->packets[0].from);
    EXPECT_TRUE(second->peerPackets.empty());

    f.h.run([&] { f.sock->removePeer(a.local_endpoint()); });
    a.send_to(boost::asio::buffer(std::string("a again")), udpLoopback(f.port));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->packets.size() == 2; }));
    EXPECT_EQ("a again", f.rec->packets[1].data);
    EXPECT_EQ(1u, peerRec->peerPackets.size());
}

// The listener destroys the socket inside onPacket: nothing follows.
TEST(ZVUdpSocketConcurrencyTest, DestroyInsideOnPacket)
{
    UdpFixture f;
    f.rec->holder = &f.sock;
    f.open(f.port);
    udp::socket peer(f.io, udpLoopback(0));
    for (int i = 0; i < 3; ++i)
        peer.send_to(boost::asio::buffer(std::string("d") + char('0' + i)), udpLoopback(f.port));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->packets.size() >= 1; }));
    f.h.run([] {});
    EXPECT_FALSE(f.sock);
    EXPECT_EQ(1u, f.rec->packets.size());
    EXPECT_EQ(0, f.rec->closes);
}

// Datagrams queued while a connect (or a resolve and connect) is under way
// go out in order once it succeeds; the socket then receives on the port
// the system gave it.
TEST(ZVUdpSocketConcurrencyTest, DatagramsQueuedDuringConnectKeepTheirOrder)
{
    for (bool resolve : {false, true}) {
        SCOPED_TRACE(resolve ? "resolveConnect" : "connect");
        UdpFixture f;
        udp::socket far(f.io, udpLoopback(0));
        const udp::endpoint farEp = far.local_endpoint();
        bool connected = false;
        bool flushedWhileQueued = true;
        f.h.run([&] {
            f.sock.reset(new ZVUdpSocket(*f.h.core, f.rec));
            f.sock->init(0);
            f.sock->receiveWhenReady();
            if (resolve)
                f.sock->resolveConnect("127.0.0.1", farEp.port(), [&connected] { connected = true; });
            else
                f.sock->connect(farEp, [&connected] { connected = true; });
            for (int i = 0; i < 5; ++i) {
                const std::string d = "n" + std::to_string(i);
                if (resolve)
                    f.sock->send(ZVByteRange(d));
                else
                    f.sock->sendTo(ZVByteRange(d), farEp);
            }
            flushedWhileQueued = f.sock->isFlushed(farEp);
        });
        if (!resolve) {
            EXPECT_FALSE(flushedWhileQueued);
        }
        udp::endpoint engineEp;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ("n" + std::to_string(i), receiveOne(far, &engineEp));
        ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->sent == 5; }));
        bool flushed = false;
        f.h.run([&] { flushed = f.sock->isFlushed(farEp); });
        EXPECT_TRUE(flushed);
        EXPECT_TRUE(connected);

        far.send_to(boost::asio::buffer(std::string("pong")), engineEp);
        ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->packets.size() == 1; }));
        EXPECT_EQ("pong", f.rec->packets[0].data);
        EXPECT_EQ(0, f.rec->closes);
    }
}

// A send that fails reports onClose once; the next sendTo sends again.
TEST(ZVUdpSocketConcurrencyTest, FailedSendClosesOnceAndSendingResumes)
{
    UdpFixture f;
    f.open(f.port);
    udp::socket far(f.io, udpLoopback(0));
    const udp::endpoint farEp = far.local_endpoint();
    f.h.run([&] {
        // Broadcast without SO_BROADCAST is refused by the kernel.
        f.sock->sendTo(ZVByteRange(std::string("nope")),
                       udp::endpoint(boost::asio::ip::address_v4::broadcast(), 9));
    });
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->closes == 1; }));
    f.h.run([&] { f.sock->sendTo(ZVByteRange(std::string("yes")), farEp); });
    EXPECT_EQ("yes", receiveOne(far));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->sent == 1; }));
    EXPECT_EQ(1, f.rec->closes);
}

// A connect that fails reports onClose once and leaves the socket as it was:
// a bound one keeps receiving and sends again; an unbound one sends, which
// gives it its port, and only then receives.
TEST(ZVUdpSocketConcurrencyTest, FailedConnectLeavesTheSocketAsItWas)
{
    for (bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "unbound");
        UdpFixture f;
        f.open(bound ? f.port : 0);
        udp::socket far(f.io, udpLoopback(0));
        const udp::endpoint farEp = far.local_endpoint();
        bool connected = false;
        f.h.run([&] {
            // Broadcast without SO_BROADCAST: the kernel refuses the connect.
            f.sock->connect(udp::endpoint(boost::asio::ip::address_v4::broadcast(), 9),
                            [&connected] { connected = true; });
        });
        ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->closes == 1; }));
        if (bound) {
            far.send_to(boost::asio::buffer(std::string("early")), udpLoopback(f.port));
            ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->packets.size() == 1; }));
            EXPECT_EQ("early", f.rec->packets[0].data);
        }
        f.h.run([&] { f.sock->sendTo(ZVByteRange(std::string("yes")), farEp); });
        udp::endpoint engineEp;
        EXPECT_EQ("yes", receiveOne(far, &engineEp));
        ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->sent == 1; }));
        far.send_to(boost::asio::buffer(std::string("pong")), engineEp);
        ASSERT_TRUE(f.rec->waitUntil([&] { return !f.rec->packets.empty() && f.rec->packets.back().data == "pong"; }));
        EXPECT_EQ(1, f.rec->closes);
        EXPECT_FALSE(connected);
    }
}

// send and sendTo may come from any thread; the datagrams still go out in
// order, also when some go straight to the kernel and others wait in the
// queue behind one that did not.
TEST(ZVUdpSocketConcurrencyTest, SendFromAnotherThread)
{
    for (bool inlineSends : {false, true}) {
        SCOPED_TRACE(inlineSends ? "inline" : "queued");
        UdpFixture f;
        f.open(f.port);
        f.sock->setSendInline(inlineSends);
        udp::socket far(f.io, udpLoopback(0));
        const udp::endpoint farEp = far.local_endpoint();
        boost::thread other([&] {
            for (int i = 0; i < 200; ++i)
                f.sock->sendTo(ZVByteRange("t" + std::to_string(i)), farEp);
        });
        other.join();
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ("t" + std::to_string(i), receiveOne(far));
    }
}

// Datagrams that wait in the kernel when a receive completes are read in the
// same round: all of them, in order, each to its sender's listener, a long
// one cut to the buffer.
TEST(ZVUdpSocketConcurrencyTest, DatagramsWaitingInTheKernelArriveInOrder)
{
    UdpFixture f;
    udp::socket a(f.io, udpLoopback(0)), b(f.io, udpLoopback(0));
    boost::shared_ptr<UdpRec> peerRec = boost::make_shared<UdpRec>();
    f.h.run([&] {
        f.sock.reset(new ZVUdpSocket(*f.h.core, f.rec));
        f.sock->init(f.port);
        f.sock->addPeer(b.local_endpoint(), peerRec);
    });
    const std::string big(2000, 'x');
    for (int i = 0; i < 100; ++i) {
        a.send_to(boost::asio::buffer(i == 50 ? big : "a" + std::to_string(i)), udpLoopback(f.port));
        if (i % 10 == 0)
            b.send_to(boost::asio::buffer("b" + std::to_string(i)), udpLoopback(f.port));
    }
    f.h.run([&] { f.sock->receiveWhenReady(); });
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->packets.size() == 100; }));
    ASSERT_TRUE(peerRec->waitUntil([&] { return peerRec->peerPackets.size() == 10; }));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(i == 50 ? big.substr(0, 1600) : "a" + std::to_string(i), f.rec->packets[i].data);
        EXPECT_EQ(a.local_endpoint(), f.rec->packets[i].from);
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ("b" + std::to_string(i * 10), peerRec->peerPackets[i]);
    EXPECT_EQ(0, f.rec->closes);
}

namespace {

// Answers every datagram from its sender at once, from the socket's thread.
class EchoRec : public ZVUdpSocketListener {
public:
    void onPacket(const ZVByteRange& data, const udp::endpoint& from) override
    {
        if (sock)
            sock->sendTo(ZVByteRange("r" + data.toStr()), from);
    }
    void onClose() override { ++closes; }
    ZVUdpSocket* sock = nullptr;
    std::atomic<int> closes{0};
};

}  // namespace

// Answers given while a round of waiting datagrams is handed on leave when
// the round ends, each once and in the order given, also past a round's
// worth; sends from another thread meanwhile keep their own order.
TEST(ZVUdpSocketConcurrencyTest, AnswersHeldDuringARoundLeaveInOrder)
{
    const int ZV_TEST_WAITING = 150;
    const int ZV_TEST_OTHER = 200;
    UdpFixture f;
    boost::shared_ptr<EchoRec> echo = boost::make_shared<EchoRec>();
    udp::socket a(f.io, udpLoopback(0)), b(f.io, udpLoopback(0));
    f.h.run([&] {
        f.sock.reset(new ZVUdpSocket(*f.h.core, echo));
        f.sock->init(f.port);
        f.sock->setSendInline(true);
        echo->sock = f.sock.get();
    });
    for (int i = 0; i < ZV_TEST_WAITING; ++i)
        a.send_to(boost::asio::buffer("a" + std::to_string(i)), udpLoopback(f.port));
    const udp::endpoint bEp = b.local_endpoint();
    boost::thread other([&] {
        for (int i = 0; i < ZV_TEST_OTHER; ++i)
            f.sock->sendTo(ZVByteRange("o" + std::to_string(i)), bEp);
    });
    f.h.run([&] { f.sock->receiveWhenReady(); });
    other.join();
    for (int i = 0; i < ZV_TEST_WAITING; ++i)
        ASSERT_EQ("ra" + std::to_string(i), receiveOne(a));
    for (int i = 0; i < ZV_TEST_OTHER; ++i)
        ASSERT_EQ("o" + std::to_string(i), receiveOne(b));
    // Nothing more: every answer went once.
    a.non_blocking(true);
    char buf[64];
    udp::endpoint from;
    boost::system::error_code ec;
    f.h.run([] {});
    EXPECT_EQ(0u, a.receive_from(boost::asio::buffer(buf), from, 0, ec));
    EXPECT_EQ(boost::asio::error::would_block, ec);
    EXPECT_EQ(0, echo->closes.load());
    f.h.run([&] { echo->sock = nullptr; });
}

// What a thread other than the socket's sends while it holds waits for its
// release (or for a round's worth), then leaves once and in order; a second
// thread meanwhile sends at once, and so does the core's own thread.
TEST(ZVUdpSocketConcurrencyTest, SendsHeldByAnotherThreadLeaveAtItsRelease)
{
    const int ZV_TEST_HELD = 100;
    UdpFixture f;
    f.open(f.port);
    f.sock->setSendInline(true);
    udp::socket a(f.io, udpLoopback(0)), b(f.io, udpLoopback(0));
    a.non_blocking(true);
    const udp::endpoint aEp = a.local_endpoint(), bEp = b.local_endpoint();
    char buf[64];
    udp::endpoint from;
    boost::system::error_code ec;
    boost::thread holder([&] {
        f.sock->holdSends();
        f.sock->sendTo(ZVByteRange("h0"), aEp);
        boost::thread second([&] {
            f.sock->holdSends();
            f.sock->sendTo(ZVByteRange("s"), bEp);
            f.sock->releaseSends();
        });
        second.join();
        f.h.run([&] { f.sock->sendTo(ZVByteRange("c"), bEp); });
        // Loopback delivers during the send: a datagram sent would be here.
        a.receive_from(boost::asio::buffer(buf), from, 0, ec);
        EXPECT_EQ(boost::asio::error::would_block, ec);
        for (int i = 1; i < ZV_TEST_HELD; ++i)
            f.sock->sendTo(ZVByteRange("h" + std::to_string(i)), aEp);
        f.sock->releaseSends();
    });
    holder.join();
    EXPECT_EQ("s", receiveOne(b));
    EXPECT_EQ("c", receiveOne(b));
    a.non_blocking(false);
    for (int i = 0; i < ZV_TEST_HELD; ++i)
        ASSERT_EQ("h" + std::to_string(i), receiveOne(a));
    a.non_blocking(true);
    a.receive_from(boost::asio::buffer(buf), from, 0, ec);
    EXPECT_EQ(boost::asio::error::would_block, ec);
    EXPECT_EQ(0, f.rec->closes);
}

// A dotted address needs no resolver: in a namespace with only the loopback
// the system's resolver has no answer for 127.0.0.1, and a UDP tracker named
// that way was never reached. A socket destroyed before the answer hears
// nothing of it.
TEST(ZVUdpSocketConcurrencyTest, ADottedAddressConnectsWithoutTheResolver)
{
    zvtest::OwnNetNamespace own;
    ASSERT_TRUE(own.ok) << "a network namespace of its own";
    UdpFixture f;
    udp::socket far(f.io, udpLoopback(0));
    const udp::endpoint farEp = far.local_endpoint();
    bool connected = false;
    f.h.run([&] {
        f.sock.reset(new ZVUdpSocket(*f.h.core, f.rec));
        f.sock->init(0);
        f.sock->receiveWhenReady();
        f.sock->resolveConnect("127.0.0.1", farEp.port(), [&connected] { connected = true; });
        f.sock->send(ZVByteRange(std::string("hello")));
    });
    // The datagram, or the close a failed look-up ends in, whichever comes.
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->sent == 1 || f.rec->closes > 0; }));
    ASSERT_EQ(0, f.rec->closes);
    udp::endpoint engineEp;
    EXPECT_EQ("hello", receiveOne(far, &engineEp));
    bool done = false;
    f.h.run([&] { done = connected; });
    EXPECT_TRUE(done);

    UdpFixture g;
    bool early = false;
    g.h.run([&] {
        g.sock.reset(new ZVUdpSocket(*g.h.core, g.rec));
        g.sock->init(0);
        g.sock->resolveConnect("127.0.0.1", farEp.port(), [&early] { early = true; });
        g.sock.reset();
    });
    // The answer was posted before this turn.
    g.h.run([] {});
    EXPECT_FALSE(early);
    EXPECT_EQ(0, g.rec->closes);
}

}  // namespace ZV_UNIT_ID
