// The shell's facade calls over a real facade running the engine on the
// loopback interface: what each forwarded call did to the facade, the
// transfer record as the shell reads it, the answers of a stopped facade,
// and that every verb the facade offers reaches it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "ZVBuf.h"
#include "ZVCi.h"
#include "ZVCiAdapter.h"
#include "ZVCiChannels.h"
#include "ZVLog.h"
#include "ZVRssFeed.h"
#include "ZVCoreTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVTestCommand.h"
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
        calls = makeZVCiAdapter(ci);
    }
    void TearDown() override
    {
        calls.reset();
        if (ci != nullptr && ci->isRunning())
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
    EXPECT_EQ(port, ci->settings().corePort);
    EXPECT_EQ(kGuid, ci->settings().nodeId);
    EXPECT_EQ(root / "data", fs::path(ci->settings().dataDir));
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
    ASSERT_TRUE(ci->settings().proxySet);
    EXPECT_EQ("proxy.test", ci->settings().proxyHost);
    EXPECT_EQ(3128, ci->settings().proxyPort);
    EXPECT_EQ(nullptr, ci->settings().proxyUser);
    EXPECT_EQ(nullptr, ci->settings().proxyPassword);
    calls->setProxy("proxy.test", 8080, "ann", std::string(200, 'p'));
    ASSERT_NE(nullptr, ci->settings().proxyUser);
    EXPECT_STREQ("ann", ci->settings().proxyUser);
    EXPECT_EQ(std::string(200, 'p'), ci->settings().proxyPassword);

    // The engine's rate needs a running facade.
    start();
    calls->setMaxUlRate(123456);
    EXPECT_EQ(123456u, ci->settings().maxUlRate);
    calls->setMaxUlRate(0);
    EXPECT_EQ(0u, ci->settings().maxUlRate);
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

// Every verb of the shell's calls reaches the facade when the facade has
// one: run against a running facade, none of them logs that the facade
// lacks it, except the one verb it really has none for.
TEST_F(ZVCiAdapterTest, NoVerbTheFacadeOffersIsLeftUnsupported)
{
    start();
    const unsigned n = addRecord().getTorrentNo();
    std::string body;
    unsigned number = 0;
    std::uint32_t value = 0;
    ZVCiFeedRecord feed;
    const std::vector<std::pair<const char*, std::function<void()> > > verbs = {
        // The service is nobody on this machine.
        {"setBaseAddress", [&] { calls->setBaseAddress("http://127.0.0.1:1/services/"); }},
        {"login", [&] { calls->login("ann", "secret"); }},
        {"useOldEmail", [&] { calls->useOldEmail(false); }},
        {"setProfileCallback", [&] { calls->setProfileCallback([](ZVCiSystemProfile& p) { p.os = "Linux"; }); }},
        {"isStateLoaded", [&] { calls->isStateLoaded(); }},
        {"loadState", [&] { calls->loadState(); }},
        {"saveState", [&] { calls->saveState(); }},

        {"getSubscriptionParam", [&] { calls->getSubscriptionParam("brandLevel"); }},
        {"getServiceAddress", [&] { calls->getServiceAddress("FindServices"); }},
        {"isLatestBuild", [&] { calls->isLatestBuild(); }},
        {"checkUpgradeAvailable", [&] { calls->checkUpgradeAvailable(); }},
        {"setUseSsl", [&] { calls->setUseSsl(false); }},
        {"setMaxUlRate", [&] { calls->setMaxUlRate(0); }},
        {"postBugReport", [&] { calls->postBugReport(L"s", L"d", "a@b.test", 1, false, L""); }},
        {"startDownload", [&] { calls->startDownload((root / "none.zelvo").wstring(), "", true, number); }},
        {"suspendTransfer", [&] { calls->suspendTransfer(n); }},
        {"resumeTransfer", [&] { calls->resumeTransfer(n); }},
        {"setPassword", [&] { calls->setPassword(n, "pw"); }},
        {"isPassword", [&] { calls->isPassword(n); }},
        {"getDownloadRate", [&] { calls->getDownloadRate(n, value); }},
        {"getUploadRate", [&] { calls->getUploadRate(n, value); }},
        {"getTimeRemaining", [&] { calls->getTimeRemaining(n); }},
        {"getNumSeeds", [&] { calls->getNumSeeds(n); }},
        {"getTorrentVersion", [&] { calls->getTorrentVersion(n); }},
        {"getTorrentKey", [&] { calls->getTorrentKey(n); }},
        {"getPctAvailableOnPeers", [&] { calls->getPctAvailableOnPeers(n, value); }},
        {"getNumberDownloads", [&] { calls->getNumberDownloads(n, value); }},
        {"getPopupAdPercent", [&] { calls->getPopupAdPercent(); }},
        {"setPublishToken", [&] { calls->setPublishToken(n, "t"); }},
        {"blockingHttpRequest_getUrl", [&] { calls->blockingHttpRequest_getUrl("http://127.0.0.1:1/", body, 1); }},
        {"blockingHttpRequest_getPublicUrl",
         [&] { calls->blockingHttpRequest_getPublicUrl("http://127.0.0.1:1/", body, 1, true); }},
        {"setTorrentDirectory", [&] { calls->setTorrentDirectory(n, (root / "elsewhere").wstring()); }},
        {"pauseAllTorrents", [&] { calls->pauseAllTorrents(true); }},
        {"allTorrentsPaused", [&] { calls->allTorrentsPaused(); }},
        {"rssAddFeed", [&] { calls->rssAddFeed("http://127.0.0.1:1/feed", 5); }},
        {"rssGetFeedInfo", [&] { calls->rssGetFeedInfo("http://127.0.0.1:1/feed", feed); }},
        {"getRssSystemInfo", [&] { calls->getRssSystemInfo(); }},
        {"rssSetSubscribed", [&] { calls->rssSetSubscribed("http://127.0.0.1:1/feed", false); }},
        {"rssSetUpdateInterval", [&] { calls->rssSetUpdateInterval("http://127.0.0.1:1/feed", 600); }},
        {"rssSetFeedOptions", [&] { calls->rssSetFeedOptions("http://127.0.0.1:1/feed", false, 3, L""); }},
        {"rssTestFeed", [&] { calls->rssTestFeed("http://127.0.0.1:1/feed", 1); }},
        {"rssRemoveFeed", [&] { calls->rssRemoveFeed("http://127.0.0.1:1/feed"); }},
        {"rssCancelFeed", [&] { calls->rssCancelFeed("http://127.0.0.1:1/other"); }},
        {"cancelTransfer", [&] { calls->cancelTransfer(n, false, "user"); }},
        {"openTransfer", [&] { calls->openTransfer(n); }},
        {"logout", [&] { calls->logout(2000); }},
    };
    ZVLog_logToStdout(true);
    for (const auto& v : verbs) {
        testing::internal::CaptureStdout();
        v.second();
        std::fflush(stdout);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string::npos, said.find("the facade has no")) << v.first << ": " << said;
    }
    ZVLog_logToStdout(false);
}

// The verbs over a real package and the facade's channels: what each did
// to the facade's records, and the numbers and codes it handed back.
// A page's or link's URL is fetched under the public-address rule, judged
// on the address the GET connects to: a name for 127.0.0.1 is refused
// (the server hears nothing) unless loopback is allowed.
TEST_F(ZVCiAdapterTest, APublicGetJudgesTheAddressItConnectsTo)
{
    ASSERT_EQ(0, zvtest::runCommand("nginx -v").exitCode) << "nginx is missing";
    zvtest::NginxServer nginx;
    nginx.address = "127.0.0.1";
    ASSERT_TRUE(nginx.start());
    nginx.addFile("p.zelvo", "package bytes");
    start();
    const std::string byName = "http://localhost:" + std::to_string(nginx.port()) + "/p.zelvo";
    std::string body = "stale";
    EXPECT_EQ(ZV_ERR_REST_DENIED, calls->blockingHttpRequest_getPublicUrl(byName, body, 10, false));
    EXPECT_EQ("", body);
    EXPECT_EQ(ZV_OK, calls->blockingHttpRequest_getPublicUrl(byName, body, 10, true));
    EXPECT_EQ("package bytes", body);
    const std::string access = nginx.accessLog(1);
    EXPECT_EQ(1, std::count(access.begin(), access.end(), '\n')) << access;
}

// The calls a window's worker runs (a channel test, a package GET) are made
// on the main thread and need nothing of the facade once made: the facade
// shut down and destroyed while both wait on a server that never answers
// leaves them unharmed, and cancelling ends them at once, as the quit does.
TEST_F(ZVCiAdapterTest, WorkerCallsOutliveTheFacadeAndEndWhenCancelled)
{
    // Takes connections and never answers them.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_LE(0, listener);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(listener, 8));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
    const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::atomic<int> accepted{0};
    std::vector<int> held;
    std::thread acceptor([&] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            held.push_back(fd);
            ++accepted;
        }
    });

    start();
    ci->channels().setAllowLoopback(true);
    const std::shared_ptr<WorkerCall> test = calls->workerRssTestFeed(silent + "/feed", 60);
    const std::shared_ptr<WorkerCall> get = calls->workerGetPublicUrl(silent + "/p.zelvo", 60, true);
    std::atomic<int> testResult{1}, getResult{1};
    std::string getBody = "stale";
    std::thread testWorker([&] {
        std::string body;
        testResult = test->run(body);
    });
    std::thread getWorker([&] { getResult = get->run(getBody); });
    ASSERT_TRUE(zvtest::waitUntil([&] { return accepted.load() == 2; }, 20000));

    calls.reset();
    ci->shutdown();
    ZVCi_destroy(ci);
    ci = nullptr;
    test->cancel();
    get->cancel();
    testWorker.join();
    getWorker.join();
    EXPECT_EQ(ZV_CANCELED, testResult.load());
    EXPECT_EQ(ZV_CANCELED, getResult.load());
    EXPECT_EQ("", getBody);

    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    acceptor.join();
    for (int fd : held)
        ::close(fd);
}

// Made on a facade that does not run, the worker calls answer stopped
// without fetching; a channel address that may not be fetched is refused
// when the call is made.
TEST_F(ZVCiAdapterTest, WorkerCallsOfAStoppedFacadeOrARefusedChannelAnswerAtOnce)
{
    std::string body = "stale";
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, calls->workerRssTestFeed("http://127.0.0.1:1/feed", 60)->run(body));
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, calls->workerGetPublicUrl("http://127.0.0.1:1/p", 60, true)->run(body));
    EXPECT_EQ("", body);
    start();
    EXPECT_EQ(ZV_RSS_TEST_CONNECT_ERROR, calls->workerRssTestFeed("file:///etc/passwd", 60)->run(body));
}

TEST_F(ZVCiAdapterTest, DownloadsChannelsAndStateReachTheFacade)
{
    start();
    EXPECT_FALSE(calls->isStateLoaded());
    calls->loadState();
    EXPECT_TRUE(calls->isStateLoaded());

    const zvtest::MadePackage p = zvtest::makePackageOf(root / "src", L"Trip", {{L"a.txt", "abcdefgh"}});
    ASSERT_FALSE(p.packageFile.empty());
    unsigned n = 0;
    ASSERT_EQ(ZV_OK, calls->startDownload(p.packageFile.wstring(), "URI", true, n));
    ASSERT_NE(0u, n);
    ZVCiTransferRecord r;
    ASSERT_TRUE(calls->getTorrentStatus(n, r));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.hash.data()), ZVTorrentHash::SIZE), r.infoHash);
    EXPECT_EQ(8, r.totalSize);
    ASSERT_EQ(1u, r.files.size());
    // A received package of several files is named by their folder.
    const zvtest::MadePackage two =
        zvtest::makePackageOf(root / "src2", L"Album", {{L"a.txt", "abcd"}, {L"b.txt", "efgh"}});
    unsigned m = 0;
    ASSERT_EQ(ZV_OK, calls->startDownload(two.packageFile.wstring(), "", true, m));
    ZVCiTransferRecord album;
    ASSERT_TRUE(calls->getTorrentStatus(m, album));
    EXPECT_EQ(L"Album", album.packageName);
    // The same package again names the transfer already there.
    unsigned again = 99;
    EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT, calls->startDownload(p.packageFile.wstring(), "", true, again));
    EXPECT_EQ(n, again);
    // A file that is no package: a failure, and no number.
    { std::ofstream((root / "junk.zelvo").string()) << "not bencoded"; }
    unsigned junk = 99;
    EXPECT_NE(ZV_OK, calls->startDownload((root / "junk.zelvo").wstring(), "", true, junk));
    EXPECT_EQ(0u, junk);

    // A package without a password needs none.
    EXPECT_EQ(ZV_OK, calls->isPassword(n));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->isPassword(n + 100));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->setPassword(n + 100, "pw"));

    // The folder moves with the record.
    EXPECT_EQ(ZV_OK, calls->setTorrentDirectory(n, (root / "elsewhere").wstring()));
    ASSERT_TRUE(calls->getTorrentStatus(n, r));
    EXPECT_EQ((root / "elsewhere").wstring(), r.destination);
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->setTorrentDirectory(n + 100, L"/tmp"));

    // Suspension sets the record's flag; a resume clears it.
    EXPECT_EQ(ZV_OK, calls->suspendTransfer(n));
    ASSERT_TRUE(calls->getTorrentStatus(n, r));
    EXPECT_TRUE(r.suspended);
    EXPECT_EQ(ZV_OK, calls->resumeTransfer(n));
    ASSERT_TRUE(calls->getTorrentStatus(n, r));
    EXPECT_FALSE(r.suspended);
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, calls->suspendTransfer(n + 100));

    // The whole engine holds and lets go.
    calls->pauseAllTorrents(true);
    EXPECT_TRUE(calls->allTorrentsPaused());
    calls->pauseAllTorrents(false);
    EXPECT_FALSE(calls->allTorrentsPaused());

    // Cancel takes the record out of the facade.
    EXPECT_EQ(ZV_OK, calls->cancelTransfer(n, true, "user"));
    EXPECT_FALSE(calls->getTorrentStatus(n, r));

    // Channels: added once, read back with the options the shell wrote,
    // removed.
    const std::string url = "http://127.0.0.1:1/feed";
    ASSERT_TRUE(calls->rssAddFeed(url, 5));
    EXPECT_FALSE(calls->rssAddFeed(url, 5));
    calls->rssSetFeedOptions(url, true, 7, L"/tmp/channel");
    calls->rssSetUpdateInterval(url, 900);
    ZVCiFeedRecord feed;
    ASSERT_TRUE(calls->rssGetFeedInfo(url, feed));
    EXPECT_EQ(url, feed.url);
    EXPECT_TRUE(feed.autoDownload);
    EXPECT_EQ(7, feed.keep);
    EXPECT_EQ(900u, feed.updateInterval);
    EXPECT_EQ(L"/tmp/channel", feed.saveFolder);
    const std::vector<ZVCiFeedRecord> all = calls->getRssSystemInfo();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(url, all[0].url);
    calls->rssRemoveFeed(url);
    EXPECT_FALSE(calls->rssGetFeedInfo(url, feed));
    EXPECT_TRUE(calls->getRssSystemInfo().empty());
    // A channel address that may not be fetched is refused without a fetch.
    EXPECT_EQ(ZV_RSS_TEST_CONNECT_ERROR, calls->rssTestFeed("file:///etc/passwd", 1));

    // A GET nobody answers fails, and leaves no stale body.
    std::string body = "stale";
    EXPECT_NE(ZV_OK, calls->blockingHttpRequest_getUrl("http://127.0.0.1:1/", body, 2));
    EXPECT_EQ("", body);
    EXPECT_EQ("", calls->getSubscriptionParam("brandLevel"));

    calls->shutdown();
    EXPECT_FALSE(calls->isStateLoaded());
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, calls->login("ann", "secret"));
    unsigned stopped = 99;
    EXPECT_NE(ZV_OK, calls->startDownload(p.packageFile.wstring(), "", true, stopped));
    EXPECT_EQ(0u, stopped);
}

} // namespace ZV_UNIT_ID
