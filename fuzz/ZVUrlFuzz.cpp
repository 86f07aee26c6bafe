// URLs come from feeds, redirects and the service: any text must either
// parse or throw "Bad URL", and redirects must leave a URL we can rebuild
// without a control character or space in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZVResultException.h"
#include "ZVUrl.h"
#include "ZVUrlEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t split = in.find('\n');
    const std::string url = in.substr(0, split);
    try {
        ZVUrl u(url, 80);
        if (u.port == 0)
            __builtin_trap();
        if (split != std::string::npos)
            u.mergeRedirect(in.substr(split + 1));
        // Whatever parsed may go into a request line as it is.
        if (!ZVUrl::isWireSafe(u.getUrl()))
            __builtin_trap();
    } catch (const ZVResultException&) {
    }
    try {
        const std::string enc = ZVUrlEncoder_encode(ZVByteRange(in), false);
        if (ZVUrlEncoder_decode(ZVByteRange(enc)) != in)
            __builtin_trap();
        (void)ZVUrlEncoder_decode(ZVByteRange(in));
    } catch (const ZVResultException&) {
    }
    return 0;
}
