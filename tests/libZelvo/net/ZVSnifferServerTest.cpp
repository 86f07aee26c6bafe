/*
 * Drives a ZVSnifferServer through real loopback connections, with blocking peers on the test
 * thread and the server on the core's thread. A peer's first byte goes to the registered
 * predicates; the protocol that claims it gets the socket, attaches a recording listener and
 * pushes the bytes already read into it. The tests then watch two things: what those listeners
 * recorded, guarded by each Events mutex, and how many connections are still undecided, which is
 * asked on the core's thread. Server and sockets are created and released inside holder.run, so
 * the fixture clears them before the core goes away.
 */
#include "ZVSnifferServer.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ZVResultException.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpSock.h"

namespace ZV_UNIT_ID {

using boost::asio::ip::tcp;
using namespace zvtest;

namespace {

// A protocol server as the sniffer sees it: claims the bytes it is given,
// keeps every socket it takes with a recording listener, and offers the
// socket's bytes to that listener the way the real servers do.
class FakeProtocol {
public:
    FakeProtocol(const std::string& firstBytes, const std::string& name) : m_firstBytes(firstBytes), m_name(name) {}

    // The search covers the characters of the string and not its terminator, so a NUL byte is
    // claimed by neither fixture protocol; the "NUL" case below depends on this.
    bool test(char c) const { return m_firstBytes.find(c) != std::string::npos; }
    // Keeping sock in socks is what holds the connection open after the hand-over. The new entry
    // in recs is announced before the listener is attached and fed, so a test that sees recs grow
    // must still wait on that listener before it looks at data.
    ZVSocketStatus take(const boost::shared_ptr<ZVTcpSock>& sock)
    {
        boost::shared_ptr<RecListener> rec(new RecListener());
        {
            boost::mutex::scoped_lock lock(events.mutex);
            socks.push_back(sock);
            recs.push_back(rec);
            events.notify();
        }
        // The listener has to be in place before pushData, because the bytes read while sniffing,
        // the deciding first byte among them, are delivered by that call.
        sock->listener = rec;
        return sock->pushData();
    }
    void registerWith(ZVSnifferServer& sniffer)
    {
        // Both callbacks hold this as a plain pointer, so the object must still exist whenever the
        // sniffer calls them.
        sniffer.registerSniffer(boost::bind(&FakeProtocol::test, this, boost::placeholders::_1),
                                boost::bind(&FakeProtocol::take, this, boost::placeholders::_1));
    }
    size_t taken()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return recs.size();
    }
    // Returns a shared pointer copied under the lock, so the caller can go on using the listener
    // while the core thread appends to recs. An index not yet reached throws from at().
    boost::shared_ptr<RecListener> rec(size_t i)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return recs.at(i);
    }
    // Core thread only.
    void drop() { socks.clear(); }

    // Its mutex guards recs. A predicate given to events.waitUntil runs with that mutex held and
    // therefore reads recs directly; calling taken() or rec() there would lock a non-recursive
    // mutex twice.
    Events events;
    std::string m_firstBytes;
    std::string m_name;
    std::vector<boost::shared_ptr<ZVTcpSock> > socks;
    std::vector<boost::shared_ptr<RecListener> > recs;
};

class ZVSnifferServerTest : public ::testing::Test {
protected:
    // The core runs without a connection queue. "GPH" covers GET, POST, PUT and HEAD by their
    // first letters, and the byte 3 opens the RTMP case.
    ZVSnifferServerTest() : holder(false), http("GPH", "http"), rtmp("\x03", "rtmp") {}
    ~ZVSnifferServerTest() override
    {
        // The kept sockets and the server are released on the core's thread while it still runs.
        // Left to member destruction, they would be destroyed on the test thread instead.
        holder.run([this] {
            http.drop();
            rtmp.drop();
            sniffer.reset();
        });
    }

    // Port 0 lets the system pick a free port, which is read back for connect(). Since run waits
    // for the lambda, port is set when start returns. The order http, then rtmp matters to the
    // test about competing protocols.
    void start(unsigned int timeoutMs = ZVSnifferServer::FIRST_BYTE_TIMEOUT_MS,
               size_t maxPending = ZVSnifferServer::MAX_PENDING,
               unsigned int silentFloorMs = ZVSnifferServer::SILENT_FLOOR_MS)
    {
        holder.run([&] {
            sniffer.reset(new ZVSnifferServer(*holder.core, loopback(0), timeoutMs, maxPending, silentFloorMs));
            http.registerWith(*sniffer);
            rtmp.registerWith(*sniffer);
            port = sniffer->getPort();
        });
    }
    size_t pending()
    {
        size_t n = 0;
        // The count is a snapshot taken on the core's thread; tests that expect a change wrap this
        // in pollUntil. Capturing n by reference works because run returns after the lambda has
        // finished.
        holder.run([&] { n = sniffer->pendingCount(); });
        return n;
    }
    // A blocking connect can return once the kernel has completed the handshake, before the server
    // has accepted the socket, so tests that need it accepted poll pending() afterwards.
    void connect(tcp::socket& s) { s.connect(loopback(port)); }

    CoreHolder holder;
    FakeProtocol http;
    FakeProtocol rtmp;
    boost::scoped_ptr<ZVSnifferServer> sniffer;
    unsigned short port = 0;
    boost::asio::io_context io;
};

// The peer sees the connection end: EOF or a reset, without a byte.
bool closedWithoutAnswer(tcp::socket& s)
{
    char c;
    boost::system::error_code ec;
    const size_t n = s.read_some(boost::asio::buffer(&c, 1), ec);
    // A byte received makes n 1 and the result false. A reset counts as well as EOF, since closing
    // a socket that still holds unread input commonly resets the connection.
    return n == 0 && ec;
}

// The same, seen without waiting for it (the fake protocols never write).
bool endedByServer(tcp::socket& s)
{
    char c;
    boost::system::error_code ec;
    // Non-blocking mode lasts for this one read: would_block then means the connection is still
    // open, and a read that yields a byte leaves ec clear, so both give false.
    s.non_blocking(true);
    s.read_some(boost::asio::buffer(&c, 1), ec);
    s.non_blocking(false);
    return ec && ec != boost::asio::error::would_block;
}

} // namespace

TEST_F(ZVSnifferServerTest, HandsEachConnectionToTheProtocolOfItsFirstByte)
{
    start();
    struct Case {
        const char* name;
        std::string bytes;
        FakeProtocol* to;  // null: dropped unanswered
    };
    // Only the first byte decides: POST and PUT share 'P', while 'g', 'O', 'D', 'T' and 'C' belong
    // to nobody. The RTMP case sends 1 + 1536 = 1537 bytes, so its delivery may take several
    // reads. The NUL case needs the counted constructor, because a literal would give an empty
    // string.
    const Case cases[] = {
        {"GET", "GET / HTTP/1.1\r\n\r\n", &http},
        {"POST", "POST / HTTP/1.1\r\n\r\n", &http},
        {"PUT", "PUT / HTTP/1.1\r\n\r\n", &http},
        {"RTMP C0+C1", std::string("\x03") + std::string(1536, 'x'), &rtmp},
        {"lower-case get", "get / HTTP/1.1\r\n\r\n", nullptr},
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", &http},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", nullptr},
        {"DELETE", "DELETE / HTTP/1.1\r\n\r\n", nullptr},
        {"TRACE", "TRACE / HTTP/1.1\r\n\r\n", nullptr},
        {"CONNECT", "CONNECT a:1 HTTP/1.1\r\n\r\n", nullptr},
        {"NUL", std::string(1, '\0'), nullptr},
        {"high byte", "\xff", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The protocols keep their records across cases, so each case compares with the counts at
        // its start.
        const size_t httpBefore = http.taken(), rtmpBefore = rtmp.taken();
        tcp::socket s(io);
        connect(s);
        boost::asio::write(s, boost::asio::buffer(c.bytes));
        if (!c.to) {
            EXPECT_TRUE(closedWithoutAnswer(s));
            EXPECT_EQ(httpBefore, http.taken());
            EXPECT_EQ(rtmpBefore, rtmp.taken());
            continue;
        }
        FakeProtocol& other = c.to == &http ? rtmp : http;
        const size_t otherBefore = c.to == &http ? rtmpBefore : httpBefore;
        const size_t before = c.to == &http ? httpBefore : rtmpBefore;
        // The new record has index before, the old size: with two earlier HTTP connections the
        // wait is for size 3 and rec(2) is examined.
        ASSERT_TRUE(c.to->events.waitUntil([&] { return c.to->recs.size() == before + 1; }));
        EXPECT_EQ(otherBefore, other.taken());
        // The taker gets the stream from its very first byte, and what the
        // peer sends later reaches its listener too.
        boost::shared_ptr<RecListener> rec = c.to->rec(before);
        // Waiting for the first bytes before writing "more" makes sure that the later text arrives
        // after the hand-over and tests continued delivery, not the initial push.
        EXPECT_TRUE(rec->waitUntil([&] { return rec->data.size() >= c.bytes.size(); }));
        boost::asio::write(s, boost::asio::buffer(std::string("more")));
        EXPECT_TRUE(rec->waitUntil([&] { return rec->data == c.bytes + "more"; })) << rec->received();
    }
    EXPECT_EQ(0u, pending());
}

TEST_F(ZVSnifferServerTest, FirstRegisteredProtocolWinsAByteTwoWouldTake)
{
    FakeProtocol also("G", "also");
    start();
    // Registered after http and rtmp, so http, which also claims 'G', is asked first.
    holder.run([&] { also.registerWith(*sniffer); });
    tcp::socket s(io);
    connect(s);
    boost::asio::write(s, boost::asio::buffer(std::string("G")));
    ASSERT_TRUE(http.events.waitUntil([&] { return http.recs.size() == 1; }));
    EXPECT_EQ(0u, also.taken());
    // Had this protocol taken a socket, it would have to be released on the core's thread before
    // the local object goes away.
    holder.run([&] { also.drop(); });
}

TEST_F(ZVSnifferServerTest, ManyPendingConnectionsAreDecidedInTheOrderTheirBytesArrive)
{
    start();
    const int n = 8;
    std::vector<boost::shared_ptr<tcp::socket> > socks;
    for (int i = 0; i < n; ++i) {
        socks.push_back(boost::make_shared<tcp::socket>(io));
        connect(*socks.back());
    }
    // All eight must be waiting before the first byte is sent; otherwise some could be decided on
    // arrival and the order would prove nothing.
    ASSERT_TRUE(pollUntil([&] { return pending() == static_cast<size_t>(n); }));
    // Last connected speaks first; each one's bytes name it.
    for (int i = n - 1; i >= 0; --i) {
        const std::string msg = "G" + std::to_string(i);
        boost::asio::write(*socks[i], boost::asio::buffer(msg));
        // For i = 7, the first to speak, one record is expected and its index is 0; for i = 0
        // eight are expected and the index is 7.
        ASSERT_TRUE(http.events.waitUntil([&] { return http.recs.size() == static_cast<size_t>(n - i); }));
        boost::shared_ptr<RecListener> rec = http.rec(n - 1 - i);
        EXPECT_TRUE(rec->waitUntil([&] { return rec->data == msg; })) << rec->received();
    }
    EXPECT_EQ(0u, pending());
}

TEST_F(ZVSnifferServerTest, ConnectionClosedBeforeItsFirstByteIsForgotten)
{
    start();
    {
        tcp::socket s(io);
        connect(s);
        // Without this wait the later check for zero could pass before the server had even
        // accepted the connection.
        ASSERT_TRUE(pollUntil([&] { return pending() == 1; }));
    }
    EXPECT_TRUE(pollUntil([&] { return pending() == 0; }));
    EXPECT_EQ(0u, http.taken());
    EXPECT_EQ(0u, rtmp.taken());
}

TEST_F(ZVSnifferServerTest, SilentConnectionsAreClosedAfterTheFirstByteLimit)
{
    start(200);
    tcp::socket silent(io);
    connect(silent);
    // This read blocks until the server closes the socket, so it also waits out the 200 ms limit.
    EXPECT_TRUE(closedWithoutAnswer(silent));
    EXPECT_TRUE(pollUntil([&] { return pending() == 0; }));

    // A connection handed over keeps no limit of the sniffer's.
    tcp::socket talker(io);
    connect(talker);
    boost::asio::write(talker, boost::asio::buffer(std::string("G")));
    ASSERT_TRUE(http.events.waitUntil([&] { return http.recs.size() == 1; }));
    boost::shared_ptr<RecListener> rec = http.rec(0);
    boost::shared_ptr<ZVTcpSock> taken;
    // The extra reference is taken here and dropped on the core's thread at the end, so the test
    // thread never releases the last one.
    holder.run([&] { taken = http.socks.at(0); });
    holder.run([&] { EXPECT_EQ(0, taken->readTimeout.total_milliseconds()); });
    EXPECT_EQ(0, rec->closes);
    holder.run([&] { taken.reset(); });
}

TEST_F(ZVSnifferServerTest, AFullWaitingRoomDropsTheConnectionThatWaitedLongest)
{
    start(ZVSnifferServer::FIRST_BYTE_TIMEOUT_MS, 3);
    std::vector<boost::shared_ptr<tcp::socket> > socks;
    for (int i = 0; i < 5; ++i) {
        socks.push_back(boost::make_shared<tcp::socket>(io));
        // With a bound of 3 the expected counts are 1, 2, 3, 3, 3: the fourth and fifth arrivals
        // push out the first and second.
        connect(*socks.back());
        // Each waits its turn, so acceptance order is connection order.
        ASSERT_TRUE(pollUntil([&] { return pending() == std::min<size_t>(i + 1, 3); }));
    }
    EXPECT_TRUE(closedWithoutAnswer(*socks[0]));
    EXPECT_TRUE(closedWithoutAnswer(*socks[1]));
    // The three newest still get through.
    for (int i = 2; i < 5; ++i)
        boost::asio::write(*socks[i], boost::asio::buffer(std::string("P")));
    EXPECT_TRUE(http.events.waitUntil([&] { return http.recs.size() == 3; }));
}

TEST_F(ZVSnifferServerTest, ABurstBeyondTheBoundIsServedWholeWhenItsBytesComeBeforeTheFloor)
{
    // The sockets are accepted before their bytes come, as when many
    // clients connect at once and each writes a moment later: none of them
    // is silent, and none may be closed for it. The floor is far away, so
    // only a wrongly dropped socket can fail this, never a slow machine.
    const size_t bound = 4;
    const int n = 24;
    start(ZVSnifferServer::FIRST_BYTE_TIMEOUT_MS, bound, 8000);
    std::vector<boost::shared_ptr<tcp::socket> > socks;
    for (int i = 0; i < n; ++i) {
        socks.push_back(boost::make_shared<tcp::socket>(io));
        connect(*socks.back());
    }
    // With 24 clients connected the count stands at 4, so the other 20 are not yet counted as
    // pending.
    ASSERT_TRUE(pollUntil([&] { return pending() == bound; }));
    for (int i = 0; i < n; ++i)
        boost::asio::write(*socks[i], boost::asio::buffer("G" + std::to_string(i)));
    // Until every one is taken or one of them is closed unanswered.
    size_t ended = 0;
    // pollUntil holds no lock, so the predicate may call taken(). Stopping at the first closed
    // socket lets the next assertion report a drop instead of a time-out.
    ASSERT_TRUE(pollUntil(
        [&] {
            for (const boost::shared_ptr<tcp::socket>& s : socks)
                ended += endedByServer(*s) ? 1 : 0;
            return ended > 0 || http.taken() == static_cast<size_t>(n);
        },
        20000));
    ASSERT_EQ(0u, ended) << "closed unanswered; " << http.taken() << " of " << n << " taken";
    ASSERT_EQ(static_cast<size_t>(n), http.taken());
    // Each taker got its own socket's bytes, whole.
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) {
        // Index i is the order of taking, which need not be the order of connecting, so both lists
        // are sorted before the comparison. The sort is textual on both sides ("G10" before "G2").
        boost::shared_ptr<RecListener> rec = http.rec(i);
        EXPECT_TRUE(rec->waitUntil([&] { return rec->data.size() >= 2; }));
        got.push_back(rec->received());
        EXPECT_EQ(0, rec->closes);
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i)
        want.push_back("G" + std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
    EXPECT_EQ(0u, pending());
}

TEST_F(ZVSnifferServerTest, SilentSocketsAtTheBoundGiveWayToARealClientAfterTheFloor)
{
    const unsigned int floorMs = 300;
    start(ZVSnifferServer::FIRST_BYTE_TIMEOUT_MS, 3, floorMs);
    // Read before the first connect, so the measured time includes the whole wait of the oldest
    // silent socket and cannot fall short of it.
    const std::chrono::steady_clock::time_point before = std::chrono::steady_clock::now();
    std::vector<boost::shared_ptr<tcp::socket> > silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(boost::make_shared<tcp::socket>(io));
        connect(*silent.back());
    }
    ASSERT_TRUE(pollUntil([&] { return pending() == 3; }));
    tcp::socket real(io);
    connect(real);
    boost::asio::write(real, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    ASSERT_TRUE(http.events.waitUntil([&] { return http.recs.size() == 1; }));
    const long long waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    // Not before the oldest silent one had waited the floor, and then it
    // is the one that went.
    EXPECT_GE(waitedMs, static_cast<long long>(floorMs));
    EXPECT_TRUE(closedWithoutAnswer(*silent[0]));
    // Three silent sockets less the one closed leave two; the real client has been handed over and
    // no longer counts. The next newcomer makes three, which is within the bound.
    EXPECT_EQ(2u, pending());
    // The room it left takes the next newcomer at once.
    tcp::socket next(io);
    connect(next);
    boost::asio::write(next, boost::asio::buffer(std::string("P")));
    EXPECT_TRUE(http.events.waitUntil([&] { return http.recs.size() == 2; }));
}

TEST_F(ZVSnifferServerTest, TakerThatKeepsNothingLeavesTheSocketClosed)
{
    holder.run([&] {
        sniffer.reset(new ZVSnifferServer(*holder.core, loopback(0)));
        // This taker reports success but stores no reference to the socket. The test expects the
        // sniffer to keep none either, so the connection ends when the call is over. The fixture's
        // protocols are left unregistered because they would hold the socket.
        sniffer->registerSniffer([](char c) { return c == 'G'; },
                                 [](const boost::shared_ptr<ZVTcpSock>&) { return ZV_SOCKET_CONTINUE; });
        port = sniffer->getPort();
    });
    tcp::socket s(io);
    connect(s);
    boost::asio::write(s, boost::asio::buffer(std::string("GET")));
    EXPECT_TRUE(closedWithoutAnswer(s));
}

TEST(ZVSnifferServerSetupTest, ListenerThatCannotBindThrows)
{
    CoreHolder holder(false);
    holder.run([&] {
        // An address this machine does not have.
        EXPECT_THROW(ZVSnifferServer(*holder.core, tcp::endpoint(boost::asio::ip::make_address_v4("10.255.255.1"), 1)),
                     ZVResultException);
    });
}

}  // namespace ZV_UNIT_ID
