/*
 * Pins the behaviour of a small runtime layer: a millisecond interval clock and sleep, a
 * microsecond wall clock, heap and bounded string helpers, case-blind comparison, last-match
 * searches, a ceiling logarithm and 64-bit byte order. The tests share only the steady clock
 * helper and keep no state between them. Much of what they fix is edge behaviour, such as null
 * pointers, zero lengths and inputs longer than their limit.
 */
#include "ZVRuntime.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

namespace {

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TEST(ZVRuntimeTest, IntervalClockFollowsElapsedTime)
{
    const int64_t before = steadyMs();
    const PRIntervalTime start = PR_IntervalNow();
    EXPECT_EQ(0, PR_Sleep(250));
    const PRIntervalTime end = PR_IntervalNow();
    // Both steady readings lie outside the PR_IntervalNow calls, so the steady span encloses the
    // measured one and can serve as its upper bound, with 2 ms left for rounding.
    const int64_t elapsed = steadyMs() - before;
    EXPECT_GE(elapsed, 250);
    const PRIntervalTime diff = end - start;
    EXPECT_GE(diff, 249u);
    EXPECT_LE(static_cast<int64_t>(diff), elapsed + 2);
    // Counted from process start, not from 1970.
    EXPECT_LT(end, PR_SecondsToInterval(24 * 3600));
}

TEST(ZVRuntimeTest, WallClockIsMicrosecondsSince1970)
{
    const PRTime now = PR_Now();
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // One thousand million seconds after the epoch, which checks the epoch and the unit before
    // boost is used as the reference for PR_Now.
    const boost::posix_time::ptime billennium(boost::gregorian::date(2001, 9, 9),
                                              boost::posix_time::time_duration(1, 46, 40));
    EXPECT_EQ(INT64_C(1000000000000000), (billennium - epoch).total_microseconds());
    const int64_t boostNow =
        (boost::posix_time::microsec_clock::universal_time() - epoch).total_microseconds();
    EXPECT_LT(std::llabs(boostNow - now), INT64_C(2000000));
    EXPECT_GT(PR_Now(), INT64_C(1000000000000000));
}

TEST(ZVRuntimeTest, TimeUnitConversions)
{
    EXPECT_EQ(1000u, PR_TicksPerSecond());
    EXPECT_EQ(1u, PR_IntervalToSeconds(1999));
    EXPECT_EQ(0u, PR_IntervalToSeconds(999));
    EXPECT_EQ(14400000u, PR_SecondsToInterval(14400));
    EXPECT_EQ(1234u, PR_MillisecondsToInterval(1234));
    EXPECT_EQ(1234u, PR_IntervalToMilliseconds(1234));
    EXPECT_EQ(boost::posix_time::milliseconds(1500), ZVUtil_IntervalToDuration(1500));
    // The largest interval must become 4294967295 ms; passed through a signed 32-bit count it
    // would turn into -1.
    EXPECT_EQ(boost::posix_time::milliseconds(0xFFFFFFFFll),
              ZVUtil_IntervalToDuration(0xFFFFFFFFu));
    // Part milliseconds are cut off, not rounded: 2500999 microseconds give 2500.
    EXPECT_EQ(2500u, ZVUtil_DurationToInterval(boost::posix_time::microseconds(2500999)));
    EXPECT_EQ(0u, ZVUtil_DurationToInterval(boost::posix_time::microseconds(999)));
}

TEST(ZVRuntimeTest, SleepSpecialValuesReturnAtOnce)
{
    const int64_t before = steadyMs();
    EXPECT_EQ(0, PR_Sleep(0));
    // The no-timeout value is refused with -1 at once; it does not mean sleeping forever.
    EXPECT_EQ(-1, PR_Sleep(PR_INTERVAL_NO_TIMEOUT));
    EXPECT_LT(steadyMs() - before, 100);
}

TEST(ZVRuntimeTest, SmprintfFormatsIntoHeapStrings)
{
    char* s = PR_smprintf("%s-%d-%c-%05.1f", "ab", -42, 'z', 3.14159);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("ab--42-z-003.1", s);
    // Strings from PR_smprintf go back through PR_smprintf_free, while those from PL_strdup and
    // PL_strndup are released with std::free.
    PR_smprintf_free(s);

    const std::string big(100000, 'x');
    s = PR_smprintf("[%s]", big.c_str());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("[" + big + "]", std::string(s));
    PR_smprintf_free(s);

    s = PR_smprintf("%s", "");
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("", s);
    PR_smprintf_free(s);
    PR_smprintf_free(nullptr);
}

TEST(ZVRuntimeTest, StrdupAndStrndup)
{
    // n is the most characters to copy, so 3 turns "hello" into "hel". A null input yields an
    // empty heap string that still has to be freed.
    struct Case {
        const char* in;
        uint32_t n;
        const char* want;
    } cases[] = {
        {"hello", 10, "hello"}, {"hello", 5, "hello"}, {"hello", 3, "hel"},
        {"hello", 0, ""},       {nullptr, 4, ""},      {"", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        SCOPED_TRACE(c.n);
        char* s = PL_strndup(c.in, c.n);
        ASSERT_NE(nullptr, s);
        EXPECT_STREQ(c.want, s);
        std::free(s);
    }
    char* s = PL_strdup(nullptr);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("", s);
    std::free(s);
    s = PL_strdup("copy me");
    EXPECT_STREQ("copy me", s);
    std::free(s);
}

TEST(ZVRuntimeTest, StrncpyzAlwaysTerminatesWithinMax)
{
    char buf[8];
    // The filler exposes writes past the limit. With a max of 3 the call stores 'a', 'b' and the
    // terminator, and buf[3] must keep its '#'.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(buf, PL_strncpyz(buf, "abcde", 3));
    EXPECT_STREQ("ab", buf);
    EXPECT_EQ('#', buf[3]);

    EXPECT_EQ(buf, PL_strncpyz(buf, "abc", sizeof buf));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(buf, PL_strncpyz(buf, "abcdefghijk", sizeof buf));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(buf, PL_strncpyz(buf, "zz", 1));
    EXPECT_STREQ("", buf);

    std::memset(buf, '#', sizeof buf);
    // With no room for a terminator, or with a null pointer on either side, the call returns null
    // and the first byte stays as it was.
    EXPECT_EQ(nullptr, PL_strncpyz(buf, "abc", 0));
    EXPECT_EQ(nullptr, PL_strncpyz(buf, nullptr, 4));
    EXPECT_EQ(nullptr, PL_strncpyz(nullptr, "abc", 4));
    EXPECT_EQ('#', buf[0]);
}

TEST(ZVRuntimeTest, CaseInsensitiveCompare)
{
    // Results are exactly -1, 0 or 1, and letter case is folded first: "x" sorts before "Y",
    // though its raw code 0x78 is above 0x59. Null equals null and sorts before "a".
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"abc", "ABD", -1}, {"ABC", "abc", 0}, {"abd", "ABC", 1},  {"ab", "abc", -1},
        {"abc", "ab", 1},   {"", "", 0},       {"a[", "A_", -1},   {nullptr, nullptr, 0},
        {nullptr, "a", -1}, {"a", nullptr, 1}, {"x", "Y", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(c.want, PL_strcasecmp(c.a, c.b));
    }
    EXPECT_EQ(0, PL_strncasecmp("abcX", "ABCy", 3));
    EXPECT_EQ(-1, PL_strncasecmp("abcX", "ABCy", 4));
    EXPECT_EQ(0, PL_strncasecmp("ab", "AB", 10));
    EXPECT_EQ(0, PL_strncasecmp("ab", "cd", 0));
}

TEST(ZVRuntimeTest, LastOccurrenceSearches)
{
    const char* s = "abcabc";
    EXPECT_EQ(s + 4, PL_strrstr(s, "bc"));
    EXPECT_EQ(s + 3, PL_strrstr(s, "abc"));
    EXPECT_EQ(nullptr, PL_strrstr(s, "abcd"));
    EXPECT_EQ(nullptr, PL_strrstr(s, "x"));
    EXPECT_EQ(nullptr, PL_strrstr(nullptr, "a"));
    EXPECT_EQ(nullptr, PL_strrstr(s, nullptr));

    // The search sees only the first n characters: 4 leaves "abca", whose last "bc" is at 1. An n
    // beyond the string's end acts like its full length.
    EXPECT_EQ(s + 1, PL_strnrstr(s, "bc", 4));
    EXPECT_EQ(nullptr, PL_strnrstr(s, "bc", 2));
    EXPECT_EQ(s + 4, PL_strnrstr(s, "bc", 6));
    EXPECT_EQ(s + 4, PL_strnrstr(s, "bc", 100));
    EXPECT_EQ(s + 1, PL_strnrstr(s, "bc", 5)); // the second "bc" would end past the prefix
    EXPECT_EQ(nullptr, PL_strnrstr(s, "abcabcx", 100));
    EXPECT_EQ(nullptr, PL_strnrstr(nullptr, "a", 3));
    EXPECT_EQ(nullptr, PL_strnrstr(s, nullptr, 3));
}

TEST(ZVRuntimeTest, LimitString)
{
    EXPECT_EQ("hel", limitString("hello", 3));
    EXPECT_EQ("hello", limitString("hello", 30));
    EXPECT_EQ("", limitString("hello", 0));
    EXPECT_EQ("", limitString(nullptr, 5));
}

TEST(ZVRuntimeTest, CeilingLog2)
{
    // The answer is the smallest k for which 2 to the power k is at least n, so 5 gives 3. Above
    // 0x80000000 it is 32, a power that no longer fits in 32 bits.
    const struct {
        unsigned int n;
        int want;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11},
                 {0x80000000u, 31}, {0x80000001u, 32}, {0xFFFFFFFFu, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(c.want, PR_CeilingLog2(c.n));
    }
}

TEST(ZVRuntimeTest, SixtyFourBitByteOrder)
{
    const uint64_t v = UINT64_C(0x0102030405060708);
    const uint64_t wire = PR_htonll(v);
    unsigned char bytes[8];
    std::memcpy(bytes, &wire, 8);
    // Read byte by byte, the wire form must start with the highest byte, 1, whatever the host's
    // own order.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(i + 1, bytes[i]);
    EXPECT_EQ(v, PR_ntohll(wire));
}

}  // namespace ZV_UNIT_ID
