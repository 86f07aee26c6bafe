/*
 * Pins the exact text that StringFormatter gives for sizes and durations, at unit boundaries and
 * for odd input. Each table row pairs the actual result with the expected text, and a loop
 * compares them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "StringFormatter.h"

namespace ZV_UNIT_ID {

TEST(StringFormatterTest, EdgeTable)
{
    // formatSize cuts kilobytes to whole numbers, so 1048575 / 1024 = 1023.999 gives 1023 KB, and
    // shows one decimal from MB up. GB is the largest unit, so 2^40 bytes reads 1024.0GB. Hours
    // never roll over into days: 90061 = 25 * 3600 + 60 + 1 gives 25:01:01.
    const std::pair<std::string, std::string> cases[] = {
        {StringFormatter::formatSize("1023"), "1023 Bytes"},
        {StringFormatter::formatSize("1024"), "1 KB"},
        {StringFormatter::formatSize("1048575"), "1023 KB"},
        {StringFormatter::formatSize("1048576"), "1.0 MB"},
        {StringFormatter::formatSize("1073741824"), "1.0 GB"},
        {StringFormatter::formatSize(nullptr), ""},
        {StringFormatter::formatBytes(1023), "1023.0Bytes"},
        {StringFormatter::formatBytes(1536), "1.5KB"},
        {StringFormatter::formatBytes(1048576), "1.0MB"},
        {StringFormatter::formatBytes(-1), "?"},
        {StringFormatter::formatBytes(std::ldexp(1.0f, 40)), "1024.0GB"},
        {StringFormatter::formatDuration(0), ""},
        {StringFormatter::formatDuration(5), "00:00:05"},
        {StringFormatter::formatDuration(61), "00:01:01"},
        {StringFormatter::formatDuration(3600), "1:00:00"},
        {StringFormatter::formatDuration(90061), "25:01:01"},
        {StringFormatter::formatDurationExtended("61"), "1 Minutes and 1 Seconds"},
        {StringFormatter::formatDurationExtended("0"), "0 Seconds"},
        {StringFormatter::formatDurationExtended("-5"), "-5 Seconds"},
        {StringFormatter::formatDurationExtended("3661"), "1 Hours, 1 Minutes and 1 Seconds"},
    };
    // The row number counts from 0, so row 3 here is the 1048576 case.
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].second, cases[i].first) << "row " << i;
}

TEST(StringFormatterTest, OutsideInputsTakeTheRowsAbove)
{
    // Text is read as a leading number: blanks before it are skipped, words after it are ignored,
    // and no number at all counts as 0. The largest duration checks the full unsigned range:
    // 4294967295 = 1193046 * 3600 + 28 * 60 + 15.
    const std::pair<std::string, std::string> cases[] = {
        {StringFormatter::formatSize("  2048 bytes"), "2 KB"},
        {StringFormatter::formatSize("lots"), "0 Bytes"},
        {StringFormatter::formatSize("-7"), "-7 Bytes"},
        {StringFormatter::formatSize("99999999999999999999999"), "8589934592.0 GB"},   // held at the 64-bit limit
        {StringFormatter::formatSize("5497558138880"), "5120.0 GB"},   // past 32 bits
        {StringFormatter::formatBytes(0), "0.0Bytes"},
        {StringFormatter::formatBytes(1024), "1.0KB"},
        {StringFormatter::formatBytesRaw(1536), "1.5"},
        {StringFormatter::formatBytesRaw(std::ldexp(1.0f, 40)), "1024.0"},
        {StringFormatter::formatDuration(59), "00:00:59"},
        {StringFormatter::formatDuration(3599), "00:59:59"},
        {StringFormatter::formatDuration(4294967295u), "1193046:28:15"},
        {StringFormatter::formatDurationExtended(nullptr), ""},
        {StringFormatter::formatDurationExtended("soon"), "0 Seconds"},
        {StringFormatter::formatDurationExtended("1"), "1 Seconds"},
        {StringFormatter::formatDurationExtended("3600"), "1 Hours, 0 Minutes and 0 Seconds"},
    };
    // All results were computed when the table was built, so a crash inside a formatter shows up
    // before any row is named.
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].second, cases[i].first) << "row " << i;
}

} // namespace ZV_UNIT_ID
