// Throughput of the engine's TCP socket over loopback, beside a plain
// Boost.Asio loop that moves the same bytes with the same 8 KiB buffers:
//   PlainAsio       two io_contexts on two threads, async_write_some /
//                   async_read_some of 8 KiB
//   EngineToEngine  a ZVTcpSock sending to a socket accepted by ZVTcpServ,
//                   each on its own net core
//   EngineToSocat   an accepted ZVTcpSock sending to socat, which throws the
//                   bytes away (socat -u ... OPEN:/dev/null)
//   Ratio           engine-to-engine MiB/s over plain Boost.Asio MiB/s
// 1 GiB per run; ZV_BENCH_SMALL=1 moves 4 MiB.

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVNetCore.h"
#include "ZVTcpServ.h"
#include "ZVTcpSock.h"

// Measures how fast bytes cross loopback TCP, first through bare Boost.Asio sockets and then
// through the engine's own. In the two transfer runs with a counting reader, a Done flag takes the
// end of the transfer from a network thread back to the benchmark thread, which stops the clock
// and compares the byte count with the total. In the socat run the flag reports the sender's
// close, and the exit status of the child process decides success. Engine sockets are created, fed
// and released in blocks or callbacks run by their core. The last benchmark divides two rates left
// in globals, so it depends on the earlier ones having run.
extern char** environ;

namespace ZV_UNIT_ID {

using boost::asio::ip::tcp;

namespace {

// Bytes per read or write in the plain loop. The socat command line repeats the figure as text, so
// change both together.
const size_t IO_SIZE = 8192;
const uint32_t CHUNK = 64 * 1024;           // what the sender adds to its write chain at a time
// Sixteen chunks of 64 KiB. This caps the memory held by the write chain, since the total may be 1
// GiB.
const uint32_t KEEP_QUEUED = 1024 * 1024;    // how much it keeps queued ahead of the socket

// Only the presence of the variable counts, so any value, even an empty one, selects 4 MiB. Both
// totals are exact multiples of CHUNK: 64 chunks or 16384.
uint64_t totalBytes()
{
    return std::getenv("ZV_BENCH_SMALL") ? 4ull * 1024 * 1024 : 1024ull * 1024 * 1024;
}

// Results handed from the transfer benchmarks to BM_Ratio. Zero means that the run has not taken
// place.
double g_plainMiBs = 0;
double g_engineMiBs = 0;

// One-shot signal from a network thread to the benchmark thread. The flag stays set, so a set()
// that comes before wait() is not lost, and a repeated set() does no harm.
class Done {
public:
    Done() : m_done(false) {}
    void set()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_done = true;
        m_cond.notify_all();
    }
    void wait()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // The loop guards against spurious wakeups of the condition variable.
        while (!m_done)
            m_cond.wait(lock);
    }

private:
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    bool m_done;
};

// ---- plain Boost.Asio ------------------------------------------------------

struct PlainReader {
    // Keeps one read pending at a time, each completion starting the next. Handlers hold a bare
    // this, so the object must outlive the io_context's run().
    PlainReader(tcp::socket& s, Done& d) : sock(s), done(d), got(0) {}
    void start()
    {
        sock.async_read_some(boost::asio::buffer(buf, IO_SIZE),
                             boost::bind(&PlainReader::onRead, this, boost::asio::placeholders::error,
                                         boost::asio::placeholders::bytes_transferred));
    }
    void onRead(const boost::system::error_code& ec, size_t n)
    {
        // End of stream arrives here as an error too, once the writer has shut down its side. No
        // further read is started, so run() on the reading context can return.
        if (ec) {
            done.set();
            return;
        }
        got += n;
        start();
    }
    tcp::socket& sock;
    Done& done;
    uint64_t got;
    char buf[IO_SIZE];
};

// Sends the given number of bytes from one constant buffer, with one write pending at a time, and
// then closes the sending direction.
struct PlainWriter {
    PlainWriter(tcp::socket& s, uint64_t t) : sock(s), left(t) { std::fill(buf, buf + IO_SIZE, 'z'); }
    void start()
    {
        // The shutdown is what gives the reader its end of stream; without it the last read would
        // stay pending and the benchmark would wait on.
        if (left == 0) {
            boost::system::error_code ignored;
            sock.shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        const size_t n = left < IO_SIZE ? static_cast<size_t>(left) : IO_SIZE;
        sock.async_write_some(boost::asio::buffer(buf, n),
                              boost::bind(&PlainWriter::onWrite, this, boost::asio::placeholders::error,
                                          boost::asio::placeholders::bytes_transferred));
    }
    void onWrite(const boost::system::error_code& ec, size_t n)
    {
        if (ec)
            return;
        // async_write_some may accept less than it was offered, so only the count reported is
        // taken off. If 8192 bytes are offered and 5000 go out, the other 3192 remain in left.
        left -= n;
        start();
    }
    tcp::socket& sock;
    uint64_t left;
    char buf[IO_SIZE];
};

void BM_PlainAsio(benchmark::State& state)
{
    const uint64_t total = totalBytes();
    for (auto _ : state) {
        // Separate contexts let reading and writing run on separate threads, like the two cores of
        // the engine run.
        boost::asio::io_context readIo, writeIo;
        tcp::acceptor acceptor(readIo, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        tcp::socket in(readIo), out(writeIo);
        // Connecting before accept() on the same thread works because the listening socket's
        // backlog completes the handshake in the kernel.
        out.connect(acceptor.local_endpoint());
        acceptor.accept(in);
        Done done;
        PlainReader reader(in, done);
        PlainWriter writer(out, total);
        const auto t0 = std::chrono::steady_clock::now();
        // Both operations are queued before the threads start, because run() returns at once when
        // a context has no work.
        reader.start();
        writer.start();
        boost::thread rt([&readIo] { readIo.run(); });
        boost::thread wt([&writeIo] { writeIo.run(); });
        done.wait();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Joined before the reader, writer and sockets go out of scope, since the handlers use
        // them by reference. The clock has already been read, so thread shutdown is not timed.
        rt.join();
        wt.join();
        state.SetIterationTime(secs);
        // For example, 1 GiB in 0.5 s gives 2048 MiB/s.
        g_plainMiBs = total / secs / (1024.0 * 1024.0);
        if (reader.got != total)
            state.SkipWithError("plain Boost.Asio lost bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["MiB/s"] = g_plainMiBs;
}

// ---- the engine's socket ----------------------------------------------------

// Keeps the socket's write chain filled from one shared chunk until the
// total is queued, then asks for the close once everything is written.
class SendListener : public ZVTcpSockListener {
public:
    // closed may be null when nobody waits for the close, as in the engine-to-engine run. The
    // chunk is filled here once and is not written again, so the same buffer can be queued
    // repeatedly.
    SendListener(uint64_t total, Done* closed)
        : sock(nullptr), m_left(total), m_closed(closed), m_chunk(new ZVBuf(CHUNK, ZVBuf::SET_LENGTH))
    {
        std::fill(m_chunk->data, m_chunk->data + CHUNK, 'z');
    }
    // Tops the chain up to KEEP_QUEUED, then flushes. sock must be set first, and calls belong on
    // the socket's core, where the callbacks and setup blocks make them. An empty chain and a
    // large total take 16 chunks in one call.
    void feed()
    {
        while (m_left > 0 && sock->writeChain.size() < KEEP_QUEUED) {
            if (m_left >= CHUNK) {
                sock->writeChain.add(m_chunk);
                m_left -= CHUNK;
            } else {
                // A remainder shorter than a chunk goes in as a byte range, because add() queues
                // the whole buffer.
                sock->writeChain.put(ZVByteRange(m_chunk->data, static_cast<uint32_t>(m_left)));
                m_left = 0;
            }
        }
        sock->flush();
        if (m_left == 0)
            sock->markDisconnectOnFlush();
    }
    void onConnect() override { feed(); }
    ZVSocketStatus onBytesSent(unsigned long, unsigned long queued) override
    {
        // Waiting until less than 512 KiB is queued refills several chunks at once instead of
        // after each send. The test on m_left keeps feed() from asking for the disconnect again
        // after the last chunk.
        if (m_left > 0 && queued < KEEP_QUEUED / 2)
            feed();
        return ZV_SOCKET_CONTINUE;
    }
    ZVSocketStatus onData(ZVBufChain& chain) override
    {
        chain.consume(chain.size());
        return ZV_SOCKET_CONTINUE;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override
    {
        if (m_closed)
            m_closed->set();
    }

    // A bare pointer, because the socket holds this listener through a shared pointer; a shared
    // pointer back would form a cycle and neither would be freed.
    ZVSockBase* sock;

private:
    uint64_t m_left;
    Done* m_closed;
    boost::shared_ptr<ZVBuf> m_chunk;
};

// Counts and discards what arrives, and signals at the expected total without waiting for the peer
// to close. A close signals as well, so a connection that ends early wakes the waiter, which then
// sees the short count.
class CountListener : public ZVTcpSockListener {
public:
    CountListener(Done& d, uint64_t expected) : got(0), m_expected(expected), m_done(d) {}
    ZVSocketStatus onBytesSent(unsigned long, unsigned long) override { return ZV_SOCKET_CONTINUE; }
    ZVSocketStatus onData(ZVBufChain& chain) override
    {
        got += chain.size();
        chain.consume(chain.size());
        if (got >= m_expected)
            m_done.set();
        return ZV_SOCKET_CONTINUE;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override { m_done.set(); }
    uint64_t got;

private:
    uint64_t m_expected;
    Done& m_done;
};

// Receiving end of the engine-to-engine run: counts what the accepted socket reads.
class CountingServer : public ZVTcpServListener {
public:
    CountingServer(Done& d, uint64_t expected) : counter(new CountListener(d, expected)) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& s) override
    {
        // The shared pointer kept here holds the accepted socket until the benchmark resets it on
        // the receiving core.
        sock = s;
        sock->listener = counter;
    }
    boost::shared_ptr<CountListener> counter;
    boost::shared_ptr<ZVTcpSock> sock;
};

// Sending end of the socat run: the accepted socket sends the whole total.
class SendingServer : public ZVTcpServListener {
public:
    SendingServer(uint64_t total, Done& closed) : sender(new SendListener(total, &closed)) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& s) override
    {
        sock = s;
        // Both links are made before feed(), which uses the pointer at once and relies on
        // onBytesSent reaching the sender for later refills.
        sender->sock = s.get();
        sock->listener = sender;
        sender->feed();
    }
    boost::shared_ptr<SendListener> sender;
    boost::shared_ptr<ZVTcpSock> sock;
};

void BM_EngineToEngine(benchmark::State& state)
{
    const uint64_t total = totalBytes();
    for (auto _ : state) {
        boost::scoped_ptr<ZVNetCore> recvCore(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
        boost::scoped_ptr<ZVNetCore> sendCore(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
        Done received;
        boost::shared_ptr<CountingServer> server(new CountingServer(received, total));
        boost::scoped_ptr<ZVTcpServ> serv;
        uint16_t port = 0;
        // The block writes to locals by reference and port is needed below, so it has to be
        // finished before this function goes on.
        recvCore->schedBlock(
            [&] {
                serv.reset(new ZVTcpServ(*recvCore, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), server));
                port = serv->getPort();
            },
            true);
        boost::shared_ptr<SendListener> sender(new SendListener(total, nullptr));
        boost::shared_ptr<ZVTcpSock> sock;
        // Started before connect(), so setting up the connection is part of the measured time,
        // unlike in the plain run.
        const auto t0 = std::chrono::steady_clock::now();
        sendCore->schedBlock(
            [&] {
                sock.reset(new ZVTcpSock(*sendCore, sender));
                sender->sock = sock.get();
                sock->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                              boost::posix_time::seconds(5), ZVConnQueue::TypeDirect,
                              tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
            },
            true);
        received.wait();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        g_engineMiBs = total / secs / (1024.0 * 1024.0);
        if (server->counter->got != total)
            state.SkipWithError("engine sockets lost bytes");
        // Each socket is released on the core that runs it, and before the scoped core objects are
        // destroyed at the end of the iteration.
        sendCore->schedBlock([&] { sock.reset(); }, true);
        recvCore->schedBlock(
            [&] {
                server->sock.reset();
                serv.reset();
            },
            true);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["MiB/s"] = g_engineMiBs;
}

void BM_EngineToSocat(benchmark::State& state)
{
    const uint64_t total = totalBytes();
    double mibs = 0;
    for (auto _ : state) {
        boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
        Done closed;
        boost::shared_ptr<SendingServer> server(new SendingServer(total, closed));
        boost::scoped_ptr<ZVTcpServ> serv;
        uint16_t port = 0;
        core->schedBlock(
            [&] {
                serv.reset(new ZVTcpServ(*core, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), server));
                port = serv->getPort();
            },
            true);
        std::ostringstream target;
        target << "TCP:127.0.0.1:" << port;
        std::vector<std::string> args = {"socat", "-u", "-b", "8192", target.str(), "OPEN:/dev/null"};
        // posix_spawnp takes mutable, null-terminated argument pointers. These point into args,
        // which must not change until the child has been spawned.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid = -1;
        if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("socat could not be started");
            break;
        }
        // Set by the sender's onClose, which follows from the disconnect requested after the last
        // chunk was queued.
        closed.wait();
        core->schedBlock(
            [&] {
                server->sock.reset();   // the FIN that ends socat
                serv.reset();
            },
            true);
        int status = 0;
        // The clock stops only after socat has exited, so the time covers its start, the transfer
        // and its shutdown. Waiting also reaps the child.
        waitpid(pid, &status, 0);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        mibs = total / secs / (1024.0 * 1024.0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("socat failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["MiB/s"] = mibs;
}

// Reports a counter only. The tiny fixed time is there because manual timing expects a time for
// each iteration. If the plain run was filtered out, the ratio is 0 instead of a division by zero.
void BM_Ratio(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(0.000001);
    state.counters["engine_over_asio"] = g_plainMiBs > 0 ? g_engineMiBs / g_plainMiBs : 0;
}

} // namespace

// Manual time leaves setup and teardown out of the result. Registration order matters, since
// BM_Ratio reads what the first two have stored.
BENCHMARK(BM_PlainAsio)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineToEngine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineToSocat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Iterations(1)->UseManualTime();

} // namespace ZV_UNIT_ID
