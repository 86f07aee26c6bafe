/*
 * Checks percent-encoding and decoding of URLs in two ways: against small tables of expected
 * results, and against Python's urllib.parse for all 256 byte values. enc() and dec() wrap the two
 * library calls so that cases can be given as strings. The comparisons with Python start python3
 * as a child process and fail if it cannot run.
 */
#include "ZVUrlEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ZVResultException.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

namespace {

std::string enc(const std::string& s, bool allowSlash)
{
    return ZVUrlEncoder_encode(ZVByteRange(s), allowSlash);
}

std::string dec(const std::string& s)
{
    return ZVUrlEncoder_decode(ZVByteRange(s));
}

} // namespace

TEST(ZVUrlEncoderTest, EncodesTable)
{
    struct Case {
        std::string in;
        bool allowSlash;
        std::string want;
    };
    // The NUL case is built with a length because a literal would end at the NUL.
    const Case cases[] = {
        {"", false, ""},
        {"a b/c", false, "a%20b%2Fc"},
        {"a b/c", true, "a%20b/c"},
        {std::string(1, '\0'), false, "%00"},
        {"\xE9", false, "%E9"},
        {"a+b=c&d", false, "a%2Bb%3Dc%26d"},
        {"$_!'()*,-.", false, "$_!'()*,-."},
        {"~", false, "%7E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.want, enc(c.in, c.allowSlash));
    }
}

TEST(ZVUrlEncoderTest, DecodesTableAndRefusesBadEscapes)
{
    // An escape cut off by the end of the text is kept as it stands, "+" is not turned into a
    // blank, and hex digits may have either case.
    const std::pair<std::string, std::string> cases[] = {
        {"%41%4a", "AJ"}, {"abc%4", "abc%4"}, {"abc%", "abc%"}, {"a+b", "a+b"},
        {"%e9%E9", "\xE9\xE9"}, {"", ""}, {"%00x", std::string("\0x", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, dec(c.first));
    }
    // In "x%%41" the first % is followed by "%4", which is not two hex digits, so the whole text
    // is refused.
    for (const char* bad : {"%4G", "%G4", "x%%41"}) {
        SCOPED_TRACE(bad);
        try {
            dec(bad);
            // Reached only if dec() did not throw.
            ADD_FAILURE() << "no exception";
        } catch (const ZVResultException& e) {
            EXPECT_EQ("unexpected character", e.message);
            EXPECT_EQ(ZV_FAILURE, e.result);
        }
    }
}

TEST(ZVUrlEncoderTest, ValidParamCharsAreExactlyTheUnreservedSet)
{
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // The ranges are tested on the int b, because char may be signed and bytes from 128 up
        // would then be negative.
        const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        const bool mark = std::string("$_!'()*,-.").find(c) != std::string::npos && b != 0;
        EXPECT_EQ(alnum || mark, ZVUrlEncoder_isValidParamChar(c, false)) << b;
        EXPECT_EQ(alnum || mark || b == '/', ZVUrlEncoder_isValidParamChar(c, true)) << b;
    }
}

// python3's quote keeps "~" in its always-safe set; we encode it, so its
// output is adjusted for that one character before comparing.
TEST(ZVUrlEncoderTest, MatchesPythonQuoteForEveryByte)
{
    // Prints two lines per byte, without and then with "/" kept, and the loop below reads them in
    // that order. The characters _ - . are missing from the lists because quote always keeps them.
    const char* script =
        "import sys, urllib.parse as u\n"
        "for b in range(256):\n"
        "    for safe in (\"$!'()*,\", \"$!'()*,/\"):\n"
        "        print(u.quote(bytes([b]), safe=safe).replace('~', '%7E'))\n";
    const std::string py = zvtest::makeTempFile();
    zvtest::writeWholeFile(py, script);
    const zvtest::CommandResult r = zvtest::runCommand("python3 '" + py + "'");
    // Removed before the ASSERT, which would leave the function on failure and the file behind.
    std::remove(py.c_str());
    ASSERT_EQ(0, r.exitCode);
    // Splitting by lines works because a line break byte is itself printed as %0A.
    std::istringstream lines(r.out);
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        std::string noSlash, withSlash;
        ASSERT_TRUE(std::getline(lines, noSlash));
        ASSERT_TRUE(std::getline(lines, withSlash));
        EXPECT_EQ(noSlash, enc(byte, false)) << b;
        EXPECT_EQ(withSlash, enc(byte, true)) << b;
        EXPECT_EQ(byte, dec(noSlash)) << b;
    }
}

TEST(ZVUrlEncoderTest, PythonUnquoteReadsWhatWeEncode)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string encoded = enc(all, false);
    const zvtest::CommandResult r = zvtest::runCommand(
        "python3 -c \"import sys, urllib.parse as u; "
        "sys.stdout.buffer.write(u.unquote_to_bytes(sys.stdin.read()))\"",
        encoded);
    ASSERT_EQ(0, r.exitCode);
    EXPECT_EQ(all, r.out);
    EXPECT_EQ(all, dec(encoded));
}

}  // namespace ZV_UNIT_ID
