// The report that a package was opened, over a facade with its real engine
// and the tests' stand-in service: what the PackageOpened message carries
// when the user opens a package and when the local server streams one, and
// the answer that reaches the application with the opener's cookie.

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVServiceSignIn.h"
#include "ZVTorrentStatus.h"
#include "ZVCoreTestSupport.h"

namespace ZV_UNIT_ID {

using zvservicetest::field;

// The text between <tag> and </tag> in body; "<absent>" when there is none.
std::string elementOf(const std::string& body, const std::string& tag)
{
    const size_t at = body.find("<" + tag + ">");
    if (at == std::string::npos)
        return "<absent>";
    const size_t from = at + tag.size() + 2;
    return body.substr(from, body.find("</" + tag + ">", from) - from);
}

TEST(ZVCiPackageOpened, OpeningAndStreamingAreReportedWithTheirIds)
{
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    zvservicetest::ServiceSession session(service);
    zvtest::RunningCi run;
    ASSERT_EQ(ZV_OK, run.result);
    ZVCi* ci = run.ci;
    ASSERT_TRUE(session.signIn(ci, {"PackageOpened"}));

    const zvtest::MadePackage pkg = zvtest::makePackageOf(run.dir / "src", L"Holiday", {{L"a.txt", "hello"}});
    ASSERT_FALSE(pkg.packageFile.empty());
    uint32_t n = 0;
    // Suspended: the download itself sends nothing to the service.
    ASSERT_EQ(ZV_OK, ci->startDownload(pkg.packageFile.wstring(), (run.dir / "got").wstring(), &n, true, "", true));
    ZVTorrentStatus* ts = ci->findTorrent(n);
    ASSERT_NE(nullptr, ts);
    ts->forcePackageURL("http://127.0.0.1/p", "PKG-0123456789012345678901234567890123456789-tail");
    const std::string rss = "http://feeds.test/a?x=1&y=<2>";
    ASSERT_EQ(ZV_OK, ci->setLocalTorrentAttribute(n, "rssUrl", rss.c_str(), static_cast<int>(rss.size())));

    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, ci->openTransfer(n + 100, nullptr));
    int cookie = 0;
    ASSERT_EQ(ZV_OK, ci->openTransfer(n, &cookie));

    // The answer reaches the application with the opener's cookie.
    bool answered = false;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            ZVCoreMsg* m = nullptr;
            while (ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m != nullptr) {
                if (m->type == ZV_MSG_OPENTRANSFERRESULT) {
                    EXPECT_EQ(&cookie, m->cookie);
                    EXPECT_EQ(ZV_OK, m->result);
                    answered = true;
                }
                ZVCoreMsg_destroy(m);
            }
            return answered;
        },
        15000));

    // A stream the local server started reports itself, without a cookie.
    ts->m_coreId = 4242;
    ci->addTorrentByCoreId(ts);
    ci->addCoreMessage(ZVCoreMsg_createCoreListener(ZV_CLE_STREAMED_PACKAGE_OPEN, 4242, 0, 0, 0, nullptr, 0,
                                                    static_cast<ZVTorrentStatusCode>(0), 0));
    ASSERT_TRUE(zvtest::waitUntil([&] { return run.drainTypes(), service.received("/services/PackageOpened").size() >= 2; },
                                  15000));
    ci->removeTorrentByCoreId(ts);
    ts->m_coreId = 0;

    const std::vector<std::string> sent = service.received("/services/PackageOpened");
    ASSERT_EQ(2u, sent.size()) << "the unknown number sent nothing";
    std::set<std::string> ids;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string body = field(sent[i], "body");
        EXPECT_EQ(ts->m_hash.longHex(), elementOf(body, "torrentId")) << body;
        // The package id is cut to the service's 40 characters.
        EXPECT_EQ("PKG-012345678901234567890123456789012345", elementOf(body, "packageId"));
        EXPECT_EQ("http://feeds.test/a?x=1&amp;y=&lt;2&gt;", elementOf(body, "rssUrl"));
        EXPECT_EQ(ts->m_guid, elementOf(body, "torrentInstanceId"));
        EXPECT_EQ("0", elementOf(body, "timeOffset"));
        EXPECT_EQ(i == 0 ? "false" : "true", elementOf(body, "stream"));
        const std::string id = elementOf(body, "id");
        EXPECT_EQ(32u, id.size()) << id;
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789ABCDEF")) << id;
        ids.insert(id);
    }
    EXPECT_EQ(2u, ids.size()) << "every opening has an id of its own";
}

} // namespace ZV_UNIT_ID
