#include "ZVDownload.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ZVAria2TestPeer.h"
#include "ZVDownloadTestSupport.h"
#include "ZVTransmissionTestPeer.h"

namespace ZV_UNIT_ID {

namespace {

typedef zvtest::DownloadFixture ZVDownloadInteropConcurrencyTest;

const size_t INTEROP_SIZE = 100 * 1024 * 1024;

// Whether a socket listens on port (on 127.0.0.1 or every address), read from
// the kernel's table rather than by connecting: transmission holds on to the
// handshake of a probe that connected and left, and meanwhile refuses every
// other connection from the same address, the engine's first dial too (which
// it tries again only some 45 s later).
bool interopListening(uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    char loopback[32], any[32];
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", static_cast<unsigned int>(port));
    std::snprintf(any, sizeof any, "00000000:%04X", static_cast<unsigned int>(port));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        if (fields >> slot >> address >> remote >> state && (address == loopback || address == any) &&
            state == "0A")
            return true;
    }
    return false;
}

}  // namespace

// 100 MiB from python3-libtorrent, byte for byte.
TEST_F(ZVDownloadInteropConcurrencyTest, HundredMiBFromLibtorrent)
{
    makeTorrent(INTEROP_SIZE, 262144);
    const uint16_t seedPort = startSeed({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                                         (dir / "t.torrent").string(), (dir / "seed").string()});
    ASSERT_NE(0, seedPort) << "python3-libtorrent must be installed";
    startEngine();
    announce({"127.0.0.1:" + std::to_string(seedPort)});
    ASSERT_TRUE(waitComplete(240000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
}

// A swarm of partial peers: twelve libtorrent peers that each hold one piece
// of 4 MiB of their own and fetch nothing, each sending at 512 KiB/s. Twelve
// such pieces are more than the room the transfers' shared bound on pieces in
// flight gives, and a peer whose piece waited for room would idle while the
// others send. Every peer is asked for its piece at once: each sends its
// first byte before any of them has sent half a piece (at that rate 4 s
// after its first), and the file arrives byte for byte.
TEST_F(ZVDownloadInteropConcurrencyTest, EveryPeerOfASwarmOfPartsServesFromTheStart)
{
    const unsigned int PIECE = 4 * 1024 * 1024;
    const unsigned int PEERS = 12;
    makeTorrent(static_cast<size_t>(PEERS) * PIECE, PIECE);
    std::vector<std::string> peers;
    for (unsigned int i = 0; i < PEERS; ++i) {
        const uint16_t seedPort = startSeed({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                                             (dir / "t.torrent").string(), (dir / "seed").string(), "--upload-limit",
                                             "524288", "--pieces", std::to_string(i) + ":1"});
        ASSERT_NE(0, seedPort) << "python3-libtorrent must be installed";
        peers.push_back("127.0.0.1:" + std::to_string(seedPort));
    }
    startEngine();
    announce(peers);
    ASSERT_TRUE(waitComplete(240000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
    // Each peer has sent its whole piece, so both of its lines are out.
    double lastFirst = 0, firstHalf = 1e300;
    for (unsigned int i = 0; i < PEERS; ++i) {
        const std::string sent = children[i]->readLine(20000);
        const std::string half = children[i]->readLine(20000);
        ASSERT_EQ(0u, sent.compare(0, 5, "sent ")) << "peer " << i << ": " << sent;
        ASSERT_EQ(0u, half.compare(0, 5, "half ")) << "peer " << i << ": " << half;
        lastFirst = std::max(lastFirst, std::stod(sent.substr(5)));
        firstHalf = std::min(firstHalf, std::stod(half.substr(5)));
    }
    EXPECT_LT(lastFirst, firstHalf) << "a peer was first asked after another had sent half its piece";
}

// 100 MiB from an aria2 seed, which takes requests of 16 KiB at most.
TEST_F(ZVDownloadInteropConcurrencyTest, HundredMiBFromAria2)
{
    makeTorrent(INTEROP_SIZE, 262144);
    ASSERT_TRUE(zvtest::haveTool("aria2c")) << "aria2 must be installed";
    const uint16_t seedPort = zvtest::freePort();
    children.emplace_back(new zvtest::ChildProcess());
    ASSERT_TRUE(children.back()->start(zvtest::aria2Args(
        {"--check-integrity=true", "--seed-ratio=0.0", "--bt-seed-unverified=false", "--dir=" + (dir / "seed").string(),
         "--listen-port=" + std::to_string(seedPort), (dir / "t.torrent").string()})));
    ASSERT_TRUE(zvtest::waitUntil([&] { return interopListening(seedPort); }, 60000)) << "aria2 never listened";
    startEngine();
    announce({"127.0.0.1:" + std::to_string(seedPort)});
    ASSERT_TRUE(waitComplete(240000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
}

// 100 MiB from transmission, which takes loopback peers only when they dial
// it: the engine does.
TEST_F(ZVDownloadInteropConcurrencyTest, HundredMiBFromTransmission)
{
    makeTorrent(INTEROP_SIZE, 262144);
    ASSERT_TRUE(zvtest::haveTool("transmission-cli")) << "transmission-cli must be installed";
    const uint16_t seedPort = zvtest::freePort();
    zvtest::TransmissionPeer transmission;
    ASSERT_TRUE(transmission.start((dir / "cfg").string(), seedPort, (dir / "seed").string(),
                                   (dir / "t.torrent").string()));
    ASSERT_TRUE(transmission.waitUntil(
        [&] { return transmission.output().find("Seeding") != std::string::npos && interopListening(seedPort); },
        120000))
        << transmission.tail();
    startEngine();
    announce({"127.0.0.1:" + std::to_string(seedPort)});
    ASSERT_TRUE(waitComplete(240000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
}

}  // namespace ZV_UNIT_ID
