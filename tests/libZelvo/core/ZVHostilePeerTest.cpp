// Hostile peers against the zelvo-peer seed on 127.0.0.1: the seed's resident
// memory, read from /proc, stays within a bound while the attack runs, and
// aria2c downloads the transfer beside it.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "ZVCoreTestSupport.h"
#include "ZVHttpTestServers.h"

namespace ZV_UNIT_ID {

namespace {

const char* const ZV_HOSTILE_SEED_TOOL = ZV_TOOLS_DIR "/zelvo-peer";
const char* const ZV_HOSTILE_DATA = ZV_TEST_DATA_DIR "/hostile";
const char* const ZV_HOSTILE_TRACKER = ZV_TEST_DATA_DIR "/seeding/tracker.py";
// Growth allowed over the seed's resident size before the attack.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_HOSTILE_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(ZV_HOSTILE_UNDER_TSAN)
#define ZV_HOSTILE_UNDER_TSAN 1
#endif
#ifdef ZV_HOSTILE_UNDER_TSAN
// A seed built with ThreadSanitizer keeps shadow memory beside each byte it
// touches and hands freed memory back late: four times the bound still
// tells a bounded seed from the hundreds of megabytes an unbounded one grows.
const long ZV_HOSTILE_RSS_BOUND_KB = 4 * 64 * 1024;
#else
const long ZV_HOSTILE_RSS_BOUND_KB = 64 * 1024;
#endif

// VmRSS of a process in KiB; -1 when it is gone.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

class HostilePeer : public ::testing::Test {
protected:
    // A tracker, a 16 MiB file with a .torrent announcing to it and the seed.
    void startSeed()
    {
        for (const char* tool : {"python3", "mktorrent", "openssl", "aria2c"})
            ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " is needed";
        ASSERT_TRUE(tracker.start({"python3", ZV_HOSTILE_TRACKER}));
        const std::string trackerPort = tracker.readLine(60000);
        ASSERT_FALSE(trackerPort.empty()) << "the tracker did not start";
        ASSERT_EQ(0, shell("mkdir -p " + dir.file("seed") + " " + dir.file("leech") +
                           " && openssl enc -aes-128-ctr -nosalt -pass pass:zv -pbkdf2 </dev/zero "
                           "2>/dev/null | head -c 16M >" + dir.file("seed/payload.bin")));
        ASSERT_EQ(0, shell("mktorrent -a http://127.0.0.1:" + trackerPort + "/announce -l 18 -n payload.bin -o " +
                           dir.file("t.torrent") + " " + dir.file("seed/payload.bin") + " >/dev/null"));
        localPort = std::to_string(zvtest::freePort("127.0.0.1"));
        setenv("ZV_PEER_LOCAL_PORT", localPort.c_str(), 1);
        // Under AddressSanitizer freed memory waits in a quarantine of up to
        // 256 MB before reuse, which would count as growth here; without it
        // the seed's size follows what it holds.
        const char* const asan = getenv("ASAN_OPTIONS");
        const std::string asanBefore = asan != nullptr ? asan : "";
        setenv("ASAN_OPTIONS",
               (asanBefore + (asanBefore.empty() ? "" : ":") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
                   .c_str(),
               1);
        const bool started = seed.start({ZV_HOSTILE_SEED_TOOL, "seed", dir.file("t.torrent"), dir.file("seed"),
                                         std::to_string(zvtest::freePort("127.0.0.1"))});
        if (asan != nullptr)
            setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        unsetenv("ZV_PEER_LOCAL_PORT");
        ASSERT_TRUE(started);
        const std::string line = seed.readLine(120000);
        ASSERT_EQ(0, line.compare(0, 8, "seeding ")) << line;
        seedPort = line.substr(line.rfind(' ') + 1);
        hash = line.substr(8, 40);
        baselineKb = residentKb(seed.pid());
        ASSERT_GT(baselineKb, 0);
    }
    // The attacker in `mode`, once it says its connections stand.
    void attack(const std::string& mode, const std::string& options)
    {
        std::vector<std::string> args = {"python3", std::string(ZV_HOSTILE_DATA) + "/hostile_peer.py", mode,
                                          dir.file("t.torrent"), seedPort};
        std::string option;
        for (char c : options + " ") {
            if (c != ' ') {
                option += c;
            } else if (!option.empty()) {
                args.push_back(option);
                option.clear();
            }
        }
        ASSERT_TRUE(attacker.start(args));
        const std::string line = attacker.readLine(60000);
        ASSERT_EQ(0, line.compare(0, 10, "attacking ")) << "the attacker did not connect: " << line;
    }
    // aria2c's exit status for the whole transfer, its output in `log`.
    int ariaLeech()
    {
        int status = -1;
        log = zvtest::run("timeout 120 aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false "
                          "--enable-peer-exchange=false --file-allocation=none --summary-interval=0 "
                          "--disable-ipv6=true --console-log-level=warn --seed-time=0 --listen-port=" +
                              std::to_string(zvtest::freePort("127.0.0.1")) + " --dir=" + dir.file("leech") + " " +
                              dir.file("t.torrent") + " 2>&1",
                          &status);
        return status;
    }
    bool leechGotTheFile()
    {
        return shell("cmp -s " + dir.file("seed/payload.bin") + " " + dir.file("leech/payload.bin")) == 0;
    }
    static int shell(const std::string& command)
    {
        int status = -1;
        zvtest::run(command, &status);
        return status;
    }

    zvtest::TempDir dir;
    zvtest::ChildProcess tracker;
    zvtest::ChildProcess seed;
    zvtest::ChildProcess attacker;
    std::string seedPort;
    std::string localPort;
    std::string hash;
    std::string log;
    long baselineKb = 0;
};

typedef HostilePeer ZVHostilePeerTest;

}  // namespace

// Metainfo requests (5 bytes each) from 20 peers that never read: each
// connection gets one answer, so 4 MB of requests, which would once have
// queued some 1.6 GB of answers, leave the seed where it was.
TEST_F(ZVHostilePeerTest, MetaInfoRequestsOfReadersThatNeverReadStayFlat)
{
    startSeed();
    attack("metainfo", "--conns 20 --bytes 4000000");
    ASSERT_EQ(0, attacker.readLine(60000).compare(0, 5, "sent ")) << "the requests did not go out";
    EXPECT_EQ(0, ariaLeech()) << log;
    EXPECT_TRUE(leechGotTheFile());
    const long grown = residentKb(seed.pid()) - baselineKb;
    EXPECT_LT(grown, ZV_HOSTILE_RSS_BOUND_KB) << "the seed grew by " << grown << " KiB";
}

// Extended handshakes, each naming 200 extensions not seen before, 40 MB of
// them over 4 connections: a peer registers a bounded number of names.
TEST_F(ZVHostilePeerTest, RepeatedExtendedHandshakesAddABoundedNumberOfNames)
{
    startSeed();
    attack("exthandshake", "--conns 4 --bytes 40000000");
    ASSERT_EQ(0, attacker.readLine(120000).compare(0, 5, "sent ")) << "the handshakes did not go out";
    EXPECT_EQ(0, ariaLeech()) << log;
    EXPECT_TRUE(leechGotTheFile());
    const long grown = residentKb(seed.pid()) - baselineKb;
    EXPECT_LT(grown, ZV_HOSTILE_RSS_BOUND_KB) << "the seed grew by " << grown << " KiB";
}

// 30 peers that connect and move nothing fill the transfer; a leecher that
// dials once a second is let in once they have been idle for a minute, not
// after the five minutes a trading peer keeps its place.
TEST_F(ZVHostilePeerTest, IdleSquattersGiveWayToALeecherWithinSeventySeconds)
{
    startSeed();
    attack("idle", "--conns 30");
    zvtest::ChildProcess leecher;
    ASSERT_TRUE(leecher.start({"python3", std::string(ZV_HOSTILE_DATA) + "/hostile_peer.py", "leech",
                               dir.file("t.torrent"), seedPort}));
    const std::string line = leecher.readLine(90000);
    ASSERT_EQ(0, line.compare(0, 13, "served after ")) << "the leecher never got a block: " << line;
    const double after = std::stod(line.substr(13));
    // Before the minute the squatters held every place.
    EXPECT_GT(after, 50.0) << line;
    EXPECT_LT(after, 70.0) << line;
}

// 250 peers dial in, say "interested" and never request; the seed holds as
// many as its cap and they take every upload slot. A leecher that waits for
// a place (the squatters must first be idle for a minute) is served within
// seconds of getting in, not after the rounds they would otherwise keep
// their slots for, and aria2c in the place it leaves completes in under
// twice the time it takes with nobody beside it.
TEST_F(ZVHostilePeerTest, SquattersThatNeverRequestGiveTheirUploadSlotsAway)
{
    startSeed();
    const auto undisturbedStart = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ariaLeech()) << log;
    const double undisturbed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - undisturbedStart).count();
    ASSERT_TRUE(leechGotTheFile());
    ASSERT_EQ(0, shell("rm -f " + dir.file("leech/payload.bin")));

    attack("interested", "--conns 250");
    zvtest::ChildProcess leecher;
    ASSERT_TRUE(leecher.start({"python3", std::string(ZV_HOSTILE_DATA) + "/hostile_peer.py", "leech",
                               dir.file("t.torrent"), seedPort}));
    const std::string line = leecher.readLine(100000);
    ASSERT_EQ(0, line.compare(0, 13, "served after ")) << "the leecher never got a block: " << line;
    const double after = std::stod(line.substr(13));
    EXPECT_LT(after, 75.0) << line;
    leecher.stop();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, ariaLeech()) << log;
    const double disturbed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(leechGotTheFile());
    EXPECT_LT(disturbed, 2 * undisturbed) << "aria2c took " << disturbed << " s, alone " << undisturbed << " s";
    RecordProperty("aria2c_alone_ms", static_cast<int>(undisturbed * 1000));
    RecordProperty("aria2c_beside_squatters_ms", static_cast<int>(disturbed * 1000));
    RecordProperty("leecher_served_after_ms", static_cast<int>(after * 1000));
    // The squatters were held all along.
    EXPECT_FALSE(attacker.exited());
}

// RTMP clients on the local server that leave a message of almost 1 MiB
// unfinished on each of the 64 chunk streams (61 MiB a connection): the
// unfinished bytes of a connection are bounded, and so is the number of
// connections waiting for their transfer.
TEST_F(ZVHostilePeerTest, RtmpClientsHoldingUnfinishedMessagesStayBounded)
{
    startSeed();
    ASSERT_TRUE(attacker.start({"python3", std::string(ZV_HOSTILE_DATA) + "/hostile_local.py", "rtmp", localPort,
                                "--conns", "20", "--bytes", "400000000"}));
    ASSERT_EQ(0, attacker.readLine(60000).compare(0, 10, "attacking ")) << "the attacker did not start";
    ASSERT_EQ(0, attacker.readLine(120000).compare(0, 5, "sent ")) << "the messages did not go out";
    EXPECT_EQ(0, ariaLeech()) << log;
    EXPECT_TRUE(leechGotTheFile());
    const long grown = residentKb(seed.pid()) - baselineKb;
    EXPECT_LT(grown, ZV_HOSTILE_RSS_BOUND_KB) << "the seed grew by " << grown << " KiB";
}

// RTMP commands of a million one-byte AMF0 nulls, twenty connections one
// after another: each would have become some fifty megabytes of values; a
// command's values are bounded, so the server closes each connection at the
// first such command and the seed stays within 8 MB of where it was.
TEST_F(ZVHostilePeerTest, RtmpCommandsOfAMillionNullsCloseTheirConnections)
{
    startSeed();
    ASSERT_TRUE(attacker.start({"python3", std::string(ZV_HOSTILE_DATA) + "/hostile_local.py", "amf0", localPort,
                                "--conns", "20", "--bytes", "1000000"}));
    EXPECT_EQ("closed 20", attacker.readLine(120000)) << "the server kept a connection";
    const long grown = residentKb(seed.pid()) - baselineKb;
    EXPECT_LT(grown, ZV_HOSTILE_RSS_BOUND_KB / 8) << "the seed grew by " << grown << " KiB";
    RecordProperty("seed_grown_kib", static_cast<int>(grown));
}

// 300 streams of the transfer whose answers are never read: together they
// hold a bounded read-ahead, the stream idle longest closing for a new one.
TEST_F(ZVHostilePeerTest, UnreadStreamsShareABoundedReadAhead)
{
    startSeed();
    ASSERT_TRUE(attacker.start({"python3", std::string(ZV_HOSTILE_DATA) + "/hostile_local.py", "stream", localPort,
                                hash, "--conns", "300"}));
    ASSERT_EQ(0, attacker.readLine(60000).compare(0, 10, "attacking ")) << "the attacker did not start";
    ASSERT_EQ(0, attacker.readLine(60000).compare(0, 5, "sent ")) << "the requests did not go out";
    EXPECT_EQ(0, ariaLeech()) << log;
    EXPECT_TRUE(leechGotTheFile());
    const long grown = residentKb(seed.pid()) - baselineKb;
    EXPECT_LT(grown, ZV_HOSTILE_RSS_BOUND_KB) << "the seed grew by " << grown << " KiB";
}

// A package author's announce URL with CR LF in it would split the request
// line and add a header: the seed refuses the URL (and logs it escaped), the
// transfer reports the bad URL once, and the tracker hears nothing from it.
TEST_F(ZVHostilePeerTest, AnnounceUrlWithCrLfNeverReachesTheTracker)
{
    ASSERT_TRUE(zvtest::haveTool("python3")) << "python3 is needed";
    ASSERT_TRUE(tracker.start({"python3", ZV_HOSTILE_TRACKER}));
    const std::string trackerPort = tracker.readLine(60000);
    ASSERT_FALSE(trackerPort.empty()) << "the tracker did not start";
    ASSERT_EQ(0, shell("mkdir -p " + dir.file("seed") + " && head -c 300000 /dev/urandom >" +
                       dir.file("seed/p.bin") + " && python3 -c '\n"
                       "import hashlib, sys\n"
                       "data = open(sys.argv[1], \"rb\").read()\n"
                       "pieces = b\"\".join(hashlib.sha1(data[i:i + 262144]).digest() for i in range(0, len(data), 262144))\n"
                       "def be(v):\n"
                       "    if isinstance(v, int): return b\"i%de\" % v\n"
                       "    if isinstance(v, bytes): return b\"%d:%s\" % (len(v), v)\n"
                       "    return b\"d\" + b\"\".join(be(k) + be(v[k]) for k in sorted(v)) + b\"e\"\n"
                       "url = b\"http://127.0.0.1:\" + sys.argv[2].encode() + b\"/announce\\r\\nX-Evil: injected\"\n"
                       "info = {b\"length\": len(data), b\"name\": b\"p.bin\", b\"piece length\": 262144, b\"pieces\": pieces}\n"
                       "open(sys.argv[3], \"wb\").write(be({b\"announce\": url, b\"info\": info}))\n"
                       "' " + dir.file("seed/p.bin") + " " + trackerPort + " " + dir.file("t.torrent")));
    setenv("ZV_PEER_LOG", "1", 1);
    // The harness reports tracker errors on its standard error, which goes
    // to a file of its own: on one pipe with the log, a report could land
    // in the middle of a log line.
    const std::string errors = dir.file("seed.err");
    const bool started = seed.start({"sh", "-c",
                                     std::string("exec '") + ZV_HOSTILE_SEED_TOOL + "' seed '" + dir.file("t.torrent") +
                                         "' '" + dir.file("seed") + "' " +
                                         std::to_string(zvtest::freePort("127.0.0.1")) + " 2>'" + errors + "'"});
    unsetenv("ZV_PEER_LOG");
    ASSERT_TRUE(started);
    std::string refused;
    for (std::string line = seed.readLine(60000); !line.empty() && refused.empty(); line = seed.readLine(60000)) {
        EXPECT_NE(0, line.compare(0, 6, "X-Evil")) << "the URL forged a log line";
        if (line.find("Couldn't parse URL") != std::string::npos)
            refused = line;
    }
    EXPECT_NE(std::string::npos, refused.find("/announce%0D%0AX-Evil: injected")) << refused;
    // The report follows the refusal; the seed goes on running, so its file
    // is read until the line is there.
    const std::string report = "zelvo-peer: tracker error " + std::to_string(ZV_ERR_INVALID_URL);
    bool reported = false;
    std::string said;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !reported && std::chrono::steady_clock::now() < until;) {
        std::ifstream in(errors);
        said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        reported = said.find(report) != std::string::npos;
        if (!reported)
            usleep(20000);
    }
    EXPECT_TRUE(reported) << "the transfer did not report its bad URL: " << said;
    EXPECT_EQ(std::string::npos, said.find("\nX-Evil")) << "the URL forged a line";
    // The announce was refused before any byte went out: the tracker, which
    // prints a line for each announce it gets, has none.
    EXPECT_EQ("", tracker.readLine(1000));
}

}  // namespace ZV_UNIT_ID
