// The live HTTP source against a python source that publishes pieces cut
// from an ffmpeg FLV at the pace of the stream, correct or with one fault.

#include "ZVLiveHttpConn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZVAnnounceSequencer.h"
#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVDownload.h"
#include "ZVHttpTestServers.h"
#include "ZVLiveHttpDownload.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLiveTestSupport.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPackageTestSupport.h"
#include "ZVPieceManager.h"
#include "ZVDownloader.h"
#include "ZVExtensionManager.h"
#include "ZVLiveConnListener.h"
#include "ZVPexListener.h"
#include "ZVRtmpServer.h"
#include "ZVRuntime.h"
#include "ZVServer.h"
#include "ZVStorage.h"
#include "ZVSwarmConn.h"
#include "ZVTorrent.h"
#include "ZVTrackerResponse.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

const unsigned int PIECE_MS = 500;
const unsigned int SERVICE_DELAY_MS = 2000;

using zvtest::liveHash;
using zvtest::liveTimingReply;
typedef zvtest::LiveRequest Request;

// The source of these tests, its pieces PIECE_MS long.
class LiveSource : public zvtest::LiveSource {
public:
    bool start(const fs::path& flv, const std::string& hashHex, long long startMs, const std::string& mode,
               int faultPiece, unsigned int pieceMs = PIECE_MS)
    {
        return zvtest::LiveSource::start(ZV_TEST_DATA_DIR "/live/live_source.py", flv, hashHex, pieceMs, startMs,
                                         mode, faultPiece);
    }
};

class LiveSourceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        ASSERT_TRUE(zvtest::haveTool("ffmpeg")) << "ffmpeg is needed";
        ASSERT_TRUE(zvtest::haveTool("python3")) << "python3 is needed";
        m_flv = dir / "stream.flv";
        std::string out;
        ASSERT_TRUE(zvtest::makeLiveFlv(m_flv, &out)) << out;
        // The live peer messages, as the application registers them.
        ASSERT_EQ(ZV_OK, ZVExtensionManager::initApp());
        m_extensions = true;
        ZVExtensionManager::registerCallback(ZVPexListener::NAME, new ZVPexListener());
        ZVExtensionManager::registerCallback(ZVLiveConnListener::NAME, new ZVLiveConnListener());
        ZVCoreOptions options = zvtest::loopbackOptions();
        core.reset(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(),
                                  zvtest::freePort(100), 0, false, std::vector<char>(), options));
        ASSERT_NE(nullptr, core);
    }
    void TearDown() override
    {
        if (b && idB != 0)
            b->destroyTorrent(idB, nullptr, nullptr, nullptr);
        b.reset();
        if (core && id != 0)
            core->destroyTorrent(id, nullptr, nullptr, nullptr);
        core.reset();
        if (m_extensions)
            ZVExtensionManager::endApp();
    }

    void onCore(const std::function<void()>& f) { core->getCoreThread()->getNetCore().schedBlock(f, false); }

    // A running source whose stream started a few pieces ago, and the
    // engine following it: the source URL set, the tracker's timing given.
    void follow(const std::string& mode, int faultFromNow, long long requestDelayMs = 0)
    {
        const long long nowMs = PR_Now() / 1000;
        startMs = nowMs - static_cast<long long>(startPieces) * pieceMs;
        fault = faultFromNow < 0 ? -1 : static_cast<int>((nowMs - startMs) / pieceMs) + faultFromNow;
        ASSERT_TRUE(source.start(m_flv, liveHash().shortHex(), startMs, mode, fault, pieceMs))
            << "the source did not start";
        t = startLive(*core, "dest", &id);
        ASSERT_NE(nullptr, t);
        const std::string url = source.url();
        onCore([this, url, requestDelayMs] {
            t->setSourceUrl(url);
            t->getConnMan()->setHttpCheckPeriod(50);
            t->processTrackerResponse(liveTimingReply(startMs, requestDelayMs));
        });
    }

    // The test stream as a live transfer on engine c, started; null when it
    // did not start.
    ZVTorrent* startLive(ZVCore& c, const std::string& dest, unsigned int* liveId)
    {
        fs::create_directories(dir / dest);
        ZVLiveStreamTorrentArgs args;
        args.hash = liveHash();
        args.destDir = dir / dest;
        args.pieceRateMs = pieceMs;
        args.blockDivisor = 10;
        args.serviceDelayMs = SERVICE_DELAY_MS;
        args.pieceExpirationMs = expirationMs;
        if (c.createLiveStreamTorrent(args, liveId) != ZV_OK)
            return nullptr;
        c.startTorrent(*liveId, false, false);
        auto* listener = dynamic_cast<zvtest::RecordingCoreListener*>(c.getListener());
        if (listener == nullptr || !listener->waitFor("started", *liveId, 20000))
            return nullptr;
        return c.lookupTorrent(*liveId);
    }

    // Engine B, with its RTMP server at rtmpPort (none for 0).
    std::unique_ptr<ZVCore> secondEngine(uint16_t rtmpPort = 0)
    {
        return std::unique_ptr<ZVCore>(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr,
                                                      (dir / "dataB").wstring(), zvtest::freePort(100), rtmpPort,
                                                      false, std::vector<char>(), zvtest::loopbackOptions()));
    }

    // Engine b's live transfer tb follows this engine (A) over the swarm, the
    // head-only source giving it the stream's header; returns the piece the
    // stream is at as b is told.
    unsigned int followA(ZVCore& b, ZVTorrent* tb, const std::string& headUrl)
    {
        const uint16_t portA = core->getSwarmPort();
        b.getCoreThread()->getNetCore().schedBlock(
            [&] {
                tb->setSourceUrl(headUrl);
                tb->processTrackerResponse(liveTimingReply(startMs, 0, portA));
            },
            false);
        return static_cast<unsigned int>((PR_Now() / 1000 - startMs) / pieceMs);
    }

    // This engine (A) follows the source (mode and fault as follow() takes
    // them); engine B, its RTMP server on rtmpPort, follows A over the swarm
    // with A its only peer, a head-only source giving it the stream's
    // header. `joined` is the piece the stream was at as B was told.
    void followOverTheSwarm(const std::string& mode = "ok", int faultFromNow = -1)
    {
        follow(mode, faultFromNow);
        ASSERT_TRUE(headOnly.start(m_flv, liveHash().shortHex(), startMs, "headonly", -1, pieceMs));
        rtmpPort = zvtest::freePort();
        b = secondEngine(rtmpPort);
        ASSERT_NE(nullptr, b);
        tb = startLive(*b, "destB", &idB);
        ASSERT_NE(nullptr, tb);
        joined = followA(*b, tb, headOnly.url());
    }

    void onB(const std::function<void()>& f) { b->getCoreThread()->getNetCore().schedBlock(f, false); }

    // B's RTMP application, and the tcUrl a live viewer of the stream gives
    // (startOffset=-0: from the newest playable piece, as a live viewer joins).
    std::string rtmpApp() const { return "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/app"; }
    std::string liveTcUrl() const
    {
        return rtmpApp() + "?mimeType=video/x-zelvo-live&startOffset=-0&torrentId=" + liveHash().longHex();
    }

    long long publishedAt(unsigned int piece) const { return startMs + static_cast<long long>(piece) * pieceMs; }

    bool complete(unsigned int piece)
    {
        bool done = false;
        onCore([&] { done = t->getDownloader() && t->getDownloader()->getPieceManager().isPieceComplete(piece); });
        return done;
    }

    // Waits for the pieces, checking every 5 ms how many requests the live
    // sources have in flight; returns the most seen.
    std::size_t waitForPieces(unsigned int from, unsigned int to, long long deadlineMs, bool* all)
    {
        std::size_t most = 0;
        *all = false;
        while (PR_Now() / 1000 < deadlineMs) {
            bool done = true;
            onCore([&] {
                ZVConnMan* man = t->getConnMan();
                for (int s = 0; man != nullptr && s < man->httpConnCount(); ++s)
                    if (ZVDownload* d = man->httpConn(s)->getDownload())
                        most = std::max(most, d->getRequests().size());
                ZVDownloader* dl = t->getDownloader();
                for (unsigned int p = from; p <= to && done; ++p)
                    done = dl != nullptr && dl->getPieceManager().isPieceComplete(p);
            });
            if (done) {
                *all = true;
                break;
            }
            usleep(5000);
        }
        return most;
    }

    // The stream's timing: its pieces' length, how many were published
    // before the engine joined and how long a piece is kept.
    unsigned int pieceMs = PIECE_MS;
    unsigned int startPieces = 3;
    unsigned int expirationMs = 60000;
    zvtest::ScratchDir dir;
    fs::path m_flv;
    bool m_extensions = false;
    std::unique_ptr<ZVCore> core;
    unsigned int id = 0;
    ZVTorrent* t = nullptr;
    LiveSource source;
    long long startMs = 0;
    int fault = -1;
    // Engine B of followOverTheSwarm.
    LiveSource headOnly;
    uint16_t rtmpPort = 0;
    std::unique_ptr<ZVCore> b;
    unsigned int idB = 0;
    ZVTorrent* tb = nullptr;
    unsigned int joined = 0;
};

typedef LiveSourceFixture ZVLiveHttpConnTest;

}  // namespace

TEST(ZVLiveHttpConnFormatTest, PieceUrlsAndBlocks)
{
    EXPECT_EQ("http://h/live/A/00/01/291.bin", ZVLiveHttpConn::joinUrl("http://h/live", "A/00/01/291.bin"));
    EXPECT_EQ("http://h/live/A/00/01/291.bin", ZVLiveHttpConn::joinUrl("http://h/live/", "A/00/01/291.bin"));
    EXPECT_EQ("http://h/live/A", ZVLiveHttpConn::joinUrl("http://h/live/", "/A"));
    EXPECT_EQ("http://h/live/A", ZVLiveHttpConn::joinUrl("http://h/live", "/A"));
    EXPECT_EQ("A", ZVLiveHttpConn::joinUrl("", "A"));
    EXPECT_EQ("http://h/live", ZVLiveHttpConn::joinUrl("http://h/live", ""));

    struct Case {
        ZVPropBlock prop;
        uint32_t size;
        bool ok;
        uint32_t begin, length;
    } cases[] = {
        {ZVPropBlock(7, 10, 0, 9), 0xFFFFFFFFu, true, 0, 0xFFFFFFFFu},  // the whole piece, size unknown
        {ZVPropBlock(7, 10, 0, 2), 0xFFFFFFFFu, false, 0, 0},            // a part of it cannot be asked
        {ZVPropBlock(7, 10, 0, 9), 1000, true, 0, 1000},
        {ZVPropBlock(7, 4, 1, 3), 100000, true, 25000, 75000},
        {ZVPropBlock(7, 0, 0, 0), 100, false, 0, 0},
    };
    for (const Case& c : cases) {
        ZVBlock b(0, 0, 0);
        EXPECT_EQ(c.ok, ZVLiveHttpConn::blockFor(c.prop, c.size, &b)) << c.prop.log();
        if (c.ok) {
            EXPECT_EQ(c.begin, b.m_begin) << c.prop.log();
            EXPECT_EQ(c.length, b.m_length) << c.prop.log();
        }
    }
}

// Failed connections in a row wait longer each time, up to about 30 s.
TEST(ZVLiveHttpConnFormatTest, ReconnectBacksOff)
{
    EXPECT_EQ(500000u, ZVLiveHttpConn::backoffFor(0));
    EXPECT_EQ(1000000u, ZVLiveHttpConn::backoffFor(1));
    EXPECT_EQ(16000000u, ZVLiveHttpConn::backoffFor(5));
    EXPECT_EQ(30000000u, ZVLiveHttpConn::backoffFor(6));
    EXPECT_EQ(30000000u, ZVLiveHttpConn::backoffFor(32));
}

// A clean source: every piece published after the engine joined is asked
// for once, whole, at its publication (the request delay is 0), with never
// more than two requests in flight; a piece whose size the engine already
// knows comes as ranges of 206. Each first request comes no earlier than
// 50 ms before its moment and from that moment, not the next one (half the
// service delay later); a loaded machine may hold one back, but most come
// within 50 ms.
TEST_F(ZVLiveHttpConnTest, FollowsTheSourceAtItsPace)
{
    follow("ok", -1);
    const unsigned int first = static_cast<unsigned int>((PR_Now() / 1000 - startMs) / PIECE_MS) + 3;
    const unsigned int last = first + 6;
    const unsigned int sized = first + 3;
    onCore([&] { t->addPiece(sized, source.piece(sized).first, source.piece(sized).second); });
    bool all = false;
    const std::size_t most = waitForPieces(first, last, publishedAt(last) + 5000, &all);
    ASSERT_TRUE(all);
    EXPECT_LE(most, 2u);
    if (getenv("ZV_TEST_DEBUG"))
        for (const Request& r : source.requests())
            fprintf(stderr, "%lld %s %s %d\n", r.ms - startMs, r.path.c_str(), r.range.c_str(), r.status);
    std::vector<long long> late;
    for (unsigned int p = first; p <= last; ++p) {
        const std::vector<Request> got = source.requestsOf(p);
        ASSERT_FALSE(got.empty()) << p;
        late.push_back(got.front().ms - publishedAt(p));
        EXPECT_GE(late.back(), -50) << "piece " << p;
        EXPECT_LT(late.back(), SERVICE_DELAY_MS / 2) << "piece " << p;
        if (p == sized) {
            for (const Request& r : got)
                EXPECT_EQ(206, r.status) << r.range;
            EXPECT_EQ("bytes=0-", got.front().range.substr(0, 8));
        } else {
            ASSERT_EQ(1u, got.size()) << "piece " << p;
            EXPECT_EQ(200, got.front().status);
            EXPECT_EQ("-", got.front().range);
        }
    }
    std::sort(late.begin(), late.end());
    EXPECT_LE(late[late.size() / 2], 50) << "the median request's delay after its moment";
    ZVLiveStreamLayout* live = nullptr;
    std::pair<unsigned long long, unsigned int> placed;
    onCore([&] {
        live = dynamic_cast<ZVLiveStreamLayout*>(t->getLayout());
        placed = std::make_pair(live->pieceOffset(last), live->pieceLen(last));
    });
    EXPECT_EQ(source.piece(last), placed);
}

// A follower has nothing left after each piece it stores, yet its stream
// goes on: the tracker (one that answers, with a 30 s interval) hears from
// it once while it follows, not at every piece as if it had just finished.
TEST_F(ZVLiveHttpConnTest, TrackerHearsFromAFollowerAtItsIntervalNotAtEveryPiece)
{
    zvtest::ChildProcess tracker;
    ASSERT_TRUE(tracker.start({"python3", ZV_TEST_DATA_DIR "/seeding/tracker.py"}));
    const std::string trackerPort = tracker.readLine(60000);
    ASSERT_FALSE(trackerPort.empty()) << "the tracker did not start";
    follow("ok", -1);
    onCore([&] { t->setTokenAndTracker("", "http://127.0.0.1:" + trackerPort + "/announce", 0); });
    // The count starts once an announce was answered and the engine left
    // its start-up mode, whose end announces once more (the transfer no
    // longer asks in the background); that one may still be on its way.
    uint32_t before = 0;
    bool settled = false;
    for (const long long until = PR_Now() / 1000 + 60000; !settled && PR_Now() / 1000 < until;) {
        onCore([&] {
            const ZVAnnounceSequencer::Info& http = t->getAnnounceSequencer()->httpInfo();
            before = http.successes;
            settled = !core->getCoreThread()->inStartup() && before > 0 && !http.conn;
        });
        if (!settled)
            usleep(5000);
    }
    ASSERT_TRUE(settled) << "the tracker's answers were not taken";
    const unsigned int first = static_cast<unsigned int>((PR_Now() / 1000 - startMs) / PIECE_MS) + 1;
    const unsigned int last = first + 7;
    bool all = false;
    waitForPieces(first, last, publishedAt(last) + 5000, &all);
    ASSERT_TRUE(all);
    uint32_t after = 0;
    onCore([&] { after = t->getAnnounceSequencer()->httpInfo().successes; });
    EXPECT_LE(after - before, 1u) << "announces answered while " << (last - first + 1) << " pieces came";
}

struct FaultCase {
    const char* mode;
    // What the source's log shows of the fault.
    std::function<bool(const LiveSource&, int fault)> seen;
};

class ZVLiveHttpConnFaultTest : public LiveSourceFixture, public ::testing::WithParamInterface<FaultCase> {};

// A source that answers wrongly once, or in its own way throughout, never
// stalls the engine: the pieces after the fault all arrive, and the layout
// holds what the source published.
TEST_P(ZVLiveHttpConnFaultTest, NeverStalls)
{
    const FaultCase c = GetParam();
    follow(c.mode, 2);
    if (std::string(c.mode) == "range200")
        onCore([&] {
            for (unsigned int p = fault; p <= static_cast<unsigned int>(fault) + 1; ++p)
                t->addPiece(p, source.piece(p).first, source.piece(p).second);
        });
    const unsigned int last = static_cast<unsigned int>(fault) + 4;
    bool all = false;
    const std::size_t most = waitForPieces(fault, last, publishedAt(last) + 8000, &all);
    EXPECT_TRUE(all) << c.mode;
    EXPECT_LE(most, 2u);
    EXPECT_TRUE(c.seen(source, fault)) << c.mode;
    for (unsigned int p = fault; p <= last; ++p) {
        std::pair<unsigned long long, unsigned int> placed;
        onCore([&] { placed = std::make_pair(t->getPieceOffset(p), t->getPieceLen(p)); });
        EXPECT_EQ(source.piece(p), placed) << c.mode << " piece " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ZVLiveHttpConnFaultTest,
    ::testing::Values(
        FaultCase{"late",
                  [](const LiveSource& s, int f) {
                      // Requests at the publication moment find nothing yet;
                      // the same pieces come on a later try.
                      int early = 0;
                      for (const Request& r : s.requests())
                          early += r.status == 404 ? 1 : 0;
                      const std::vector<Request> r = s.requestsOf(f);
                      return early > 0 && !r.empty() && r.back().status == 200;
                  }},
        FaultCase{"range200",
                  [](const LiveSource& s, int f) {
                      const std::vector<Request> r = s.requestsOf(f);
                      return !r.empty() && r.front().range != "-" && r.front().status == 200;
                  }},
        FaultCase{"short", [](const LiveSource& s, int f) { return s.requestsOf(f).size() >= 2; }},
        FaultCase{"redirect",
                  [](const LiveSource& s, int f) {
                      // After the first redirect the moved base is asked directly.
                      const std::vector<Request> r = s.requestsOf(f + 2);
                      return !r.empty() && r.front().path.compare(0, 7, "/moved/") == 0 && r.front().status == 200;
                  }},
        FaultCase{"version", [](const LiveSource& s, int f) { return s.requestsOf(f).size() >= 2; }}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.mode); });

// Engine B has no source: it learns the stream from engine A over the live
// peer messages, piece places and sizes included, while A follows the source.
TEST_F(ZVLiveHttpConnTest, SecondEngineFollowsTheFirstOverTheSwarm)
{
    follow("ok", -1);
    std::unique_ptr<ZVCore> b = secondEngine();
    ASSERT_NE(nullptr, b);
    unsigned int idB = 0;
    ZVTorrent* tb = startLive(*b, "destB", &idB);
    ASSERT_NE(nullptr, tb);
    auto onB = [&](const std::function<void()>& f) { b->getCoreThread()->getNetCore().schedBlock(f, false); };
    const uint16_t portA = core->getSwarmPort();
    onB([&] { tb->processTrackerResponse(liveTimingReply(startMs, 0, portA)); });

    const unsigned int first = static_cast<unsigned int>((PR_Now() / 1000 - startMs) / PIECE_MS) + 2;
    const unsigned int last = first + 5;
    bool all = false;
    int httpAtB = 0;
    while (!all && PR_Now() / 1000 < publishedAt(last) + 8000) {
        onB([&] {
            httpAtB = std::max(httpAtB, tb->getConnMan()->httpConnCount());
            all = true;
            for (unsigned int p = first; p <= last && all; ++p)
                all = tb->getDownloader()->getPieceManager().isPieceComplete(p);
        });
        usleep(5000);
    }
    EXPECT_TRUE(all);
    EXPECT_EQ(0, httpAtB);
    for (unsigned int p = first; p <= last; ++p) {
        std::pair<unsigned long long, unsigned int> placed;
        onB([&] { placed = std::make_pair(tb->getPieceOffset(p), tb->getPieceLen(p)); });
        EXPECT_EQ(source.piece(p), placed) << "piece " << p;
    }
    b->destroyTorrent(idB, nullptr, nullptr, nullptr);
}

// A viewer plays the stream from engine B, which gets every piece from engine
// A over the live peer messages (its own source serves the stream header
// only): ffmpeg copies the RTMP stream for the injected duration
// (ZV_LIVE_PLAY_SECONDS, 8 by default) and every audio and video timestamp
// of the copy runs forward. A is B's only peer and classed slow after B's
// catch-up at the start, yet it is asked for the piece the viewer waits on.
TEST_F(ZVLiveHttpConnTest, ViewerPlaysFromTheSecondEngineWithTimestampsRunningForward)
{
    ASSERT_TRUE(zvtest::haveTool("ffprobe")) << "ffprobe is needed";
    const char* env = getenv("ZV_LIVE_PLAY_SECONDS");
    const int seconds = env != nullptr ? std::max(1, atoi(env)) : 8;
    followOverTheSwarm();

    const std::string server = rtmpApp();
    const std::string copy = (dir / "copy.flv").string();
    zvtest::ChildProcess player;
    const std::string tcUrl = liveTcUrl();
    ASSERT_TRUE(player.start({"ffmpeg", "-hide_banner", "-loglevel", getenv("ZV_TEST_DEBUG") ? "verbose" : "error",
                              "-y", "-rtmp_tcurl", tcUrl, "-i", server + "/clip", "-t", std::to_string(seconds), "-c",
                              "copy", "-f", "flv", copy}));
    EXPECT_TRUE(player.waitExit((seconds + 30) * 1000)) << "the player did not end";

    int status = -1;
    const std::string packets = zvtest::run(
        "ffprobe -v error -show_entries packet=codec_type,dts_time -of csv=p=0 " + copy + " 2>&1", &status);
    ASSERT_EQ(0, status) << packets;
    std::map<std::string, double> lastDts;
    std::map<std::string, int> count;
    std::istringstream lines(packets);
    std::string line;
    int backwards = 0;
    while (std::getline(lines, line)) {
        const std::string::size_type comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        const std::string kind = line.substr(0, comma);
        const double dts = atof(line.c_str() + comma + 1);
        if (count[kind]++ > 0 && dts < lastDts[kind])
            ++backwards;
        lastDts[kind] = dts;
    }
    EXPECT_EQ(0, backwards) << packets.substr(0, 2000);
    EXPECT_GT(count["video"], 25 * seconds * 8 / 10);
    EXPECT_GT(count["audio"], 0);
    EXPECT_GE(lastDts["video"], seconds * 0.8);
    int httpPieces = 0;
    for (const Request& r : headOnly.requests())
        httpPieces += r.path.find("head.bin") == std::string::npos && r.status == 200 ? 1 : 0;
    EXPECT_EQ(0, httpPieces);
}

namespace {

// VLC refuses to run as root: it runs as an unprivileged user, with a home
// of its own.
std::string liveVlcCommand(const std::string& home)
{
    const std::string env = "env HOME='" + home + "' XDG_CONFIG_HOME='" + home + "' XDG_CACHE_HOME='" + home + "'";
    return geteuid() == 0 ? "runuser -u nobody -- " + env + " cvlc" : env + " cvlc";
}

// A player in a process group of its own, its output in a log; the group is
// killed with the test (a player that ignores SIGTERM included).
class LivePlayer {
public:
    LivePlayer(const std::string& name, const std::string& command, const std::string& log) : name(name), log(log)
    {
        const std::string line = "exec " + command + " >'" + log + "' 2>&1 </dev/null";
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&m_pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~LivePlayer()
    {
        if (m_pid > 0) {
            kill(-m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
    }
    bool started() const { return m_pid > 0; }
    // To its whole process group.
    void signal(int sig) const
    {
        if (m_pid > 0)
            kill(-m_pid, sig);
    }
    // True once it has ended by itself (reaped).
    bool ended()
    {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_pid <= 0;
    }

    const std::string name, log;
    long long endedMs = 0;
    int exitCode = -1;

private:
    pid_t m_pid = -1;
};

}  // namespace

// Pieces of 50 ms, the stream 900 pieces old when the engines join, pieces
// kept 10 s (so expiry moves the low index twice): engine B, fed by engine A
// alone over the swarm, follows the stream past piece 1,024 and holds every
// piece A holds from B's start on, over one link that is never dropped,
// while ffmpeg on B's RTMP stream decodes every video frame (one every 40 ms
// of the stream, none missing, none twice) without a word on its error
// output.
TEST_F(ZVLiveHttpConnTest, SecondEngineFollowsPastTheFirstWindowsWhileAViewerDecodesEveryFrame)
{
    pieceMs = 50;
    startPieces = 900;
    expirationMs = 10000;
    const int seconds = 11;
    followOverTheSwarm();

    const std::string server = rtmpApp();
    const std::string tcUrl = liveTcUrl();
    const fs::path frames = dir / "frames.txt", errors = dir / "errors.txt";
    LivePlayer player("ffmpeg",
                      "ffmpeg -hide_banner -nostdin -loglevel error -rtmp_tcurl '" + tcUrl + "' -i '" + server +
                          "/clip' -t " + std::to_string(seconds) + " -map 0:v -fps_mode passthrough -f framemd5 '" +
                          frames.string() + "'",
                      errors.string());
    ASSERT_TRUE(player.started());

    // The link B made stays the one link, and B's pieces reach far past the
    // first 256-piece windows after its start.
    const unsigned int last = joined + 300;
    ZVPeerConn* link = nullptr;
    bool linkChanged = false, all = false;
    unsigned int lowB = 0;
    while (!all && PR_Now() / 1000 < publishedAt(last) + 8000) {
        onB([&] {
            const std::map<std::string, boost::shared_ptr<ZVPeerConn> >& conns = tb->getConnMan()->getConnections();
            ZVPeerConn* now = conns.size() == 1 ? conns.begin()->second.get() : nullptr;
            if (link != nullptr && now != link)
                linkChanged = true;
            if (link == nullptr)
                link = now;
            all = tb->getDownloader()->getPieceManager().isPieceComplete(last);
            lowB = dynamic_cast<ZVLiveStreamLayout*>(tb->getLayout())->lowIndex();
        });
        usleep(20000);
    }
    ASSERT_TRUE(all) << "B never got piece " << last << " (joined at " << joined << ")";
    EXPECT_NE(nullptr, link);
    EXPECT_FALSE(linkChanged) << "B's link to A was dropped or replaced";
    EXPECT_GE(lowB, 768u) << "expiry did not move B's low index";
    EXPECT_GT(last, 1024u);
    unsigned int heldA = 0, missingAtB = 0, firstMissing = 0;
    // The newest pieces may still be on their way to B.
    for (unsigned int p = joined + 5; p + 20 <= last; ++p) {
        bool a = false, bb = false;
        onCore([&] { a = t->getPieceView()->hasPiece(p); });
        onB([&] { bb = tb->getPieceView()->hasPiece(p); });
        heldA += a ? 1 : 0;
        if (a && !bb && missingAtB++ == 0)
            firstMissing = p;
    }
    EXPECT_GT(heldA, (last - joined - 25) * 9 / 10);
    EXPECT_EQ(0u, missingAtB) << "first missing at B: " << firstMissing;

    EXPECT_TRUE(zvtest::waitUntil([&] { return player.ended(); }, 30000)) << "the player did not end";
    const std::string errorText = zvtest::readFile(errors);
    EXPECT_EQ("", errorText);
    std::istringstream lines(zvtest::readFile(frames));
    std::string line;
    std::vector<long long> pts;
    long long tbNum = 1, tbDen = 1000;
    while (std::getline(lines, line)) {
        if (line.compare(0, 7, "#tb 0: ") == 0) {
            // The frames' time base, as ffmpeg chose it for the copy.
            tbNum = atoll(line.c_str() + 7);
            tbDen = atoll(line.c_str() + line.find('/') + 1);
        }
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string stream, dts, pt;
        std::getline(fields, stream, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, pt, ',');
        pts.push_back(tbDen != 0 ? atoll(pt.c_str()) * 1000 * tbNum / tbDen : 0);
    }
    EXPECT_GE(pts.size(), static_cast<std::size_t>(25 * seconds - 1)) << "frames decoded";
    ASSERT_FALSE(pts.empty());
    int gaps = 0;
    std::string where;
    for (std::size_t i = 1; i < pts.size(); ++i)
        if (pts[i] - pts[i - 1] != 40 && gaps++ < 5)
            where += " " + std::to_string(pts[i - 1]) + "->" + std::to_string(pts[i]);
    // The source repeats its clip without a seam: every step is one frame.
    EXPECT_EQ(0, gaps) << "frame steps other than 40 ms:" << where;
}

// A plays the source, B has A as its only peer and ffmpeg, mpv, VLC and a
// protocol-level player play B's RTMP stream. A's transfer goes (as when A
// is stopped): within the wait a player's connection has for its transfer
// (60 s) after B's last piece, plus 5 s, every player ends by itself, the
// protocol player having heard "NetStream.Play.Stop" before the close. A
// player joining B afterwards is refused at once.
TEST_F(ZVLiveHttpConnTest, PlayersHearTheStreamEndWhenNoPieceComesAnyMore)
{
    for (const char* tool : {"ffmpeg", "mpv", "cvlc"})
        ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " must be installed";
    followOverTheSwarm();
    auto storedAtB = [&](unsigned int p) {
        bool done = false;
        onB([&] { done = tb->getPieceView()->hasPiece(p); });
        return done;
    };
    ASSERT_TRUE(zvtest::waitUntil([&] { return storedAtB(joined + 2); }, 20000)) << "B got nothing from A";

    // The query in the application's name, its slash escaped, as players
    // that take no separate tcUrl send it.
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/app";
    const std::string query = "?mimeType=video%2Fx-zelvo-live&startOffset=-0&torrentId=" + liveHash().longHex();
    const std::string url = base + query + "/clip";
    const fs::path vlcHome = dir / "vlc-home";
    fs::create_directories(vlcHome);
    ASSERT_EQ(0, ::chmod(vlcHome.string().c_str(), 0777));
    ASSERT_EQ(0, ::chmod(dir.path().string().c_str(), 0755));
    std::vector<std::unique_ptr<LivePlayer> > players;
    auto add = [&](const std::string& name, const std::string& command) {
        players.emplace_back(new LivePlayer(name, command, (dir / (name + ".log")).string()));
        ASSERT_TRUE(players.back()->started()) << name;
    };
    add("ffmpeg", "ffmpeg -hide_banner -nostdin -loglevel error -rtmp_tcurl '" + base + query + "' -i '" + base +
                      "/clip' -f null -");
    add("mpv", "mpv --no-config --vo=null --ao=null '" + url + "'");
    add("vlc", liveVlcCommand(vlcHome.string()) +
                   " -I dummy --play-and-exit --vout=dummy --aout=dummy --no-video-title-show '" + url + "'");
    add("client", "python3 " ZV_TEST_DATA_DIR "/rtmp/rtmp_client.py " + std::to_string(rtmpPort) + " '" + base +
                      query + "' timeout 120 play clip closed");
    // Every player plays from B: four viewers, and pieces still coming.
    std::size_t viewers = 0;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            onB([&] { viewers = tb->viewerCount(); });
            return viewers >= players.size();
        },
        30000))
        << viewers << " viewers";
    const unsigned int playing = static_cast<unsigned int>((PR_Now() / 1000 - startMs) / pieceMs);
    ASSERT_TRUE(zvtest::waitUntil([&] { return storedAtB(playing + 6); }, 30000));

    // A goes: B's last piece is the one it has now.
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
    id = 0;
    const long long stoppedMs = PR_Now() / 1000;
    const long long deadlineMs = stoppedMs + 60000 + 5000;
    for (;;) {
        bool running = false;
        for (std::unique_ptr<LivePlayer>& p : players) {
            if (p->endedMs == 0 && p->ended())
                p->endedMs = PR_Now() / 1000;
            running = running || p->endedMs == 0;
        }
        if (!running || PR_Now() / 1000 > deadlineMs + 5000)
            break;
        usleep(100000);
    }
    for (std::unique_ptr<LivePlayer>& p : players) {
        const std::string log = zvtest::readFile(p->log);
        EXPECT_NE(0, p->endedMs) << p->name << " did not end by itself:\n" << log.substr(0, 2000);
        if (p->endedMs == 0)
            continue;
        EXPECT_LE(p->endedMs, deadlineMs) << p->name << " ended " << (p->endedMs - stoppedMs) << " ms after A";
        // Not ended by the stop itself: the players played on what B held,
        // then waited.
        EXPECT_GE(p->endedMs - stoppedMs, 30000) << p->name << ":\n" << log.substr(0, 2000);
        if (p->name == "client") {
            EXPECT_NE(std::string::npos, log.find("status NetStream.Play.Stop")) << log.substr(0, 3000);
            EXPECT_LT(log.find("status NetStream.Play.Stop"), log.rfind("closed")) << log.substr(0, 3000);
        }
    }

    // A new player on the ended stream hears so at once.
    const long long joinMs = PR_Now() / 1000;
    LivePlayer late("late", "python3 " ZV_TEST_DATA_DIR "/rtmp/rtmp_client.py " + std::to_string(rtmpPort) + " '" +
                                base + query + "' play clip",
                    (dir / "late.log").string());
    ASSERT_TRUE(late.started());
    EXPECT_TRUE(zvtest::waitUntil([&] { return late.ended(); }, 10000)) << "a late player was not refused";
    EXPECT_LT(PR_Now() / 1000 - joinMs, 10000);
    const std::string lateLog = zvtest::readFile(dir / "late.log");
    EXPECT_NE(std::string::npos, lateLog.find("NetConnection.Connect.Rejected")) << lateLog;
}

namespace {

// The players of the end-of-stream tests, on the RTMP server at rtmpPort,
// in the process groups of their own: ffmpeg decoding, rtmpdump saving and
// the protocol-level player, which waits out any silence up to 120 s.
struct EndPlayers {
    std::vector<std::unique_ptr<LivePlayer> > players;

    bool start(uint16_t rtmpPort, const fs::path& dir)
    {
        const std::string base = "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/app";
        const std::string tcUrl = base + "?mimeType=video/x-zelvo-live&startOffset=-0&torrentId=" + liveHash().longHex();
        add("ffmpeg", "ffmpeg -hide_banner -nostdin -loglevel error -progress '" + (dir / "progress.txt").string() +
                          "' -rtmp_tcurl '" + tcUrl + "' -i '" + base + "/clip' -f null -",
            dir);
        add("rtmpdump", "rtmpdump --live -r '" + base + "/clip' -t '" + tcUrl + "' -o '" +
                            (dir / "dump.flv").string() + "'",
            dir);
        add("client", "python3 " ZV_TEST_DATA_DIR "/rtmp/rtmp_client.py " + std::to_string(rtmpPort) + " '" +
                          tcUrl + "' timeout 120 play clip media 10 closed",
            dir);
        for (const std::unique_ptr<LivePlayer>& p : players)
            if (!p->started())
                return false;
        return true;
    }
    void add(const std::string& name, const std::string& command, const fs::path& dir)
    {
        players.emplace_back(new LivePlayer(name, command, (dir / (name + ".log")).string()));
    }
    // ffmpeg has decoded this many video frames.
    static bool decoded(const fs::path& dir, int frames)
    {
        const std::string progress = zvtest::readFile(dir / "progress.txt");
        const std::string::size_type at = progress.rfind("frame=");
        return at != std::string::npos && atoi(progress.c_str() + at + 6) >= frames;
    }
    // Waits until every player has ended or deadlineMs (epoch) passed,
    // noting when each ended; true when all ended.
    bool waitEnd(long long deadlineMs)
    {
        for (;;) {
            bool running = false;
            for (std::unique_ptr<LivePlayer>& p : players) {
                if (p->endedMs == 0 && p->ended())
                    p->endedMs = PR_Now() / 1000;
                running = running || p->endedMs == 0;
            }
            if (!running)
                return true;
            if (PR_Now() / 1000 > deadlineMs)
                return false;
            usleep(50000);
        }
    }
    // What each player shows of the end: ffmpeg and rtmpdump ended well,
    // the protocol player heard the play complete and "NetStream.Play.Stop"
    // after media, before the server closed.
    void expectHeardTheEnd(const fs::path& dir)
    {
        for (std::unique_ptr<LivePlayer>& p : players) {
            const std::string log = zvtest::readFile(p->log);
            EXPECT_NE(0, p->endedMs) << p->name << " did not end:\n" << log.substr(0, 2000);
            if (p->name == "client") {
                const std::string::size_type media = log.find("media 10");
                const std::string::size_type complete = log.find("data onPlayStatus");
                const std::string::size_type stop = log.find("status NetStream.Play.Stop");
                EXPECT_NE(std::string::npos, media) << log.substr(0, 3000);
                EXPECT_NE(std::string::npos, complete) << log.substr(0, 3000);
                EXPECT_NE(std::string::npos, stop) << log.substr(0, 3000);
                EXPECT_LT(media, stop) << log.substr(0, 3000);
                EXPECT_LT(stop, log.rfind("closed")) << log.substr(0, 3000);
                EXPECT_NE(std::string::npos, log.find("done")) << log.substr(0, 3000);
            } else {
                EXPECT_EQ(0, p->exitCode) << p->name << ":\n" << log.substr(0, 2000);
            }
        }
        // What rtmpdump saved is a stream that decodes.
        int status = -1;
        const std::string decoded =
            zvtest::run("ffmpeg -hide_banner -v error -i '" + (dir / "dump.flv").string() + "' -f null - 2>&1", &status);
        EXPECT_EQ(0, status) << decoded.substr(0, 2000);
    }
};

}  // namespace

// The source ends its stream: piece `last` says it is the last one and no
// piece follows. Engine B, fed by A over the swarm, plays it to its players
// to the end, and each of them hears the end at once: ffmpeg and rtmpdump
// end well within seconds of the last piece's publication, long before the
// wait after which a stream that gives nothing is ended (60 s), and the
// protocol player heard the play complete and "NetStream.Play.Stop".
TEST_F(ZVLiveHttpConnTest, PlayersHearTheEndOfAStreamWhoseLastPieceCame)
{
    for (const char* tool : {"ffmpeg", "rtmpdump"})
        ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " must be installed";
    followOverTheSwarm("end", 24);
    const unsigned int last = static_cast<unsigned int>(fault);

    EndPlayers players;
    ASSERT_TRUE(players.start(rtmpPort, dir.path()));
    std::size_t viewers = 0;
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            onB([&] { viewers = tb->viewerCount(); });
            return viewers >= players.players.size();
        },
        20000))
        << viewers << " viewers";
    const long long lastMs = publishedAt(last);
    EXPECT_GT(lastMs, PR_Now() / 1000) << "the players joined after the stream's end";
    EXPECT_TRUE(players.waitEnd(lastMs + 20000)) << "not every player ended within 20 s of the last piece";
    players.expectHeardTheEnd(dir.path());
    for (std::unique_ptr<LivePlayer>& p : players.players) {
        if (p->endedMs != 0) {
            EXPECT_GE(p->endedMs, lastMs) << p->name << " ended before the stream did";
        }
    }
    bool lastAtB = false, lastKnownAtB = false;
    unsigned int highB = 0;
    onB([&] {
        lastAtB = tb->getPieceView()->hasPiece(last);
        // B learned the last piece's place from A's have: its header, read
        // as the piece came, ends B's layout there.
        ZVLiveStreamLayout* layout = dynamic_cast<ZVLiveStreamLayout*>(tb->getLayout());
        lastKnownAtB = layout != nullptr && layout->lastPieceKnown();
        highB = layout != nullptr ? layout->highIndex() : 0;
    });
    EXPECT_TRUE(lastAtB);
    EXPECT_TRUE(lastKnownAtB) << "B's layout does not know the stream ended";
    EXPECT_EQ(last, highB);
}

// A live transfer that is taken out of its engine (removed, or the engine
// quits) while players watch: each player hears the end of its stream and
// its connection closes, within seconds, and the RTMP server lets go of
// them once they have.
TEST_F(ZVLiveHttpConnTest, PlayersHearTheEndWhenTheirTransferStops)
{
    for (const char* tool : {"ffmpeg", "rtmpdump"})
        ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " must be installed";
    const long long nowMs = PR_Now() / 1000;
    startMs = nowMs - static_cast<long long>(startPieces) * pieceMs;
    ASSERT_TRUE(source.start(m_flv, liveHash().shortHex(), startMs, "ok", -1, pieceMs));
    const uint16_t rtmpPort = zvtest::freePort();
    std::unique_ptr<ZVCore> b = secondEngine(rtmpPort);
    ASSERT_NE(nullptr, b);
    unsigned int idB = 0;
    ZVTorrent* tb = startLive(*b, "destB", &idB);
    ASSERT_NE(nullptr, tb);
    auto onB = [&](const std::function<void()>& f) { b->getCoreThread()->getNetCore().schedBlock(f, false); };
    const std::string url = source.url();
    onB([&] {
        tb->setSourceUrl(url);
        tb->processTrackerResponse(liveTimingReply(startMs, 0));
    });

    EndPlayers players;
    ASSERT_TRUE(players.start(rtmpPort, dir.path()));
    std::size_t viewers = 0;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            onB([&] { viewers = tb->viewerCount(); });
            return viewers >= players.players.size();
        },
        20000))
        << viewers << " viewers";
    // Every player plays: the protocol player has had its ten messages,
    // ffmpeg has decoded a second of video.
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            return zvtest::readFile(dir / "client.log").find("media 10") != std::string::npos &&
                   EndPlayers::decoded(dir.path(), 25);
        },
        20000));
    const long long stoppedMs = PR_Now() / 1000;
    b->destroyTorrent(idB, nullptr, nullptr, nullptr);
    idB = 0;
    EXPECT_TRUE(players.waitEnd(stoppedMs + 10000)) << "not every player ended within 10 s of the stop";
    players.expectHeardTheEnd(dir.path());
    std::size_t ending = 1;
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            onB([&] { ending = b->getCoreThread()->getServer()->getRtmpServer()->endingCount(); });
            return ending == 0;
        },
        10000))
        << ending << " connections still held";
}

namespace {

// What a live engine holds of its stream, as its own counts show it.
struct LiveHeld {
    std::size_t known = 0;      // pieces the layout places
    std::size_t tracked = 0;    // pieces the piece manager tracks
    std::size_t completed = 0;  // pieces it counts complete
    std::size_t begun = 0;
    std::size_t requests = 0;   // requests in flight over every link
    std::size_t moments = 0;    // the HTTP sources' due moments
    // Slots kept per piece: the storage's two, its pool's and the piece
    // manager's have counts.
    std::size_t storageSlots = 0;
    std::size_t haveCounts = 0;
    std::string text() const
    {
        return "known " + std::to_string(known) + " tracked " + std::to_string(tracked) + " completed " +
               std::to_string(completed) + " begun " + std::to_string(begun) + " requests " +
               std::to_string(requests) + " moments " + std::to_string(moments) + " storage slots " +
               std::to_string(storageSlots) + " have counts " + std::to_string(haveCounts);
    }
};

LiveHeld liveHeld(ZVTorrent* t)
{
    LiveHeld h;
    h.known = t->getLayout()->knownPieceCount();
    if (ZVDownloader* d = t->getDownloader()) {
        h.tracked = d->getPieceManager().getPieces().size();
        h.completed = d->getPieceManager().getCompleted().size();
        h.begun = d->getPieceManager().getBegun().size();
        h.haveCounts = d->getPieceManager().heldHaveCounts();
    }
    if (ZVStorage* s = t->getStorage())
        h.storageSlots = s->heldPieceSlots();
    if (ZVConnMan* man = t->getConnMan()) {
        for (const auto& c : man->getConnections()) {
            ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(c.second.get());
            if (ZVDownload* d = swarm != nullptr ? swarm->getDownload() : nullptr)
                h.requests += d->getRequests().size();
        }
        for (int s = 0; s < man->httpConnCount(); ++s)
            if (ZVDownload* d = man->httpConn(s)->getDownload()) {
                h.requests += d->getRequests().size();
                if (ZVLiveHttpDownload* live = dynamic_cast<ZVLiveHttpDownload*>(d))
                    h.moments += live->schedule().entryCount();
            }
    }
    return h;
}

long long heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
}

}  // namespace

// Pieces of 50 ms kept 10 s: A follows the source, B follows A over the
// swarm, ffmpeg plays B's stream. Once expiry has run twice, what the two
// engines hold stays bounded by the expiry window (their own counts of
// pieces placed, tracked, complete and asked for) and the process's heap
// in use stays within 2 MB while the stream runs on for
// ZV_LIVE_MEMORY_SECONDS (30 by default, 600 pieces more; 300 shows the
// five minutes). The heap swings by some hundred kilobytes with the expiry
// rounds, as the window of files held open grows and shrinks.
TEST_F(ZVLiveHttpConnTest, MemoryLevelsOffOnceExpiryRuns)
{
    const char* env = getenv("ZV_LIVE_MEMORY_SECONDS");
    const int seconds = env != nullptr ? std::max(10, atoi(env)) : 30;
    pieceMs = 50;
    startPieces = 900;
    expirationMs = 10000;
    followOverTheSwarm();
    const std::string server = rtmpApp();
    const std::string tcUrl = liveTcUrl();
    LivePlayer player("ffmpeg",
                      "ffmpeg -hide_banner -nostdin -loglevel error -rtmp_tcurl '" + tcUrl + "' -i '" + server +
                          "/clip' -f null -",
                      (dir / "ffmpeg.log").string());
    ASSERT_TRUE(player.started());

    // Two expiry rounds (256 pieces each) after the window's 200 pieces.
    const long long settledMs = publishedAt(joined) + 200 * 50 + 2 * 256 * 50 + 2000;
    while (PR_Now() / 1000 < settledMs)
        usleep(200000);
    // The test's own record of the engines' events would grow with every
    // piece: it is emptied (its room kept) at every sample.
    auto forget = [&] {
        for (ZVCore* c : {core.get(), b.get()})
            if (auto* l = dynamic_cast<zvtest::RecordingCoreListener*>(c->getListener()))
                l->clear();
    };
    forget();
    LiveHeld a0, b0;
    onCore([&] { a0 = liveHeld(t); });
    onB([&] { b0 = liveHeld(tb); });
    const long long heap0 = heapInUse();
    LiveHeld aMax = a0, bMax = b0;
    long long heapMax = heap0;
    const long long endMs = PR_Now() / 1000 + seconds * 1000LL;
    while (PR_Now() / 1000 < endMs) {
        usleep(1000000);
        forget();
        LiveHeld a, bb;
        onCore([&] { a = liveHeld(t); });
        onB([&] { bb = liveHeld(tb); });
        auto most = [](LiveHeld& m, const LiveHeld& h) {
            m.known = std::max(m.known, h.known);
            m.tracked = std::max(m.tracked, h.tracked);
            m.completed = std::max(m.completed, h.completed);
            m.begun = std::max(m.begun, h.begun);
            m.requests = std::max(m.requests, h.requests);
            m.moments = std::max(m.moments, h.moments);
            m.storageSlots = std::max(m.storageSlots, h.storageSlots);
            m.haveCounts = std::max(m.haveCounts, h.haveCounts);
        };
        most(aMax, a);
        most(bMax, bb);
        heapMax = std::max(heapMax, heapInUse());
        if (getenv("ZV_TEST_DEBUG"))
            fprintf(stderr, "heap %lld A %s B %s\n", heapInUse(), a.text().c_str(), bb.text().c_str());
    }
    forget();
    const long long heap1 = heapInUse();
    LiveHeld a1, b1;
    onCore([&] { a1 = liveHeld(t); });
    onB([&] { b1 = liveHeld(tb); });
    fprintf(stderr, "heap %lld -> %lld (most %lld); A %s -> %s; B %s -> %s\n", heap0, heap1, heapMax,
            a0.text().c_str(), a1.text().c_str(), b0.text().c_str(), b1.text().c_str());
    // The most of each figure, printed on a pass too: how near a loaded
    // machine's run came to the bounds shows in every run's output.
    fprintf(stderr, "most: A %s; B %s\n", aMax.text().c_str(), bMax.text().c_str());
    // The window: 200 live pieces; up to 255 between the low index and the
    // first live one, and 256 more while the next expiry round is due; the
    // block of 256 below the low index whose files wait to go.
    const std::size_t window = 200 + 3 * 256 + 40;
    for (const LiveHeld* h : {&aMax, &bMax}) {
        EXPECT_LE(h->known, window) << h->text();
        EXPECT_LE(h->tracked, window) << h->text();
        EXPECT_LE(h->completed, window) << h->text();
        EXPECT_LE(h->begun, 64u) << h->text();
        EXPECT_LE(h->requests, 64u) << h->text();
        EXPECT_LE(h->moments, 3u * 64) << h->text();
        // Arrays indexed by piece number that only grew made the heap creep
        // by some 60 bytes a piece: they hold the window now, three slots a
        // piece in the storage; the have counts reach as far as a piece the
        // stream can have published (a little past the window's newest).
        EXPECT_LE(h->storageSlots, 3 * window) << h->text();
        EXPECT_LE(h->haveCounts, window + 256) << h->text();
    }
    EXPECT_LT(heap1 - heap0, 2LL << 20) << "the heap grew from " << heap0 << " to " << heap1;
    EXPECT_FALSE(player.ended()) << zvtest::readFile(dir / "ffmpeg.log");
}

// Engine A as a process of its own (zelvo-peer live) following the source,
// twice: one is stopped with SIGTERM, the other killed with SIGKILL. Each
// feeds an engine B of this process over the swarm, on which ffmpeg and the
// protocol-level player play. The stopped A ends by itself, and on both B
// every player ends by itself within the wait a stream that gives nothing
// has (60 s) plus 5 s, having heard the end of the stream.
TEST_F(ZVLiveHttpConnTest, PlayersHearTheEndWhenTheirSourceEngineIsStoppedOrKilled)
{
    const std::string tool = ZV_TOOLS_DIR "/zelvo-peer";
    ASSERT_EQ(0, ::access(tool.c_str(), X_OK)) << tool;
    const long long nowMs = PR_Now() / 1000;
    startMs = nowMs - static_cast<long long>(startPieces) * pieceMs;
    ASSERT_TRUE(source.start(m_flv, liveHash().shortHex(), startMs, "ok", -1, pieceMs));
    LiveSource headOnly;
    ASSERT_TRUE(headOnly.start(m_flv, liveHash().shortHex(), startMs, "headonly", -1));
    struct Side {
        const char* name;
        int sig;
        std::unique_ptr<LivePlayer> a;
        uint16_t portA = 0;
        std::unique_ptr<ZVCore> b;
        unsigned int idB = 0;
        ZVTorrent* tb = nullptr;
        uint16_t rtmpPort = 0;
        std::vector<std::unique_ptr<LivePlayer> > players;
    };
    Side sides[2];
    sides[0].name = "sigterm";
    sides[0].sig = SIGTERM;
    sides[1].name = "sigkill";
    sides[1].sig = SIGKILL;
    for (Side& side : sides) {
        const fs::path d = dir / side.name;
        fs::create_directories(d / "dest");
        const std::string env = "env ZV_PEER_SOURCE_URL='" + source.url() + "' ZV_PEER_LIVE_START_MS=" +
                                std::to_string(startMs) + " ZV_PEER_PIECE_MS=" + std::to_string(pieceMs) + " ";
        side.a.reset(new LivePlayer("A " + std::string(side.name),
                                    env + "'" + tool + "' live " + liveHash().shortHex() + " '" +
                                        (d / "a").string() + "' " + std::to_string(zvtest::freePort(100)),
                                    (d / "a.log").string()));
        ASSERT_TRUE(side.a->started());
    }
    for (Side& side : sides) {
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                const std::string log = zvtest::readFile(side.a->log);
                const std::string::size_type at = log.find(" port ");
                if (at == std::string::npos || log.find('\n', at) == std::string::npos)
                    return side.a->ended();
                side.portA = static_cast<uint16_t>(atoi(log.c_str() + at + 6));
                return true;
            },
            20000));
        ASSERT_NE(0, side.portA) << zvtest::readFile(side.a->log);
        side.rtmpPort = zvtest::freePort();
        side.b.reset(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr,
                                    (dir / side.name / "dataB").wstring(), zvtest::freePort(100), side.rtmpPort,
                                    false, std::vector<char>(), zvtest::loopbackOptions()));
        ASSERT_NE(nullptr, side.b);
        side.tb = startLive(*side.b, std::string(side.name) + "/destB", &side.idB);
        ASSERT_NE(nullptr, side.tb);
        const uint16_t portA = side.portA;
        ZVTorrent* tb = side.tb;
        const std::string headUrl = headOnly.url();
        const long long start = startMs;
        side.b->getCoreThread()->getNetCore().schedBlock(
            [&] {
                tb->setSourceUrl(headUrl);
                tb->processTrackerResponse(liveTimingReply(start, 0, portA));
            },
            false);
        const std::string base = "rtmp://127.0.0.1:" + std::to_string(side.rtmpPort) + "/app";
        const std::string tcUrl =
            base + "?mimeType=video/x-zelvo-live&startOffset=-0&torrentId=" + liveHash().longHex();
        const fs::path d = dir / side.name;
        side.players.emplace_back(new LivePlayer("ffmpeg",
                                                 "ffmpeg -hide_banner -nostdin -loglevel error -progress '" +
                                                     (d / "progress.txt").string() + "' -rtmp_tcurl '" + tcUrl +
                                                     "' -i '" + base + "/clip' -f null -",
                                                 (d / "ffmpeg.log").string()));
        side.players.emplace_back(new LivePlayer("client",
                                                 "python3 " ZV_TEST_DATA_DIR "/rtmp/rtmp_client.py " +
                                                     std::to_string(side.rtmpPort) + " '" + tcUrl +
                                                     "' timeout 120 play clip media 10 closed",
                                                 (d / "client.log").string()));
        for (const std::unique_ptr<LivePlayer>& p : side.players)
            ASSERT_TRUE(p->started()) << p->name;
    }
    // Both B play from their A: every player is a viewer, ffmpeg has
    // decoded a frame (a viewer whose connect is not answered yet when the
    // stream ends is refused, not told the end), and the protocol player has
    // had media.
    for (Side& side : sides) {
        std::size_t viewers = 0;
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                side.b->getCoreThread()->getNetCore().schedBlock([&] { viewers = side.tb->viewerCount(); }, false);
                return viewers >= side.players.size() && EndPlayers::decoded(dir / side.name, 1) &&
                       zvtest::readFile(dir / side.name / "client.log").find("media 10") != std::string::npos;
            },
            30000))
            << side.name << ": " << viewers << " viewers";
    }
    const long long stoppedMs = PR_Now() / 1000;
    for (Side& side : sides)
        side.a->signal(side.sig);
    EXPECT_TRUE(zvtest::waitUntil([&] { return sides[0].a->ended(); }, 15000)) << "A did not end on SIGTERM";
    EXPECT_EQ(0, sides[0].a->exitCode) << zvtest::readFile(sides[0].a->log).substr(0, 2000);
    const long long deadlineMs = stoppedMs + 60000 + 5000;
    for (;;) {
        bool running = false;
        for (Side& side : sides)
            for (std::unique_ptr<LivePlayer>& p : side.players) {
                if (p->endedMs == 0 && p->ended())
                    p->endedMs = PR_Now() / 1000;
                running = running || p->endedMs == 0;
            }
        if (!running || PR_Now() / 1000 > deadlineMs)
            break;
        usleep(100000);
    }
    for (Side& side : sides) {
        for (std::unique_ptr<LivePlayer>& p : side.players) {
            const std::string log = zvtest::readFile(p->log);
            EXPECT_NE(0, p->endedMs) << side.name << " " << p->name << " did not end:\n" << log.substr(0, 2000);
            if (p->name == "ffmpeg") {
                EXPECT_EQ(0, p->exitCode) << side.name << ":\n" << log.substr(0, 2000);
            } else {
                EXPECT_NE(std::string::npos, log.find("status NetStream.Play.Stop")) << side.name << log.substr(0, 3000);
                EXPECT_NE(std::string::npos, log.find("done")) << side.name << log.substr(0, 3000);
            }
        }
        side.b->destroyTorrent(side.idB, nullptr, nullptr, nullptr);
    }
}

}  // namespace ZV_UNIT_ID
