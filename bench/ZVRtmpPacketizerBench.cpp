// Chunk writer throughput for 64 KiB media messages (ZV_BENCH_SMALL: 1 KiB),
// at the default chunk size and at the 65536 bytes the session switches to.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "ZVRtmpPacketizer.h"

namespace ZV_UNIT_ID {

namespace {

class CountingSink : public ZVRtmpPacketizerListener {
public:
    void onPacket(boost::shared_ptr<ZVBuf>& chunk) override { bytes += chunk->length; }
    uint64_t bytes = 0;
};

void BM_SendVideo(benchmark::State& state)
{
    const size_t size = getenv("ZV_BENCH_SMALL") ? 1024 : 64 * 1024;
    const std::string payload = std::string("\x27\x01\x00\x00\x00", 5) + std::string(size - 5, 'v');
    boost::shared_ptr<CountingSink> sink = boost::make_shared<CountingSink>();
    ZVRtmpPacketizer packetizer(sink);
    packetizer.chunkSize = static_cast<uint32_t>(state.range(0));
    int32_t ts = 0xFFFF00;   // runs into extended timestamps, as long streams do
    for (auto _ : state) {
        packetizer.send(boost::make_shared<ZVRtmp::VideoData>(6, ts, false, 1, ZVByteRange(payload)));
        ts += 40;
    }
    state.SetBytesProcessed(state.iterations() * payload.size());
    state.counters["wire_bytes"] = static_cast<double>(sink->bytes);
}
BENCHMARK(BM_SendVideo)->Arg(128)->Arg(65536);

} // namespace

} // namespace ZV_UNIT_ID
