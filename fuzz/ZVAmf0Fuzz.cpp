// AMF0 arrives in client commands and in FLV script data of any received
// package: every input must decode or be refused as BAD with a reason,
// never throw (an exception ends the run), with memory bounded by the input,
// and a decoded value must re-encode and decode to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZVAmf0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ZVByteRange in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    unsigned long pos = 0;
    while (pos < in.length) {
        unsigned long used = 0;
        ZVAmf0::DataPtr v;
        ZVParseReason why = ZV_PARSE_REASON_NONE;
        const ZVParseResult r = ZVAmf0::parse(in.sub(pos, in.length), &used, &v, &why);
        if ((r == ZV_PARSE_BAD) != (why != ZV_PARSE_REASON_NONE) || r == ZV_PARSE_MORE)
            abort();
        if (r == ZV_PARSE_BAD) {
            if (v)
                abort();
            return 0;
        }
        if (used == 0 || used > in.length - pos)
            abort();
        if (v) {
            const boost::shared_ptr<ZVBuf> enc = v->emit();
            unsigned long again = 0;
            ZVAmf0::DataPtr back;
            if (ZVAmf0::parse(ZVByteRange(*enc), &again, &back, &why) != ZV_PARSE_DONE)
                abort();
            if (!back || again != enc->length || back->emit()->str() != enc->str())
                abort();
            v->dump();
        }
        pos += used;
    }
    return 0;
}
