/*
 * Checks base64 encoding and decoding against fixed tables and against Python's base64 module. The
 * helpers enc and dec turn the range and vector interfaces into plain strings, so the tests can
 * compare text directly. The last test writes a Python script, runs it, and reads two output lines
 * per length, in the same order as its own loop; it therefore needs python3 on the path.
 */
#include "ZVBase64.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

namespace {

std::string enc(const std::string& s, bool lineBreaks = false)
{
    return ZVBase64::Encode(ZVByteRange(s), lineBreaks);
}

std::string dec(const std::string& s)
{
    const std::vector<char> v = ZVBase64::Decode(s);
    return std::string(v.begin(), v.end());
}

// The same bytes the python side builds for length n.
std::string sample(size_t n)
{
    // The formula must stay identical to the one in the Python script below, or the comparison
    // there fails for reasons unrelated to base64. For n = 2 it yields the bytes 22 and 59.
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>((i * 37 + n * 11) % 256);
    return s;
}

} // namespace

TEST(ZVBase64Test, EncodesAndDecodesTable)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
        {std::string("\0\0\0", 3), "AAAA"}, {"\xFF\xFF\xFF", "////"}, {"\xFB\xEF", "++8="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(c.second, enc(c.first));
        EXPECT_EQ(c.first, dec(c.second));
    }
}

TEST(ZVBase64Test, BreaksLinesAfterEvery76Characters)
{
    // 57 bytes make 19 groups of three, so 76 characters plus a two-byte line break give 78. The
    // break is written even though nothing follows it.
    const std::string e57 = enc(sample(57), true);
    EXPECT_EQ(78u, e57.size());
    EXPECT_EQ("\r\n", e57.substr(76));
    // The 58th byte adds one padded group: 76 + 2 + 4 = 82. The short last line gets no break of
    // its own, hence no further '\r' from position 78 on.
    const std::string e58 = enc(sample(58), true);
    EXPECT_EQ(82u, e58.size());
    EXPECT_EQ("\r\n", e58.substr(76, 2));
    EXPECT_EQ(std::string::npos, e58.find('\r', 78));
    EXPECT_EQ(sample(58), dec(e58));
    EXPECT_EQ(enc(sample(58)), e58.substr(0, 76) + e58.substr(78));
}

TEST(ZVBase64Test, DecodeSkipsForeignCharactersAndKeepsUnpaddedLengths)
{
    const std::pair<std::string, std::string> cases[] = {
        {"YW\r\nJj", "abc"},
        {" Y W J j ", "abc"},
        {"YQ", "a"},       // unpadded: exactly the bytes it carries
        {"YWI", "ab"},
        {"YWJjY", "abc"},  // a lone sixth of a byte is no byte
        {"", ""},
        {" \r\n\t!#", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, dec(c.first));
    }
}

TEST(ZVBase64Test, MatchesPythonForLengths0To200)
{
    const char* script =
        "import base64\n"
        "for n in range(201):\n"
        "    data = bytes((i * 37 + n * 11) % 256 for i in range(n))\n"
        "    print(base64.b64encode(data).decode())\n"
        "    print(base64.encodebytes(data).decode().replace('\\n', '|'))\n";
    const std::string py = zvtest::makeTempFile();
    zvtest::writeWholeFile(py, script);
    const zvtest::CommandResult r = zvtest::runCommand("python3 '" + py + "'");
    // Removed before the assertion, since a failing ASSERT leaves the test at once and would leave
    // the script behind.
    std::remove(py.c_str());
    ASSERT_EQ(0, r.exitCode);
    std::istringstream lines(r.out);
    for (size_t n = 0; n <= 200; ++n) {
        SCOPED_TRACE(n);
        std::string plain, wrapped;
        ASSERT_TRUE(std::getline(lines, plain));
        ASSERT_TRUE(std::getline(lines, wrapped));
        const std::string data = sample(n);
        EXPECT_EQ(plain, enc(data));
        EXPECT_EQ(data, dec(plain));
        std::string unpadded = plain;
        while (!unpadded.empty() && unpadded.back() == '=')
            unpadded.pop_back();
        EXPECT_EQ(data, dec(unpadded));

        // python ends every line with "\n", also a short last one.
        std::string ours = enc(data, true);
        std::string asPython;
        for (char c : ours) {
            if (c != '\r')
                asPython += c == '\n' ? '|' : c;
        }
        // At n = 58 our text has no final break and needs the '|' added; at n = 57 it already ends
        // in one. For n = 0 both sides stay empty.
        if (!asPython.empty() && asPython.back() != '|')
            asPython += '|';
        EXPECT_EQ(wrapped, asPython);
        EXPECT_EQ(data, dec(ours));
    }
}

}  // namespace ZV_UNIT_ID
