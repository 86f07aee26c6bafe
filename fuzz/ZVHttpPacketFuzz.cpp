// Answers of HTTP sources arrive from servers we do not control: any bytes,
// in any split, must give answers, a need for more, or a refusal, and the
// parser may consume only what the chain holds. Nothing is thrown (an
// exception would end the run), a refusal names its reason and stays.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZVBufChain.h"
#include "ZVFuzzSplit.h"
#include "ZVHttpPacket.h"
#include "ZVHttpPacketListener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    bool head = data[0] & 1;
    const zvfuzz::Split cut = zvfuzz::split(data + 1, size - 1);
    const std::string& in = cut.bytes;
    ZVBufChain chain;
    size_t pos = 0;
    size_t piece = 0;
    // Feeds the next piece; false once everything was fed.
    auto feed = [&]() {
        if (piece == cut.pieces.size())
            return false;
        const size_t n = cut.pieces[piece++];
        chain.put(ZVByteRange(in.data() + pos, static_cast<uint32_t>(n)));
        pos += n;
        return true;
    };
    feed();
    for (int answers = 0; answers < 64;) {
        ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
        if (head)
            p.dontParseContent();
        ZVParseResult r;
        for (;;) {
            const uint32_t before = chain.size();
            uint32_t used = 0;
            r = p.parseStream(chain, &used);
            if (used > before || chain.size() != before - used)
                __builtin_trap();
            if ((r == ZV_PARSE_BAD) != (p.badReason() != ZV_PARSE_REASON_NONE))
                __builtin_trap();
            if (r != ZV_PARSE_MORE || !feed())
                break;
        }
        if (r == ZV_PARSE_BAD) {
            uint32_t used = 0;
            if (p.parseStream(chain, &used) != ZV_PARSE_BAD || used != 0)
                __builtin_trap();
            break;
        }
        if (r != ZV_PARSE_DONE)
            break;
        if (!p.isComplete())
            __builtin_trap();
        ++answers;
        head = !head;
    }
    return 0;
}
