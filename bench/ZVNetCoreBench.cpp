// Throughput of posting to one network core from four producer threads, and
// the round-trip latency of schedImmediate and of schedBlock.
#include "ZVNetCore.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/bind/bind.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace ZV_UNIT_ID {

namespace {

bool small() { return std::getenv("ZV_BENCH_SMALL") != nullptr; }

// A countdown that the core thread lowers with hit() while the benchmark thread sleeps in wait().
// left must be set before the first task is posted.
struct Done {
    boost::mutex mutex;
    boost::condition_variable cond;
    std::atomic<long> left{0};
    void hit()
    {
        // fetch_sub returns the old value, so the call that sees 1 is the last. It takes the mutex
        // before notifying; otherwise the wakeup could fall between the waiter's check of left and
        // its sleep, and be lost.
        if (left.fetch_sub(1) == 1) {
            boost::mutex::scoped_lock lock(mutex);
            cond.notify_all();
        }
    }
    void wait()
    {
        boost::mutex::scoped_lock lock(mutex);
        while (left.load() > 0)
            cond.wait(lock);
    }
};

// Each iteration posts 4 * 250000 = 1000000 tasks (4000 in the small run) and is timed until the
// last has run, thread start and join included.
void BM_FourProducersOneCore(benchmark::State& state)
{
    const int producers = 4;
    const long perProducer = small() ? 1000 : 250000;
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    Done done;
    for (auto _ : state) {
        done.left = producers * perProducer;
        std::vector<boost::thread*> threads;
        for (int p = 0; p < producers; ++p)
            threads.push_back(new boost::thread([&] {
                for (long i = 0; i < perProducer; ++i)
                    core->sched(boost::bind(&Done::hit, &done), 0u, &done);
            }));
        for (size_t i = 0; i < threads.size(); ++i) {
            threads[i]->join();
            delete threads[i];
        }
        // The joins show that everything was posted, not that it was run. Without this wait the
        // next iteration would reset left while old tasks were still counting down.
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * producers * perProducer);
}
BENCHMARK(BM_FourProducersOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The flag remembers a fire() that comes before the wait, and the loop ignores spurious wakeups.
// Clearing it under the lock readies it for the next round.
struct Signal {
    boost::mutex mutex;
    boost::condition_variable cond;
    bool set = false;
    void fire()
    {
        boost::mutex::scoped_lock lock(mutex);
        set = true;
        cond.notify_one();
    }
    void waitAndReset()
    {
        boost::mutex::scoped_lock lock(mutex);
        while (!set)
            cond.wait(lock);
        set = false;
    }
};

// Sorts the caller's samples in place and picks by index: 1000 samples give entries 500 and 990.
// An empty set adds no counters.
void report(benchmark::State& state, std::vector<double>& micros)
{
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One task is in flight at a time, so a sample covers the post, its run on the core thread and the
// waking of this thread.
void BM_SchedImmediateRoundTrip(benchmark::State& state)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    Signal signal;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        core->schedImmediate(boost::bind(&Signal::fire, &signal), &signal);
        signal.waitAndReset();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, micros);
}
BENCHMARK(BM_SchedImmediateRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void noop() {}

// Needs no Signal, because schedBlock itself returns after the task has run. The argument, 0 or 1,
// is passed on as its immediate flag, giving one result for each way.
void BM_SchedBlockRoundTrip(benchmark::State& state)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    const bool immediate = state.range(0) != 0;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        core->schedBlock(&noop, immediate);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, micros);
}
BENCHMARK(BM_SchedBlockRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

} // namespace ZV_UNIT_ID
