/*
 * Exercises the table of service addresses through its public calls: setting and looking up by
 * name, refusing URLs, copying into a caller's buffer, and checking that required services are
 * present. Each test builds its own table, so nothing carries over between them. Entries go in
 * through setAddressOf, which also serves to remove them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZVServiceAddresses.h"

namespace ZV_UNIT_ID {

TEST(ZVServiceAddresses, NamesIgnoreCaseAndEmptyAddressesRemove)
{
    ZVServiceAddresses t;
    t.setAddressOf("sessionstart", "https://a.test/s", "1");
    // Same service under another case, so this replaces both address and version instead of adding
    // a second entry.
    t.setAddressOf("SessionStart", "https://b.test/s", "2");
    EXPECT_TRUE(t.hasAddress("SESSIONSTART"));
    EXPECT_EQ("https://b.test/s", t.addressOf("sessionStart"));
    EXPECT_EQ("2", t.versionOf("sessionstart"));
    t.setAddressOf("SessionStart", "", "3");
    EXPECT_FALSE(t.hasAddress("SessionStart"));
    EXPECT_EQ("", t.addressOf("SessionStart"));
    EXPECT_EQ("", t.versionOf("SessionStart"));
    // Services the client does not expect work all the same.
    t.setAddressOf("RequestPackage", "http://c.test/r", "");
    EXPECT_EQ("http://c.test/r", t.addressOf("requestpackage"));
}

TEST(ZVServiceAddresses, OnlyWebAddressesAreTaken)
{
    ZVServiceAddresses t;
    const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "ftp://x.test/", "relative/path"};
    for (const char* a : refused) {
        SCOPED_TRACE(a);
        // A good address goes in first, so the check below shows that a refused one also drops the
        // old entry.
        t.setAddressOf("DStart", "https://old.test/d", "");
        t.setAddressOf("DStart", a, "");
        EXPECT_FALSE(t.hasAddress("DStart"));
    }
    t.setAddressOf("DStart", "HTTPS://upper.test/d", "");
    EXPECT_TRUE(t.hasAddress("DStart"));
    // The name itself is refused here, since the address is a valid https one.
    t.setAddressOf("unavailable", "https://x.test/", "");
    EXPECT_FALSE(t.hasAddress("unavailable"));
}

TEST(ZVServiceAddresses, CopiesIntoABufferAndReportsTheSize)
{
    ZVServiceAddresses t;
    const std::string a = "https://abcdefghij.test/123456"; // 30 characters
    ASSERT_EQ(30u, a.size());
    t.setAddressOf("Captcha", a, "");
    // An unknown name gives -1; a known one gives the size needed with the terminator, 30 + 1 =
    // 31, even with no buffer.
    EXPECT_EQ(-1, t.addressOf("Missing", nullptr, 0));
    EXPECT_EQ(31, t.addressOf("Captcha", nullptr, 0));
    char small[10];
    std::memset(small, 'z', sizeof(small));
    EXPECT_EQ(31, t.addressOf("Captcha", small, sizeof(small)));
    // Ten bytes hold nine characters and the terminator. The 'z' fill would show up if the
    // terminator were not written.
    EXPECT_EQ("https://a", std::string(small));
    char big[64];
    EXPECT_EQ(31, t.addressOf("captcha", big, sizeof(big)));
    EXPECT_EQ(a, std::string(big));
}

TEST(ZVServiceAddresses, CheckNeedsEveryRequiredService)
{
    ZVServiceAddresses t;
    int required = 0;
    for (const ZVServiceAddresses::Expected* e = ZVServiceAddresses::expectedServices; e->name; ++e) {
        if (e->required) {
            ++required;
            t.setAddressOf(e->name, "https://s.test/" + std::string(e->name), "");
        }
    }
    EXPECT_EQ(22, required);
    EXPECT_EQ(42, static_cast<int>(&ZVServiceAddresses::expectedServices[42] - ZVServiceAddresses::expectedServices));
    // Publish, PStart and PComplete missing are only logged.
    EXPECT_TRUE(t.checkAddresses());
    // Removing one required service is enough to fail the check that just passed.
    t.setAddressOf("LeaveZone", "", "");
    EXPECT_FALSE(t.checkAddresses());
}

} // namespace ZV_UNIT_ID
