/*
 * Turns byte counts and durations into short texts for display. Counts that arrive as text are
 * parsed to 64-bit integers by leadingNumber and sorted into units by fixed limits, while float
 * counts are divided down by scaled and printed by printf1. The functions share no state: each
 * fills a buffer on its own stack and returns a copy of it.
 */
#include "StringFormatter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// A signed 64-bit decimal number at the start of text (blanks skipped);
// 0 without one; out-of-range values are held at the nearest limit.
long long leadingNumber(const char* text)
{
    errno = 0;
    return std::strtoll(text, nullptr, 10);
}

std::string printf1(const char* format, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Scales bytes by 1/1024 until below 1024 or at GB; unit 0..3.
float scaled(float bytes, int& unit)
{
    const float step = 1.0f / 1024.0f;
    unit = 0;
    float v = bytes;
    // The limit on unit keeps it a valid index into the four formats, however large the value. The
    // negated test also lets NaN run on to the last unit. 1536 gives 1.5 with unit 1.
    while (unit < 3 && !(v < 1024.0f)) {
        v *= step;
        ++unit;
    }
    return v;
}

} // namespace

std::string StringFormatter::formatSize(const char* bytes)
{
    if (!bytes)
        return std::string();
    const long long n = leadingNumber(bytes);
    char buf[64];
    // Negative counts also end here. KB divides whole numbers and drops the rest, so 1536 gives "1
    // KB", while 1572864 gives "1.5 MB".
    if (n <= 1023)
        std::snprintf(buf, sizeof buf, "%lld Bytes", n);
    else if (n <= 1048575)
        std::snprintf(buf, sizeof buf, "%lld KB", n / 1024);
    else if (n <= 1073741823)
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / 1073741824.0);
    return buf;
}

std::string StringFormatter::formatBytes(float bytes)
{
    if (bytes < 0)
        return "?";
    static const char* const formats[] = {"%.1fBytes", "%.1fKB", "%.1fMB", "%.1fGB"};
    int unit = 0;
    const float v = scaled(bytes, unit);
    return printf1(formats[unit], v);
}

std::string StringFormatter::formatBytesRaw(float bytes)
{
    if (bytes < 0)
        return "?";
    // The unit is worked out but dropped: 1536 gives "1.5", the number formatBytes shows before
    // its "KB".
    int unit = 0;
    return printf1("%.1f", scaled(bytes, unit));
}

std::string StringFormatter::formatDuration(unsigned seconds)
{
    char buf[64];
    if (seconds == 0)
        return std::string();
    // Hours are not padded, unlike the fixed "00" below an hour: 59 gives "00:00:59" and 3661
    // gives "1:01:01".
    if (seconds < 60)
        std::snprintf(buf, sizeof buf, "00:00:%02u", seconds);
    else if (seconds < 3600)
        std::snprintf(buf, sizeof buf, "00:%02u:%02u", seconds / 60, seconds % 60);
    else
        std::snprintf(buf, sizeof buf, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return buf;
}

std::string StringFormatter::formatDurationExtended(const char* seconds)
{
    if (!seconds)
        return std::string();
    const long long n = leadingNumber(seconds);
    char buf[128];
    // Negative numbers and text without a number (read as 0) are shown as seconds. 3725 gives "1
    // Hours, 2 Minutes and 5 Seconds".
    if (n <= 59)
        std::snprintf(buf, sizeof buf, "%lld Seconds", n);
    else if (n <= 3599)
        std::snprintf(buf, sizeof buf, "%lld Minutes and %lld Seconds", n / 60, n % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld Hours, %lld Minutes and %lld Seconds", n / 3600, n / 60 % 60, n % 60);
    return buf;
}
