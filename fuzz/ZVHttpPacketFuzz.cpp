// Answers of HTTP sources arrive from servers we do not control: any bytes,
// in any split, must give answers, a need for more, or a refusal, and the
// parser may consume only what the chain holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZVBufChain.h"
#include "ZVHttpPacket.h"
#include "ZVHttpPacketListener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = in.empty() ? 0 : data[0] % (in.size() + 1);
    ZVBufChain chain;
    chain.put(ZVByteRange(in.data(), static_cast<uint32_t>(split)));
    bool fed = false;
    bool head = data[0] & 1;
    for (int answers = 0; answers < 64;) {
        ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
        if (head)
            p.dontParseContent();
        ZVResult r;
        for (;;) {
            const uint32_t before = chain.size();
            uint32_t used = 0;
            r = p.parseStream(chain, &used);
            if (used > before || chain.size() != before - used)
                __builtin_trap();
            if (r != ZV_MORE_DATA || fed)
                break;
            chain.put(ZVByteRange(in.data() + split, static_cast<uint32_t>(in.size() - split)));
            fed = true;
        }
        if (r != ZV_OK)
            break;
        if (!p.isComplete())
            __builtin_trap();
        ++answers;
        head = !head;
    }
    return 0;
}
