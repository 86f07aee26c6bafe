#include "ZVRand.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "ZVRuntime.h"

namespace {

// Constant-initialised: usable from any static constructor.
std::mutex TheRandLock;

} // namespace

void ZVRand_init()
{
    // The microsecond clock's low digit is often 0 on coarse clocks; drop
    // such digits so the seed varies in its low bits.
    uint64_t t = static_cast<uint64_t>(PR_Now());
    while (t != 0 && (t & 0xF) == 0)
        t >>= 4;
    std::lock_guard<std::mutex> lock(TheRandLock);
    std::srand(static_cast<unsigned int>(t & 0xFFFFFFFFu));
    for (int i = 0; i < 10; ++i)
        (void)std::rand();
}

unsigned int ZVRand_getRand(unsigned int n)
{
    if (n == 0)
        return 0;
    int r;
    {
        std::lock_guard<std::mutex> lock(TheRandLock);
        r = std::rand();
    }
    double scaled = static_cast<double>(r) / 2147483648.0 * static_cast<double>(n);
    if (scaled < 0.0)
        scaled = 0.0;
    if (scaled > 4294967295.0)
        scaled = 4294967295.0;
    return static_cast<unsigned int>(scaled);
}
