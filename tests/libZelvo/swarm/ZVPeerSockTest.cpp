#include <gtest/gtest.h>

#include "ZVPeerSock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVPeerWireTestUtil.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpChannel.h"
#include "ZVTcpServ.h"
#include "ZVTcpSock.h"

namespace ZV_UNIT_ID {

using namespace zvtest;
using std::chrono::milliseconds;

namespace {

// A running core with a listening socket whose accepted connections become
// ZVPeerSocks over TCP channels, and a blocking peer on the test thread.
// The recorder is touched on the core thread only (read it through run()).
struct SockFixture : public ZVTcpServListener {
    explicit SockFixture(ZVPeerSock::Timeouts t = ZVPeerSock::Timeouts())
        : h(false), timeouts(t), rec(boost::make_shared<WireRecorder>()), peer(io)
    {
        h.run([this] {
            serv.reset(new ZVTcpServ(*h.core, loopback(0), boost::shared_ptr<ZVTcpServListener>(this, [](void*) {})));
        });
    }
    ~SockFixture()
    {
        h.run([this] {
            sock.reset();
            ZVTcpServ::release(serv);
        });
    }
    void onConn(const boost::shared_ptr<ZVTcpSock>& s) override
    {
        boost::shared_ptr<ZVTcpChannel> c(new ZVTcpChannel(*h.core, s));
        chan = c;
        sock.reset(new ZVPeerSock(c, timeouts));
        sock->registerListener(rec);
        sock->setReadable();
    }
    void connectPeer()
    {
        uint16_t port = 0;
        h.run([&] { port = serv->getPort(); });
        peer.connect(loopback(port));
        ASSERT_TRUE(pollUntil([&] { return accepted(); }));
    }
    bool accepted()
    {
        bool yes = false;
        h.run([&] { yes = sock != nullptr; });
        return yes;
    }
    template <class T> T onCore(const boost::function<T()>& f)
    {
        T out = T();
        h.run([&] { out = f(); });
        return out;
    }
    std::vector<std::string> events() { return onCore<std::vector<std::string> >([this] { return rec->events; }); }
    int closes() { return onCore<int>([this] { return rec->closes; }); }
    void send(const std::string& bytes) { boost::asio::write(peer, boost::asio::buffer(bytes)); }

    CoreHolder h;
    ZVPeerSock::Timeouts timeouts;
    boost::shared_ptr<WireRecorder> rec;
    boost::shared_ptr<ZVTcpServ> serv;
    // The socket's channel, which the socket owns.
    boost::weak_ptr<ZVTcpChannel> chan;
    boost::scoped_ptr<ZVPeerSock> sock;
    boost::asio::io_context io;
    tcp::socket peer;
};

// Gives blocks of piece 1 a place in one buffer at their begin; remembers
// whether each onPiece pointed there.
class PlacingRecorder : public WireRecorder {
public:
    explicit PlacingRecorder(uint32_t size) : buf(new ZVBuf(size, ZVBuf::SET_LENGTH))
    {
        std::memset(buf->data, 0, size);
    }
    boost::shared_ptr<ZVBuf> blockPlace(unsigned piece, unsigned begin, unsigned length, uint32_t* offset) override
    {
        asked.push_back(num(piece) + " " + num(begin) + " " + num(length));
        if (piece != 1)
            return boost::shared_ptr<ZVBuf>();
        *offset = begin;
        return buf;
    }
    ZVResult onPiece(unsigned piece, unsigned begin, const char* data, unsigned length) override
    {
        inPlace.push_back(piece == 1 && data == buf->data + begin);
        blocks.push_back(std::string(data, length));
        return WireRecorder::onPiece(piece, begin, data, length);
    }

    boost::shared_ptr<ZVBuf> buf;
    std::vector<std::string> asked;
    std::vector<bool> inPlace;
    std::vector<std::string> blocks;
};

std::string hashBytes(const ZVTorrentHash& h)
{
    return std::string(reinterpret_cast<const char*>(h.data()), 20);
}

// Answers the peer's id as a seeder does, from inside the call (so the
// kernel sees a quick exchange of small writes, which it answers with
// delayed acknowledgements): bitfield and unchoke, after our handshake when
// the peer dialled us.
class AnsweringRecorder : public WireRecorder {
public:
    ZVResult onPeerId(const char* pid) override
    {
        const ZVResult r = WireRecorder::onPeerId(pid);
        if (sock != nullptr) {
            if (answerHandshake) {
                const ZVTorrentHash hash(reinterpret_cast<const unsigned char*>(testHash().data()));
                sock->sendHandShake(ZV_PROTOCOL_BITTORRENT, 19, hash, ZVUtil_makeVector(testPeerId()));
            }
            sock->sendBitField("\xff", 1);
            sock->sendUnchoke();
        }
        return r;
    }
    ZVPeerSock* sock = nullptr;
    bool answerHandshake = true;
};

// Writes from inside the handling of a read, as a download answers each
// block with its next requests: per have the peer sends, what `answer`
// says, with the socket's written bytes (sent and queued) noted each time.
class ReplyingRecorder : public WireRecorder {
public:
    ZVResult onHave(unsigned index) override
    {
        const ZVResult r = WireRecorder::onHave(index);
        if (sock != nullptr && answer) {
            answer(*sock, index);
            written.push_back(sock->bytesSent() + sock->bytesQueued());
        }
        return r;
    }
    ZVPeerSock* sock = nullptr;
    boost::function<void(ZVPeerSock&, unsigned)> answer;
    std::vector<uint64_t> written;
};

// Bytes the peer sent that our side's kernel has not acknowledged yet.
unsigned int unacknowledged(tcp::socket& s)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return ~0u;
    return info.tcpi_unacked;
}

} // namespace

// Every writer's bytes as a peer reads them; the two protocol strings set
// their own reserved bytes, and only the Zelvo and extension bits are ever
// set (no fast-extension or DHT bits).
TEST(ZVPeerSockTest, WritersPutTheWireBytes)
{
    SockFixture f;
    f.connectPeer();
    ZVTorrentHash hash(reinterpret_cast<const unsigned char*>(testHash().data()));
    const std::vector<char> pid = ZVUtil_makeVector(testPeerId());
    std::string want;
    f.h.run([&] {
        ZVPeerSock& s = *f.sock;
        EXPECT_EQ(ZV_OK, s.sendHandShake(ZV_PROTOCOL_ZELVO, 14, hash, pid));
        EXPECT_EQ(ZV_OK, s.sendHandShake(ZV_PROTOCOL_BITTORRENT, 19, hash, pid));
        // A protocol string that only starts like ours is not ours.
        EXPECT_EQ(ZV_OK, s.sendHandShake("Zelvo protocol!", 15, hash, pid));
        s.sendChoke();
        s.sendUnchoke();
        s.sendInterested();
        s.sendNotInterested();
        s.sendHave(0x01020304);
        s.sendBitField("", 0);
        s.sendBitField("\xf0\x0f", 2);
        s.sendRequest(1, 16384, 16384);
        s.sendCancel(1, 16384, 16384);
        s.sendKeepAlive();
        s.sendPreferredBlockSize(65536);
        s.sendSpToken(ZVBuf("tok", 3));
        s.sendExtension(3, ZVByteRange(std::string("pex")));
        s.sendExtension(0, ZVByteRange());
    });
    want += handshakeBytes(ZV_PROTOCOL_ZELVO, std::string("\x01\0\0\0\0\x10\0\0", 8), hashBytes(hash), testPeerId());
    want += handshakeBytes(ZV_PROTOCOL_BITTORRENT, std::string("\0\0\0\0\0\x10\0\0", 8), hashBytes(hash), testPeerId());
    want += handshakeBytes("Zelvo protocol!", std::string("\0\0\0\0\0\x10\0\0", 8), hashBytes(hash), testPeerId());
    want += std::string("\0\0\0\x01\x00\0\0\0\x01\x01\0\0\0\x01\x02\0\0\0\x01\x03", 20);
    want += std::string("\0\0\0\x05\x04\x01\x02\x03\x04", 9);
    want += std::string("\0\0\0\x02\x05\x00", 6);
    want += std::string("\0\0\0\x03\x05\xf0\x0f", 7);
    want += wireMsg(6, u32be(1) + u32be(16384) + u32be(16384));
    want += wireMsg(8, u32be(1) + u32be(16384) + u32be(16384));
    want += std::string(4, '\0');
    want += wireMsg(102, u32be(65536));
    want += wireMsg(103, "tok");
    want += std::string("\0\0\0\x05\x14\x03pex", 9);
    want += std::string("\0\0\0\x02\x14\x00", 6);
    EXPECT_EQ(ZVUtil_hexEncode(ZVByteRange(want)), ZVUtil_hexEncode(ZVByteRange(readAll(f.peer, want.size()))));
}

// Messages sent during a segmented send (a have, a keep-alive) wait and
// follow the piece instead of cutting into it.
TEST(ZVPeerSockTest, SegmentedSendKeepsThePieceWhole)
{
    SockFixture f;
    f.connectPeer();
    const std::string data(3000, 'd');
    const std::string head = u32be(9 + 3000) + std::string(1, ZV_PEER_MSG_PIECE) + u32be(7) + u32be(0);
    f.h.run([&] {
        ZVPeerSock& s = *f.sock;
        s.startSegmentedSend();
        EXPECT_EQ(ZV_OK, s.continueSegmentedSend(ZVByteRange(head)));
        EXPECT_EQ(ZV_OK, s.sendHave(7));
        EXPECT_EQ(ZV_OK, s.continueSegmentedSend(ZVByteRange(data.data(), 1000)));
        EXPECT_EQ(ZV_OK, s.sendKeepAlive());
        EXPECT_EQ(ZV_OK, s.continueSegmentedSend(ZVByteRange(data.data() + 1000, 2000)));
        EXPECT_EQ(ZV_OK, s.finishSegmentedSend());
        s.sendChoke();
    });
    const std::string want = head + data + wireMsg(ZV_PEER_MSG_HAVE, u32be(7)) + u32be(0) + wireMsg(ZV_PEER_MSG_CHOKE);
    EXPECT_EQ(want, readAll(f.peer, want.size()));
}

// Bytes from a real socket reach the listener in order and are counted; a
// message that breaks a rule closes the connection with exactly one
// onClose, also when the peer hangs up afterwards.
TEST(ZVPeerSockTest, ReadsThePeerAndClosesOnceOnABadMessage)
{
    SockFixture f;
    f.connectPeer();
    const std::string hs = handshakeBytes();
    f.send(hs.substr(0, 30));
    f.send(hs.substr(30) + wireMsg(ZV_PEER_MSG_INTERESTED) + wireMsg(ZV_PEER_MSG_HAVE, u32be(9)));
    ASSERT_TRUE(pollUntil([&] { return f.events().size() == 4; }));
    EXPECT_EQ(std::vector<std::string>({"handshake", "pid " + testPeerId(), "interested", "have 9"}), f.events());
    EXPECT_EQ("127.0.0.1", f.onCore<std::string>([&] { return f.rec->peer.substr(0, 9); }));
    EXPECT_EQ(hs.size() + 5 + 9, f.onCore<unsigned long long>([&] { return f.rec->bytesIn; }));

    f.send(wireMsg(ZV_PEER_MSG_HAVE, u32be(9) + "x"));
    ASSERT_TRUE(pollUntil([&] { return f.closes() == 1; }));
    f.peer.close();
    // The channel's own close of the same connection is not reported again.
    ASSERT_TRUE(pollUntil([&] {
        return f.onCore<bool>([&] { return f.sock->bytesQueued() == 0; });
    }));
    f.h.run([] {});
    EXPECT_EQ(1, f.closes());
}

// A block whose head is in goes to the place its listener gives: the socket
// reads the rest of it there, and the read after it takes only the next
// head, so the next block goes to its place too. A block given no place
// comes the usual way, and so does everything after it.
TEST(ZVPeerSockTest, BlocksAreReceivedInTheirPlace)
{
    const uint32_t B = 65536;
    SockFixture f;
    const boost::shared_ptr<PlacingRecorder> rec = boost::make_shared<PlacingRecorder>(4 * B);
    f.rec = rec;
    f.connectPeer();
    f.send(handshakeBytes());
    ASSERT_TRUE(pollUntil([&] { return f.events().size() == 2; }));
    std::vector<std::string> data;
    for (unsigned i = 0; i < 4; ++i) {
        std::string d(B, '\0');
        for (uint32_t k = 0; k < B; ++k)
            d[k] = static_cast<char>((k * 7 + i * 13 + k / 251) & 0xFF);
        data.push_back(d);
    }
    auto piece = [&](unsigned p, unsigned begin, unsigned i) {
        return wireMsg(ZV_PEER_MSG_PIECE, u32be(p) + u32be(begin) + data[i]);
    };
    // The head and 100 bytes of the first block; the rest once its place is
    // asked for.
    const std::string a = piece(1, 0, 0);
    f.send(a.substr(0, 13 + 100));
    ASSERT_TRUE(pollUntil([&] { return f.onCore<size_t>([&] { return rec->asked.size(); }) == 1; }));
    f.send(a.substr(13 + 100) + piece(1, B, 1) + piece(1, 3 * B, 2) + piece(2, 0, 3) +
           wireMsg(ZV_PEER_MSG_HAVE, u32be(5)));
    ASSERT_TRUE(pollUntil([&] { return f.events().size() == 7; }));

    EXPECT_EQ("have 5", f.events().back());
    EXPECT_EQ(0, f.closes());
    f.h.run([&] {
        EXPECT_EQ(std::vector<bool>({true, true, true, false}), rec->inPlace);
        ASSERT_EQ(4u, rec->blocks.size());
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_TRUE(rec->blocks[i] == data[i]) << i;
        EXPECT_TRUE(std::string(rec->buf->data, B) == data[0]);
        EXPECT_TRUE(std::string(rec->buf->data + B, B) == data[1]);
        EXPECT_TRUE(std::string(rec->buf->data + 2 * B, B) == std::string(B, '\0'));
        EXPECT_TRUE(std::string(rec->buf->data + 3 * B, B) == data[2]);
        EXPECT_EQ("1 0 65536", rec->asked.at(0));
        // Only the first block's early bytes and the unplaced block are
        // copied (a read that met half a head may add one I/O buffer's worth
        // to a block); placed blocks read in full would be three times more.
        EXPECT_GE(f.sock->bytesCopied(), 100u);
        EXPECT_LE(f.sock->bytesCopied(), 100u + (B + 13) + 2 * 8192);
        EXPECT_EQ(f.sock->bytesReceived(), f.rec->bytesIn);
    });
}

// A peer ahead of us: when the block being read into its place is in, all
// that waits behind it is already in the kernel (whole blocks, blocks with no
// place, a have, a message cut by the peer's close). Each reaches the
// handlers whole, in order, once; the cut one never, and the close once.
TEST(ZVPeerSockTest, BlocksWaitingBehindAPlacedOneComeWholeAndInOrder)
{
    const uint32_t B = 16384;
    struct Case {
        const char* name;
        unsigned blocks;    // after the first, alternately of pieces 1 and 2 when mixed
        bool mixed;
        uint32_t cutLast;   // the last block's message ends after this many bytes and the peer closes (0: whole, a have follows)
    };
    const Case cases[] = {
        {"five placed blocks and a have", 5, false, 0},
        {"blocks with and without a place", 5, true, 0},
        {"the peer closes inside a block", 5, false, 13 + 5000},
        {"the peer closes inside a head", 5, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SockFixture f;
        const boost::shared_ptr<PlacingRecorder> rec = boost::make_shared<PlacingRecorder>(8 * B);
        f.rec = rec;
        f.connectPeer();
        f.send(handshakeBytes());
        ASSERT_TRUE(pollUntil([&] { return f.events().size() == 2; }));
        std::vector<std::string> data;
        std::vector<unsigned> pieces;
        std::string rest;
        for (unsigned i = 0; i <= c.blocks; ++i) {
            std::string d(B, '\0');
            for (uint32_t k = 0; k < B; ++k)
                d[k] = static_cast<char>((k * 11 + i * 29 + k / 97) & 0xFF);
            const unsigned piece = c.mixed && i % 2 == 1 ? 2 : 1;
            const std::string msg = wireMsg(ZV_PEER_MSG_PIECE, u32be(piece) + u32be(i * B) + d);
            if (i == 0) {
                // The head and 100 bytes: the rest goes to the block's place.
                f.send(msg.substr(0, 13 + 100));
                rest = msg.substr(13 + 100);
            } else if (i == c.blocks && c.cutLast > 0) {
                rest += msg.substr(0, c.cutLast);
                break;
            } else {
                rest += msg;
            }
            data.push_back(d);
            pieces.push_back(piece);
        }
        if (c.cutLast == 0)
            rest += wireMsg(ZV_PEER_MSG_HAVE, u32be(5));
        ASSERT_TRUE(pollUntil([&] { return f.onCore<size_t>([&] { return rec->asked.size(); }) == 1; }));
        // The core waits until the kernel holds all of it, so the placed read
        // finds everything behind it waiting.
        const boost::shared_ptr<ZVTcpSock> tcp = f.chan.lock()->getSock();
        boost::mutex m;
        boost::condition_variable cv;
        bool sent = false;
        bool held = false;
        f.h.core->schedImmediate(
            [&] {
                boost::mutex::scoped_lock lock(m);
                held = true;
                cv.notify_all();
                cv.wait(lock, [&] { return sent; });
                const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(5);
                while (tcp->socket.available() < rest.size() && boost::get_system_time() < until)
                    cv.timed_wait(lock, boost::posix_time::milliseconds(1));
            },
            nullptr);
        {
            boost::mutex::scoped_lock lock(m);
            cv.wait(lock, [&] { return held; });
        }
        f.send(rest);
        if (c.cutLast > 0)
            f.peer.shutdown(tcp::socket::shutdown_send);
        {
            boost::mutex::scoped_lock lock(m);
            sent = true;
            cv.notify_all();
        }
        const size_t whole = data.size();
        ASSERT_TRUE(pollUntil([&] {
            return c.cutLast > 0 ? f.closes() == 1 : f.events().size() == 2 + whole + 1;
        }));
        f.h.run([&] {
            ASSERT_EQ(whole, rec->blocks.size());
            for (size_t i = 0; i < whole; ++i) {
                EXPECT_TRUE(rec->blocks[i] == data[i]) << i;
                const std::string said =
                    "piece " + std::to_string(pieces[i]) + " " + std::to_string(i * B) + " ";
                EXPECT_EQ(said, rec->events[2 + i].substr(0, said.size())) << i;
            }
            if (c.cutLast == 0) {
                EXPECT_EQ("have 5", rec->events.back());
            }
            EXPECT_EQ(c.cutLast > 0 ? 1 : 0, rec->closes);
            EXPECT_TRUE(rec->inPlace.at(0));
            EXPECT_EQ(f.sock->bytesReceived(), rec->bytesIn + (c.cutLast > 0 ? c.cutLast : 0));
        });
    }
}

// A peer that asks for much and never reads: the connection's unsent bytes
// reach their cap, the write is refused and the close is reported once, from
// the core rather than inside the writer; nothing is parsed after it.
TEST(ZVPeerSockTest, UnsentBytesPastTheCapClose)
{
    SockFixture f;
    f.peer.open(tcp::v4());
    f.peer.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    f.connectPeer();
    f.send(handshakeBytes());
    ASSERT_TRUE(pollUntil([&] { return f.events().size() == 2; }));
    const std::string field(1u << 20, '\xff');
    int written = 0;
    bool refused = false;
    bool closedInside = false;
    f.h.run([&] {
        while (written < 64 && !refused) {
            refused = f.sock->sendBitField(field.data(), static_cast<unsigned>(field.size())) != ZV_OK;
            written += refused ? 0 : 1;
        }
        closedInside = f.rec->closes != 0;
    });
    EXPECT_TRUE(refused) << written << " MiB queued without a close";
    EXPECT_GE(static_cast<uint64_t>(written + 1) << 20, ZVPeerSock::MAX_UNSENT_BYTES);
    EXPECT_FALSE(closedInside);
    ASSERT_TRUE(pollUntil([&] { return f.closes() == 1; }));
    EXPECT_NE(ZV_OK, f.onCore<ZVResult>([&] { return f.sock->sendKeepAlive(); }));
    f.send(wireMsg(ZV_PEER_MSG_INTERESTED));
    f.h.run([] {});
    EXPECT_EQ(2u, f.events().size());
    EXPECT_EQ(1, f.closes());
}

// A peer that connects and never completes its handshake, and one that
// completes it and then goes silent, are both closed by the watchdog; the
// owner drops the socket on onClose and the peer sees the connection end.
TEST(ZVPeerSockTest, SilentPeersAreClosed)
{
    for (bool completeHandshake : {false, true}) {
        SCOPED_TRACE(completeHandshake ? "silent after its handshake" : "no handshake");
        SockFixture f(ZVPeerSock::Timeouts(milliseconds(completeHandshake ? 60000 : 300),
                                           milliseconds(completeHandshake ? 300 : 60000)));
        f.connectPeer();
        if (completeHandshake) {
            f.send(handshakeBytes());
            ASSERT_TRUE(pollUntil([&] { return f.events().size() == 2; }));
        }
        ASSERT_TRUE(pollUntil([&] { return f.closes() == 1; }, 20000));
        f.h.run([&] { f.sock.reset(); });
        boost::system::error_code ec;
        char c;
        f.peer.read_some(boost::asio::buffer(&c, 1), ec);
        EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
    }
}

// The watchdog's decisions at chosen moments: the handshake limit applies
// until the peer id arrives, the idle limit counts from the last input, and
// an outgoing socket's clocks start only when it connects.
TEST(ZVPeerSockTest, WatchdogLimits)
{
    SockFixture f(ZVPeerSock::Timeouts(milliseconds(30000), milliseconds(240000)));
    f.connectPeer();
    typedef std::chrono::steady_clock clock;
    f.h.run([&] {
        const clock::time_point t0 = clock::now();
        // Before the handshake the nearer limit is the handshake's.
        const milliseconds next = f.sock->checkTimeouts(t0);
        EXPECT_GT(next.count(), 29000);
        EXPECT_LE(next.count(), 30000);
    });
    f.send(handshakeBytes() + u32be(0));
    ASSERT_TRUE(pollUntil([&] { return f.events().size() == 3; }));
    f.h.run([&] {
        const clock::time_point t0 = clock::now();
        // Past the handshake limit: a completed handshake no longer counts.
        const milliseconds next = f.sock->checkTimeouts(t0 + milliseconds(31000));
        EXPECT_GT(next.count(), 200000);
        EXPECT_EQ(0, f.rec->closes);
        EXPECT_EQ(0, f.sock->checkTimeouts(t0 + milliseconds(240001)).count());
        EXPECT_EQ(1, f.rec->closes);
        // Nothing is reported twice.
        EXPECT_EQ(0, f.sock->checkTimeouts(t0 + milliseconds(500000)).count());
        EXPECT_EQ(1, f.rec->closes);
    });

    // Outgoing: while the connect is under way nothing is timed.
    PeerAcceptor acceptor;
    boost::shared_ptr<WireRecorder> out = boost::make_shared<WireRecorder>();
    boost::scoped_ptr<ZVPeerSock> outgoing;
    f.h.run([&] {
        boost::shared_ptr<ZVChannel> chan(new ZVTcpChannel(*f.h.core, boost::shared_ptr<ZVTcpSock>()));
        outgoing.reset(new ZVPeerSock(chan, ZVPeerSock::Timeouts(milliseconds(1000), milliseconds(1000))));
        outgoing->registerListener(out);
        EXPECT_EQ(ZV_OK, outgoing->connect(ZVNetAddr(loopback(acceptor.port()))));
        EXPECT_EQ(0, outgoing->checkTimeouts(clock::now() + milliseconds(5000)).count());
        EXPECT_EQ(0, out->closes);
    });
    tcp::socket accepted(acceptor.io);
    ASSERT_TRUE(acceptor.accept(accepted));
    ASSERT_TRUE(pollUntil([&] { return f.onCore<int>([&] { return out->connects; }) == 1; }));
    f.h.run([&] {
        EXPECT_GT(outgoing->checkTimeouts(clock::now()).count(), 0);
        EXPECT_EQ(0, outgoing->checkTimeouts(clock::now() + milliseconds(1001)).count());
        EXPECT_EQ(1, out->closes);
        outgoing.reset();
    });
}

// The opening exchange is acknowledged as each read takes it, so a peer that
// batches its small writes (aria2 does) sends its interested and first
// requests at once rather than after the delayed acknowledgement of its
// extended handshake; once a block has moved either way the kernel's own
// acknowledgements are back. Both kinds of connection: one accepted, where
// we send the first block, and one we dialled, where the peer sends it.
TEST(ZVPeerSockTest, TheOpeningIsAcknowledgedAtOnceUntilABlockMoves)
{
    const ZVTorrentHash hash(reinterpret_cast<const unsigned char*>(testHash().data()));
    const std::vector<char> pid = ZVUtil_makeVector(testPeerId());
    for (const bool dialled : {false, true}) {
        SCOPED_TRACE(dialled ? "dialled by us" : "accepted");
        SockFixture f;
        const boost::shared_ptr<AnsweringRecorder> rec = boost::make_shared<AnsweringRecorder>();
        PeerAcceptor acceptor;
        tcp::socket dialledPeer(acceptor.io);
        tcp::socket* peer = &f.peer;
        if (dialled) {
            f.h.run([&] {
                boost::shared_ptr<ZVTcpChannel> c(new ZVTcpChannel(*f.h.core, boost::shared_ptr<ZVTcpSock>()));
                f.chan = c;
                f.sock.reset(new ZVPeerSock(c));
                f.sock->registerListener(rec);
                rec->sock = f.sock.get();
                rec->answerHandshake = false;
                f.sock->connect(ZVNetAddr(loopback(acceptor.port())));
            });
            ASSERT_TRUE(acceptor.accept(dialledPeer));
            ASSERT_TRUE(pollUntil([&] { return f.onCore<int>([&] { return rec->connects; }) == 1; }));
            f.h.run([&] { f.sock->sendHandShake(ZV_PROTOCOL_BITTORRENT, 19, hash, pid); });
            peer = &dialledPeer;
            ASSERT_EQ(68u, readAll(*peer, 68).size());
        } else {
            f.rec = rec;
            f.connectPeer();
            f.h.run([&] { rec->sock = f.sock.get(); });
        }
        auto quickAcks = [&] { return f.onCore<bool>([&] { return f.chan.lock()->getSock()->quickAck; }); };
        auto events = [&] { return f.onCore<size_t>([&] { return rec->events.size(); }); };
        boost::asio::write(*peer, boost::asio::buffer(handshakeBytes()));
        const size_t answer = (dialled ? 0 : 68) + 6 + 5;
        ASSERT_EQ(answer, readAll(*peer, answer).size());
        // The peer's extended handshake, then its interested: each one
        // acknowledged by the time it has been read.
        const std::string ext = wireMsg(ZV_PEER_MSG_EXTENSION, std::string(1, '\0') + "d1:md11:ut_metadatai1eee");
        boost::asio::write(*peer, boost::asio::buffer(ext));
        ASSERT_TRUE(pollUntil([&] { return events() == 3; }));
        EXPECT_EQ(0u, unacknowledged(*peer));
        boost::asio::write(*peer, boost::asio::buffer(wireMsg(ZV_PEER_MSG_INTERESTED)));
        ASSERT_TRUE(pollUntil([&] { return events() == 4; }));
        EXPECT_EQ(0u, unacknowledged(*peer));
        EXPECT_TRUE(quickAcks());

        const std::string block(16384, 'b');
        if (dialled) {
            boost::asio::write(*peer, boost::asio::buffer(wireMsg(ZV_PEER_MSG_PIECE, u32be(0) + u32be(0) + block)));
            ASSERT_TRUE(pollUntil([&] { return events() == 5; }));
        } else {
            const std::string head = u32be(9 + 16384) + std::string(1, ZV_PEER_MSG_PIECE) + u32be(0) + u32be(0);
            f.h.run([&] {
                f.sock->startSegmentedSend();
                f.sock->continueSegmentedSend(ZVByteRange(head));
                f.sock->continueSegmentedSend(ZVByteRange(block));
                f.sock->finishSegmentedSend();
            });
            ASSERT_EQ(head.size() + block.size(), readAll(*peer, head.size() + block.size()).size());
        }
        EXPECT_FALSE(quickAcks());
        EXPECT_EQ(0, f.closes());
    }
}

// What the handlers of one read write goes to the channel after the read,
// in the order written: nothing reaches the socket while the read is
// handled, a piece begun there still follows what was written before it,
// and a close on flush still sends it first.
TEST(ZVPeerSockTest, WritesOfOneReadGoOutTogetherInOrder)
{
    const std::string piece(3000, 'p');
    const std::string pieceHead = u32be(9 + 3000) + std::string(1, ZV_PEER_MSG_PIECE) + u32be(4) + u32be(0);
    const auto request = [](unsigned i, unsigned b) {
        return wireMsg(ZV_PEER_MSG_REQUEST, u32be(i) + u32be(b * 16384) + u32be(16384));
    };
    struct Case {
        const char* name;
        boost::function<void(ZVPeerSock&, unsigned)> answer;
        std::string want;
        bool closed;
    };
    const std::vector<Case> cases = {
        {"three requests per have",
         [](ZVPeerSock& s, unsigned i) {
             for (unsigned b = 0; b < 3; ++b)
                 s.sendRequest(i, b * 16384, 16384);
         },
         request(1, 0) + request(1, 1) + request(1, 2) + request(2, 0) + request(2, 1) + request(2, 2), false},
        {"a piece sent from the handler",
         [&](ZVPeerSock& s, unsigned i) {
             s.sendHave(i + 10);
             if (i != 2)
                 return;
             s.startSegmentedSend();
             s.continueSegmentedSend(ZVByteRange(pieceHead));
             s.sendHave(99);
             s.continueSegmentedSend(ZVByteRange(piece));
             s.finishSegmentedSend();
             s.sendHave(100);
         },
         wireMsg(ZV_PEER_MSG_HAVE, u32be(11)) + wireMsg(ZV_PEER_MSG_HAVE, u32be(12)) + pieceHead + piece +
             wireMsg(ZV_PEER_MSG_HAVE, u32be(99)) + wireMsg(ZV_PEER_MSG_HAVE, u32be(100)),
         false},
        {"a close on flush",
         [](ZVPeerSock& s, unsigned i) {
             s.sendRequest(i, 0, 16384);
             if (i == 2)
                 s.disconnectOnFlush();
         },
         request(1, 0) + request(2, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SockFixture f;
        const boost::shared_ptr<ReplyingRecorder> rec = boost::make_shared<ReplyingRecorder>();
        f.rec = rec;
        f.connectPeer();
        f.h.run([&] {
            rec->sock = f.sock.get();
            rec->answer = c.answer;
        });
        // Handshake and both haves in one write: one read on our side.
        f.send(handshakeBytes() + wireMsg(ZV_PEER_MSG_HAVE, u32be(1)) + wireMsg(ZV_PEER_MSG_HAVE, u32be(2)));
        ASSERT_EQ(c.want, readAll(f.peer, c.want.size()));
        const std::vector<uint64_t> written = f.onCore<std::vector<uint64_t> >([&] { return rec->written; });
        // Held while the read is handled (the close on flush lets the
        // second have's go at once).
        ASSERT_EQ(2u, written.size());
        if (c.want.find(pieceHead) == std::string::npos) {
            EXPECT_EQ(0u, written[0]);
        }
        if (!c.closed && c.want.find(pieceHead) == std::string::npos) {
            EXPECT_EQ(0u, written[1]);
        }
        if (c.closed) {
            EXPECT_TRUE(pollUntil([&] { return f.closes() == 1; }));
        }
        EXPECT_EQ(c.closed ? 1 : 0, f.closes());
    }
}

}  // namespace ZV_UNIT_ID
