#include "ZVPseudoTcpChannel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/array.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/evp.h>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVNetCore.h"
#include "ZVUdpSocket.h"
#include "ZVUdpTestUtil.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

namespace {

using boost::asio::ip::udp;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

using zvtest::freeUdpPort;

udp::endpoint loopback(unsigned short port)
{
    return zvtest::udpLoopback(port);
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

class Sha1 {
public:
    Sha1() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha1(), nullptr); }
    ~Sha1() { EVP_MD_CTX_free(m_ctx); }
    void update(const char* p, size_t n) { EVP_DigestUpdate(m_ctx, p, n); }
    std::string final()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(m_ctx, md, &len);
        return std::string(reinterpret_cast<char*>(md), len);
    }
    static std::string of(const std::string& s)
    {
        Sha1 h;
        h.update(s.data(), s.size());
        return h.final();
    }

private:
    EVP_MD_CTX* m_ctx;
};

// Condition shared by listeners (core thread) and the test thread.
struct Events {
    template <class Pred> bool waitUntil(Pred pred, unsigned int timeoutMs)
    {
        boost::mutex::scoped_lock lock(mutex);
        return zvtest::waitLocked(lock, cond, pred, timeoutMs);
    }
    boost::mutex mutex;
    boost::condition_variable cond;
};

// Records one channel's events; the knobs are set before they happen.
class ChanListener : public ZVChannelListener {
public:
    explicit ChanListener(Events& ev) : m_ev(ev) {}

    ZVResult onData(ZVBufChain& data, unsigned long*) override
    {
        {
            boost::mutex::scoped_lock lock(m_ev.mutex);
            ++dataCalls;
            for (const ZVBufChain::Piece& p : data.buffers())
                sha.update(p.bytes(), p.length);
            received += data.size();
        }
        data.consume(data.size());
        m_ev.cond.notify_all();
        if (dropIfAsked(Drop::OnData))
            return dropAnswer;
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult why, const std::string& text) override
    {
        boost::mutex::scoped_lock lock(m_ev.mutex);
        ++closes;
        closeWhy = why;
        closeText = text;
        receivedAtClose = received;
        m_ev.cond.notify_all();
    }
    ZVSocketStatus onBytesSent(uint32_t sent, uint32_t queued) override
    {
        {
            boost::mutex::scoped_lock lock(m_ev.mutex);
            acked += sent;
            lastQueued = queued;
        }
        m_ev.cond.notify_all();
        dropIfAsked(Drop::OnBytesSent);
        return ZV_SOCKET_CONTINUE;
    }
    void onConnect() override
    {
        {
            boost::mutex::scoped_lock lock(m_ev.mutex);
            ++connects;
        }
        m_ev.cond.notify_all();
        dropIfAsked(Drop::OnConnect);
    }

    // Lets go of *holder inside the call named, as an owner told of an end
    // there does; onData then answers dropAnswer.
    enum class Drop { None, OnData, OnBytesSent, OnConnect };
    bool dropIfAsked(Drop at)
    {
        if (dropIn != at || holder == nullptr || !*holder)
            return false;
        holder->reset();
        {
            boost::mutex::scoped_lock lock(m_ev.mutex);
            ++drops;
        }
        m_ev.cond.notify_all();
        return true;
    }

    Sha1 sha;
    uint64_t received = 0;
    uint64_t receivedAtClose = 0;
    uint64_t acked = 0;
    uint32_t lastQueued = 0;
    int dataCalls = 0;
    int connects = 0;
    int closes = 0;
    ZVResult closeWhy = ZVResult(0);
    std::string closeText;
    Drop dropIn = Drop::None;
    boost::shared_ptr<ZVPseudoTcpChannel>* holder = nullptr;
    ZVResult dropAnswer = ZV_FAILURE;
    int drops = 0;

protected:
    Events& m_ev;
};

// A UDP relay between the client channel and the server socket, on its own
// thread, that can drop datagrams and swap neighbours.
class Relay {
public:
    explicit Relay(const udp::endpoint& server)
        : m_front(m_io, loopback(0)), m_back(m_io, loopback(0)), m_server(server), m_rng(1), m_pct(0, 999)
    {
        receive(0);
        receive(1);
        m_thread = boost::thread([this] { m_io.run(); });
    }
    ~Relay()
    {
        m_io.stop();
        m_thread.join();
    }

    udp::endpoint front() const { return m_front.local_endpoint(); }
    udp::endpoint back() const { return m_back.local_endpoint(); }

    // In tenths of a percent, for both directions.
    std::atomic<int> dropPermille{0};
    std::atomic<int> swapPermille{0};
    std::atomic<bool> blackHole{false};
    std::atomic<int> forwarded[2] = {{0}, {0}};
    std::atomic<int> connectsSeen{0};
    std::atomic<int> dropped{0};
    std::atomic<int> reordered{0};
    // Injected toward the server from the relay's back socket.
    void injectToServer(const std::string& bytes)
    {
        boost::asio::post(m_io, [this, bytes] { m_back.send_to(boost::asio::buffer(bytes), m_server); });
    }

private:
    udp::socket& sock(int dir) { return dir == 0 ? m_front : m_back; }

    void receive(int dir)
    {
        sock(dir).async_receive_from(boost::asio::buffer(m_buf[dir]), m_from[dir],
                                     [this, dir](const boost::system::error_code& ec, size_t n) {
                                         if (ec)
                                             return;
                                         onDatagram(dir, std::string(m_buf[dir].data(), n));
                                         receive(dir);
                                     });
    }

    void onDatagram(int dir, const std::string& d)
    {
        if (dir == 0) {
            m_client = m_from[0];
            if (d.size() == 25 && (uint8_t(d[13]) & 0x02))
                ++connectsSeen;
        } else if (m_from[1] != m_server) {
            return;
        }
        if (blackHole || m_pct(m_rng) < dropPermille) {
            ++dropped;
            return;
        }
        udp::socket& out = dir == 0 ? m_back : m_front;
        const udp::endpoint to = dir == 0 ? m_server : m_client;
        if (m_held[dir].empty() && m_pct(m_rng) < swapPermille) {
            m_held[dir] = d;
            return;
        }
        boost::system::error_code ec;
        out.send_to(boost::asio::buffer(d), to, 0, ec);
        ++forwarded[dir];
        if (!m_held[dir].empty()) {
            out.send_to(boost::asio::buffer(m_held[dir]), to, 0, ec);
            m_held[dir].clear();
            ++forwarded[dir];
            ++reordered;
        }
    }

    boost::asio::io_context m_io;
    udp::socket m_front;
    udp::socket m_back;
    udp::endpoint m_server;
    udp::endpoint m_client;
    udp::endpoint m_from[2];
    boost::array<char, 2048> m_buf[2];
    std::string m_held[2];
    boost::random::mt19937 m_rng;
    boost::random::uniform_int_distribution<int> m_pct;
    boost::thread m_thread;
};

class ZVPseudoTcpChannelConcurrencyTest;

// The shared socket's own listener: a first datagram of conversation 9 from
// an endpoint without a channel opens one, as the engine server does.
class ServerSockListener : public ZVUdpSocketListener {
public:
    explicit ServerSockListener(ZVPseudoTcpChannelConcurrencyTest& f) : m_f(f) {}
    void onPacket(const ZVByteRange& data, const udp::endpoint& from) override;
    void onClose() override {}

private:
    ZVPseudoTcpChannelConcurrencyTest& m_f;
};

class ZVPseudoTcpChannelConcurrencyTest : public ::testing::Test {
protected:
    ZVPseudoTcpChannelConcurrencyTest()
        : core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          serverListener(new ChanListener(ev)),
          clientListener(new ChanListener(ev))
    {
        serverPort = freeUdpPort();
        onCore([this] {
            serverSock.reset(new ZVUdpSocket(*core, boost::make_shared<ServerSockListener>(*this)));
            serverSock->init(serverPort);
            serverSock->receiveWhenReady();
        });
    }

    ~ZVPseudoTcpChannelConcurrencyTest() override
    {
        onCore([this] {
            client.reset();
            server.reset();
            serverSock.reset();
        });
        relay.reset();
        core.reset();
    }

    void onCore(const boost::function<void()>& f) { ASSERT_EQ(ZV_OK, core->schedBlock(f, true)); }

    // The client channel on its own socket, connected through the relay.
    void connectThroughRelay(const boost::posix_time::time_duration& connectTimeout,
                             const boost::posix_time::time_duration& openTimeout)
    {
        relay.reset(new Relay(loopback(serverPort)));
        // Set before the connect, which may leave before this thread runs again.
        relay->blackHole = blackHoleFromStart;
        const ZVNetAddr to(relay->front());
        onCore([&] {
            client = ZVPseudoTcpChannel::create(*core, to, openTimeout, seconds(30));
            ASSERT_TRUE(client);
            client->connect(to, connectTimeout, clientListener);
        });
    }

    boost::scoped_ptr<ZVNetCore> core;
    Events ev;
    unsigned short serverPort = 0;
    boost::shared_ptr<ZVUdpSocket> serverSock;
    boost::shared_ptr<ZVPseudoTcpChannel> server;
    boost::shared_ptr<ZVPseudoTcpChannel> client;
    boost::shared_ptr<ChanListener> serverListener;
    boost::shared_ptr<ChanListener> clientListener;
    std::unique_ptr<Relay> relay;
    boost::posix_time::time_duration serverOpenTimeout = seconds(15);
    bool blackHoleFromStart = false;
    bool accepted = false;  // one incoming channel per test
    int strays = 0;
    udp::endpoint lastStray;
    friend class ServerSockListener;
};

void ServerSockListener::onPacket(const ZVByteRange& data, const udp::endpoint& from)
{
    if (!m_f.accepted && data.length >= 4 && data.toUint32() == ZVPseudoTcpChannel::CONVERSATION) {
        m_f.server = ZVPseudoTcpChannel::own(new ZVPseudoTcpChannel(*m_f.core, ZVNetAddr(from), m_f.serverSock, false,
                                                                    m_f.serverOpenTimeout, seconds(300)));
        m_f.accepted = true;
        m_f.server->listener = m_f.serverListener;
        m_f.server->notifyPacket(data);
        return;
    }
    boost::mutex::scoped_lock lock(m_f.ev.mutex);
    ++m_f.strays;
    m_f.lastStray = from;
    m_f.ev.cond.notify_all();
}

TEST_F(ZVPseudoTcpChannelConcurrencyTest, TenMegabytesArriveIntactThroughALossyReorderingRelay)
{
    const std::string data = pattern(10 * 1000 * 1000);
    connectThroughRelay(seconds(5), seconds(60));
    ASSERT_TRUE(ev.waitUntil([this] { return clientListener->connects == 1 && serverListener->connects == 1; }, 5000));
    // Each loss the acknowledgements cannot mend costs a retransmission
    // time-out (at least 250 ms), so the rates stay small enough for a quick test.
    relay->dropPermille = 1;
    relay->swapPermille = 10;
    onCore([&] {
        EXPECT_EQ(PROTOCOL_TYPE_PSEUDOTCP, client->getProtocolType());
        EXPECT_EQ(ZVNetAddr(relay->front()).to_string(), client->getPeerAddr().to_string());
        EXPECT_EQ(ZVNetAddr(relay->back()).to_string(), server->getPeerAddr().to_string());
        EXPECT_NE(0, client->getMyAddr().port);
        EXPECT_EQ(ZV_OK, client->putnFlush(data.data(), data.size()));
        client->disconnectOnFlush();
    });
    // The client reports its orderly end only once the server has everything.
    ASSERT_TRUE(ev.waitUntil([this] { return clientListener->closes > 0; }, 60000));
    EXPECT_EQ(ZV_OK, clientListener->closeWhy);
    EXPECT_EQ("", clientListener->closeText);
    ASSERT_TRUE(ev.waitUntil([&] { return serverListener->received >= data.size(); }, 5000));
    EXPECT_EQ(data.size(), serverListener->received);
    EXPECT_TRUE(Sha1::of(data) == serverListener->sha.final());
    EXPECT_GE(clientListener->acked, data.size());
    EXPECT_EQ(0u, clientListener->lastQueued);
    EXPECT_GT(relay->dropped, 0);
    EXPECT_GT(relay->reordered, 0);
    onCore([&] {
        EXPECT_EQ(data.size(), client->bytesSent());
        EXPECT_EQ(data.size(), server->bytesReceived());
        EXPECT_EQ(0u, client->bytesQueued());
    });
    EXPECT_EQ(0, serverListener->closes);
}

TEST_F(ZVPseudoTcpChannelConcurrencyTest, DestroyInsideOnDataIsSafeAndDropsThePeerRegistration)
{
    connectThroughRelay(seconds(5), seconds(30));
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->connects == 1; }, 5000));
    onCore([&] {
        // Set on the core's thread: the listener reads them there.
        serverListener->dropIn = ChanListener::Drop::OnData;
        serverListener->holder = &server;
        client->putnFlush("hello", 5);
    });
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->dataCalls == 1; }, 5000));
    onCore([&] { EXPECT_FALSE(server); });
    // The next datagram from the client's endpoint reaches the socket's own listener.
    onCore([&] { client->putnFlush(" again", 6); });
    ASSERT_TRUE(ev.waitUntil([this] { return strays > 0; }, 5000));
    EXPECT_EQ(relay->back(), lastStray);
    EXPECT_EQ(1, serverListener->dataCalls);
    EXPECT_EQ(0, serverListener->closes);
}

// An owner may let go of its channel inside any call the channel makes to
// it, and the channel may go on after the call (re-arm its idle limit, close
// once all is sent, go on with the datagram that opened it): the call
// returns into a live channel, which tells that owner nothing more and
// stops as its destruction would (the peer's registration goes at once).
struct ZVPseudoTcpDropCase {
    const char* name;
    bool onServer;
    ChanListener::Drop at;
    ZVResult answer;
};

void PrintTo(const ZVPseudoTcpDropCase& c, std::ostream* os)
{
    *os << c.name;
}

class ZVPseudoTcpChannelDropTest : public ZVPseudoTcpChannelConcurrencyTest,
                                   public ::testing::WithParamInterface<ZVPseudoTcpDropCase> {
};

TEST_P(ZVPseudoTcpChannelDropTest, OwnerLetsGoInsideACallOfTheChannel)
{
    const ZVPseudoTcpDropCase& c = GetParam();
    ChanListener& owner = c.onServer ? *serverListener : *clientListener;
    boost::shared_ptr<ZVPseudoTcpChannel>& held = c.onServer ? server : client;
    owner.holder = &held;
    owner.dropAnswer = c.answer;
    if (c.at == ChanListener::Drop::OnConnect)
        owner.dropIn = c.at;
    connectThroughRelay(seconds(5), seconds(30));
    if (c.at != ChanListener::Drop::OnConnect) {
        ASSERT_TRUE(ev.waitUntil([this] { return clientListener->connects == 1 && serverListener->connects == 1; },
                                 5000));
        onCore([&] {
            // Armed now: the handshake's own acknowledgements come before.
            owner.dropIn = c.at;
            client->putnFlush("hello", 5);
            // Once the peer has it all, the channel closes: after the call
            // that reported the last acknowledgement.
            if (c.at == ChanListener::Drop::OnBytesSent)
                client->disconnectOnFlush();
        });
    }
    ASSERT_TRUE(ev.waitUntil([&] { return owner.drops == 1; }, 5000));
    // The released channel is freed on this round at the latest.
    onCore([&] { EXPECT_FALSE(held); });
    if (c.onServer) {
        onCore([&] { client->putnFlush(" again", 6); });
        ASSERT_TRUE(ev.waitUntil([this] { return strays > 0; }, 5000));
    }
    boost::mutex::scoped_lock lock(ev.mutex);
    EXPECT_EQ(0, owner.closes);
    EXPECT_EQ(c.at == ChanListener::Drop::OnData ? 1 : 0, owner.dataCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ZVPseudoTcpChannelDropTest,
    ::testing::Values(ZVPseudoTcpDropCase{"DataReadOn", true, ChanListener::Drop::OnData, ZV_OK},
                      ZVPseudoTcpDropCase{"DataStopped", true, ChanListener::Drop::OnData, ZV_ERR_WOULD_BLOCK},
                      ZVPseudoTcpDropCase{"BytesSentBeforeTheFlushClose", false, ChanListener::Drop::OnBytesSent, ZV_OK},
                      ZVPseudoTcpDropCase{"Connect", false, ChanListener::Drop::OnConnect, ZV_OK}),
    [](const ::testing::TestParamInfo<ZVPseudoTcpDropCase>& info) { return std::string(info.param.name); });

TEST_F(ZVPseudoTcpChannelConcurrencyTest, LostConnectIsSentAgainUntilTheConnectTimeout)
{
    // The open time-out falls between the first resend (3 s) and the second
    // (6 s), with room on both sides for a loaded machine.
    blackHoleFromStart = true;
    connectThroughRelay(milliseconds(4500), seconds(30));
    ASSERT_TRUE(ev.waitUntil([this] { return clientListener->closes > 0; }, 10000));
    EXPECT_EQ(ZV_ERR_TIMEOUT, clientListener->closeWhy);
    EXPECT_EQ(0, clientListener->connects);
    // The first and the one three seconds later.
    EXPECT_EQ(2, relay->connectsSeen);
}

TEST_F(ZVPseudoTcpChannelConcurrencyTest, OpenConnectionWithoutDataTimesOut)
{
    serverOpenTimeout = milliseconds(300);
    connectThroughRelay(seconds(5), seconds(30));
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->connects == 1; }, 5000));
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->closes > 0; }, 3000));
    EXPECT_EQ(ZV_ERR_TIMEOUT, serverListener->closeWhy);
    EXPECT_EQ(0, clientListener->closes);
}

TEST_F(ZVPseudoTcpChannelConcurrencyTest, EveryDeliveryGivesTheIdleTimeoutAnew)
{
    serverOpenTimeout = milliseconds(800);
    connectThroughRelay(seconds(5), seconds(30));
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->connects == 1; }, 5000));
    // Deliveries every 200 ms for twice the open time-out.
    for (int i = 0; i < 8; ++i) {
        onCore([&] { client->putnFlush("x", 1); });
        boost::this_thread::sleep(milliseconds(200));
    }
    boost::mutex::scoped_lock lock(ev.mutex);
    EXPECT_EQ(0, serverListener->closes);
    EXPECT_EQ(8u, serverListener->received);
}

TEST_F(ZVPseudoTcpChannelConcurrencyTest, RejectedDatagramClosesWithAFailure)
{
    connectThroughRelay(seconds(5), seconds(30));
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->connects == 1; }, 5000));
    std::string foreign(24, '\0');
    foreign[3] = 10;  // another conversation
    relay->injectToServer(foreign);
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->closes > 0; }, 3000));
    EXPECT_EQ(ZV_FAILURE, serverListener->closeWhy);
    EXPECT_EQ("rejected datagram", serverListener->closeText);
    EXPECT_EQ(1, serverListener->closes);
}

// The channel's state follows its engine; an owner's close is heard once,
// with its reason, and what the peer sends afterwards still reaches the
// engine (which acknowledges and reads it) but not the owner.
TEST_F(ZVPseudoTcpChannelConcurrencyTest, OwnerCloseIsHeardOnceWhateverFollows)
{
    relay.reset(new Relay(loopback(serverPort)));
    const ZVNetAddr to(relay->front());
    ZVPseudoTcpChannel::State before = ZVPseudoTcpChannel::State::Closing;
    ZVPseudoTcpChannel::State during = ZVPseudoTcpChannel::State::Closing;
    onCore([&] {
        client = ZVPseudoTcpChannel::create(*core, to, seconds(30), seconds(30));
        ASSERT_TRUE(client);
        before = client->state();
        client->connect(to, seconds(5), clientListener);
        during = client->state();
    });
    EXPECT_EQ(ZVPseudoTcpChannel::State::Idle, before);
    EXPECT_EQ(ZVPseudoTcpChannel::State::Connecting, during);
    ASSERT_TRUE(ev.waitUntil([this] { return clientListener->connects == 1 && serverListener->connects == 1; }, 5000));
    onCore([&] {
        EXPECT_EQ(ZVPseudoTcpChannel::State::Open, client->state());
        EXPECT_EQ(ZVPseudoTcpChannel::State::Open, server->state());
        client->close(ZV_ERR_BAD_DATA, "owner");
        client->close(ZV_FAILURE, "again");
        EXPECT_EQ(ZVPseudoTcpChannel::State::Closing, client->state());
        server->putnFlush("late", 4);
    });
    ASSERT_TRUE(ev.waitUntil([this] { return clientListener->closes > 0; }, 5000));
    EXPECT_EQ(ZV_ERR_BAD_DATA, clientListener->closeWhy);
    EXPECT_EQ("owner", clientListener->closeText);
    // The server hears its bytes acknowledged: the closed client's engine took them.
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->acked >= 4; }, 5000));
    uint64_t read = 0;
    for (int i = 0; i < 1000 && read < 4; ++i) {
        onCore([&] { read = client->bytesReceived(); });
        if (read < 4)
            boost::this_thread::sleep(milliseconds(5));
    }
    EXPECT_EQ(4u, read);
    boost::mutex::scoped_lock lock(ev.mutex);
    EXPECT_EQ(1, clientListener->closes);
    EXPECT_EQ(0, clientListener->dataCalls);
}

TEST_F(ZVPseudoTcpChannelConcurrencyTest, FlushBeforeOpeningSendsOnceOpen)
{
    relay.reset(new Relay(loopback(serverPort)));
    const ZVNetAddr to(relay->front());
    onCore([&] {
        client = ZVPseudoTcpChannel::create(*core, to, seconds(30), seconds(30));
        client->putnFlush("early", 5);
        EXPECT_EQ(5u, client->bytesQueued());
        client->connect(to, seconds(5), clientListener);
    });
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->received == 5; }, 5000));
}

TEST_F(ZVPseudoTcpChannelConcurrencyTest, StoppedReadingResumesWithSetReadable)
{
    connectThroughRelay(seconds(5), seconds(30));
    ASSERT_TRUE(ev.waitUntil([this] { return serverListener->connects == 1; }, 5000));
    // A listener that takes nothing and asks to stop.
    class Stopper : public ChanListener {
    public:
        explicit Stopper(Events& ev) : ChanListener(ev) {}
        ZVResult onData(ZVBufChain& data, unsigned long*) override
        {
            {
                boost::mutex::scoped_lock lock(m_ev.mutex);
                ++calls;
                seen = data.size();
            }
            m_ev.cond.notify_all();
            return stop ? ZV_ERR_WOULD_BLOCK : ChanListener::onData(data, nullptr);
        }
        std::atomic<int> calls{0};
        std::atomic<uint32_t> seen{0};
        std::atomic<bool> stop{true};
    };
    boost::shared_ptr<Stopper> stopper(new Stopper(ev));
    onCore([&] { server->listener = stopper; });
    onCore([&] { client->putnFlush("abc", 3); });
    ASSERT_TRUE(ev.waitUntil([&] { return stopper->calls == 1; }, 5000));
    onCore([&] { client->putnFlush("def", 3); });
    // Once the server has acknowledged all six bytes they are in its engine;
    // a round on the core lets through any delivery that would follow.
    ASSERT_TRUE(ev.waitUntil([&] { return clientListener->acked >= 6; }, 5000));
    onCore([] {});
    EXPECT_EQ(1, stopper->calls);  // stopped: the second piece waits
    stopper->stop = false;
    onCore([&] { server->setReadable(true); });
    ASSERT_TRUE(ev.waitUntil([&] { return stopper->received == 6; }, 5000));
    EXPECT_EQ(2, stopper->calls);
}

// The test's own engine as the peer: what it writes waits in a list until
// the test hands it over.
class HeldPeer : public cricket::IPseudoTcpNotify {
public:
    void OnTcpOpen(cricket::PseudoTcp*) override { open = true; }
    void OnTcpReadable(cricket::PseudoTcp*) override {}
    void OnTcpWriteable(cricket::PseudoTcp*) override {}
    void OnTcpClosed(cricket::PseudoTcp*, unsigned int) override { closed = true; }
    void OnBytesSent(unsigned int, unsigned int) override {}
    WriteResult TcpWritePacket(cricket::PseudoTcp*, const char* data, unsigned long len) override
    {
        written.emplace_back(data, len);
        return WR_SUCCESS;
    }
    bool IsFlushed() override { return true; }

    std::vector<std::string> written;
    bool open = false;
    bool closed = false;
};

uint32_t wireU32(const std::string& d, size_t at)
{
    return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
           (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
}

// A channel fed by its owner gets a sender's datagrams in batches, as the
// acceptor hands them over from the STUN socket's thread. A batch of a whole
// window used to fill the engine before the posted read emptied it: the
// acks' window shrank to a sliver that nothing widened again, and the sender
// waited out the delayed ack, each window.
TEST_F(ZVPseudoTcpChannelConcurrencyTest, AWholeWindowInOneBatchKeepsTheWindowOpen)
{
    boost::asio::io_context io;
    udp::socket peerSock(io, loopback(0));
    struct timeval patience = {10, 0};
    setsockopt(peerSock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    HeldPeer peer;
    cricket::PseudoTcp tcp(&peer, ZVPseudoTcpChannel::CONVERSATION);
    tcp.NotifyMTU(ZVPseudoTcpChannel::MTU);
    onCore([&] {
        accepted = true;  // the socket's listener opens no channel of its own
        server = ZVPseudoTcpChannel::own(new ZVPseudoTcpChannel(*core, ZVNetAddr(peerSock.local_endpoint()), serverSock,
                                                                false, seconds(30), seconds(30), false));
        server->listener = serverListener;
    });
    uint32_t fedEnd = 0, fedBeforeLast = 0, acked = 0;
    size_t biggestBatch = 0;
    uint32_t smallestWindow = cricket::PseudoTcp::RCV_BUF_SIZE;
    auto feedAll = [&] {
        std::vector<std::string> batch;
        batch.swap(peer.written);
        biggestBatch = std::max(biggestBatch, batch.size());
        for (const std::string& d : batch) {
            fedBeforeLast = fedEnd;
            fedEnd = wireU32(d, 4) + uint32_t(d.size()) - cricket::PseudoTcp::HEADER_SIZE;
        }
        // Behind the ops the channel posted, as the acceptor's hand-overs queue.
        ASSERT_EQ(ZV_OK, core->schedBlock([&] {
            for (const std::string& d : batch)
                server->notifyPacket(ZVByteRange(d.data(), uint32_t(d.size())));
        }, false));
    };
    auto takeAnswer = [&] {
        char buf[2048];
        udp::endpoint from;
        boost::system::error_code ec;
        const size_t n = peerSock.receive_from(boost::asio::buffer(buf), from, 0, ec);
        ASSERT_FALSE(ec) << "no answer from the channel: " << ec.message();
        const std::string d(buf, n);
        acked = wireU32(d, 8);
        if (tcp.State() == cricket::PseudoTcp::TCP_ESTABLISHED)
            smallestWindow = std::min<uint32_t>(smallestWindow, (uint32_t(uint8_t(d[14])) << 8) | uint8_t(d[15]));
        tcp.NotifyPacket(d.data(), d.size());
    };

    ASSERT_EQ(0, tcp.Connect());
    feedAll();
    while (!peer.open)
        ASSERT_NO_FATAL_FAILURE(takeAnswer());
    const std::string data = pattern(2 * 1000 * 1000);
    size_t taken = 0;
    for (;;) {
        while (taken < data.size()) {
            const int n = tcp.Send(data.data() + taken, data.size() - taken);
            if (n <= 0)
                break;
            taken += size_t(n);
        }
        if (taken == data.size() && tcp.GetBytesBuffered() == 0)
            break;
        if (peer.written.empty()) {
            // Only the delayed ack of a lone last segment moves things on.
            ASSERT_NO_FATAL_FAILURE(takeAnswer());
            continue;
        }
        // The batch's last segment may wait for that delayed ack.
        feedAll();
        while (int32_t(acked - fedBeforeLast) < 0)
            ASSERT_NO_FATAL_FAILURE(takeAnswer());
    }
    ASSERT_TRUE(ev.waitUntil([&] { return serverListener->received >= data.size(); }, 10000));
    EXPECT_TRUE(Sha1::of(data) == serverListener->sha.final());
    // Slow start grew the batches past half the window...
    EXPECT_GT(biggestBatch * (ZVPseudoTcpChannel::MTU - cricket::PseudoTcp::PACKET_OVERHEAD),
              cricket::PseudoTcp::RCV_BUF_SIZE / 2 + ZVPseudoTcpChannel::MTU);
    // ...and the channel read along, so no ack offered less than half of it
    // (read after the batch, the window shrank by the whole batch).
    EXPECT_GE(smallestWindow, cricket::PseudoTcp::RCV_BUF_SIZE / 2 - ZVPseudoTcpChannel::MTU);
}

// A sender's data and then a datagram the channel refuses, in one batch:
// the close comes once, and the read the data posted reaches no owner after
// it.
TEST_F(ZVPseudoTcpChannelConcurrencyTest, NothingReachesTheOwnerAfterARefusalInTheSameBatch)
{
    boost::asio::io_context io;
    udp::socket peerSock(io, loopback(0));
    struct timeval patience = {10, 0};
    setsockopt(peerSock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    HeldPeer peer;
    cricket::PseudoTcp tcp(&peer, ZVPseudoTcpChannel::CONVERSATION);
    tcp.NotifyMTU(ZVPseudoTcpChannel::MTU);
    onCore([&] {
        accepted = true;  // the socket's listener opens no channel of its own
        server = ZVPseudoTcpChannel::own(new ZVPseudoTcpChannel(*core, ZVNetAddr(peerSock.local_endpoint()), serverSock,
                                                                false, seconds(30), seconds(30), false));
        server->listener = serverListener;
    });
    auto feed = [&](const std::vector<std::string>& batch) {
        ASSERT_EQ(ZV_OK, core->schedBlock([&] {
            for (const std::string& d : batch)
                server->notifyPacket(ZVByteRange(d.data(), uint32_t(d.size())));
        }, false));
    };
    auto written = [&] {
        std::vector<std::string> batch;
        batch.swap(peer.written);
        return batch;
    };
    ASSERT_EQ(0, tcp.Connect());
    feed(written());
    while (!peer.open) {
        char buf[2048];
        udp::endpoint from;
        boost::system::error_code ec;
        const size_t n = peerSock.receive_from(boost::asio::buffer(buf), from, 0, ec);
        ASSERT_FALSE(ec) << "no answer from the channel: " << ec.message();
        tcp.NotifyPacket(buf, n);
    }
    ASSERT_EQ(5, tcp.Send("hello", 5));
    std::vector<std::string> batch = written();
    ASSERT_FALSE(batch.empty());
    std::string foreign(24, '\0');
    foreign[3] = 10;  // another conversation
    batch.push_back(foreign);
    feed(batch);
    // One more step, behind the read the data posted.
    ASSERT_EQ(ZV_OK, core->schedBlock([] {}, false));
    boost::mutex::scoped_lock lock(ev.mutex);
    EXPECT_EQ(1, serverListener->closes);
    EXPECT_EQ("rejected datagram", serverListener->closeText);
    EXPECT_EQ(serverListener->receivedAtClose, serverListener->received);
}

} // namespace

}  // namespace ZV_UNIT_ID
