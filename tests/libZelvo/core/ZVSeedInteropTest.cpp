// Independent BitTorrent clients download from the engine's seed, run as the
// zelvo-peer harness on 127.0.0.1, and get the bytes exactly.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAria2TestPeer.h"
#include "ZVCipherTestSupport.h"
#include "ZVCoreTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVMetaInfo.h"
#include "ZVStreamEncrypter.h"
#include "ZVTransmissionTestPeer.h"

namespace ZV_UNIT_ID {

namespace {

const char* const ZV_SEED_TOOL = ZV_TOOLS_DIR "/zelvo-peer";
const char* const ZV_SEED_DATA = ZV_TEST_DATA_DIR "/seeding";
const int ZV_SEED_LEECH_TIMEOUT_S = 240;

class SeedInterop : public ::testing::Test {
protected:
    // The tracker the clients find the seed through, and a file of `size`
    // random bytes with an ordinary .torrent of 256 KiB pieces announcing to it.
    void startTracker(bool dial = false)
    {
        ASSERT_TRUE(zvtest::haveTool("python3")) << "python3 is needed";
        std::vector<std::string> args = {"python3", std::string(ZV_SEED_DATA) + "/tracker.py"};
        if (dial)
            args.push_back("--dial");
        ASSERT_TRUE(tracker.start(args));
        trackerPort = tracker.readLine(60000);
        ASSERT_FALSE(trackerPort.empty()) << "the tracker did not start";
    }
    void makeTorrent(const std::string& size, bool dialingTracker = false)
    {
        for (const char* tool : {"mktorrent", "openssl", "sha1sum"})
            ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " is needed";
        startTracker(dialingTracker);
        const std::string& port = trackerPort;
        ASSERT_EQ(0, zvtest::shellStatus("mkdir -p " + dir.file("seed") + " " + dir.file("leech") +
                                         " && openssl enc -aes-128-ctr -nosalt -pass pass:zv -pbkdf2 </dev/zero "
                                         "2>/dev/null | head -c " + size + " >" + dir.file("seed/payload.bin")));
        ASSERT_EQ(0, zvtest::shellStatus("mktorrent -a http://127.0.0.1:" + port +
                                         "/announce -l 18 -n payload.bin -o " + dir.file("t.torrent") + " " +
                                         dir.file("seed/payload.bin") + " >/dev/null"));
    }
    // The harness serving `file` from `folder`; true once it says so.
    bool startSeed(const std::string& file, const std::string& folder)
    {
        if (!seed.start({ZV_SEED_TOOL, "seed", file, folder, std::to_string(zvtest::freePort("127.0.0.1"))}))
            return false;
        const std::string line = seed.readLine(120000);
        seedPort = line.substr(line.rfind(' ') + 1);
        return line.compare(0, 8, "seeding ") == 0;
    }
    // A leecher run to its end: its exit status, its output in `log`.
    int leech(const std::string& command)
    {
        int status = -1;
        log = zvtest::run(command + " 2>&1", &status);
        return status;
    }

    zvtest::TempDir dir;
    zvtest::ChildProcess tracker;
    zvtest::ChildProcess seed;
    std::string trackerPort;
    std::string seedPort;
    std::string log;
};

typedef SeedInterop ZVSeedInteropTest;

}  // namespace

TEST_F(ZVSeedInteropTest, AriaDownloadsATorrentFromTheSeed)
{
    ASSERT_TRUE(zvtest::haveTool("aria2c")) << "aria2c is needed";
    makeTorrent("100M");
    ASSERT_TRUE(startSeed(dir.file("t.torrent"), dir.file("seed")));
    EXPECT_EQ(0, leech("timeout " + std::to_string(ZV_SEED_LEECH_TIMEOUT_S) +
                       " " + zvtest::aria2Command() + " --console-log-level=warn --seed-time=0 --listen-port=" +
                       std::to_string(zvtest::freePort("127.0.0.1")) + " --dir=" + dir.file("leech") + " " +
                       dir.file("t.torrent")))
        << log;
    EXPECT_EQ(zvtest::fileSha1(dir.file("seed/payload.bin")), zvtest::fileSha1(dir.file("leech/payload.bin")));
}

TEST_F(ZVSeedInteropTest, LibtorrentDownloadsATorrentFromTheSeed)
{
    makeTorrent("100M");
    ASSERT_TRUE(startSeed(dir.file("t.torrent"), dir.file("seed")));
    EXPECT_EQ(0, leech("/usr/bin/python3 " + std::string(ZV_SEED_DATA) + "/lt_get.py " + dir.file("t.torrent") + " " +
                       dir.file("leech") + " --timeout " + std::to_string(ZV_SEED_LEECH_TIMEOUT_S)))
        << log;
    EXPECT_EQ(zvtest::fileSha1(dir.file("seed/payload.bin")), zvtest::fileSha1(dir.file("leech/payload.bin")));
}

// transmission never dials a peer on 127.0.0.0/8, so the seed dials it:
// the leecher announces first, and the seed's first announce names it.
TEST_F(ZVSeedInteropTest, TransmissionDownloadsATorrentTheSeedDials)
{
    ASSERT_TRUE(zvtest::haveTool("transmission-cli")) << "transmission-cli is needed";
    makeTorrent("100M");
    const uint16_t port = zvtest::freePort("127.0.0.1");
    zvtest::TransmissionPeer transmission;
    ASSERT_TRUE(transmission.start(dir.file("tr"), port, dir.file("leech"), dir.file("t.torrent")));
    // The tracker prints a line at once for each announce.
    const std::string announced = " port " + std::to_string(port) + " ";
    ASSERT_TRUE(transmission.waitUntil([&] { return tracker.readLine(200).find(announced) != std::string::npos; },
                                       60000))
        << "transmission never announced: " << transmission.tail();

    // The seed logs at every level into a file, read once transmission is done.
    const std::string seedLog = dir.file("seed.log");
    ASSERT_TRUE(seed.start({"sh", "-c",
                            "ZV_PEER_LOG=1 exec '" + std::string(ZV_SEED_TOOL) + "' seed '" + dir.file("t.torrent") +
                                "' '" + dir.file("seed") + "' " + std::to_string(zvtest::freePort("127.0.0.1")) +
                                " >'" + seedLog + "' 2>&1"}));
    EXPECT_TRUE(transmission.waitUntil([&] { return transmission.done(); }, ZV_SEED_LEECH_TIMEOUT_S * 1000))
        << transmission.tail();
    transmission.stop();
    EXPECT_EQ(zvtest::fileSha1(dir.file("seed/payload.bin")), zvtest::fileSha1(dir.file("leech/payload.bin")));
    // transmission decides its interest on a timer of its own and asks for
    // blocks at once only when it is unchoked already: the seed unchokes it
    // as it connects, before its "interested".
    std::ifstream in(seedLog);
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    long unchokeAt = -1, interestedAt = -1, n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (unchokeAt < 0 && line.find("sending unchoke to " + peer) != std::string::npos)
            unchokeAt = n;
        if (interestedAt < 0 && line.find("got interested from " + peer) != std::string::npos)
            interestedAt = n;
    }
    ASSERT_GE(interestedAt, 0) << "transmission never said it was interested";
    ASSERT_GE(unchokeAt, 0) << "transmission was never unchoked";
    EXPECT_LT(unchokeAt, interestedAt);
}

// The seed's first announce comes once it takes links: a peer that dials the
// announced port the moment the tracker hears of it gets a handshake back
// (the engine's start-up mode used to announce a held seed that closed every
// link). An ordinary .torrent names an HTTP tracker only: no UDP announce goes
// out, to 0.0.0.0 or anywhere, in the engine's log nor in its system calls.
TEST_F(ZVSeedInteropTest, FirstAnnounceIsDialableAndNoUdpWithoutAUdpTracker)
{
    ASSERT_TRUE(zvtest::haveTool("strace")) << "strace is needed";
    makeTorrent("4M", true);
    const std::string trace = dir.file("strace.txt");
    const std::string out = dir.file("seed.out");
    const std::string port = std::to_string(zvtest::freePort("127.0.0.1"));
    ASSERT_TRUE(seed.start({"sh", "-c",
                            "exec strace -f -qq -e trace=connect,sendto,sendmsg,sendmmsg -o '" + trace +
                                "' env ZV_PEER_LOG=1 " + ZV_SEED_TOOL + " seed '" + dir.file("t.torrent") + "' '" +
                                dir.file("seed") + "' " + port + " >'" + out + "' 2>&1"}));
    std::string dialed;
    for (std::string line; (line = tracker.readLine(60000)).size();)
        if (line.compare(0, 10, "dial port ") == 0) {
            dialed = line;
            break;
        }
    EXPECT_EQ("dial port " + port + " handshake", dialed);
    // The seed (strace's child) stops by its own pid; strace then ends.
    const std::string children = zvtest::run("cat /proc/" + std::to_string(seed.pid()) + "/task/" +
                                             std::to_string(seed.pid()) + "/children 2>/dev/null");
    const pid_t child = static_cast<pid_t>(atol(children.c_str()));
    ASSERT_GT(child, 0) << "strace has no child";
    kill(child, SIGTERM);
    EXPECT_TRUE(seed.waitExit(30000));
    const std::string log = zvtest::run("cat '" + out + "'");
    EXPECT_NE(std::string::npos, log.find("sending http announce")) << log.substr(0, 4000);
    EXPECT_EQ(std::string::npos, log.find("sending udp announce")) << log.substr(0, 4000);
    const std::string calls = zvtest::run("cat '" + trace + "'");
    EXPECT_NE(std::string::npos, calls.find("sin_port=htons(" + trackerPort + ")")) << "the watch saw no announce";
    EXPECT_EQ(std::string::npos, calls.find("sin_port=htons(0)")) << calls.substr(0, 4000);
    EXPECT_EQ(std::string::npos, calls.find("0.0.0.0")) << calls.substr(0, 4000);
}

// A package's info dictionary is an ordinary one over the ciphertext: a
// plain BitTorrent client downloads the encrypted bytes, every piece passing
// its hash, while the seed keeps its files plain.
TEST_F(ZVSeedInteropTest, LibtorrentDownloadsAnEncryptedPackagesCiphertext)
{
    const boost::filesystem::path root(dir.path());
    const size_t size = 100u << 20;
    zvtest::MadePackage package = zvtest::makePackage(root / "src", L"Cipher", {size}, 21, false);
    ASSERT_FALSE(package.packageFile.empty());
    boost::filesystem::create_directories(root / "seed");
    zvtest::writeFile(root / "seed" / "Cipher", package.contents[0]);
    // The package names a tracker nobody runs; the seed announces to ours
    // (a finished transfer seeds once a tracker has answered) and libtorrent
    // dials the seed itself.
    startTracker();
    setenv("ZV_PEER_TRACKER", ("http://127.0.0.1:" + trackerPort + "/announce").c_str(), 1);
    const bool started = startSeed(package.packageFile.string(), dir.file("seed"));
    unsetenv("ZV_PEER_TRACKER");
    ASSERT_TRUE(started);
    EXPECT_EQ(0, leech("/usr/bin/python3 " + std::string(ZV_SEED_DATA) + "/lt_get.py " +
                       package.packageFile.string() + " " + dir.file("leech") + " --peer " + seedPort +
                       " --timeout " + std::to_string(ZV_SEED_LEECH_TIMEOUT_S)))
        << log;
    // libtorrent names the file as the package's info dictionary does.
    const std::string got = zvtest::run("find " + dir.file("leech") + " -type f | head -1 | tr -d '\\n'");
    EXPECT_EQ(std::to_string(size), zvtest::run("stat -c %s '" + got + "' | tr -d '\\n'"));
    // The wire form is the package cipher over the plain file, as computed
    // apart from the engine: the first bytes, a range inside a keystream
    // block in the middle, and the tail.
    boost::shared_ptr<ZVMetaInfo> mi;
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile(package.packageFile.wstring(), &mi));
    ASSERT_TRUE(mi->m_encrypter != nullptr);
    const std::string key(mi->m_encrypter->m_key.data(), mi->m_encrypter->m_key.size());
    const std::vector<char> start = mi->m_encrypter->getStart();
    const std::string wire = zvtest::readWholeFile(got);
    ASSERT_EQ(size, wire.size());
    const std::string& plain = package.contents[0];
    for (const size_t at : {size_t(0), size / 2 + 7, size - 4099}) {
        SCOPED_TRACE(at);
        const size_t n = std::min<size_t>(65536, size - at);
        EXPECT_TRUE(wire.substr(at, n) ==
                    zvtest::packageCipher(key, std::string(start.begin(), start.end()), at, plain.substr(at, n)))
            << "not the cipher of the plain bytes";
    }
}

// A folder that does not hold the whole transfer is refused, not served.
TEST_F(ZVSeedInteropTest, SeedRefusesAFolderMissingTheData)
{
    makeTorrent("1M");
    ASSERT_EQ(0, zvtest::shellStatus("truncate -s 500K " + dir.file("seed/payload.bin")));
    ASSERT_FALSE(startSeed(dir.file("t.torrent"), dir.file("seed")));
    EXPECT_TRUE(seed.waitExit(60000));
}

}  // namespace ZV_UNIT_ID
