// The shell's facade calls over a real facade running the engine on the
// loopback interface: what each forwarded call did to the facade, the
// transfer record as the shell reads it, the answers of a stopped facade
// and of the calls the facade has no verb for yet.

#include <stdlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "ZVBuf.h"
#include "ZVCi.h"
#include "ZVCiAdapter.h"
#include "ZVTestPorts.h"
#include "ZVTorrentStatus.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

const char* const kGuid = "0123456789ABCDEF0123456789ABCDEF";

// A facade configured as the tests of the facade configure it, its data
// folder in a temporary folder of the test's own, and the adapter over it.
class ZVCiAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zvciadapterXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        fs::create_directories(root / "data");
        ci = ZVCi_create();
        ZVCoreOptions options;
        options.bindAddress = "127.0.0.1";
        ci->setCoreOptions(options);
        ci->setShutdownPauseMs(0);
        ci->setTickPeriod(boost::posix_time::hours(24));
        calls.reset(new ZVCiAdapter(ci));
    }
    void TearDown() override
    {
        calls.reset();
        if (ci->isRunning())
            ci->shutdown();
        ZVCi_destroy(ci);
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }
    void start()
    {
        port = zvtest::freePort(100);
        ASSERT_NE(0, port);
        ASSERT_EQ(ZV_OK, calls->initialize((root / "data").wstring(), port, 0, kGuid));
    }
    // A record in the facade's table, as a package being composed.
    ZVTorrentStatus& addRecord()
    {
        boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*ci));
        ts->m_state = ZVTorrentStatus::StateComposing;
        ci->addTorrent(ts);
        return *ts;
    }

    fs::path root;
    ZVCi* ci = nullptr;
    std::unique_ptr<ZVCiCalls> calls;
    uint16_t port = 0;
};

TEST_F(ZVCiAdapterTest, StartsAndStopsTheFacade)
{
    EXPECT_FALSE(calls->isStateLoaded());
    start();
    EXPECT_TRUE(ci->isRunning());
    EXPECT_TRUE(calls->isStateLoaded());
    EXPECT_EQ(port, ci->getCorePort());
    EXPECT_EQ(kGuid, ci->getNodeId());
    EXPECT_EQ(root / "data", fs::path(ci->getDataDirectory()));
    calls->shutdown();
    EXPECT_FALSE(ci->isRunning());
    EXPECT_FALSE(calls->isStateLoaded());
    // A folder that cannot be one fails as the facade fails it.
    { std::ofstream(( root / "plain-file").string()) << "x"; }
    EXPECT_EQ(ZV_ERR_IO_ERROR, calls->initialize((root / "plain-file").wstring(), zvtest::freePort(100), 0, kGuid));
    EXPECT_FALSE(ci->isRunning());
}

TEST_F(ZVCiAdapterTest, ConfigurationReachesTheFacade)
{
    // No user: the facade keeps no credentials.
    calls->setProxy("proxy.test", 3128, "", "");
    ASSERT_TRUE(ci->proxySet());
    EXPECT_EQ("proxy.test", ci->proxyHost());
    EXPECT_EQ(3128, ci->proxyPort());
    EXPECT_EQ(nullptr, ci->proxyUser());
    EXPECT_EQ(nullptr, ci->proxyPassword());
    calls->setProxy("proxy.test", 8080, "ann", std::string(200, 'p'));
    ASSERT_NE(nullptr, ci->proxyUser());
    EXPECT_STREQ("ann", ci->proxyUser());
    EXPECT_EQ(std::string(200, 'p'), ci->proxyPassword());

    // The engine's rate needs a running facade.
    start();
    calls->setMaxUlRate(123456);
    EXPECT_EQ(123456u, ci->getMaxUlRate());
    calls->setMaxUlRate(0);
    EXPECT_EQ(0u, ci->getMaxUlRate());
    EXPECT_EQ(ci->getServiceAddress("FindServices"), calls->getServiceAddress("FindServices"));
    EXPECT_EQ(ZVCi_isLatestBuild(ci), calls->isLatestBuild());
    EXPECT_EQ(ZVCi_allTorrentsPaused(ci), calls->allTorrentsPaused());
}

// The facade keeps a plain function; the shell's maker is a closure, and a
// facade that outlives the adapter falls back to its own maker.
TEST_F(ZVCiAdapterTest, TheShellsGuidMakerIsTheFacadesUntilTheAdapterGoes)
{
    int made = 0;
    calls->setGuidCallback([&made] {
        ++made;
        return std::string("FEEDFACEFEEDFACEFEEDFACEFEEDFACE");
    });
    EXPECT_EQ("FEEDFACEFEEDFACEFEEDFACEFEEDFACE", ci->generateGuid());
    EXPECT_EQ(1, made);
    calls.reset();
    const std::string own = ci->generateGuid();
    EXPECT_EQ(1, made);
    EXPECT_EQ(32u, own.size());
    EXPECT_NE("FEEDFACEFEEDFACEFEEDFACEFEEDFACE", own);
}

TEST_F(ZVCiAdapterTest, TheTransferRecordAsTheShellReadsIt)
{
    start();
    ZVTorrentStatus& ts = addRecord();
    unsigned char hash[ZVTorrentHash::SIZE];
    for (unsigned i = 0; i < ZVTorrentHash::SIZE; ++i)
        hash[i] = static_cast<unsigned char>(i == 3 ? 0 : 0xA0 + i);   // a NUL inside
    ts.m_hash.set(hash);
    ts.m_totalLength = 5000000000LL;   // past 32 bits
    ts.m_comment = L"Photos \u00e9t\u00e9";
    ts.m_packageName = L"p\u00e9.zelvo";
    ts.m_dstDir = fs::wpath(L"/tmp/dest");
    ts.m_files.push_back(boost::shared_ptr<ZVPackageFile>(new ZVPackageFile(L"a/b.jpg", L"/src/b.jpg", 42)));
    ts.m_tracker = "http://127.0.0.1:1/announce";
    ts.m_token = "tok";
    ts.m_cdn = "cdn";
    ts.m_suspend = true;
    ts.m_completed = true;
    ts.m_purgeOnExp = true;
    ts.m_expireAt = 77;
    ts.m_downToExp = 3;
    ts.m_bannerType = 2;
    ts.m_bannerUrl = "http://127.0.0.1/b";
    ASSERT_EQ(ZV_OK, calls->setTorrentAttribute(ts.getTorrentNo(), "zoneId", "17"));
    ASSERT_EQ(ZV_OK, calls->setTorrentAttribute(ts.getTorrentNo(), "packageId", "pk1"));

    ZVCiTransferRecord r;
    ASSERT_TRUE(calls->getTorrentStatus(ts.getTorrentNo(), r));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash), sizeof hash), r.infoHash);
    EXPECT_EQ(5000000000LL, r.totalSize);
    EXPECT_EQ(L"Photos \u00e9t\u00e9", r.description);
    EXPECT_EQ(L"p\u00e9.zelvo", r.packageName);
    EXPECT_EQ(L"/tmp/dest", r.destination);
    ASSERT_EQ(1u, r.files.size());
    EXPECT_EQ(L"a/b.jpg", r.files[0].name);
    EXPECT_EQ(L"/src/b.jpg", r.files[0].path);
    EXPECT_EQ(42u, r.files[0].size);
    EXPECT_EQ(ZVTorrentStatus::StateComposing, r.state);
    EXPECT_TRUE(r.suspended);
    EXPECT_EQ(0u, r.engineId);
    EXPECT_EQ("http://127.0.0.1:1/announce", r.tracker);
    EXPECT_EQ("tok", r.token);
    EXPECT_EQ("cdn", r.cdn);
    EXPECT_EQ("pk1", r.packageId);
    EXPECT_EQ(17, r.zoneId);
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(r.purgeOnExpiry);
    EXPECT_EQ(77u, r.expireAt);
    EXPECT_EQ(3, r.downloadsToExpiry);
    EXPECT_EQ(2, r.bannerType);
    EXPECT_EQ("http://127.0.0.1/b", r.bannerUrl);
    EXPECT_FALSE(r.liveStream);
}

TEST_F(ZVCiAdapterTest, AttributesKeepTheirBytesAndUnknownTransfersAreRefused)
{
    start();
    ZVTorrentStatus& ts = addRecord();
    const unsigned n = ts.getTorrentNo();
    const std::string bytes("a\0b\xff", 4);
    ASSERT_EQ(ZV_OK, calls->setTorrentAttribute(n, "note", bytes));
    EXPECT_EQ(bytes, calls->getTorrentAttribute(n, "note"));
    ASSERT_EQ(ZV_OK, calls->setLocalTorrentAttribute(n, "seen", bytes));
    const ZVBuf* local = ci->getLocalTorrentAttribute(n, "seen");
    ASSERT_NE(nullptr, local);
    EXPECT_EQ(bytes, std::string(local->data, local->length));
    EXPECT_EQ("", calls->getTorrentAttribute(n, "absent"));
    // A text attribute as packages carry it, with its terminating NUL.
    ASSERT_EQ(ZV_OK, calls->setTorrentAttribute(n, "packageURL", std::string("http://127.0.0.1/p\0", 19)));
    EXPECT_EQ("http://127.0.0.1/p", calls->getTorrentAttribute(n, "packageURL"));

    // A package no longer being composed keeps its attributes.
    ts.m_state = ZVTorrentStatus::StateWaiting;
    EXPECT_EQ(ZV_ERR_PACKAGE_CLOSED, calls->setTorrentAttribute(n, "note", "other"));
    EXPECT_EQ(bytes, calls->getTorrentAttribute(n, "note"));

    // Per-transfer reads of a record the engine does not run yet, and of
    // an unknown transfer: the facade's answers, and no stale numbers.
    const unsigned unknown = n + 100;
    std::uint32_t v = 99;
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->getDownloadRate(n, v));
    EXPECT_EQ(0u, v);
    v = 99;
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->getUploadRate(unknown, v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(-1, calls->getNumSeeds(unknown));
    EXPECT_EQ(-1, calls->getTimeRemaining(unknown));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->setLocalTorrentAttribute(unknown, "seen", "x"));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->setPublishToken(unknown, "t"));
    EXPECT_EQ("", calls->getTorrentAttribute(unknown, "note"));
    EXPECT_EQ("", calls->getTorrentKey(unknown));
    ZVCiTransferRecord r;
    r.totalSize = 5;
    EXPECT_FALSE(calls->getTorrentStatus(unknown, r));
    EXPECT_EQ(5, r.totalSize);
}

TEST_F(ZVCiAdapterTest, AStoppedFacadeAnswersStopped)
{
    start();
    const unsigned n = addRecord().getTorrentNo();
    calls->shutdown();
    std::uint32_t v = 99;
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, calls->getDownloadRate(n, v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, calls->setLocalTorrentAttribute(n, "seen", "x"));
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, calls->setTorrentAttribute(n, "note", "x"));
    // The facade leaves the key's out-arguments untouched when stopped.
    EXPECT_EQ("", calls->getTorrentKey(n));
    ZVCiTransferRecord r;
    EXPECT_FALSE(calls->getTorrentStatus(n, r));
}

// A package being built takes its files through the adapter; the shell
// reads them back from the facade's record, and unknown or stopped
// facades answer with their codes.
TEST_F(ZVCiAdapterTest, BuildsAPackageThroughTheFacade)
{
    start();
    std::ofstream((root / "a.jpg").string(), std::ios::binary) << std::string(2048, 'j');
    unsigned n = 0;
    ASSERT_EQ(ZV_OK, calls->createZelvoFile(L"desc", (root / "data" / "Trip.zelvo").wstring(), L"Trip", n));
    ASSERT_NE(0u, n);
    EXPECT_EQ(ZV_OK, calls->addToZelvoFile((root / "a.jpg").wstring(), L"Photos/a.jpg", n));
    ZVCiTransferRecord r;
    ASSERT_TRUE(calls->getTorrentStatus(n, r));
    EXPECT_EQ(L"Trip", r.packageName);
    EXPECT_EQ(L"desc", r.description);
    ASSERT_EQ(1u, r.files.size());
    EXPECT_EQ(L"Photos/a.jpg", r.files[0].name);
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->addToZelvoFile((root / "a.jpg").wstring(), L"a.jpg", n + 100));
    calls->shutdown();
    unsigned stale = 99;
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, calls->createZelvoFile(L"", (root / "data" / "x.zelvo").wstring(), L"x", stale));
    EXPECT_EQ(0u, stale);
}

// Calls the facade has no verb for yet answer as a facade that cannot do
// them, hand back nothing stale, and leave the facade as it was.
TEST_F(ZVCiAdapterTest, CallsTheFacadeLacksAnswerStoppedAndChangeNothing)
{
    start();
    const unsigned n = addRecord().getTorrentNo();
    unsigned number = 99;
    std::string body = "stale";
    // The out-arguments of the calls that have them: nothing stale.
    const auto numberCleared = [&](int result) {
        EXPECT_EQ(0u, number);
        number = 99;
        return result;
    };
    const std::vector<std::pair<const char*, std::function<int()> > > cases = {
        {"login", [&] { return calls->login("ann", "secret"); }},
        {"startDownload", [&] { return numberCleared(calls->startDownload(L"/tmp/x.zelvo", "URI", true, number)); }},
        {"suspendTransfer", [&] { return calls->suspendTransfer(n); }},
        {"resumeTransfer", [&] { return calls->resumeTransfer(n); }},
        {"cancelTransfer", [&] { return calls->cancelTransfer(n, true, "user"); }},
        {"setPassword", [&] { return calls->setPassword(n, "pw"); }},
        {"isPassword", [&] { return calls->isPassword(n); }},
        {"openTransfer", [&] { return calls->openTransfer(n); }},
        {"blockingHttpRequest_getUrl", [&] { return calls->blockingHttpRequest_getUrl("http://127.0.0.1:1/", body, 1); }},
        {"setTorrentDirectory", [&] { return calls->setTorrentDirectory(n, L"/tmp/elsewhere"); }},
        {"rssTestFeed", [&] { return calls->rssTestFeed("http://127.0.0.1:1/feed", 1); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, c.second()) << c.first;
    EXPECT_EQ("", body);

    const bool paused = ci->allTorrentsPaused();
    calls->pauseAllTorrents(!paused);
    EXPECT_EQ(paused, calls->allTorrentsPaused());
    calls->logout(0);
    calls->checkUpgradeAvailable();
    EXPECT_FALSE(calls->rssAddFeed("http://127.0.0.1:1/feed", 5));
    ZVCiFeedRecord feed;
    EXPECT_FALSE(calls->rssGetFeedInfo("http://127.0.0.1:1/feed", feed));
    EXPECT_TRUE(calls->getRssSystemInfo().empty());
    EXPECT_EQ("", calls->getSubscriptionParam("maxUploads"));
    EXPECT_EQ(0, calls->getPopupAdPercent());
    EXPECT_EQ(1u, ci->torrentCount());
    EXPECT_TRUE(ci->isRunning());
    ZVCiTransferRecord r;
    ASSERT_TRUE(calls->getTorrentStatus(n, r));
    EXPECT_EQ(ZVTorrentStatus::StateComposing, r.state);
    EXPECT_FALSE(r.suspended);
}

} // namespace ZV_UNIT_ID
