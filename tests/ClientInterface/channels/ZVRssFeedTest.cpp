// A channel and the channel list over requests that are answered by the test:
// the download allowance, known links, saving packages, failures, the saved
// form and the subscription notices.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVBuf.h"
#include "ZVCoreMsg.h"
#include "ZVHttpRequest.h"
#include "ZVHttpRequestTriggers.h"
#include "ZVNetAddr.h"
#include "ZVRssFeed.h"
#include "ZVRssSystem.h"
#include "ZVRuntime.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVCoreTestSupport.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

// Runs a channel and the channel list without a network. The rig's loader records each request a
// channel starts instead of sending it, and a test plays the server by answering a request by its
// position, which passes the result to the channel or the list. What the channel announces through
// its sink piles up in the rig, where the tests count and inspect it. A test usually has the first
// read started, answers it with a document and then answers the package fetches one by one. The
// last tests need no rig: they check which addresses and URLs a channel may reach.
int64_t nowPlusSeconds(int64_t s) { return static_cast<int64_t>(PR_Now()) + s * 1000000; }

// Every request a channel starts, never sent: the test answers it.
struct Rig {
    // The package is a real one because a fetched body that is no package file counts as a failed
    // fetch. The folder is only named here, not created.
    Rig()
    {
        package = zvtest::readFile(zvtest::makePackageOf(dir.path() / "src", L"pkg", {{L"a.txt", "hello"}}).packageFile);
        folder = dir.path() / "rss";
    }
    // The sink keeps the messages it is given, so they are freed here. Parameter pointers taken
    // from a posted message stay usable until then.
    ~Rig()
    {
        for (ZVCoreMsg* m : posted)
            ZVCoreMsg_destroy(m);
    }
    // The returned function holds a pointer to this rig, so the rig must be declared before any
    // channel using it and outlive it. The same goes for the sink.
    ZVRssFeed::Loader loader()
    {
        return [this](ZVRssFeed* feed, const std::string& url) {
            boost::shared_ptr<ZVHttpRequest> r(new ZVHttpRequest(feed, static_cast<ZVHttpRequestType>(4), url, queue,
                                                                 nullptr, new ZVHttpRequestTriggers(), 1));
            requests.push_back(r);
            urls.push_back(url);
            return r;
        };
    }
    ZVRssFeed::Sink sink()
    {
        return [this](ZVCoreMsg* m) { posted.push_back(m); };
    }
    // Answers the request at that position; true when a channel took it.
    template <class Taker>
    bool answer(Taker& taker, size_t i, const std::string& body, ZVResult result = ZV_OK)
    {
        // The body is set even when the result is a failure, so a test can pair a good document
        // with an error. Asking for a request that was never started throws here.
        requests.at(i)->m_returnText.reset(new ZVBuf(body.data(), static_cast<uint32_t>(body.size())));
        ZVCoreMsg* m = ZVCoreMsg_createHttpResult(requests[i].get(), requests[i]->serial(), result);
        // Taking a result can start the next fetch, which calls the loader and grows the request
        // list, so no reference into that list may be held across this call. The message is only
        // lent and is destroyed right after.
        const bool taken = taker.httpResult(m);
        ZVCoreMsg_destroy(m);
        return taken;
    }
    std::vector<int32_t> types() const
    {
        std::vector<int32_t> t;
        for (ZVCoreMsg* m : posted)
            t.push_back(m->type);
        return t;
    }
    // Counts from the start of the test, not since the last call, so messages of earlier reads are
    // included.
    size_t count(int32_t type) const
    {
        size_t n = 0;
        for (ZVCoreMsg* m : posted)
            n += m->type == type ? 1 : 0;
        return n;
    }

    zvtest::ScratchDir dir;
    fs::path folder;
    std::string package;
    // Declared before the requests that are built with it, so it is destroyed after them.
    ZVTSQueue queue;
    std::vector<boost::shared_ptr<ZVHttpRequest> > requests;
    // Runs parallel to the requests: the URL at a position belongs to the request at the same
    // position.
    std::vector<std::string> urls;
    std::vector<ZVCoreMsg*> posted;
};

// Guids follow the position, so the third link gets g2 and one link listed twice gets two guids.
// Links are inserted as they are, so a caller must write an ampersand as &amp;.
std::string rssOf(const std::vector<std::string>& links)
{
    std::string doc = "<rss version=\"2.0\"><channel><title>Chan</title><link>http://site.example/</link>";
    for (size_t i = 0; i < links.size(); ++i)
        doc += "<item><guid>g" + std::to_string(i) + "</guid><enclosure url=\"" + links[i] +
               "\" type=\"application/x-zelvo\"/></item>";
    return doc + "</channel></rss>";
}

std::vector<std::string> tenLinks()
{
    std::vector<std::string> links;
    for (int i = 0; i < 10; ++i)
        links.push_back("http://pk.example/" + std::to_string(i) + ".zelvo");
    return links;
}

// Leaves the channel with its first read started but not answered. Request 0 is therefore the
// document, and the first package fetch is request 1.
boost::shared_ptr<ZVRssFeed> subscribed(Rig& rig, int32_t fifo, uint32_t interval = 3600)
{
    boost::shared_ptr<ZVRssFeed> f(
        new ZVRssFeed("http://feed.example/rss", fifo, rig.loader(), rig.sink(), interval, rig.folder, true));
    f->setSubscribed(true);
    f->tick();
    EXPECT_EQ(1u, rig.requests.size());
    return f;
}

// fifo, fetches expected for ten new links; each is started only when the
// previous one has ended.
TEST(ZVRssFeedQueue, AllowanceDecidesWhatIsFetchedOneAtATime)
{
    struct Case {
        int32_t fifo;
        size_t fetched;
    };
    for (const Case c : {Case{3, 3}, Case{0, 0}, Case{-1, 10}, Case{1, 1}}) {
        Rig rig;
        auto feed = subscribed(rig, c.fifo);
        ASSERT_TRUE(rig.answer(*feed, 0, rssOf(tenLinks())));
        for (size_t k = 0; k < c.fetched; ++k) {
            // The count is the document read, the k packages already answered and the one now
            // running. With k = 0 that is 2, which shows that the second fetch has not started
            // early.
            ASSERT_EQ(k + 2, rig.requests.size()) << "fifo " << c.fifo;
            EXPECT_EQ(tenLinks()[k], rig.urls.back());
            ASSERT_TRUE(rig.answer(*feed, k + 1, rig.package));
        }
        // Answering the last allowed package starts nothing more: an allowance of 3 ends at 4
        // requests.
        EXPECT_EQ(c.fetched + 1, rig.requests.size()) << "fifo " << c.fifo;
        // All ten links are remembered, also those the allowance did not cover. That is why the
        // second read below fetches none of them.
        EXPECT_EQ(10u, feed->knownLinks().size());
        EXPECT_EQ(0u, feed->queuedCount());
        EXPECT_EQ(c.fetched, rig.count(ZV_XMPP_RSS_NEW_ZELVO));
        // Read again with the same document: every link is known, nothing is fetched.
        feed->checkNow();
        ASSERT_TRUE(rig.answer(*feed, rig.requests.size() - 1, rssOf(tenLinks())));
        // Two document reads plus the fetches, so 5 requests for an allowance of 3.
        EXPECT_EQ(c.fetched + 2, rig.requests.size()) << "fifo " << c.fifo;
    }
}

TEST(ZVRssFeedQueue, FailedFetchHandsTheAllowanceToTheNextLink)
{
    Rig rig;
    auto feed = subscribed(rig, 1);
    ASSERT_TRUE(rig.answer(*feed, 0, rssOf({"http://pk.example/a.zelvo", "http://pk.example/b.zelvo",
                                            "http://pk.example/c.zelvo"})));
    // With an allowance of one, only the return of the failed fetch's share lets the second link
    // start. The three requests are then the document, a and b.
    ASSERT_TRUE(rig.answer(*feed, 1, "", ZV_FAILURE));
    ASSERT_EQ(3u, rig.requests.size());
    // Not a package file: also a failure, the allowance comes back again.
    ASSERT_TRUE(rig.answer(*feed, 2, "<html>not a package</html>"));
    ASSERT_EQ(4u, rig.requests.size());
    // An empty body fails even though the request itself ended well, and it has its own result
    // code, checked below.
    ASSERT_TRUE(rig.answer(*feed, 3, ""));
    EXPECT_EQ(3u, rig.count(ZV_XMPP_RSS_GET_FAILED));
    const XMPPRssGetFailedParams* p = ZVCoreMsg_params<XMPPRssGetFailedParams>(rig.posted.back());
    EXPECT_EQ(ZV_ERR_EMPTY_FILE, rig.posted.back()->result);
    EXPECT_STREQ("http://pk.example/c.zelvo", p->url);
    EXPECT_STREQ("g2", p->guid);
    EXPECT_STREQ("http://feed.example/rss", p->givenUrl);
    EXPECT_STREQ("Chan", p->title);
}

TEST(ZVRssFeedQueue, DuplicatesAcrossItemsAreOneAndReturningLinksAreNew)
{
    Rig rig;
    auto feed = subscribed(rig, 0);
    ASSERT_TRUE(rig.answer(*feed, 0, rssOf({"http://pk.example/a.zelvo", "http://pk.example/a.zelvo",
                                            "http://pk.example/b.zelvo"})));
    EXPECT_EQ(2u, feed->knownLinks().size());
    // Raising the allowance does not reach back: a and b are already known, so the next read
    // fetches neither of them.
    feed->setFifo(-1);
    // b leaves the document ...
    feed->checkNow();
    ASSERT_TRUE(rig.answer(*feed, 1, rssOf({"http://pk.example/a.zelvo"})));
    // The known links follow the latest good document, so a link that is no longer listed is
    // forgotten.
    EXPECT_EQ(1u, feed->knownLinks().size());
    EXPECT_EQ(2u, rig.requests.size());
    // ... and comes back: fetched as new.
    feed->checkNow();
    ASSERT_TRUE(rig.answer(*feed, 2, rssOf({"http://pk.example/a.zelvo", "http://pk.example/b.zelvo"})));
    // Three document reads and one fetch. Only b is fetched, since a never left the document.
    ASSERT_EQ(4u, rig.requests.size());
    EXPECT_EQ("http://pk.example/b.zelvo", rig.urls[3]);
}

TEST(ZVRssFeedSave, PackageLandsAsPackageZelvoInAPrivateFolderOfItsOwn)
{
    Rig rig;
    auto feed = subscribed(rig, -1);
    feed->setAutodownload(true);
    // The query in the first link must leave no trace in the saved file's name, which is fixed.
    ASSERT_TRUE(rig.answer(*feed, 0, rssOf({"http://pk.example/a.zelvo?name=evil", "http://pk.example/b.zelvo"})));
    ASSERT_TRUE(rig.answer(*feed, 1, rig.package));
    ASSERT_TRUE(rig.answer(*feed, 2, rig.package));
    ASSERT_EQ(2u, rig.count(ZV_XMPP_RSS_NEW_ZELVO));
    std::vector<std::string> paths;
    for (ZVCoreMsg* m : rig.posted) {
        if (m->type != ZV_XMPP_RSS_NEW_ZELVO)
            continue;
        const XMPPRssNewZelvoParams* p = ZVCoreMsg_params<XMPPRssNewZelvoParams>(m);
        EXPECT_TRUE(p->autodownload);
        const fs::path path(p->filePath);
        EXPECT_EQ("package.zelvo", path.filename().string());
        // The layout is the channel folder, then one folder per package, then the file, hence two
        // steps up.
        EXPECT_EQ(rig.folder, path.parent_path().parent_path());
        const std::string name = path.parent_path().filename().string();
        EXPECT_EQ(32u, name.size());
        EXPECT_EQ(std::string::npos, name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"));
        struct stat st;
        ASSERT_EQ(0, ::stat(path.parent_path().c_str(), &st));
        // The mask covers the group and other bits: mode 0700 leaves 0, while 0755 would leave 055
        // and fail.
        EXPECT_EQ(0u, st.st_mode & 077u) << std::oct << st.st_mode;
        EXPECT_EQ(rig.package, zvtest::readFile(path));
        paths.push_back(p->filePath);
    }
    // Both files have the same name, so only separate folders keep the second package from
    // overwriting the first.
    EXPECT_NE(paths[0], paths[1]);
}

// A write that fails part-way (here the file size limit) must not be
// announced as a package: the half file goes and the fetch counts as failed.
TEST(ZVRssFeedSave, FailedWriteIsAFailedFetch)
{
    Rig rig;
    auto feed = subscribed(rig, -1);
    ASSERT_TRUE(rig.answer(*feed, 0, rssOf({"http://pk.example/a.zelvo"})));
    struct rlimit old;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    // By default this signal ends the process when a write passes the limit. Ignored, the write
    // returns an error that the channel can handle.
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again without special rights.
    small.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    // The answer is stored and asserted only after the limit and the handler are restored. A
    // failed assertion leaves the test at once and would keep the tiny limit for later tests.
    const bool taken = rig.answer(*feed, 1, rig.package);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(taken);
    EXPECT_EQ(0u, rig.count(ZV_XMPP_RSS_NEW_ZELVO));
    ASSERT_EQ(1u, rig.count(ZV_XMPP_RSS_GET_FAILED));
    EXPECT_EQ(ZV_ERR_IO_ERROR, rig.posted.back()->result);
    size_t files = 0;
    // The iterator throws on a missing folder, so its existence is checked first. Only regular
    // files are counted; an empty folder left behind does not matter.
    if (fs::exists(rig.folder))
        for (fs::recursive_directory_iterator i(rig.folder), e; i != e; ++i)
            files += fs::is_regular_file(i->path()) ? 1 : 0;
    EXPECT_EQ(0u, files);
}

TEST(ZVRssFeedRead, BadReadsKeepLinksAndReadAgainLater)
{
    Rig rig;
    auto feed = subscribed(rig, 0, 600);
    ASSERT_TRUE(rig.answer(*feed, 0, rssOf({"http://pk.example/a.zelvo"})));
    ASSERT_EQ(1u, rig.count(ZV_XMPP_RSSUPDATE));
    // An empty body, a page that is no channel, a cut-off document, and a well-formed document
    // whose request timed out. The last one has no items, so using it despite its result would
    // drop the known link.
    const std::vector<std::pair<std::string, ZVResult> > bad = {
        {"", ZV_OK}, {"<html><p>x</p></html>", ZV_OK}, {"<rss><channel>", ZV_OK}, {rssOf({}), ZV_ERR_TIMEOUT}};
    for (const auto& b : bad) {
        feed->checkNow();
        ASSERT_TRUE(rig.answer(*feed, rig.requests.size() - 1, b.first, b.second));
        EXPECT_EQ(1u, feed->knownLinks().size());
        EXPECT_FALSE(feed->reading());
        // The next read is due one interval of 600 seconds after the failure. The 10 seconds less
        // leave room for the time the test itself takes.
        EXPECT_GT(feed->getReadAt(), nowPlusSeconds(590));
    }
    EXPECT_EQ(1u, rig.count(ZV_XMPP_RSSUPDATE));
}

TEST(ZVRssFeedRead, AtomChannel)
{
    Rig rig;
    auto feed = subscribed(rig, 0);
    ASSERT_TRUE(rig.answer(*feed, 0,
                           "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom &amp; co</title>"
                           "<subtitle>sub</subtitle><entry><id>x</id>"
                           "<link href=\"http://pk.example/at.zelvo\"/></entry></feed>"));
    ASSERT_EQ(1u, feed->knownLinks().size());
    // In Atom the package address comes from the link's href, and the subtitle serves as the
    // description.
    EXPECT_EQ("http://pk.example/at.zelvo", feed->knownLinks().front()->ZelvoUrl);
    EXPECT_EQ(L"Atom & co", feed->getTitle());
    EXPECT_EQ("sub", feed->getDescription());
}

TEST(ZVRssFeedSaved, SavedFormReadsBack)
{
    Rig rig;
    auto feed = subscribed(rig, 2);
    // The channel holds this link with a plain ampersand, so saving has to escape it again for the
    // read back to match.
    ASSERT_TRUE(rig.answer(*feed, 0, rssOf({"http://pk.example/a.zelvo?x=1&amp;y=2"})));
    feed->setSaveDir(L"/home/u/Downloads/\u00e9t\u00e9");
    feed->setAutodownload(true);
    feed->setUpdateInterval(60);
    // The setter raises an interval that is too short: 60 becomes 300.
    EXPECT_EQ(300u, feed->getUpdateInterval());
    std::stringstream out;
    // The channel writes only its inner elements, so the enclosing one is added here to get a
    // document that parses.
    out << "<Channel>\n";
    feed->toXml_append(out, 4);
    out << "</Channel>\n";
    const auto doc = ZVStanza::loadXMLSingle(out.str().c_str(), false);
    ASSERT_TRUE(doc) << out.str();
    ZVRssFeed back(*doc, rig.loader(), rig.sink(), rig.folder);
    EXPECT_EQ(feed->getTitle(), back.getTitle());
    EXPECT_EQ(feed->getLink(), back.getLink());
    EXPECT_EQ(feed->getSubscriptionId(), back.getSubscriptionId());
    EXPECT_EQ(32u, back.getSubscriptionId().size());
    EXPECT_EQ("http://feed.example/rss", back.getGivenUrl());
    EXPECT_TRUE(back.isSubscribed());
    EXPECT_TRUE(back.getAutodownload());
    EXPECT_FALSE(back.isNewSubscription());
    EXPECT_EQ(300u, back.getUpdateInterval());
    EXPECT_EQ(2, back.getFifo());
    // The time of the next read is not carried over. The loaded channel starts at 0, and the
    // ReadAt of 99 further down is ignored too.
    EXPECT_EQ(0, back.getReadAt());
    EXPECT_EQ(feed->getSaveDir(), back.getSaveDir());
    ASSERT_EQ(1u, back.knownLinks().size());
    EXPECT_EQ("http://pk.example/a.zelvo?x=1&y=2", back.knownLinks().front()->ZelvoUrl);
    EXPECT_EQ("g0", back.knownLinks().front()->Guid);

    // Spaces around a number are accepted, an allowance that is no number becomes -1, and an
    // unknown element is skipped. The interval of 60 stays as loaded, as the minimum of 300
    // applies in the setter.
    const auto odd = ZVStanza::loadXMLSingle(
        "<Channel><UpdateInterval> 60 </UpdateInterval><Fifo>-x</Fifo><ReadAt>99</ReadAt><What/></Channel>", false);
    ZVRssFeed loaded(*odd, rig.loader(), rig.sink(), rig.folder);
    EXPECT_EQ(60u, loaded.getUpdateInterval());
    EXPECT_EQ(-1, loaded.getFifo());
    EXPECT_EQ(0, loaded.getReadAt());
}

TEST(ZVRssSystemList, SubscriptionNoticesAndTheListsRules)
{
    Rig rig;
    ZVRssSystem list;
    std::stringstream fresh;
    list.toXml_append(fresh, 4);
    EXPECT_EQ("    <DefaultInterval>3600</DefaultInterval>\n", fresh.str());
    // Added before the list runs: no read yet.
    ZVRssFeed* early = list.addFeed("http://feed.example/early", 1);
    ASSERT_NE(nullptr, early);
    EXPECT_EQ(0u, rig.requests.size());
    // Hands the list its loader but starts no read for the channel added earlier; that one waits
    // for a tick.
    list.initialize(rig.loader(), rig.sink(), rig.folder);
    ZVRssFeed* a = list.addFeed("http://feed.example/a", 3);
    ASSERT_NE(nullptr, a);
    // A second add of the same URL returns null and leaves the first channel's allowance at 3.
    // URLs are compared with case, so the one ending in A is another channel.
    EXPECT_EQ(nullptr, list.addFeed("http://feed.example/a", 5));
    EXPECT_NE(nullptr, list.addFeed("http://feed.example/A", 5));
    EXPECT_EQ(3, list.feedByUrl("http://feed.example/a")->getFifo());
    EXPECT_EQ(nullptr, list.feedByUrl("http://feed.example/none"));
    ASSERT_EQ(2u, rig.requests.size());  // a and A, read at once
    EXPECT_EQ(3u, list.subscribedFeedCount());
    // The early one is read at the first tick.
    list.tick();
    ASSERT_EQ(3u, rig.requests.size());
    EXPECT_EQ("http://feed.example/early", rig.urls[2]);

    // The result goes to the list, which has to find the channel that started the request.
    ASSERT_TRUE(rig.answer(list, 0, rssOf({})));
    ASSERT_EQ(1u, rig.count(ZV_XMPP_RSSUPDATE));
    const XMPPRssUpdateParams* u = ZVCoreMsg_params<XMPPRssUpdateParams>(rig.posted[0]);
    EXPECT_TRUE(u->newSubscription);
    EXPECT_STREQ("http://feed.example/a", u->givenUrl);
    EXPECT_EQ(32u, std::string(u->subscriptionId).size());
    // Removing a channel whose first read never succeeded tells nobody.
    list.removeFeed("http://feed.example/A");
    EXPECT_EQ(0u, rig.count(ZV_XMPP_RSS_UNSUBSCRIBED));
    list.removeFeed("http://feed.example/a");
    ASSERT_EQ(1u, rig.count(ZV_XMPP_RSS_UNSUBSCRIBED));
    // The notice must carry the id that was announced when the channel was first read, so that the
    // two can be matched.
    EXPECT_STREQ(u->subscriptionId,
                 ZVCoreMsg_params<XMPPRssUnsubscribedParams>(rig.posted.back())->subscriptionId);
    // Removing an unknown URL changes nothing. Of the three channels, only the early one is left.
    list.removeFeed("http://feed.example/unknown");
    EXPECT_EQ(1u, list.feedCount());

    // After shutdown a late result is nobody's.
    list.shutdown();
    // Request 2 belongs to the early channel, which was still listed and waiting for its answer
    // when the list shut down.
    EXPECT_FALSE(rig.answer(list, 2, rssOf({})));
}

// The rule as a connection applies it, to the address about to be reached.
TEST(ZVRssFeedUrls, AddressesAreJudgedAsTheyAreConnected)
{
    struct Case {
        const char* address;
        bool allowedPlain;
        bool allowedWithLoopback;
    };
    const Case cases[] = {
        {"93.184.216.34:80", true, true},   {"127.0.0.1:80", false, true},    {"0.0.0.0:80", false, true},
        {"10.0.0.8:80", false, false},      {"192.168.1.1:443", false, false}, {"169.254.169.254:80", false, false},
        {"224.0.0.1:80", false, false},     {"172.32.0.1:80", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const ZVNetAddr a{std::string(c.address)};
        EXPECT_EQ(c.allowedPlain, ZVRssFeed_addressAllowed(a, false, nullptr));
        EXPECT_EQ(c.allowedWithLoopback, ZVRssFeed_addressAllowed(a, true, nullptr));
    }
    std::vector<std::string> refused;
    auto check = ZVRssFeed_addressCheck(false, [&refused](const std::string& why) { refused.push_back(why); });
    EXPECT_FALSE(check(ZVNetAddr(std::string("127.0.0.1:9"))));
    EXPECT_TRUE(check(ZVNetAddr(std::string("93.184.216.34:80"))));
    // The callback runs only for a refusal, so two checks leave one entry. The reason names the
    // address without its port.
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1: loopback address"}), refused);
}

}  // namespace ZV_UNIT_ID

namespace ZV_UNIT_ID {

// What a channel may make the program fetch.
TEST(ZVRssFeedUrls, OnlyOutsideHttpAndHttpsUnlessLoopbackIsAllowed)
{
    struct Case {
        const char* url;
        bool allowedPlain;
        bool allowedWithLoopback;
    };
    const std::vector<Case> cases = {
        {"http://93.184.216.34/a.zelvo", true, true},
        {"https://93.184.216.34:8443/a.zelvo", true, true},
        {"HTTP://93.184.216.34/a.zelvo", true, true},
        {"ftp://93.184.216.34/a.zelvo", false, false},
        {"file:///etc/passwd", false, false},
        {"http://127.0.0.1:8080/rest/api", false, true},
        {"http://127.9.9.9/", false, true},
        {"http://localhost/", false, true},
        {"http://LocalHost./", false, true},
        // The URL parser takes no bracketed address: never fetched at all.
        {"http://[::1]/", false, false},
        {"http://0.0.0.0/", false, true},
        {"http://10.1.2.3/", false, false},
        {"http://172.16.0.1/", false, false},
        {"http://172.31.255.255/", false, false},
        {"http://172.32.0.1/", true, true},
        {"http://192.168.1.1/", false, false},
        {"http://169.254.169.254/latest/meta-data", false, false},
        {"http://100.64.0.1/", false, false},
        {"http://[fe80::1]/", false, false},
        {"http://[fd00::1]/", false, false},
        {"http://[::ffff:10.0.0.1]/", false, false},
        {"http://[::ffff:127.0.0.1]/", false, false},
        {"not a url", false, false},
        // Numeric spellings of inner addresses are judged by what they stand for.
        {"http://2130706433:60513/rest/shutdown", false, true},
        {"http://0x7f.1/", false, true},
        {"http://3232235777/", false, false},
        // A name is not resolved here (the connect judges its address).
        {"http://packages.example.test/a.zelvo", true, true},
    };
    for (const Case& c : cases) {
        // Filled by the check and used only to explain a failed expectation; the wording itself is
        // not tested here.
        std::string why;
        EXPECT_EQ(c.allowedPlain, ZVRssFeed_urlAllowed(c.url, false, &why)) << c.url << " " << why;
        EXPECT_EQ(c.allowedWithLoopback, ZVRssFeed_urlAllowed(c.url, true, &why)) << c.url << " " << why;
    }
}

}  // namespace ZV_UNIT_ID
