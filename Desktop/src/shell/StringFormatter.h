#pragma once

#include <string>

// The one place where byte counts and durations become texts.
class StringFormatter {
public:
    // A text holding a decimal byte count; null gives "".
    static std::string formatSize(const char* bytes);
    static std::string formatBytes(float bytes);
    static std::string formatBytesRaw(float bytes);
    static std::string formatDuration(unsigned seconds);
    // A text holding a decimal number of seconds; null gives "".
    static std::string formatDurationExtended(const char* seconds);
};
