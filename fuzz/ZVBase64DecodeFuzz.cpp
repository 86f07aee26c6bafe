// Base64 text comes from state files and service messages: decoding any text
// must be safe, and what we encode must decode back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZVBase64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    (void)ZVBase64::Decode(in);
    const std::vector<char> back = ZVBase64::Decode(ZVBase64::Encode(ZVByteRange(in), size % 2 == 0));
    if (std::string(back.begin(), back.end()) != in)
        __builtin_trap();
    return 0;
}
