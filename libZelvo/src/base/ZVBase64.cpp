/*
 * Converts bytes to Base64 text and back. Encoding pads the last group with "=" and can break
 * lines after 76 characters. Decoding first drops characters outside the alphabet, line breaks
 * included, then works on groups of four and accepts a last group without padding.
 */
#include "ZVBase64.h"

#include <algorithm>

namespace {

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 64 for characters that are not kept; "=" counts as kept.
struct DecodeTable {
    unsigned char value[256];
    DecodeTable()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = 64;
        // The cast to unsigned char, here and at each lookup, keeps the index within 0 to 255
        // where plain char is signed.
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(ALPHABET[i])] = static_cast<unsigned char>(i);
        // The value only has to differ from 64 so that padding survives the filter and keeps its
        // place in the group; Decode tests for "=" itself before writing the third or fourth
        // character's byte.
        value[static_cast<unsigned char>('=')] = 63;
    }
};

const DecodeTable DECODE;

} // namespace

std::string ZVBase64::Encode(const ZVByteRange& data, bool lineBreaks)
{
    std::string out;
    const unsigned int n = data.length;
    if (n == 0)
        return out;
    const size_t chars = (static_cast<size_t>(n) + 2) / 3 * 4;
    out.reserve(chars + (lineBreaks ? chars / 76 * 2 + 2 : 0));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data);
    for (unsigned int i = 0; i < n; i += 3) {
        const unsigned int left = n - i;
        const unsigned int b0 = p[i];
        const unsigned int b1 = left > 1 ? p[i + 1] : 0;
        const unsigned int b2 = left > 2 ? p[i + 2] : 0;
        out += ALPHABET[b0 >> 2];
        out += ALPHABET[((b0 & 0x03) << 4) | (b1 >> 4)];
        out += left > 1 ? ALPHABET[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
        out += left > 2 ? ALPHABET[b2 & 0x3F] : '=';
        // 57 bytes make 19 groups, or 76 characters, and the group starting at byte 54 of each
        // such run is the last on its line. A full final line gets its break too: 57 bytes give 78
        // characters, 58 bytes give 82.
        if (lineBreaks && i % 57 == 54)
            out += "\r\n";
    }
    return out;
}

std::vector<char> ZVBase64::Decode(const std::string& text)
{
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        if (DECODE.value[static_cast<unsigned char>(c)] != 64)
            kept += c;
    }
    std::vector<char> out;
    out.reserve(kept.size() / 4 * 3 + 3);
    for (size_t g = 0; g < kept.size(); g += 4) {
        const size_t have = std::min<size_t>(4, kept.size() - g);
        // Missing characters count as "A", whose value is 0.
        char ch[4] = {'A', 'A', 'A', 'A'};
        for (size_t j = 0; j < have; ++j)
            ch[j] = kept[g + j];
        // For "TWE=" the values are 19, 22 and 4: the first byte is 76 | 1 = 77, the second (352 |
        // 1) & 0xFF = 97, and the "=" holds back the third.
        const unsigned int a = DECODE.value[static_cast<unsigned char>(ch[0])];
        const unsigned int b = DECODE.value[static_cast<unsigned char>(ch[1])];
        const unsigned int c = DECODE.value[static_cast<unsigned char>(ch[2])];
        const unsigned int d = DECODE.value[static_cast<unsigned char>(ch[3])];
        // A group cut short at the end carries only have - 1 whole bytes (a
        // lone character not even one); the zero bits that would complete it
        // are not data.
        if (have >= 2)
            out.push_back(static_cast<char>(((a << 2) | (b >> 4)) & 0xFF));
        if (have >= 3 && ch[2] != '=')
            out.push_back(static_cast<char>(((b << 4) | (c >> 2)) & 0xFF));
        if (have >= 4 && ch[3] != '=')
            out.push_back(static_cast<char>(((c << 6) | d) & 0xFF));
    }
    return out;
}
