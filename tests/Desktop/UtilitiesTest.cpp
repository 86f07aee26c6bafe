/*
 * Checks the desktop helper functions with tables of inputs and expected answers, while the
 * fixture's fakes stand in for the machine. Functions that work on plain strings are simply
 * called; those that depend on settings, the year, the subscription or the system are steered by
 * writing to defaults, facts or ci just before the call. Each table row is traced by its input, so
 * a failure names its row. The instance test swaps the service pointer to play several copies of
 * the program, and the last test ends by asking the real machine.
 */
#include <gtest/gtest.h>

#include <regex>

#include "DesktopFixture.h"
#include "PosixSystemFacts.h"
#include "SysInfo.h"
#include "Utilities.h"

namespace ZV_UNIT_ID {

using plat::SettingValue;

class UtilitiesTest : public zvtest::DesktopFixture {};

TEST_F(UtilitiesTest, MediaTypesByExtension)
{
    // Case is ignored and only the last path component counts: "/dir.mp4/file" gives 4 because its
    // dot belongs to the directory. A leading dot (".mp3") starts a name rather than an extension,
    // and "trailing." has an empty one, so both fall to 4 like unknown types.
    const struct {
        const char* path;
        int type;
    } cases[] = {
        {"/a/b/clip.MOV", 1}, {"song.Mp3", 0}, {"x.zip", 4}, {"README", 4}, {"pic.JPEG", 2},
        {"notes.rtfd", 3}, {"/dir.mp4/file", 4}, {".mp3", 4}, {"a.tar.gz", 4}, {"voice.m4a", 0},
        {"page.HTM", 3}, {"trailing.", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.type, ZVMediaTypeForExtension(c.path));
    }
    EXPECT_TRUE(isVideo("a.divx"));
    EXPECT_TRUE(isImage("a.bmp"));
    EXPECT_FALSE(isImage("a.mov"));
}

// An entry is valid only when it is one address whole: text around an
// address used to pass and was mailed as typed.
TEST_F(UtilitiesTest, EmailPatternMatchesTheWholeEntry)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"ann@example.com", true},
        {"ann.b%x-y@mail.example.de", true},
        {"Write to ann.b%x-y@mail.example.de today", false},
        {"Bob Smith <bob@example.test>", false},
        {"<bob@example.test>", false},
        {" bob@example.test", false},
        {"bob@example.test, ann@example.test", false},
        {"ann@localhost", false},
        {"ann@example.c", false},
        {"@example.com", false},
        {"ann@example.museum", true},
        {"", false},
        {"ann@ex ample.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.valid, isValidEmail(c.text));
    }
}

TEST_F(UtilitiesTest, ForbiddenCharactersOfPackageNames)
{
    // A dot is refused only at either end of the name, so "my.package" passes. The empty name also
    // answers false, so false alone does not mean that a name can be used.
    const struct {
        const char* name;
        bool forbidden;
    } cases[] = {
        {".hidden", true}, {"name.", true}, {"a/b", true}, {"say \"hi\"", true}, {"my.package", false},
        {"a<b", true}, {"a>b", true}, {"a*b", true}, {"a?b", true}, {"a:b", true}, {"a\\b", true},
        {"a|b", true}, {"plain name", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.forbidden, containsForbiddenCharacter(c.name));
    }
}

TEST_F(UtilitiesTest, DemographicsAndAge)
{
    defaults->setValue("kCountry", SettingValue::text("DE"));
    defaults->setValue("kAge", SettingValue::text("1990"));
    // Country and age are not enough; the answer turns true only once the third value is there.
    EXPECT_FALSE(HaveDemoInfo());
    defaults->setValue("kSex", SettingValue::text("F"));
    EXPECT_TRUE(HaveDemoInfo());

    // Only years are compared, and the limit is 13: 2002 - 1990 = 12 is too young, 2003 - 1990 =
    // 13 is not. A missing, zero, non-numeric or future birth year counts as too young, so unknown
    // ages stay on the strict side.
    const struct {
        const char* age;   // nullptr: no value
        int year;
        bool notOldEnough;
    } cases[] = {
        {"1990", 2002, true}, {"1990", 2003, false}, {nullptr, 2026, true}, {"0", 2026, true},
        {"year", 2026, true}, {"2030", 2026, true}, {"1900", 2026, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age ? c.age : "(none)");
        defaults->setValue("kAge", c.age ? SettingValue::text(c.age) : SettingValue());
        facts.year = c.year;
        EXPECT_EQ(c.notOldEnough, NotOldEnough());
    }
}

TEST_F(UtilitiesTest, LogosAndIdentifiers)
{
    const struct {
        const char* level;   // nullptr: parameter missing
        const char* logo;
    } cases[] = {
        {"200", "logo_plus.png"}, {"300", "logo_pro.png"}, {"301", "logo_pro.png"},
        {"400", "logo_publisher.png"}, {"0", "ZelvoLogoBadge.png"}, {nullptr, "ZelvoLogoBadge.png"},
        {"100", "ZelvoLogoBadge.png"}, {"junk", "ZelvoLogoBadge.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(missing)");
        // Without this the missing row would still see the "0" of the row before it and would not
        // test an absent parameter.
        ci.subscriptionParams.clear();
        if (c.level)
            ci.subscriptionParams["brandLevel"] = c.level;
        EXPECT_EQ(c.logo, Utilities::getLogoImage());
    }
    const std::string a = Utilities::utilitiesGUID32();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{32}"))) << a;
    EXPECT_NE(a, Utilities::utilitiesGUID32());
}

TEST_F(UtilitiesTest, SecondCopyIsToldByTheLockNotByCounting)
{
    // Each copy sees the other; a third copy sees a running one as well,
    // where counting processes answered NO with three.
    EXPECT_FALSE(Utilities::isAppRunning());   // the first takes the lock
    // Both copies share the fixture's registry, which is how they find the lock already taken.
    plat::FakeSingleInstance second(registry), third(registry);
    plat::services().instance = &second;
    EXPECT_TRUE(Utilities::isAppRunning());
    plat::services().instance = &third;
    EXPECT_TRUE(Utilities::isAppRunning());
    std::vector<std::string> got;
    // The handler belongs to the first copy, which holds the lock. What the third forwards must
    // arrive there at once, as no loop is run before the check.
    instance->onArguments([&](const std::vector<std::string>& args) { got = args; });
    EXPECT_TRUE(third.forward({"zelvo:download?http://x/y.zelvo"}));
    EXPECT_EQ(std::vector<std::string>{"zelvo:download?http://x/y.zelvo"}, got);
}

TEST_F(UtilitiesTest, SystemFacts)
{
    facts.memoryBytes = 24ULL << 30;   // more than a 32-bit count holds
    EXPECT_EQ(24ULL << 30, SysInfo::physicalRamSizeInBytes());
    // The 24 GiB set above are still in the fake, so the 0 comes from the flag alone.
    facts.memoryKnown = false;
    EXPECT_EQ(0u, SysInfo::physicalRamSizeInBytes());
    facts.clockHz = 2999999999ULL;
    // The division by a million cuts off and does not round: 2999.999 MHz is reported as 2999.
    EXPECT_EQ(2999u, SysInfo::processorClockSpeedInMHz());
    EXPECT_EQ("Non-PowerPC", SysInfo::powerPCTypeString());
    EXPECT_FALSE(SysInfo::isG5());
    facts.freeSpace["/data"] = 5ULL << 40;
    EXPECT_EQ(5ULL << 40, SysInfo::freeDiskSpace("/data"));
    EXPECT_EQ(0u, SysInfo::freeDiskSpace("/missing"));
    EXPECT_EQ(0u, SysInfo::freeDiskSpace(""));

    // The major number's decimal digits fill the high byte, and minor and patch take one hex digit
    // each: "10.4.9" gives 0x1049 and "6.1.0-18-amd64" gives 0x0610. Missing parts are 0, and text
    // without a leading number gives 0 as a whole.
    const struct {
        const char* release;
        unsigned version;
    } versions[] = {{"10.4.9", 0x1049}, {"6.1.0-18-amd64", 0x0610}, {"", 0}, {"x", 0}, {"5", 0x0500}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.release);
        EXPECT_EQ(v.version, SysInfo::versionFromRelease(v.release));
    }

    EXPECT_EQ(3600000000ULL, plat::PosixSystemFacts::clockFromCpuinfo("processor\t: 0\ncpu MHz\t\t: 3600.000\n"));
    EXPECT_EQ(0u, plat::PosixSystemFacts::clockFromCpuinfo("processor\t: 0\n"));
    // User, password and trailing slash are dropped, brackets are taken off an IPv6 host, and a
    // value without a port gets 8080. A scheme with no host after it counts as no proxy.
    const struct {
        const char* value;
        bool enabled;
        const char* host;
        int port;
    } proxies[] = {
        {"http://user:pw@proxy.lan:3128/", true, "proxy.lan", 3128}, {"proxy.lan", true, "proxy.lan", 8080},
        {"", false, "", 0}, {"http://[::1]:8000", true, "::1", 8000}, {"http://", false, "", 0},
    };
    for (const auto& p : proxies) {
        SCOPED_TRACE(p.value);
        const plat::ProxySettings s = plat::PosixSystemFacts::proxyFromEnvironmentValue(p.value);
        EXPECT_EQ(p.enabled, s.enabled);
        EXPECT_EQ(p.host, s.host);
        EXPECT_EQ(p.port, s.port);
    }

    // The machine itself: this one has more memory than 4 GiB would say.
    plat::PosixSystemFacts real;
    std::uint64_t bytes = 0;
    ASSERT_TRUE(real.physicalMemory(bytes));
    EXPECT_GT(bytes, 1ULL << 28);
    // bytes still holds the memory size here, so the result is asserted first; a failed call that
    // left it untouched would otherwise pass the next check.
    ASSERT_TRUE(real.freeDiskSpace(home, bytes));
    EXPECT_GT(bytes, 0u);
}

} // namespace ZV_UNIT_ID
