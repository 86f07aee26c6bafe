// The state file: its text and the versions and roots it accepts, hostile
// values and every setting across a restart of the facade, every field of a
// transfer record written and read back (randomised) and the older forms of
// the element, records restored from real packages, damaged, torn and
// unfinished files, and the one write per pump call.

#include <sys/stat.h>

#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVAttrList.h"
#include "ZVBase64.h"
#include "ZVCi.h"
#include "ZVCiStateStore.h"
#include "ZVCiStateTestSupport.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMessage.h"
#include "ZVCoreMsg.h"
#include "ZVLiveStreamTorrentStatus.h"
#include "ZVStanza.h"
#include "ZVStateFile.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvstatetest::CiOver;
using zvstatetest::saveFile;
using zvstatetest::xmllint;

std::string slurp(const fs::path& p) { return zvtest::readWholeFile(p.string()); }

// A path that cannot be examined gives 0, so a missing file fails a comparison with 0600 instead
// of passing unnoticed.
unsigned int modeOf(const fs::path& p)
{
    struct stat st;
    // The mask leaves the nine permission bits: a regular file of mode 0100600 gives 0600.
    return ::stat(p.string().c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Two counter maps are compared through their written form. With -1 an entry comes out on one line
// with single blanks between its tags, as in "<entry> <type>1</type> <count>10</count> </entry>";
// the expected strings in the record tests depend on exactly that spacing.
std::string counters(const ZVPeerTypeMap& m)
{
    std::stringstream s;
    m.saveXml(s, -1);
    return s.str();
}

// A record's element read back into a fresh record of the same facade.
boost::shared_ptr<ZVTorrentStatus> readBack(ZVCi& ci, const std::string& element, unsigned int minor = 2)
{
    // The check here is EXPECT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that has to return one. If the element does not parse, the caller gets
    // a freshly constructed record, whose fields then fail the comparisons.
    boost::shared_ptr<ZVStanza> root = ZVStanza::loadXMLSingle(element.c_str(), true);
    EXPECT_TRUE(root) << element;
    boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(ci));
    if (root)
        ts->readElement(*root, minor);
    return ts;
}

// Three things in turn: the exact text a new facade writes, then the versions and roots the parser
// takes or refuses, then the repair of one known defect in old files. The expected text is
// compared literally, blanks included, so a change to the writer's layout or defaults has to be
// made here too.
TEST(ZVCiStateTest, FirstSaveVersionsRootsAndTheOldUpgraderDefect)
{
    zvtest::ScratchDir dir;
    {
        CiOver c(dir / "data");
        ASSERT_EQ(ZV_OK, c.result);
        ASSERT_EQ(ZV_OK, c.ci->saveState());
        const std::string text = slurp(saveFile(dir / "data"));
        // The expected beginning stops inside the SaveTime element, because the time itself
        // differs from run to run; the rest of the file is matched below, from CorePort on.
        const std::string head = "<ZelvoState>\n  <FileVersion>1.2</FileVersion>\n  <ULRate>0</ULRate>\n"
                                 "  <LastProfileTime>20000101T00:00:01</LastProfileTime>\n  <SaveTime>";
        EXPECT_EQ(head, text.substr(0, head.size()));
        // One unbroken search string from CorePort to the closing root tag, so it proves the order
        // of the elements and that nothing stands between them. The port comes from the running
        // settings, as it is not a fixed value.
        EXPECT_NE(std::string::npos, text.find("  <CorePort>" + std::to_string(c.ci->settings().corePort) +
                                               "</CorePort>\n  <CrashReportRate>1.000000</CrashReportRate>\n"
                                               "      <ZVCiAttrList>\n      </ZVCiAttrList>\n  <TorrentList>\n"
                                               "  </TorrentList>\n  <UpgradeState>\n"
                                               "    <TorrentFinished>0</TorrentFinished>\n    <SeedDuration>259200"
                                               "</SeedDuration>\n    <StopAt>0</StopAt>\n    <IsMajor>0</IsMajor>\n"
                                               "  </UpgradeState>\n"
                                               "  <rssSystem>\n    <DefaultInterval>3600</DefaultInterval>\n"
                                               "  </rssSystem>\n</ZelvoState>\n"));
        // These elements are optional: with no session, no zone keys and no saved id there is
        // nothing to write, and they are left out instead of being written empty.
        for (const char* absent : {"StartedSessionId", "ZoneKeys", "SavedPid"})
            EXPECT_EQ(std::string::npos, text.find(absent)) << absent;
        // The owner's only: it holds the session id, tokens and zone keys.
        EXPECT_EQ(0600u, modeOf(saveFile(dir / "data")));
        EXPECT_EQ(0, xmllint(saveFile(dir / "data")));
        // After shutdown a save reports success but leaves the disk alone. The file is removed
        // first, so that a write would show by its return.
        c.ci->shutdown();
        fs::remove(saveFile(dir / "data"));
        EXPECT_EQ(ZV_OK, c.ci->saveState());
        EXPECT_FALSE(fs::exists(saveFile(dir / "data")));
    }

    // The minor number counts for accepted documents only; in the refused rows its 0 is a filler
    // that the loop does not look at. A missing version reads as 1.0, root names match in either
    // case, blanks around the number are dropped, and "1" without a minor part is refused. The row
    // with the NUL gives its length, 12 + 1 + 13 = 26, since the string would otherwise end at the
    // NUL.
    const struct {
        std::string text;
        ZVResult result;
        unsigned int minor;
    } cases[] = {
        {"<ZelvoState><FileVersion>1.2</FileVersion></ZelvoState>", ZV_OK, 2},
        {"<zelvostate><FileVersion> 1.1 </FileVersion></zelvostate>", ZV_OK, 1},
        {"<ZelvoState><FileVersion>1.0</FileVersion></ZelvoState>", ZV_OK, 0},
        {"<ZelvoState/>", ZV_OK, 0},
        {"<ZelvoState><FileVersion>1.3</FileVersion></ZelvoState>", ZV_ERR_UNRECOGNIZED_VERSION, 0},
        {"<ZelvoState><FileVersion>2.0</FileVersion></ZelvoState>", ZV_ERR_UNRECOGNIZED_VERSION, 0},
        {"<ZelvoState><FileVersion>1</FileVersion></ZelvoState>", ZV_ERR_UNRECOGNIZED_VERSION, 0},
        {"<ZelvoState><FileVersion>1.99999999999999999999</FileVersion></ZelvoState>", ZV_ERR_UNRECOGNIZED_VERSION,
         0},
        {"<Other><FileVersion>1.2</FileVersion></Other>", ZV_ERR_PARSING_CONTENT, 0},
        {"<ZelvoState><FileVersion>1.2</FileVersion>", ZV_ERR_IO_ERROR, 0},
        {"", ZV_ERR_IO_ERROR, 0},
        {std::string("<ZelvoState>\0</ZelvoState>", 26), ZV_ERR_IO_ERROR, 0},
        // The old upgrader's closing tag without its "<".
        {"<ZelvoState><UpgradeState><GettingBuild>7/GettingBuild></UpgradeState></ZelvoState>", ZV_OK, 0},
        // The same defect in a file of 1,000,001 bytes stays unrepaired.
        {"<ZelvoState><UpgradeState><GettingBuild>7/GettingBuild></UpgradeState><P>" + std::string(1000001 - 90, 'x') +
             "</P></ZelvoState>",
         ZV_ERR_IO_ERROR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        ZVStateFile::Document doc;
        EXPECT_EQ(c.result, ZVStateFile::parse(c.text.data(), c.text.size(), &doc));
        // The root is set exactly when parsing succeeded, so a caller may test either the result
        // or the pointer.
        EXPECT_EQ(c.result == ZV_OK, static_cast<bool>(doc.root));
        if (doc.root) {
            EXPECT_EQ(1u, doc.major);
            EXPECT_EQ(c.minor, doc.minor);
        }
    }
    ZVStateFile::Document repaired;
    // The rows are addressed by position: 12 is the short file with the defect and 13 the long
    // one. A row inserted above them shifts both numbers.
    const std::string defect = cases[12].text;
    ASSERT_EQ(ZV_OK, ZVStateFile::parse(defect.data(), defect.size(), &repaired));
    // Acceptance alone would not show that the repair kept the content, so the value in front of
    // the broken tag is read as well.
    EXPECT_EQ("7", repaired.root->findStanza("UpgradeState")->findStanzaText("GettingBuild"));
    // Guards the arithmetic of the long row: its markup is 73 bytes before the filler and 17 after
    // it, together the 90 taken off, which puts the file at 1,000,001 bytes. If the markup
    // changes, the 90 has to change with it.
    EXPECT_EQ(1000001u, cases[13].text.size());
}

// One facade stores values that are awkward in XML, a second one over the same directory must get
// them back byte for byte. The inner block ends the first facade before the second starts.
TEST(ZVCiStateTest, HostileSettingsAndAttributesSurviveARestart)
{
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    // Has the characters that XML reserves, UTF-8 sequences of two, three and four bytes, and text
    // that already looks like an entity, a section end and a comment start. A writer that escapes
    // twice or not at all changes at least one of them.
    const std::string hostile = "a&b<c>d\"e'f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 &amp; ]]> <!-- x";
    // 37 and 256 share no factor, so the 100 bytes are all different: 0, 37, 74 and so on, with
    // the seventh step wrapping from 259 to 3. The very first is a NUL, which would cut the value
    // short if it were handled as a C string.
    std::string binary;
    for (int i = 0; i < 100; ++i)
        binary += static_cast<char>(i * 37);
    {
        CiOver a(data);
        ASSERT_EQ(ZV_OK, a.result);
        a.ci->zoneKeys()[7] = hostile;
        // The largest id a signed 32-bit number holds. The settings test below shows that one
        // more, 2147483648, is not read.
        a.ci->zoneKeys()[2147483647] = "01";
        ASSERT_EQ(ZV_OK, a.ci->setLocalAttribute(hostile, binary.data(), static_cast<int>(binary.size())));
        // Setting an empty value succeeds, yet it is not written, so the attribute is absent after
        // the restart and not present with length 0.
        ASSERT_EQ(ZV_OK, a.ci->setLocalAttribute("empty", "", 0));
        a.ci->setMaxUlRate(12345);
        ASSERT_EQ(ZV_OK, a.ci->saveState());
        EXPECT_EQ(0, xmllint(saveFile(data)));
        const std::string text = slurp(saveFile(data));
        // 100 bytes are 136 Base64 characters: one line break after the 76th.
        const std::string b64 = ZVBase64::Encode(ZVByteRange(binary.data(), 100), false);
        // The encoding is taken unbroken and the line break put in by hand: 76 characters, CR LF,
        // the other 60. That way the test fixes where the writer breaks the line, and that the
        // closing tag starts on a line of its own.
        EXPECT_NE(std::string::npos, text.find(b64.substr(0, 76) + "\r\n" + b64.substr(76) + "\n    </Attr>"));
        EXPECT_EQ(std::string::npos, text.find("'empty'"));
        EXPECT_NE(std::string::npos, text.find("    <Zone id=\"7\" key=\""));
        EXPECT_NE(std::string::npos, text.find("<ULRate>12345</ULRate>"));
    }
    CiOver b(data);
    ASSERT_EQ(ZV_OK, b.result);
    // Zone keys and local attributes are there as soon as the facade has started; loadState is
    // called only further down.
    ASSERT_EQ(2u, b.ci->zoneKeys().size());
    EXPECT_EQ(hostile, b.ci->zoneKeys()[7]);
    EXPECT_EQ("01", b.ci->zoneKeys()[2147483647]);
    const ZVBuf* v = b.ci->getAttrList().get(hostile);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(binary, std::string(v->data, v->length));
    EXPECT_EQ(nullptr, b.ci->getAttrList().get("empty"));
    EXPECT_EQ(ZV_OK, b.ci->loadState());
    EXPECT_EQ(12345u, b.ci->settings().maxUlRate);
}

// A share of crash reports lies between 0 and 1: a damaged file's or the
// service's value beyond is the nearest end, so that what is written (six
// decimals) always reads back; 1e62 once lost its point in the writer's 64
// bytes and fell back to the default on the next read.
TEST(ZVCiStateTest, CrashReportRateOutsideItsRangeIsClampedAndReadsBack)
{
    // The column read holds the clamped number. For "1e300" the comparison below replaces it,
    // because that text does not match the pattern and leaves the setting as it was.
    const struct {
        std::string text;
        double read;
    } cases[] = {
        {std::string(62, '9') + ".5", 1.0}, {"1e300", 1.0}, {std::string(400, '9') + ".", 1.0},
        {"0.0", 0.0},  {"0.5", 0.5},  {"1.000000", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = "<ZelvoState><CrashReportRate>" + c.text + "</CrashReportRate></ZelvoState>";
        ZVStateFile::Document doc;
        ASSERT_EQ(ZV_OK, ZVStateFile::parse(file.data(), file.size(), &doc));
        ZVStateFile::Settings s;
        // The starting value 0.75 is neither the default nor a result any row expects, so a
        // setting that was skipped can be told from one that was read.
        s.crashReportRate = 0.75;
        ZVStateFile::readSettings(*doc.root, &s);
        // "1e300" has no decimal point: the pattern ignores it.
        EXPECT_EQ(c.text == "1e300" ? 0.75 : c.read, s.crashReportRate);
    }
    // Values out of range on either side, both kinds of non-finite number, and 0.25 as one that
    // must pass unchanged. Written unclamped, 1e300 would need more than 300 digits in front of
    // its point.
    for (double rate : {1e56, 1e300, -0.5, -1e300, 0.25, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(rate);
        ZVStateFile::Settings s;
        s.crashReportRate = rate;
        std::stringstream out;
        ZVStateFile::writeHead(out, s, ZVCi_parseTime("20261219T07:06:06"));
        // Head and tail together make a complete document even without records in between; the
        // parse below needs both, as a root left open is refused.
        ZVStateFile::writeTail(out, s);
        const std::string text = out.str();
        ZVStateFile::Document doc;
        ASSERT_EQ(ZV_OK, ZVStateFile::parse(text.data(), text.size(), &doc));
        ZVStateFile::Settings r;
        r.crashReportRate = 0.75;
        ZVStateFile::readSettings(*doc.root, &r);
        // Exact comparison of doubles works here: the ends 0 and 1 and the value 0.25 lose nothing
        // in six decimals, and 0.25 is written as 0.250000.
        EXPECT_EQ(ZVStateFile::clampCrashReportRate(rate), r.crashReportRate);
    }
    // NaN has no nearest end, so the choice of 1 is a rule of its own. The loop above compares the
    // reader with the same function and would not notice another choice.
    EXPECT_EQ(1.0, ZVStateFile::clampCrashReportRate(std::numeric_limits<double>::quiet_NaN()));
}

// First single elements, each in a file of its own, so that the Set flags and the defaults show
// whether that element was taken; then a full set of settings written and read back.
TEST(ZVCiStateTest, SettingsTheFileCarriesAreReadWithTheirPatterns)
{
    const struct {
        const char* element;
        // Gets the settings read from the row's element. The checks differ in kind from row to
        // row, hence a function and not an expected value.
        std::function<void(const ZVStateFile::Settings&)> check;
    } cases[] = {
        {"<CrashReportRate>0.25</CrashReportRate>", [](const ZVStateFile::Settings& s) { EXPECT_EQ(0.25, s.crashReportRate); }},
        {"<CrashReportRate>1</CrashReportRate>", [](const ZVStateFile::Settings& s) { EXPECT_EQ(1.0, s.crashReportRate); }},
        {"<CrashReportRate>x</CrashReportRate>", [](const ZVStateFile::Settings& s) { EXPECT_EQ(1.0, s.crashReportRate); }},
        {"<ZoneKeys><Zone id=' 7 ' key='k7'/><Zone id='x7' key='bad'/><Zone id='8' key=''/>"
         "<zone id='2147483648' key='big'/><ZONE id='9' key='k9'/></ZoneKeys>",
         [](const ZVStateFile::Settings& s) {
             EXPECT_TRUE(s.zoneKeysSet);
             // Of five zones two remain. The id ' 7 ' is taken after trimming and the upper-case
             // ZONE is recognised; 'x7' is no number, zone 8 has an empty key, and 2147483648 is
             // one beyond the largest signed 32-bit id.
             ASSERT_EQ(2u, s.zoneKeys.size());
             EXPECT_EQ("k7", s.zoneKeys.at(7));
             EXPECT_EQ("k9", s.zoneKeys.at(9));
         }},
        {"<CorePort>51234</CorePort>", [](const ZVStateFile::Settings& s) { EXPECT_EQ(51234, s.corePort); }},
        // Ports and limits that do not fit their fields are not taken.
        {"<CorePort>70000</CorePort>", [](const ZVStateFile::Settings& s) { EXPECT_FALSE(s.corePortSet); }},
        {"<ULRate>4294967296</ULRate>", [](const ZVStateFile::Settings& s) { EXPECT_FALSE(s.ulRateSet); }},
        {"<ULRate>-5</ULRate>", [](const ZVStateFile::Settings& s) { EXPECT_FALSE(s.ulRateSet); }},
        {"<SaveTime>20261219T08:00:00</SaveTime><StartedSessionId>sid&amp;1</StartedSessionId>",
         [](const ZVStateFile::Settings& s) {
             // The stored &amp; is resolved by the parser, so the session id holds the plain
             // character.
             EXPECT_EQ("sid&1", s.sessionId);
             EXPECT_EQ("20261219T08:00:00", ZVCi_timeAsString(s.saveTime));
         }},
        {"<SavedPid>-ZV2514-0123</SavedPid>",
         [](const ZVStateFile::Settings& s) { EXPECT_EQ("-ZV2514-0123", std::string(s.savedPid.begin(), s.savedPid.end())); }},
        {"<ZVCiAttrList><Attr name='a'>YWJj</Attr><Attr name=''>YWJj</Attr><Attr name='e'></Attr>"
         "<Attr name='a'>eHl6</Attr></ZVCiAttrList>",
         [](const ZVStateFile::Settings& s) {
             // Four entries give one attribute: the empty name and the empty value are skipped,
             // and for the repeated name 'a' the later value replaces the earlier one.
             EXPECT_EQ(1u, s.attributes.size());
             EXPECT_EQ("xyz", std::string(s.attributes.get("a")->data, s.attributes.get("a")->length));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const std::string text = std::string("<ZelvoState>") + c.element + "</ZelvoState>";
        ZVStateFile::Document doc;
        ASSERT_EQ(ZV_OK, ZVStateFile::parse(text.data(), text.size(), &doc));
        // Fresh settings for each row, since readSettings leaves untouched what the file does not
        // carry and an earlier row's values would otherwise remain.
        ZVStateFile::Settings s;
        ZVStateFile::readSettings(*doc.root, &s);
        c.check(s);
    }

    // Written and read back, the settings come back as they were.
    ZVStateFile::Settings s;
    // From here the values are chosen at the edges: the largest port, the smallest and the largest
    // zone id, and texts with the characters that need escaping. The rate 0.125 is exact both as a
    // double and in six decimals, so it can be compared for equality.
    s.ulRate = 99;
    s.lastProfileTime = ZVCi_parseTime("20261219T07:06:05");
    s.sessionId = "s<&>\"'\xC3\xA9";
    s.corePort = 65535;
    s.crashReportRate = 0.125;
    s.zoneKeys[0] = "zero";
    s.zoneKeys[2147483647] = "01";
    s.savedPid = {'-', 'Z', 'V', '&', '<'};
    std::stringstream out;
    // The save time is passed beside the settings and is one second later than lastProfileTime, so
    // a mix-up of the two times would show below.
    ZVStateFile::writeHead(out, s, ZVCi_parseTime("20261219T07:06:06"));
    ZVStateFile::writeTail(out, s);
    const std::string text = out.str();
    ZVStateFile::Document doc;
    ASSERT_EQ(ZV_OK, ZVStateFile::parse(text.data(), text.size(), &doc));
    ZVStateFile::Settings r;
    ZVStateFile::readSettings(*doc.root, &r);
    EXPECT_EQ(99u, r.ulRate);
    EXPECT_EQ(s.lastProfileTime, r.lastProfileTime);
    EXPECT_EQ("20261219T07:06:06", ZVCi_timeAsString(r.saveTime));
    EXPECT_EQ(s.sessionId, r.sessionId);
    EXPECT_EQ(65535, r.corePort);
    EXPECT_EQ(0.125, r.crashReportRate);
    EXPECT_EQ(s.zoneKeys, r.zoneKeys);
    EXPECT_EQ(s.savedPid, r.savedPid);
}

// Random texts that the parser gives back as they were: no blanks around
// them (element text arrives trimmed), no characters XML cannot carry.
std::string randomText(std::mt19937_64& rng, size_t maxLength)
{
    // Multi-byte characters are single pieces, so a random text stays valid UTF-8. The carriage
    // return is here because XML parsing turns a raw one into a line feed; inside plain element
    // text it survives only if it is written as a character reference.
    static const char* const pieces[] = {"&", "<", ">", "\"", "'", "a", "Z", "0", " ", "\t", "\n", "\r",
                                         "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "]]>", "&amp;", "/"};
    std::string s;
    // The length counts pieces, not bytes: 30 pieces of "&amp;" make 150 bytes. Zero is possible,
    // so the fields also get empty texts.
    const size_t n = rng() % (maxLength + 1);
    for (size_t i = 0; i < n; ++i)
        s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    // Blanks inside the text stay; those at the ends go, and a text made of blanks alone becomes
    // empty. Left in, they would come back missing and the comparison would fail for a reason that
    // lies in the test's data.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.erase(0, 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

fs::wpath randomPath(std::mt19937_64& rng)
{
    // About every fourth path is empty, to cover records in which that path is not set.
    if (rng() % 4 == 0)
        return fs::wpath();
    std::wstring p = L"/data";
    const wchar_t* const parts[] = {L"/a b", L"/\u00e9", L"/\u20ac&<", L"/x'y\"", L"/\U0001F600", L"/.."};
    // One to four parts follow "/data". The 6 below is the number of entries in parts and has to
    // change with it.
    for (int i = 0, n = static_cast<int>(rng() % 4) + 1; i < n; ++i)
        p += parts[rng() % 6];
    return fs::wpath(p);
}

ZVPeerTypeMap randomCounters(std::mt19937_64& rng)
{
    // Up to four counters; when the same type is drawn twice the later one replaces the earlier,
    // so the map can be smaller than n. The shift by 0 to 63 bits spreads the counts over all
    // sizes: shifted by 63 only 0 or 1 is left, shifted by 0 the full 64 bits.
    ZVPeerTypeMap m;
    for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i)
        m[static_cast<ZVPeerType>(rng() % 60)] = rng() >> (rng() % 64);
    return m;
}

// Fills a record, writes it, reads it into a second record and compares field by field, 300 times.
// A field added to the element needs a line in both halves: without the assignment it is tested
// with its default alone, without the comparison not at all.
TEST(ZVCiStateTest, EveryFieldOfARecordRoundTripsRandomised)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    // The fixed seed repeats the same records on each run, so the iteration named in a failure can
    // be run again.
    std::mt19937_64 rng(54);
    const auto flip = [&] { return rng() % 2 == 0; };
    // Keeps the low 32 bits, so negative numbers occur as often as positive ones.
    const auto i32 = [&] { return static_cast<int32_t>(static_cast<uint32_t>(rng())); };
    const auto i64 = [&] { return static_cast<int64_t>(rng()); };
    // Collects the elements of the 300 records in one document for the xmllint check at the end,
    // which tells whether another XML reader accepts them too.
    std::string all = "<ZelvoState><TorrentList>\n";
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        ZVTorrentStatus a(*r.ci);
        a.m_relFile = randomPath(rng);
        a.m_absFile = randomPath(rng);
        a.m_userFile = randomPath(rng);
        a.m_dstDir = randomPath(rng);
        a.m_suspend = flip();
        a.m_gotToken = flip();
        a.m_startedOnce = flip();
        a.m_isBitTorrent = flip();
        a.m_completed = flip();
        a.m_completedAt = i64();
        a.m_private = flip();
        // Gives 3, 4 or 5. A state above 5 would not come back, since the reader turns it into 0.
        a.m_state = 3 + static_cast<uint32_t>(rng() % 3);
        a.m_guid.clear();
        // Exactly 32 characters, because a GUID of another length is not taken. The 8 is the
        // number of characters in the literal, among them those that need escaping.
        for (int k = 0; k < 32; ++k)
            a.m_guid += "0A&<>\"'z"[rng() % 8];
        a.m_rawBytes = randomCounters(rng);
        a.m_validBytes = randomCounters(rng);
        a.m_latestPeers = i32();
        // -1 is what a record without a banner type holds, so a third of the records use it on
        // purpose; a random 32-bit number would practically never hit it.
        a.m_bannerType = rng() % 3 == 0 ? -1 : i32();
        a.m_bannerUrl = randomText(rng, 30);
        a.m_token = randomText(rng, 20);
        a.m_tracker = randomText(rng, 20);
        a.m_udpTrackerPort = static_cast<uint16_t>(rng());
        a.m_spToken = randomText(rng, 20);
        a.m_transferType = randomText(rng, 8);
        a.m_error = static_cast<ZVResult>(rng() % 3 == 0 ? ZV_OK : i32());
        for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k) {
            const std::string value = randomText(rng, 200);
            // The added "n" keeps the name from being empty and from ending in a blank. Values may
            // be empty, which the attribute comparison below allows for, and with up to 200 pieces
            // they are often long enough for several lines of Base64.
            a.setLocalTorrentAttribute(randomText(rng, 10) + "n", value.data(), static_cast<int>(value.size()));
        }
        a.m_cdn = randomText(rng, 30);
        a.m_sqdl = flip();
        // Either the hash as constructed or exactly 64 bytes, the length the reader accepts; a
        // hash of 63 bytes reads as none.
        if (flip()) {
            a.m_passwordHash.clear();
            for (int k = 0; k < 64; ++k)
                a.m_passwordHash.push_back(static_cast<char>(rng()));
        }
        a.m_shareable = flip();
        a.m_streamRate = static_cast<uint32_t>(rng());
        a.m_idleRate = static_cast<uint32_t>(rng());
        a.m_maxHttpConns = static_cast<uint32_t>(rng());
        a.m_encryptOnDisk = static_cast<ZV_Tristate>(rng() % 3);
        a.m_httpEncrypted = static_cast<ZV_Tristate>(rng() % 3);
        a.m_donorMode = flip();
        a.m_dInProgressRate = static_cast<uint32_t>(rng());
        a.m_lastDPct = i32();
        a.m_pubToken = randomText(rng, 20);
        a.m_ranNoP2P = flip();
        a.m_noP2P = flip();
        a.m_runningTime = i64();
        a.m_expireAt = i64();
        a.m_downToExp = i32();
        a.m_playToExp = i32();
        a.m_purgeOnExp = flip();
        a.m_noP2PPermitted = static_cast<ZV_Tristate>(rng() % 3);
        a.m_firstStream = i64();

        std::stringstream out;
        a.writeElement(out);
        all += out.str();
        // Read as version 1.2, the default of readBack, under which paths are taken from their
        // Base64 elements.
        const boost::shared_ptr<ZVTorrentStatus> b = readBack(*r.ci, out.str());
        ASSERT_TRUE(b);
        // The paths go as UTF-8 Base64; one cut at a NUL never arises here.
        EXPECT_EQ(a.m_relFile, b->m_relFile);
        EXPECT_EQ(a.m_absFile, b->m_absFile);
        // A user path that was not set is left out of the comparison, so nothing is laid down here
        // about what the reader puts in its place.
        if (!a.m_userFile.empty()) {
            EXPECT_EQ(a.m_userFile, b->m_userFile);
        }
        EXPECT_EQ(a.m_dstDir, b->m_dstDir);
        EXPECT_EQ(a.m_suspend, b->m_suspend);
        // Token, tracker, UDP port and SP token are written as one group, and only when both token
        // and tracker are filled. A record with a token but an empty tracker therefore comes back
        // without any of the four.
        const bool tokenWritten = !a.m_token.empty() && !a.m_tracker.empty();
        // Reading a token sets the flag by itself: a record with the flag off but token and
        // tracker filled comes back with it on.
        EXPECT_EQ(a.m_gotToken || tokenWritten, b->m_gotToken);
        EXPECT_EQ(a.m_startedOnce, b->m_startedOnce);
        EXPECT_EQ(a.m_isBitTorrent, b->m_isBitTorrent);
        EXPECT_EQ(a.m_completed, b->m_completed);
        EXPECT_EQ(a.m_completedAt, b->m_completedAt);
        EXPECT_EQ(a.m_private, b->m_private);
        EXPECT_EQ(a.m_state, b->m_state);
        EXPECT_EQ(a.m_guid, b->m_guid);
        EXPECT_EQ(counters(a.m_rawBytes), counters(b->m_rawBytes));
        EXPECT_EQ(counters(a.m_validBytes), counters(b->m_validBytes));
        EXPECT_EQ(a.m_latestPeers, b->m_latestPeers);
        EXPECT_EQ(a.m_bannerType, b->m_bannerType);
        EXPECT_EQ(a.m_bannerUrl, b->m_bannerUrl);
        EXPECT_EQ(tokenWritten ? a.m_token : "", b->m_token);
        EXPECT_EQ(tokenWritten ? a.m_tracker : "", b->m_tracker);
        EXPECT_EQ(tokenWritten ? a.m_udpTrackerPort : 0, b->m_udpTrackerPort);
        EXPECT_EQ(tokenWritten ? a.m_spToken : "", b->m_spToken);
        EXPECT_EQ(a.m_transferType, b->m_transferType);
        EXPECT_EQ(a.m_error, b->m_error);
        // Attributes without a value are not written: of three with one empty, two come back. The
        // loop below then also checks that the empty one is absent and not stored with length 0.
        size_t withValue = 0;
        for (const auto& e : a.m_attrList->map())
            withValue += e.second.length != 0 ? 1 : 0;
        ASSERT_EQ(withValue, b->m_attrList->size());
        for (const auto& e : a.m_attrList->map()) {
            const ZVBuf* got = b->getLocalTorrentAttribute(e.first);
            if (e.second.length == 0) {
                EXPECT_EQ(nullptr, got) << e.first;
                continue;
            }
            // ASSERT, as the next line uses the pointer.
            ASSERT_NE(nullptr, got) << e.first;
            EXPECT_EQ(std::string(e.second.data, e.second.length), std::string(got->data, got->length));
        }
        EXPECT_EQ(a.m_cdn, b->m_cdn);
        EXPECT_EQ(a.m_sqdl, b->m_sqdl);
        EXPECT_EQ(a.m_passwordHash, b->m_passwordHash);
        EXPECT_EQ(a.m_shareable, b->m_shareable);
        EXPECT_EQ(a.m_streamRate, b->m_streamRate);
        EXPECT_EQ(a.m_idleRate, b->m_idleRate);
        EXPECT_EQ(a.m_maxHttpConns, b->m_maxHttpConns);
        EXPECT_EQ(a.m_encryptOnDisk, b->m_encryptOnDisk);
        EXPECT_EQ(a.m_httpEncrypted, b->m_httpEncrypted);
        EXPECT_EQ(a.m_donorMode, b->m_donorMode);
        EXPECT_EQ(a.m_dInProgressRate, b->m_dInProgressRate);
        EXPECT_EQ(a.m_lastDPct, b->m_lastDPct);
        EXPECT_EQ(a.m_pubToken, b->m_pubToken);
        EXPECT_EQ(a.m_ranNoP2P, b->m_ranNoP2P);
        EXPECT_EQ(a.m_noP2P, b->m_noP2P);
        EXPECT_EQ(a.m_runningTime, b->m_runningTime);
        EXPECT_EQ(a.m_expireAt, b->m_expireAt);
        EXPECT_EQ(a.m_downToExp, b->m_downToExp);
        EXPECT_EQ(a.m_playToExp, b->m_playToExp);
        EXPECT_EQ(a.m_purgeOnExp, b->m_purgeOnExp);
        EXPECT_EQ(a.m_noP2PPermitted, b->m_noP2PPermitted);
        EXPECT_EQ(a.m_firstStream, b->m_firstStream);
        // What the element does not carry comes back empty.
        EXPECT_EQ(0u, b->m_logLevel);
        EXPECT_EQ(0u, b->m_logInfo.length);
    }
    all += "</TorrentList></ZelvoState>\n";
    zvtest::writeFile(r.dir / "records.xml", all);
    EXPECT_EQ(0, xmllint(r.dir / "records.xml"));
}

TEST(ZVCiStateTest, OlderFormsAndOddValuesOfARecord)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    // The explicit length 6 carries the NUL and the "b" behind it into the encoding; a C string
    // would end after "/x/a" and the cut in the reader would go untested.
    const std::string nulPath = ZVBase64::Encode(ZVByteRange("/x/a\0b", 6), false);
    // Inner is what stands between the Torrent tags, and minor is the file version it is read
    // under. The two path rows hold the same elements and differ in minor alone: 1 takes the plain
    // RelFile, 2 the Base64 one.
    const struct {
        const char* name;
        std::string inner;
        unsigned int minor;
        std::function<void(const ZVTorrentStatus&)> check;
    } cases[] = {
        {"empty element", "", 2,
         [](const ZVTorrentStatus& t) {
             // An element that says nothing is read as a suspended, completed transfer, so a
             // record with missing data does not start to load by itself.
             EXPECT_TRUE(t.m_suspend);
             EXPECT_TRUE(t.m_completed);
             // With no completion time stored, the time of reading is put in. PR_Now counts
             // microseconds, so the margin is 60 seconds.
             EXPECT_GT(t.m_completedAt, PR_Now() - 60 * 1000000LL);
             EXPECT_FALSE(t.m_gotToken);
             EXPECT_FALSE(t.m_startedOnce);
             EXPECT_EQ(0u, t.m_state);
             EXPECT_EQ(ZV_OK, t.m_error);
             EXPECT_EQ(2u, t.m_maxHttpConns);
             EXPECT_EQ(-1, t.m_lastDPct);
             EXPECT_EQ(-1, t.m_latestPeers);
             EXPECT_EQ(-1, t.m_runningTime);
             EXPECT_EQ(-1, t.m_bannerType);
             EXPECT_EQ(ZV_TRISTATE_UNSET, t.m_encryptOnDisk);
             EXPECT_EQ(ZV_ALLOWANCE_UNSET, t.m_downToExp);
             EXPECT_TRUE(t.m_shareable);
             // A record without a stored GUID has one of the full length nevertheless.
             EXPECT_EQ(32u, t.m_guid.size());
         }},
        {"StartedOnce follows GotToken", "<GotToken>1</GotToken>", 2,
         [](const ZVTorrentStatus& t) { EXPECT_TRUE(t.m_startedOnce); }},
        {"a token means one was got", "<GotToken>0</GotToken><Token>t</Token>", 2,
         [](const ZVTorrentStatus& t) {
             // The two flags part here: the token raises m_gotToken, while m_startedOnce keeps to
             // the stored GotToken of 0. In the row above, the stored 1 raises it.
             EXPECT_TRUE(t.m_gotToken);
             EXPECT_FALSE(t.m_startedOnce);
         }},
        {"one rate for both, then its own", "<targetRate>500</targetRate><idleRate>200</idleRate>", 2,
         [](const ZVTorrentStatus& t) {
             // The element targetRate fills both rates with 500, then idleRate replaces its own
             // with 200 and leaves the stream rate alone.
             EXPECT_EQ(500u, t.m_streamRate);
             EXPECT_EQ(200u, t.m_idleRate);
         }},
        {"data sources carry the peer count",
         "<dataSources><entry><type>1</type><count>10</count></entry><entry><type>51</type><count>4294967303</count>"
         "</entry></dataSources>",
         2,
         [](const ZVTorrentStatus& t) {
             // The entry of type 51 does not become a byte counter; its count is the number of
             // peers. 4294967303 is 2^32 + 7, and the low 32 bits give the 7 expected below.
             EXPECT_EQ("<entry> <type>1</type> <count>10</count> </entry>", counters(t.m_validBytes));
             EXPECT_EQ(7, t.m_latestPeers);
         }},
        {"valid bytes win over data sources",
         "<dataSources><entry><type>1</type><count>10</count></entry></dataSources>"
         "<ValidBytes><entry><type>4</type><count>3</count></entry></ValidBytes>",
         2, [](const ZVTorrentStatus& t) { EXPECT_EQ("<entry> <type>4</type> <count>3</count> </entry>", counters(t.m_validBytes)); }},
        {"old raw counters by kind",
         "<RawSpBytes>2</RawSpBytes><RawTcpBytes>1</RawTcpBytes><RawUdpBytes>4</RawUdpBytes><RawHttpBytes>5</RawHttpBytes>",
         2,
         [](const ZVTorrentStatus& t) {
             // The elements stand in another order than the checks, and their values are all
             // different, so a counter assigned to the wrong kind is noticed.
             EXPECT_EQ(1u, t.m_rawBytes.getVal(ZVPeerType::tcpOpen));
             EXPECT_EQ(2u, t.m_rawBytes.getVal(ZVPeerType::sp));
             EXPECT_EQ(4u, t.m_rawBytes.getVal(ZVPeerType::udpIndependent));
             EXPECT_EQ(5u, t.m_rawBytes.getVal(ZVPeerType::peerHttp));
         }},
        {"the map form replaces them",
         "<RawTcpBytes>100</RawTcpBytes><RawBytes><entry><type>4</type><count>5</count></entry></RawBytes>", 2,
         [](const ZVTorrentStatus& t) { EXPECT_EQ("<entry> <type>4</type> <count>5</count> </entry>", counters(t.m_rawBytes)); }},
        {"1.1 paths are plain", "<RelFile>/p/r.zelvo</RelFile><RelFileB64>L3EvcS56ZWx2bw==</RelFileB64>", 1,
         [](const ZVTorrentStatus& t) { EXPECT_EQ(L"/p/r.zelvo", t.m_relFile.wstring()); }},
        {"1.2 paths are Base64", "<RelFile>/p/r.zelvo</RelFile><RelFileB64>L3EvcS56ZWx2bw==</RelFileB64>", 2,
         [](const ZVTorrentStatus& t) { EXPECT_EQ(L"/q/q.zelvo", t.m_relFile.wstring()); }},
        {"a Base64 path is cut at its NUL", "<DstDirB64>" + nulPath + "</DstDirB64>", 2,
         [](const ZVTorrentStatus& t) { EXPECT_EQ(L"/x/a", t.m_dstDir.wstring()); }},
        {"a GUID of another length is not taken", "<Guid>0123456789ABCDEF0123456789ABCDE</Guid>", 2,
         [](const ZVTorrentStatus& t) { EXPECT_NE("0123456789ABCDEF0123456789ABCDE", t.m_guid); }},
        {"a password hash of 63 bytes is none", "<PasswordHash>" + ZVBase64::Encode(ZVByteRange(std::string(63, 'p')), true) + "</PasswordHash>", 2,
         [](const ZVTorrentStatus& t) { EXPECT_TRUE(t.m_passwordHash.empty()); }},
        {"states above 5 read as 0", "<State>9</State>", 2, [](const ZVTorrentStatus& t) { EXPECT_EQ(0u, t.m_state); }},
        {"negative states read as 0", "<State>-3</State>", 2, [](const ZVTorrentStatus& t) { EXPECT_EQ(0u, t.m_state); }},
        {"numbers that do not fit their fields",
         "<UdpTrackerPort>70000</UdpTrackerPort><streamRate>4294967296</streamRate><lastDPct>99999999999</lastDPct>"
         "<encryptOnDisk>7</encryptOnDisk><Error>99999999999</Error><expireAt>1e5</expireAt>"
         "<runningTime>99999999999999999999</runningTime><maxHttpConns>-1</maxHttpConns>",
         2,
         [](const ZVTorrentStatus& t) {
             // A number that does not fit is dropped and not cut down: 70000 would become 4464 in
             // 16 bits, and 4294967296 would become 0 in 32. The fields keep what the empty
             // element gives, such as 2 connections and -1 for the running time. "1e5" is not a
             // plain number, so the expiry stays 0.
             EXPECT_EQ(0u, t.m_udpTrackerPort);
             EXPECT_EQ(0u, t.m_streamRate);
             EXPECT_EQ(-1, t.m_lastDPct);
             EXPECT_EQ(ZV_TRISTATE_UNSET, t.m_encryptOnDisk);
             EXPECT_EQ(ZV_OK, t.m_error);
             EXPECT_EQ(0, t.m_expireAt);
             EXPECT_EQ(-1, t.m_runningTime);
             EXPECT_EQ(2u, t.m_maxHttpConns);
         }},
        {"the engine log of older files", "<logLevel>3</logLevel><logInfo>bG9n</logInfo>", 2,
         [](const ZVTorrentStatus& t) {
             // The reader still takes these two elements, though writeElement does not put them
             // out, as the end of the random test shows.
             EXPECT_EQ(3u, t.m_logLevel);
             EXPECT_EQ("log", std::string(t.m_logInfo.data, t.m_logInfo.length));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::shared_ptr<ZVTorrentStatus> t =
            readBack(*r.ci, "<Torrent>" + c.inner + "</Torrent>", c.minor);
        c.check(*t);
    }
}

// Counts places where the text begins. Searching for "<Torrent>" with its closing bracket does not
// count the enclosing "<TorrentList>".
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Two records in the table made from real packages, with what a save keeps
// and leaves out.
struct Saved {
    // Elements and hashes run in parallel: index 0 is the running record, index 1 the suspended,
    // failed one. The elements are the text each record had when it was saved, to be compared with
    // what a restart yields.
    std::vector<std::string> elements;
    std::vector<ZVTorrentHash> hashes;
    // Both packages still exist when saveRecords returns. The caller takes them away, which lets
    // it look at the file before and after.
    fs::path unreachable;
    fs::path deleted;
};

// Adds six records of which a save keeps four. The facade ends with the function, so the caller
// can open another one over the same directory. The checks are EXPECT because a value has to be
// returned.
Saved saveRecords(const fs::path& root, const fs::path& data)
{
    Saved out;
    CiOver a(data);
    EXPECT_EQ(ZV_OK, a.result);
    const zvtest::MadePackage p1 = zvtest::makePackage(root / "p1", L"One", {1000, 2000}, 1, true);
    const zvtest::MadePackage p2 = zvtest::makePackage(root / "p2", L"Two", {3000}, 2, true);
    const zvtest::MadePackage p3 = zvtest::makePackage(root / "p3", L"Three", {100}, 3, true);
    const zvtest::MadePackage p4 = zvtest::makePackage(root / "p4", L"Four", {100}, 4, true);
    const zvtest::MadePackage p5 = zvtest::makePackage(root / "p5", L"Five", {100}, 5, true);
    const zvtest::MadePackage p6 = zvtest::makePackage(root / "p6", L"Six", {100}, 6, true);
    const auto add = [&](const zvtest::MadePackage& p, bool suspended) {
        boost::shared_ptr<ZVTorrentStatus> ts =
            ZVTorrentStatus::createFromFile(*a.ci, p.packageFile.wstring(), (root / "dest").wstring(), suspended, true);
        a.ci->addTorrent(ts);
        return ts;
    };
    boost::shared_ptr<ZVTorrentStatus> one = add(p1, false);
    // Token and tracker are both filled, as otherwise neither would be written; each has an
    // ampersand that must survive escaping.
    one->m_token = "tok&en";
    one->m_tracker = "http://127.0.0.1:1/announce?a=1&b=2";
    one->m_gotToken = true;
    one->m_startedOnce = true;
    one->m_completed = false;
    one->m_completedAt = 0;
    one->m_validBytes[ZVPeerType::tcpOpen] = 77;
    // The length 4 is given because the third byte is a NUL.
    one->setLocalTorrentAttribute("transferAttributes", "\x01\x02\x00\x03", 4);
    boost::shared_ptr<ZVTorrentStatus> two = add(p2, true);
    // A failed record is kept as long as its error is not the duplicate one; this record and the
    // next differ in exactly that.
    two->m_state = ZVTorrentStatus::StateFailed;
    two->m_error = ZV_ERR_IO_ERROR;
    // Not kept: a failed duplicate and a package still being built.
    boost::shared_ptr<ZVTorrentStatus> dup = add(p3, false);
    dup->m_state = ZVTorrentStatus::StateFailed;
    dup->m_error = ZV_ERR_DUPLICATE_TORRENT;
    boost::shared_ptr<ZVTorrentStatus> building = add(p4, false);
    building->m_state = ZVTorrentStatus::StatePackaging;
    // A copy on a volume that will not be mounted, and one that will be gone.
    boost::shared_ptr<ZVTorrentStatus> far = add(p5, true);
    fs::create_directories(root / "volume");
    // The package moves to a directory of its own, which can later disappear together with it, and
    // the record is pointed at the new place.
    fs::rename(far->m_relFile, root / "volume" / "far.zelvo");
    far->m_relFile = (root / "volume" / "far.zelvo").wstring();
    boost::shared_ptr<ZVTorrentStatus> gone = add(p6, true);
    out.unreachable = far->m_relFile;
    out.deleted = gone->m_relFile;
    // Taken before the save and before any restart, so they are independent of what ends up in the
    // file.
    for (ZVTorrentStatus* t : {one.get(), two.get()}) {
        std::stringstream s;
        t->writeElement(s);
        out.elements.push_back(s.str());
        out.hashes.push_back(t->m_hash);
    }
    EXPECT_EQ(ZV_OK, a.ci->saveState());
    // The four are one, two, far and gone; the duplicate and the package being built are missing.
    EXPECT_EQ(4u, countOf(slurp(saveFile(data)), "<Torrent>"));
    EXPECT_EQ(0, xmllint(saveFile(data)));
    return out;
}

// Follows four stored records through a restart: two come back, one waits in the file because its
// volume is away, and one is dropped. The order of the saves around loadState matters, since the
// stored records are treated differently before and after it.
TEST(ZVCiStateTest, RecordsFromRealPackagesAreRestoredAndTheUnreachableOneKept)
{
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    const Saved saved = saveRecords(dir.path(), data);
    // The two losses differ in what is left: here the whole directory goes, as with a volume that
    // is not mounted, while below only the package goes and its directory stays. The first record
    // is kept, the second dropped.
    fs::remove_all(dir / "volume");
    fs::remove(saved.deleted);
    const std::string stored = slurp(saveFile(data));

    CiOver b(data);
    ASSERT_EQ(ZV_OK, b.result);
    // A save before the records are restored keeps every stored one.
    ASSERT_EQ(ZV_OK, b.ci->saveState());
    EXPECT_EQ(4u, countOf(slurp(saveFile(data)), "<Torrent>"));

    ASSERT_EQ(ZV_OK, b.ci->loadState());
    ASSERT_EQ(2u, b.ci->transfers().size());
    // As restored, before the engine's first reports change them.
    for (size_t i = 0; i < 2; ++i) {
        ZVTorrentStatus* t = b.ci->torrentByHash(saved.hashes[i], nullptr);
        ASSERT_NE(nullptr, t);
        std::stringstream s;
        t->writeElement(s);
        // Compared as text, so every element written by the record has to be the same after the
        // restart. The files checked next come from the package itself, which shows that it was
        // opened.
        EXPECT_EQ(saved.elements[i], s.str());
        EXPECT_FALSE(t->m_files.empty());
    }
    const std::vector<std::pair<int32_t, uint32_t> > events = b.drain();
    // One event per restored record in the stored order, then one that closes the restore. The
    // second member of the first two is the id of the transfer.
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(ZV_MSG_TORRENTRESTART, events[0].first);
    EXPECT_EQ(ZV_MSG_TORRENTRESTART, events[1].first);
    EXPECT_EQ(ZV_MSG_ALLTORRENTRESTART, events[2].first);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(b.ci->torrentByHash(saved.hashes[i], nullptr), b.ci->findTorrent(events[i].second));
    // Before login the running record waits asleep in the engine; the
    // suspended one stays out.
    ZVTorrentStatus* one = b.ci->findTorrent(events[0].second);
    EXPECT_NE(0u, one->getCoreId());
    EXPECT_TRUE(one->m_pausedInEngine);
    EXPECT_EQ(0u, b.ci->findTorrent(events[1].second)->getCoreId());

    // Afterwards only the table is written, with the unreachable record's
    // element as it stood; the record whose package is gone is dropped.
    ASSERT_EQ(ZV_OK, b.ci->saveState());
    const std::string after = slurp(saveFile(data));
    // The two records of the table and the unreachable one.
    EXPECT_EQ(3u, countOf(after, "<Torrent>"));
    // Paths stand in the file as Base64, so the encoded form has to be searched for. Exactly one
    // match also rules out that the kept element is added again with a further save.
    const std::string farB64 = ZVBase64::Encode(ZVByteRange(saved.unreachable.string()), true);
    EXPECT_EQ(1u, countOf(after, farB64));
    EXPECT_EQ(0u, countOf(after, ZVBase64::Encode(ZVByteRange(saved.deleted.string()), true)));
    EXPECT_EQ(0, xmllint(saveFile(data)));
    (void)stored;
}

// The second copy does not become a transfer, but it is still announced, under the id of the
// first. An application that counts restart events thus sees three, for a table of one.
TEST(ZVCiStateTest, TwoStoredRecordsOfOneHashRestoreOne)
{
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    const Saved saved = saveRecords(dir.path(), data);
    // Written by hand, as a save would not produce two records of one hash. The version has to be
    // 1.2, since under 1.1 the Base64 paths of the elements would not be read.
    zvtest::writeFile(saveFile(data), "<ZelvoState><FileVersion>1.2</FileVersion><TorrentList>" + saved.elements[0] +
                                          saved.elements[0] + "</TorrentList></ZelvoState>");
    CiOver b(data);
    ASSERT_EQ(ZV_OK, b.result);
    ASSERT_EQ(ZV_OK, b.ci->loadState());
    EXPECT_EQ(1u, b.ci->transfers().size());
    const std::vector<std::pair<int32_t, uint32_t> > events = b.drain();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(ZV_MSG_TORRENTRESTART, events[1].first);
    EXPECT_EQ(events[0].second, events[1].second);
    EXPECT_NE(nullptr, b.ci->findTorrent(events[0].second));
}

// Damages the file in thirteen ways and expects the same outcome each time: the start succeeds
// with the state before the last save, and the damaged bytes lie untouched in a file of their own.
TEST(ZVCiStateTest, DamagedFilesAreKeptAsideAndTheStateBeforeTheLastSaveTaken)
{
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    std::string older, newer;
    {
        CiOver a(data);
        ASSERT_EQ(ZV_OK, a.result);
        a.ci->zoneKeys()[1] = "older";
        ASSERT_EQ(ZV_OK, a.ci->saveState());
        older = slurp(saveFile(data));
        a.ci->zoneKeys()[1] = "newer";
        // 300 bytes make 400 Base64 characters, enough for one of the cuts below to fall in the
        // middle of the value.
        a.ci->setLocalAttribute("blob", std::string(300, 'b').data(), 300);
        ASSERT_EQ(ZV_OK, a.ci->saveState());
        newer = slurp(saveFile(data));
        // A save moves the file it replaces to this name, so after two saves both states are on
        // disk.
        EXPECT_EQ(older, slurp(data / "zelvo.save.prev"));
    }
    // Keeps everything up to and including the given text. That text has to occur in the file:
    // otherwise npos plus its length wraps around to length - 1, and the result is a few bytes
    // from the beginning.
    const auto cut = [&](const std::string& after) { return newer.substr(0, newer.find(after) + after.size()); };
    // The opening tag takes 12 bytes, and the closing tag with the line breaks before and after it
    // 15, together the 27 subtracted. What is left is the unchanged content, so the root's name is
    // the sole reason for the refusal.
    const std::string noRoot = "<ZelvoStateX>" + newer.substr(12, newer.size() - 27) + "</ZelvoStateX>\n";
    // Not just torn files: a well-formed file of a newer version or with another root is put aside
    // in the same way, so that the next save does not destroy it.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"after the root", cut("<ZelvoState>\n")},
        {"inside the version", cut("<FileVersion>1.")},
        {"at a line end", cut("</ZoneKeys>\n")},
        {"inside an attribute's Base64", cut("<Attr name='blob'>\nYmJi")},
        {"before the root's end", cut("</rssSystem>\n")},
        {"just before the end", newer.substr(0, newer.size() - 3)},
        {"another root", noRoot},
        {"a newer version", std::string(newer).replace(newer.find("1.2"), 3, "1.3")},
        {"another major", std::string(newer).replace(newer.find("1.2"), 3, "2.0")},
        {"a NUL inside", std::string(newer).replace(20, 1, 1, '\0')},
        {"an unescaped ampersand", std::string(newer).insert(newer.find("newer"), "&")},
        {"binary", std::string("PK\x03\x04\xff\xfe", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three files are set up anew for each row. A damaged file left over from the previous
        // row would occupy its name, and the next one would be stored under another.
        zvtest::writeFile(saveFile(data), c.bytes);
        zvtest::writeFile(data / "zelvo.save.prev", older);
        fs::remove(data / "zelvo.save.bad");
        CiOver b(data);
        ASSERT_EQ(ZV_OK, b.result);
        EXPECT_EQ("older", b.ci->zoneKeys()[1]);
        // Byte for byte, as the content may be needed to recover something by hand. The later
        // check repeats this after a save, which must leave the kept file alone.
        EXPECT_EQ(c.bytes, slurp(data / "zelvo.save.bad"));
        EXPECT_EQ(0600u, modeOf(data / "zelvo.save.bad"));
        ASSERT_EQ(ZV_OK, b.ci->saveState());
        EXPECT_EQ(0, xmllint(saveFile(data)));
        EXPECT_EQ(c.bytes, slurp(data / "zelvo.save.bad"));
    }
    // Without an earlier state: defaults, and the damaged file still kept.
    zvtest::writeFile(saveFile(data), cut("<ZoneKeys>"));
    fs::remove(data / "zelvo.save.prev");
    fs::remove(data / "zelvo.save.bad");
    CiOver c(data);
    ASSERT_EQ(ZV_OK, c.result);
    EXPECT_TRUE(c.ci->zoneKeys().empty());
    EXPECT_EQ(cut("<ZoneKeys>"), slurp(data / "zelvo.save.bad"));
    EXPECT_EQ(data / "zelvo.save.bad", fs::path(c.ci->stateStore().damagedSaveFile().string()));
}

// Neither the file nor the state before its last save can be read: the run
// begins empty and says where the file went; neither damaged file, nor one
// an earlier run kept, is written over by the saves that follow.
TEST(ZVCiStateTest, BothStatesUnreadableAreKeptAndNamed)
{
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    {
        CiOver a(data);
        ASSERT_EQ(ZV_OK, a.result);
        a.ci->zoneKeys()[1] = "kept";
        ASSERT_EQ(ZV_OK, a.ci->saveState());
        EXPECT_TRUE(a.ci->stateStore().damagedSaveFile().empty());
    }
    const std::string earlierBad = "an earlier run's damaged file";
    const std::string damaged = "<ZelvoState>\n  <FileVers", damagedPrev = std::string("PK\x03\x04\xff\xfe", 6);
    zvtest::writeFile(data / "zelvo.save.bad", earlierBad);
    zvtest::writeFile(saveFile(data), damaged);
    zvtest::writeFile(data / "zelvo.save.prev", damagedPrev);
    {
        CiOver b(data);
        ASSERT_EQ(ZV_OK, b.result);
        EXPECT_TRUE(b.ci->zoneKeys().empty());
        EXPECT_EQ(data / "zelvo.save.bad2", fs::path(b.ci->stateStore().damagedSaveFile().string()));
        b.ci->zoneKeys()[1] = "new";
        // More than one save, because the first fills the main file and the following ones also
        // move a file to zelvo.save.prev; the kept files must stay out of both steps.
        ASSERT_EQ(ZV_OK, b.ci->saveState());
        ASSERT_EQ(ZV_OK, b.ci->saveState());
        ASSERT_EQ(ZV_OK, b.ci->saveState());
    }
    EXPECT_EQ(earlierBad, slurp(data / "zelvo.save.bad"));
    EXPECT_EQ(damaged, slurp(data / "zelvo.save.bad2"));
    EXPECT_EQ(damagedPrev, slurp(data / "zelvo.save.prev.bad"));
    EXPECT_EQ(0600u, modeOf(data / "zelvo.save.bad2"));
    // The next run reads what this one saved, and has nothing to tell.
    CiOver c(data);
    ASSERT_EQ(ZV_OK, c.result);
    EXPECT_EQ("new", c.ci->zoneKeys()[1]);
    EXPECT_TRUE(c.ci->stateStore().damagedSaveFile().empty());
}

// Covers the points at which a save can stop, using the temporary file that is written first and
// then renamed. A whole temporary file wins over the main file, a torn one is discarded.
TEST(ZVCiStateTest, AnUnfinishedSaveIsTakenAndAFailedRenameIsAnError)
{
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    const fs::path tmp = data / "zelvo.save.tmp";
    std::string older, newer;
    {
        CiOver a(data);
        ASSERT_EQ(ZV_OK, a.result);
        // The state called newer is saved first. When it is put back as the temporary file it wins
        // because it is complete, not because its save time is later.
        a.ci->zoneKeys()[1] = "newer";
        ASSERT_EQ(ZV_OK, a.ci->saveState());
        newer = slurp(saveFile(data));
        a.ci->zoneKeys()[1] = "older";
        ASSERT_EQ(ZV_OK, a.ci->saveState());
        older = slurp(saveFile(data));
    }
    // Stopped between the write and the rename: the whole temporary file
    // is the newest state.
    zvtest::writeFile(tmp, newer);
    {
        CiOver b(data);
        ASSERT_EQ(ZV_OK, b.result);
        EXPECT_EQ("newer", b.ci->zoneKeys()[1]);
        // The bytes are the same as those of the temporary file and that file is gone, so it took
        // the main file's place without being written again.
        EXPECT_EQ(newer, slurp(saveFile(data)));
        EXPECT_FALSE(fs::exists(tmp));
    }
    // Stopped inside the write: the torn temporary file is dropped.
    zvtest::writeFile(saveFile(data), older);
    zvtest::writeFile(tmp, newer.substr(0, newer.size() / 2));
    {
        CiOver b(data);
        ASSERT_EQ(ZV_OK, b.result);
        EXPECT_EQ("older", b.ci->zoneKeys()[1]);
        EXPECT_FALSE(fs::exists(tmp));
        // Dropping a torn temporary file does not count as damage to the state file, so nothing is
        // put aside.
        EXPECT_FALSE(fs::exists(data / "zelvo.save.bad"));
    }
    // A rename that fails says so, and the next start takes what it wrote.
    {
        CiOver b(data);
        ASSERT_EQ(ZV_OK, b.result);
        fs::remove(saveFile(data));
        // A directory with something in it under the file's name: a file cannot be renamed onto
        // it, so the save fails after its data has already been written.
        fs::create_directories(saveFile(data) / "in-the-way");
        b.ci->zoneKeys()[1] = "unrenamed";
        EXPECT_EQ(ZV_ERR_IO_ERROR, b.ci->saveState());
        EXPECT_TRUE(fs::exists(tmp));
        // After shutdown a save writes nothing, so the temporary file stays as the failed save
        // left it.
        b.ci->shutdown();
    }
    CiOver c(data);
    ASSERT_EQ(ZV_OK, c.result);
    EXPECT_EQ("unrenamed", c.ci->zoneKeys()[1]);
    EXPECT_TRUE(fs::is_regular_file(saveFile(data)));
    // The obstacle itself is put aside like a damaged file, which frees the name for the state
    // taken from the temporary file.
    EXPECT_TRUE(fs::is_directory(data / "zelvo.save.bad"));
}

// An executable message that asks for a save, like each token answer does.
class SaveAsker : public ZVCoreMessage {
public:
    explicit SaveAsker(ZVCi& ci) : m_ci(ci) {}
    // The result is not looked at: inside the pump the save is put off, and the file is written
    // once the queue has been worked off.
    void operator()() override { m_ci.saveState(); }

private:
    ZVCi& m_ci;
};

// Counts writes instead of looking at the file, whose content would be the same after one write or
// fifty. Each part adds exactly one to the count, from before + 1 to before + 5.
TEST(ZVCiStateTest, OnePumpCallWritesTheFileOnceHoweverManyAsk)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    // Starting the facade may have written already, so the counts are relative to this one.
    const uint64_t before = r.ci->stateStore().writes();
    for (int i = 0; i < 50; ++i)
        r.ci->addCoreMessage(new SaveAsker(*r.ci));
    ZVCoreMsg* m = nullptr;
    // The 50 messages are executed inside the pump and do not reach the application, so with a
    // waiting time of 0 the call ends in a timeout although there was work in the queue.
    EXPECT_EQ(ZV_ERR_TIMEOUT, r.ci->getCoreMessageTimeout(&m, 0));
    EXPECT_EQ(before + 1, r.ci->stateStore().writes());
    for (int i = 0; i < 50; ++i)
        r.ci->addCoreMessage(new SaveAsker(*r.ci));
    EXPECT_EQ(ZV_MSG_NOMSG, r.ci->peekCoreMessage(&m));
    EXPECT_EQ(before + 2, r.ci->stateStore().writes());
    // Outside the pump a save is written at once.
    EXPECT_EQ(ZV_OK, r.ci->saveState());
    EXPECT_EQ(before + 3, r.ci->stateStore().writes());

    // The application's pump turn takes one record per call: save requests
    // between records that go on to it still make one write, once the
    // turn has drained the queue.
    for (int i = 0; i < 50; ++i) {
        r.ci->addCoreMessage(new SaveAsker(*r.ci));
        r.ci->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, 9, "x"));
    }
    int records = 0;
    // Each call hands out one record, so emptying the queue takes 50 calls and one more that times
    // out. A write at the end of each call would add about 50 instead of 1.
    while (r.ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
        ++records;
        // A record handed out belongs to the caller, who has to destroy it; the pointer is cleared
        // so that the loop's test does not see the old one.
        ZVCoreMsg_destroy(m);
        m = nullptr;
    }
    EXPECT_EQ(50, records);
    EXPECT_EQ(before + 4, r.ci->stateStore().writes());
    // The same through peek and get.
    for (int i = 0; i < 10; ++i) {
        r.ci->addCoreMessage(new SaveAsker(*r.ci));
        r.ci->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, 9, "x"));
    }
    // Peeking runs the save requests in front of the next record but leaves that record in the
    // queue for getCoreMessage. The file is written when a peek finds nothing more.
    while (r.ci->peekCoreMessage(nullptr) != ZV_MSG_NOMSG) {
        ASSERT_EQ(ZV_MSG_ERROR, r.ci->getCoreMessage(&m));
        ZVCoreMsg_destroy(m);
    }
    EXPECT_EQ(before + 5, r.ci->stateStore().writes());
}

} // namespace ZV_UNIT_ID
