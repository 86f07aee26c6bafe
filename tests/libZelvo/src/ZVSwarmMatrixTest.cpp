// The swarm the way users meet it: peers find each other only through
// opentracker on 127.0.0.1. The engine (the zelvo-peer harness) moves a
// 64 MiB ordinary .torrent byte for byte to and from aria2c and
// python3-libtorrent, from transmission-cli and to itself; two engines also
// move an encrypted package.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/scoped_ptr.hpp>

#include "ZVCoreTestSupport.h"
#include "ZVDownloadTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVTrackerTestPeers.h"

namespace {

const char* const MATRIX_TOOL = ZV_TOOLS_DIR "/zelvo-peer";
const int MATRIX_TIMEOUT_S = 240;

std::string matrixSha1(const std::string& path)
{
    const std::string out = zvtest::run("sha1sum '" + path + "' 2>/dev/null");
    return out.size() >= 40 ? out.substr(0, 40) : std::string("missing " + path);
}

int matrixShell(const std::string& command)
{
    int status = -1;
    zvtest::run(command, &status);
    return status;
}

// transmission's settings: nothing but the tracker, on 127.0.0.1:port.
void writeTransmissionConfig(const std::string& cfg, uint16_t port, const std::string& downloadDir)
{
    ASSERT_EQ(0, matrixShell("mkdir -p '" + cfg + "'"));
    std::ofstream settings((cfg + "/settings.json").c_str());
    settings << "{\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false, \"utp-enabled\": false, "
                "\"port-forwarding-enabled\": false, \"encryption\": 0, \"bind-address-ipv4\": \"127.0.0.1\", "
                "\"peer-port\": "
             << port << ", \"download-dir\": \"" << downloadDir << "\"}";
}

class SwarmMatrix : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"opentracker", "mktorrent", "openssl", "sha1sum", "transmission-show"})
            ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " is needed";
        ASSERT_EQ(0, matrixShell("mkdir -p " + dir.file("seed") + " " + dir.file("leech") +
                                 " && openssl enc -aes-128-ctr -nosalt -pass pass:zvmatrix -pbkdf2 </dev/zero "
                                 "2>/dev/null | head -c 64M >" + dir.file("seed/payload.bin")));
    }

    // The .torrent of 256 KiB pieces announcing to opentracker, which knows
    // only its info hash. The hash does not depend on the announce URL, so a
    // first .torrent gives the hash and the tracker's port the second one.
    void startTrackerAndTorrent()
    {
        const std::string make = "mktorrent -l 18 -n payload.bin -o " + dir.file("t.torrent") + " ";
        ASSERT_EQ(0, matrixShell(make + "-a http://127.0.0.1:1/announce " + dir.file("seed/payload.bin") +
                                 " >/dev/null"));
        const std::string hash = infoHash(dir.file("t.torrent"));
        ASSERT_EQ(40u, hash.size()) << hash;
        startTracker(hash);
        ASSERT_EQ(0, matrixShell("rm " + dir.file("t.torrent") + " && " + make + "-a " + tracker->announceUrl() +
                                 " " + dir.file("seed/payload.bin") + " >/dev/null"));
        ASSERT_EQ(hash, infoHash(dir.file("t.torrent")));
    }
    void startTracker(const std::string& hash)
    {
        tracker.reset(new zvtrackertest::Opentracker({hash}));
        ASSERT_NE(0, tracker->port) << "opentracker did not start";
    }
    static std::string infoHash(const std::string& torrent)
    {
        const std::string out = zvtest::run("transmission-show '" + torrent + "' | sed -n 's/^ *Hash: *//p' | tr -d '\\n'");
        return out;
    }

    // The harness serving `file` from `folder`; true once it says so.
    bool engineSeed(const std::string& file, const std::string& folder)
    {
        if (!seed.start({MATRIX_TOOL, "seed", file, folder, std::to_string(zvtest::freePort("127.0.0.1"))}))
            return false;
        const std::string line = seed.readLine(120000);
        return line.compare(0, 8, "seeding ") == 0;
    }
    // The harness downloading `file` into `folder` to its end: true when it
    // said so and exited 0.
    bool engineGet(const std::string& file, const std::string& folder)
    {
        int status = -1;
        log = zvtest::run("timeout " + std::to_string(MATRIX_TIMEOUT_S) + " " + MATRIX_TOOL + " get " + file + " " +
                              folder + " " + std::to_string(zvtest::freePort("127.0.0.1")) + " 2>&1",
                          &status);
        return status == 0 && log.find("done ") != std::string::npos;
    }
    // A leecher command run to its end: its exit status, its output in `log`.
    int leech(const std::string& command)
    {
        int status = -1;
        log = zvtest::run("timeout " + std::to_string(MATRIX_TIMEOUT_S) + " " + command + " 2>&1", &status);
        return status;
    }
    std::string aria2(const std::string& folder, const std::string& extra)
    {
        return "aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false "
               "--file-allocation=none --summary-interval=0 --disable-ipv6=true --console-log-level=warn " +
               extra + " --listen-port=" + std::to_string(zvtest::freePort("127.0.0.1")) + " --dir=" + folder +
               " " + dir.file("t.torrent");
    }
    // transmission-cli on `folder`, its output in a file so that a full pipe
    // never stops it.
    bool startTransmission(const std::string& folder, uint16_t port)
    {
        const std::string cfg = dir.file("tr");
        writeTransmissionConfig(cfg, port, folder);
        return transmission.start({"sh", "-c", "exec transmission-cli -g " + cfg + " -p " + std::to_string(port) +
                                                   " -w " + folder + " " + dir.file("t.torrent") + " >" + cfg +
                                                   "/out.log 2>&1"});
    }
    std::string transmissionLog() { return zvtest::run("tail -c 2000 " + dir.file("tr/out.log")); }
    void expectSameBytes(const std::string& got)
    {
        EXPECT_EQ(matrixSha1(dir.file("seed/payload.bin")), matrixSha1(got)) << log.substr(0, 4000);
    }

    zvtest::TempDir dir;
    boost::scoped_ptr<zvtrackertest::Opentracker> tracker;
    zvtest::ChildProcess seed;
    zvtest::ChildProcess transmission;
    std::string log;
};

typedef SwarmMatrix ZVSwarmMatrixTest;

}  // namespace

TEST_F(ZVSwarmMatrixTest, EngineToAria2)
{
    ASSERT_TRUE(zvtest::haveTool("aria2c")) << "aria2c is needed";
    startTrackerAndTorrent();
    ASSERT_TRUE(engineSeed(dir.file("t.torrent"), dir.file("seed")));
    EXPECT_EQ(0, leech(aria2(dir.file("leech"), "--seed-time=0"))) << log;
    expectSameBytes(dir.file("leech/payload.bin"));
}

TEST_F(ZVSwarmMatrixTest, EngineToLibtorrent)
{
    startTrackerAndTorrent();
    ASSERT_TRUE(engineSeed(dir.file("t.torrent"), dir.file("seed")));
    EXPECT_EQ(0, leech("/usr/bin/python3 " + std::string(ZV_TEST_DATA_DIR) + "/seeding/lt_get.py " +
                       dir.file("t.torrent") + " " + dir.file("leech") + " --timeout " +
                       std::to_string(MATRIX_TIMEOUT_S)))
        << log;
    expectSameBytes(dir.file("leech/payload.bin"));
}

TEST_F(ZVSwarmMatrixTest, Aria2ToEngine)
{
    ASSERT_TRUE(zvtest::haveTool("aria2c")) << "aria2c is needed";
    startTrackerAndTorrent();
    ASSERT_TRUE(seed.start({"sh", "-c",
                            "exec " + aria2(dir.file("seed"), "--check-integrity=true --seed-ratio=0.0") +
                                " >/dev/null 2>&1"}));
    EXPECT_TRUE(engineGet(dir.file("t.torrent"), dir.file("leech"))) << log;
    expectSameBytes(dir.file("leech/payload.bin"));
}

TEST_F(ZVSwarmMatrixTest, LibtorrentToEngine)
{
    startTrackerAndTorrent();
    ASSERT_TRUE(seed.start({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                            dir.file("t.torrent"), dir.file("seed")}));
    const std::string line = seed.readLine(120000);
    ASSERT_EQ(0u, line.find("port ")) << "python3-libtorrent must be installed: " << line;
    EXPECT_TRUE(engineGet(dir.file("t.torrent"), dir.file("leech"))) << log;
    expectSameBytes(dir.file("leech/payload.bin"));
}

// transmission seeds, and the engine dials the address the tracker gives.
TEST_F(ZVSwarmMatrixTest, TransmissionToEngine)
{
    ASSERT_TRUE(zvtest::haveTool("transmission-cli")) << "transmission-cli is needed";
    startTrackerAndTorrent();
    ASSERT_TRUE(startTransmission(dir.file("seed"), zvtest::freePort("127.0.0.1")));
    // Seeding once it has verified what it holds.
    ASSERT_TRUE(zvtest::waitUntil(
        [&] { return zvtest::readFile(dir.file("tr/out.log")).find("Seeding") != std::string::npos; }, 120000))
        << transmissionLog();
    EXPECT_TRUE(engineGet(dir.file("t.torrent"), dir.file("leech"))) << log;
    expectSameBytes(dir.file("leech/payload.bin"));
}

TEST_F(ZVSwarmMatrixTest, EngineToEngine)
{
    startTrackerAndTorrent();
    ASSERT_TRUE(engineSeed(dir.file("t.torrent"), dir.file("seed")));
    EXPECT_TRUE(engineGet(dir.file("t.torrent"), dir.file("leech"))) << log;
    expectSameBytes(dir.file("leech/payload.bin"));
}

// An encrypted package from our packager between two engines: the wire
// carries the ciphertext, both ends keep the plain files.
TEST_F(ZVSwarmMatrixTest, EngineToEngineEncryptedPackage)
{
    const boost::filesystem::path root(dir.path());
    zvtest::MadePackage package = zvtest::makePackage(root / "src", L"Matrix", {64u << 20}, 32, false);
    ASSERT_FALSE(package.packageFile.empty());
    std::string hash = package.hash.shortHex();
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    startTracker(hash);
    boost::filesystem::create_directories(root / "pseed");
    zvtest::writeFile(root / "pseed" / "Matrix", package.contents[0]);
    // The package names a tracker nobody runs: both announce to ours.
    setenv("ZV_PEER_TRACKER", tracker->announceUrl().c_str(), 1);
    const bool seeding = engineSeed(package.packageFile.string(), dir.file("pseed"));
    const bool got = seeding && engineGet(package.packageFile.string(), dir.file("pleech"));
    unsetenv("ZV_PEER_TRACKER");
    ASSERT_TRUE(seeding);
    EXPECT_TRUE(got) << log;
    EXPECT_EQ(matrixSha1(dir.file("pseed/Matrix")), matrixSha1(dir.file("pleech/Matrix")));
}
