// Channels through the facade against a python server on 127.0.0.1: RSS and
// Atom documents, packages found, fetched one at a time and saved, an
// oversize chunked body, a 404, the loopback setting, the channel test, the
// subscription notices and channels across a restart.

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiStateTestSupport.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVRssFeed.h"
#include "ZVRssSystem.h"
#include "libZelvo/src/ZVCoreTestSupport.h"
#include "libZelvo/src/ZVHttpTestServers.h"
#include "libZelvo/src/ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

class ChannelServer {
public:
    explicit ChannelServer(const fs::path& package) : port(0)
    {
        if (!m_proc.start({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/channels/channel_server.py",
                           package.string()}))
            return;
        const std::string line = m_proc.readLine();
        if (line.compare(0, 5, "PORT ") == 0)
            port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Lines until one equals line (kept); false when the server stopped.
    bool waitLine(const std::string& line)
    {
        for (;;) {
            for (const std::string& l : lines)
                if (l == line)
                    return true;
            const std::string l = m_proc.readLine(20000);
            if (l.empty())
                return false;
            lines.push_back(l);
        }
    }
    std::vector<std::string> gets() const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, 4, "GET ") == 0)
                out.push_back(l.substr(4));
        return out;
    }

    uint16_t port;
    std::vector<std::string> lines;

private:
    zvtest::ChildProcess m_proc;
};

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
            while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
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

TEST(ZVCiRss, ChannelsFetchSaveRefuseAndSurviveARestart)
{
    zvtest::ScratchDir dir;
    const zvtest::MadePackage pkg = zvtest::makePackageOf(dir.path() / "src", L"pkg", {{L"a.txt", "hello"}});
    ChannelServer server(pkg.packageFile);
    ASSERT_NE(0, server.port);
    const fs::path data = dir.path() / "data";
    {
        zvstatetest::CiOver c(data);
        ASSERT_EQ(ZV_OK, c.result);
        std::vector<Seen> seen;

        // Loopback is refused unless the setting allows it: no request is made.
        ZVRssFeed* refused = c.ci->rssAddFeed(server.url("/atom.xml?refused"), -1);
        ASSERT_NE(nullptr, refused);
        EXPECT_FALSE(refused->reading());
        EXPECT_EQ(ZV_RSS_TEST_CONNECT_ERROR, c.ci->rssTestFeed(server.url("/rss.xml"), 20000));
        c.ci->rssCancelFeed(server.url("/atom.xml?refused"));
        c.ci->setRssAllowLoopback(true);

        EXPECT_EQ(ZV_RSS_TEST_HAS_ZELVOS, c.ci->rssTestFeed(server.url("/rss.xml"), 20000));
        EXPECT_EQ(ZV_RSS_TEST_PARSE_ERROR, c.ci->rssTestFeed(server.url("/pkg/a.zelvo"), 20000));
        EXPECT_EQ(ZV_RSS_TEST_CONNECT_ERROR, c.ci->rssTestFeed(server.url("/missing"), 20000));

        // RSS, everything fetched: packages saved, the oversize chunked body
        // and the 404 fail, and reading goes on with the next link.
        ASSERT_NE(nullptr, c.ci->rssAddFeed(server.url("/rss.xml"), -1));
        EXPECT_EQ(nullptr, c.ci->rssAddFeed(server.url("/rss.xml"), 2));
        ASSERT_TRUE(pumpChannels(c.ci, seen, [&] {
            return countOf(seen, ZV_XMPP_RSS_NEW_ZELVO) + countOf(seen, ZV_XMPP_RSS_GET_FAILED) == 5;
        }));
        ASSERT_TRUE(server.waitLine("DONE /pkg/b.zelvo"));
        // The refused channel never reached the server: the first request is the test's.
        ASSERT_FALSE(server.gets().empty());
        EXPECT_EQ("/rss.xml", server.gets()[0]);
        // One at a time: every fetch starts after the previous one ended.
        std::vector<std::string> fetchOrder;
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
                EXPECT_EQ(fs::path(data / "rss"), fs::path(s.path).parent_path().parent_path());
                EXPECT_EQ(zvtest::readFile(pkg.packageFile), zvtest::readFile(s.path));
            }
        }
        EXPECT_FALSE(fs::exists(data / "evil.zelvo"));
        EXPECT_FALSE(fs::exists(dir.path() / "evil.zelvo"));

        // Atom with an allowance of one: only the first link is fetched.
        ASSERT_NE(nullptr, c.ci->rssAddFeed(server.url("/atom.xml"), 1));
        ASSERT_TRUE(pumpChannels(c.ci, seen, [&] { return countOf(seen, ZV_XMPP_RSS_NEW_ZELVO) == 4; }));
        ASSERT_TRUE(server.waitLine("DONE /pkg/c.zelvo"));
        EXPECT_EQ(2u, c.ci->rssGetFeedInfo(server.url("/atom.xml"))->knownLinks().size());
        EXPECT_EQ(1, c.ci->rssGetFeedFifo(server.url("/atom.xml")));
        EXPECT_EQ(-1, c.ci->rssGetFeedFifo(server.url("/nothing.xml")));

        // One Subscribe per first read; a channel removed before it sends no Unsubscribe.
        std::vector<ZVCi::RssServiceNotice> notices = c.ci->rssServiceNotices();
        ASSERT_EQ(2u, notices.size());
        EXPECT_TRUE(notices[0].subscribe);
        EXPECT_EQ(server.url("/rss.xml"), notices[0].url);
        EXPECT_EQ(L"Loop & Co", notices[0].title);
        EXPECT_EQ(32u, notices[0].subscriptionId.size());
        c.ci->shutdown();
    }
    // Restarted: the channels and their known links are back and nothing is
    // fetched again.
    const size_t before = server.gets().size();
    {
        zvstatetest::CiOver c(data);
        ASSERT_EQ(ZV_OK, c.result);
        c.ci->setRssAllowLoopback(true);
        ZVRssSystem* list = c.ci->getRssSystemInfo();
        ASSERT_EQ(2u, list->feedCount());
        ZVRssFeed* rss = c.ci->rssGetFeedInfo(server.url("/rss.xml"));
        ASSERT_NE(nullptr, rss);
        EXPECT_EQ(5u, rss->knownLinks().size());
        EXPECT_EQ(2u, list->subscribedFeedCount());
        c.ci->rssCancelFeed(server.url("/atom.xml"));
        std::vector<Seen> seen;
        ASSERT_TRUE(pumpChannels(c.ci, seen, [&] { return countOf(seen, ZV_XMPP_RSS_UNSUBSCRIBED) == 1; }));
        ASSERT_EQ(1u, c.ci->rssServiceNotices().size());
        EXPECT_FALSE(c.ci->rssServiceNotices()[0].subscribe);
        EXPECT_EQ(server.url("/atom.xml"), c.ci->rssServiceNotices()[0].url);
    }
    EXPECT_EQ(before, server.gets().size());
}

}  // namespace ZV_UNIT_ID
