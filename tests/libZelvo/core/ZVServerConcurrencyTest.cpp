#include "ZVServer.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <openssl/evp.h>

#include "ZVBufChain.h"
#include "ZVChannelListener.h"
#include "ZVConnectivity.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVPseudoTcpAcceptor.h"
#include "ZVPseudoTcpChannel.h"
#include "ZVSockTestUtil.h"
#include "ZVStunTester.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {

const uint32_t ZV_TEST_BLOCK = 16384;
const unsigned int ZV_TEST_PIPELINE = 8;

std::string be32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

uint32_t readBe32(const std::string& s, size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

std::string sha1(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
    return zvtest::toHex(std::string(reinterpret_cast<char*>(md), len));
}

// Whether the other side closed s (an end of stream or a reset) within ms.
bool closedWithin(tcp::socket& s, int ms)
{
    pollfd fd = {s.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, ms) <= 0)
        return false;
    char buf[256];
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(buf), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

// A leecher speaking the peer wire over a pseudo-TCP channel of its own:
// handshake, interest, then every block of the package, a few at a time.
// Runs on its channel's core; the test thread reads under events.mutex.
class WireLeecher : public ZVChannelListener {
public:
    WireLeecher(const ZVTorrentHash& hash, uint32_t pieceLength, uint32_t total, const std::string& protocol)
        : content(total, '\0'), m_hash(hash), m_pieceLength(pieceLength), m_protocol(protocol)
    {
        for (uint32_t at = 0; at < total;) {
            const uint32_t piece = at / pieceLength;
            const uint32_t pieceEnd = std::min(total, (piece + 1) * pieceLength);
            const uint32_t n = std::min(ZV_TEST_BLOCK, pieceEnd - at);
            m_wanted.push_back(Block{piece, at - piece * pieceLength, n});
            at += n;
        }
    }

    void onConnect() override
    {
        std::string hs(1, char(m_protocol.size()));
        hs += m_protocol + std::string(8, '\0') + std::string(reinterpret_cast<const char*>(m_hash.data()), 20) +
              "-ZT0001-000000000042";
        send(hs);
    }
    ZVResult onData(ZVBufChain& in, unsigned long*) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        if (!handshake) {
            if (in.size() < 1 || in.size() < 49u + uint8_t(in.at(0)))
                return ZV_OK;
            const uint32_t n = 49u + uint8_t(in.at(0));
            peerHash = in.str(n - 40, 20);
            in.consume(n);
            handshake = true;
        }
        while (in.size() >= 4) {
            const uint32_t len = readBe32(in.str(0, 4), 0);
            if (in.size() < 4 + len)
                break;
            const std::string body = in.str(4, len);
            in.consume(4 + len);
            if (!body.empty())
                onMessage(body);
        }
        events.notify();
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string& text) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        closed = true;
        closeText = text;
        events.notify();
    }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return ZV_SOCKET_CONTINUE; }

    ZVChannel* channel = nullptr;
    zvtest::Events events;
    bool handshake = false;
    std::string peerHash;
    std::string bitfield;
    bool unchoked = false;
    std::string content;
    uint32_t received = 0;
    bool closed = false;
    std::string closeText;

private:
    struct Block {
        uint32_t piece, begin, length;
    };
    void send(const std::string& bytes) { channel->putnFlush(bytes.data(), bytes.size()); }
    void onMessage(const std::string& body)
    {
        switch (uint8_t(body[0])) {
        case 1:
            unchoked = true;
            requestMore();
            break;
        case 5:
            bitfield = body.substr(1);
            send(be32(1) + std::string(1, '\2'));
            break;
        case 7: {
            if (body.size() < 9)
                return;
            const uint32_t at = readBe32(body, 1) * m_pieceLength + readBe32(body, 5);
            const std::string data = body.substr(9);
            if (at + data.size() <= content.size()) {
                content.replace(at, data.size(), data);
                received += uint32_t(data.size());
            }
            --m_outstanding;
            requestMore();
            break;
        }
        default:
            break;
        }
    }
    void requestMore()
    {
        while (unchoked && m_outstanding < ZV_TEST_PIPELINE && !m_wanted.empty()) {
            const Block b = m_wanted.front();
            m_wanted.pop_front();
            send(be32(13) + std::string(1, '\6') + be32(b.piece) + be32(b.begin) + be32(b.length));
            ++m_outstanding;
        }
    }

    ZVTorrentHash m_hash;
    uint32_t m_pieceLength;
    std::string m_protocol;
    std::deque<Block> m_wanted;
    unsigned int m_outstanding = 0;
};

// A seeding engine whose STUN socket (the core port, UDP) is open, so pseudo-TCP
// peers can reach its server there; the leecher's channel lives on a core of
// its own.
class ZVServerConcurrencyTest : public ::testing::Test {
protected:
    ZVServerConcurrencyTest() : port(zvtest::freePort(100)), client(false) {}
    ~ZVServerConcurrencyTest() override
    {
        client.run([this] { channel.reset(); });
        core.reset();
    }

    void startSeed(size_t size)
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        package = zvtest::makePackage(dir / "src", L"Seed", {size}, 11, true);
        ASSERT_FALSE(package.packageFile.empty());
        boost::shared_ptr<ZVMetaInfo> mi;
        ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile(package.packageFile.wstring(), &mi));
        pieceLength = mi->m_info.m_pieceLength;
        fs::create_directories(dir / "dest");
        zvtest::writeFile(dir / "dest" / "Seed", package.contents[0]);
        listener = new zvtest::RecordingCoreListener();
        ZVCoreOptions options = zvtest::seedingOptions();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, 0, false, std::vector<char>(),
                                  options));
        ASSERT_NE(nullptr, core);
        // The adaptive upload pace starts slow; the link, not the pace, is under test.
        core->setMaxUlRate(50 * 1000 * 1000);
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = package.packageFile;
        args.destDir = dir / "dest";
        ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
        core->startTorrent(id, true, false);
        zvtest::CoreEvent e;
        ASSERT_TRUE(listener->waitFor("started", id, 20000, &e));
        ASSERT_EQ(size, e.value);
        // The STUN socket exists from the tester's first run on; no server
        // is asked here.
        ZVStunTester* tester = core->getCoreThread()->getConnectivity()->getStunTester();
        ASSERT_EQ(ZV_OK, core->getNetCore()->schedBlock([tester] { tester->InitStunTests(); }, true));
        bool open = false;
        ASSERT_EQ(ZV_OK, core->getNetCore()->schedBlock(
                             [this, tester, &open] {
                                 open = !!tester->primarySocket();
                                 udpPort = tester->udpPort();
                             },
                             true));
        ASSERT_TRUE(open);
    }
    void connect(const std::string& protocol = "BitTorrent protocol")
    {
        leecher.reset(new WireLeecher(package.hash, pieceLength, uint32_t(package.contents[0].size()), protocol));
        const ZVNetAddr to(udp::endpoint(boost::asio::ip::address_v4::loopback(), udpPort));
        client.run([&] {
            channel = ZVPseudoTcpChannel::create(*client.core, to, boost::posix_time::seconds(60),
                                                 boost::posix_time::seconds(60));
            ASSERT_TRUE(channel);
            leecher->channel = channel.get();
            channel->connect(to, boost::posix_time::seconds(10), leecher);
        });
    }
    // Reads state the core thread owns.
    template <class F> void onCoreThread(F f)
    {
        ZVNetCore* ct = &core->getCoreThread()->getNetCore();
        ASSERT_EQ(ZV_OK, ct->schedBlock(f, true));
    }

    zvtest::ScratchDir dir;
    uint16_t port;
    uint16_t udpPort = 0;
    uint32_t pieceLength = 0;
    zvtest::MadePackage package;
    zvtest::RecordingCoreListener* listener = nullptr;
    std::unique_ptr<ZVCore> core;
    zvtest::CoreHolder client;
    boost::shared_ptr<WireLeecher> leecher;
    boost::shared_ptr<ZVPseudoTcpChannel> channel;
};

}  // namespace

// A leecher reaches the seed through its STUN socket: the handshake names the
// transfer, the accepted connection is handed to it, and every block of the
// package arrives byte for byte.
TEST_F(ZVServerConcurrencyTest, PseudoTcpPeerOnTheStunSocketIsServed)
{
    startSeed(1500000);
    connect();
    ASSERT_TRUE(leecher->events.waitUntil(
        [&] { return leecher->closed || leecher->received >= package.contents[0].size(); }, 60000));
    boost::mutex::scoped_lock lock(leecher->events.mutex);
    EXPECT_FALSE(leecher->closed) << leecher->closeText;
    EXPECT_EQ(zvtest::toHex(std::string(reinterpret_cast<const char*>(package.hash.data()), 20)),
              zvtest::toHex(leecher->peerHash));
    size_t have = 0;
    for (char c : leecher->bitfield)
        have += size_t(__builtin_popcount(uint8_t(c)));
    EXPECT_EQ((package.contents[0].size() + pieceLength - 1) / pieceLength, have) << "every piece is offered";
    EXPECT_EQ(package.contents[0].size(), leecher->received);
    EXPECT_EQ(sha1(package.contents[0]), sha1(leecher->content));
    lock.unlock();
    // Handed over: the server holds nothing, the acceptor still feeds the channel.
    size_t accepted = 99;
    unsigned int channels = 0;
    onCoreThread([&] {
        ZVServer* server = core->getCoreThread()->getServer();
        accepted = server->acceptedCount();
        channels = server->getPseudoTcpAcceptor()->channelCount();
    });
    EXPECT_EQ(0u, accepted);
    EXPECT_EQ(1u, channels);
}

// A handshake that names no transfer here: the connection and its channel go,
// and the sender's slot on the STUN socket is free again.
TEST_F(ZVServerConcurrencyTest, PseudoTcpPeerWithAnUnknownHashIsDropped)
{
    startSeed(100000);
    package.hash = ZVTorrentHash(reinterpret_cast<const unsigned char*>("\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11"
                                                                        "\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11"));
    connect();
    ZVPseudoTcpAcceptor* acceptor = nullptr;
    onCoreThread([&] { acceptor = core->getCoreThread()->getServer()->getPseudoTcpAcceptor(); });
    ASSERT_TRUE(zvtest::pollUntil([&] { return acceptor->datagramsDelivered() > 0; }, 20000));
    size_t accepted = 99;
    unsigned int channels = 99;
    const bool gone = zvtest::pollUntil(
        [&] {
            onCoreThread([&] {
                ZVServer* server = core->getCoreThread()->getServer();
                accepted = server->acceptedCount();
                channels = server->getPseudoTcpAcceptor()->channelCount();
            });
            return accepted == 0 && channels == 0;
        },
        20000);
    EXPECT_TRUE(gone) << accepted << " accepted, " << channels << " channels";
    boost::mutex::scoped_lock lock(leecher->events.mutex);
    EXPECT_FALSE(leecher->handshake);
}

// Peers that trickle bytes no handshake of ours begins with keep none of the
// places for connections awaiting their handshake (8 per address): each
// holds one while its bytes may still become a handshake and is closed on
// the first that cannot, and a leecher dialling from the same address next
// is answered at once, not after the 30 s handshake time-out.
TEST_F(ZVServerConcurrencyTest, JunkTrickledAtTheHandshakeFreesItsPlaceAtOnce)
{
    startSeed(100000);
    uint16_t swarmPort = 0;
    onCoreThread([&] { swarmPort = core->getCoreThread()->getServer()->getSwarmPort(); });
    ASSERT_NE(0, swarmPort);
    // What each sends a byte at a time, and the byte that gives it away.
    const std::pair<std::string, char> junk[] = {
        {"\x13" "BitTorrent", 'X'},
        {"\x13" "BitTorrent protoco", 'L'},
        {"\x0e" "Zelvo pro", '\0'},
        {"\x13", '\x9a'},   // an encrypted dial's key
        {"\x04" "Bit", 't'},
        {"\x05" "Zelv", 'O'},
        {"\x0e", 'b'},
        {"\x13" "B", 'B'},
    };
    boost::asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> peers;
    for (const auto& j : junk) {
        peers.emplace_back(new tcp::socket(io));
        tcp::socket& s = *peers.back();
        s.connect(zvtest::loopback(swarmPort));
        s.set_option(tcp::no_delay(true));
        for (char c : j.first)
            boost::asio::write(s, boost::asio::buffer(&c, 1));
    }
    size_t waiting = 0;
    auto accepted = [&] {
        onCoreThread([&] { waiting = core->getCoreThread()->getServer()->acceptedCount(); });
        return waiting;
    };
    ASSERT_TRUE(zvtest::pollUntil([&] { return accepted() == 8; }, 20000)) << waiting << " await their handshake";
    // A third of the handshake time-out: only a refusal closes them by then.
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        boost::asio::write(*peers[i], boost::asio::buffer(&junk[i].second, 1));
        EXPECT_TRUE(closedWithin(*peers[i], 10000));
    }
    EXPECT_TRUE(zvtest::pollUntil([&] { return accepted() == 0; }, 10000)) << waiting << " await their handshake";

    // A good handshake for a transfer not served here is refused as soon as
    // its hash is in; the peer will dial again, so the log says it without
    // an error.
    const std::string head = "\x13" "BitTorrent protocol" + std::string(8, '\0');
    tcp::socket stranger(io);
    stranger.connect(zvtest::loopback(swarmPort));
    testing::internal::CaptureStdout();
    boost::asio::write(stranger, boost::asio::buffer(head + std::string(20, '\x11')));
    const bool strangerClosed = closedWithin(stranger, 10000);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(strangerClosed);
    const size_t line = log.find("invalid info hash request");
    ASSERT_NE(std::string::npos, line) << log;
    const size_t lineStart = log.rfind('\n', line) + 1;
    EXPECT_NE(std::string::npos, log.find(" I:", lineStart)) << log.substr(lineStart, line - lineStart);
    EXPECT_LT(log.find(" I:", lineStart), line);
    EXPECT_EQ(std::string::npos, log.find(" E:")) << log;

    tcp::socket leecher(io);
    leecher.connect(zvtest::loopback(swarmPort));
    const std::string hash(reinterpret_cast<const char*>(package.hash.data()), 20);
    const std::string hs = head + hash + "-ZT0001-000000000042";
    boost::asio::write(leecher, boost::asio::buffer(hs));
    pollfd fd = {leecher.native_handle(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&fd, 1, 10000)) << "no answer to a handshake";
    // The seed's handshake, and perhaps its first messages behind it.
    const std::string answer = zvtest::readAll(leecher, 68);
    ASSERT_LE(68u, answer.size());
    EXPECT_EQ(std::string("\x13" "BitTorrent protocol"), answer.substr(0, 20));
    EXPECT_EQ(zvtest::toHex(hash), zvtest::toHex(answer.substr(28, 20)));
}

}  // namespace ZV_UNIT_ID
