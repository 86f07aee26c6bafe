// One whole connectivity profile run on loopback (download, upload, address,
// an unreachable firewall verdict, STUNT against the python check server,
// STUN against stund), timed end to end, with the longest stall of the
// network core thread meanwhile: a probe op due every millisecond notes how
// late it ran. The stall target is under 50 ms. The same probe on an idle
// second core beside it shows what the machine's own scheduling adds.
#include "ZVConnectivity.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ZVBenchChild.h"
#include "ZVBenchData.h"
#include "ZVConnQueue.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

// Runs the connectivity test against helper processes on loopback and reports its duration beside
// the worst delay seen on the core's thread. Each iteration arms one StallProbe on the working
// core and one on an idle core, creates a ZVConnectivity on the working core, and blocks the
// benchmark's thread in Waiter until onDone delivers the results. The test object and the probes'
// timers are then removed before the probes leave scope. The worst values over all iterations
// become the counters.
extern char** environ;

namespace ZV_UNIT_ID {

namespace {

bool small() { return std::getenv("ZV_BENCH_SMALL") != nullptr; }

std::string connectivityDataDir()
{
    return zvBenchDataDir("connectivity");
}

// The kernel picks a UDP port, and TCP is tried on the same number while the UDP socket still
// holds it; a clash starts over with another port. The limit of 65000 keeps port + 1, which stund
// is also given, a valid number.
uint16_t freeBothPort()
{
    for (;;) {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket u(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
        const uint16_t p = u.local_endpoint().port();
        boost::system::error_code ec;
        boost::asio::ip::tcp::acceptor a(io);
        a.open(boost::asio::ip::tcp::v4());
        a.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), p), ec);
        if (!ec && p < 65000)
            return p;
    }
}

// Carries the results from the callback to the benchmark's thread. Because wait() checks done
// under the mutex, it works whether onDone comes before or after it, and a spurious wakeup just
// waits again.
class Waiter : public ZVConnectivityProfileTestListener {
public:
    void onDone(uint32_t, uint32_t, int, const ZVNetAddr&, const ZVNetAddr&, uint16_t, ZVStuntType stunt, ZVNatType nat,
                bool, bool, uint16_t, uint32_t, const ZVProfileTestResults& results, const char*) override
    {
        boost::mutex::scoped_lock lock(m_mutex);
        bits = results.bits();
        stuntType = stunt;
        natType = nat;
        done = true;
        m_cond.notify_all();
    }
    void wait()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        while (!done)
            m_cond.wait(lock);
    }
    bool done = false;
    unsigned int bits = 0;
    ZVStuntType stuntType = STUNT_NONE;
    ZVNatType natType = ZV_NAT_NOT_TESTED;

private:
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
};

// Runs every millisecond on the core and keeps the worst lateness.
struct StallProbe {
    ZVNetCore* core = nullptr;
    // Touched only on the probed core's thread, so it needs no lock; worstUs and running are
    // atomic because the benchmark's thread uses them too.
    std::chrono::steady_clock::time_point due;
    std::atomic<long> worstUs{0};
    std::atomic<bool> running{true};
    void arm()
    {
        // Counted from now and not from the previous due time, so one long stall is noted once and
        // does not make the following ticks look late.
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        // The last argument is the key by which unschedule later finds this op.
        core->sched([this] { tick(); }, 1u, this);
    }
    void tick()
    {
        // An op due at 10.0 ms that runs at 13.5 ms is 3500 us late.
        const long late = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - due).count());
        if (late > worstUs.load()) {
            worstUs = late;
            if (std::getenv("ZV_BENCH_TRACE") != nullptr)
                ZVLOG_INFO("core stalled %ld us", late);
        }
        // Clearing running stops the re-arming, but one op may still be pending, which is why the
        // benchmark also unschedules the probe.
        if (running.load())
            arm();
    }
};

void BM_WholeProfileRun(benchmark::State& state)
{
    const bool trace = std::getenv("ZV_BENCH_TRACE") != nullptr;
    ZVLog_logLevels(true, trace, trace, trace);
    const std::string dir = connectivityDataDir();
    ZVBenchChild http({"/usr/bin/python3", dir + "/profile_server.py", "127.0.0.1"});
    ZVBenchChild stunt({"/usr/bin/python3", dir + "/stunt_server.py", "{\"answer\": [1]}", "127.0.0.1"});
    const uint16_t httpPort = http.port(), stuntPort = stunt.port();
    // The Python helpers print the ports they took, but stund is told its port, so one is chosen
    // here.
    const uint16_t stunPort = freeBothPort();
    ZVBenchChild stund({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(stunPort), "-o",
                      std::to_string(stunPort + 1)});
    if (httpPort == 0 || stuntPort == 0) {
        state.SkipWithError("python fixtures did not start");
        return;
    }
    // stund needs a moment to bind; the first STUN request is retried anyway.
    const std::string base = "http://127.0.0.1:" + std::to_string(httpPort);
    // The upload gets a quarter of this: 1 MiB beside a 4 MiB download, or 16 KiB beside 64 KiB in
    // a small run.
    const unsigned int bytes = small() ? 64 * 1024 : 4 * 1024 * 1024;
    // Declared before the core that holds its address, so it is destroyed after it.
    ZVConnQueue queue;
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(&queue, boost::shared_ptr<ZVNetCoreListener>()));
    boost::scoped_ptr<ZVNetCore> idle(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    double worstMs = 0, idleWorstMs = 0, totalMs = 0;
    unsigned int runs = 0;
    unsigned int bits = 0;
    for (auto _ : state) {
        StallProbe probe, idleProbe;
        probe.core = core.get();
        idleProbe.core = idle.get();
        // Armed on the idle core's own thread, where its ticks will run.
        idle->schedBlock([&] { idleProbe.arm(); }, true);
        const uint16_t port = freeBothPort();
        ZVConnectivity* c = nullptr;
        // The object is made on the core's thread, and the block must have finished before the
        // next statement uses c.
        core->schedBlock([&] {
            c = new ZVConnectivity(*core, nullptr, port);
            c->setUploadBytes(bytes / 4);
            probe.arm();
        }, true);
        c->setProfileUrls(base + "/down?bytes=" + std::to_string(bytes), base + "/up", base + "/fw", base + "/ip",
                          "127.0.0.1:" + std::to_string(stuntPort), "127.0.0.1:" + std::to_string(stunPort));
        boost::shared_ptr<Waiter> w(new Waiter());
        const auto t0 = std::chrono::steady_clock::now();
        c->runProfileTests(0, w);
        w->wait();
        const auto t1 = std::chrono::steady_clock::now();
        probe.running = false;
        idleProbe.running = false;
        core->schedBlock([&] {
            delete c;
        }, true);
        // Both probes live on this iteration's stack and their ops capture this, so nothing may
        // stay scheduled when the iteration ends.
        core->unschedule(&probe, false);
        idle->unschedule(&idleProbe, false);
        totalMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        worstMs = std::max(worstMs, probe.worstUs.load() / 1000.0);
        idleWorstMs = std::max(idleWorstMs, idleProbe.worstUs.load() / 1000.0);
        bits = w->bits;
        ++runs;
        // Reports only the span from runProfileTests to the result; setup and teardown stay out,
        // as UseManualTime below takes this value.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["profile_ms"] = totalMs / std::max(1u, runs);
    state.counters["max_core_stall_ms"] = worstMs;
    state.counters["idle_core_stall_ms"] = idleWorstMs;
    // A core stall of 12 ms beside an idle one of 3 ms gives 4; with no idle lateness the ratio is
    // reported as 0 to avoid dividing by zero.
    state.counters["stall_ratio"] = idleWorstMs > 0 ? worstMs / idleWorstMs : 0;
    state.counters["stall_target_ms"] = 50;
    state.counters["result_bits"] = bits;
}

} // namespace

BENCHMARK(BM_WholeProfileRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace ZV_UNIT_ID
