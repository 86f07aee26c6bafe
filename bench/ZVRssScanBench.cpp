// Scanning hostile channel text for package links: markers with no URL in
// front of them must cost time in proportion to the text, at 50 KB as at
// 500 KB (a channel document is read on the main thread).
#include <benchmark/benchmark.h>

#include <string>

#include "ZVLog.h"
#include "ZVRssItem.h"

namespace ZV_UNIT_ID {

namespace {

std::string hostile(size_t bytes, const std::string& unit)
{
    std::string s;
    s.reserve(bytes + unit.size());
    while (s.size() < bytes)
        s += unit;
    s.resize(bytes);
    return s;
}

void scan(benchmark::State& state, const std::string& unit)
{
    ZVLog_logLevels(false, false, false, false);
    const std::string text = hostile(static_cast<size_t>(state.range(0)), unit);
    for (auto _ : state) {
        ZVRssQueue q;
        benchmark::DoNotOptimize(SearchBufForPackages(text, "g", q));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Blank-separated markers, no scheme anywhere.
void BM_RssScanMarkers(benchmark::State& state) { scan(state, ".zelvo "); }
BENCHMARK(BM_RssScanMarkers)->Arg(50 * 1000)->Arg(500 * 1000);

// One unbroken run of URL characters full of markers.
void BM_RssScanMarkerRun(benchmark::State& state) { scan(state, ".zelvo."); }
BENCHMARK(BM_RssScanMarkerRun)->Arg(50 * 1000)->Arg(500 * 1000);

// A scheme far in front, then markers that never end a URL it starts.
void BM_RssScanSchemeThenMarkers(benchmark::State& state) { scan(state, "http://h.example/x .zelvo "); }
BENCHMARK(BM_RssScanSchemeThenMarkers)->Arg(50 * 1000)->Arg(500 * 1000);

} // namespace

} // namespace ZV_UNIT_ID
