#include "ZVServiceClock.h"

#include <chrono>

namespace {

ZVServiceClock::Source& source()
{
    static ZVServiceClock::Source s;
    return s;
}

} // namespace

int64_t ZVServiceClock::now()
{
    const Source& s = source();
    if (s)
        return s();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ZVServiceClock::setSource(const Source& s)
{
    source() = s;
}
