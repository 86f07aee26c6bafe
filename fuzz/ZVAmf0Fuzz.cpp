// AMF0 arrives in client commands and in FLV script data of any received
// package: every input must decode or throw ZVResultException, with memory
// bounded by the input, and a decoded value must re-encode and decode to the
// same encoding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZVAmf0.h"
#include "ZVResultException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ZVByteRange in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    unsigned long pos = 0;
    while (pos < in.length) {
        unsigned long used = 0;
        ZVAmf0::DataPtr v;
        try {
            v = ZVAmf0::parse(in.sub(pos, in.length), &used);
        } catch (const ZVResultException&) {
            return 0;
        }
        if (used == 0 || used > in.length - pos)
            abort();
        if (v) {
            const boost::shared_ptr<ZVBuf> enc = v->emit();
            unsigned long again = 0;
            ZVAmf0::DataPtr back = ZVAmf0::parse(ZVByteRange(*enc), &again);
            if (!back || again != enc->length || back->emit()->str() != enc->str())
                abort();
            v->dump();
        }
        pos += used;
    }
    return 0;
}
