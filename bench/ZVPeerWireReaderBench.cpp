// The peer wire reader over 16 KiB piece messages arriving in random chunk
// sizes (1 byte to 32 KiB, as socket reads of a loaded link), beside a plain
// memcpy of the same chunks into one chunk-sized buffer, both in the same run. Reported:
// CPU seconds per GiB for each, their ratio, and the bytes the reader copied
// per byte read (a message is copied once when it spans chunks, never more).
// 1 GiB per run (a 64 MiB stream read 16 times); ZV_BENCH_SMALL=1 reads 4 MiB.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVBufChain.h"
#include "ZVNetAddr.h"
#include "ZVPeerSockListener.h"
#include "ZVPeerWire.h"
#include "ZVPeerWireReader.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

namespace {

const uint32_t BLOCK = 16384;
const uint32_t MAX_CHUNK = 32768;

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Looks at every block the way a download would before writing it.
class PieceSink : public ZVPeerSockListener {
public:
    unsigned long long blocks = 0, bytes = 0, body = 0;
    unsigned char sum = 0;

    ZVResult onPiece(unsigned, unsigned, const char* data, unsigned length) override
    {
        ++blocks;
        bytes += length;
        sum = static_cast<unsigned char>(sum + data[0] + data[length - 1]);
        return ZV_OK;
    }
    void onBodyBytes(unsigned long n) override { body += n; }
    void onClose() override {}
    void onConnect() override {}
    ZVResult onInvalidMsg() override { return ZV_FAILURE; }
    ZVResult onKeepAlive() override { return ZV_OK; }
    ZVResult onPartialHandshake(const ZVByteRange&, const ZVByteRange&, const ZVTorrentHash&, const ZVNetAddr&,
                                ZVNetCore**) override
    {
        return ZV_FAILURE;
    }
    ZVResult onHandover() override { return ZV_FAILURE; }
    ZVResult onPeerId(const char*) override { return ZV_FAILURE; }
    ZVResult onChoke() override { return ZV_OK; }
    ZVResult onUnchoke() override { return ZV_OK; }
    ZVResult onInterested() override { return ZV_OK; }
    ZVResult onNotInterested() override { return ZV_OK; }
    ZVResult onHave(unsigned) override { return ZV_OK; }
    ZVResult onBitField(const char*, unsigned) override { return ZV_OK; }
    ZVResult onRequest(unsigned, unsigned, unsigned) override { return ZV_OK; }
    ZVResult onCancel(unsigned, unsigned, unsigned) override { return ZV_OK; }
    ZVResult onMetaInfoRequest() override { return ZV_OK; }
    ZVResult onMetaInfoResponse(const char*, unsigned) override { return ZV_OK; }
    ZVResult onPreferredBlockSize(unsigned) override { return ZV_OK; }
    ZVResult onExtensionMessage(char, const char*, unsigned) override { return ZV_OK; }
    void onBytesReceived(unsigned long) override {}
    void* getWaitingId() override { return nullptr; }
    ZVSocketStatus onBytesSent(unsigned long) override { return ZV_SOCKET_CONTINUE; }
    ZVResult onSpTokenRetry() override { return ZV_OK; }
};

// The stream cut into chunks once, outside the timed part; the chain shares
// the chunks (as it shares a socket's read buffers) instead of copying them.
std::vector<boost::shared_ptr<ZVBuf> > makeChunks(uint64_t streamBytes)
{
    const uint32_t msgSize = ZV_PEER_MSG_LEN_PREFIX + ZV_PIECE_MSG_HEAD + BLOCK;
    const uint64_t messages = streamBytes / msgSize;
    std::string stream;
    stream.reserve(messages * msgSize);
    std::string block(BLOCK, '\0');
    for (uint64_t m = 0; m < messages; ++m) {
        char head[13];
        ZVUtil_putInt(head, 0, ZV_PIECE_MSG_HEAD + BLOCK);
        head[4] = ZV_PEER_MSG_PIECE;
        ZVUtil_putInt(head, 5, static_cast<unsigned>(m / 16));
        ZVUtil_putInt(head, 9, static_cast<unsigned>(m % 16) * BLOCK);
        for (uint32_t i = 0; i < BLOCK; i += 64)
            block[i] = static_cast<char>(m + i);
        stream.append(head, sizeof(head));
        stream += block;
    }
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> size(1, MAX_CHUNK);
    std::vector<boost::shared_ptr<ZVBuf> > chunks;
    for (size_t at = 0; at < stream.size();) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size(rng), stream.size() - at));
        chunks.push_back(boost::shared_ptr<ZVBuf>(new ZVBuf(stream.data() + at, n)));
        at += n;
    }
    return chunks;
}

void BM_ReaderBesideMemcpy(benchmark::State& state)
{
    const bool small = getenv("ZV_BENCH_SMALL") != nullptr;
    const uint64_t streamBytes = small ? (4u << 20) : (64u << 20);
    const int passes = small ? 1 : 16;
    const std::vector<boost::shared_ptr<ZVBuf> > chunks = makeChunks(streamBytes);
    uint64_t total = 0;
    for (const auto& c : chunks)
        total += c->length;
    // The yardstick copies each chunk once into one chunk-sized buffer, as a
    // socket's read does: source and destination as warm as the reader's.
    std::vector<char> sinkBuf(MAX_CHUNK);
    double readerCpu = 0, memcpyCpu = 0;
    uint64_t read = 0, copied = 0;
    for (auto _ : state) {
        for (int pass = 0; pass < passes; ++pass) {
            PieceSink sink;
            ZVPeerWireReader reader;
            reader.setState(ZVPeerWireReader::State::Messages);
            ZVBufChain chain;
            const ZVNetAddr peer;
            const double r0 = cpuSeconds();
            for (const auto& c : chunks) {
                chain.add(c);
                uint32_t used = 0;
                if (reader.read(chain, sink, peer, &used) != ZV_PARSE_MORE) {
                    state.SkipWithError("reader failed");
                    return;
                }
            }
            readerCpu += cpuSeconds() - r0;
            if (sink.body != sink.bytes || chain.size() != 0) {
                state.SkipWithError("block bytes miscounted");
                return;
            }
            benchmark::DoNotOptimize(sink.sum);
            read += total;
            copied += reader.bytesCopied();

            const double m0 = cpuSeconds();
            for (const auto& c : chunks) {
                memcpy(sinkBuf.data(), c->data, c->length);
                benchmark::ClobberMemory();
            }
            memcpyCpu += cpuSeconds() - m0;
        }
    }
    const double gib = static_cast<double>(read) / (1024.0 * 1024 * 1024);
    state.SetBytesProcessed(static_cast<int64_t>(read));
    state.counters["reader_cpu_s_per_GiB"] = readerCpu / gib;
    state.counters["memcpy_cpu_s_per_GiB"] = memcpyCpu / gib;
    state.counters["reader_over_memcpy"] = memcpyCpu > 0 ? readerCpu / memcpyCpu : 0;
    state.counters["copies_per_byte"] = static_cast<double>(copied) / static_cast<double>(read);
}

BENCHMARK(BM_ReaderBesideMemcpy)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

} // namespace ZV_UNIT_ID
