// gzip round trip of one buffer through ZVZStream (level 9, as every caller
// uses), beside the gzip tools doing the same to the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "ZVZStream.h"

namespace ZV_UNIT_ID {

namespace {

// Compresses and expands one shared buffer, first in memory through ZVZStream and then through a
// gzip and zcat pipe. benchData builds the buffer on its first call from a fixed start value, so
// both benchmarks get the same bytes. Both report wall-clock time, since the tools work in child
// processes whose CPU time isn't counted as the benchmark's own.
size_t benchSize()
{
    return std::getenv("ZV_BENCH_SMALL") ? size_t(64) * 1024 : size_t(64) * 1024 * 1024;
}

// Log-like text: compresses the way the engine's bodies and exports do.
const std::string& benchData()
{
    static std::string data;
    if (data.empty()) {
        const size_t n = benchSize();
        // The last line may run past n, but by less than the 128 bytes of the line buffer, so
        // appending never reallocates.
        data.reserve(n + 128);
        uint32_t x = 2463534242u;
        char line[128];
        while (data.size() < n) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const int len = std::snprintf(line, sizeof line, "16T213005.%03u Thr(0x%08x) I:onData peer %u sent %u bytes\r\n",
                                          x % 1000, x, (x >> 8) % 5000, x % 65536);
            data.append(line, static_cast<size_t>(len));
        }
        // Cuts the overshoot to exactly n bytes, possibly in the middle of a line.
        data.resize(n);
    }
    return data;
}

void BM_ZVZStreamRoundTrip(benchmark::State& state)
{
    const std::string& data = benchData();
    for (auto _ : state) {
        const boost::shared_ptr<ZVBuf> packed = ZVZStream_deflate(ZVByteRange(data), 9, true);
        ZVZStream z(data.size());
        const boost::shared_ptr<ZVBuf> unpacked = z.inflate(packed->data, packed->length);
        if (!unpacked || unpacked->length != data.size()) {
            state.SkipWithError("round trip failed");
            // SkipWithError doesn't leave the loop by itself.
            break;
        }
        state.counters["ratio"] = static_cast<double>(data.size()) / packed->length;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ZVZStreamRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipToolsRoundTrip(benchmark::State& state)
{
    const std::string& data = benchData();
    char name[] = "/tmp/zvbenchXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    // Only the unique name is needed; the file is written through a stream instead.
    close(fd);
    {
        // The inner block closes the stream, so all bytes are flushed before gzip opens the file.
        std::ofstream out(name, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    const std::string cmd = std::string("gzip -9 -c '") + name + "' | zcat > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("gzip -9 | zcat failed");
            break;
        }
    }
    // Reached after a failed run too, as the loop breaks instead of returning.
    std::remove(name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_GzipToolsRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

} // namespace ZV_UNIT_ID
