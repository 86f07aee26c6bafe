// The zelvo-peer harness as a leecher: `get` finds a seed through a small
// tracker on 127.0.0.1, fetches an ordinary 100 MiB .torrent from
// python3-libtorrent, aria2c or transmission-cli (which takes loopback
// peers only when they dial it: the engine does), exits 0 and leaves the
// bytes exact.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAria2TestPeer.h"
#include "ZVCoreTestSupport.h"
#include "ZVDownloadTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVTransmissionTestPeer.h"

namespace ZV_UNIT_ID {

namespace {

const char* const ZV_GET_TOOL = ZV_TOOLS_DIR "/zelvo-peer";
const int ZV_GET_TIMEOUT_S = 240;

class PeerToolGet : public ::testing::Test {
protected:
    // The tracker, and 100 MiB of random bytes with a .torrent of 256 KiB
    // pieces announcing to it.
    void SetUp() override
    {
        for (const char* tool : {"python3", "mktorrent", "openssl", "sha1sum"})
            ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " is needed";
        ASSERT_TRUE(tracker.start({"python3", std::string(ZV_TEST_DATA_DIR) + "/seeding/tracker.py"}));
        trackerPort = tracker.readLine(60000);
        ASSERT_FALSE(trackerPort.empty()) << "the tracker did not start";
        ASSERT_EQ(0, zvtest::shellStatus("mkdir -p " + dir.file("seed") + " " + dir.file("leech") +
                                         " && openssl enc -aes-128-ctr -nosalt -pass pass:zvget -pbkdf2 </dev/zero "
                                         "2>/dev/null | head -c 100M >" + dir.file("seed/payload.bin")));
        ASSERT_EQ(0, zvtest::shellStatus("mktorrent -a http://127.0.0.1:" + trackerPort +
                                         "/announce -l 18 -n payload.bin -o " + dir.file("t.torrent") + " " +
                                         dir.file("seed/payload.bin") + " >/dev/null"));
    }
    // Until the tracker has heard from the seed on `port` (with nothing
    // left, when asked). A seed process that has ended never will: aria2
    // that cannot listen on its port ends at once, with status 0.
    bool waitAnnounced(const std::string& port, bool complete, zvtest::ChildProcess* seedProcess = nullptr)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::string line;
        while (std::chrono::steady_clock::now() < until) {
            if (!tracker.nextLine(&line, 200)) {
                if (tracker.exited() || (seedProcess && seedProcess->exited()))
                    return false;
                continue;
            }
            if (line.find(" port " + port + " ") != std::string::npos &&
                (!complete || line.find(" left 0 ") != std::string::npos))
                return true;
        }
        return false;
    }
    // For failure messages: whether the seed still runs, and the end of
    // its log.
    std::string seedState(const std::string& logFile)
    {
        const std::string all = zvtest::readWholeFile(logFile);
        return std::string(seed.exited() ? "the seed has ended" : "the seed still runs") + "; its log ends:\n" +
               all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
    }
    // The harness's download: its exit status; its output in `log`.
    int get()
    {
        int status = -1;
        log = zvtest::run("timeout " + std::to_string(ZV_GET_TIMEOUT_S) + " " + ZV_GET_TOOL + " get " +
                              dir.file("t.torrent") + " " + dir.file("leech") + " " +
                              std::to_string(zvtest::freePort("127.0.0.1")) + " 2>&1",
                          &status);
        return status;
    }
    void expectSameBytes()
    {
        EXPECT_NE(std::string::npos, log.find("done ")) << log;
        EXPECT_EQ(zvtest::fileSha1(dir.file("seed/payload.bin")), zvtest::fileSha1(dir.file("leech/payload.bin")));
    }

    zvtest::TempDir dir;
    zvtest::ChildProcess tracker;
    zvtest::ChildProcess seed;
    std::string trackerPort;
    std::string log;
};

typedef PeerToolGet ZVPeerToolGetTest;

}  // namespace

TEST_F(ZVPeerToolGetTest, FromLibtorrent)
{
    ASSERT_TRUE(seed.start({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                            dir.file("t.torrent"), dir.file("seed")}));
    const std::string line = seed.readLine(120000);
    ASSERT_EQ(0u, line.find("port ")) << "python3-libtorrent must be installed: " << line;
    ASSERT_TRUE(waitAnnounced(line.substr(5), true, &seed));
    EXPECT_EQ(0, get()) << log;
    expectSameBytes();
}

TEST_F(ZVPeerToolGetTest, FromAria2)
{
    ASSERT_TRUE(zvtest::haveTool("aria2c")) << "aria2 must be installed";
    const std::string port = std::to_string(zvtest::freePort("127.0.0.1"));
    // Its log says why it did not announce: a port it could not listen on,
    // or a first announce that failed (it asks again only two minutes later).
    ASSERT_TRUE(seed.start(zvtest::aria2Args({"--check-integrity=true", "--seed-ratio=0.0", "--dir=" + dir.file("seed"),
                                              "--listen-port=" + port, "--log=" + dir.file("aria2.log"),
                                              "--log-level=info", dir.file("t.torrent")})));
    ASSERT_TRUE(waitAnnounced(port, true, &seed)) << seedState(dir.file("aria2.log"));
    EXPECT_EQ(0, get()) << log;
    expectSameBytes();
}

TEST_F(ZVPeerToolGetTest, FromTransmission)
{
    ASSERT_TRUE(zvtest::haveTool("transmission-cli")) << "transmission-cli must be installed";
    const uint16_t port = zvtest::freePort("127.0.0.1");
    zvtest::TransmissionPeer transmission;
    ASSERT_TRUE(transmission.start(dir.file("cfg"), port, dir.file("seed"), dir.file("t.torrent")));
    ASSERT_TRUE(transmission.waitSeeding(120000)) << transmission.tail();
    // It may announce while still checking, and not again for long: any
    // announce puts it in the swarm (the tracker's lines wait in its pipe),
    // and the engine dials it once it seeds.
    ASSERT_TRUE(waitAnnounced(std::to_string(port), false)) << transmission.tail();
    EXPECT_EQ(0, get()) << log;
    expectSameBytes();
}

}  // namespace ZV_UNIT_ID
