// State-file times come from a file on disk: any text is read as a time or
// refused, and a time that was read writes back as the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZVCi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const boost::posix_time::ptime t = ZVCi_parseTime(text);
    if (t.is_not_a_date_time())
        return 0;
    if (ZVCi_timeAsString(t) != text)
        std::abort();
    return 0;
}
