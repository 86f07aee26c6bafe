/*
 * Checks a set of free helper functions: text encodings, hex and raw integers, XML and HTTP text,
 * file names, directory trees and strict number parsing. Where a standard tool can judge the
 * result, the test runs iconv, xmllint or date through zvtest::runCommand and compares, so those
 * programs have to be installed. Other tests use tables of input and expected output. Most
 * directory tests work under a new temporary folder that the fixture makes and removes. Two tests
 * need another process, one to start with an empty environment and one to give up capabilities
 * without affecting the rest of the run.
 */
#include "ZVUtil.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ZVNetAddr.h"
#include "ZVProtocolType.h"
#include "ZVResultException.h"
#include "ZVStuntType.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// Writes each character as four bytes, lowest first, so U+00E9 becomes E9 00 00 00. This matches
// iconv's UTF-32LE, which adds no byte order mark, and relies on wchar_t holding a whole code
// point, as it does on Linux.
std::string utf32le(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w) {
        const uint32_t v = static_cast<uint32_t>(c);
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
}

// Returns the message of a ZVResultException, or a marker text that no expected message equals, so
// a missing throw shows up as a plain mismatch. Anything else thrown, such as a bare ZVResult,
// passes through.
template <typename F>
std::string thrownMessage(F f)
{
    try {
        f();
    } catch (const ZVResultException& e) {
        return e.message;
    }
    return "<no exception>";
}

// A fresh directory under the temporary folder, removed with the fixture.
class ZVUtilDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/zvutilXXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        m_dir = name;
    }
    void TearDown() override
    {
        boost::system::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    void touch(const fs::path& p) { std::ofstream(p.string().c_str()) << "x"; }
    fs::path m_dir;
};

} // namespace

// ---- Text encodings

TEST(ZVUtilTest, Utf8ConversionsMatchIconv)
{
    // The texts cover UTF-8 sequences of one to four bytes. The last has a NUL inside, and its
    // length 10 is 3 + 1 + 6, because a literal alone would stop at the NUL.
    const std::string texts[] = {
        "plain ascii", "caf\xC3\xA9 na\xC3\xAFve", "\xE6\xBC\xA2\xE5\xAD\x97", "\xF0\x9F\x98\x80 smile",
        std::string("nul\0inside", 10),
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const zvtest::CommandResult ref = zvtest::runCommand("iconv -f UTF-8 -t UTF-32LE", t);
        ASSERT_EQ(0, ref.exitCode);
        const std::wstring w = ZVUtil_UTF8toWstr(ZVByteRange(t));
        EXPECT_EQ(ref.out, utf32le(w));
        const zvtest::CommandResult back = zvtest::runCommand("iconv -f UTF-32LE -t UTF-8", utf32le(w));
        ASSERT_EQ(0, back.exitCode);
        EXPECT_EQ(back.out, ZVUtil_wstrToUTF8(w));
        EXPECT_EQ(t, ZVUtil_wstrToUTF8(w));
    }
}

TEST(ZVUtilTest, Latin1ConversionMatchesIconvForEveryByte)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const zvtest::CommandResult ref = zvtest::runCommand("iconv -f ISO-8859-1 -t UTF-32LE", all);
    ASSERT_EQ(0, ref.exitCode);
    EXPECT_EQ(ref.out, utf32le(ZVUtil_ISO88591toWstr(ZVByteRange(all))));
    EXPECT_EQ(L"", ZVUtil_ISO88591toWstr(ZVByteRange()));
}

TEST(ZVUtilTest, Utf8ConversionEdges)
{
    // A NUL at the very end of the input is dropped, unlike the one inside a text in
    // Utf8ConversionsMatchIconv, which is kept.
    EXPECT_EQ(L"abcd", ZVUtil_UTF8toWstr(ZVByteRange(std::string("abcd\0", 5))));
    EXPECT_EQ(L"", ZVUtil_UTF8toWstr(ZVByteRange()));
    EXPECT_EQ("", ZVUtil_wstrToUTF8(L""));
    EXPECT_EQ("Failed to convert string", thrownMessage([] { ZVUtil_UTF8toWstr(ZVByteRange(std::string("\xFF"))); }));
    EXPECT_EQ("Failed to convert string", thrownMessage([] { ZVUtil_UTF8toWstr(ZVByteRange(std::string("ab\xC3"))); }));
    EXPECT_EQ("Failed to convert string", thrownMessage([] { ZVUtil_wstrToUTF8(std::wstring(1, wchar_t(0x110000))); }));
    // Two characters of two bytes each need 4 bytes, so a limit of 3 throws instead of cutting the
    // text short, and 4 is just enough.
    EXPECT_EQ("Failed to convert string", thrownMessage([] { ZVUtil_wstrToUTF8(L"\u00e9\u00e9", 3); }));
    EXPECT_EQ("\xC3\xA9\xC3\xA9", ZVUtil_wstrToUTF8(L"\u00e9\u00e9", 4));
    EXPECT_EQ(std::vector<char>({'a', '\0', 'b'}), ZVUtil_makeVector(std::string("a\0b", 3)));
}

namespace {

// One conversion of the table below and what it gives: its text, or the
// message it throws.
std::string convertedOrError(size_t i)
{
    // Index 0 to 5 picks from utf8, 6 to 8 from wide, and 9 is wide[0] again with a limit too
    // small. Entries 1, 3, 5 and 7 are malformed, which puts failures between good conversions.
    // Static locals are initialised once even with several threads, and these are only read
    // afterwards.
    static const std::string utf8[] = {"caf\xC3\xA9", "ab\xC3", "\xF0\x9F\x98\x80 smile", "\xFF", "plain", "\xE6\xBC"};
    static const std::wstring wide[] = {L"\u00e9\u00e9", std::wstring(1, wchar_t(0x110000)), L"\u6f22\u5b57"};
    try {
        if (i < 6)
            return utf32le(ZVUtil_UTF8toWstr(ZVByteRange(utf8[i])));
        // This has to come before the general case: 9 - 6 = 3 would read past the three wide
        // strings.
        if (i == 9)
            return ZVUtil_wstrToUTF8(wide[0], 3);  // does not fit
        return ZVUtil_wstrToUTF8(wide[i - 6]);
    } catch (const ZVResultException& e) {
        return "error: " + e.message;
    }
}
const size_t CONVERSIONS = 10;

// Converts in its destructor, which runs after the thread's own converters
// are gone when it was made before the thread's first conversion.
struct ConvertsAtThreadEnd {
    std::string* out;
    ~ConvertsAtThreadEnd() { *out = ZVUtil_wstrToUTF8(L"\u00fcber") + utf32le(ZVUtil_UTF8toWstr(ZVByteRange("\xC3\xBC"))); }
};

} // namespace

// The converters are kept per thread: whatever came before on the same
// thread (a conversion that failed midway, an output that did not fit) or
// on other threads at the same time, each conversion gives what a first one
// on a new thread gives, and a thread may still convert as it ends.
TEST(ZVUtilTest, Utf8ConversionsDependOnNothingBeforeThem)
{
    // Each thread is joined before the next starts, so these reference results are made with no
    // other test thread converting beside them and nothing converted earlier on the same thread.
    std::vector<std::string> fresh(CONVERSIONS);
    for (size_t i = 0; i < CONVERSIONS; ++i)
        std::thread([&fresh, i] { fresh[i] = convertedOrError(i); }).join();
    EXPECT_EQ(utf32le(L"caf\u00e9"), fresh[0]);
    EXPECT_EQ("error: Failed to convert string", fresh[1]);
    EXPECT_EQ("error: Failed to convert string", fresh[5]);
    EXPECT_EQ("\xE6\xBC\xA2\xE5\xAD\x97", fresh[8]);
    EXPECT_EQ("error: Failed to convert string", fresh[9]);

    std::vector<std::string> mismatches[4];
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&fresh, &mismatches, t] {
            // Each thread its own order, every conversion after every other.
            for (size_t round = 0; round < 200; ++round)
                for (size_t k = 0; k < CONVERSIONS; ++k) {
                    // The stride gives each thread a different order and the round moves its
                    // starting point. Thread 0 steps by 3: it begins 0, 3, 6, 9, 2 in round 0 and
                    // 1, 4, 7, 0, 3 in round 1.
                    const size_t i = (k * (2 * t + 3) + round) % CONVERSIONS;
                    if (convertedOrError(i) != fresh[i])
                        mismatches[t].push_back(std::to_string(i));
                }
        });
    for (std::thread& th : threads)
        th.join();
    for (size_t t = 0; t < 4; ++t)
        EXPECT_EQ(std::vector<std::string>(), mismatches[t]) << "thread " << t;

    std::string atEnd;
    std::thread([&atEnd] {
        // The probe has to be constructed before the conversion below. The other way round, its
        // destructor would run while the converters still exist and the test would prove nothing.
        static thread_local ConvertsAtThreadEnd probe{&atEnd};
        (void)probe;
        EXPECT_EQ("caf\xC3\xA9", ZVUtil_wstrToUTF8(L"caf\u00e9"));
    }).join();
    // The literal is split because b and e are hex digits and would otherwise be read as part of
    // the escape before them.
    EXPECT_EQ("\xC3\xBC" "ber" + utf32le(L"\u00fc"), atEnd);
}

// Run in a child with an empty environment below; also passes as it stands.
TEST(ZVUtilTest, WidePathsWithNonAsciiNames)
{
    const std::wstring name = L"caf\u00e9 \u6f22\u5b57 \U0001F600";
    char tmpl[] = "/tmp/zvwideXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path root(tmpl);
    const fs::path dir = root / fs::path(name) / fs::path(L"\u00fc");
    EXPECT_EQ(ZV_OK, ZV_MkDirAndParents(dir.wstring(), 0777));
    const fs::path file = dir / fs::path(name + L".txt");
    std::ofstream(file.string().c_str()) << "x";
    // The bytes on disk are UTF-8.
    EXPECT_TRUE(fs::exists(root.string() + "/caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80/\xC3\xBC"));
    std::set<std::wstring> seen;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        seen.insert(it->path().filename().wstring());
    EXPECT_EQ(std::set<std::wstring>({name + L".txt"}), seen);
    EXPECT_EQ(ZV_OK, ZVUtil_DeleteWholeDamnDirTree(root));
    EXPECT_FALSE(fs::exists(root));
}

TEST(ZVUtilTest, WidePathsWorkWithTheLocaleUnset)
{
    // The variable marks the child started below, so that it cannot start a child of its own.
    if (std::getenv("ZV_WIDE_PATH_CHILD"))
        GTEST_SKIP() << "already the child";
    // env -i clears the whole environment, locale variables included. The path holds this
    // process's number, since /proc/self would name whichever program opens it.
    const zvtest::CommandResult r = zvtest::runCommand(
        "env -i ZV_WIDE_PATH_CHILD=1 LANG= /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=ZVUtilTest.WidePathsWithNonAsciiNames 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.out;
    // An exit code of 0 is not enough, as a filter that matches no test can also succeed. The
    // summary has to count one test.
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
}

// ---- Hexadecimal and raw integers

TEST(ZVUtilTest, Hex)
{
    EXPECT_EQ("00AB", ZVUtil_hexEncode("\x00\xAB", 2));
    EXPECT_EQ("", ZVUtil_hexEncode(ZVByteRange()));
    EXPECT_EQ("0123456789ABCDEF", ZVUtil_hexEncode(ZVByteRange(std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF"))));
    EXPECT_EQ(std::vector<char>({'\0', '\xAB'}), ZVUtil_hexDecode("00ab"));
    EXPECT_EQ(std::vector<char>({'\xAB', '\xCD'}), ZVUtil_hexDecode("ABcd"));
    EXPECT_TRUE(ZVUtil_hexDecode("").empty());
    EXPECT_EQ("Bad hex string", thrownMessage([] { ZVUtil_hexDecode("abc"); }));
    // A wrong digit throws a bare ZVResult, while an odd length throws ZVResultException, so a
    // caller needs a handler for each.
    for (const char* bad : {"zz", "0g", " 1"}) {
        SCOPED_TRACE(bad);
        try {
            ZVUtil_hexDecode(bad);
            ADD_FAILURE() << "no exception";
        } catch (ZVResult r) {
            EXPECT_EQ(ZV_FAILURE, r);
        }
    }
    EXPECT_EQ(15, convertDigit('f'));
    EXPECT_EQ(10, convertDigit('A'));
}

TEST(ZVUtilTest, RawBigEndianIntegers)
{
    char buf[8] = {0};
    // The second argument is a byte offset: bytes 2 to 5 are written, highest first, and the zeros
    // around them show that nothing else changes.
    ZVUtil_putInt(buf, 2, 0x01020304u);
    EXPECT_EQ(std::string("\0\0\x01\x02\x03\x04\0\0", 8), std::string(buf, 8));
    EXPECT_EQ(0x01020304u, ZVUtil_parseInt(buf + 2));
    ZVUtil_putInt(buf, 0, 0xFFFFFFFEu);
    EXPECT_EQ(0xFFFFFFFEu, ZVUtil_parseInt(buf));
}

// ---- XML text

TEST(ZVUtilTest, XmlEntityEncodeTable)
{
    EXPECT_EQ("a&lt;&#xe9;", ZVUtil_XMLEntityEncode(std::wstring(L"a<\u00e9")));
    EXPECT_EQ("&#xe9;", ZVUtil_XMLEntityEncode(std::string("\xC3\xA9"), true));   // one reference per character
    EXPECT_EQ("&#x1f600;", ZVUtil_XMLEntityEncode(std::string("\xF0\x9F\x98\x80"), true));
    EXPECT_EQ("\xC3\xA9", ZVUtil_XMLEntityEncode(std::string("\xC3\xA9"), false));
    EXPECT_EQ("&#xff;x", ZVUtil_XMLEntityEncode(std::string("\xFFx"), true));   // not UTF-8: the byte's value
    EXPECT_EQ("&lt;a b=&quot;1&quot; c=&apos;2&apos;&gt;&amp;", ZVUtil_XMLEntityEncode("<a b=\"1\" c='2'>&", false));
    // Tab, line feed and carriage return are written as references because an XML parser turns the
    // literal ones in an attribute into spaces.
    EXPECT_EQ("a&#x9;b&#xa;c&#xd;", ZVUtil_XMLEntityEncode(std::wstring(L"a\tb\nc\r")));
    // XML 1.0 cannot carry U+0001 even as a reference, so the replacement character U+FFFD takes
    // its place. The same goes for a value beyond the last code point.
    EXPECT_EQ("&#xfffd;", ZVUtil_XMLEntityEncode(std::string("\x01"), false));
    EXPECT_EQ("&#xfffd;", ZVUtil_XMLEntityEncode(std::wstring(1, wchar_t(0x110000))));
    EXPECT_EQ("", ZVUtil_XMLEntityEncode(static_cast<const char*>(nullptr), true));
}

TEST(ZVUtilTest, XmlEntityDecodeTable)
{
    // References that name no valid character stay as text: 0, 1114112 (0x110000) and 55296
    // (0xD800, a surrogate), and so do unfinished ones. 300 is 0x12C and gives the UTF-8 bytes C4
    // AC. A non-breaking space comes out as an ordinary one. Decoded output is not scanned again,
    // so an escaped ampersand followed by lt; does not turn into a less-than sign.
    const std::pair<std::string, std::string> cases[] = {
        {"a&LT;b", "a<b"},
        {"x&#65;y", "xAy"},
        {"&#233;", "\xC3\xA9"},
        {"&#x20AC;", "\xE2\x82\xAC"},
        {"&#300;", "\xC4\xAC"},
        {"&#0;", "&#0;"},
        {"&#1114112;", "&#1114112;"},
        {"&#55296;", "&#55296;"},
        {"&#999999999999;", "&#999999999999;"},
        {"&#;", "&#;"},
        {"&#12", "&#12"},
        {"a&", "a&"},
        {"&quot;&apos;&dquot;&nbsp;&amp;&gt;", "\"'\" &>"},
        {"&amp;lt;", "&lt;"},
        {"&unknown;", "&unknown;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, ZVUtil_XMLEntityDecode(c.first));
    }
}

TEST(ZVUtilTest, XmlEncodedTextReadsBackAndXmllintAcceptsIt)
{
    // All ASCII codes but NUL go in, then multi-byte characters, an ampersand that already looks
    // like an entity, and ]]>, which XML forbids in element text.
    std::string nasty;
    for (int c = 1; c < 128; ++c)
        nasty += static_cast<char>(c);
    nasty += "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80 &amp; ]]> \r\n";
    const std::string enc = ZVUtil_XMLEntityEncode(nasty, true);
    // The same encoded text is placed in a double-quoted attribute, a single-quoted one and
    // element content, so it must be valid in all three.
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a v=\"" + enc + "\" w='" + enc + "'>" +
                            enc + "</a>\n";
    const std::string file = zvtest::makeTempFile();
    zvtest::writeWholeFile(file, doc);
    EXPECT_EQ(0, zvtest::runCommand("xmllint --noout '" + file + "' 2>&1").exitCode);
    // What a parser reads back for the text (controls XML cannot carry aside).
    const zvtest::CommandResult text = zvtest::runCommand("xmllint --xpath 'string(/a/@v)' '" + file + "'");
    std::remove(file.c_str());
    std::string expect;
    for (char c : nasty) {
        const unsigned char b = static_cast<unsigned char>(c);
        expect += (b < 0x20 && b != '\t' && b != '\n' && b != '\r') ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    }
    EXPECT_EQ(expect + "\n", text.out);   // xmllint ends its output with a line feed
    // Our own decoder reads hex references too.
    std::string clean;
    // The other controls are left out because they are encoded as U+FFFD and cannot come back. The
    // remaining text has to survive both the narrow and the wide encoder.
    for (char c : nasty) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 || b == '\t' || b == '\n' || b == '\r')
            clean += c;
    }
    EXPECT_EQ(clean, ZVUtil_XMLEntityDecode(ZVUtil_XMLEntityEncode(clean, true)));
    EXPECT_EQ(clean, ZVUtil_XMLEntityDecode(ZVUtil_XMLEntityEncode(ZVUtil_UTF8toWstr(ZVByteRange(clean)))));
}

TEST(ZVUtilTest, XmlWriteTagAndFormatConsts)
{
    // Indentation is capped at 64 spaces. Level 0 has no indent but still ends lines, while -1
    // turns off both.
    EXPECT_EQ(std::string(64, ' '), ZVXmlFormatConsts(100).indent);
    EXPECT_EQ("\n", ZVXmlFormatConsts(100).newline);
    EXPECT_EQ("", ZVXmlFormatConsts(-1).indent);
    EXPECT_EQ("", ZVXmlFormatConsts(-1).newline);
    EXPECT_EQ("", ZVXmlFormatConsts(0).indent);
    EXPECT_EQ("\n", ZVXmlFormatConsts(0).newline);

    std::stringstream out;
    ZVUtil_XMLWriteTag_append(out, ZVXmlFormatConsts(2), "n", std::string("a<\xC3\xA9"));
    ZVUtil_XMLWriteTag_append(out, ZVXmlFormatConsts(-1), "w", std::wstring(L"&\u00e9"));
    EXPECT_EQ("  <n>a&lt;&#xe9;</n>\n<w>&amp;&#xe9;</w>", out.str());
}

// ---- HTTP text

TEST(ZVUtilTest, HttpStatusLinesAndHeaders)
{
    const std::pair<unsigned, std::string> cases[] = {
        {200, "HTTP/1.1 200 OK\r\n"},           {206, "HTTP/1.1 206 OK\r\n"},
        {400, "HTTP/1.1 400 Bad request\r\n"},  {404, "HTTP/1.1 404 Not Found\r\n"},
        {403, "HTTP/1.1 403 Forbidden\r\n"},
        {416, "HTTP/1.1 416 Requested Range Not Satisfiable\r\n"},
        {500, "HTTP/1.1 500 Internal error\r\n"}, {302, "HTTP/1.1 302 Unknown\r\n"},
    };
    for (const auto& c : cases) {
        const std::vector<char> v = ZVHttpUtil_formatStatusLine(c.first);
        EXPECT_EQ(c.second, std::string(v.begin(), v.end()));
    }
    // std::map iterates in key order, so Content-Length comes out first. The blank line that ends
    // an HTTP header block is not part of the result.
    const std::map<std::string, std::string> h = {{"Server", "Zelvo"}, {"Content-Length", "5"}};
    const std::vector<char> v = ZVHttpUtil_formatHeaders(h);
    EXPECT_EQ("Content-Length: 5\r\nServer: Zelvo\r\n", std::string(v.begin(), v.end()));
    EXPECT_TRUE(ZVHttpUtil_formatHeaders({}).empty());
}

TEST(ZVUtilTest, DateStringIsRfc1123)
{
    const std::string d = ZVUtil_generateDateString();
    EXPECT_TRUE(boost::regex_match(d, boost::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                                   "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                   "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
        << d;
    // date turns the string back into seconds, which also catches a well-formed string holding the
    // wrong time. The five seconds allowed below leave room for a slow run.
    const zvtest::CommandResult r = zvtest::runCommand("date -u -d '" + d + "' +%s");
    ASSERT_EQ(0, r.exitCode) << d;
    EXPECT_LE(std::labs(std::stol(r.out) - static_cast<long>(std::time(nullptr))), 5L);
}

// ---- File names

TEST(ZVUtilTest, SafeFileNamesAndPaths)
{
    EXPECT_EQ("a_b_c_d", ZVUtil_makeSafeFileName("a:b/c?d"));
    EXPECT_EQ("caf__", ZVUtil_makeSafeFileName("caf\xC3\xA9"));
    std::wstring bad = L"dir\u00e9/x";
    // This value lies outside Unicode and its lowest byte is that of A, so a check on a narrowed
    // copy would let it pass. It must turn into one underscore, while the accented letter and the
    // slash are kept.
    bad += static_cast<wchar_t>(0x80000041);
    bad += L"y";
    EXPECT_EQ(fs::path(L"dir\u00e9/x_y"), ZVUtil_makeSafeFilePath(bad, false));
    EXPECT_EQ(fs::path(L"x_"), ZVUtil_makeSafeFilePath(std::wstring(L"x") + static_cast<wchar_t>(0xFFFFFFFF), false));
}

// ---- Directories

TEST_F(ZVUtilDirTest, MkDirAndParents)
{
    // The umask belongs to the whole process, so the old one is put back below for the tests that
    // follow.
    const mode_t old = umask(022);
    EXPECT_EQ(ZV_OK, ZV_MkDirAndParents(m_dir / "a/b/c", 0777));
    EXPECT_TRUE(fs::is_directory(m_dir / "a/b/c"));
    struct stat st;
    ASSERT_EQ(0, stat((m_dir / "a/b").c_str(), &st));
    // 0777 without the bits of 022 is 0755. The folder checked is a parent made on the way, which
    // has to follow the same rule as the last one.
    EXPECT_EQ(0755u, st.st_mode & 07777u);   // the umask applies: not world-writable
    umask(077);
    EXPECT_EQ(ZV_OK, ZV_MkDirAndParents((m_dir / "p").string(), 0777));
    ASSERT_EQ(0, stat((m_dir / "p").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777u);
    umask(old);

    ASSERT_EQ(0, chmod((m_dir / "a").c_str(), 0750));
    EXPECT_EQ(ZV_OK, ZV_MkDirAndParents(m_dir / "a", 0777));   // existing: untouched
    ASSERT_EQ(0, stat((m_dir / "a").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777u);

    touch(m_dir / "file");
    // A plain file makes the call fail, whether it is the target itself or stands in place of a
    // parent. An empty path has nothing to create and succeeds.
    EXPECT_EQ(ZV_FAILURE, ZV_MkDirAndParents(m_dir / "file", 0777));
    EXPECT_EQ(ZV_FAILURE, ZV_MkDirAndParents(m_dir / "file/sub/dir", 0777));
    EXPECT_EQ(ZV_OK, ZV_MkDirAndParents(std::string(), 0777));
    EXPECT_EQ(ZV_OK, ZV_MkDirAndParents((m_dir / "trailing/").string().c_str(), 0777));
    EXPECT_EQ(ZV_OK, ZVUtil_TryChmod(m_dir / "p", 0700));
    EXPECT_EQ(ZV_FAILURE, ZVUtil_TryChmod(m_dir / "missing", 0700));
}

TEST_F(ZVUtilDirTest, DeleteTreeRemovesLinksNeverTheirTargets)
{
    const fs::path outside = m_dir / "outside";
    fs::create_directories(outside / "deep");
    touch(outside / "keep.txt");
    touch(outside / "deep/keep2.txt");

    const fs::path tree = m_dir / "tree";
    fs::create_directories(tree / "sub/subsub");
    touch(tree / "f1");
    touch(tree / "sub/f2");
    touch(tree / "sub/subsub/f3");
    // The four links lead to a folder, a file, nothing, and the tree itself. Following the last
    // one would go round in circles.
    fs::create_directory_symlink(outside, tree / "sub/linkdir");
    fs::create_symlink(outside / "keep.txt", tree / "linkfile");
    fs::create_symlink(m_dir / "nowhere", tree / "dangling");
    fs::create_directory_symlink(tree, tree / "sub/subsub/cycle");

    EXPECT_EQ(ZV_OK, ZVUtil_DeleteWholeDamnDirTree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "deep/keep2.txt"));
    EXPECT_EQ(ZV_ERR_IO_ERROR, ZVUtil_DeleteWholeDamnDirTree(m_dir / "missing"));
}

namespace {

// Gives up the capabilities that let root ignore file permissions, so that
// permissions bind this process as they bind any user's.
bool dropPermissionOverrides()
{
    // Version 3 of the interface splits each capability set over two 32-bit words, hence data[2].
    // The pid 0 means the calling thread.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    const unsigned overrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
    // cap / 32 selects the word and cap % 32 the bit: CAP_FOWNER is 3, so it is bit 3 of data[0].
    // Only the effective set is changed, and capget has filled in the rest, so other capabilities
    // stay as they were.
    for (unsigned cap : overrides)
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

TEST_F(ZVUtilDirTest, DeleteTreeLeavesWhatItCannotRemove)
{
    fs::create_directories(m_dir / "t/locked");
    touch(m_dir / "t/locked/f");
    touch(m_dir / "t/free");
    // Removing a file needs write permission on its folder, so 0555 on locked keeps f in place
    // whatever the mode of f.
    ASSERT_EQ(0, chmod((m_dir / "t/locked").c_str(), 0555));
    // The deletion runs in a child that cannot override permissions, even
    // when the tests run as root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it does not return into the test runner, and
    // exit handlers and buffered output copied from the parent do not run twice.
    if (child == 0) {
        if (!dropPermissionOverrides())
            ::_exit(2);
        if (::mkdir((m_dir / "t/locked/probe").c_str(), 0755) == 0)
            ::_exit(3);  // the locked folder would not prove anything
        ::_exit(ZVUtil_DeleteWholeDamnDirTree(m_dir / "t") == ZV_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // ZV_OK comes back even though locked/f stays, so this result does not mean that the whole
    // tree is gone.
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: capabilities kept, 3: the locked folder was writable, 1: not ZV_OK";
    EXPECT_TRUE(fs::exists(m_dir / "t/locked/f"));
    EXPECT_FALSE(fs::exists(m_dir / "t/free"));
    // Makes the folder writable again so that TearDown can delete it when the tests do not run as
    // root.
    chmod((m_dir / "t/locked").c_str(), 0755);
}

TEST_F(ZVUtilDirTest, RmEmptyDirsKeepsFoldersWithFiles)
{
    // empty1 holds only empty2, so it becomes empty, and can go, only after empty2 has been
    // removed.
    fs::create_directories(m_dir / "r/empty1/empty2");
    fs::create_directories(m_dir / "r/full/empty3");
    touch(m_dir / "r/full/f");
    // This folder is empty too and would be removed if the link to it were followed.
    fs::create_directories(m_dir / "elsewhere");
    fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "r/link");
    EXPECT_EQ(ZV_OK, ZVUtil_rmEmptyDirs(m_dir / "r"));
    EXPECT_FALSE(fs::exists(m_dir / "r/empty1"));
    EXPECT_FALSE(fs::exists(m_dir / "r/full/empty3"));
    EXPECT_TRUE(fs::exists(m_dir / "r/full/f"));
    EXPECT_TRUE(fs::exists(m_dir / "elsewhere"));
    EXPECT_EQ(ZV_ERR_IO_ERROR, ZVUtil_rmEmptyDirs(m_dir / "missing"));
}

namespace {

struct Walk {
    std::vector<std::string> events;
    ZVResult fileResult = ZV_OK;
};

ZVResult walkFile(void* ctx, const fs::path& p)
{
    Walk* w = static_cast<Walk*>(ctx);
    w->events.push_back("file " + p.filename().string());
    return w->fileResult;
}

ZVResult walkStart(void* ctx, const fs::path& p)
{
    static_cast<Walk*>(ctx)->events.push_back("start " + p.filename().string());
    return ZV_OK;
}

// Fails on each call, so that a test can see whether an earlier failure is kept over a later one.
ZVResult walkEnd(void* ctx, const fs::path& p)
{
    static_cast<Walk*>(ctx)->events.push_back("end " + p.filename().string());
    return ZV_ERR_ABORTED;
}

} // namespace

TEST_F(ZVUtilDirTest, DescendDirWalksDepthFirstAndKeepsTheFirstFailure)
{
    fs::create_directories(m_dir / "w/d");
    touch(m_dir / "w/d/f");
    Walk walk;
    walk.fileResult = ZV_ERR_IO_ERROR;
    // The file callback fails first and both end callbacks fail later, yet the first code is
    // returned. All five events are still recorded, so a failure does not stop the walk. The
    // starting folder gets its own start and end.
    EXPECT_EQ(ZV_ERR_IO_ERROR, ZVUtil_descendDir(&walk, m_dir / "w", walkFile, walkStart, walkEnd));
    EXPECT_EQ(std::vector<std::string>({"start w", "start d", "file f", "end d", "end w"}), walk.events);

    Walk ends;
    EXPECT_EQ(ZV_ERR_ABORTED, ZVUtil_descendDir(&ends, m_dir / "w", walkFile, nullptr, walkEnd));
    EXPECT_EQ(ZV_OK, ZVUtil_descendDir(nullptr, m_dir / "w", nullptr, nullptr, nullptr));
    // A missing folder throws here, unlike in ZVUtil_DeleteWholeDamnDirTree and
    // ZVUtil_rmEmptyDirs, which return ZV_ERR_IO_ERROR.
    EXPECT_THROW(ZVUtil_descendDir(nullptr, m_dir / "missing", nullptr, nullptr, nullptr), fs::filesystem_error);
}

// ---- Small lookups and values

TEST(ZVUtilTest, SmallLookups)
{
    const std::map<std::string, std::string> m = {{"k", "v"}};
    EXPECT_EQ("v", ZVUtil_sdLookup(m, "k"));
    // A missing key gives an empty string, so it looks the same as a key with an empty value.
    EXPECT_EQ("", ZVUtil_sdLookup(m, "x"));
    EXPECT_TRUE(ZVUtil_isspace(' '));
    EXPECT_TRUE(ZVUtil_isspace('\t'));
    EXPECT_FALSE(ZVUtil_isspace('\xA0'));
    EXPECT_FALSE(ZVUtil_isspace('x'));
    EXPECT_STREQ("PROTOCOL_TYPE_TCP", ZVProtocolType_name(PROTOCOL_TYPE_TCP));
    EXPECT_STREQ("PROTOCOL_TYPE_PSEUDOTCP", ZVProtocolType_name(PROTOCOL_TYPE_PSEUDOTCP));
    EXPECT_STREQ("PROTOCOL_TYPE_STUNT", ZVProtocolType_name(PROTOCOL_TYPE_STUNT));
    EXPECT_STREQ("PROTOCOL_TYPE_unknown", ZVProtocolType_name(static_cast<ZVProtocolType>(0)));
    EXPECT_EQ("STUNT_NONE", ZVStuntType_getString(STUNT_NONE));
    EXPECT_EQ("STUNT_PORT_DEPENDENT", ZVStuntType_getString(STUNT_PORT_DEPENDENT));
    EXPECT_EQ("", ZVStuntType_getString(static_cast<ZVStuntType>(4)));
}

TEST(ZVUtilTest, RandomBytes)
{
    EXPECT_EQ(3u, ZVUtil_randomVec(3).size());
    EXPECT_TRUE(ZVUtil_randomVec(0).empty());
    EXPECT_NE(ZVUtil_randomVec(16), ZVUtil_randomVec(16));
}

TEST(ZVUtilTest, RoutableAddresses)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:1", false},    {"10.1.2.3:1", false},   {"172.16.0.1:1", false},
        {"172.31.255.255:1", false}, {"192.168.0.1:1", false}, {"172.32.0.1:1", true},
        {"172.15.255.255:1", true}, {"192.169.0.1:1", true},  {"8.8.8.8:53", true},
        {"11.0.0.1:1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, ZVUtil_isRoutable(ZVNetAddr(std::string(c.first))));
    }
}

TEST(ZVUtilTest, NumberPatternsMatchWholeStrings)
{
    boost::smatch m;
    // A smatch keeps iterators into the searched string, so the strings read through m are named
    // variables. A temporary would be gone before m[1] is used.
    const std::string n = " 42 ";
    ASSERT_TRUE(boost::regex_match(n, m, ZV_numRegEx));
    EXPECT_EQ("42", m[1].str());
    EXPECT_FALSE(boost::regex_match(std::string("-4"), ZV_numRegEx));
    const std::string sgn = "-17";
    ASSERT_TRUE(boost::regex_match(sgn, m, ZV_signedRegEx));
    EXPECT_EQ("-17", m[1].str());
    const std::string f = "\t-3.25 ";
    ASSERT_TRUE(boost::regex_match(f, m, ZV_floatRegEx));
    EXPECT_EQ("-3.25", m[1].str());
    EXPECT_TRUE(boost::regex_match(std::string("7."), ZV_floatRegEx));
    EXPECT_FALSE(boost::regex_match(std::string("1.2.3"), ZV_floatRegEx));
    EXPECT_EQ(11u, ZV_numRegEx.str().size());
    EXPECT_EQ(14u, ZV_signedRegEx.str().size());
    EXPECT_EQ(20u, ZV_floatRegEx.str().size());
}

TEST(ZVUtilTest, ParseDecimalTakesOnlyDigitsThatFit64Bits)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits. The next row is one more and
    // has to be refused instead of wrapping to 0.
    const Case cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"12a", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 42 is a marker: after a refusal it must still be there, so a caller's default survives a
        // failed parse.
        uint64_t v = 42;
        EXPECT_EQ(c.ok, ZVUtil_parseDecimal(std::string(c.text), &v));
        EXPECT_EQ(c.ok ? c.value : 42u, v);
    }
    // The length bounds the digits: what follows is not looked at.
    uint64_t v = 0;
    EXPECT_TRUE(ZVUtil_parseDecimal("123x", 3, &v));
    EXPECT_EQ(123u, v);
}

// Ports and dotted quads come from trackers, probe answers, server lists and
// URLs: a value that does not fit is refused, never wrapped.
TEST(ZVUtilTest, PortsAndDottedQuadsRefuseWhatDoesNotFit)
{
    struct PortCase {
        const char* text;
        bool ok;
        uint16_t value;
    };
    // Cut to 16 bits, 65536 would become 0 and 165535 would become 34463, both of which look like
    // valid ports. Leading zeros do not count against the length.
    const PortCase ports[] = {
        {"0", true, 0},          {"80", true, 80},   {"00080", true, 80}, {"65535", true, 65535},
        {"65536", false, 0},     {"165535", false, 0}, {"99999999999999999999", false, 0},
        {"", false, 0},          {"8o", false, 0},   {"-1", false, 0},
    };
    for (const PortCase& c : ports) {
        SCOPED_TRACE(c.text);
        uint16_t v = 42;
        EXPECT_EQ(c.ok, ZVUtil_parsePort(std::string(c.text), &v));
        EXPECT_EQ(c.ok ? c.value : 42u, v);
    }

    struct QuadCase {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // Each part is decimal, with one to three digits and a value of at most 255. So 010 is 10 and
    // not octal 8, and 0001 is refused for its length though its value is 1. Nothing may follow
    // the fourth part, not even a space.
    const QuadCase quads[] = {
        {"1.2.3.4", true, 0x01020304u},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"010.0.0.1", true, 0x0A000001u},
        {"0.0.0.0", true, 0},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1..3.4", false, 0},
        {"1234.1.1.1", false, 0},
        {"0001.1.1.1", false, 0},
        {"a.b.c.d", false, 0},
        {"", false, 0},
    };
    for (const QuadCase& c : quads) {
        SCOPED_TRACE(c.text);
        uint32_t v = 42;
        EXPECT_EQ(c.ok, ZVUtil_parseDottedQuad(c.text, &v));
        EXPECT_EQ(c.ok ? c.value : 42u, v);
    }

    // Counts the digits that start at the given position. A position past the end, such as 5 in a
    // string of two, gives 0.
    EXPECT_EQ(3u, ZVUtil_digitRun("a123b", 1));
    EXPECT_EQ(0u, ZVUtil_digitRun("a123b", 0));
    EXPECT_EQ(0u, ZVUtil_digitRun("12", 5));
}

}  // namespace ZV_UNIT_ID
