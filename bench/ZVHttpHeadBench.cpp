// Both HTTP head parsers fed a head of 16 KiB and of 64 KiB one byte per
// call, as a slow or hostile server sends it.  The time per byte must stay
// flat from 16 to 64 KiB (the fitted complexity reads O(N)); a parser that
// searched each line from its start again on every call would take sixteen
// times as long for four times the head.  ZV_BENCH_SMALL makes the heads
// 4 and 16 KiB.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ZVBufChain.h"
#include "ZVHttpPacket.h"
#include "ZVHttpPacketListener.h"
#include "ZVHttpResponseHeader.h"
#include "ZVHttpResponseHeaderListener.h"

namespace ZV_UNIT_ID {

namespace {

int64_t scale() { return std::getenv("ZV_BENCH_SMALL") ? 4 : 16; }

// One long header line makes most of the head: the worst case for a search
// that starts over.
std::string makeHead(size_t bytes)
{
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Long: ";
    head += std::string(bytes - head.size() - 4, 'a');
    head += "\r\n\r\n";
    return head;
}

void ResponseHeaderByteByByte(benchmark::State& state)
{
    const std::string head = makeHead(static_cast<size_t>(state.range(0)) - 64);
    for (auto _ : state) {
        ZVHttpResponseHeader h((boost::shared_ptr<ZVHttpResponseHeaderListener>()));
        ZVBufChain chain;
        for (size_t i = 0; i < head.size(); ++i) {
            chain.put(ZVByteRange(head.data() + i, 1));
            if (h.parse(chain, nullptr) == ZV_PARSE_BAD)
                state.SkipWithError("refused");
        }
        if (!h.isDone())
            state.SkipWithError("head not finished");
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
}

void PacketByteByByte(benchmark::State& state)
{
    const std::string head = makeHead(static_cast<size_t>(state.range(0)) - 64);
    for (auto _ : state) {
        ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
        ZVBufChain chain;
        ZVParseResult r = ZV_PARSE_MORE;
        for (size_t i = 0; i < head.size(); ++i) {
            chain.put(ZVByteRange(head.data() + i, 1));
            uint32_t used = 0;
            r = p.parseStream(chain, &used);
        }
        if (r != ZV_PARSE_DONE || !p.isComplete())
            state.SkipWithError("answer not finished");
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
}

}  // namespace

BENCHMARK(ResponseHeaderByteByByte)->Arg(scale() * 1024)->Arg(scale() * 4 * 1024)->Complexity();
BENCHMARK(PacketByteByByte)->Arg(scale() * 1024)->Arg(scale() * 4 * 1024)->Complexity();

} // namespace ZV_UNIT_ID
