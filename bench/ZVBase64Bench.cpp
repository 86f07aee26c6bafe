// Base64 throughput: package exports and blobs in state files and service
// messages go through it whole.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ZVBase64.h"

namespace ZV_UNIT_ID {

namespace {

// Measures Base64 encoding and decoding of one generated block, with line breaks (Arg 1) and
// without (Arg 0); the input is made before the timed loop.
size_t benchSize()
{
    return std::getenv("ZV_BENCH_SMALL") ? size_t(4) * 1024 : size_t(8) * 1024 * 1024;
}

std::string benchBytes()
{
    std::string s(benchSize(), '\0');
    uint32_t x = 88172645u;
    for (char& c : s) {
        // The state wraps modulo 2^32. The top byte is taken because the low bits of such a
        // generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

void BM_Base64Encode(benchmark::State& state)
{
    const std::string data = benchBytes();
    const bool lineBreaks = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZVBase64::Encode(ZVByteRange(data), lineBreaks));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(0)->Arg(1);

void BM_Base64Decode(benchmark::State& state)
{
    const std::string text = ZVBase64::Encode(ZVByteRange(benchBytes()), state.range(0) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(ZVBase64::Decode(text));
    // Counts the encoded text, at least a third longer than the decoded data, so this rate and the
    // encoder's have different bases.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(0)->Arg(1);

} // namespace

} // namespace ZV_UNIT_ID
