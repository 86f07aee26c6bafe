// The swarm the way users meet it: peers find each other only through
// opentracker on 127.0.0.1. The engine (the zelvo-peer harness) moves a
// 64 MiB ordinary .torrent byte for byte to and from aria2c,
// python3-libtorrent and transmission-cli and to itself; two engines also
// move an encrypted package, with and without a password. Then the swarm's
// harder days: a peer known only through peer exchange, a leecher killed
// and started again, a seed that vanishes with an HTTP source at hand.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/scoped_ptr.hpp>

#include "ZVAria2TestPeer.h"
#include "ZVCoreTestSupport.h"
#include "ZVDownloadTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVTrackerTestPeers.h"
#include "ZVTransmissionTestPeer.h"

namespace ZV_UNIT_ID {

namespace {

const char* const MATRIX_TOOL = ZV_TOOLS_DIR "/zelvo-peer";
const int MATRIX_TIMEOUT_S = 240;
const size_t MATRIX_PIECE = 256u << 10;

// The number after `key` in `text` (key "have " in "have 123"); -1 without one.
long long numberAfter(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

class SwarmMatrix : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"opentracker", "mktorrent", "openssl", "sha1sum", "transmission-show"})
            ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " is needed";
        ASSERT_EQ(0, zvtest::shellStatus("mkdir -p " + dir.file("seed") + " " + dir.file("leech")));
    }

    // `size` bytes (head -c's form) in seed/payload.bin, and their .torrent
    // of 256 KiB pieces announcing to opentracker, which knows only its info
    // hash. The hash does not depend on the announce URL, so a first .torrent
    // gives the hash and the tracker's port the second one.
    void startTrackerAndTorrent(const std::string& size = "64M")
    {
        makePayload(size);
        const std::string make = "mktorrent -l 18 -n payload.bin -o " + dir.file("t.torrent") + " ";
        ASSERT_EQ(0, zvtest::shellStatus(make + "-a http://127.0.0.1:1/announce " + dir.file("seed/payload.bin") +
                                         " >/dev/null"));
        hash = infoHash(dir.file("t.torrent"));
        ASSERT_EQ(40u, hash.size()) << hash;
        startTracker(hash);
        ASSERT_EQ(0, zvtest::shellStatus("rm " + dir.file("t.torrent") + " && " + make + "-a " +
                                         tracker->announceUrl() + " " + dir.file("seed/payload.bin") + " >/dev/null"));
        ASSERT_EQ(hash, infoHash(dir.file("t.torrent")));
    }
    void makePayload(const std::string& size)
    {
        ASSERT_EQ(0, zvtest::shellStatus("openssl enc -aes-128-ctr -nosalt -pass pass:zvmatrix -pbkdf2 </dev/zero "
                                         "2>/dev/null | head -c " + size + " >" + dir.file("seed/payload.bin")));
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
        return harness(seed, "seed", file, folder) != 0;
    }
    // The harness as a child, `command` on `file` and `folder` with the
    // given environment settings ("NAME=value"): the port it names in its
    // first line ("seeding ..." or "getting ..."), 0 when that never came.
    // Its process id goes to `pid` when given.
    uint16_t harness(zvtest::ChildProcess& proc, const std::string& command, const std::string& file,
                     const std::string& folder, const std::vector<std::string>& env = {}, pid_t* pid = nullptr)
    {
        std::vector<std::string> args = {"env"};
        args.insert(args.end(), env.begin(), env.end());
        args.insert(args.end(), {MATRIX_TOOL, command, file, folder, std::to_string(zvtest::freePort("127.0.0.1"))});
        const pid_t started = startNamingPid(proc, args);
        if (pid != nullptr)
            *pid = started;
        if (started == 0)
            return 0;
        firstLine = proc.readLine(120000);
        const std::string want = command == "seed" ? "seeding " : "getting ";
        if (firstLine.compare(0, want.size(), want) != 0)
            return 0;
        return static_cast<uint16_t>(numberAfter(firstLine, " port "));
    }
    // Starts `args` through a shell that prints its process id and then
    // becomes the command, so that the test can kill it outright: the id,
    // 0 when it did not start.
    static pid_t startNamingPid(zvtest::ChildProcess& proc, const std::vector<std::string>& args)
    {
        std::string command = "echo $$; exec";
        for (const std::string& a : args)
            command += " '" + a + "'";
        if (!proc.start({"sh", "-c", command}))
            return 0;
        return static_cast<pid_t>(std::atol(proc.readLine(60000).c_str()));
    }
    // A libtorrent seed of the .torrent held to `rate` bytes per second:
    // its process id once it serves, 0 otherwise.
    pid_t libtorrentSeed(zvtest::ChildProcess& proc, long long rate)
    {
        const pid_t pid = startNamingPid(proc, {"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                                                dir.file("t.torrent"), dir.file("seed"), "--upload-limit",
                                                std::to_string(rate)});
        const std::string line = proc.readLine(120000);
        EXPECT_EQ(0u, line.find("port ")) << "python3-libtorrent must be installed: " << line;
        return line.compare(0, 5, "port ") == 0 ? pid : 0;
    }
    // The tracker's count of peers still downloading the transfer (its
    // scrape), -1 when it gave none.
    int incomplete() const { return scraped(tracker->port, "10:incompletei"); }
    // The tracker's counts of seeds and of announced completions, -1 when
    // it gave none.
    int complete() const { return scraped(tracker->port, "8:completei"); }
    int downloaded() const { return scraped(tracker->port, "10:downloadedi"); }
    int scraped(uint16_t port, const std::string& key) const
    {
        std::string query;
        for (size_t i = 0; i + 1 < hash.size(); i += 2)
            query += "%" + hash.substr(i, 2);
        const std::string body = zvtest::run("python3 -c 'import sys, urllib.request; "
                                             "print(urllib.request.urlopen(sys.argv[1], timeout=10).read())' "
                                             "'http://127.0.0.1:" + std::to_string(port) +
                                             "/scrape?info_hash=" + query + "' 2>/dev/null");
        return static_cast<int>(numberAfter(body, key));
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
        return zvtest::aria2Command() + " --console-log-level=warn " + extra + " --listen-port=" + std::to_string(zvtest::freePort("127.0.0.1")) + " --dir=" + folder +
               " " + dir.file("t.torrent");
    }
    bool startTransmission(const std::string& folder, uint16_t port)
    {
        return transmission.start(dir.file("tr"), port, folder, dir.file("t.torrent"));
    }
    // p.zelvo: an encrypted package of seed/payload.bin of `size` bytes,
    // made by the harness with our packager (locked with ZV_PEER_PASSWORD
    // when set), and the tracker for its hash. The package names a tracker
    // nobody runs: the harnesses announce to ours.
    void makeMatrixPackage(const std::string& size)
    {
        makePayload(size);
        const std::string out = zvtest::run(std::string(MATRIX_TOOL) + " package " + dir.file("seed/payload.bin") +
                                            " " + dir.file("p.zelvo"));
        ASSERT_EQ(0u, out.find("package ")) << out;
        hash = out.substr(8, 40);
        startTracker(hash);
    }
    void packageCell(const std::string& password);
    void expectSameBytes(const std::string& got)
    {
        EXPECT_EQ(zvtest::fileSha1(dir.file("seed/payload.bin")), zvtest::fileSha1(got)) << log.substr(0, 4000);
    }

    zvtest::TempDir dir;
    std::string hash;
    boost::scoped_ptr<zvtrackertest::Opentracker> tracker;
    zvtest::ChildProcess seed;
    zvtest::TransmissionPeer transmission;
    std::string firstLine;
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
    ASSERT_TRUE(transmission.waitSeeding(120000)) << transmission.tail();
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

// One machine shares many transfers with another: one engine seeds 12
// small .torrents, a second fetches all 12 at once, so every transfer of
// the leecher dials the one seed address in the same moment, more than the
// seed takes handshakes from one address at a time. Each must finish, byte for byte, with no
// connection counted as failed: a dial the seed holds back for load waits
// its turn instead of costing the transfer a failed peer and the retry of
// tens of seconds that follows.
TEST_F(ZVSwarmMatrixTest, EngineToEngineManyTransfersFromOneMachine)
{
    const int count = 12;
    ASSERT_EQ(0, zvtest::shellStatus("mkdir -p " + dir.file("t")));
    std::vector<std::string> hashes;
    std::string list;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        ASSERT_EQ(0, zvtest::shellStatus("openssl enc -aes-128-ctr -nosalt -pass pass:zvmany" + std::to_string(i) +
                                         " -pbkdf2 </dev/zero 2>/dev/null | head -c 600K >" +
                                         dir.file("seed/" + name)));
        const std::string torrent = dir.file("t/" + name + ".torrent");
        ASSERT_EQ(0, zvtest::shellStatus("mktorrent -l 18 -n " + name + " -a http://127.0.0.1:1/announce -o " +
                                         torrent + " " + dir.file("seed/" + name) + " >/dev/null"));
        hashes.push_back(infoHash(torrent));
        ASSERT_EQ(40u, hashes.back().size());
        list += torrent + "\n";
    }
    {
        std::ofstream out(dir.file("list"));
        out << list;
    }
    tracker.reset(new zvtrackertest::Opentracker(hashes));
    ASSERT_NE(0, tracker->port) << "opentracker did not start";
    const std::string announce = "ZV_PEER_TRACKER=" + tracker->announceUrl();
    ASSERT_NE(0, harness(seed, "seed", "@" + dir.file("list"), dir.file("seed"), {announce}));
    EXPECT_NE(std::string::npos, firstLine.find("seeding 12 transfers")) << firstLine;
    int status = -1;
    log = zvtest::run("env ZV_PEER_LOG=1 " + announce + " timeout " + std::to_string(MATRIX_TIMEOUT_S) + " " + MATRIX_TOOL +
                          " get @" + dir.file("list") + " " + dir.file("leech") + " " +
                          std::to_string(zvtest::freePort("127.0.0.1")) + " 2>&1",
                      &status);
    EXPECT_EQ(0, status) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(std::string::npos, log.find("\ndone 12 transfers " + std::to_string(count * 600 * 1024)));
    const size_t failed = log.find("failing connection");
    EXPECT_EQ(std::string::npos, failed) << log.substr(failed, 300);
    EXPECT_EQ(0, zvtest::shellStatus("cd " + dir.file("seed") + " && sha1sum f*.bin | (cd " + dir.file("leech") +
                                     " && sha1sum -c --quiet)"));
}

// transmission leeches and never dials a loopback peer: it announces
// first, and the seed dials the address its own first announce is given.
TEST_F(ZVSwarmMatrixTest, EngineToTransmission)
{
    ASSERT_TRUE(zvtest::haveTool("transmission-cli")) << "transmission-cli is needed";
    startTrackerAndTorrent();
    ASSERT_TRUE(startTransmission(dir.file("leech"), zvtest::freePort("127.0.0.1")));
    ASSERT_TRUE(transmission.waitUntil([&] { return incomplete() >= 1; }, 120000))
        << "transmission never announced: " << transmission.tail();
    ASSERT_TRUE(engineSeed(dir.file("t.torrent"), dir.file("seed")));
    EXPECT_TRUE(transmission.waitUntil([&] { return transmission.done(); }, MATRIX_TIMEOUT_S * 1000))
        << transmission.tail();
    transmission.stop();
    expectSameBytes(dir.file("leech/payload.bin"));
}

// An encrypted package from our packager between two engines: the wire
// carries the ciphertext, both ends keep the plain files. With a password
// both harnesses are given it.
void SwarmMatrix::packageCell(const std::string& password)
{
    if (!password.empty())
        setenv("ZV_PEER_PASSWORD", password.c_str(), 1);
    makeMatrixPackage("64M");
    setenv("ZV_PEER_TRACKER", tracker->announceUrl().c_str(), 1);
    const bool seeding = !HasFatalFailure() && engineSeed(dir.file("p.zelvo"), dir.file("seed"));
    const bool got = seeding && engineGet(dir.file("p.zelvo"), dir.file("leech"));
    unsetenv("ZV_PEER_TRACKER");
    unsetenv("ZV_PEER_PASSWORD");
    ASSERT_TRUE(seeding);
    EXPECT_TRUE(got) << log;
    expectSameBytes(dir.file("leech/payload.bin"));
}

TEST_F(ZVSwarmMatrixTest, EngineToEngineEncryptedPackage)
{
    packageCell("");
}

TEST_F(ZVSwarmMatrixTest, EngineToEngineEncryptedPackageWithPassword)
{
    packageCell("open sesame");
}

namespace {

// A whole file in one read (empty when it is missing): the crash test reads
// a growing file while the download runs.
std::string wholeFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary | std::ios::ate);
    if (!in)
        return std::string();
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Which `pieceLength` pieces of `got` equal the same pieces of `want`.
std::vector<bool> samePieces(const std::string& want, const std::string& got, size_t pieceLength)
{
    std::vector<bool> same;
    for (size_t at = 0; at < want.size(); at += pieceLength)
        same.push_back(at < got.size() && want.compare(at, pieceLength, got, at, pieceLength) == 0);
    return same;
}

// The pieces the engine's fast-resume record under `state` (its one ".dat"
// file: a bit field, most significant bit first) names, as a list of flags.
std::vector<bool> recordedPieces(const std::string& state, size_t pieces)
{
    std::vector<bool> out(pieces, false);
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(state, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".dat")
            continue;
        const std::string bits = zvtest::readFile(it->path().string());
        for (size_t i = 0; i < pieces && i / 8 < bits.size(); ++i)
            out[i] = (static_cast<unsigned char>(bits[i / 8]) >> (7 - i % 8)) & 1;
    }
    return out;
}

// The small tracker of the seeding tests, naming `peers` ("host:port,...")
// to every announce: its announce URL, empty when it did not start.
std::string fixedTracker(zvtest::ChildProcess& proc, const std::string& peers)
{
    if (!proc.start({"python3", std::string(ZV_TEST_DATA_DIR) + "/seeding/tracker.py", "--peers", peers}))
        return std::string();
    const std::string port = proc.readLine(60000);
    return port.empty() ? std::string() : "http://127.0.0.1:" + port + "/announce";
}

}  // namespace

typedef SwarmMatrix ZVSwarmEndToEndTest;

// The first engine seeds; the second downloads from it (through the
// tracker); once the second holds a quarter, the third is told only the
// second's address, by a tracker that names nothing else, hears of the
// first through the second's peer exchange, dials it and gets data from
// both. The second starts once the first takes links, so that its own dial
// makes the link (only a peer we reached ourselves is passed on: one that
// only dialled us may have come from another port). Both upload under a cap
// (loopback counted as internet; one link gets about a quarter of it), so
// that the third is still downloading when it learns of the first.
TEST_F(ZVSwarmEndToEndTest, ThirdEngineLearnsTheFirstOnlyThroughPeerExchange)
{
    startTrackerAndTorrent("16M");
    const long long total = 16ll << 20;
    const std::vector<std::string> capped = {"ZV_PEER_UPLOAD_CAP=8000000", "ZV_PEER_LOOPBACK_INTERNET=1"};
    const uint16_t firstPort = harness(seed, "seed", dir.file("t.torrent"), dir.file("seed"), capped);
    ASSERT_NE(0, firstPort) << firstLine;
    zvtest::ChildProcess second;
    std::vector<std::string> secondEnv = capped;
    secondEnv.insert(secondEnv.end(), {"ZV_PEER_KEEP=1", "ZV_PEER_PROGRESS=1"});
    const uint16_t secondPort = harness(second, "get", dir.file("t.torrent"), dir.file("second"), secondEnv);
    ASSERT_NE(0, secondPort) << firstLine;
    for (long long have = 0; have < total / 4;) {
        const std::string progress = second.readLine(MATRIX_TIMEOUT_S * 1000);
        ASSERT_EQ(0u, progress.find("have ")) << "no progress: " << progress;
        have = numberAfter(progress, "have ");
    }

    zvtest::ChildProcess onlySecond;
    const std::string url = fixedTracker(onlySecond, "127.0.0.1:" + std::to_string(secondPort));
    ASSERT_FALSE(url.empty()) << "the tracker did not start";
    // The third's log, cut to its dials and its end.
    log = zvtest::run("ZV_PEER_TRACKER=" + url + " ZV_PEER_LOG=1 timeout " + std::to_string(MATRIX_TIMEOUT_S) + " " +
                      MATRIX_TOOL + " get " + dir.file("t.torrent") + " " + dir.file("leech") + " " +
                      std::to_string(zvtest::freePort("127.0.0.1")) +
                      " 2>&1 | grep -E 'Trying to connect to|^done |^received '");
    ASSERT_NE(std::string::npos, log.find("\ndone ")) << log;
    expectSameBytes(dir.file("leech/payload.bin"));
    EXPECT_NE(std::string::npos, log.find("Trying to connect to 127.0.0.1:" + std::to_string(firstPort)))
        << "the first engine was never dialled: " << log;
    EXPECT_GE(numberAfter(log, " links "), 2) << log;
}

// A leecher killed with SIGKILL about half way and started again resumes
// from its fast-resume record (not from hashing what is on disk): every
// piece it had reported is recorded and on disk, the pieces written since
// its last flush are all it fetches again, and the file ends equal. The seed
// is held to a sixteenth of the size per second (at most 8 MiB/s) so that
// the kill lands mid-way even on a loaded machine; ZV_TEST_CRASH_SIZE (head
// -c's form) runs it larger by hand.
TEST_F(ZVSwarmEndToEndTest, LeecherKilledMidwayResumesFromItsRecords)
{
    const char* sizeText = getenv("ZV_TEST_CRASH_SIZE");
    const std::string size = sizeText != nullptr ? sizeText : "32M";
    startTrackerAndTorrent(size);
    const std::string source = wholeFile(dir.file("seed/payload.bin"));
    const long long total = static_cast<long long>(source.size());
    ASSERT_NE(0, libtorrentSeed(seed, std::min(total / 16, 8ll << 20)));

    const std::vector<std::string> env = {"ZV_PEER_STATE=" + dir.file("state"), "ZV_PEER_PROGRESS=1"};
    zvtest::ChildProcess leecher;
    pid_t leecherPid = 0;
    ASSERT_NE(0, harness(leecher, "get", dir.file("t.torrent"), dir.file("leech"), env, &leecherPid)) << firstLine;
    long long reported = 0;
    while (reported < total / 2) {
        const std::string progress = leecher.readLine(MATRIX_TIMEOUT_S * 1000);
        ASSERT_EQ(0u, progress.find("have ")) << "no progress: " << progress;
        reported = numberAfter(progress, "have ");
    }
    ASSERT_LT(reported, total) << "complete before the kill";
    // An unfinished file carries the suffix until it is complete. The kill
    // must find the record behind the file, as it is between two flushes; a
    // flush can land at any moment, so the leecher is frozen (SIGSTOP) while
    // the file and the record are compared and killed in that very state,
    // or let go on when the record had caught up.
    const std::string partial = dir.file("leech/payload.bin.downloading");
    const auto piecesOnDisk = [&] { return samePieces(source, wholeFile(partial), MATRIX_PIECE); };
    std::vector<bool> onDisk, recorded;
    long long written = 0, kept = 0;
    const auto tally = [&] {
        onDisk = piecesOnDisk();
        recorded = recordedPieces(dir.file("state"), onDisk.size());
        written = kept = 0;
        for (size_t i = 0; i < onDisk.size(); ++i) {
            const long long bytes =
                std::min<long long>(MATRIX_PIECE, total - static_cast<long long>(i * MATRIX_PIECE));
            written += onDisk[i] ? bytes : 0;
            kept += recorded[i] ? bytes : 0;
        }
    };
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            // SIGSTOP lands when the leecher next leaves the kernel: waited
            // for, every write it began is in the files.
            int status = 0;
            if (kill(leecherPid, SIGSTOP) != 0 || waitpid(leecherPid, &status, WUNTRACED) != leecherPid ||
                !WIFSTOPPED(status))
                return false;
            tally();
            if (written > kept) {
                kill(leecherPid, SIGKILL);
                return true;
            }
            kill(leecherPid, SIGCONT);
            return false;
        },
        60000))
        << "the record was never found behind the file";
    leecher.stop();
    ASSERT_FALSE(boost::filesystem::exists(dir.file("leech/payload.bin"))) << "complete before the kill";
    // The killed leecher can change nothing: the state looked at again is
    // the one it died in.
    tally();
    for (size_t i = 0; i < onDisk.size(); ++i)
        EXPECT_TRUE(onDisk[i] || !recorded[i]) << "piece " << i << " recorded but not on disk";
    // What the case is about: the kill found the record behind the file.
    ASSERT_GT(written, kept) << "the record had caught up with the file before the kill";

    zvtest::ChildProcess again;
    ASSERT_NE(0, harness(again, "get", dir.file("t.torrent"), dir.file("leech"), env)) << firstLine;
    const long long resumed = numberAfter(firstLine, " have ");
    std::string rest;
    for (std::string l = again.readLine(MATRIX_TIMEOUT_S * 1000); !l.empty(); l = again.readLine(MATRIX_TIMEOUT_S * 1000))
        rest += l + "\n";
    ASSERT_NE(std::string::npos, rest.find("done ")) << rest;
    const long long fetched = numberAfter(rest, "received peers ");
    RecordProperty("reported", std::to_string(reported));
    RecordProperty("written", std::to_string(written));
    RecordProperty("recorded", std::to_string(kept));
    RecordProperty("fetched", std::to_string(fetched));
    // Every reported piece was flushed and recorded; the restart starts from
    // the record alone; a flush round holds at most 64 MiB.
    EXPECT_GE(kept, reported);
    EXPECT_EQ(kept, resumed);
    EXPECT_LE(written - kept, 64ll << 20);
    // Only what the record lacked came again (with the wire's framing and
    // an end game's few duplicate blocks).
    EXPECT_LE(fetched, (total - resumed) + (total - resumed) / 50 + (1 << 20)) << rest;
    EXPECT_EQ(zvtest::fileSha1(dir.file("seed/payload.bin")), zvtest::fileSha1(dir.file("leech/payload.bin")));
}

// The tracker is killed a quarter of the way through: the download goes on
// from the seed it already knows and completes; the tracker, started again
// on its port, hears the completion announce that follows. The seed is held
// to an eighth of the size per second so that the kill lands mid-way.
TEST_F(ZVSwarmEndToEndTest, TrackerKilledMidTransferAndStartedAgainHearsTheNextAnnounce)
{
    startTrackerAndTorrent("16M");
    const long long total = 16ll << 20;
    ASSERT_NE(0, libtorrentSeed(seed, total / 8));
    zvtest::ChildProcess leecher;
    // It stays, seeding, once done: the tracker then counts it complete.
    ASSERT_NE(0, harness(leecher, "get", dir.file("t.torrent"), dir.file("leech"),
                         {"ZV_PEER_PROGRESS=1", "ZV_PEER_KEEP=1"}))
        << firstLine;
    long long reported = 0;
    std::string line;
    while (reported < total / 4) {
        line = leecher.readLine(MATRIX_TIMEOUT_S * 1000);
        ASSERT_EQ(0u, line.find("have ")) << "no progress: " << line;
        reported = numberAfter(line, "have ");
    }
    ASSERT_LT(reported, total / 2) << "too far before the kill";
    const uint16_t port = tracker->port;
    tracker.reset();
    ASSERT_EQ(-1, scraped(port, "10:incompletei")) << "the tracker still answers";

    // Half way without a tracker, then it runs again, knowing nothing.
    while (reported < total / 2) {
        line = leecher.readLine(MATRIX_TIMEOUT_S * 1000);
        ASSERT_EQ(0u, line.find("have ")) << "no progress without the tracker: " << line;
        reported = numberAfter(line, "have ");
    }
    tracker.reset(new zvtrackertest::Opentracker({hash}, port));
    ASSERT_EQ(port, tracker->port) << "opentracker did not start again on its port";
    ASSERT_EQ(0, complete());

    for (line = leecher.readLine(MATRIX_TIMEOUT_S * 1000); line.compare(0, 5, "done ") != 0 && !line.empty();
         line = leecher.readLine(MATRIX_TIMEOUT_S * 1000)) {
    }
    ASSERT_EQ(0u, line.find("done ")) << "the download did not complete";
    expectSameBytes(dir.file("leech/payload.bin"));
    ASSERT_TRUE(zvtest::waitUntil([&] { return complete() >= 1; }, 30000))
        << "the tracker started again never heard the completion: " << complete() << " complete, "
        << downloaded() << " downloaded, " << incomplete() << " incomplete";
}

// An encrypted package from our packager, its download killed with SIGKILL
// a third of the way: started again, it resumes from its records (not from
// nothing), fetches little more than what they lacked, and ends byte for
// byte the plain file.
TEST_F(ZVSwarmEndToEndTest, KilledEncryptedDownloadResumesByteExact)
{
    makeMatrixPackage("32M");
    const long long total = 32ll << 20;
    setenv("ZV_PEER_TRACKER", tracker->announceUrl().c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("ZV_PEER_TRACKER"); }
    } unset;
    // Loopback counted as internet, so that the cap holds the seed to about
    // an eighth of the size per second.
    ASSERT_NE(0, harness(seed, "seed", dir.file("p.zelvo"), dir.file("seed"),
                         {"ZV_PEER_UPLOAD_CAP=" + std::to_string(total / 8), "ZV_PEER_LOOPBACK_INTERNET=1"}))
        << firstLine;
    const std::vector<std::string> env = {"ZV_PEER_STATE=" + dir.file("state"), "ZV_PEER_PROGRESS=1"};
    zvtest::ChildProcess leecher;
    pid_t leecherPid = 0;
    ASSERT_NE(0, harness(leecher, "get", dir.file("p.zelvo"), dir.file("leech"), env, &leecherPid)) << firstLine;
    long long reported = 0;
    while (reported < total / 3) {
        const std::string progress = leecher.readLine(MATRIX_TIMEOUT_S * 1000);
        ASSERT_EQ(0u, progress.find("have ")) << "no progress: " << progress;
        reported = numberAfter(progress, "have ");
    }
    ASSERT_LT(reported, total) << "complete before the kill";
    kill(leecherPid, SIGKILL);
    leecher.stop();

    zvtest::ChildProcess again;
    ASSERT_NE(0, harness(again, "get", dir.file("p.zelvo"), dir.file("leech"), env)) << firstLine;
    const long long resumed = numberAfter(firstLine, " have ");
    std::string rest;
    for (std::string l = again.readLine(MATRIX_TIMEOUT_S * 1000); !l.empty();
         l = again.readLine(MATRIX_TIMEOUT_S * 1000))
        rest += l + "\n";
    ASSERT_NE(std::string::npos, rest.find("done ")) << firstLine << "\n" << rest;
    EXPECT_GE(resumed, reported) << "the restart did not start from the record";
    EXPECT_LE(numberAfter(rest, "received peers "), (total - resumed) + (total - resumed) / 50 + (1 << 20)) << rest;
    expectSameBytes(dir.file("leech/payload.bin"));
}

// Two seeds and an nginx HTTP source; one seed is killed half way through
// (the source runs from the start, so by a third the seeds have hardly
// begun), and the leecher finishes from the other and from nginx. The kill
// waits until both seeds have delivered at one time (the leecher's progress
// lines count them), so that one of two live sources is what vanishes; the
// tracker knows both before the leecher's first announce, which names them.
TEST_F(ZVSwarmEndToEndTest, SeedVanishingMidwayLeavesTheOtherAndAnHttpSource)
{
    ASSERT_TRUE(zvtest::haveTool("nginx")) << "nginx is needed";
    startTrackerAndTorrent("32M");
    const long long total = 32ll << 20;
    zvtest::NginxServer nginx;
    ASSERT_TRUE(nginx.start());
    ASSERT_EQ(0, zvtest::shellStatus("cp " + dir.file("seed/payload.bin") + " " + nginx.filePath("payload.bin") +
                                     " && chmod 644 " + nginx.filePath("payload.bin")));
    // Each seed at an eighth of the size per second; the source steered to
    // fill up to a quarter.
    const pid_t vanishing = libtorrentSeed(seed, total / 8);
    ASSERT_NE(0, vanishing);
    zvtest::ChildProcess other;
    ASSERT_NE(0, libtorrentSeed(other, total / 8));
    ASSERT_TRUE(zvtest::waitUntil([this] { return complete() >= 2; }, 60000))
        << "the tracker never counted both seeds: " << complete();
    zvtest::ChildProcess leecher;
    ASSERT_NE(0, harness(leecher, "get", dir.file("t.torrent"), dir.file("leech"),
                         {"ZV_PEER_PROGRESS=1", "ZV_PEER_SOURCE_URL=" + nginx.url("/payload.bin"),
                          "ZV_PEER_TARGET_RATE=" + std::to_string(total / 4)}))
        << firstLine;
    long long reported = 0, links = 0;
    std::string progress;
    while (reported < total / 2 || links < 2) {
        progress = leecher.readLine(MATRIX_TIMEOUT_S * 1000);
        ASSERT_EQ(0u, progress.find("have ")) << "no progress before both seeds delivered: " << progress;
        reported = numberAfter(progress, "have ");
        links = numberAfter(progress, " links ");
    }
    kill(vanishing, SIGKILL);
    ASSERT_LT(reported, total) << "complete before the seed went";
    std::string rest;
    for (std::string l = leecher.readLine(MATRIX_TIMEOUT_S * 1000); !l.empty();
         l = leecher.readLine(MATRIX_TIMEOUT_S * 1000))
        rest += l + "\n";
    ASSERT_NE(std::string::npos, rest.find("done ")) << progress << "\n" << rest.substr(rest.size() > 2000 ? rest.size() - 2000 : 0);
    EXPECT_GT(numberAfter(rest, "received peers "), 0) << rest;
    EXPECT_GT(numberAfter(rest, " http "), 0) << rest;
    EXPECT_GE(numberAfter(rest, " links "), 2) << rest;
    EXPECT_EQ(zvtest::fileSha1(dir.file("seed/payload.bin")), zvtest::fileSha1(dir.file("leech/payload.bin")));
}

}  // namespace ZV_UNIT_ID
