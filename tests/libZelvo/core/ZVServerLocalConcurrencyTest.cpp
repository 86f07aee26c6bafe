#include "ZVServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include "ZVAria2TestPeer.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVExtensionManager.h"
#include "ZVHttpTestPeers.h"
#include "ZVLog.h"
#include "ZVPackageTestSupport.h"
#include "ZVRuntime.h"
#include "ZVServerTestSupport.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using namespace zvservertest;

namespace {

// A whole engine whose local server is on a free loopback port, seeding one
// plain package whose file is in place, with a REST handler registered from
// the test's thread.
class EngineFixture : public ::testing::Test {
protected:
    EngineFixture() : port(zvtest::freePort(100)), localPort(zvtest::freePort()) {}
    ~EngineFixture() override { core.reset(); }

    void start(size_t size = 300000)
    {
        ASSERT_NO_FATAL_FAILURE(startEngine());
        ASSERT_NO_FATAL_FAILURE(addSeed(size));
    }
    void startEngine()
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        listener = new zvtest::RecordingCoreListener();
        ZVCoreOptions options = zvtest::seedingOptions();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, localPort, false,
                                  std::vector<char>(), options));
        ASSERT_NE(nullptr, core);
        rest.reset(new RecordingRest());
        core->registerRestHandler(rest);
    }
    void addSeed(size_t size)
    {
        package = zvtest::makePackage(dir / "src", L"Seed", {size}, 7, true);
        ASSERT_FALSE(package.packageFile.empty());
        fs::create_directories(dir / "dest");
        zvtest::writeFile(dir / "dest" / "Seed", package.contents[0]);
        ZVMetaInfoTorrentArgs args;
        args.packageFile = package.packageFile;
        args.destDir = dir / "dest";
        ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
        core->startTorrent(id, true, false);
        zvtest::CoreEvent e;
        ASSERT_TRUE(listener->waitFor("started", id, 20000, &e));
        ASSERT_EQ(size, e.value) << "the file in place makes a complete transfer";
    }
    CurlReply get(const std::string& path, const std::string& args = "") { return curlGet(localPort, path, args); }
    // /data through jq.
    std::string jq(const std::string& filter, const std::string& doc = std::string())
    {
        const zvtest::CommandResult r =
            zvtest::runCommand("jq -c '" + filter + "'", doc.empty() ? get("/data").body : doc);
        EXPECT_EQ(0, r.exitCode) << "jq must be installed";
        return r.out;
    }

    zvtest::ScratchDir dir;
    uint16_t port;
    uint16_t localPort;
    unsigned int id = 0;
    zvtest::MadePackage package;
    zvtest::RecordingCoreListener* listener = nullptr;
    boost::shared_ptr<RecordingRest> rest;
    std::unique_ptr<ZVCore> core;
};

typedef EngineFixture ZVServerLocalConcurrencyTest;

// What of "/data" stays put between runs: volatile values become their
// JSON type, the hashes the names of their transfers, addresses lose their
// port and peer ids keep their client prefix.
const char NORMALISE[] =
    "del(.state.timestamp) | .state.totalUp |= type | .state.totalDown |= type"
    " | .state.torrents |= map(.infohash |= (if . == \"LIVE_HASH\" then \"live\" else \"package\" end)"
    " | if .peers then (.upRate |= type | .downRate |= type"
    " | .peers |= map(.pid |= .[0:8] | .ip |= sub(\":[0-9]+$\"; \"\") | .upRate |= type | .downRate |= type"
    " | .have |= type | .peerInterested |= type | .choked |= type | .peerChoked |= type))"
    " else . end)";

const char NO_TRANSFERS[] =
    "{\"state\":{\"torrents\":[],\"totalUp\":\"number\",\"totalDown\":\"number\",\"totalCdn\":0,"
    "\"totalPendingConns\":0,\"noSp\":false,\"announceRate\":0,\"totalAnnounces\":0,\"version\":\"2.5.1.4\","
    "\"buildID\":\"MG 36944\",\"proxySettings\":\"No proxy\",\"firewalled\":\"maybe\","
    "\"stunStatus\":\"STUN_STATUS\",\"stuntStatus\":\"STUNT_NONE\"}}\n";

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// "/data" before any transfer, and with a seeding package that aria2 is
// downloading from and a live transfer that has no package file yet.
TEST_F(ZVServerLocalConcurrencyTest, StatusDocumentForNoneAndTwoTransfers)
{
    // aria2 speaks the extension protocol, whose registry the application
    // sets up at launch.
    // The registry goes only once the engine that reads it has gone.
    struct Extensions {
        explicit Extensions(std::unique_ptr<ZVCore>& c) : core(c) { EXPECT_EQ(ZV_OK, ZVExtensionManager::initApp()); }
        ~Extensions()
        {
            core.reset();
            ZVExtensionManager::endApp();
        }
        std::unique_ptr<ZVCore>& core;
    } extensions(core);
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::string liveHash(40, 'F');
    const std::string normalise = replaced(NORMALISE, "LIVE_HASH", liveHash);
    const uint64_t before = PR_Now();
    const std::string empty = get("/data").body;
    const uint64_t after = PR_Now();
    const uint64_t stamp = std::stoull(jq(".state.timestamp", empty));
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
    const std::string stun = jq(".state.stunStatus", empty);
    EXPECT_EQ(replaced(NO_TRANSFERS, "\"STUN_STATUS\"", stun.substr(0, stun.size() - 1)), jq(normalise, empty));
    EXPECT_EQ("\"NOT_TESTED\"\n", stun);

    ASSERT_NO_FATAL_FAILURE(addSeed(4 << 20));
    unsigned int liveId = 0;
    ZVTorrentHash live;
    ASSERT_TRUE(live.fromHex(liveHash));
    fs::create_directories(dir / "live");
    ZVLiveStreamTorrentArgs args;
    args.hash = live;
    args.destDir = dir / "live";
    args.pieceRateMs = 1000;
    args.blockDivisor = 1;
    args.serviceDelayMs = 0;
    ASSERT_EQ(ZV_OK, core->createLiveStreamTorrent(args, &liveId));
    core->startTorrent(liveId, true, false);
    ASSERT_TRUE(listener->waitFor("started", liveId, 20000));

    // aria2 finds the seed through a tracker of our own and downloads from
    // it slowly enough to stay connected while the document is read.
    zvhttptest::TempDir work;
    zvhttptest::Process tracker("/usr/bin/python3 " ZV_TEST_DATA_DIR "/seeding/tracker.py --peers 127.0.0.1:" +
                                    std::to_string(core->getSwarmPort()),
                                work.file("tracker.log"));
    std::string trackerPort;
    ASSERT_TRUE(tracker.waitFor("", &trackerPort)) << tracker.output();
    zvhttptest::Process aria2(zvtest::aria2Command() + " --max-download-limit=16K --bt-exclude-tracker='*'"
                              " --bt-tracker=http://127.0.0.1:" + trackerPort + "/announce --dir=" + work.path +
                              " --listen-port=" + std::to_string(zvhttptest::freePort()) + " '" +
                              package.packageFile.string() + "'",
                              work.file("aria2.log"));
    std::string doc;
    ASSERT_TRUE(zvtest::pollUntil([&] {
        doc = get("/data").body;
        return jq("[.state.torrents[] | select(.peers) | .peers[] | select(.have >= 0)] | length", doc) == "1\n";
    }, 30000)) << "aria2 must be installed; " << aria2.output() << doc;
    EXPECT_EQ("[\"" + package.hash.shortHex() + "\",\"" + liveHash + "\"]\n", jq("[.state.torrents[].infohash]", doc));
    EXPECT_EQ("true\n", jq(".state.totalUp == ([.state.torrents[].upRate // 0] | add)", doc));
    const std::string golden = zvtest::readWholeFile(ZV_TEST_DATA_DIR "/server/data-two-transfers.json");
    const zvtest::CommandResult compact = zvtest::runCommand("jq -c .", golden);
    EXPECT_EQ(compact.out, jq(normalise, doc)) << doc;
}

// Answers given through the engine from threads of the application's own
// reach the requests they name, however many wait at once and in whatever
// order the answers come.
TEST_F(ZVServerLocalConcurrencyTest, RestAnswersFromOtherThreadsReachTheirRequests)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int n = 12;
    std::vector<CurlReply> got(n);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] { got[i] = get("/rest/echo?n=" + std::to_string(i)); });
    ASSERT_TRUE(rest->waitFor(n));
    std::vector<RestCall> calls(n);
    for (int i = 0; i < n; ++i)
        rest->waitFor(i + 1, &calls[i]);
    // Answered from two threads, the later calls first.
    std::vector<std::thread> answerers;
    for (int half = 0; half < 2; ++half)
        answerers.emplace_back([&, half] {
            for (int i = n - 1 - half; i >= 0; i -= 2)
                core->sendHttpResponse(calls[i].id, 200, "text/plain", ZVUtil_makeVector("n=" + calls[i].params["n"]));
        });
    for (std::thread& t : answerers)
        t.join();
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(200, got[i].status);
        EXPECT_EQ("n=" + std::to_string(i), got[i].body);
    }
}

// Streams handed over by the application (sendHttpStream from its thread)
// serve the transfer's file while other streams open and close around them;
// the owner hears "busy" at each start and "idle" once, when the last ends.
TEST_F(ZVServerLocalConcurrencyTest, HandedOverStreamsServeWhileOthersOpenAndClose)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::atomic<bool> stop{false};
    std::thread answerer([&] {
        size_t answered = 0;
        while (!stop) {
            RestCall call;
            if (!rest->waitFor(answered + 1, &call, 100))
                continue;
            ++answered;
            core->sendHttpStream(call.id, package.hash.longHex(), std::string());
        }
    });
    const int n = 6;
    std::vector<CurlReply> got(n);
    std::vector<std::thread> clients;
    const std::string direct = "/stream/" + package.hash.longHex() + "/Seed";
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] {
            // Half are handed over by the application, half served directly;
            // every other one hangs up after its first bytes.
            const std::string path = i % 2 == 0 ? "/stream?packageUrl=http%3A%2F%2Fh%2F" + std::to_string(i) : direct;
            got[i] = get(path, i % 4 < 2 ? "--limit-rate 200k" : "--max-filesize 1 -r 0-99999");
        });
    for (std::thread& t : clients)
        t.join();
    stop = true;
    answerer.join();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        if (i % 4 < 2) {
            EXPECT_EQ(200, got[i].status);
            EXPECT_TRUE(got[i].body == package.contents[0]) << got[i].body.size();
        } else {
            EXPECT_EQ(206, got[i].status);
        }
    }
    // Every stream has ended once the owner is told it is idle.
    ASSERT_TRUE(zvtest::pollUntil([&] {
        const std::vector<zvtest::CoreEvent> e = listener->events("idle");
        return !e.empty() && e.back().value == 1;
    }, 10000));
    const std::vector<zvtest::CoreEvent> idle = listener->events("idle");
    ASSERT_FALSE(idle.empty());
    EXPECT_EQ(0u, idle.front().value) << "busy at the first stream";
    size_t busy = 0;
    for (const zvtest::CoreEvent& e : idle)
        busy += e.value == 0 ? 1 : 0;
    EXPECT_GE(busy, 1u);
    EXPECT_LE(busy, static_cast<size_t>(n));
}

// Streams that overlap make one busy report each and a single idle report
// after the last of them.
TEST_F(ZVServerLocalConcurrencyTest, IdleIsReportedOnceAfterTheLastStream)
{
    // Larger than what the loopback's socket buffers hold: a client that
    // reads nothing keeps its stream open until it hangs up.
    ASSERT_NO_FATAL_FAILURE(start(24 << 20));
    const std::string direct = "/stream/" + package.hash.longHex() + "/Seed";
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket held(io);
    held.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), localPort));
    const std::string request = "GET " + direct + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(localPort) + "\r\n\r\n";
    boost::asio::write(held, boost::asio::buffer(request));
    ASSERT_TRUE(zvtest::pollUntil([&] { return !listener->events("idle").empty(); }, 10000));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(206, get(direct, "-r 0-999").status);
    EXPECT_EQ(3u, listener->events("idle").size() - 1) << "no idle report while the first stream is open";
    held.close();
    ASSERT_TRUE(zvtest::pollUntil([&] {
        const std::vector<zvtest::CoreEvent> e = listener->events("idle");
        return !e.empty() && e.back().value == 1;
    }, 10000));
    std::vector<uint64_t> seen;
    for (const zvtest::CoreEvent& e : listener->events("idle"))
        seen.push_back(e.value);
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 0, 0, 1}), seen);
}

// An encrypted package made by our packager over a real movie (its movie box
// after the data, so the player jumps to the end and back), seeded by the
// engine: ffprobe reads it through "/stream" and finds every frame.
TEST_F(ZVServerLocalConcurrencyTest, FfprobeReadsAPackagedMovieThroughStream)
{
    ASSERT_EQ(0, zvtest::runCommand("ffmpeg -version && ffprobe -version").exitCode)
        << "ffmpeg and ffprobe are needed";
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const fs::path movie = dir / "clip.mp4";
    ASSERT_EQ(0, zvtest::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 "
                                    "-c:v libx264 -preset ultrafast -g 25 -f mp4 '" + movie.string() + "'")
                     .exitCode);
    const std::string bytes = zvtest::readWholeFile(movie.string());
    ASSERT_NE(std::string::npos, bytes.find("moov", bytes.size() / 2));
    package = zvtest::makePackageOf(dir / "src", L"clip.mp4", {{L"clip.mp4", bytes}}, false);
    ASSERT_FALSE(package.packageFile.empty());
    fs::create_directories(dir / "dest");
    zvtest::writeFile(dir / "dest" / "clip.mp4", bytes);
    ZVMetaInfoTorrentArgs args;
    args.packageFile = package.packageFile;
    args.destDir = dir / "dest";
    ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
    core->startTorrent(id, true, false);
    zvtest::CoreEvent e;
    ASSERT_TRUE(listener->waitFor("started", id, 20000, &e));
    ASSERT_EQ(bytes.size(), e.value);

    const std::string probe = "ffprobe -v error -count_frames -select_streams v:0 "
                              "-show_entries stream=codec_name,nb_read_frames -of csv=p=0 ";
    const zvtest::CommandResult local = zvtest::runCommand(probe + "'" + movie.string() + "'");
    ASSERT_EQ(0, local.exitCode);
    EXPECT_EQ("h264,100\n", local.out);
    const std::string url = "http://127.0.0.1:" + std::to_string(localPort) + "/stream/" + package.hash.longHex() +
                            "/clip.mp4?mimeType=video/mp4";
    const zvtest::CommandResult served = zvtest::runCommand(probe + "'" + url + "'");
    EXPECT_EQ(0, served.exitCode);
    EXPECT_EQ(local.out, served.out);
    const CurlReply whole = get("/stream/" + package.hash.longHex() + "/clip.mp4");
    EXPECT_EQ(200, whole.status);
    EXPECT_TRUE(whole.body == bytes) << whole.body.size() << " bytes";
}

// The status page in a real browser, opened by either name of the loopback
// host: it fetches the document from where it came, shows the transfers,
// and a transfer whose name is markup shows that name as text.
TEST_F(ZVServerLocalConcurrencyTest, StatusPageRendersInChromium)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::wstring hostile = L"<img src=x onerror=alert(1)>";
    package = zvtest::makePackage(dir / "src", hostile, {50000}, 3, true);
    ASSERT_FALSE(package.packageFile.empty());
    fs::create_directories(dir / "dest");
    ZVMetaInfoTorrentArgs args;
    args.packageFile = package.packageFile;
    args.destDir = dir / "dest";
    ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
    core->startTorrent(id, true, false);
    ASSERT_TRUE(listener->waitFor("started", id, 20000));

    zvhttptest::TempDir work;
    const std::string browser = "chromium-headless-shell --no-sandbox --disable-gpu --user-data-dir=" + work.path +
                                "/profile --virtual-time-budget=3000 --window-size=1000,700 ";
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const std::string url = "http://" + std::string(host) + ":" + std::to_string(localPort) + "/";
        const zvtest::CommandResult dom = zvtest::runCommand(browser + "--dump-dom '" + url + "' 2>/dev/null");
        ASSERT_EQ(0, dom.exitCode) << "chromium-headless-shell must be installed";
        EXPECT_NE(std::string::npos, dom.out.find("<title>Zelvo goodies</title>"));
        EXPECT_NE(std::string::npos, dom.out.find(">000000000000000000000000" +
                                                  package.hash.shortHex() + "</a>"))
            << dom.out;
        EXPECT_NE(std::string::npos, dom.out.find("&lt;img src=x onerror=alert(1)&gt;")) << dom.out;
        EXPECT_EQ(std::string::npos, dom.out.find("<img")) << "the name became markup";
        EXPECT_NE(std::string::npos, dom.out.find("0 / 50000 bytes (0 / 1 pieces, 0 available, 0 pending conns)"));
        EXPECT_NE(std::string::npos, dom.out.find("no peers"));
        EXPECT_NE(std::string::npos, dom.out.find("2.5.1.4"));
        const std::string::size_type content = dom.out.find("<div id=\"content\">");
        ASSERT_NE(std::string::npos, content);
        const std::string shown = dom.out.substr(content, dom.out.find("<script", content) - content);
        EXPECT_EQ(std::string::npos, shown.find("isn't running")) << shown;
    }

    const std::string url = "http://127.0.0.1:" + std::to_string(localPort) + "/";
    const std::string shot = work.file("page.png");
    const zvtest::CommandResult png = zvtest::runCommand(browser + "--screenshot=" + shot + " '" + url +
                                                         "' >/dev/null 2>&1");
    EXPECT_EQ(0, png.exitCode);
    const std::string image = zvtest::readWholeFile(shot);
    ASSERT_GT(image.size(), 1000u);
    EXPECT_EQ("\x89PNG", image.substr(0, 4));
    if (const char* keep = getenv("ZV_TEST_KEEP_SCREENSHOT"))
        zvtest::writeWholeFile(keep, image);
}

}  // namespace ZV_UNIT_ID
