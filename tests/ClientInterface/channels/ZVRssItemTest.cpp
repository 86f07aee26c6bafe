// Finding package links in channel items: the edge table of the scanner,
// reading RSS and Atom items, and the channel test's verdicts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVRssItem.h"
#include "ZVStanza.h"

namespace ZV_UNIT_ID {

// A null queue gives an empty list, so a comparison through this helper cannot tell "no queue"
// from "empty queue". Order and duplicates are kept, which the tests below rely on.
std::vector<std::string> urlsOf(const boost::shared_ptr<ZVRssQueue>& q)
{
    std::vector<std::string> out;
    if (q)
        for (const auto& e : *q)
            out.push_back(e->url);
    return out;
}

// Runs the text scan alone, without an item around it. The scan appends to the queue it is handed,
// and "g" is only a filler guid that is not looked at here.
std::vector<std::string> packagesIn(const std::string& text)
{
    ZVRssQueue q;
    SearchBufForPackages(text, "g", q);
    std::vector<std::string> out;
    for (const auto& e : q)
        out.push_back(e->url);
    return out;
}

struct ScanCase {
    const char* text;
    std::vector<std::string> expected;
};

TEST(ZVRssItemScan, PackageUrlsInTextFollowTheEndingRules)
{
    // What follows the ending decides. A space, quote, comma, full stop, line break or the end of
    // the text closes the URL, while a further letter (".zelvox") or a "<" rejects it. A query is
    // kept up to its first full stop, so "?v=1.2" yields "?v=1". A ".zelvo" inside the host does
    // not count by itself, and a URL without the ending is not joined to a later one across a
    // space.
    const std::vector<ScanCase> cases = {
        {"Get it at http://h.example/a.zelvo. Enjoy", {"http://h.example/a.zelvo"}},
        {"http://h.example/a.zelvo", {"http://h.example/a.zelvo"}},
        {"https://h.example/a.zelvo, and more", {"https://h.example/a.zelvo"}},
        {"\"http://h.example/a.zelvo\"", {"http://h.example/a.zelvo"}},
        {"x\thttp://h.example/a.zelvo\r\n", {"http://h.example/a.zelvo"}},
        {"http://h.example/a.zelvo?id=3&k=ab9 next", {"http://h.example/a.zelvo?id=3&k=ab9"}},
        {"http://h.example/a.zelvo?id=3.", {"http://h.example/a.zelvo?id=3"}},
        {"http://h.example/a.zelvo?v=1.2", {"http://h.example/a.zelvo?v=1"}},
        {"http://h.example/a.zelvox", {}},
        {"<a href=x>http://h.example/a.zelvo</a>", {}},
        {"http://www.zelvo.com/a.html", {}},
        {"see http://www.zelvo.com/b.zelvo", {"http://www.zelvo.com/b.zelvo"}},
        {"http://a.example/1.zelvo http://b.example/2.zelvo", {"http://a.example/1.zelvo", "http://b.example/2.zelvo"}},
        {"http://site.example/page and http://b.example/2.zelvo", {"http://b.example/2.zelvo"}},
        {"no scheme here: a.zelvo", {}},
        {"http://h.example/a.zelvo.zelvo", {"http://h.example/a.zelvo.zelvo"}},
        {"", {}},
        {".zelvo", {}},
    };
    // The text is printed with a mismatch because the loop goes on after a failed row.
    for (const ScanCase& c : cases)
        EXPECT_EQ(c.expected, packagesIn(c.text)) << c.text;
}

TEST(ZVRssItemScan, PlainUrlsOfLinksAreTakenButDoNotCountAsPackages)
{
    ZVRssQueue q;
    // Unlike the package scan, this one passes over the https address. The comma and the last full
    // stop are left out of the URLs, but the query stays.
    SearchBufForUrls("http://a.example/x, then https://b.example/y and http://c.example/z?q=1.", "g", q);
    // Fatal on a mismatch, since the lines below index the queue.
    ASSERT_EQ(2u, q.size());
    EXPECT_EQ("http://a.example/x", q[0]->url);
    EXPECT_EQ("http://c.example/z?q=1", q[1]->url);
    EXPECT_EQ("g", q[0]->guid);
}

boost::shared_ptr<ZVStanza> parse(const std::string& xml)
{
    // A failed parse is recorded with a non-fatal check, because gtest's fatal ones cannot be used
    // in a function that returns a value.
    boost::shared_ptr<ZVStanza> s = ZVStanza::loadXMLSingle(xml.c_str(), false);
    EXPECT_TRUE(s) << xml;
    return s;
}

TEST(ZVRssItemScan, RssItemInScanOrderWithEnclosureTypeExact)
{
    // The first enclosure has no package ending and is taken for its type alone; the second
    // differs only in the type's letter case and is not. A padded length reads as 123, one that is
    // no number as 0. The empty link is dropped.
    const auto s = parse(
        "<item><title>T</title><guid>G1</guid>"
        "<enclosure url=\"http://e.example/get?id=7\" length=\" 123 \" type=\"application/x-zelvo\"/>"
        "<enclosure url=\"http://e.example/other\" length=\"x\" type=\"Application/X-Zelvo\"/>"
        "<description>also http://d.example/a.zelvo here</description>"
        "<content:encoded>http://c.example/c.zelvo</content:encoded>"
        "<link>http://page.example/</link><link></link><Bogus/></item>");
    ZVRssItem item;
    item.fromRssXml(*s);
    ASSERT_EQ(2u, item.enclosures.size());
    EXPECT_EQ(123u, item.enclosures[0]->length);
    EXPECT_EQ(0u, item.enclosures[1]->length);
    EXPECT_EQ(std::vector<std::string>{"http://page.example/"}, item.links);
    // Starts as the opposite of the expected answer, so the scan has to set it.
    bool found = false;
    const auto q = item.scanZelvos(&found);
    EXPECT_TRUE(found);
    EXPECT_EQ((std::vector<std::string>{"http://e.example/get?id=7", "http://d.example/a.zelvo",
                                        "http://c.example/c.zelvo", "http://page.example/"}),
              urlsOf(q));
    for (const auto& e : *q)
        EXPECT_EQ("G1", e->guid);
}

TEST(ZVRssItemScan, SameUrlTwiceInOneItemStaysTwice)
{
    // The type "x" is not the package type, so the enclosure counts through its URL's ending.
    const auto s = parse("<item><enclosure url=\"http://e.example/a.zelvo\" type=\"x\"/>"
                         "<description>http://e.example/a.zelvo</description></item>");
    ZVRssItem item;
    item.fromRssXml(*s);
    EXPECT_EQ((std::vector<std::string>{"http://e.example/a.zelvo", "http://e.example/a.zelvo"}),
              urlsOf(item.scanZelvos(nullptr)));
}

TEST(ZVRssItemScan, OnlyAWebPageLinkIsNoPackage)
{
    const auto s = parse("<item><link>http://page.example/post</link></item>");
    ZVRssItem item;
    item.fromRssXml(*s);
    bool found = true;
    // The page link is still queued; only the flag tells that no package was among the URLs.
    EXPECT_EQ(std::vector<std::string>{"http://page.example/post"}, urlsOf(item.scanZelvos(&found)));
    EXPECT_FALSE(found);
    ZVRssItem empty;
    // With nothing to offer, the scan returns a null queue, not an empty one.
    EXPECT_FALSE(empty.scanZelvos(&found));
}

TEST(ZVRssItemScan, AtomLinkComesFromHref)
{
    // The second link has no href, so it adds nothing even though its text is a package URL.
    const auto s = parse("<entry><title>A</title><link href=\"http://a.example/p.zelvo\">ignored</link>"
                         "<link>http://text.example/t.zelvo</link><summary>s</summary></entry>");
    ZVRssItem item;
    item.fromAtomXml(*s);
    EXPECT_EQ(std::vector<std::string>{"http://a.example/p.zelvo"}, item.links);
    EXPECT_EQ("s", item.description);
}

// The parser decodes entities once; a feed that means the text "&lt;" must
// not end up with "<" (that is how a URL could be smuggled past the rules).
TEST(ZVRssItemScan, EntitiesAreDecodedOnce)
{
    // One decoding turns "&amp;lt;" into "&lt;"; a second would make it "<". Text, description and
    // attribute values are each checked.
    const auto s = parse("<item><title>a &amp;lt; b</title>"
                         "<description>http://h.example/a.zelvo&amp;lt;x</description>"
                         "<enclosure url=\"http://h.example/q?a=1&amp;amp;b=2\" type=\"application/x-zelvo\"/>"
                         "</item>");
    ZVRssItem item;
    item.fromRssXml(*s);
    EXPECT_EQ("a &lt; b", item.title);
    EXPECT_EQ("http://h.example/a.zelvo&lt;x", item.description);
    EXPECT_EQ("http://h.example/q?a=1&amp;b=2", item.enclosures[0]->url);
}

TEST(ZVRssItemScan, ChannelTestVerdicts)
{
    struct Case {
        const char* doc;
        ZVResult expected;
    };
    // Tag names match in any letter case. A feed without items is still a feed and gets "no
    // packages", while an empty document or another root is a parse error, even when a package URL
    // stands in its text.
    const std::vector<Case> cases = {
        {"<rss><channel><item><link>http://x.example/a.zelvo</link></item></channel></rss>", ZV_RSS_TEST_HAS_ZELVOS},
        {"<RSS><Channel><Item><Link>http://x.example/page</Link></Item></Channel></RSS>", ZV_RSS_TEST_NO_ZELVOS},
        {"<rss><channel></channel></rss>", ZV_RSS_TEST_NO_ZELVOS},
        {"<feed><entry><link href=\"http://x.example/a.zelvo\"/></entry></feed>", ZV_RSS_TEST_HAS_ZELVOS},
        {"<Feed><entry><summary>nothing</summary></entry></Feed>", ZV_RSS_TEST_NO_ZELVOS},
        {"", ZV_RSS_TEST_PARSE_ERROR},
        {"<html><body><p>http://x.example/a.zelvo</p></body>", ZV_RSS_TEST_PARSE_ERROR},
        {"<other><item/></other>", ZV_RSS_TEST_PARSE_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ZVRssFeed_testBuf(c.doc)) << c.doc;
}

}  // namespace ZV_UNIT_ID
