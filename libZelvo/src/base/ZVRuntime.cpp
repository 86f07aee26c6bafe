/*
 * Provides clocks, sleeping, formatting into allocated memory and C string helpers on top of the
 * standard library. One interval tick is one millisecond, and the interval clock, the conversions
 * and PR_Sleep all rely on that. Strings from PR_smprintf and the PL_strdup family come from
 * malloc and belong to the caller.
 */
#include "ZVRuntime.h"

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <endian.h>

namespace {

// Origin of the interval clock, taken before main. steady_clock is
// trivially destructible and reading it needs nothing else initialised, so
// this depends on no other static.
const std::chrono::steady_clock::time_point IntervalStart = std::chrono::steady_clock::now();

} // namespace

PRTime PR_Now()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

PRIntervalTime PR_IntervalNow()
{
    const auto elapsed = std::chrono::steady_clock::now() - IntervalStart;
    return static_cast<PRIntervalTime>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

PRIntervalTime PR_TicksPerSecond() { return 1000; }
PRIntervalTime PR_MillisecondsToInterval(uint32_t milliseconds) { return milliseconds; }
// The product is computed in 32 bits, so it is exact up to 4294967 seconds.
PRIntervalTime PR_SecondsToInterval(uint32_t seconds) { return seconds * 1000u; }
uint32_t PR_IntervalToMilliseconds(PRIntervalTime ticks) { return ticks; }
uint32_t PR_IntervalToSeconds(PRIntervalTime ticks) { return ticks / 1000u; }

boost::posix_time::time_duration ZVUtil_IntervalToDuration(PRIntervalTime ticks)
{
    return boost::posix_time::milliseconds(static_cast<int64_t>(ticks));
}

PRIntervalTime ZVUtil_DurationToInterval(const boost::posix_time::time_duration& d)
{
    return static_cast<PRIntervalTime>(d.total_milliseconds());
}

int PR_Sleep(PRIntervalTime ticks)
{
    if (ticks == 0)
        return 0;
    // The no-timeout value is refused with -1 instead of being slept as a number of milliseconds.
    if (ticks == PR_INTERVAL_NO_TIMEOUT)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(ticks));
    return 0;
}

char* PR_smprintf(const char* fmt, ...)
{
    if (!fmt)
        return nullptr;
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int len = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    char* out = nullptr;
    if (len >= 0) {
        out = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
        if (out && std::vsnprintf(out, static_cast<size_t>(len) + 1, fmt, again) != len) {
            std::free(out);
            out = nullptr;
        }
    }
    va_end(again);
    return out;
}

void PR_smprintf_free(char* s) { std::free(s); }

char* PL_strdup(const char* s) { return PL_strndup(s, UINT32_MAX); }

char* PL_strndup(const char* s, uint32_t maxChars)
{
    // A null source gives an allocated empty string, so a null result means only that memory ran
    // out. strnlen stops at maxChars, so a longer source needs no terminator.
    const size_t len = s ? strnlen(s, maxChars) : 0;
    char* out = static_cast<char*>(std::malloc(len + 1));
    if (!out)
        return nullptr;
    if (len)
        std::memcpy(out, s, len);
    out[len] = '\0';
    return out;
}

// max counts the terminator: with max 4, abcdef is stored as abc. Unused room is not filled.
char* PL_strncpyz(char* dest, const char* src, uint32_t max)
{
    if (!dest || !src || max == 0)
        return nullptr;
    const size_t len = strnlen(src, max - 1);
    std::memcpy(dest, src, len);
    dest[len] = '\0';
    return dest;
}

int PL_strncasecmp(const char* a, const char* b, uint32_t maxChars)
{
    // Null equals null and sorts before any string.
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    for (uint32_t i = 0; i < maxChars; ++i) {
        // toupper is undefined for negative values other than EOF, which a plain char may hold,
        // hence the cast.
        const int ca = std::toupper(static_cast<unsigned char>(a[i]));
        const int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            break;
    }
    return 0;
}

int PL_strcasecmp(const char* a, const char* b) { return PL_strncasecmp(a, b, UINT32_MAX); }

const char* PL_strrstr(const char* big, const char* little)
{
    if (!big || !little)
        return nullptr;
    return PL_strnrstr(big, little, UINT32_MAX);
}

const char* PL_strnrstr(const char* big, const char* little, uint32_t max)
{
    if (!big || !little)
        return nullptr;
    const size_t prefix = strnlen(big, max);
    const size_t ll = std::strlen(little);
    if (ll > prefix)
        return nullptr;
    // Tries start positions from the last that fits down to 0; testing before decrementing lets
    // the unsigned counter stop there. Finding ab in abcab starts at index 3 and matches at once.
    // An empty little matches at the end of the searched part.
    for (size_t at = prefix - ll + 1; at-- > 0;) {
        if (std::memcmp(big + at, little, ll) == 0)
            return big + at;
    }
    return nullptr;
}

std::string limitString(const char* s, unsigned int n)
{
    if (!s)
        return std::string();
    return std::string(s, strnlen(s, n));
}

int PR_CeilingLog2(unsigned int n)
{
    int k = 0;
    // Finds the smallest k with 2^k >= n: 5 gives 3, while 0 and 1 give 0. Values above 2^31 end
    // at 32.
    while (k < 32 && (uint64_t(1) << k) < n)
        ++k;
    return k;
}

uint64_t PR_htonll(uint64_t v) { return htobe64(v); }
uint64_t PR_ntohll(uint64_t v) { return be64toh(v); }
