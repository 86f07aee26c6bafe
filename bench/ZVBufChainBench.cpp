// Socket-style traffic through a ZVBufChain: 8 KiB buffers are added, each
// 64 KiB window is searched for the end of an HTTP head and consumed up to
// it. A plain memcpy of the same bytes is the yardstick. Each is run at two
// input sizes: equal bytes/s at both shows the cost grows linearly.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <boost/shared_ptr.hpp>
#include "ZVBufChain.h"

namespace ZV_UNIT_ID {

namespace {

const uint32_t ZV_BENCH_BUF = 8 * 1024;
const uint32_t ZV_BENCH_WINDOW = 64 * 1024;
const char ZV_BENCH_DELIM[] = "\r\n\r\n";

// Header-like text: a line break every 61 bytes and a blank line every
// 45,000 bytes, which drifts across every buffer boundary over the run.
std::string makeStream(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    for (size_t i = 59; i + 1 < n; i += 61) {
        s[i] = '\r';
        s[i + 1] = '\n';
    }
    for (size_t i = 45000; i + 4 <= n; i += 45000)
        memcpy(&s[i], ZV_BENCH_DELIM, 4);
    return s;
}

// 64 distinct buffers, cycled: 512 KiB of source bytes stays cache-warm like
// a socket's freshly read data.
const size_t ZV_BENCH_POOL = 64;

std::vector<boost::shared_ptr<ZVBuf> > makePool()
{
    const std::string all = makeStream(ZV_BENCH_POOL * ZV_BENCH_BUF);
    std::vector<boost::shared_ptr<ZVBuf> > pool;
    for (size_t i = 0; i < ZV_BENCH_POOL; ++i)
        pool.push_back(boost::shared_ptr<ZVBuf>(
            new ZVBuf(all.data() + i * ZV_BENCH_BUF, ZV_BENCH_BUF)));
    return pool;
}

void BM_ChainAddFindConsume(benchmark::State& state)
{
    const uint64_t total = static_cast<uint64_t>(state.range(0));
    const std::vector<boost::shared_ptr<ZVBuf> > pool = makePool();
    const std::string delim(ZV_BENCH_DELIM);
    long found = 0;
    for (auto _ : state) {
        ZVBufChain chain;
        uint64_t pushed = 0;
        size_t next = 0;
        while (pushed < total) {
            chain.add(pool[next]);
            next = (next + 1) % pool.size();
            pushed += ZV_BENCH_BUF;
            while (chain.size() >= ZV_BENCH_WINDOW) {
                const long at = chain.find(delim, 0, ZV_BENCH_WINDOW);
                if (at >= 0) {
                    ++found;
                    chain.consume(static_cast<uint32_t>(at) + 4);
                } else {
                    // Keep the last 3 bytes: a delimiter may start there.
                    chain.consume(ZV_BENCH_WINDOW - 3);
                }
            }
        }
        chain.consume(chain.size());
        benchmark::DoNotOptimize(chain.consumed());
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["heads"] = benchmark::Counter(static_cast<double>(found),
                                                 benchmark::Counter::kAvgIterations);
}

void BM_Memcpy(benchmark::State& state)
{
    const uint64_t total = static_cast<uint64_t>(state.range(0));
    const std::vector<boost::shared_ptr<ZVBuf> > pool = makePool();
    std::vector<char> window(ZV_BENCH_WINDOW);
    for (auto _ : state) {
        uint64_t pushed = 0;
        size_t next = 0;
        uint32_t fill = 0;
        while (pushed < total) {
            memcpy(&window[fill], pool[next]->data, ZV_BENCH_BUF);
            benchmark::ClobberMemory();
            next = (next + 1) % pool.size();
            pushed += ZV_BENCH_BUF;
            fill = (fill + ZV_BENCH_BUF) % ZV_BENCH_WINDOW;
        }
        benchmark::DoNotOptimize(window.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

int registerAll()
{
    const int64_t big = getenv("ZV_BENCH_SMALL") ? 1 << 20 : 256 << 20;
    for (int64_t bytes : {big / 2, big}) {
        benchmark::RegisterBenchmark("ChainAddFindConsume", BM_ChainAddFindConsume)
            ->Arg(bytes)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Memcpy", BM_Memcpy)
            ->Arg(bytes)->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = registerAll();

} // namespace

} // namespace ZV_UNIT_ID
