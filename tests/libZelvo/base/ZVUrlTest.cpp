/*
 * Tests a URL class whose constructor takes a string and a default port, splits the string into
 * public fields, and whose getUrl joins them again. The bad inputs listed here have to fail inside
 * the constructor with ZVResultException, so no half-parsed object is left to use. mergeRedirect
 * changes an existing object in place from a redirect location, which may be a full URL, a path or
 * empty. The tables mostly compare the joined URL, since it shows scheme, host, port, path and
 * query at once.
 */
#include "ZVUrl.h"

#include <gtest/gtest.h>

#include "ZVResultException.h"

namespace ZV_UNIT_ID {

TEST(ZVUrlTest, RefusesBadUrls)
{
    // The first long entry has 7 + 1018 = 1025 characters, one over the accepted length. Ports 0
    // and 65536 lie just outside the accepted range. The sized std::string is needed to carry the
    // NUL, where a plain literal would end.
    const std::string cases[] = {
        "",
        "http://" + std::string(1025 - 7, 'a'),
        "hosta/path",
        "http:///x",
        "http://hosta:0/",
        "http://hosta:abc/",
        "http://hosta:65536/",
        "http://hosta:99999999999999999999/",
        "http://user:pw@/x",
        // A request line holds the path and query as they are: a CR LF
        // there would add a header of the URL author's choosing.
        "http://127.0.0.1:6969/announce\r\nX-Evil: injected",
        "http://127.0.0.1:6969/announce?a=1\r\nX-Evil: injected",
        "http://127.0.0.1:6969/announce?a=b c",
        "http://127.0.0.1:6969/a\nb",
        "http://127.0.0.1:6969/a\tb",
        "http://127.0.0.1:6969/a\x7f",
        std::string("http://127.0.0.1:6969/a\0b", 26),
        "http://host\r\nX: y/",
    };
    for (const std::string& u : cases) {
        SCOPED_TRACE(u.substr(0, 40));
        try {
            ZVUrl url(u, 80);
            ADD_FAILURE() << "accepted, port " << url.port;
        } catch (const ZVResultException& e) {
            EXPECT_EQ("Bad URL", e.message);
            EXPECT_EQ(ZV_FAILURE, e.result);
        }
    }
}

TEST(ZVUrlTest, SplitsParts)
{
    struct Case {
        std::string in;
        uint16_t def;
        std::string scheme, user, password, host;
        uint16_t port;
        std::string path, query, rebuilt;
    };
    // Only the first colon of the user part and the first question mark divide, so p:w and c?d
    // stay whole. Without a colon, the part before @ is dropped. The rebuilt URL leaves out user
    // and password, writes the port even when it is the default, and loses a question mark with
    // nothing after it.
    const Case cases[] = {
        {"http://us:p:w@hosta:8080/p?q", 80, "http://", "us", "p:w", "hosta", 8080, "/p", "q",
         "http://hosta:8080/p?q"},
        {"http://us@hosta/", 80, "http://", "", "", "hosta", 80, "/", "", "http://hosta:80/"},
        {"http://us:@hosta/", 80, "http://", "us", "", "hosta", 80, "/", "", "http://hosta:80/"},
        {"https://hosta", 443, "https://", "", "", "hosta", 443, "", "", "https://hosta:443"},
        {"http://hosta/a?b=1", 80, "http://", "", "", "hosta", 80, "/a", "b=1", "http://hosta:80/a?b=1"},
        {"http://hosta/a?", 80, "http://", "", "", "hosta", 80, "/a", "", "http://hosta:80/a"},
        {"http://hosta:65535/a/b?c?d", 80, "http://", "", "", "hosta", 65535, "/a/b", "c?d",
         "http://hosta:65535/a/b?c?d"},
        {"http://hosta:81x/", 80, "http://", "", "", "hosta", 81, "/", "", "http://hosta:81/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        ZVUrl u(c.in, c.def);
        EXPECT_EQ(c.scheme, u.scheme);
        EXPECT_EQ(c.user, u.user);
        EXPECT_EQ(c.password, u.password);
        EXPECT_EQ(c.host, u.host);
        EXPECT_EQ(c.port, u.port);
        EXPECT_EQ(c.path, u.path);
        EXPECT_EQ(c.query, u.query);
        EXPECT_EQ(c.rebuilt, u.getUrl());
        const ZVUrl copy(u);
        EXPECT_EQ(c.rebuilt, copy.getUrl());
    }
}

TEST(ZVUrlTest, AcceptsExactly1024Characters)
{
    // The prefix is 13 characters long, so 1011 letters fill the URL exactly to the limit.
    const std::string u = "http://hosta/" + std::string(1024 - 13, 'p');
    ASSERT_EQ(1024u, u.size());
    EXPECT_EQ(u.substr(13), ZVUrl(u, 80).path.substr(1));
}

TEST(ZVUrlTest, MergesRedirects)
{
    struct Case {
        const char* location;
        const char* want;
    };
    // A location without a path keeps the old path and query, as hostd shows. A relative one
    // replaces what follows the last slash, and ../ is joined without being resolved. The port
    // 99999 does not fit and gives way to the default 80.
    const Case cases[] = {
        // Another host or scheme: that server's port, or its scheme's default.
        {"http://hostb/new", "http://hostb:80/new"},
        {"http://hostb:81/new?y", "http://hostb:81/new?y"},
        {"//hostc/p", "http://hostc:80/p"},
        {"http://hostd", "http://hostd:80/dir/file?x=1"},
        {"https://hosta/s", "https://hosta:443/s"},
        {"https://hostb:8443/s", "https://hostb:8443/s"},
        {"http://hostb:99999/x", "http://hostb:80/x"},
        // Same server: the port stays.
        {"http://hosta/x", "http://hosta:8080/x"},
        {"/root", "http://hosta:8080/root"},
        {"other?z=2", "http://hosta:8080/dir/other?z=2"},
        {"../up", "http://hosta:8080/dir/../up"},
        {"", "http://hosta:8080/dir/file?x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        ZVUrl u("http://us:pw@hosta:8080/dir/file?x=1", 80);
        u.mergeRedirect(c.location);
        EXPECT_EQ(c.want, u.getUrl());
        EXPECT_EQ("us", u.user);
        EXPECT_EQ("pw", u.password);
    }
}

// A server's location becomes our next request line: its control
// characters and spaces are escaped in the path and query, refused in the host.
TEST(ZVUrlTest, RedirectsCannotInjectIntoTheRequestLine)
{
    ZVUrl url("http://a.example/x/y?q=1", 80);
    url.mergeRedirect("/new path\r\nX-Evil: 1?k=a b\n");
    EXPECT_EQ("/new%20path%0D%0AX-Evil:%201", url.path);
    EXPECT_EQ("k=a%20b%0A", url.query);
    EXPECT_TRUE(ZVUrl::isWireSafe(url.getUrl()));

    ZVUrl other("http://a.example/x", 80);
    EXPECT_THROW(other.mergeRedirect("http://b.example\r\nX-Evil: 1/"), ZVResultException);
}

TEST(ZVUrlTest, RelativeRedirectOnEmptyPathStartsAtRoot)
{
    // The path is empty here, with no slash to cut after, so the merge has to supply the leading
    // one.
    ZVUrl u("http://hosta", 80);
    u.mergeRedirect("x?y");
    EXPECT_EQ("http://hosta:80/x?y", u.getUrl());
}

}  // namespace ZV_UNIT_ID
