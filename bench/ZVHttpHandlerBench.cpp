// One GET of a large body through the one-shot HTTP client, beside curl
// fetching the same body from the same in-process server. Run at two sizes:
// the client's time must grow linearly with the body (offering what the
// listener has not taken must not copy the whole body again on each read).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVHttpHandlerListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

namespace ZV_UNIT_ID {

namespace {

using boost::asio::ip::tcp;

// Answers "GET /<n>" with n bytes and closes, one connection at a time.
class BodyServer {
public:
    // Port 0 lets the system pick a free port, which port() reads back. m_block is the one 64 KiB
    // chunk that serve() sends again and again, so a large body never has to exist in memory as a
    // whole.
    BodyServer() : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), m_block(65536, 'z')
    {
        // Started in the constructor body, when the acceptor and the block serve() uses are
        // already built.
        m_thread = boost::thread([this] { serve(); });
    }
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

private:
    void serve()
    {
        // Serves connections strictly in turn. A failed accept ends the thread; a failed read of
        // the head only drops that connection, as s closes when it leaves scope.
        for (;;) {
            tcp::socket s(m_io);
            boost::system::error_code ec;
            m_acceptor.accept(s, ec);
            if (ec)
                return;
            boost::asio::streambuf head;
            boost::asio::read_until(s, head, "\r\n\r\n", ec);
            if (ec)
                continue;
            std::string line(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
            // For "GET /10000000 HTTP/1.1" the first slash is at index 4 and strtoul stops at the
            // space, giving 10000000. A path without leading digits gives 0, so the answer has an
            // empty body.
            size_t n = std::strtoul(line.c_str() + line.find('/') + 1, nullptr, 10);
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
            boost::asio::write(s, boost::asio::buffer(answer), ec);
            // 10,000,000 bytes go out as 152 full blocks and a last one of 38,528. A write error
            // ends the loop, so a client that hangs up early does not hold the server.
            while (n > 0 && !ec) {
                const size_t k = n < m_block.size() ? n : m_block.size();
                boost::asio::write(s, boost::asio::buffer(m_block.data(), k), ec);
                n -= k;
            }
            s.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::string m_block;
    boost::thread m_thread;
};

// Lives until the process ends: its thread sits in a blocking accept.
BodyServer& server()
{
    static BodyServer* s = new BodyServer;
    return *s;
}

class CountingListener : public ZVHttpHandlerListener {
public:
    void onInvalidResponse() override {}
    // Takes every range whole, so nothing offered here is left over for a later call. Bytes are
    // added without the lock: they must all be in before onClose sets done.
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override
    {
        bytes += data.length;
        *consumed = data.length;
        return ZV_OK;
    }
    void onClose(const ZVByteRange& rest, ZVResult r, const std::string&) override
    {
        // The total and the result are stored before done, under the mutex wait() takes, so the
        // benchmark thread sees both once it wakes. Because wait() tests done first, a close that
        // comes before the wait is not lost.
        boost::mutex::scoped_lock lock(mutex);
        bytes += rest.length;
        result = r;
        done = true;
        cond.notify_all();
    }
    void onInvalidRequest(uint32_t) override {}
    void onRedirectError() override {}
    void onProxyHttpError(uint32_t, ZVResult) override {}
    void onHeader(const std::string&, const std::string&) override {}
    void wait()
    {
        boost::mutex::scoped_lock lock(mutex);
        while (!done)
            cond.wait(lock);
    }
    boost::mutex mutex;
    boost::condition_variable cond;
    bool done = false;
    uint64_t bytes = 0;
    ZVResult result = ZV_OK;
};

// Megabytes here are decimal: 10 means 10,000,000 bytes, or 100,000 in the small run.
int64_t sizeArg(int64_t mb)
{
    // Tiny sizes for the CI's single pass.
    return std::getenv("ZV_BENCH_SMALL") ? mb * 10 * 1000 : mb * 1000 * 1000;
}

void BM_HttpHandlerGet(benchmark::State& state)
{
    ZVLog_logToStdout(false);
    const int64_t n = sizeArg(state.range(0));
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    // The first call of server() starts the server, here still outside the timed loop.
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/" + std::to_string(n);
    for (auto _ : state) {
        // A new listener for each pass, since done and bytes are never set back.
        auto listener = boost::make_shared<CountingListener>();
        boost::shared_ptr<ZVHttpHandler> handler;
        // The handler is made, started and later reset on the core thread. Capturing locals by
        // reference works because schedBlock returns only after the lambda has run.
        core->schedBlock([&] {
            handler.reset(new ZVHttpHandler(*core, listener, 0));
            handler->doGet(url);
        }, true);
        // Must stay outside schedBlock: waiting on the core thread would hold up the very thread
        // that has to deliver onClose.
        listener->wait();
        core->schedBlock([&] { handler.reset(); }, true);
        if (listener->result != ZV_OK || listener->bytes != static_cast<uint64_t>(n))
            state.SkipWithError("short or failed GET");
    }
    state.SetBytesProcessed(state.iterations() * n);
}

void BM_CurlGet(benchmark::State& state)
{
    const int64_t n = sizeArg(state.range(0));
    // With -f curl exits non-zero on an HTTP error status, which the loop checks. Each pass also
    // pays for starting a shell and curl, a fixed cost that weighs more on the small body.
    const std::string cmd = "curl -s -f -o /dev/null http://127.0.0.1:" + std::to_string(server().port()) + "/" +
                            std::to_string(n);
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(state.iterations() * n);
}

} // namespace

// The second body is five times the first, so linear growth shows as about five times the time, or
// equal bytes per second. Real time is used because the transfer runs on other threads, or in
// curl's own process.
BENCHMARK(BM_HttpHandlerGet)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlGet)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace ZV_UNIT_ID
