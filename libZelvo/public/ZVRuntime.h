#pragma once

// Clocks, time units and heap strings with NSPR-style names. The bodies are
// our own, over the C library, <chrono> and Boost.Date_Time. All functions may
// be called from any thread.

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// Milliseconds of the interval clock; wraps after 2^32 ms (about 49.7 days),
// so compare two intervals by unsigned subtraction, never with < directly.
typedef uint32_t PRIntervalTime;
// Microseconds since 1970-01-01 00:00:00 UTC.
typedef int64_t PRTime;

// Waiting on this interval means waiting without a time-out.
static const PRIntervalTime PR_INTERVAL_NO_TIMEOUT = 0xFFFFFFFFu;

PRTime PR_Now();
// Milliseconds since process start, from a monotonic clock: time-outs and
// rates do not jump when the wall clock is stepped.
PRIntervalTime PR_IntervalNow();
PRIntervalTime PR_TicksPerSecond();
PRIntervalTime PR_MillisecondsToInterval(uint32_t milliseconds);
PRIntervalTime PR_SecondsToInterval(uint32_t seconds);
uint32_t PR_IntervalToMilliseconds(PRIntervalTime ticks);
uint32_t PR_IntervalToSeconds(PRIntervalTime ticks);
boost::posix_time::time_duration ZVUtil_IntervalToDuration(PRIntervalTime ticks);
PRIntervalTime ZVUtil_DurationToInterval(const boost::posix_time::time_duration& d);
// 0 at once for 0, -1 at once for PR_INTERVAL_NO_TIMEOUT, else 0 after sleeping.
int PR_Sleep(PRIntervalTime ticks);

// printf into a new heap string; null when formatting or allocation fails.
// Release with PR_smprintf_free.
char* PR_smprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PR_smprintf_free(char* s);

// Copies on the C heap (release with free); a null source copies "".
char* PL_strdup(const char* s);
char* PL_strndup(const char* s, uint32_t maxChars);
// At most max - 1 characters and a NUL; null and nothing written when dest or
// src is null or max is 0.
char* PL_strncpyz(char* dest, const char* src, uint32_t max);
// -1, 0 or 1, comparing upper-cased characters; null sorts before any text.
int PL_strcasecmp(const char* a, const char* b);
int PL_strncasecmp(const char* a, const char* b, uint32_t maxChars);
// Last occurrence of little in big (in its first max characters), or null.
const char* PL_strrstr(const char* big, const char* little);
const char* PL_strnrstr(const char* big, const char* little, uint32_t max);
// The first n characters of s (fewer when s ends sooner); empty for null.
std::string limitString(const char* s, unsigned int n);

// Smallest k with 2^k >= n; 0 for n <= 1.
int PR_CeilingLog2(unsigned int n);
uint64_t PR_htonll(uint64_t v);
uint64_t PR_ntohll(uint64_t v);
