/*
 * Tests ZVTcpChannel in both of its roles, opening a connection itself and wrapping a socket
 * accepted by a ZVTcpServ. Received bytes pass from the socket's chain to a recording listener
 * whose answer decides whether delivery goes on; after a refusal, or while no listener is set,
 * they wait until setReadable. Channel calls that send, receive or change state are made on the
 * core's thread, and the test thread acts as the remote peer and waits on the listener's Events.
 */
#include <gtest/gtest.h>

#include "ZVTcpChannel.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <string>

#include "ZVByteRange.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpServ.h"

namespace ZV_UNIT_ID {

using namespace zvtest;
using boost::posix_time::seconds;

namespace {

// Records channel events under one mutex, which also guards answer because the test thread changes
// it while the core thread may be in onData.
class ChanRec : public ZVChannelListener {
public:
    ChanRec() : answer(ZV_OK), connects(0), closes(0), dataCalls(0), closeResult(ZV_OK), sent(0) {}
    ZVResult onData(ZVBufChain& chain, unsigned long* hint) override
    {
        EXPECT_TRUE(hint != nullptr);
        boost::mutex::scoped_lock lock(events.mutex);
        ++dataCalls;
        const ZVResult r = answer;
        // Any other answer leaves the chain untouched, so the same bytes are offered again later;
        // dataCalls counts the refused call too.
        if (r == ZV_OK) {
            data += chain.str(0);
            chain.consume(chain.size());
        }
        events.notify();
        return r;
    }
    void onClose(ZVBufChain&, ZVResult why, const std::string&) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        ++closes;
        closeResult = why;
        events.notify();
    }
    ZVSocketStatus onBytesSent(uint32_t s, uint32_t) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        sent += s;
        events.notify();
        return ZV_SOCKET_CONTINUE;
    }
    void onConnect() override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        ++connects;
        events.notify();
    }
    void setAnswer(ZVResult r)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        answer = r;
    }
    template <class Pred> bool waitUntil(Pred pred, unsigned int timeoutMs = 5000)
    {
        return events.waitUntil(pred, timeoutMs);
    }

    Events events;
    ZVResult answer;
    int connects, closes, dataCalls;
    ZVResult closeResult;
    unsigned long sent;
    std::string data;
};

struct ChanFixture {
    ChanFixture() : h(true), rec(boost::make_shared<ChanRec>()) {}
    ~ChanFixture()
    {
        // The channel is destroyed before the server is released, both on the core's thread. h is
        // declared first and so destroyed last, which keeps the core alive throughout.
        h.run([this] {
            chan.reset();
            ZVTcpServ::release(serv);
        });
    }
    CoreHolder h;
    boost::shared_ptr<ChanRec> rec;
    boost::scoped_ptr<ZVTcpChannel> chan;
    boost::shared_ptr<ZVTcpServ> serv;
};

class WrapInChannel : public ZVTcpServListener {
public:
    explicit WrapInChannel(ChanFixture& f) : m_f(f) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override
    {
        // The channel is created without a listener, so early bytes have to wait. A second
        // connection would replace the channel of the first.
        m_f.chan.reset(new ZVTcpChannel(*m_f.h.core, sock));
        m_f.rec->events.notify();
    }

private:
    ChanFixture& m_f;
};

} // namespace

// An outgoing channel: connect, send, empty puts, counters and addresses;
// an onData answer other than ZV_OK stops delivery until setReadable, which
// hands over what already waits.
TEST(ZVTcpChannelConcurrencyTest, OutgoingChannelStopsUntilSetReadable)
{
    ChanFixture f;
    PeerAcceptor peer;
    const unsigned short port = peer.port();
    f.h.run([&] {
        f.chan.reset(new ZVTcpChannel(*f.h.core, boost::shared_ptr<ZVTcpSock>()));
        f.chan->connect(ZVNetAddr(loopback(port)), seconds(5), f.rec);
    });
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->connects == 1; }));

    // The starting values are the opposite of what is expected, so a call that never ran cannot
    // pass for a success.
    ZVResult emptyPut = ZV_FAILURE, emptyPutFlush = ZV_FAILURE, sendResult = ZV_FAILURE;
    uint64_t queuedAfterEmpty = 1;
    f.h.run([&] {
        emptyPut = f.chan->put(ZVByteRange());
        emptyPutFlush = f.chan->putFlush(ZVByteRange());
        queuedAfterEmpty = f.chan->bytesQueued();
        sendResult = f.chan->putFlush(ZVByteRange(std::string("ping")));
    });
    EXPECT_EQ(ZV_OK, emptyPut);
    EXPECT_EQ(ZV_OK, emptyPutFlush);
    EXPECT_EQ(0u, queuedAfterEmpty);
    EXPECT_EQ(ZV_OK, sendResult);
    EXPECT_EQ("ping", readAll(p, 4));

    f.rec->setAnswer(ZV_FAILURE);
    boost::asio::write(p, boost::asio::buffer(std::string("abc")));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->dataCalls == 1; }));
    boost::asio::write(p, boost::asio::buffer(std::string("def")));
    // Here the time-out is the passing result: for 200 ms the refused listener must not be called
    // again, although "def" has been sent.
    EXPECT_FALSE(f.rec->waitUntil([&] { return f.rec->dataCalls > 1; }, 200));

    f.rec->setAnswer(ZV_OK);
    std::string atOnce;
    f.h.run([&] {
        f.chan->setReadable(true);
        // Reads "abc" and not "abcdef", which shows that the channel had not passed on "def" while
        // stopped; it follows once reading resumes.
        atOnce = f.rec->data;   // delivered inside the call, without new bytes
    });
    EXPECT_EQ("abc", atOnce);
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->data == "abcdef"; }));

    uint64_t sent = 0, received = 0;
    ZVNetAddr mine, theirs;
    f.h.run([&] {
        sent = f.chan->bytesSent();
        received = f.chan->bytesReceived();
        mine = f.chan->getMyAddr();
        theirs = f.chan->getPeerAddr();
    });
    // Four bytes for "ping" and six for "abc" plus "def"; the bytes offered twice are counted
    // once, and the empty puts add nothing.
    EXPECT_EQ(4u, sent);
    EXPECT_EQ(6u, received);
    EXPECT_EQ(port, theirs.port);
    // The channel's own port is the one the peer sees as remote, so the two ends confirm each
    // other.
    EXPECT_EQ(p.remote_endpoint().port(), mine.port);
    EXPECT_EQ(PROTOCOL_TYPE_TCP, f.chan->getProtocolType());
    EXPECT_TRUE(f.chan->localRatePossible());

    // Disconnect on flush: the peer gets the bytes, then the orderly end.
    f.h.run([&] {
        f.chan->putn("bye", 3);
        f.chan->flush();
        // Asked for after the data is queued, so the close waits for "bye" to go out. Reading p to
        // its end then yields just those three bytes, as "ping" was read earlier.
        f.chan->disconnectOnFlush();
    });
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->closes == 1; }));
    EXPECT_EQ(ZV_OK, f.rec->closeResult);
    f.h.run([&] { f.chan.reset(); });
    EXPECT_EQ("bye", readAll(p));
}

// A channel over an accepted socket: bytes that arrive before the owner sets
// its listener wait in the chain and are delivered by setReadable; the
// peer's close is forwarded.
TEST(ZVTcpChannelConcurrencyTest, AcceptedSocketWaitsForItsListener)
{
    ChanFixture f;
    f.h.run([&] { f.serv.reset(new ZVTcpServ(*f.h.core, loopback(0), boost::make_shared<WrapInChannel>(f))); });
    uint16_t port = 0;
    f.h.run([&] { port = f.serv->getPort(); });
    boost::asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback(port));
    boost::asio::write(client, boost::asio::buffer(std::string("early")));
    // Wait until the accepted socket has read the early bytes (no listener yet).
    ASSERT_TRUE(pollUntil([&] {
        uint64_t n = 0;
        // chan is empty until the server has accepted the client, which counts as 0 here; 5 is the
        // length of "early".
        f.h.run([&] { n = f.chan ? f.chan->bytesReceived() : 0; });
        return n == 5;
    }));
    EXPECT_EQ(0, f.rec->dataCalls);
    f.h.run([&] {
        // The listener must be set first, since setReadable delivers the waiting bytes before it
        // returns. That is why data can be compared right after run.
        f.chan->listener = f.rec;
        f.chan->setReadable(true);
    });
    EXPECT_EQ("early", f.rec->data);
    // Closes just the sending direction, which the channel sees as an orderly end and reports as
    // ZV_OK.
    client.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->closes == 1; }));
    EXPECT_EQ(ZV_OK, f.rec->closeResult);
}

// A failure reaches the channel listener unchanged: a refused connect after
// resolving the name through the queue.
TEST(ZVTcpChannelConcurrencyTest, FailuresAreForwarded)
{
    ChanFixture f;
    unsigned short closed;
    {
        boost::asio::io_context io;
        tcp::acceptor a(io, loopback(0));
        // The acceptor finds a free port and gives it up at the end of the block, so nothing
        // listens there and the connect is refused.
        closed = a.local_endpoint().port();
    }
    f.h.run([&] {
        f.chan.reset(new ZVTcpChannel(*f.h.core, boost::shared_ptr<ZVTcpSock>()));
        f.chan->resolveConnect("127.0.0.1", closed, seconds(5), f.rec);
    });
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->closes == 1; }));
    EXPECT_EQ(ZV_FAILURE, f.rec->closeResult);
    EXPECT_EQ(0, f.rec->connects);
}

}  // namespace ZV_UNIT_ID
