// The engine's blocking transfer create+destroy beside the floor it cannot
// beat, one bare schedBlock round trip to the core thread; and the client
// thread's direct getters, called 1M times while the core thread keeps
// changing the transfer, beside the same number of reads of one atomic.
// Reported as times per operation with median and p99 of the blocking pair;
// the ratios are what to compare.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "ZVCore.h"
#include "ZVCoreListener.h"
#include "ZVCoreThread.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPackager.h"
#include "ZVCoreTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

bool small()
{
    return std::getenv("ZV_BENCH_SMALL") != nullptr;
}

// One engine and one package for every benchmark.
class Rig {
public:
    Rig()
    {
        ZVLog_logToStdout(false);
        package = zvtest::makePackage(dir / "src", L"Bench", {200000, 50000}, 3);
        fs::create_directories(dir / "dest");
        core.reset(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(), zvtest::freePort(100), 0,
                                  false, std::vector<char>(), zvtest::loopbackOptions()));
    }
    ~Rig() { core.reset(); }

    unsigned int create()
    {
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = package.packageFile;
        args.destDir = dir / "dest";
        core->createTorrent(args, &id);
        return id;
    }

    zvtest::ScratchDir dir;
    zvtest::MadePackage package;
    std::unique_ptr<ZVCore> core;
};

Rig& rig()
{
    static Rig r;
    return r;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_CreateDestroyTransfer(benchmark::State& state)
{
    Rig& r = rig();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const unsigned int id = r.create();
        r.core->destroyTorrent(id, nullptr, nullptr, nullptr);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    reportPercentiles(state, us);
}
BENCHMARK(BM_CreateDestroyTransfer)->Iterations(small() ? 2 : 2000)->UseRealTime();

// The floor: one blocking round trip to the core thread.
void BM_CoreThreadRoundTrip(benchmark::State& state)
{
    Rig& r = rig();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        r.core->getCoreThread()->getNetCore().schedBlock([] {}, false);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    reportPercentiles(state, us);
}
BENCHMARK(BM_CoreThreadRoundTrip)->Iterations(small() ? 2 : 2000)->UseRealTime();

// Direct getters of a started transfer while the core thread changes it.
void BM_DirectGettersUnderChange(benchmark::State& state)
{
    Rig& r = rig();
    const unsigned int id = r.create();
    r.core->startTorrent(id, false, false);
    r.core->getCoreThread()->getNetCore().schedBlock([] {}, false);
    std::atomic<bool> stop(false);
    ZVNetCore& coreThread = r.core->getCoreThread()->getNetCore();
    // The core thread keeps changing what the getters read.
    std::function<void()> churn;
    unsigned int rate = 0;
    churn = [&] {
        if (stop)
            return;
        ++rate;
        r.core->setTargetRates(id, rate, rate);
        r.core->getCoreThread()->setMaxUlRate(rate % 1000);
        coreThread.sched(churn, 0u, &stop);
    };
    coreThread.sched(churn, 0u, &stop);
    const long calls = small() ? 1000 : 1000000;
    for (auto _ : state) {
        uint64_t sink = 0;
        for (long i = 0; i < calls; ++i) {
            sink += r.core->getUploadRate(id);
            sink += r.core->getBitRate(id);
            sink += r.core->getUnverifiedBytecount(id);
            sink += r.core->getNumDownloads(id);
        }
        benchmark::DoNotOptimize(sink);
    }
    stop = true;
    coreThread.unschedule(&stop, false);
    r.core->destroyTorrent(id, nullptr, nullptr, nullptr);
    state.counters["calls"] = static_cast<double>(calls * 4);
}
BENCHMARK(BM_DirectGettersUnderChange)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Beside it: the same number of reads of one atomic counter.
void BM_AtomicReads(benchmark::State& state)
{
    std::atomic<uint64_t> v(1);
    const long calls = small() ? 1000 : 1000000;
    for (auto _ : state) {
        uint64_t sink = 0;
        for (long i = 0; i < calls * 4; ++i)
            sink += v.load();
        benchmark::DoNotOptimize(sink);
    }
}
BENCHMARK(BM_AtomicReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

} // namespace ZV_UNIT_ID
