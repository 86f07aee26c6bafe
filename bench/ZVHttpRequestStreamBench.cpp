// 200 ranged GETs of 256 KiB from one nginx on 127.0.0.2 over one kept-alive
// connection, three ways in one run:
//   TwoOutstanding  all queued at once on one ZVHttpRequestStream, which
//                   keeps two requests outstanding
//   OneAtATime      the next request queued only when the answer before it
//                   has arrived
//   CurlKeepAlive   one curl process fetching the same 200 ranges over one
//                   connection (its own keep-alive)
// TwoOutstanding must not be slower than OneAtATime. ZV_BENCH_SMALL=1 makes
// it 10 requests of 16 KiB.

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdlib>
#include <string>

#include "ZVHttpTestServers.h"
#include "ZVDnsResolver.h"
#include "ZVHttpPacket.h"
#include "ZVHttpPacketListener.h"
#include "ZVHttpRequestStream.h"
#include "ZVHttpRequestStreamListener.h"
#include "ZVNetCore.h"

namespace ZV_UNIT_ID {

namespace {

bool small() { return getenv("ZV_BENCH_SMALL") != nullptr; }
// A full pass asks for 200 * 262,144 = 52,428,800 bytes, a small one for 10 * 16,384 = 163,840.
unsigned requests() { return small() ? 10 : 200; }
unsigned rangeBytes() { return small() ? 16 * 1024 : 256 * 1024; }

zvtest::NginxServer& nginx()
{
    // Stopped by its destructor when the program ends.
    static zvtest::NginxServer server;
    // The static's initialiser runs once, on the first call, so the server is started and given
    // its file before anyone gets the reference.
    static const bool started = [] {
        if (!server.start())
            abort();
        // At 1 MiB the file is larger than the biggest range, so each range can be answered in
        // full.
        server.addFile("f.bin", std::string(1024 * 1024, 'n'));
        return true;
    }();
    (void)started;
    return server;
}

// The end of a byte range is inclusive, hence the minus one: 262,144 bytes are "bytes=0-262143".
std::string rangeHeader() { return "bytes=0-" + std::to_string(rangeBytes() - 1); }

// Counts answers on the core thread; queues the next one when asked to go
// one at a time.
class Run : public ZVHttpPacketListener, public ZVHttpRequestStreamListener {
public:
    // Takes a reference to the caller's pointer, which is still null here: the stream needs this
    // object as its listener and so can only be made afterwards. The pointer is first read in
    // queueNext().
    Run(ZVHttpRequestStream*& stream, bool oneAtATime) : m_stream(stream), m_oneAtATime(oneAtATime) {}
    void queueNext()
    {
        boost::shared_ptr<ZVHttpPacket> p(new ZVHttpPacket(m_self.lock(), false));
        p->setType("GET");
        p->setUrl(nginx().url("/f.bin"));
        p->setHeader("Range", rangeHeader());
        ++m_queued;
        m_stream->queueRequest(p);
    }
    // Must be called once the stream exists. It stores the weak pointer that queueNext() locks to
    // hand itself to each packet as listener; a shared one would make the object keep itself
    // alive.
    void start(const boost::shared_ptr<Run>& self)
    {
        m_self = self;
        for (unsigned i = 0; i < (m_oneAtATime ? 1 : requests()); ++i)
            queueNext();
    }
    void onResponse(ZVHttpPacket&, const boost::shared_ptr<ZVHttpPacket>& r) override
    {
        m_bytes += r->body.length;
        answered();
    }
    // A failure counts as an answer too, otherwise wait() would never reach its total. The flag
    // makes wait() return false in the end.
    void onFailure(ZVHttpPacket&, const boost::shared_ptr<ZVHttpPacket>&, ZVResult) override
    {
        m_failed = true;
        answered();
    }
    void onClose() override {}
    void onParseError() override {}
    void onRedirectError() override {}
    void onProxyHttpError(uint32_t, ZVResult) override {}
    void onBodyBytes(uint32_t) override {}
    void onRedirect(const std::string&) override {}

    // m_failed and m_bytes are written before the count goes up under the mutex, so both are final
    // and visible here once the last answer is counted. Call bytes() only after this returns.
    bool wait()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        while (m_answered < requests())
            m_cond.wait(lock);
        return !m_failed;
    }
    uint64_t bytes() const { return m_bytes; }

private:
    void answered()
    {
        // Going one at a time, start() queues request 1, answer 1 queues request 2, and so on
        // until answer 199 queues request 200; answer 200 finds m_queued at 200 and queues
        // nothing. This is done before taking the lock, which guards only the count.
        if (m_oneAtATime && m_queued < requests())
            queueNext();
        boost::mutex::scoped_lock lock(m_mutex);
        ++m_answered;
        m_cond.notify_all();
    }

    // Refers to a local of runStream(), declared before the Run there so that it is destroyed
    // after it.
    ZVHttpRequestStream*& m_stream;
    bool m_oneAtATime;
    boost::weak_ptr<Run> m_self;
    unsigned m_queued = 0;
    unsigned m_answered = 0;
    bool m_failed = false;
    uint64_t m_bytes = 0;
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
};

void runStream(benchmark::State& state, bool oneAtATime)
{
    // Starts the server now, so that its start is not part of the first timed pass.
    nginx();
    ZVDnsResolver resolver;
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    uint64_t bytes = 0;
    for (auto _ : state) {
        ZVHttpRequestStream* stream = nullptr;
        boost::shared_ptr<Run> run(new Run(stream, oneAtATime));
        // The stream is made on the core thread, and the pointer is set before start() queues
        // through it. Each pass makes a new stream, so opening its connection is part of the time.
        core->schedBlock([&] {
            stream = new ZVHttpRequestStream(*core, resolver, run);
            run->start(run);
        }, true);
        if (!run->wait())
            state.SkipWithError("a request failed");
        bytes += run->bytes();
        // Deleted on the core thread, so the callback that woke wait() has returned before the
        // stream goes.
        core->schedBlock([&] { delete stream; }, true);
    }
    // Counts the body bytes that really arrived, while the curl benchmark works its figure out
    // from the request count and range size.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * requests());
}

void BM_TwoOutstanding(benchmark::State& state) { runStream(state, false); }
void BM_OneAtATime(benchmark::State& state) { runStream(state, true); }

void BM_CurlKeepAlive(benchmark::State& state)
{
    nginx();
    zvtest::TempDir dir;
    // The single range line applies to every URL in the config, while each url needs an output
    // line of its own, or curl would write that body to standard output.
    std::string config = "silent\nrange = \"0-" + std::to_string(rangeBytes() - 1) + "\"\n";
    for (unsigned i = 0; i < requests(); ++i)
        config += "url = \"" + nginx().url("/f.bin") + "\"\noutput = \"/dev/null\"\n";
    zvtest::writeWholeFile(dir.file("curl.cfg"), config);
    // Each pass starts one curl for all the ranges, so process start and reading the config are
    // spread over 200 requests.
    for (auto _ : state) {
        if (zvtest::runCommand("curl -K '" + dir.file("curl.cfg") + "'").exitCode != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * requests() * rangeBytes());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * requests());
}

} // namespace

// No pass count is set, so the library picks one for each benchmark; compare the rates, not the
// totals.
BENCHMARK(BM_TwoOutstanding)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlKeepAlive)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace ZV_UNIT_ID
