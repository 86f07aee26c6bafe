/*
 * Helpers for text encodings, hexadecimal, decimal and big-endian integers, XML escaping, HTTP
 * response text, directory trees and random bytes. UTF-8 and wide text cross through convertText,
 * which keeps its iconv converters per thread. XML encoding tries appendSpecial first and falls
 * back to numeric references; decoding reverses this with readCharRef and ZVUtil_appendUtf8. Both
 * tree removers are ZVUtil_descendDir with different callbacks, and the ZV_MkDirAndParents
 * overloads end in the one that takes an fs::path. A static object installs the UTF-8 path locale
 * at start-up, on which building an fs::path from wide text relies.
 */
#include "ZVUtil.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>

#include <iconv.h>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/operations.hpp>
#include <openssl/rand.h>

#include "ZVResultException.h"
#include "ZVLog.h"

// Group 1 holds the digits without the blanks around them. The pattern sets no limit on their
// number, so a match can still overflow an integer type.
const boost::regex ZV_numRegEx("\\s*(\\d+)\\s*");
const boost::regex ZV_signedRegEx("\\s*(\\-?\\d+)\\s*");
// A digit must come before the point: "5", "5." and "-5.25" match in full, ".5" does not.
const boost::regex ZV_floatRegEx("\\s*(\\-?\\d+\\.?\\d*)\\s*");

namespace fs = boost::filesystem;

namespace {

// ---- iconv

class Iconv {
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from))
    {
        // iconv_open reports failure as -1, not as null. Throwing here also keeps the destructor
        // from running, so iconv_close is not handed the bad descriptor.
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            // Saved first, since building the message may allocate and change errno.
            const int err = errno;
            ZV_THROW(std::string("Failed to create encoder from encoding ") + "UTF-32LE" + ", errno " +
                         std::to_string(err),
                     ZV_FAILURE);
        }
    }
    ~Iconv() { iconv_close(m_cd); }

    // Converts all of in into at most outMax bytes; throws when any input
    // byte is left over (invalid input, or the output did not fit). The
    // converter is kept for the next call, so each call starts it afresh:
    // a conversion that failed midway leaves nothing behind for the next.
    std::vector<char> convert(const char* in, size_t inLen, size_t outMax)
    {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        std::vector<char> out(outMax);
        // iconv takes a non-const pointer, though it only moves the pointer and leaves the input
        // bytes alone.
        char* inp = const_cast<char*>(in);
        size_t inLeft = inLen;
        char* outp = out.data();
        size_t outLeft = outMax;
        const size_t rc = iconv(m_cd, &inp, &inLeft, &outp, &outLeft);
        if (rc == static_cast<size_t>(-1) || inLeft != 0)
            ZV_THROW("Failed to convert string", ZV_FAILURE);
        // iconv lowers outLeft by what it wrote, so the difference is the real output size.
        out.resize(outMax - outLeft);
        return out;
    }

private:
    // A copy would close the same descriptor a second time.
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    iconv_t m_cd;
};

// One converter each way per thread, opened on its first use: opening one
// looks the encodings up and loads their tables, which cost more than the
// conversion of a name or a path (a transfer's start converts several).
// A conversion after the thread's converters are gone (a destructor at the
// thread's or the program's end) opens one of its own, as before.
thread_local bool t_convertersGone = false;

struct Converters {
    Iconv toUtf32{"UTF-32LE", "UTF-8"};
    Iconv toUtf8{"UTF-8", "UTF-32LE"};
    // A destructor's body runs before its members are destroyed, so the flag is already up when
    // the two descriptors are closed.
    ~Converters() { t_convertersGone = true; }
};

std::vector<char> convertText(bool toUtf32, const char* in, size_t inLen, size_t outMax)
{
    if (t_convertersGone) {
        Iconv cv(toUtf32 ? "UTF-32LE" : "UTF-8", toUtf32 ? "UTF-8" : "UTF-32LE");
        return cv.convert(in, inLen, outMax);
    }
    // Built when the thread first reaches this line. If opening a converter throws, the object
    // does not count as built and the next call tries again.
    static thread_local Converters kept;
    return (toUtf32 ? kept.toUtf32 : kept.toUtf8).convert(in, inLen, outMax);
}

struct Utf8PathsInstaller {
    Utf8PathsInstaller() { ZVUtil_installUtf8Paths(); }
};
// Runs during this unit's static initialisation. Static objects of other units have no guaranteed
// order against it, so they must not count on the locale being set.
const Utf8PathsInstaller g_utf8PathsInstaller;

// ---- XML helpers

bool isXmlChar(uint32_t c)
{
    // Leaves out the other control characters below 0x20, the surrogates, 0xFFFE and 0xFFFF, none
    // of which XML 1.0 allows, not even as a reference.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void appendCharRef(std::string& out, uint32_t c)
{
    // The longest result, "&#xffffffff;", takes 12 characters and a terminator, so 16 bytes hold
    // any 32-bit value.
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "&#x%x;", c);
    out += tmp;
}

// Markup and whitespace that a parser would change; false when c is plain.
bool appendSpecial(std::string& out, uint32_t c)
{
    switch (c) {
    case '<': out += "&lt;"; return true;
    case '>': out += "&gt;"; return true;
    case '&': out += "&amp;"; return true;
    case '"': out += "&quot;"; return true;
    case '\'': out += "&apos;"; return true;
    // Parsers turn CR LF into LF, and tabs and line breaks in attribute
    // values into blanks; references survive both.
    case '\t': case '\n': case '\r': appendCharRef(out, c); return true;
    default: break;
    }
    // The character is replaced, not dropped: 0x01 comes out as "&#xfffd;".
    if (!isXmlChar(c)) {
        appendCharRef(out, 0xFFFD);
        return true;
    }
    // Nothing was appended, so the caller must write the character itself.
    return false;
}

// Length of the valid UTF-8 sequence at p (at most n bytes) and its code
// point; 0 when the bytes there are not one.
size_t readUtf8(const unsigned char* p, size_t n, uint32_t& cp)
{
    // Read before n is looked at, so callers must pass at least one byte.
    const unsigned char b = p[0];
    size_t len;
    uint32_t min;
    if (b < 0x80) { cp = b; return 1; }
    // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 only values past
    // 0x10FFFF, so both fall through to 0.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; min = 0x10000; }
    else return 0;
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The minimum catches overlong forms: E0 80 80 decodes to 0, below 0x800. By now cp has been
    // overwritten even when 0 is returned, so callers must test the length before using it.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Only s is folded, so word must be given in lower case. The position at must not lie past the end
// of s, or the subtraction below wraps around.
bool startsWithNoCase(const std::string& s, size_t at, const char* word)
{
    const size_t n = std::strlen(word);
    if (s.size() - at < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i])
            return false;
    }
    return true;
}

// Length of a numeric character reference at s[at] ("&#65;", "&#x41;") and
// its value; 0 when there is none there or its value is no Unicode character.
size_t readCharRef(const std::string& s, size_t at, uint32_t& cp)
{
    static const size_t MAX_DIGITS = 8;   // beyond any code point, before overflow
    // May point past the end of a short string; each read below tests i against the size first.
    size_t i = at + 2;
    if (s.compare(at, 2, "&#") != 0)
        return 0;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex)
        ++i;
    const size_t digitsAt = i;
    uint32_t value = 0;
    // A ninth digit ends the loop and then fails the test for ';', so a reference padded with
    // zeros to more than eight digits is refused. Eight hex digits still fit in 32 bits.
    while (i < s.size() && i - digitsAt < MAX_DIGITS) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        // For "&#x41;" value goes 4, then 4 * 16 + 1 = 65.
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        ++i;
    }
    if (i == digitsAt || i >= s.size() || s[i] != ';')
        return 0;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    cp = value;
    // Counts from '&' through ';': "&#65;" at position 0 ends with i at 4 and gives 5.
    return i + 1 - at;
}

// ---- Directory walk callbacks

ZVResult rmFile(void*, const fs::path& p)
{
    // A failed removal is logged and still answered with ZV_OK, so the walk's result does not show
    // it. For a symbolic link, fs::remove takes away the link and not its target.
    try {
        fs::remove(p);
    } catch (const std::exception& e) {
        ZVLOG_DEBUG("failed to remove file : %s", e.what());
    }
    return ZV_OK;
}

ZVResult rmDir(void*, const fs::path& p)
{
    // Called once the directory's entries have been visited. If any of them is still there,
    // fs::remove throws and the directory stays.
    try {
        fs::remove(p);
    } catch (const std::exception& e) {
        ZVLOG_DEBUG("failed to remove file : %s", e.what());
    }
    return ZV_OK;
}

ZVResult onDirEnd(void*, const fs::path& p)
{
    // The refusal of fs::remove to delete a directory with contents is what ZVUtil_rmEmptyDirs
    // uses as its test for emptiness.
    try {
        fs::remove(p);
    } catch (const std::exception& e) {
        ZVLOG_DEBUG("remove failed : %s", e.what());
    }
    return ZV_OK;
}

std::string pathText(const fs::path& p)
{
    return p.native();   // POSIX paths are bytes; ours are UTF-8
}

} // namespace

// ---- Text encodings

void ZVUtil_installUtf8Paths()
{
    // The locale owns the facet and deletes it with its last copy, so there is no delete here.
    // imbue replaces the path locale of the whole process.
    fs::path::imbue(std::locale(std::locale::classic(), new fs::detail::utf8_codecvt_facet));
}

std::wstring ZVUtil_UTF8toWstr(const ZVByteRange& utf8)
{
    std::wstring out;
    if (utf8.length == 0)
        return out;
    // A UTF-8 byte yields at most one code point of four bytes, so this always suffices: E2 82 AC
    // is given 12 bytes and uses 4. Malformed input makes the conversion throw.
    const std::vector<char> bytes = convertText(true, utf8.data, utf8.length, static_cast<size_t>(utf8.length) * 4);
    out.reserve(bytes.size() / 4);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&bytes[i]);
        // Put together byte by byte, so the result does not depend on the machine's byte order.
        const uint32_t c = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
        out += static_cast<wchar_t>(c);
    }
    // Drops a single trailing NUL, so a range that counts its terminator gives the same text as
    // one that does not. Further NULs stay.
    if (!out.empty() && out[out.size() - 1] == 0)
        out.erase(out.size() - 1);
    return out;
}

std::string ZVUtil_wstrToUTF8(const std::wstring& text, unsigned long maxBytes)
{
    if (text.empty())
        return std::string();
    std::string in;
    in.reserve(text.size() * 4);
    for (wchar_t wc : text) {
        // Written lowest byte first to match the "UTF-32LE" converter on any machine. This takes
        // one wchar_t as one whole code point.
        const uint32_t c = static_cast<uint32_t>(wc);
        in += static_cast<char>(c & 0xFF);
        in += static_cast<char>((c >> 8) & 0xFF);
        in += static_cast<char>((c >> 16) & 0xFF);
        in += static_cast<char>((c >> 24) & 0xFF);
    }
    // 0xFFFFFFFF stands for no limit and gives 16 bytes per character, more than the 4 UTF-8
    // needs. With any other value, text that does not fit makes convert throw; it is not cut.
    const size_t outMax = maxBytes == 0xFFFFFFFFUL ? text.size() * 16 : static_cast<size_t>(maxBytes);
    const std::vector<char> out = convertText(false, in.data(), in.size(), outMax);
    return std::string(out.begin(), out.end());
}

std::wstring ZVUtil_ISO88591toWstr(const ZVByteRange& latin1)
{
    std::wstring out;
    out.reserve(latin1.length);
    // Latin-1 values equal the first 256 code points, so no table is needed. Without the unsigned
    // cast, 0xE9 could turn negative instead of becoming U+00E9.
    for (unsigned int i = 0; i < latin1.length; ++i)
        out += static_cast<wchar_t>(static_cast<unsigned char>(latin1.data[i]));
    return out;
}

std::vector<char> ZVUtil_makeVector(const std::string& s)
{
    return std::vector<char>(s.begin(), s.end());
}

// ---- Hexadecimal

std::string ZVUtil_hexEncode(const char* p, unsigned int n)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<size_t>(n) * 2);
    for (unsigned int i = 0; i < n; ++i) {
        // Unsigned, so that the shift gives an index from 0 to 15: 0xAF picks 'A' and then 'F'. A
        // negative char would index before the table.
        const unsigned char b = static_cast<unsigned char>(p[i]);
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

std::string ZVUtil_hexEncode(const ZVByteRange& data)
{
    if (data.length == 0)
        return std::string();
    return ZVUtil_hexEncode(data.data, data.length);
}

int convertDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Thrown as a bare ZVResult and not through ZV_THROW, so callers of ZVUtil_hexDecode can meet
    // both kinds of exception.
    throw static_cast<ZVResult>(ZV_FAILURE);
}

std::vector<char> ZVUtil_hexDecode(const std::string& hex)
{
    // Two digits make one byte, and the loop below reads hex[i + 1] relying on an even length. An
    // empty string passes and gives an empty vector.
    if (hex.size() % 2 != 0) {
        ZVLOG_ERROR("Bad hexString %s", hex.c_str());
        ZV_THROW("Bad hex string", ZV_FAILURE);
    }
    std::vector<char> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = convertDigit(static_cast<unsigned char>(hex[i]));
        const int lo = convertDigit(static_cast<unsigned char>(hex[i + 1]));
        // "4F" gives hi 4 and lo 15, joined to 0x4F.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

// ---- Raw big-endian integers

void ZVUtil_putInt(char* buf, int offset, unsigned int value)
{
    // The caller must own four writable bytes from offset on; nothing is checked here. 0x01020304
    // is stored as 01 02 03 04, whatever the machine's byte order.
    buf[offset] = static_cast<char>((value >> 24) & 0xFF);
    buf[offset + 1] = static_cast<char>((value >> 16) & 0xFF);
    buf[offset + 2] = static_cast<char>((value >> 8) & 0xFF);
    buf[offset + 3] = static_cast<char>(value & 0xFF);
}

// Does not check that c is a valid code point. ZVUtil_XMLEntityDecode passes only values
// readCharRef accepted, which rules out surrogates and values above 0x10FFFF.
void ZVUtil_appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Accepts digits only, with no sign, blank or empty text, and leaves *value untouched unless it
// returns true.
bool ZVUtil_parseDecimal(const char* digits, size_t length, uint64_t* value)
{
    if (length == 0)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        const uint64_t d = static_cast<uint64_t>(digits[i] - '0');
        // Tests v * 10 + d against the limit without computing it. With v at 1844674407370955161,
        // a last digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

bool ZVUtil_parseDecimal(const std::string& digits, uint64_t* value)
{
    return ZVUtil_parseDecimal(digits.data(), digits.size(), value);
}

// A pos at or past the end gives 0. Plain comparisons keep the answer independent of the locale.
size_t ZVUtil_digitRun(const std::string& text, size_t pos)
{
    size_t n = 0;
    while (pos + n < text.size() && text[pos + n] >= '0' && text[pos + n] <= '9')
        ++n;
    return n;
}

bool ZVUtil_parsePort(const char* digits, size_t length, uint16_t* port)
{
    uint64_t v = 0;
    // Port 0 and leading zeros are accepted, so "0080" is 80; "65536" is refused.
    if (!ZVUtil_parseDecimal(digits, length, &v) || v > 0xFFFF)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

bool ZVUtil_parsePort(const std::string& digits, uint16_t* port)
{
    return ZVUtil_parsePort(digits.data(), digits.size(), port);
}

bool ZVUtil_parseDottedQuad(const std::string& text, uint32_t* value)
{
    uint32_t v = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        // A dot is required before the second, third and fourth parts, so one at the front fails
        // the digit test instead.
        if (part > 0) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
        const size_t run = ZVUtil_digitRun(text, i);
        uint64_t n = 0;
        // At most three digits a part, always read as decimal: "010" is ten, not octal eight.
        if (run == 0 || run > 3 || !ZVUtil_parseDecimal(text.data() + i, run, &n) || n > 255)
            return false;
        v = (v << 8) | static_cast<uint32_t>(n);
        i += run;
    }
    // Anything after the fourth part, even a blank or another dot, makes the whole text invalid.
    if (i != text.size())
        return false;
    *value = v;
    return true;
}

unsigned int ZVUtil_parseInt(const char* p)
{
    // Reverses ZVUtil_putInt and needs four readable bytes. Signed chars would spread their sign
    // bit over the higher bytes, so 00 00 00 FF would not come out as 255.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<unsigned int>(b[0]) << 24) | (static_cast<unsigned int>(b[1]) << 16) |
           (static_cast<unsigned int>(b[2]) << 8) | static_cast<unsigned int>(b[3]);
}

// ---- XML text

std::string ZVUtil_XMLEntityEncode(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (appendSpecial(out, c))
            continue;
        // Keeps the result pure ASCII: U+00E9 becomes "&#xe9;".
        if (c > 127)
            appendCharRef(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// With hexNonAscii the result is pure ASCII; without it, valid UTF-8 sequences that XML allows are
// copied as they are.
std::string ZVUtil_XMLEntityEncode(const std::string& text, bool hexNonAscii)
{
    std::string out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            if (!appendSpecial(out, b))
                out += static_cast<char>(b);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = readUtf8(p + i, n - i, cp);
        if (!hexNonAscii && len != 0 && isXmlChar(cp)) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        // Only one byte is skipped, so a valid sequence starting right after a stray byte is still
        // recognised.
        if (len == 0) {
            // Not UTF-8: keep the byte's value as its own character.
            appendCharRef(out, b);
            ++i;
        } else {
            // Reached with hexNonAscii set, or for a code point XML does not allow. U+FFFF, for
            // one, is written by appendSpecial as "&#xfffd;".
            if (!appendSpecial(out, cp))
                appendCharRef(out, cp);
            i += len;
        }
    }
    return out;
}

std::string ZVUtil_XMLEntityEncode(const char* text, bool hexNonAscii)
{
    if (!text)
        return std::string();
    return ZVUtil_XMLEntityEncode(std::string(text), hexNonAscii);
}

std::string ZVUtil_XMLEntityDecode(const std::string& s)
{
    // Names match in any letter case, so "&LT;" works too. "&nbsp;" becomes an ordinary blank, not
    // U+00A0.
    static const struct {
        const char* name;
        char c;
    } ENTITIES[] = {
        {"&lt;", '<'},   {"&gt;", '>'},    {"&amp;", '&'},   {"&nbsp;", ' '},
        {"&quot;", '"'}, {"&apos;", '\''}, {"&dquot;", '"'},
    };
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        // Decoded text goes straight to out and is not scanned again, so "&amp;lt;" becomes "&lt;"
        // and not "<".
        bool done = false;
        for (const auto& e : ENTITIES) {
            if (startsWithNoCase(s, i, e.name)) {
                out += e.c;
                i += std::strlen(e.name);
                done = true;
                break;
            }
        }
        if (done)
            continue;
        uint32_t cp = 0;
        const size_t len = readCharRef(s, i, cp);
        if (len != 0) {
            ZVUtil_appendUtf8(out, cp);
            i += len;
        } else {
            // An '&' that starts nothing known is kept as text, and scanning goes on with the
            // character after it.
            out += s[i++];
        }
    }
    return out;
}

void ZVUtil_XMLWriteTag_append(std::stringstream& out, const ZVXmlFormatConsts& fmt, const std::string& tag,
                               const std::wstring& value)
{
    // Only the value is escaped; tag is written as given and must already be a valid element name.
    out << fmt.indent << "<" << tag << ">" << ZVUtil_XMLEntityEncode(value) << "</" << tag << ">" << fmt.newline;
}

void ZVUtil_XMLWriteTag_append(std::stringstream& out, const ZVXmlFormatConsts& fmt, const std::string& tag,
                               const std::string& value)
{
    // Passing true turns non-ASCII characters into references, as the wide overload does.
    out << fmt.indent << "<" << tag << ">" << ZVUtil_XMLEntityEncode(value, true) << "</" << tag << ">"
        << fmt.newline;
}

void ZVUtil_XMLWriteTag_append(std::stringstream& out, const ZVXmlFormatConsts& fmt, const std::string& tag,
                               const char* value)
{
    // A null value still writes the element, with nothing between its tags.
    ZVUtil_XMLWriteTag_append(out, fmt, tag, std::string(value ? value : ""));
}

// ---- HTTP text

std::vector<char> ZVHttpUtil_formatStatusLine(unsigned int code)
{
    // Each reason brings its own leading blank, because the line below adds none after the code.
    const char* reason;
    switch (code) {
    case 200: case 206: reason = " OK"; break;
    case 400: reason = " Bad request"; break;
    case 403: reason = " Forbidden"; break;
    case 404: reason = " Not Found"; break;
    case 416: reason = " Requested Range Not Satisfiable"; break;
    case 431: reason = " Request Header Fields Too Large"; break;
    case 500: reason = " Internal error"; break;
    default:
        // An unlisted code is logged but still gives a usable line: 418 becomes "HTTP/1.1 418
        // Unknown".
        ZVLOG_ERROR("UNKNOWN HTTP CODE %u", code);
        reason = " Unknown";
        break;
    }
    const std::string line = "HTTP/1.1 " + std::to_string(code) + reason + "\r\n";
    return std::vector<char>(line.begin(), line.end());
}

std::vector<char> ZVHttpUtil_formatHeaders(const std::map<std::string, std::string>& headers)
{
    // Lines come out in the map's key order. Names and values are written unchanged, so they must
    // hold no line breaks, and the empty line that ends an HTTP header section is left to the
    // caller.
    std::string block;
    for (const auto& h : headers)
        block += h.first + ": " + h.second + "\r\n";
    return std::vector<char>(block.begin(), block.end());
}

std::string ZVUtil_generateDateString()
{
    // Fixed names: the classic locale whatever the process's locale is.
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm;
    // gmtime_r fills the caller's own tm, whereas gmtime shares one static buffer between threads.
    gmtime_r(&now, &tm);
    char buf[64];
    // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday % 7], tm.tm_mday,
                  MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// ---- File names and directories

std::string ZVUtil_makeSafeFileName(const std::string& name)
{
    std::string out(name);
    for (char& c : out) {
        // Works on bytes, so a two-byte UTF-8 character becomes two underscores and the length
        // stays the same: "a/é.txt" turns into "a___.txt".
        if (static_cast<unsigned char>(c) >= 0x80 || c == '/' || c == ':' || c == '?')
            c = '_';
    }
    return out;
}

fs::path ZVUtil_makeSafeFilePath(const std::wstring& path, bool)
{
    std::wstring out(path);
    const size_t slash = out.rfind(L'/');
    // Only the part after the last slash is changed; the directories before it stay as given.
    // Without a slash the whole text is that part.
    for (size_t i = slash == std::wstring::npos ? 0 : slash + 1; i < out.size(); ++i) {
        // A value with the top bit set can be no code point and would have no UTF-8 form.
        if (static_cast<uint32_t>(out[i]) & 0x80000000u)
            out[i] = L'_';
    }
    return fs::path(out);
}

ZVResult ZVUtil_TryChmod(const fs::path& path, int mode)
{
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? ZV_OK : ZV_FAILURE;
}

ZVResult ZV_MkDirAndParents(const fs::path& path, int mode)
{
    // Ends the recursion for relative paths, since the parent of "a" is the empty path.
    if (path.empty())
        return ZV_OK;
    boost::system::error_code ec;
    // status follows links, so a link to a directory counts as a directory. The error_code form
    // reports a missing path without throwing.
    const fs::file_status st = fs::status(path, ec);
    if (fs::exists(st))
        return fs::is_directory(st) ? ZV_OK : ZV_FAILURE;

    // Missing levels are made from the top down: "a/b/c" first asks for "a/b", which asks for "a".
    // Each new level gets the same mode, so it must let the owner write and search, or an ordinary
    // user cannot create the next one.
    const fs::path parent = path.parent_path();
    if (parent != path) {
        const ZVResult r = ZV_MkDirAndParents(parent, mode);
        if (r != ZV_OK)
            return r;
    }
    // mkdir applies the umask to the requested mode; no chmod afterwards, so
    // nothing becomes writable for other users.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0)
        return ZV_OK;
    // Saved before is_directory and the logging, which may overwrite errno.
    const int err = errno;
    if (err == EEXIST && fs::is_directory(path, ec))
        return ZV_OK;   // made by someone else meanwhile
    if (ZVLog_logDebug)
        ZVLOG_DEBUG("failed to create directory %s: %s", pathText(path).c_str(), std::strerror(err));
    return ZV_FAILURE;
}

ZVResult ZV_MkDirAndParents(const std::string& path, int mode)
{
    return ZV_MkDirAndParents(fs::path(path), mode);
}

ZVResult ZV_MkDirAndParents(const std::wstring& path, int mode)
{
    try {
        return ZV_MkDirAndParents(fs::path(path), mode);
    } catch (const std::exception& e) {
        // A wide text that has no UTF-8 form.
        ZVLOG_DEBUG("failed to create directory %s", e.what());
        return ZV_FAILURE;
    }
}

ZVResult ZV_MkDirAndParents(const char* path, int mode)
{
    // Null becomes the empty path, which returns ZV_OK without creating anything.
    return ZV_MkDirAndParents(std::string(path ? path : ""), mode);
}

// Calls onDirStart before a directory's entries and onDirEndCb after them; any callback may be
// null. A failing callback does not stop the walk: the first failure is kept and returned at the
// end.
ZVResult ZVUtil_descendDir(void* ctx, const fs::path& dir, ZVUtil_DirCallback onFile, ZVUtil_DirCallback onDirStart,
                           ZVUtil_DirCallback onDirEndCb)
{
    ZVResult result = ZV_OK;
    if (onDirStart) {
        const ZVResult r = onDirStart(ctx, dir);
        if (r != ZV_OK)
            result = r;
    }
    // Throws when the directory cannot be opened or read, which ends the whole walk and skips the
    // remaining end callbacks. Both callers here catch it.
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const fs::path p = it->path();
        boost::system::error_code ec;
        // Does not follow links, so a link to a directory goes to onFile and is never entered.
        // Deletion therefore stays inside the tree. Entries such as sockets and FIFOs reach no
        // callback.
        const fs::file_status st = fs::symlink_status(p, ec);
        ZVResult r = ZV_OK;
        if (fs::is_symlink(st)) {
            if (onFile)
                r = onFile(ctx, p);
        } else if (fs::is_directory(st)) {
            r = ZVUtil_descendDir(ctx, p, onFile, onDirStart, onDirEndCb);
        } else if (fs::is_regular_file(st)) {
            if (onFile)
                r = onFile(ctx, p);
        }
        if (r != ZV_OK && result == ZV_OK)
            result = r;
    }
    if (onDirEndCb) {
        const ZVResult r = onDirEndCb(ctx, dir);
        if (r != ZV_OK && result == ZV_OK)
            result = r;
    }
    return result;
}

ZVResult ZVUtil_DeleteWholeDamnDirTree(const fs::path& dir)
{
    try {
        // Removes files during the walk and each directory after its contents. Since rmFile and
        // rmDir answer ZV_OK even on failure, ZV_OK does not prove that the tree is gone; a dir
        // that cannot be opened gives ZV_ERR_IO_ERROR.
        return ZVUtil_descendDir(nullptr, dir, rmFile, nullptr, rmDir);
    } catch (const std::exception& e) {
        ZVLOG_DEBUG("failed to remove file : %s", e.what());
        return ZV_ERR_IO_ERROR;
    }
}

ZVResult ZVUtil_rmEmptyDirs(const fs::path& dir)
{
    try {
        // No file callback, so files stay. Children finish before their parent, so a directory
        // that held only empty directories goes too, and so does dir itself if it ends up empty.
        return ZVUtil_descendDir(nullptr, dir, nullptr, nullptr, onDirEnd);
    } catch (const std::exception& e) {
        ZVLOG_DEBUG("remove failed : %s", e.what());
        return ZV_ERR_IO_ERROR;
    }
}

// ---- Small lookups and values

std::string ZVUtil_sdLookup(const std::map<std::string, std::string>& m, const std::string& key)
{
    // A missing key and a key with an empty value look the same to the caller.
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::vector<char> ZVUtil_randomVec(unsigned long n)
{
    std::vector<char> out(n);
    static const unsigned long CHUNK = 1UL << 20;   // RAND_bytes takes an int count
    // 2621440 bytes take three calls, of 1048576, 1048576 and 524288; for n = 0 there is none.
    for (unsigned long done = 0; done < n; done += CHUNK) {
        const unsigned long len = std::min(CHUNK, n - done);
        // Any result other than 1 is a failure, and throwing keeps a partly filled vector from
        // reaching the caller.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(len)) != 1)
            ZV_THROW("no random bytes", ZV_FAILURE);
    }
    return out;
}

bool ZVUtil_isspace(char c)
{
    // std::isspace is undefined for negative values, which a plain char above 0x7F can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
