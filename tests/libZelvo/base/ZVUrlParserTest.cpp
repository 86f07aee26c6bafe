/*
 * Checks how ZVUrlParser cuts a byte range into scheme, authority, host, port, user, path,
 * parameters and fragment, and how many bytes it reports as used. Parsing ends at the first white
 * space after the URL, so a URL can be taken from the front of an HTTP request line. The escapes
 * are decoded after the cutting, so an encoded delimiter ends up as data. The last tests cover
 * copying, the two parameter helpers and very long input.
 */
#include "ZVUrlParser.h"

#include <gtest/gtest.h>

#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

// The consumed count is optional; a null pointer means the caller does not want it.
ZVUrlParser parse(const std::string& text, unsigned long* consumed = 0)
{
    return ZVUrlParser(ZVByteRange(text), consumed);
}

typedef std::map<std::string, std::string> Params;

} // namespace

TEST(ZVUrlParserTest, SplitsAFullUrl)
{
    unsigned long used = 0;
    const std::string text = "rtmp://127.0.0.1:60513/stream/a%20b?x=1&y=&&z#top";
    const ZVUrlParser u = parse(text, &used);
    EXPECT_EQ("rtmp", u.scheme);
    EXPECT_EQ("127.0.0.1:60513", u.authority);
    EXPECT_EQ("127.0.0.1", u.host);
    EXPECT_EQ(60513, u.port);
    EXPECT_EQ("", u.user);
    EXPECT_EQ("/stream/a b", u.path);
    // The empty piece between the two & is skipped, while "z" without "=" is stored with an empty
    // value. That is why paramStr() below writes it back as "z=".
    EXPECT_EQ((Params{{"x", "1"}, {"y", ""}, {"z", ""}}), u.params);
    EXPECT_EQ("top", u.fragment);
    EXPECT_EQ("?x=1&y=&z=", u.paramStr());
    EXPECT_EQ(text.size(), used);
    EXPECT_EQ("1", u.lookupParam("x"));
    // A parameter that is present but empty and one that is absent give the same answer; only
    // params can tell them apart.
    EXPECT_EQ("", u.lookupParam("y"));
    EXPECT_EQ("", u.lookupParam("absent"));
}

TEST(ZVUrlParserTest, StopsAtWhiteSpaceAndCountsWhatItUsed)
{
    struct Case {
        std::string text;
        std::string path;
        unsigned long used;
    };
    // The count includes leading white space but not the blank that ends the URL: "  /a b" uses 2
    // + 2 = 4 bytes. The fragment counts too, so "/p#frag" gives 7.
    const Case cases[] = {
        {"/stream?x=1 HTTP/1.1", "/stream", 11},
        {"  /a b", "/a", 4},
        {"\t/a\r\nHost: x", "/a", 3},
        {"/p#frag ment", "/p", 7},
        {"   ", "", 3},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a value no case expects, so the parser must store a count even for empty text.
        unsigned long used = 99;
        const ZVUrlParser u = parse(c.text, &used);
        EXPECT_EQ(c.path, u.path);
        EXPECT_EQ(c.used, used);
    }
    const ZVUrlParser u = parse("/stream?x=1 HTTP/1.1");
    EXPECT_EQ((Params{{"x", "1"}}), u.params);
}

TEST(ZVUrlParserTest, ParsesQueryParameters)
{
    struct Case {
        std::string query;
        Params want;
    };
    // The last of several equal names wins, a pair without a name is dropped, and only the first
    // "=" separates. Splitting comes before decoding, so the %26 in "k=v%26w" becomes part of the
    // value and does not start a new pair.
    const Case cases[] = {
        {"a=1&a=2", {{"a", "2"}}},
        {"=x", {}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a=%41%2", {{"a", "A%2"}}},
        {"a=1+2", {{"a", "1+2"}}},
        {"&&&a", {{"a", ""}}},
        {"a&&&b=2&", {{"a", ""}, {"b", "2"}}},
        {"%41%42=%3d", {{"AB", "="}}},
        {"k=v%26w&x=%20", {{"k", "v&w"}, {"x", " "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(c.want, parse("/p?" + c.query).params);
    }
}

TEST(ZVUrlParserTest, SplitsTheAuthority)
{
    struct Case {
        std::string authority;
        std::string user, host;
        uint16_t port;
    };
    // A port has to fit 16 bits: 65535 is kept, while 99999 gives 0 and not the 34463 that cutting
    // off the high bits would leave. The very long digit string also gives 0, and leading zeros do
    // not matter.
    const Case cases[] = {
        {"joe@127.0.0.1:80", "joe", "127.0.0.1", 80},
        {"joe:pass@127.0.0.1:80", "", "joe", 0},
        {"hosta:99999", "", "hosta", 0},
        {"hosta:65535", "", "hosta", 65535},
        {"hosta:00080", "", "hosta", 80},
        {"hosta:", "", "hosta", 0},
        {"hosta:123456789012345678901234567890", "", "hosta", 0},
        {"hosta", "", "hosta", 0},
        {"@hosta:1", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authority);
        const ZVUrlParser u = parse("http://" + c.authority + "/x");
        // The authority is kept as written even where no host, user or port could be taken from
        // it.
        EXPECT_EQ(c.authority, u.authority);
        EXPECT_EQ(c.user, u.user);
        EXPECT_EQ(c.host, u.host);
        EXPECT_EQ(c.port, u.port);
        EXPECT_EQ("/x", u.path);
    }
}

// Without "//" there is no authority, so the host and port stay unset and everything after the
// colon becomes the path, here without a leading slash.
TEST(ZVUrlParserTest, TextBeforeTheFirstColonIsASchemeWithoutSlashes)
{
    const ZVUrlParser u = parse("127.0.0.1:8080/x");
    EXPECT_EQ("127.0.0.1", u.scheme);
    EXPECT_EQ("", u.authority);
    EXPECT_EQ("", u.host);
    EXPECT_EQ(0, u.port);
    EXPECT_EQ("8080/x", u.path);
}

TEST(ZVUrlParserTest, EmptyTextGivesAnEmptyParser)
{
    // Not zero to begin with, so the check shows that the constructor wrote the count.
    unsigned long used = 7;
    const ZVUrlParser u(ZVByteRange(), &used);
    EXPECT_EQ(0u, used);
    EXPECT_TRUE(u.scheme.empty() && u.authority.empty() && u.path.empty() && u.fragment.empty() &&
                u.host.empty() && u.user.empty() && u.params.empty());
    EXPECT_EQ(0, u.port);
    EXPECT_EQ("", u.paramStr());
}

// Puts a bad escape in the path, the fragment, a parameter name and a parameter value in turn.
// Each one makes the constructor throw, so a caller gets no half-filled parser and must be ready
// to catch.
TEST(ZVUrlParserTest, BadEscapesThrow)
{
    const std::string cases[] = {
        "/a%zz", "/a#%g0", "/a?%zz=1", "/a?k=%0z", "/a?x=1&%%%=2",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        try {
            parse(c);
            ADD_FAILURE() << "accepted";
        } catch (const ZVResultException& e) {
            EXPECT_EQ("unexpected character", e.message);
            EXPECT_EQ(ZV_FAILURE, e.result);
        }
    }
    // A "%" too close to the end to hold two digits is kept as it is.
    EXPECT_EQ("/a%2", parse("/a%2").path);
    EXPECT_EQ("/a%", parse("/a%").path);
}

TEST(ZVUrlParserTest, ParamStrEncodesAndRoundTrips)
{
    const ZVUrlParser u = parse("/p?b=x%2Fy%20z&a=&c%26d=%C3%A9");
    // The output is in the order of the map, so a comes before b although the input had b first.
    // The decoded / and & are encoded again; a bare & in the name "c&d" would split it in two when
    // read back.
    EXPECT_EQ("?a=&b=x%2Fy%20z&c%26d=%C3%A9", u.paramStr());
    const ZVUrlParser again = parse("/p" + u.paramStr());
    EXPECT_EQ(u.params, again.params);
}

// Covers both the copy constructor and assignment; c starts as an empty parser, so each field
// checked must have been overwritten.
TEST(ZVUrlParserTest, CopiesEveryField)
{
    const ZVUrlParser a = parse("http://u@h:81/p?q=1#f");
    ZVUrlParser b(a);
    ZVUrlParser c = parse("");
    c = a;
    for (const ZVUrlParser* u : {&b, &c}) {
        EXPECT_EQ("http", u->scheme);
        EXPECT_EQ("u@h:81", u->authority);
        EXPECT_EQ("/p", u->path);
        EXPECT_EQ((Params{{"q", "1"}}), u->params);
        EXPECT_EQ("f", u->fragment);
        EXPECT_EQ("h", u->host);
        EXPECT_EQ(81, u->port);
        EXPECT_EQ("u", u->user);
    }
}

TEST(ZVUrlParserTest, HelpersSplitAndStoreOneParameter)
{
    // Splits at the first "=" only, so the second one stays in the value.
    const std::pair<std::vector<char>, std::vector<char> > p = parseParam(ZVByteRange(std::string("k=v=w")));
    EXPECT_EQ(std::string("k"), std::string(p.first.begin(), p.first.end()));
    EXPECT_EQ(std::string("v=w"), std::string(p.second.begin(), p.second.end()));
    const std::pair<std::vector<char>, std::vector<char> > bare = parseParam(ZVByteRange(std::string("k")));
    EXPECT_TRUE(bare.second.empty());

    Params params;
    // An empty name stores nothing, which is how "=x" in a query disappears.
    addToDict(params, std::vector<char>(), std::vector<char>(1, 'x'));
    EXPECT_TRUE(params.empty());
    // Decoding happens on the way into the map: "a%20" is stored under "a" followed by a blank.
    addToDict(params, std::vector<char>{'a', '%', '2', '0'}, std::vector<char>{'1'});
    EXPECT_EQ((Params{{"a ", "1"}}), params);
}

TEST(ZVUrlParserTest, LongAndOddInputStaysLinear)
{
    // A query of many pairs and a path of control bytes: outside input that
    // must parse without the matcher giving up.
    std::string q = "/p?";
    for (int i = 0; i < 20000; ++i)
        q += "k" + std::to_string(i) + "=v&";
    const ZVUrlParser u = parse(q);
    // The text ends in "&", and the empty piece after it must not add an entry.
    EXPECT_EQ(20000u, u.params.size());
    EXPECT_EQ("v", u.lookupParam("k19999"));

    // The length 6 keeps the NUL and what follows it. None of these bytes is white space, so the
    // parser has to use all 100006 bytes and return them unchanged as the path.
    const std::string odd = std::string("/a\0b\x01\xff", 6) + std::string(100000, 'x');
    unsigned long used = 0;
    const ZVUrlParser o = parse(odd, &used);
    EXPECT_EQ(odd.size(), used);
    EXPECT_EQ(odd, o.path);
    // There is no colon anywhere, so the long run of letters must not be taken for a scheme.
    const ZVUrlParser longScheme = parse(std::string(100000, 's') + "/x");
    EXPECT_EQ("", longScheme.scheme);
}

}  // namespace ZV_UNIT_ID
