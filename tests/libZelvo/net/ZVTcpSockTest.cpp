#include <gtest/gtest.h>

#include "ZVTcpSock.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
#include <string>
#include <vector>

#include "ZVBuf.h"
#include "ZVBufPool.h"
#include "ZVByteRange.h"
#include "ZVNamespaceTestSupport.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpSockConnectable.h"

namespace ZV_UNIT_ID {

using namespace zvtest;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

namespace {

// A port on 127.0.0.1 that nothing listens on.
unsigned short closedPort()
{
    boost::asio::io_context io;
    tcp::acceptor a(io, loopback(0));
    const unsigned short p = a.local_endpoint().port();
    a.close();
    return p;
}

struct SockFixture {
    explicit SockFixture(bool withQueue) : h(withQueue), rec(boost::make_shared<RecListener>())
    {
        rec->core = h.core.get();
    }
    ~SockFixture()
    {
        h.run([this] { sock.reset(); });
    }
    void connect(unsigned short port, boost::function<void(ZVSockBase&)> setup = boost::function<void(ZVSockBase&)>())
    {
        h.run([this, port, setup] {
            sock.reset(new ZVTcpSock(*h.core, rec));
            if (setup)
                setup(*sock);
            sock->connect(loopback(port), seconds(5), ZVConnQueue::TypeNormal, anyEndpoint());
        });
    }
    uint64_t received()
    {
        uint64_t n = 0;
        h.run([this, &n] { n = sock ? sock->bytesReceived : 0; });
        return n;
    }

    CoreHolder h;
    boost::shared_ptr<RecListener> rec;
    boost::shared_ptr<ZVSockBase> sock;
};

enum PeerAction { PeerFin, PeerReset, NoPeer, PeerSilent, EmptyDisconnectOnFlush };

struct CloseCase {
    const char* name;
    PeerAction action;
    bool viaQueue;
    ZVResult want;
};

} // namespace

// Every way a socket ends reaches the owner as one onClose with the right
// code; the owner destroys the socket inside it, as real owners do.
TEST(ZVTcpSockConcurrencyTest, CloseResultsAgainstARealPeer)
{
    const CloseCase cases[] = {
        {"orderly FIN", PeerFin, true, ZV_OK},
        {"orderly FIN, direct connect", PeerFin, false, ZV_OK},
        {"reset with SO_LINGER 0", PeerReset, true, ZV_FAILURE},
        {"connection refused", NoPeer, true, ZV_FAILURE},
        {"read time-out", PeerSilent, true, ZV_ERR_TIMEOUT},
        {"disconnect-on-flush with nothing queued", EmptyDisconnectOnFlush, true, ZV_ERR_TIMEOUT},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        SockFixture f(c.viaQueue);
        f.rec->holder = &f.sock;
        PeerAcceptor peer;
        const unsigned short port = c.action == NoPeer ? closedPort() : peer.port();
        f.connect(port, [&c](ZVSockBase& s) {
            if (c.action == PeerSilent)
                s.readTimeout = milliseconds(150);
        });
        tcp::socket p(peer.io);
        if (c.action != NoPeer) {
            ASSERT_TRUE(peer.accept(p));
            ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->connects == 1; }));
        }
        switch (c.action) {
        case PeerFin:
            boost::asio::write(p, boost::asio::buffer(std::string("hello")));
            p.shutdown(tcp::socket::shutdown_send);
            break;
        case PeerReset:
            p.set_option(boost::asio::socket_base::linger(true, 0));
            p.close();
            break;
        case EmptyDisconnectOnFlush:
            f.h.run([&f] { f.sock->markDisconnectOnFlush(); });
            break;
        default:
            break;
        }
        ASSERT_TRUE(f.rec->waitClosed());
        EXPECT_EQ(c.want, f.rec->closeResult);
        EXPECT_EQ(1, f.rec->closes);
        EXPECT_EQ(1, f.rec->starts);
        EXPECT_EQ(c.action == NoPeer ? 0 : 1, f.rec->connects);
        if (c.action == PeerFin) {
            EXPECT_EQ("hello", f.rec->received());
        }
        bool gone = false;
        f.h.run([&] { gone = !f.sock; });
        EXPECT_TRUE(gone);
        EXPECT_EQ(0, f.rec->offCore);
    }
}

// An owner that keeps its socket after onClose hears nothing more: the read
// still in flight when the time-out fired ends without a second report.
TEST(ZVTcpSockConcurrencyTest, NoSecondCloseAfterTimeout)
{
    SockFixture f(true);
    PeerAcceptor peer;
    f.connect(peer.port(), [](ZVSockBase& s) { s.readTimeout = milliseconds(100); });
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    ASSERT_TRUE(f.rec->waitClosed());
    EXPECT_EQ(ZV_ERR_TIMEOUT, f.rec->closeResult);
    boost::asio::write(p, boost::asio::buffer(std::string("late")));
    p.close();
    EXPECT_FALSE(f.rec->waitUntil([&] { return f.rec->closes > 1 || f.rec->dataCalls > 0; }, 300));
    f.h.run([&f] { f.sock->flush(); f.sock->setReadable(true); });
    EXPECT_EQ(1, f.rec->closes);
}

// 20,000 flushed bytes with disconnect-on-flush arrive whole, in writes of
// at most 8192 bytes, and the close that follows is orderly.
TEST(ZVTcpSockConcurrencyTest, DisconnectOnFlushSendsEverythingThenOk)
{
    SockFixture f(true);
    f.rec->holder = &f.sock;
    PeerAcceptor peer;
    std::string payload(20000, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 23);
    f.connect(peer.port(), [&payload](ZVSockBase& s) {
        // Queued and flushed before the connection stands: sent once it does.
        s.putFlush(ZVByteRange(payload));
        s.markDisconnectOnFlush();
    });
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    EXPECT_EQ(payload, readAll(p));
    ASSERT_TRUE(f.rec->waitClosed());
    EXPECT_EQ(ZV_OK, f.rec->closeResult);
    EXPECT_EQ(20000u, f.rec->totalSent);
    EXPECT_LE(f.rec->maxSent, 8192u);
    EXPECT_GE(f.rec->sentCalls, 3);
}

// With a write size above one I/O buffer a write gathers several of the
// chain's buffers: 3 MiB in 60 parts, shared and copied ones mixed, arrive
// whole and in order, no write exceeds the size and some exceed 8 KiB.
TEST(ZVTcpSockConcurrencyTest, GatheredWritesSendTheChainWholeWithinTheWriteSize)
{
    SockFixture f(true);
    f.rec->holder = &f.sock;
    PeerAcceptor peer;
    std::vector<std::string> parts;
    std::string payload;
    for (size_t i = 0; parts.size() < 60; ++i) {
        std::string part((i * 7919) % 104857 + 1, '\0');
        for (size_t k = 0; k < part.size(); ++k)
            part[k] = static_cast<char>((k * 31 + i) % 251);
        parts.push_back(part);
        payload += part;
    }
    const unsigned long limit = 256 * 1024;
    f.connect(peer.port(), [&](ZVSockBase& s) {
        s.maxWriteSize = limit;
        for (size_t i = 0; i < parts.size(); ++i) {
            boost::shared_ptr<ZVBuf> b(new ZVBuf(parts[i].data(), static_cast<uint32_t>(parts[i].size())));
            if (i % 2 == 0)
                s.writeChain.add(b);
            else
                s.put(b);
        }
        s.flush();
        s.markDisconnectOnFlush();
    });
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    const std::string got = readAll(p);
    EXPECT_EQ(payload.size(), got.size());
    EXPECT_TRUE(payload == got);
    ASSERT_TRUE(f.rec->waitClosed());
    EXPECT_EQ(ZV_OK, f.rec->closeResult);
    EXPECT_EQ(payload.size(), f.rec->totalSent);
    EXPECT_LE(f.rec->maxSent, limit);
    EXPECT_GT(f.rec->maxSent, 8192u);
}

namespace {

// Takes only whole records from the chain, as a message parser does, so the
// tail of each read waits in the chain while the next reads land.
class RecordListener : public RecListener {
public:
    explicit RecordListener(uint32_t record) : m_record(record) {}
    ZVSocketStatus onData(ZVBufChain& chain) override
    {
        const uint32_t whole = chain.size() / m_record * m_record;
        note([&] {
            ++dataCalls;
            data += chain.str(0).substr(0, whole);
        });
        chain.consume(whole);
        return ZV_SOCKET_CONTINUE;
    }

private:
    const uint32_t m_record;
};

}  // namespace

// Reads of every size, from one byte to many read buffers, arrive in order
// and unchanged; the bytes a parser leaves in the chain are never written
// over by the reads after them, nor by a bulk read buffer that went back to
// the pool and came out again for a later read while the chain still held
// the tail of the earlier one.
TEST(ZVTcpSockConcurrencyTest, ReadsKeepTheBytesWaitingInTheChain)
{
    SockFixture f(true);
    boost::shared_ptr<RecordListener> rec(new RecordListener(1000));
    rec->core = f.h.core.get();
    f.rec = rec;
    PeerAcceptor peer;
    std::string payload;
    const size_t sizes[] = {1, 999, 2047, 2048, 8191, 8192, 8193, 16397, 100000, 3, 300000, 262145, 1 << 20, 5};
    std::vector<std::string> writes;
    for (size_t round = 0; round < 6; ++round)
        for (size_t n : sizes) {
            std::string w(n, '\0');
            for (size_t k = 0; k < n; ++k)
                w[k] = static_cast<char>((payload.size() + k) * 131 % 251);
            payload += w;
            writes.push_back(w);
        }
    payload.resize(payload.size() / 1000 * 1000);
    f.connect(peer.port());
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    for (const std::string& w : writes)
        boost::asio::write(p, boost::asio::buffer(w));
    ASSERT_TRUE(rec->waitUntil([&] { return rec->data.size() >= payload.size(); }, 20000));
    EXPECT_EQ(payload.size(), rec->data.size());
    EXPECT_TRUE(payload == rec->data.substr(0, payload.size()));
}

// A connection that brought a bulk stream and now waits for more holds no
// bulk buffer: its wait uses the socket's own I/O buffer, so nothing goes
// back to the shared pool when the socket is dropped. (Waiting in a buffer of
// its last read's size, a thousand quiet connections held a quarter megabyte
// each.) The pool is emptied first so that a buffer given back would not be
// freed past its limit and go unseen.
TEST(ZVTcpSockConcurrencyTest, ASocketWaitingAfterABulkStreamHoldsNoBulkBuffer)
{
    std::vector<boost::shared_ptr<ZVBuf> > drained;
    for (uint32_t len = ZVBufPool::MIN_POOLED; len <= 64u * 1024 * 1024 && ZVBufPool::idleBytes() > 0; len *= 2)
        for (size_t idle = ZVBufPool::idleBytes(); idle > 0; idle = ZVBufPool::idleBytes()) {
            drained.push_back(ZVBufPool::get(len));
            if (ZVBufPool::idleBytes() == idle) {
                drained.pop_back();
                break;
            }
        }
    // Held to the end: given back, they would fill the pool again.
    ASSERT_EQ(0u, ZVBufPool::idleBytes());
    SockFixture f(true);
    boost::shared_ptr<RecordListener> rec(new RecordListener(1));
    rec->core = f.h.core.get();
    f.rec = rec;
    PeerAcceptor peer;
    f.connect(peer.port());
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    const std::string bulk(3 << 20, 'b');
    boost::asio::write(p, boost::asio::buffer(bulk));
    ASSERT_TRUE(rec->waitUntil([&] { return rec->data.size() >= bulk.size(); }, 20000));
    // The read that handed the listener the last bytes gives its buffer
    // back as its completion returns, after the listener has them: tasks
    // queued behind it run once it has.
    f.h.run([] {});
    f.h.run([] {});
    // The bulk reads' buffers went back once the listener had consumed them.
    const size_t idleWhileWaiting = ZVBufPool::idleBytes();
    EXPECT_GT(idleWhileWaiting, 0u);
    ASSERT_LT(idleWhileWaiting + (1u << 20), ZVBufPool::MAX_IDLE_BYTES);
    f.h.run([&f] { f.sock.reset(); });
    // The cancelled read's completion has run by the time a later task does.
    f.h.run([] {});
    f.h.run([] {});
    EXPECT_EQ(idleWhileWaiting, ZVBufPool::idleBytes());
    EXPECT_TRUE(bulk == rec->data);
}

// A socket dropped while a gathered write waits on a peer that does not
// read: the bytes under way stay alive until the write ends, and the peer
// gets an unbroken prefix of what was queued.
TEST(ZVTcpSockConcurrencyTest, SocketDroppedDuringAGatheredWriteLeavesAPrefix)
{
    SockFixture f(true);
    PeerAcceptor peer;
    std::string payload(8 * 1024 * 1024, '\0');
    for (size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<char>((k * 13) % 253);
    f.connect(peer.port(), [&](ZVSockBase& s) {
        s.maxWriteSize = 1024 * 1024;
        for (size_t at = 0; at < payload.size(); at += 512 * 1024)
            s.writeChain.add(boost::shared_ptr<ZVBuf>(new ZVBuf(payload.data() + at, 512 * 1024)));
        s.flush();
    });
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    // Some bytes went: the connection stands and writing has begun.
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->sentCalls > 0; }));
    f.h.run([&] { f.sock.reset(); });
    const std::string got = readAll(p);
    EXPECT_LT(got.size(), payload.size());
    EXPECT_TRUE(payload.compare(0, got.size(), got) == 0);
}

// The listener stops delivery; setReadable(true) hands over what already
// waits without new bytes; a pause keeps arrivals in the chain; pushData
// offers the chain again and starts no read.
TEST(ZVTcpSockConcurrencyTest, StopSetReadablePushDataSequence)
{
    SockFixture f(true);
    PeerAcceptor peer;
    f.rec->stopOnData = true;
    f.connect(peer.port());
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    boost::asio::write(p, boost::asio::buffer(std::string("abc")));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->dataCalls == 1; }));
    EXPECT_EQ("abc", f.rec->seen);

    {
        boost::mutex::scoped_lock lock(f.rec->events.mutex);
        f.rec->stopOnData = false;
    }
    // Resuming delivers the waiting bytes at once.
    f.h.run([&f] { f.sock->setReadable(true); });
    EXPECT_EQ("abc", f.rec->received());
    EXPECT_EQ(2, f.rec->dataCalls);
    // Already readable: nothing happens.
    f.h.run([&f] { f.sock->setReadable(true); });
    EXPECT_EQ(2, f.rec->dataCalls);

    // Paused: the read in flight lands in the chain, nothing is delivered.
    f.h.run([&f] { f.sock->setReadable(false); });
    boost::asio::write(p, boost::asio::buffer(std::string("def")));
    ASSERT_TRUE(pollUntil([&f] { return f.received() == 6; }));
    EXPECT_EQ(2, f.rec->dataCalls);

    ZVSocketStatus status = ZV_SOCKET_STOP;
    f.h.run([&f, &status] { status = f.sock->pushData(); });
    EXPECT_EQ(ZV_SOCKET_CONTINUE, status);
    EXPECT_EQ("abcdef", f.rec->received());

    // Still paused, so no read was started: "ghi" waits in the kernel until
    // reading resumes.
    boost::asio::write(p, boost::asio::buffer(std::string("ghi")));
    EXPECT_FALSE(f.rec->waitUntil([&] { return f.rec->dataCalls > 3; }, 200));
    f.h.run([&f] { f.sock->setReadable(true); });
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->data == "abcdefghi"; }));
    EXPECT_EQ(0, f.rec->locked([&] { return f.rec->closes; }));
}

namespace {

// Notes the socket's state at each event; closeOnData makes the owner close
// the socket from inside onData, and then ask it for more.
class StateListener : public RecListener {
public:
    StateListener() : sock(nullptr), closeOnData(false) {}
    void onStartConnect() override { seen("start"); RecListener::onStartConnect(); }
    void onConnect() override { seen("connect"); RecListener::onConnect(); }
    ZVSocketStatus onData(ZVBufChain& chain) override
    {
        seen("data");
        const ZVSocketStatus r = RecListener::onData(chain);
        if (!closeOnData)
            return r;
        sock->close(ZV_ERR_BAD_DATA, "owner");
        sock->close(ZV_FAILURE);
        sock->putFlush(ZVByteRange(std::string("after")));
        sock->setReadable(true);
        return ZV_SOCKET_CONTINUE;
    }
    void onClose(ZVBufChain& chain, ZVResult result, const std::string& text) override
    {
        seen("close");
        note([&] { closeText = text; });
        RecListener::onClose(chain, result, text);
    }
    void seen(const char* event)
    {
        const std::string state = ZVSockBase::stateName(sock->state());
        note([&] { states += std::string(states.empty() ? "" : " ") + event + ":" + state; });
    }

    ZVSockBase* sock;
    bool closeOnData;
    std::string states;
    std::string closeText;
};

} // namespace

// An owner closing its socket from inside onData hears one onClose, with its
// own reason; what it asks of the socket afterwards starts nothing, so the
// peer sees no byte and, once the owner lets go, a plain end. The listener
// sees the socket's state move idle, open, closing, with or without the
// connection queue, by address or by name.
TEST(ZVTcpSockConcurrencyTest, OwnerCloseFromInsideDataEndsOnce)
{
    const struct {
        const char* name;
        bool viaQueue;
        bool byName;
        const char* states;
    } cases[] = {
        {"direct", false, false, "start:idle connect:idle data:open close:closing"},
        {"queued", true, false, "start:idle connect:idle data:open close:closing"},
        {"queued, by name", true, true, "start:idle connect:idle data:open close:closing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SockFixture f(c.viaQueue);
        boost::shared_ptr<StateListener> rec(boost::make_shared<StateListener>());
        rec->core = f.h.core.get();
        rec->closeOnData = true;
        f.rec = rec;
        PeerAcceptor peer;
        const unsigned short port = peer.port();
        f.h.run([&] {
            f.sock.reset(new ZVTcpSock(*f.h.core, rec));
            rec->sock = f.sock.get();
            if (c.byName)
                f.sock->resolveConnect("127.0.0.1", port, ZVConnQueue::TypeNormal, seconds(5), seconds(5));
            else
                f.sock->connect(loopback(port), seconds(5), ZVConnQueue::TypeNormal, anyEndpoint());
        });
        tcp::socket p(peer.io);
        ASSERT_TRUE(peer.accept(p));
        boost::asio::write(p, boost::asio::buffer(std::string("hello")));
        ASSERT_TRUE(rec->waitClosed());
        EXPECT_EQ(ZV_ERR_BAD_DATA, rec->closeResult);
        EXPECT_EQ("owner", rec->locked([&] { return rec->closeText; }));
        f.h.run([&f] { f.sock.reset(); });
        EXPECT_EQ("", readAll(p));
        EXPECT_EQ(1, rec->closes);
        EXPECT_EQ(1, rec->dataCalls);
        EXPECT_EQ(c.states, rec->locked([&] { return rec->states; }));
    }
}

enum ReleaseAt { AtStart, AtConnect, AtData, AtSent, AtClose };

// An owner that lets go of its socket through release from inside one of
// the socket's calls; notes whether the socket was still whole when that
// call returned, and any call that reached it afterwards.
class ReleasingListener : public RecListener {
public:
    ReleasingListener(ReleaseAt when, boost::shared_ptr<ZVSockBase>& holder) : at(when), owner(holder) {}

    void onStartConnect() override { RecListener::onStartConnect(); reached(AtStart); }
    void onConnect() override { RecListener::onConnect(); reached(AtConnect); }
    ZVSocketStatus onData(ZVBufChain& chain) override
    {
        const ZVSocketStatus r = RecListener::onData(chain);
        return reached(AtData) ? ZV_SOCKET_CONTINUE : r;
    }
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override
    {
        const ZVSocketStatus r = RecListener::onBytesSent(sent, queued);
        return reached(AtSent) ? ZV_SOCKET_CONTINUE : r;
    }
    void onClose(ZVBufChain& chain, ZVResult result, const std::string& text) override
    {
        RecListener::onClose(chain, result, text);
        reached(AtClose);
    }
    // Releases at the chosen call; true when it did.
    bool reached(ReleaseAt here)
    {
        if (released) {
            note([this] { ++callsAfter; });
            return false;
        }
        if (here != at)
            return false;
        boost::weak_ptr<ZVSockBase> watch(owner);
        ZVSockBase::release(owner);
        // Continuing asks the socket for more work: it must refuse, not crash.
        note([&] {
            released = true;
            wholeInCall = !watch.expired() && !owner;
        });
        return true;
    }

    const ReleaseAt at;
    boost::shared_ptr<ZVSockBase>& owner;
    bool released = false;
    bool wholeInCall = false;
    int callsAfter = 0;
};

// An owner may let go of its socket inside any of the socket's calls: the
// socket outlives that call, tells nothing more, is freed on the core's
// next turn, and the peer then sees the connection end.
TEST(ZVTcpSockConcurrencyTest, OwnerReleaseFromInsideEachCallFreesAfterItReturns)
{
    const struct {
        const char* name;
        ReleaseAt at;
        bool viaQueue;
    } cases[] = {
        {"start connect", AtStart, true},
        {"connect", AtConnect, false},
        {"connect, queued", AtConnect, true},
        {"data", AtData, true},
        {"bytes sent", AtSent, true},
        {"close", AtClose, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SockFixture f(c.viaQueue);
        boost::shared_ptr<ReleasingListener> rec(boost::make_shared<ReleasingListener>(c.at, f.sock));
        rec->core = f.h.core.get();
        f.rec = rec;
        boost::weak_ptr<ZVSockBase> watch;
        PeerAcceptor peer;
        f.connect(peer.port(), [&](ZVSockBase& s) {
            watch = f.sock;
            if (c.at == AtSent)
                s.putFlush(ZVByteRange(std::string("hi")));
        });
        tcp::socket p(peer.io);
        if (c.at != AtStart) {
            ASSERT_TRUE(peer.accept(p));
            if (c.at == AtData)
                boost::asio::write(p, boost::asio::buffer(std::string("x")));
            if (c.at == AtClose)
                p.shutdown(tcp::socket::shutdown_send);
        }
        ASSERT_TRUE(rec->waitUntil([&] { return rec->released; }));
        EXPECT_TRUE(rec->locked([&] { return rec->wholeInCall; }));
        bool gone = false;
        f.h.run([&] { gone = watch.expired(); });
        EXPECT_TRUE(gone);
        if (c.at != AtStart) {
            const std::string got = readAll(p);
            EXPECT_EQ(c.at == AtSent ? "hi" : "", got);
        }
        EXPECT_EQ(0, rec->locked([&] { return rec->callsAfter; }));
        EXPECT_EQ(c.at == AtClose ? 1 : 0, rec->closes);
    }
}

// Destroying a socket with work in flight (resolve, queued start, connect,
// read and a blocked write with their time-outs) leaves late completions
// nothing to touch; AddressSanitizer checks the rest.
TEST(ZVTcpSockConcurrencyTest, DestroyWithIoInFlightIsClean)
{
    enum Moment { DuringResolve, BeforeQueuedStart, DuringConnect, WhileReadingAndWriting };
    const struct {
        const char* name;
        Moment moment;
    } cases[] = {
        {"during resolve", DuringResolve},
        {"before the queued start", BeforeQueuedStart},
        {"during connect", DuringConnect},
        {"while reading and writing", WhileReadingAndWriting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SockFixture f(c.moment != DuringResolve && c.moment != DuringConnect);
        PeerAcceptor peer;
        const unsigned short port = peer.port();
        f.h.run([&f, &c, port] {
            f.sock.reset(new ZVTcpSock(*f.h.core, f.rec));
            // The reading case sets its own limits once connected: a short
            // read limit from the start could end it on a loaded machine first.
            f.sock->readTimeout = milliseconds(c.moment == WhileReadingAndWriting ? 0 : 50);
            f.sock->writeTimeout = milliseconds(50);
            if (c.moment == DuringResolve)
                f.sock->resolveConnect("127.0.0.1", port, ZVConnQueue::TypeNormal, seconds(5), seconds(5));
            else
                f.sock->connect(loopback(port), seconds(5), ZVConnQueue::TypeNormal, anyEndpoint());
            if (c.moment != WhileReadingAndWriting)
                f.sock.reset();
        });
        tcp::socket p(peer.io);
        if (c.moment == WhileReadingAndWriting) {
            ASSERT_TRUE(peer.accept(p));
            ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->connects == 1; }));
            f.h.run([&f] {
                f.sock->readTimeout = seconds(0);
                f.sock->writeTimeout = seconds(30);
                // More than the kernel buffers take: the write stays in flight.
                boost::shared_ptr<ZVBuf> big(new ZVBuf(32 * 1024 * 1024, ZVBuf::SET_LENGTH));
                f.sock->writeChain.add(big);
                f.sock->flush();
                f.sock->readTimeout = milliseconds(20);
            });
            f.h.run([&f] { f.sock.reset(); });
            boost::system::error_code ec;
            boost::asio::write(p, boost::asio::buffer(std::string("after")), ec);
            p.close();
        }
        // One more turn of the core lets the aborted completions run.
        f.h.run([] {});
        EXPECT_EQ(0, f.rec->closes);
        EXPECT_EQ(0, f.rec->dataCalls);
    }
}

// The queue's connect / cancel / connect sequence: a cancelled attempt
// reports nothing, the restart connects once; a cancel while a restart is
// pending only withdraws the restart.
TEST(ZVTcpSockConcurrencyTest, QueueCancelAndRestart)
{
    SockFixture f(false);
    PeerAcceptor peer;
    boost::shared_ptr<ZVTcpSockConnectable> conn;
    f.h.run([&] {
        f.sock.reset(new ZVTcpSock(*f.h.core, f.rec));
        f.sock->remoteEndpoint = loopback(peer.port());
        conn.reset(new ZVTcpSockConnectable(*f.sock));
        conn->connect();
        conn->cancel();
        conn->connect();   // arrives while the cancel is pending: a restart
    });
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->connects == 1; }));
    EXPECT_EQ(1, f.rec->starts);
    EXPECT_EQ(0, f.rec->closes);
    tcp::socket first(peer.io), second(peer.io);
    ASSERT_TRUE(peer.accept(first));
    ASSERT_TRUE(peer.accept(second));
    // The cancelled attempt's connection was shut down; the restart's is open.
    boost::asio::write(second, boost::asio::buffer(std::string("ok")));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->data == "ok"; }));

    SockFixture g(false);
    boost::shared_ptr<ZVTcpSockConnectable> conn2;
    g.h.run([&] {
        g.sock.reset(new ZVTcpSock(*g.h.core, g.rec));
        g.sock->remoteEndpoint = loopback(peer.port());
        conn2.reset(new ZVTcpSockConnectable(*g.sock));
        conn2->connect();
        conn2->cancel();
        conn2->connect();
        conn2->cancel();   // withdraws the restart
    });
    tcp::socket third(peer.io);
    ASSERT_TRUE(peer.accept(third));
    g.h.run([] {});
    EXPECT_FALSE(g.rec->waitUntil([&] { return g.rec->connects > 0 || g.rec->closes > 0; }, 200));
    g.h.run([&] { conn2->connect(); });
    ASSERT_TRUE(g.rec->waitUntil([&] { return g.rec->connects == 1; }));
    f.h.run([&] { conn.reset(); });
    g.h.run([&] { conn2.reset(); });
}

// A name resolved through the queue connects; onStartConnect comes once.
TEST(ZVTcpSockConcurrencyTest, ResolveConnectThroughTheQueue)
{
    SockFixture f(true);
    PeerAcceptor peer;
    const unsigned short port = peer.port();
    f.h.run([&f, port] {
        f.sock.reset(new ZVTcpSock(*f.h.core, f.rec));
        f.sock->resolveConnect("127.0.0.1", port, ZVConnQueue::TypeNormal, seconds(5), seconds(0));
    });
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->connects == 1; }));
    EXPECT_EQ(1, f.rec->starts);
    // The queue lets the attempt go after the socket has reported its connect.
    EXPECT_TRUE(pollUntil([&f] { return f.h.queue->connectingCount() == 0; }));
    uint16_t remotePort = 0;
    f.h.run([&] { remotePort = f.sock->remoteEndpoint.port(); });
    EXPECT_EQ(port, remotePort);
}

// A dotted address is its own answer. In a namespace with only the loopback
// the system's resolver answers nothing for 127.0.0.1 (asked for configured
// families, it sees no IPv4 address besides the loopback's), and a tracker
// or peer named that way was never reached. The answer still comes later on
// the core's thread, as a resolve's does: a cancel before it restarts, and a
// close before it ends everything.
TEST(ZVTcpSockConcurrencyTest, ADottedAddressConnectsWithoutTheResolver)
{
    zvtest::OwnNetNamespace own;
    ASSERT_TRUE(own.ok) << "a network namespace of its own";
    for (const bool withQueue : {false, true}) {
        SCOPED_TRACE(withQueue ? "through the queue" : "without a queue");
        SockFixture f(withQueue);
        PeerAcceptor peer;
        const unsigned short port = peer.port();
        f.h.run([&f, port] {
            f.sock.reset(new ZVTcpSock(*f.h.core, f.rec));
            f.sock->resolveConnect("127.0.0.1", port, ZVConnQueue::TypeNormal, seconds(5), seconds(5));
        });
        // A connect or a close, whichever comes: the verdict is the event.
        ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->connects + f.rec->closes > 0; }));
        ASSERT_EQ(1, f.rec->locked([&f] { return f.rec->connects; }));
        EXPECT_EQ(1, f.rec->starts);
        EXPECT_EQ(0, f.rec->closes);
        tcp::socket p(peer.io);
        ASSERT_TRUE(peer.accept(p));
        boost::asio::write(p, boost::asio::buffer(std::string("ok")));
        ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->data == "ok"; }));
    }

    // Cancelled while its answer is on the way, then started again: one connect.
    SockFixture f(false);
    PeerAcceptor peer;
    boost::shared_ptr<ZVTcpSockConnectable> conn;
    f.h.run([&] {
        f.sock.reset(new ZVTcpSock(*f.h.core, f.rec));
        f.sock->host = "127.0.0.1";
        f.sock->port = peer.port();
        f.sock->connectTimeout = seconds(5);
        conn.reset(new ZVTcpSockConnectable(*f.sock));
        conn->connect();
        EXPECT_EQ(ZVSockBase::State::Resolving, f.sock->state());
        conn->cancel();
        conn->connect();
    });
    tcp::socket p(peer.io);
    ASSERT_TRUE(peer.accept(p));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->connects == 1; }));
    EXPECT_EQ(1, f.rec->starts);
    EXPECT_EQ(0, f.rec->closes);

    // Closed before its answer: the answer starts nothing. The core's next
    // turn comes after the answer, which was posted first.
    SockFixture g(false);
    PeerAcceptor quiet;
    g.h.run([&g, &quiet] {
        g.sock.reset(new ZVTcpSock(*g.h.core, g.rec));
        g.sock->resolveConnect("127.0.0.1", quiet.port(), ZVConnQueue::TypeNormal, seconds(5), seconds(5));
        g.sock->close(ZV_FAILURE);
    });
    g.h.run([] {});
    EXPECT_EQ(0, g.rec->locked([&g] { return g.rec->starts + g.rec->connects; }));
    f.h.run([&] { conn.reset(); });
}

}  // namespace ZV_UNIT_ID
