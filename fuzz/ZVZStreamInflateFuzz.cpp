// gzip bodies arrive from any HTTP server: inflating must never crash, read
// out of bounds or grow past its cap.
#include <cstddef>
#include <cstdint>

#include "ZVZStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZVZStream z(1 << 20);
    const boost::shared_ptr<ZVBuf> out = z.inflate(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
    if (out && out->length > (1u << 20))
        __builtin_trap();
    return 0;
}
