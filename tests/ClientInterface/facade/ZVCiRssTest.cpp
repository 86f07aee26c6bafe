// Channels through the facade against a python server on 127.0.0.1: RSS and
// Atom documents, packages found, fetched one at a time and saved, an
// oversize chunked body, a 404, the loopback setting, the channel test, the
// subscription notices the test service receives and channels across a
// restart.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiChannels.h"
#include "ZVCiStateTestSupport.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVRssFeed.h"
#include "ZVRssItem.h"
#include "ZVRssSystem.h"
#include "ZVServiceSignIn.h"
#include "ZVStanza.h"
#include "ZVCoreTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvservicetest::field;

// Drives the facade's channels through a child python server and judges them from three records:
// the server's printed lines, the messages pumped into Seen entries, and the bodies logged by the
// test service. The tests add channels, pump with pumpChannels until the wanted count of messages
// is reached, then call waitLine so that the server's side is read in before it is checked. The
// last test leaves the facade out and compares the item scanner with feedparser on the same bytes.
// Message counts add up within one Seen list, so later steps expect totals and not differences.
class ChannelServer {
public:
    explicit ChannelServer(const fs::path& package) : port(0)
    {
        // When the process does not start, or its first line is not a port line, port stays 0. The
        // constructor cannot fail a test itself, so the tests check port before using url().
        if (!m_proc.start({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/channels/channel_server.py",
                           package.string()}))
            return;
        const std::string line = m_proc.readLine();
        // The number begins after the five characters "PORT ", so "PORT 8123" gives 8123.
        if (line.compare(0, 5, "PORT ") == 0)
            port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Lines until one equals line (kept); false when the server stopped.
    bool waitLine(const std::string& line)
    {
        for (;;) {
            // Kept lines are searched before reading, because the wanted line may have been read
            // during an earlier wait. Without this the call would block on output that has already
            // been consumed.
            for (const std::string& l : lines)
                if (l == line)
                    return true;
            const std::string l = m_proc.readLine(20000);
            // An empty line counts as the end of the server's output, whether it stopped or stayed
            // silent until the timeout.
            if (l.empty())
                return false;
            lines.push_back(l);
        }
    }
    // Paths requested so far, in order. It only filters lines that waitLine has read and does not
    // read from the server itself, so wait for a suitable line first.
    std::vector<std::string> gets() const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, 4, "GET ") == 0)
                out.push_back(l.substr(4));
        return out;
    }

    uint16_t port;
    // The server's output in the order it was printed, with GET and DONE lines mixed. That order
    // is what shows whether two fetches overlapped.
    std::vector<std::string> lines;

private:
    zvtest::ChildProcess m_proc;
};

// One channel message copied out of the queue. The url stays empty for an unsubscribe, and path is
// filled only for a saved package.
struct Seen {
    int32_t type;
    ZVResult result;
    std::string url;
    std::string path;
};

// Pumps the facade until pred holds over what the channels announced.
template <class Pred>
bool pumpChannels(ZVCi* ci, std::vector<Seen>& seen, Pred pred)
{
    return zvtest::waitUntil(
        [&] {
            ZVCoreMsg* m = nullptr;
            // The zero wait drains whatever is queued and then lets pred decide. Since pred runs
            // only after a full drain, it sees every message that was ready in that round.
            while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
                // The strings are copied into s here because the message, with its parameters, is
                // destroyed at the end of the round.
                Seen s{m->type, m->result, "", ""};
                if (m->type == ZV_XMPP_RSS_NEW_ZELVO) {
                    const auto* p = ZVCoreMsg_params<XMPPRssNewZelvoParams>(m);
                    s.url = p->url;
                    s.path = p->filePath;
                } else if (m->type == ZV_XMPP_RSS_GET_FAILED) {
                    s.url = ZVCoreMsg_params<XMPPRssGetFailedParams>(m)->url;
                } else if (m->type == ZV_XMPP_RSSUPDATE) {
                    s.url = ZVCoreMsg_params<XMPPRssUpdateParams>(m)->givenUrl;
                }
                // Other message types are drained too but not recorded, so a test that needs a new
                // type must add it here as well as read its parameters above.
                if (m->type == ZV_XMPP_RSS_NEW_ZELVO || m->type == ZV_XMPP_RSS_GET_FAILED ||
                    m->type == ZV_XMPP_RSSUPDATE || m->type == ZV_XMPP_RSS_UNSUBSCRIBED)
                    seen.push_back(s);
                ZVCoreMsg_destroy(m);
            }
            return pred();
        },
        30000);
}

size_t countOf(const std::vector<Seen>& seen, int32_t type)
{
    size_t n = 0;
    for (const Seen& s : seen)
        n += s.type == type ? 1 : 0;
    return n;
}

// Two facades are opened one after the other on the same data directory, while the channel server
// and the test service live through both. What the second one knows about the channels therefore
// comes from the first one's saved state.
TEST(ZVCiRss, ChannelsFetchSaveRefuseAndSurviveARestart)
{
    zvtest::ScratchDir dir;
    const zvtest::MadePackage pkg = zvtest::makePackageOf(dir.path() / "src", L"pkg", {{L"a.txt", "hello"}});
    ChannelServer server(pkg.packageFile);
    ASSERT_NE(0, server.port);
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    zvservicetest::ServiceSession session(service);
    const fs::path data = dir.path() / "data";
    {
        zvstatetest::CiOver c(data);
        ASSERT_EQ(ZV_OK, c.result);
        ASSERT_TRUE(session.signIn(c.ci, {"Subscribe", "Unsubscribe"}));
        std::vector<Seen> seen;

        // Loopback is refused unless the setting allows it: no request is made.
        ZVRssFeed* refused = c.ci->rssAddFeed(server.url("/atom.xml?refused"), -1);
        // A refused channel is still returned as an object, only it is not reading. The cancel
        // below drops it again, which is why the restart later finds two channels and not three.
        ASSERT_NE(nullptr, refused);
        EXPECT_FALSE(refused->reading());
        EXPECT_EQ(ZV_RSS_TEST_CONNECT_ERROR, c.ci->rssTestFeed(server.url("/rss.xml"), 20000));
        c.ci->rssCancelFeed(server.url("/atom.xml?refused"));
        c.ci->channels().setAllowLoopback(true);

        // Three outcomes are told apart: a channel document with packages, an answer that is no
        // channel document (the package itself), and a page that cannot be had, which shares its
        // code with the refused loopback address.
        EXPECT_EQ(ZV_RSS_TEST_HAS_ZELVOS, c.ci->rssTestFeed(server.url("/rss.xml"), 20000));
        EXPECT_EQ(ZV_RSS_TEST_PARSE_ERROR, c.ci->rssTestFeed(server.url("/pkg/a.zelvo"), 20000));
        EXPECT_EQ(ZV_RSS_TEST_CONNECT_ERROR, c.ci->rssTestFeed(server.url("/missing"), 20000));

        // RSS, everything fetched: packages saved, the oversize chunked body
        // and the 404 fail, and reading goes on with the next link.
        ASSERT_NE(nullptr, c.ci->rssAddFeed(server.url("/rss.xml"), -1));
        // A URL that is already listed gives null, even when the second call asks for another
        // allowance.
        EXPECT_EQ(nullptr, c.ci->rssAddFeed(server.url("/rss.xml"), 2));
        // The document's five links end as three saved packages and two failures. Counting both
        // kinds ends the wait when the whole channel has been worked through, whichever links
        // failed.
        ASSERT_TRUE(pumpChannels(c.ci, seen, [&] {
            return countOf(seen, ZV_XMPP_RSS_NEW_ZELVO) + countOf(seen, ZV_XMPP_RSS_GET_FAILED) == 5;
        }));
        // Besides confirming the last fetch, this wait reads in the server's lines that the checks
        // below go through.
        ASSERT_TRUE(server.waitLine("DONE /pkg/b.zelvo"));
        // The refused channel never reached the server: the first request is the test's.
        ASSERT_FALSE(server.gets().empty());
        EXPECT_EQ("/rss.xml", server.gets()[0]);
        // One at a time: every fetch starts after the previous one ended.
        std::vector<std::string> fetchOrder;
        // For each package request, the lines after it are followed up to its own DONE. After "GET
        // /slow.zelvo", for example, a "GET /pkg/b.zelvo" that comes before "DONE /slow.zelvo" is
        // an overlap and fails the test.
        for (size_t i = 0; i < server.lines.size(); ++i) {
            const std::string& l = server.lines[i];
            if (l.compare(0, 4, "GET ") != 0 || l.find(".zelvo") == std::string::npos)
                continue;
            fetchOrder.push_back(l.substr(4));
            if (l != "GET /big.zelvo")  // abandoned: the server may still be writing
                for (size_t j = i + 1; j < server.lines.size(); ++j) {
                    if (server.lines[j] == "DONE " + l.substr(4))
                        break;
                    EXPECT_NE(0u, server.lines[j].compare(0, 4, "GET ")) << "overlaps " << l;
                }
        }
        // Only the last five requests are compared, because the channel test above already asked
        // for /pkg/a.zelvo once and that request is in the list too.
        EXPECT_EQ((std::vector<std::string>{"/pkg/a.zelvo", "/big.zelvo", "/missing.zelvo", "/slow.zelvo",
                                            "/pkg/b.zelvo"}),
                  std::vector<std::string>(fetchOrder.end() - 5, fetchOrder.end()));
        ASSERT_EQ(1u, countOf(seen, ZV_XMPP_RSSUPDATE));
        EXPECT_EQ(3u, countOf(seen, ZV_XMPP_RSS_NEW_ZELVO));
        for (const Seen& s : seen) {
            if (s.type == ZV_XMPP_RSS_GET_FAILED) {
                EXPECT_TRUE(s.url == server.url("/big.zelvo") || s.url == server.url("/missing.zelvo")) << s.url;
            }
            if (s.type == ZV_XMPP_RSS_NEW_ZELVO) {
                EXPECT_EQ("package.zelvo", fs::path(s.path).filename().string());
                // Going up two levels from the file must lead to data/rss, so a package is stored
                // as rss, one folder of its own, then package.zelvo. With a separate folder the
                // fixed file name cannot collide between links.
                EXPECT_EQ(fs::path(data / "rss"), fs::path(s.path).parent_path().parent_path());
                EXPECT_EQ(zvtest::readFile(pkg.packageFile), zvtest::readFile(s.path));
            }
        }
        // Nothing may be written under this name, neither in the data directory nor one level
        // above it.
        EXPECT_FALSE(fs::exists(data / "evil.zelvo"));
        EXPECT_FALSE(fs::exists(dir.path() / "evil.zelvo"));

        // Atom with an allowance of one: only the first link is fetched.
        ASSERT_NE(nullptr, c.ci->rssAddFeed(server.url("/atom.xml"), 1));
        // The list still holds the three packages of the first channel, so the fourth one is the
        // single fetch the allowance of one permits.
        ASSERT_TRUE(pumpChannels(c.ci, seen, [&] { return countOf(seen, ZV_XMPP_RSS_NEW_ZELVO) == 4; }));
        ASSERT_TRUE(server.waitLine("DONE /pkg/c.zelvo"));
        // Both links are remembered although one was fetched: the allowance limits fetching, not
        // what counts as known.
        EXPECT_EQ(2u, c.ci->rssGetFeedInfo(server.url("/atom.xml"))->knownLinks().size());
        EXPECT_EQ(1, c.ci->rssGetFeedFifo(server.url("/atom.xml")));
        // An unlisted channel answers -1, the same value that was passed above to fetch
        // everything, so the result alone does not tell the two apart.
        EXPECT_EQ(-1, c.ci->rssGetFeedFifo(server.url("/nothing.xml")));

        // One Subscribe per first read, as the service received it.
        ASSERT_TRUE(service.waitReceived("/services/Subscribe", 2));
        const std::vector<std::string> subscribes = service.received("/services/Subscribe");
        // Neither the refused channel nor the repeated add produced a notice, which leaves one for
        // each of the two channels that were read.
        ASSERT_EQ(2u, subscribes.size());
        const std::string first = field(subscribes[0], "body");
        EXPECT_NE(std::string::npos, first.find("<rssURL>" + server.url("/rss.xml") + "</rssURL>")) << first;
        EXPECT_NE(std::string::npos, first.find("<rssTitle>Loop &amp; Co</rssTitle>")) << first;
        EXPECT_NE(std::string::npos, first.find("<rssLink>" + server.url("/") + "</rssLink>")) << first;
        const size_t id = first.find("<subscriptionId>");
        ASSERT_NE(std::string::npos, id);
        // The opening tag is 16 characters long, so a closing tag found 16 + 32 characters after
        // its start means that the id has exactly 32 characters.
        EXPECT_EQ(first.find("</subscriptionId>"), id + 16 + 32) << first;
        EXPECT_NE(std::string::npos,
                  field(subscribes[1], "body").find("<rssURL>" + server.url("/atom.xml") + "</rssURL>"));
        c.ci->shutdown();
    }
    // Restarted: the channels and their known links are back and nothing is
    // fetched again.
    const size_t before = server.gets().size();
    {
        zvstatetest::CiOver c(data);
        ASSERT_EQ(ZV_OK, c.result);
        ASSERT_TRUE(session.signIn(c.ci, {"Subscribe", "Unsubscribe"}));
        // Set again on the new facade before anything is asked of it; the test does not rely on
        // the setting being saved.
        c.ci->channels().setAllowLoopback(true);
        ZVRssSystem* list = c.ci->getRssSystemInfo();
        ASSERT_EQ(2u, list->feedCount());
        ZVRssFeed* rss = c.ci->rssGetFeedInfo(server.url("/rss.xml"));
        ASSERT_NE(nullptr, rss);
        // The two links whose fetch failed are among the five known ones, so a restart does not
        // try them again.
        EXPECT_EQ(5u, rss->knownLinks().size());
        EXPECT_EQ(2u, list->subscribedFeedCount());
        c.ci->rssCancelFeed(server.url("/atom.xml"));
        std::vector<Seen> seen;
        ASSERT_TRUE(pumpChannels(c.ci, seen, [&] { return countOf(seen, ZV_XMPP_RSS_UNSUBSCRIBED) == 1; }));
        // The channel removed before its first read (the refused one) sent
        // none; this one sends its Unsubscribe.
        ASSERT_TRUE(service.waitReceived("/services/Unsubscribe", 1));
        const std::vector<std::string> unsubscribes = service.received("/services/Unsubscribe");
        ASSERT_EQ(1u, unsubscribes.size());
        const std::string body = field(unsubscribes[0], "body");
        EXPECT_NE(std::string::npos, body.find("<rssURL>" + server.url("/atom.xml") + "</rssURL>")) << body;
        EXPECT_NE(std::string::npos, body.find("<rssTitle>Atom</rssTitle>")) << body;
        const std::string subscribedId = field(service.received("/services/Subscribe")[1], "body");
        // Cuts out the whole element: 16 characters of opening tag, 32 of id and 17 of closing
        // tag, 65 in all. The Unsubscribe must carry the same id as the Subscribe sent before the
        // restart.
        const std::string idText = subscribedId.substr(subscribedId.find("<subscriptionId>"), 16 + 32 + 17);
        EXPECT_NE(std::string::npos, body.find(idText)) << body;
    }
    EXPECT_EQ(before, server.gets().size());
    // Still the two from the first run: a restored channel that was already subscribed is not
    // announced a second time.
    EXPECT_EQ(2u, service.received("/services/Subscribe").size());
}

// A channel subscribed and dropped while signed out: the service would drop
// both notices without a session, so they wait for the sign-in and then
// arrive in the order they were made.
TEST(ZVCiRss, NoticesMadeSignedOutReachTheServiceAtSignIn)
{
    zvtest::ScratchDir dir;
    const zvtest::MadePackage pkg = zvtest::makePackageOf(dir.path() / "src", L"pkg", {{L"a.txt", "hello"}});
    ChannelServer server(pkg.packageFile);
    ASSERT_NE(0, server.port);
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    zvservicetest::ServiceSession session(service);
    zvstatetest::CiOver c(dir.path() / "data");
    ASSERT_EQ(ZV_OK, c.result);
    // The test means something only while signed out, so this is checked before a channel is
    // added.
    ASSERT_FALSE(c.ci->isLoggedIn());
    c.ci->channels().setAllowLoopback(true);
    std::vector<Seen> seen;
    ASSERT_NE(nullptr, c.ci->rssAddFeed(server.url("/atom.xml"), 1));
    // The cancel has to wait for the first read, because a channel dropped before it was read
    // sends no notices at all.
    ASSERT_TRUE(pumpChannels(c.ci, seen, [&] { return countOf(seen, ZV_XMPP_RSSUPDATE) == 1; }));
    c.ci->rssCancelFeed(server.url("/atom.xml"));
    ASSERT_TRUE(pumpChannels(c.ci, seen, [&] { return countOf(seen, ZV_XMPP_RSS_UNSUBSCRIBED) == 1; }));
    EXPECT_TRUE(service.received("/services/Subscribe").empty());

    ASSERT_TRUE(session.signIn(c.ci, {"Subscribe", "Unsubscribe"}));
    ASSERT_TRUE(service.waitReceived("/services/Subscribe", 1));
    ASSERT_TRUE(service.waitReceived("/services/Unsubscribe", 1));
    const std::vector<std::string> subscribes = service.received("/services/Subscribe");
    ASSERT_EQ(1u, subscribes.size());
    const std::string subscribed = field(subscribes[0], "body");
    const std::string unsubscribed = field(service.received("/services/Unsubscribe")[0], "body");
    EXPECT_NE(std::string::npos, subscribed.find("<rssURL>" + server.url("/atom.xml") + "</rssURL>")) << subscribed;
    EXPECT_NE(std::string::npos, subscribed.find("<rssTitle>Atom</rssTitle>")) << subscribed;
    const size_t at = subscribed.find("<subscriptionId>");
    ASSERT_NE(std::string::npos, at);
    // Both notices must name the same subscription, compared as the 65 characters of the whole id
    // element.
    EXPECT_NE(std::string::npos, unsubscribed.find(subscribed.substr(at, 16 + 32 + 17))) << unsubscribed;
    c.ci->shutdown();
}

// Per item in document order: the package links the scanner finds (sorted,
// without repeats); the plain page URLs it falls back on are no packages.
std::vector<std::vector<std::string> > scannedPackageLinks(const std::string& doc)
{
    std::vector<std::vector<std::string> > out;
    const boost::shared_ptr<ZVStanza> root = ZVStanza::loadXMLSingle(doc.c_str(), false);
    if (!root)
        return out;
    // Atom keeps its entries directly under the root "feed", while RSS keeps its items inside a
    // "channel" element. A document with neither gives an empty list.
    const bool atom = root->tagMatches("feed");
    const ZVStanza* holder = atom ? root.get() : root->findStanza("channel");
    if (holder == nullptr)
        return out;
    for (const boost::shared_ptr<ZVStanza>& child : holder->children) {
        if (!child->tagMatches(atom ? "entry" : "item"))
            continue;
        ZVRssItem item;
        if (atom)
            item.fromAtomXml(*child);
        else
            item.fromRssXml(*child);
        std::vector<std::string> links;
        bool found = false;
        const boost::shared_ptr<ZVRssQueue> q = item.scanZelvos(&found);
        if (q && found)
            for (const auto& e : *q) {
                // An enclosure's declared type makes a link a package even if its address lacks
                // ".zelvo"; without such a type the address has to contain it.
                bool typed = false;
                for (const auto& enc : item.enclosures)
                    typed = typed || (enc->url == e->url && enc->type == "application/x-zelvo");
                if (typed || e->url.find(".zelvo") != std::string::npos)
                    links.push_back(e->url);
            }
        // The sort has to come first, since unique removes only neighbouring repeats. It also puts
        // the links in a fixed order for the comparison.
        std::sort(links.begin(), links.end());
        links.erase(std::unique(links.begin(), links.end()), links.end());
        // An item without packages still adds an empty list, which keeps the positions in step
        // with feedparser's items.
        out.push_back(links);
    }
    return out;
}

// The same per-item lists as feedparser reads the document (feed_links.py);
// *doc gets the bytes it parsed.
std::vector<std::vector<std::string> > feedparserPackageLinks(const std::string& source, std::string* doc)
{
    std::vector<std::vector<std::string> > out;
    const std::string copy = zvtest::makeTempFile();
    // Source and copy are put between single quotes for the shell, so neither may contain one.
    const zvtest::CommandResult r =
        zvtest::runCommand("/usr/bin/python3 " + std::string(ZV_TEST_DATA_DIR) + "/channels/feed_links.py '" +
                           source + "' '" + copy + "'");
    *doc = zvtest::readWholeFile(copy);
    std::remove(copy.c_str());
    EXPECT_EQ(0, r.exitCode) << source << ": feedparser found no channel (or python3-feedparser is missing)";
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string f;
        while (std::getline(in, f, '\t'))
            fields.push_back(f);
        // An item arrives as the word ITEM followed by its links, separated by tabs: ITEM, x, y
        // becomes {x, y}, and ITEM alone becomes an empty list. The links are not sorted here, so
        // the script has to print them in the order the scanner side produces.
        if (fields.empty() || fields[0] != "ITEM")
            continue;
        out.emplace_back(fields.begin() + 1, fields.end());
    }
    return out;
}

TEST(ZVCiRss, ScannerAgreesWithFeedparserOnThePackageLinks)
{
    zvtest::ScratchDir dir;
    const zvtest::MadePackage pkg = zvtest::makePackageOf(dir.path() / "src", L"pkg", {{L"a.txt", "hello"}});
    ChannelServer server(pkg.packageFile);
    ASSERT_NE(0, server.port);
    const std::string data = std::string(ZV_TEST_DATA_DIR) + "/channels/";
    for (const std::string& source : {server.url("/rss.xml"), server.url("/atom.xml"), data + "crosscheck-rss.xml",
                                      data + "crosscheck-atom.xml"}) {
        SCOPED_TRACE(source);
        std::string doc;
        const std::vector<std::vector<std::string> > theirs = feedparserPackageLinks(source, &doc);
        // Two empty results would agree without comparing anything, so feedparser must have found
        // at least one item.
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(theirs, scannedPackageLinks(doc));
    }
}

}  // namespace ZV_UNIT_ID
