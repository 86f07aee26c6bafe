// Addresses arrive as text from peers and trackers: any input must either
// parse or throw ZVResultException, and a parsed address must print as text
// that parses back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "ZVNetAddr.h"
#include "ZVResultException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const ZVNetAddr a(text);
        const ZVNetAddr back(a.to_string());
        if (back.address != a.address || back.port != a.port)
            abort();
    } catch (const ZVResultException&) {
    }
    return 0;
}
