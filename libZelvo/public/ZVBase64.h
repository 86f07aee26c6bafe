#pragma once

#include <string>
#include <vector>

#include "ZVByteRange.h"

// Standard Base64 (A-Z, a-z, 0-9, "+", "/", "=" padding).
class ZVBase64 {
public:
    // With lineBreaks, "\r\n" follows every 76 output characters (every 57
    // input bytes), also after the last line when it is full.
    static std::string Encode(const ZVByteRange& data, bool lineBreaks);

    // Characters outside the alphabet and "=" are skipped without error, so
    // wrapped and blank-padded text decodes. Unpadded input decodes to exactly
    // the bytes it carries.
    static std::vector<char> Decode(const std::string& text);
};
