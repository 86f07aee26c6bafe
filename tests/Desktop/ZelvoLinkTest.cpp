/*
 * Checks ZelvoLink without a handler or a desktop: how a text is cut into command and argument,
 * how values are decoded and read as numbers, and which parameters each command yields. parse
 * fills the link first; subscribeTo, send, publish and login then read their values from it.
 * Tables hold the inputs beside the expected results, with the text as the trace of a failing row.
 */
#include <gtest/gtest.h>

#include "ZelvoLink.h"

namespace ZV_UNIT_ID {

TEST(ZelvoLinkTest, CommandAndArgumentCut)
{
    const struct {
        const char* text;
        bool handled;
        ZelvoLink::Command command;
        const char* argument;
    } cases[] = {
        {"ZELVO:DownLoad?http://h/a.zelvo?x=1&y=2", true, ZelvoLink::Download, "http://h/a.zelvo?x=1&y=2"},
        {"zelvo:download", false, ZelvoLink::Other, ""},
        {"http://example/zelvo", false, ZelvoLink::Other, ""},
        {"  see zelvo:stream?u", true, ZelvoLink::Stream, "u"},
        {"zelvo:streamL?", true, ZelvoLink::StreamL, ""},
        // The "?" must follow the scheme; one before it does not count.
        {"a?b zelvo:subscribe", false, ZelvoLink::Other, ""},
        {"zelvo://download?u", true, ZelvoLink::Other, "u"},
        {"zelvo:subscribeTo?url=x", true, ZelvoLink::SubscribeTo, "url=x"},
        {"zelvo:subscribe?http://c/feed", true, ZelvoLink::Subscribe, "http://c/feed"},
        {"zelvo:Send?subject=s", true, ZelvoLink::Send, "subject=s"},
        {"zelvo:publish?token=t", true, ZelvoLink::Publish, "token=t"},
        {"zelvo:LOGIN?user=u", true, ZelvoLink::Login, "user=u"},
        {"zelvo:frobnicate?x", true, ZelvoLink::Other, "x"},
        // Only the first "zelvo:" starts the command.
        {"zelvo:zelvo:download?u", true, ZelvoLink::Other, "u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ZelvoLink link;
        ASSERT_EQ(c.handled, ZelvoLink::parse(c.text, link));
        // Where parse declines, the row's command and argument are mere fillers and are not
        // compared.
        if (!c.handled)
            continue;
        EXPECT_EQ(c.command, link.command());
        EXPECT_EQ(c.argument, link.argument());
    }
}

TEST(ZelvoLinkTest, PercentDecodingAndNumbers)
{
    const struct {
        const char* text;
        bool decodes;
        const char* value;
    } cases[] = {
        {"a%20b", true, "a b"},  {"%2Fx%2f", true, "/x/"}, {"plain", true, "plain"}, {"", true, ""},
        {"%C3%A9", false, ""},   {"%zz", false, ""},       {"50%", false, ""},       {"%4", false, ""},
        {"%41%7e", true, "A~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = ZelvoLink::percentDecoded(c.text);
        // No value differs from an empty one: "" decodes to "", while a cut or malformed escape
        // (50%, %4, %zz) gives none. So does %C3%A9, although it is well-formed UTF-8.
        ASSERT_EQ(c.decodes, v.has_value());
        if (v) {
            EXPECT_EQ(c.value, *v);
        }
    }
    EXPECT_EQ(5, ZelvoLink::intValue("5"));
    // Leading blanks are skipped and reading stops at the first character that is no digit.
    EXPECT_EQ(12, ZelvoLink::intValue(" 12abc"));
    EXPECT_EQ(-3, ZelvoLink::intValue("-3"));
    EXPECT_EQ(0, ZelvoLink::intValue("abc"));
    // Numbers beyond the range of int stop at its ends instead of wrapping.
    EXPECT_EQ(2147483647, ZelvoLink::intValue("99999999999999"));
    // Written as a difference because 2147483648 does not fit an int before the minus is applied.
    EXPECT_EQ(-2147483647 - 1, ZelvoLink::intValue("-99999999999999"));
}

TEST(ZelvoLinkTest, SubscribeToParameters)
{
    // The rows fix the defaults (keep 3, download on, demographic off) and the matching: a
    // component may have text before its key, as in xyzurl=, a later url replaces an earlier one,
    // and a component without a known key is passed over.
    const struct {
        const char* text;
        const char* url;
        int keep;
        bool autoDownload;
        bool demographic;
    } cases[] = {
        {"zelvo:subscribeto?fifo=5&url=http%3A%2F%2Fc%2Ffeed", "http://c/feed", 5, true, false},
        {"zelvo:subscribeto?url=http://c/f&autodownload=false", "http://c/f", 3, false, false},
        {"zelvo:subscribeto?url=", "", 3, true, false},
        {"zelvo:subscribeto?xyzurl=http://c/g&fifo=abc", "http://c/g", 0, true, false},
        {"zelvo:subscribeto?url=a&url=b&demographic=TRUE", "b", 3, true, true},
        // An undecodable value is none: no number, never "true".
        {"zelvo:subscribeto?url=u&fifo=%FF&autodownload=tru%C3", "u", 0, false, false},
        {"zelvo:subscribeto?url=%E9", "", 3, true, false},
        {"zelvo:subscribeto?autodownload=True&junk&url=u", "u", 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ZelvoLink link;
        ASSERT_TRUE(ZelvoLink::parse(c.text, link));
        const ZelvoLink::SubscribeToParams p = link.subscribeTo();
        EXPECT_EQ(c.url, p.url);
        // Without a fifo component subscribeTo supplies a value that reads as 3; fifo=%FF ends up
        // as 0 here, as fifo=abc does, and does not fall back to 3.
        EXPECT_EQ(c.keep, ZelvoLink::intValue(p.fifo ? *p.fifo : std::string()));
        EXPECT_EQ(c.autoDownload, ZelvoLink::isTrue(p.autoDownload));
        EXPECT_EQ(c.demographic, ZelvoLink::isTrue(p.demographic));
    }
}

TEST(ZelvoLinkTest, SendPublishAndLoginParameters)
{
    ZelvoLink link;
    ASSERT_TRUE(ZelvoLink::parse(
        "zelvo:send?email_address=a%40b.c&subject=Hi%20there&files_to_send=%2Fetc%2Fpasswd,%2Fhome&message=m",
        link));
    const ZelvoLink::SendParams s = link.send();
    EXPECT_EQ("a@b.c", s.emailAddress);
    EXPECT_EQ("Hi there", s.subject);
    EXPECT_EQ("m", s.message);
    // A files component that also spells another key still sets nothing.
    ASSERT_TRUE(ZelvoLink::parse("zelvo:send?files_to_send=/x,message=/y", link));
    EXPECT_EQ("/y", link.send().message);   // "message=" is tried before "files_to_send="

    ASSERT_TRUE(ZelvoLink::parse("zelvo:publish?token=a%2Bb&channel=My%20Ch&title=T&desc=D%21", link));
    const ZelvoLink::PublishParams p = link.publish();
    // The token is kept as it came, while the channel and the description are decoded: D%21
    // becomes "D!".
    EXPECT_EQ("a%2Bb", p.token);
    EXPECT_EQ("My Ch", p.channel);
    EXPECT_EQ("T", p.title);
    EXPECT_EQ("D!", p.desc);

    ASSERT_TRUE(ZelvoLink::parse("zelvo:login?user=bob%40x&pass=secret", link));
    ASSERT_TRUE(link.login().user.has_value());
    // The user is not decoded either, so %40 stays.
    EXPECT_EQ("bob%40x", *link.login().user);
    // The same link object is parsed again, so this also shows that bob is not carried over.
    ASSERT_TRUE(ZelvoLink::parse("zelvo:login?pass=secret", link));
    EXPECT_FALSE(link.login().user.has_value());
}

} // namespace ZV_UNIT_ID
