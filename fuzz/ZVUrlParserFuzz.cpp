// Request targets, tcUrls and "file" parameters come from players and pages:
// any bytes must parse or throw "unexpected character", the consumed length
// must stay inside the text, and the rebuilt query must parse back to the
// same parameters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZVResultException.h"
#include "ZVUrlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    try {
        unsigned long used = 0;
        const ZVUrlParser u(ZVByteRange(in), &used);
        if (used > in.size())
            __builtin_trap();
        const ZVUrlParser again(ZVByteRange("/p" + u.paramStr()), 0);
        if (again.params != u.params)
            __builtin_trap();
        ZVUrlParser copy(u);
        if (copy.port != u.port || copy.path != u.path)
            __builtin_trap();
    } catch (const ZVResultException&) {
    }
    return 0;
}
