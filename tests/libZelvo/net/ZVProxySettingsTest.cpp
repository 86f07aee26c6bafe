/*
 * Checks when ZVProxySettings reports a password, how its text form is built from host, port and
 * user, and that copying carries over each of the four fields.
 */
#include "ZVProxySettings.h"

#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

TEST(ZVProxySettingsTest, CredentialsAndTextForm)
{
    // hasPassword needs both a user and a password, but no host, while an empty host makes the
    // whole text empty. A password without a user still puts the @ in front, as in "@p:65535".
    const struct {
        const char* name;
        ZVProxySettings settings;
        bool hasPassword;
        std::string text;
    } cases[] = {
        {"none", ZVProxySettings(), false, ""},
        {"host only", ZVProxySettings("proxy.example", 8080, "", ""), false, "proxy.example:8080"},
        {"user and password", ZVProxySettings("proxy.example", 3128, "alice", "s3cret"), true,
         "alice@proxy.example:3128"},
        {"user, no password", ZVProxySettings("p", 1, "alice", ""), false, "alice@p:1"},
        {"password, no user", ZVProxySettings("p", 65535, "", "s3cret"), false, "@p:65535"},
        {"credentials without host", ZVProxySettings("", 8080, "alice", "s3cret"), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hasPassword, c.settings.hasPassword());
        EXPECT_EQ(c.text, c.settings.str());
        EXPECT_EQ(std::string::npos, c.settings.str().find("s3cret"));
    }
}

TEST(ZVProxySettingsTest, CopiesAllFields)
{
    const ZVProxySettings a("proxy.example", 3128, "alice", "pw");
    ZVProxySettings b(a);
    ZVProxySettings c;
    // Assigned after construction, so this goes through operator= and not the copy constructor
    // that b uses.
    c = a;
    for (const ZVProxySettings* s : {&b, &c}) {
        EXPECT_EQ("proxy.example", s->host);
        EXPECT_EQ(3128, s->port);
        EXPECT_EQ("alice", s->user);
        EXPECT_EQ("pw", s->password);
    }
    EXPECT_TRUE(ZVProxySettings::g_emptyString.empty());
}

}  // namespace ZV_UNIT_ID
