// The peer wire frame reader on arbitrary bytes: the stream read whole, the
// same stream read in chunks (cut where the fuzzer chooses), and read in
// chunks with every block whose head is in given a place that the following
// bytes of the block land in, as a socket reading there puts them, give the
// same events and the same verdict; every byte is consumed at most once and a
// failure leaves the failing step's bytes in the queue. Nothing is thrown (an
// exception would end the run), and a BAD names the same reason both ways
// and keeps it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <cstring>

#include "ZVPeerWireTestUtil.h"
#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVFuzzSplit.h"
#include "ZVPeerWireReader.h"

namespace {

struct Run {
    std::vector<std::string> events;
    ZVParseResult outcome = ZV_PARSE_MORE;
    ZVParseReason why = ZV_PARSE_REASON_NONE;
    uint64_t consumed = 0;
    unsigned long long body = 0;
};

Run readInChunks(const char* p, const std::vector<size_t>& chunks, bool messagesOnly, bool placed = false)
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
    size_t at = 0;
    boost::shared_ptr<ZVBuf> place;
    uint32_t placeAt = 0;
    uint32_t placeLeft = 0;
    for (const size_t k : chunks) {
        const uint32_t into = std::min(static_cast<uint32_t>(k), placeLeft);
        if (into > 0) {
            std::memcpy(place->data + placeAt, p + at, into);
            chain.add(place, placeAt, into);
            placeAt += into;
            placeLeft -= into;
        }
        if (k > into)
            chain.put(ZVByteRange(p + at + into, static_cast<uint32_t>(k - into)));
        uint32_t used = 0;
        run.outcome = reader.read(chain, rec, peer, &used);
        run.consumed += used;
        if (run.consumed + chain.size() != at + k)
            abort();
        at += k;
        run.why = reader.badReason();
        if ((run.outcome == ZV_PARSE_BAD) != (run.why != ZV_PARSE_REASON_NONE))
            abort();
        if (run.outcome != ZV_PARSE_MORE)
            break;
        uint32_t piece = 0, begin = 0, length = 0, queued = 0;
        if (placed && placeLeft == 0 && !reader.hasBlockPlace(chain.consumed()) &&
            reader.partialBlock(chain, &piece, &begin, &length, &queued)) {
            // At an offset of its own, as a block sits in its piece's buffer.
            const uint32_t offset = begin % 64;
            place.reset(new ZVBuf(offset + length, ZVBuf::SET_LENGTH));
            reader.setBlockPlace(place, offset, chain.consumed());
            placeAt = offset + queued;
            placeLeft = length - queued;
        }
    }
    if (run.outcome == ZV_PARSE_BAD) {
        uint32_t used = 0;
        if (reader.read(chain, rec, peer, &used) != ZV_PARSE_BAD || used != 0 || reader.badReason() != run.why)
            abort();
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
    const bool messagesOnly = (data[0] & 0x80) != 0;
    const zvfuzz::Split cut = zvfuzz::split(data + 1, size - 1);
    const Run whole = readInChunks(cut.bytes.data(), std::vector<size_t>(cut.bytes.empty() ? 0 : 1, cut.bytes.size()),
                                   messagesOnly);
    const Run split = readInChunks(cut.bytes.data(), cut.pieces, messagesOnly);
    const Run placed = readInChunks(cut.bytes.data(), cut.pieces, messagesOnly, true);
    // A stream cut into chunks may stop at a bad step the whole stream also
    // reaches; until then both must agree event for event.
    if (whole.events != split.events || whole.outcome != split.outcome || whole.why != split.why ||
        whole.consumed != split.consumed)
        abort();
    if (placed.events != split.events || placed.outcome != split.outcome || placed.why != split.why ||
        placed.consumed != split.consumed)
        abort();
    return 0;
}
