// The peer wire frame reader on arbitrary bytes: the stream read whole and
// the same stream read in chunks (of a size the input chooses) give the same
// events and the same verdict; every byte is consumed at most once and a
// failure leaves the failing step's bytes in the queue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/libZelvo/src/ZVPeerWireTestUtil.h"
#include "ZVBufChain.h"
#include "ZVPeerWireReader.h"

namespace {

struct Run {
    std::vector<std::string> events;
    ZVPeerWireReader::Outcome outcome = ZVPeerWireReader::Outcome::GoOn;
    uint64_t consumed = 0;
    unsigned long long body = 0;
};

Run readInChunks(const char* p, size_t n, size_t chunk, bool messagesOnly)
{
    Run run;
    zvtest::WireRecorder rec;
    // A core that is never used: the reader only passes the pointer on.
    rec.handOverTo = nullptr;
    ZVPeerWireReader reader;
    if (messagesOnly)
        reader.setState(ZVPeerWireReader::State::Messages);
    ZVBufChain chain;
    const ZVNetAddr peer;
    for (size_t at = 0; at < n; at += chunk) {
        const size_t k = std::min(chunk, n - at);
        chain.put(ZVByteRange(p + at, static_cast<uint32_t>(k)));
        uint32_t used = 0;
        run.outcome = reader.read(chain, rec, peer, &used);
        run.consumed += used;
        if (run.consumed + chain.size() != at + k)
            abort();
        if (run.outcome != ZVPeerWireReader::Outcome::GoOn)
            break;
    }
    if (reader.bytesCopied() > run.consumed + chain.size())
        abort();
    run.events = rec.events;
    run.body = rec.bodyBytes;
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t chunk = data[0] % 97 + 1;
    const bool messagesOnly = (data[0] & 0x80) != 0;
    const char* p = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    const Run whole = readInChunks(p, n, n ? n : 1, messagesOnly);
    const Run split = readInChunks(p, n, chunk, messagesOnly);
    // A stream cut into chunks may stop at a bad step the whole stream also
    // reaches; until then both must agree event for event.
    if (whole.events != split.events || whole.outcome != split.outcome || whole.consumed != split.consumed)
        abort();
    return 0;
}
