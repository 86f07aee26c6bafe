/*
 * Converts bytes to percent-escaped text and back. The two encoders differ in the punctuation they
 * leave alone: the first keeps marks such as "$" and "!" but escapes "~", the second keeps just
 * "-", ".", "_" and "~". Decoding undoes either, and leaves "+" as a plus sign.
 */
#include "ZVUrlEncoder.h"

#include "ZVResultException.h"
#include "ZVResult.h"

bool ZVUrlEncoder_isValidParamChar(char c, bool allowSlash)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    switch (c) {
    case '$': case '_': case '!': case '\'': case '(': case ')':
    case '*': case ',': case '-': case '.':
        return true;
    case '/':
        return allowSlash;
    default:
        return false;
    }
}

int convert_hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    ZV_THROW("unexpected character", ZV_FAILURE);
}

std::string ZVUrlEncoder_encode(const ZVByteRange& data, bool allowSlash)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (data.length == 0)
        return out;
    out.reserve(data.length * 3);
    for (unsigned int i = 0; i < data.length; ++i) {
        const char c = data.data[i];
        if (ZVUrlEncoder_isValidParamChar(c, allowSlash)) {
            out += c;
        } else {
            // Without the unsigned cast a byte such as 0xE9 could be negative and index outside
            // the table; as 233 it gives "E" and "9".
            const unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::string ZVUrlEncoder_encodeUnreserved(const ZVByteRange& data, bool allowSlash)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.length * 3);
    for (unsigned int i = 0; i < data.length; ++i) {
        const unsigned char b = static_cast<unsigned char>(data.data[i]);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' || b == '.' ||
            b == '_' || b == '~' || (allowSlash && b == '/')) {
            out += static_cast<char>(b);
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::string ZVUrlEncoder_decode(const ZVByteRange& text)
{
    std::string out;
    out.reserve(text.length);
    unsigned int i = 0;
    while (i < text.length) {
        const char c = text.data[i];
        // A "%" without two characters after it is copied as it stands, so "50%" and "%4" come
        // back unchanged, while "%zz" makes convert_hex throw.
        if (c == '%' && i + 2 < text.length) {
            const int hi = convert_hex(text.data[i + 1]);
            const int lo = convert_hex(text.data[i + 2]);
            // "%2F" gives 2 and 15, so 47, a slash. Output is not scanned again: "%2541" becomes
            // "%41".
            out += static_cast<char>((hi << 4) | lo);
            i += 3;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}
