// 2,000 transfers announcing to a dead tracker (its HTTP port refuses, its
// UDP port takes datagrams and never answers) for 10 simulated minutes, a
// tracker second scaled to ZV_SCHEDULE_UNIT_MS: the HTTP and UDP announces
// counted beside the counts the back-off table predicts (counters "http_ratio"
// and "udp_ratio", which should stay within 0.95 .. 1.05). Starts are spread
// over the first 40 units so that the transfers do not all fire at once.
// The ninth round falls at 593 units, so a lag of 7 units summed over the
// rounds before it (counter "run8_late_units": how late the eighth came)
// moves it out of the window: a loaded machine shows up there first.
//
// Also the seeding scheduler's decision over 5,000 transfers, beside a plain
// sort of the same 5,000 scores (counter "ratio": ours over the sort).
//
// ZV_BENCH_SMALL=1: 50 transfers, 2 ms units, 1,000 scheduled transfers.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVAnnounceRequest.h"
#include "ZVAnnounceSequencer.h"
#include "ZVAnnounceSource.h"
#include "ZVConnQueue.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVSeedingScheduler.h"
#include "ZVTorrentHash.h"

namespace ZV_UNIT_ID {

namespace {

bool small() { return getenv("ZV_BENCH_SMALL") != nullptr; }
unsigned int transfers() { return small() ? 50 : 2000; }
unsigned int unitMs() { return small() ? 2 : 20; }
const unsigned int ZV_SIMULATED_UNITS = 600;
const unsigned int ZV_START_SPREAD_UNITS = 40;

// One transfer as the sequencer sees it; counts what it sends within its own
// first 600 units. Core thread only.
class CountingSource : public ZVAnnounceSource {
public:
    CountingSource(ZVNetCore& core, const std::string& url, uint16_t udpPort, unsigned int index)
        : m_core(core), m_url(url), m_udpPort(udpPort)
    {
        unsigned char b[ZVTorrentHash::SIZE];
        for (unsigned int i = 0; i < ZVTorrentHash::SIZE; ++i)
            b[i] = static_cast<unsigned char>((index >> (8 * (i % 4))) + i * 29);
        m_hash = ZVTorrentHash(b);
        const std::string id = "-ZV2514-" + std::to_string(100000000000ull + index);
        m_pid.assign(id.begin(), id.begin() + 20);
    }

    ZVNetCore& netCore() override { return m_core; }
    std::string name() const override { return "bench"; }
    bool noP2P() const override { return false; }
    bool isZelvoTorrent() const override { return true; }
    std::string trackerUrl() const override { return m_url; }
    uint16_t udpTrackerPort() const override { return m_udpPort; }
    const ZVTorrentHash& infoHash() const override { return m_hash; }
    const std::vector<char>& peerId() const override { return m_pid; }
    int64_t amountLeft(bool) const override { return 1000; }
    void fillRequest(ZVAnnounceRequest* r) const override
    {
        r->port = 6881;
        r->fw = 0;
    }
    ZVResult sendRequest(ZVTrackerConn& conn, bool udp, bool final, const ZVAnnounceRequest& r) override
    {
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (!final && now < m_end) {
            ++(udp ? udp_ : http_);
            if (!udp)
                httpAt_.push_back(now);
        }
        return ZVAnnounceSource::sendRequest(conn, udp, final, r);
    }
    void processTrackerResponse(const boost::shared_ptr<ZVTrackerResponse>&) override { ++replies_; }
    void onTrackerError(const char*, int) override {}
    void onTrackerConnectFailure() override {}
    void onIpDiscovered(unsigned int) override {}
    void onProxyHttpError(unsigned int, ZVResult) override {}

    void started(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end)
    {
        start_ = start;
        m_end = end;
    }

    uint64_t http_ = 0, udp_ = 0, replies_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::chrono::steady_clock::time_point> httpAt_;

private:
    ZVNetCore& m_core;
    std::string m_url;
    uint16_t m_udpPort;
    ZVTorrentHash m_hash;
    std::vector<char> m_pid;
    std::chrono::steady_clock::time_point m_end;
};

// The back-off table: a failed round of UDP and HTTP waits for the UDP
// time-out (45 units) and then backoffUnits; once UDP is given up after
// three, HTTP alone fails at once and waits backoffUnits. The lone UDP retry
// comes 900 units after the third time-out.
void predicted(unsigned int units, uint64_t* http, uint64_t* udp)
{
    *http = *udp = 0;
    uint64_t t = 0;
    uint64_t thirdTimeout = 0;
    for (uint32_t run = 1; t < units; ++run) {
        ++*http;
        if (run <= 3) {
            ++*udp;
            if (run == 3)
                thirdTimeout = t + 45;
        }
        t += (run <= 3 ? 45 : 0) + ZVAnnounceSequencer::backoffUnits(run);
    }
    if (thirdTimeout + 900 < units)
        ++*udp;
}

void raiseFileLimit()
{
    rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < 16384) {
        l.rlim_cur = l.rlim_max < 16384 ? l.rlim_max : 16384;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

uint16_t closedTcpPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

void BM_DeadTrackerSchedule(benchmark::State& state)
{
    raiseFileLimit();
    ZVLog_logLevels(true, false, false, false);
    const unsigned int n = transfers();
    const unsigned int u = unitMs();
    for (auto _ : state) {
        // The silent UDP tracker: bound, never read.
        boost::asio::io_context io;
        boost::asio::ip::udp::socket silent(
            io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const uint16_t udpPort = silent.local_endpoint().port();
        const std::string url = "http://127.0.0.1:" + std::to_string(closedTcpPort()) + "/announce";

        uint64_t http = 0, udp = 0, replies = 0;
        // How late the eighth round came against the table (442 units), on
        // average: the lag the rounds before it added up to.
        double lateSum = 0;
        uint64_t lateCount = 0;
        uint64_t tableAt8 = 0;
        for (uint32_t run = 1; run < 8; ++run)
            tableAt8 += (run <= 3 ? 45 : 0) + ZVAnnounceSequencer::backoffUnits(run);
        {
            ZVConnQueue queue;
            std::unique_ptr<ZVNetCore> core(ZVNetCore::create(&queue, boost::shared_ptr<ZVNetCoreListener>()));
            ZVNetCore& c = *core;
            std::vector<std::unique_ptr<CountingSource> > sources;
            std::vector<std::unique_ptr<ZVAnnounceSequencer> > seqs;
            const ZVAnnounceSequencer::Timing timing = ZVAnnounceSequencer::Timing::scaled(u);
            c.schedBlock(
                [&] {
                    for (unsigned int i = 0; i < n; ++i) {
                        sources.emplace_back(new CountingSource(c, url, udpPort, i));
                        seqs.emplace_back(new ZVAnnounceSequencer(*sources.back(), timing));
                    }
                },
                false);
            const auto t0 = std::chrono::steady_clock::now();
            for (unsigned int i = 0; i < n; ++i) {
                const unsigned int delay = (i * ZV_START_SPREAD_UNITS / n) * u;
                CountingSource* s = sources[i].get();
                ZVAnnounceSequencer* q = seqs[i].get();
                c.sched(
                    [s, q, t0, delay, u] {
                        const auto start = t0 + std::chrono::milliseconds(delay);
                        s->started(start,
                                   start + std::chrono::milliseconds(static_cast<uint64_t>(ZV_SIMULATED_UNITS) * u));
                        q->start();
                    },
                    delay, s);
            }
            const auto end = t0 + std::chrono::milliseconds((ZV_SIMULATED_UNITS + ZV_START_SPREAD_UNITS + 5) * u);
            std::this_thread::sleep_until(end);
            c.schedBlock(
                [&] {
                    for (size_t i = 0; i < seqs.size(); ++i) {
                        seqs[i]->stop();
                        c.unschedule(sources[i].get(), false);
                    }
                    seqs.clear();
                    for (const std::unique_ptr<CountingSource>& s : sources) {
                        http += s->http_;
                        udp += s->udp_;
                        replies += s->replies_;
                        if (s->httpAt_.size() >= 8) {
                            lateSum += std::chrono::duration<double, std::milli>(s->httpAt_[7] - s->start_).count() -
                                       static_cast<double>(tableAt8 * u);
                            ++lateCount;
                        }
                    }
                    sources.clear();
                },
                false);
            c.schedBlock([] {}, false);
            c.stopPolling();
        }
        uint64_t wantHttp = 0, wantUdp = 0;
        predicted(ZV_SIMULATED_UNITS, &wantHttp, &wantUdp);
        state.counters["transfers"] = n;
        state.counters["unit_ms"] = u;
        state.counters["http"] = static_cast<double>(http);
        state.counters["udp"] = static_cast<double>(udp);
        state.counters["http_predicted"] = static_cast<double>(wantHttp * n);
        state.counters["udp_predicted"] = static_cast<double>(wantUdp * n);
        state.counters["http_ratio"] = static_cast<double>(http) / static_cast<double>(wantHttp * n);
        state.counters["udp_ratio"] = static_cast<double>(udp) / static_cast<double>(wantUdp * n);
        state.counters["run8_late_units"] = lateCount ? lateSum / lateCount / u : 0;
        if (replies != 0)
            state.SkipWithError("a dead tracker answered");
    }
}

std::vector<ZVSeedingScheduler::Entry> seedingEntries(unsigned int n)
{
    std::vector<ZVSeedingScheduler::Entry> entries(n);
    uint32_t x = 12345;
    for (unsigned int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        ZVSeedingScheduler::Entry& e = entries[i];
        e.state = 2 + (x >> 8) % 3;
        e.initialized = true;
        e.publishing = (x >> 12) % 50 == 0;
        e.finished = (x >> 16) % 10 != 0;
        e.streamed = (x >> 20) % 100 == 0;
        e.seeds = static_cast<int>((x >> 4) % 40);
        e.score = static_cast<float>((x >> 9) % 10000) / 10000.0f;
    }
    return entries;
}

unsigned int scheduled() { return small() ? 1000 : 5000; }

void BM_SeedingRecalculation(benchmark::State& state)
{
    const std::vector<ZVSeedingScheduler::Entry> entries = seedingEntries(scheduled());
    const ZVSeedingScheduler::Params params;
    double ours = 0, sorting = 0;
    uint64_t rounds = 0;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        std::vector<uint32_t> states = ZVSeedingScheduler::decide(entries, params, false);
        benchmark::DoNotOptimize(states.data());
        const auto b = std::chrono::steady_clock::now();
        std::vector<float> scores;
        scores.reserve(entries.size());
        for (const ZVSeedingScheduler::Entry& e : entries)
            scores.push_back(e.score);
        std::sort(scores.begin(), scores.end());
        benchmark::DoNotOptimize(scores.data());
        const auto c = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(b - a).count();
        sorting += std::chrono::duration<double>(c - b).count();
        ++rounds;
    }
    state.counters["transfers"] = scheduled();
    state.counters["recalc_us"] = rounds ? ours / rounds * 1e6 : 0;
    state.counters["sort_us"] = rounds ? sorting / rounds * 1e6 : 0;
    state.counters["ratio"] = sorting > 0 ? ours / sorting : 0;
}

}  // namespace

BENCHMARK(BM_DeadTrackerSchedule)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SeedingRecalculation)->Unit(benchmark::kMicrosecond);

} // namespace ZV_UNIT_ID
