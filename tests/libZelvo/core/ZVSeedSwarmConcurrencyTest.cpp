// An engine seed amid a swarm of libtorrent sessions on 127.0.0.1 (one python
// process, tests/data/seeding/lt_swarm.py): its connection limit and the
// make-room rule, the choker's slots and rotation, a seed-to-seed link, and
// the upload cap as libtorrent measures it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>

#include "ZVChoker.h"
#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVDownloader.h"
#include "ZVCoreTestSupport.h"
#include "ZVExtensionManager.h"
#include "ZVHttpTestServers.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerInfo.h"
#include "ZVTorrent.h"
#include "ZVRuntime.h"
#include "ZVSwarmConn.h"
#include "ZVTrackerResponse.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// The make-room rule's clock, moved ahead by the tests.
std::atomic<int64_t> g_clockShiftUs{0};
int64_t shiftedNow()
{
    return PR_Now() + g_clockShiftUs.load();
}

// One status line of the swarm.
struct SwarmStatus {
    double t = 0;
    int links = 0;
    int unchoked = 0;
    int incoming = 0;
    long long bytes = 0;
};

class SeedSwarm : public ::testing::Test {
protected:
    SeedSwarm() : port(zvtest::freePort(100))
    {
        g_clockShiftUs = 0;
        // Once per process, as the engine's start-up does: libtorrent speaks
        // the extension protocol from its first message.
        static const ZVResult registered = ZVExtensionManager::initApp();
        (void)registered;
    }
    ~SeedSwarm() override
    {
        swarm.stop();
        core.reset();
    }

    // `size` random bytes in dir/seed and their ordinary .torrent of 256 KiB
    // pieces in dir/t.torrent.
    void makePayload(size_t size)
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        ASSERT_TRUE(zvtest::haveTool("python3")) << "python3 is needed";
        fs::create_directories(dir / "seed");
        zvtest::writeFile(dir / "seed" / "payload.bin", zvtest::pseudoRandom(size, 21));
        int status = -1;
        const std::string out = zvtest::run("/usr/bin/python3 " + std::string(ZV_TEST_DATA_DIR) +
                                                "/download/fixture_seed.py make " +
                                                (dir / "seed" / "payload.bin").string() +
                                                " 262144 http://127.0.0.1:1/announce " + (dir / "t.torrent").string(),
                                            &status);
        ASSERT_EQ(0, status) << out;
    }

    // An engine with the transfer of dir/t.torrent, seeding it from dir/seed
    // or downloading it into dir/got, its make-room rule on the test's clock;
    // a cap of 0 leaves the upload pace open.
    void startEngine(bool seeding, const ZVCoreOptions& options, size_t size, unsigned int cap = 0)
    {
        listener = new zvtest::RecordingCoreListener();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, 0, false, std::vector<char>(),
                                  options));
        ASSERT_NE(nullptr, core);
        if (cap != 0)
            core->setMaxUlRate(cap);
        fs::create_directories(dir / "got");
        ZVMetaInfoTorrentArgs args;
        args.packageFile = dir / "t.torrent";
        args.destDir = dir / (seeding ? "seed" : "got");
        ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
        core->startTorrent(id, seeding, false);
        zvtest::CoreEvent e;
        ASSERT_TRUE(listener->waitFor("started", id, 120000, &e));
        ASSERT_EQ(seeding ? size : 0u, e.value) << (seeding ? "the data in place makes a complete transfer" : "nothing yet");
        torrent = core->lookupTorrent(id);
        ASSERT_NE(nullptr, torrent);
        onCore([&] {
            ASSERT_NE(nullptr, torrent->getConnMan());
            torrent->getConnMan()->setClock(&shiftedNow);
        });
    }

    // An engine seeding `size` random bytes as an ordinary .torrent of 256 KiB
    // pieces. With a cap, loopback peers count as internet peers under it.
    void startSeed(size_t size, unsigned int cap)
    {
        ASSERT_NO_FATAL_FAILURE(makePayload(size));
        ZVCoreOptions options = zvtest::seedingOptions();
        options.loopbackIsInternet = cap != 0;
        ASSERT_NO_FATAL_FAILURE(startEngine(true, options, size, cap));
    }

    // `count` libtorrent sessions that dial the seed (leechers) or wait for
    // it (--seed); true once every one listens.
    bool startSwarm(int count, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> args = {"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/seeding/lt_swarm.py",
                                         (dir / "t.torrent").string(),
                                         (options.empty() ? dir / "leech" : dir / "seed").string(),
                                         std::to_string(count), std::to_string(core->getSwarmPort())};
        args.insert(args.end(), options.begin(), options.end());
        if (!swarm.start(args))
            return false;
        for (;;) {
            const std::string line = swarm.readLine(120000);
            if (line == "ready")
                return true;
            std::istringstream in(line);
            std::string word;
            int i = 0;
            unsigned int p = 0;
            if (!(in >> word >> i >> p) || word != "port")
                return false;
            swarmPorts.push_back(static_cast<uint16_t>(p));
        }
    }

    // Reads status lines until pred holds for one; false when the swarm
    // ends or goes quiet first.
    template <class Pred>
    bool waitSwarm(Pred pred, int timeoutMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            const std::string line = swarm.readLine(30000);
            std::istringstream in(line);
            std::string word;
            SwarmStatus s;
            if (!(in >> word >> s.t >> s.links >> s.unchoked >> s.incoming >> s.bytes) || word != "status")
                return false;
            last = s;
            if (pred(s))
                return true;
        }
        return false;
    }

    template <class F>
    void onCore(F f)
    {
        ASSERT_EQ(ZV_OK, torrent->getNetCore()->schedBlock(f, true));
    }

    // The peer ids of the seed's established links, as text.
    std::set<std::string> linkedPids()
    {
        std::set<std::string> pids;
        onCore([&] {
            for (const auto& c : torrent->getConnMan()->getConnections())
                pids.insert(std::string(c.second->getPid().begin(), c.second->getPid().end()).substr(0, 8));
        });
        return pids;
    }

    // When each established link last moved payload, on the make-room
    // rule's clock, by the first 8 bytes of its peer id.
    std::map<std::string, int64_t> payloadTimes()
    {
        std::map<std::string, int64_t> times;
        onCore([&] {
            for (const auto& c : torrent->getConnMan()->getConnections())
                if (const ZVSwarmConn* link = dynamic_cast<const ZVSwarmConn*>(c.second.get()))
                    times[std::string(link->getPid().begin(), link->getPid().end()).substr(0, 8)] =
                        link->getLastPayloadTime();
        });
        return times;
    }

    // Engine-side condition, checked as the swarm reports.
    template <class Pred>
    bool waitEngine(Pred pred, int timeoutMs)
    {
        return waitSwarm(
            [&](const SwarmStatus&) {
                bool ok = false;
                onCore([&] { ok = pred(*torrent->getConnMan()); });
                return ok;
            },
            timeoutMs);
    }

    zvtest::ScratchDir dir;
    uint16_t port;
    zvtest::RecordingCoreListener* listener = nullptr;
    std::unique_ptr<ZVCore> core;
    unsigned int id = 0;
    ZVTorrent* torrent = nullptr;
    zvtest::ChildProcess swarm;
    std::vector<uint16_t> swarmPorts;
    SwarmStatus last;
};

typedef SeedSwarm ZVSeedSwarmConcurrencyTest;

std::string sessionPid(int i)
{
    char text[16];
    snprintf(text, sizeof text, "-ZS%04d-", i);
    return text;
}

}  // namespace

// 31 sessions dial a seed that holds at most 30 links: 30 are established and
// the 31st is refused again and again while every link is young. Once the
// links may be disconnected (the manager's clock moved past their minimum
// age), the next dial of the 31st makes room: one link goes, and the 31st
// is in, still 30 in all.
TEST_F(ZVSeedSwarmConcurrencyTest, ThirtyLinksThenTheNextMakesRoomOnceTheyMayGo)
{
    // The cap keeps every download far from done for the whole test.
    startSeed(16 * 1024 * 1024, 100000);
    ASSERT_TRUE(startSwarm(31));
    ASSERT_TRUE(waitEngine([](ZVConnMan& m) { return m.establishedConnCount() == 30; }, 120000))
        << "links " << last.links;
    // The one left out keeps dialling: 20 reports (4 s) later it is still out,
    // and the seed never held more than 30.
    int reports = 0;
    ASSERT_TRUE(waitEngine(
        [&](ZVConnMan& m) {
            EXPECT_LE(m.establishedConnCount(), 30u);
            return ++reports == 20;
        },
        60000));
    std::set<std::string> before = linkedPids();
    ASSERT_EQ(30u, before.size());
    std::string outsider;
    for (int i = 0; i < 31; ++i)
        if (before.count(sessionPid(i)) == 0)
            outsider = sessionPid(i);
    ASSERT_FALSE(outsider.empty());

    g_clockShiftUs = 301LL * 1000 * 1000;
    ASSERT_TRUE(waitSwarm([&](const SwarmStatus&) { return linkedPids().count(outsider) == 1; }, 60000))
        << outsider << " never got in";
    std::set<std::string> after = linkedPids();
    EXPECT_LE(after.size(), 30u);
    int gone = 0;
    for (const std::string& pid : before)
        gone += after.count(pid) == 0 ? 1 : 0;
    EXPECT_GE(gone, 1) << "room was made by closing a link";
}

// Ten interested leechers: eight slots (seven regular at a 100,000 B/s cap,
// one rotating) are unchoked at once. Rounds, run by hand here in place of
// the 30 s timer, keep a newly unchoked peer for three rounds and then
// rotate exactly one peer a round; choke-all chokes everyone and a round
// under it unchokes nobody.
TEST_F(ZVSeedSwarmConcurrencyTest, EightOfTenUnchokedAndOneRotationARound)
{
    startSeed(16 * 1024 * 1024, 100000);
    ASSERT_TRUE(startSwarm(10));
    ASSERT_TRUE(waitSwarm([](const SwarmStatus& s) { return s.links == 10 && s.unchoked == 8; }, 120000))
        << "links " << last.links << " unchoked " << last.unchoked;
    ZVChoker* choker = nullptr;
    onCore([&] {
        choker = torrent->getConnMan()->getChoker();
        // From here on only the test runs rounds.
        torrent->getNetCore()->unschedule(choker, false);
        choker->setRoundInterval(24u * 3600 * 1000);
    });
    ASSERT_NE(nullptr, choker);
    // libtorrent counts a link once the handshakes are done; the seed may
    // read the two choked peers' interest later (a loaded machine, the
    // thread checker), and a round with no peer waiting rightly rotates
    // none, so the rounds begin once both wait.
    size_t unchokedBefore = 0, waiting = 0;
    ASSERT_TRUE(waitEngine(
        [&](ZVConnMan&) {
            unchokedBefore = choker->getUnchoked().size();
            waiting = 0;
            for (ZVPeerConn* c : choker->getChoked())
                waiting += c->peerIsInterested() ? 1 : 0;
            return unchokedBefore == 8 && waiting == 2;
        },
        60000))
        << "unchoked " << unchokedBefore << ", interested and waiting " << waiting;
    std::vector<int> swaps;
    // What each round's choice rests on, for a round that rotates none: the
    // choker's round, the oldest unchoke's round, the interested waiting.
    std::vector<std::string> before;
    for (int round = 0; round < 8; ++round) {
        std::set<ZVPeerConn*> was, now;
        size_t unchoked = 0;
        onCore([&] {
            torrent->getNetCore()->unschedule(choker, false);
            was = choker->getUnchoked();
            unsigned int oldest = ~0u;
            for (ZVPeerConn* c : was)
                oldest = std::min(oldest, c->peerUnchokeTime());
            size_t interested = 0;
            for (ZVPeerConn* c : choker->getChoked())
                interested += c->peerIsInterested() ? 1 : 0;
            before.push_back("choker round " + std::to_string(choker->getRound()) + ", oldest unchoke in round " +
                             std::to_string(oldest) + ", " + std::to_string(interested) + " waiting");
            choker->periodicUnchoke();
            now = choker->getUnchoked();
            unchoked = now.size();
        });
        int in = 0;
        for (ZVPeerConn* c : now)
            in += was.count(c) == 0 ? 1 : 0;
        swaps.push_back(in);
        EXPECT_EQ(8u, unchoked) << "round " << round;
    }
    for (size_t i = 0; i < swaps.size(); ++i)
        EXPECT_LE(swaps[i], 1) << "round " << i;
    for (size_t i = 4; i < swaps.size(); ++i)
        EXPECT_EQ(1, swaps[i]) << "round " << i << ": once the keep rounds are over, one peer a round (" << before[i]
                               << ")";
    ASSERT_TRUE(waitSwarm([](const SwarmStatus& s) { return s.unchoked == 8; }, 60000))
        << "libtorrent sees " << last.unchoked << " unchoked";

    onCore([&] { torrent->getConnMan()->setChokeAll(true); });
    ASSERT_TRUE(waitSwarm([](const SwarmStatus& s) { return s.unchoked == 0; }, 60000))
        << "libtorrent sees " << last.unchoked << " unchoked";
    size_t unchoked = 1;
    onCore([&] {
        torrent->getNetCore()->unschedule(choker, false);
        choker->periodicUnchoke();
        unchoked = choker->getUnchoked().size();
    });
    EXPECT_EQ(0u, unchoked);
    int reports = 0;
    EXPECT_TRUE(waitSwarm([&](const SwarmStatus& s) { return s.unchoked != 0 || ++reports == 10; }, 60000));
    EXPECT_EQ(0, last.unchoked) << "choke-all holds";
    EXPECT_EQ(10, last.links) << "choked, not dropped";
}

// A libtorrent seed named to the engine seed: the engine dials it, both hold
// every piece, the link closes and the candidate is never dialled again,
// also not by the fill that the next new candidate starts.
TEST_F(ZVSeedSwarmConcurrencyTest, SeedToSeedClosesAndIsNotRedialled)
{
    startSeed(2 * 1024 * 1024, 0);
    ASSERT_TRUE(startSwarm(1, {"--seed", "--no-dial"}));
    const std::string name = "127.0.0.1:" + std::to_string(swarmPorts.at(0));
    onCore([&] {
        torrent->getConnMan()->announceList({ZVNetAddr(name)}, ZVTrackerResponse::AddrList(),
                                            ZVTrackerResponse::TimedPeerList(), false);
    });
    ASSERT_TRUE(waitEngine([&](ZVConnMan& m) { return m.isDontConnect(name) && !m.isActive(name); }, 120000))
        << "incoming at the libtorrent seed " << last.incoming;
    EXPECT_EQ(1, last.incoming);
    // A new candidate makes the manager fill again; once it has been tried,
    // the seed still has its one link.
    const std::string other = "127.0.0.1:" + std::to_string(zvtest::freePort());
    onCore([&] {
        torrent->getConnMan()->announceList({ZVNetAddr(other)}, ZVTrackerResponse::AddrList(),
                                            ZVTrackerResponse::TimedPeerList(), false);
    });
    ASSERT_TRUE(waitEngine(
        [&](ZVConnMan& m) {
            ZVPeerInfo* info = m.findPeerInfo(other);
            return info != nullptr && info->m_lastAttempt != 0 && !m.isActive(other);
        },
        60000));
    int reports = 0;
    EXPECT_TRUE(waitSwarm([&](const SwarmStatus& s) { return s.incoming > 1 || ++reports == 10; }, 60000));
    EXPECT_EQ(1, last.incoming) << "the seed was dialled again";
}

// Loopback treated as internet, a cap of 200,000 B/s: over 30 s (after the
// first seconds' burst) four libtorrent sessions receive within 10 % of the
// cap together. (The internet limiter sends one block per connection a
// round, so one connection alone gets about a quarter of the cap.)
TEST_F(ZVSeedSwarmConcurrencyTest, UploadCapHoldsAgainstLibtorrent)
{
    startSeed(16 * 1024 * 1024, 200000);
    ASSERT_TRUE(startSwarm(4));
    ASSERT_TRUE(waitSwarm([](const SwarmStatus& s) { return s.bytes > 400000; }, 120000)) << last.bytes;
    const SwarmStatus from = last;
    ASSERT_TRUE(waitSwarm([&](const SwarmStatus& s) { return s.t >= from.t + 30; }, 120000));
    const double rate = (last.bytes - from.bytes) / (last.t - from.t);
    EXPECT_GE(rate, 180000.0);
    EXPECT_LE(rate, 220000.0);
    EXPECT_LT(last.bytes, 16 * 1024 * 1024) << "the transfer outran the window";
}

// The engine downloads from 30 libtorrent seeds (29 in the swarm process and
// one of its own), each held to 16 kB/s, so that its transfer is full and
// every link trades payload. With the make-room clock a minute on (past the
// idle rule's minute, short of the 300 s every link keeps), a newcomer that
// moves nothing dials in: no trading link gives way, and it is closed. The
// lone seed is then stopped (its link stays, nothing moves on it); a minute
// further on, the next newcomer takes that link's place and every trading
// link stays.
TEST_F(ZVSeedSwarmConcurrencyTest, NewcomerTakesTheIdleLinksPlaceNeverATradingOne)
{
    const size_t size = 32 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(makePayload(size));
    ASSERT_NO_FATAL_FAILURE(startEngine(false, zvtest::loopbackOptions(), size));
    ASSERT_TRUE(startSwarm(29, {"--seed", "--no-dial", "--upload-limit", "16000"}));
    zvtest::ChildProcess lone;
    ASSERT_TRUE(lone.start({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                            (dir / "t.torrent").string(), (dir / "seed").string(), "--upload-limit", "16000"}));
    const std::string line = lone.readLine(120000);
    ASSERT_EQ(0u, line.find("port ")) << "python3-libtorrent must be installed: " << line;
    // A stopped child acts on the SIGTERM that ends it only once it runs.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{lone.pid()};
    ZVTrackerResponse::AddrList seeds;
    for (uint16_t p : swarmPorts)
        seeds.push_back(ZVNetAddr("127.0.0.1:" + std::to_string(p)));
    seeds.push_back(ZVNetAddr("127.0.0.1:" + line.substr(5)));
    onCore([&] {
        torrent->getConnMan()->announceList(seeds, ZVTrackerResponse::AddrList(), ZVTrackerResponse::TimedPeerList(),
                                            false);
    });
    // Every seed has moved payload since the given time on the rule's clock,
    // but the one named.
    const auto tradedSince = [&](int64_t since, const std::string& except) {
        const std::map<std::string, int64_t> times = payloadTimes();
        if (times.size() != 30)
            return false;
        for (const auto& t : times)
            if (t.first != except && t.second < since)
                return false;
        return true;
    };
    ASSERT_TRUE(waitEngine([](ZVConnMan& m) { return m.establishedConnCount() == 30; }, 120000))
        << "links " << payloadTimes().size();
    g_clockShiftUs = 61LL * 1000 * 1000;
    const int64_t firstShift = shiftedNow();
    ASSERT_TRUE(waitSwarm([&](const SwarmStatus&) { return tradedSince(firstShift, ""); }, 60000))
        << "links " << payloadTimes().size();
    std::set<std::string> trading;
    std::string lonePid;
    for (const auto& t : payloadTimes()) {
        trading.insert(t.first);
        if (t.first.compare(0, 3, "-ZS") != 0)
            lonePid = t.first;
    }
    ASSERT_FALSE(lonePid.empty());

    const std::string knock = std::string(ZV_TEST_DATA_DIR) + "/hostile/hostile_peer.py";
    const std::string enginePort = std::to_string(core->getSwarmPort());
    zvtest::ChildProcess first;
    ASSERT_TRUE(first.start({"python3", knock, "knock", (dir / "t.torrent").string(), enginePort}));
    EXPECT_EQ("handshaken", first.readLine(30000));
    ASSERT_EQ("closed", first.readLine(30000)) << "a newcomer was let into a transfer full of trading links";
    std::set<std::string> linked;
    for (const auto& t : payloadTimes())
        linked.insert(t.first);
    EXPECT_EQ(trading, linked) << "a trading link gave way";

    ASSERT_EQ(0, kill(lone.pid(), SIGSTOP));
    // What the lone seed had on its way is in before the clock moves on:
    // the others bring in 512 KiB more meanwhile.
    const auto downloaded = [&] {
        uint64_t n = 0;
        onCore([&] { n = torrent->getDownloader()->getDownloaded(); });
        return n;
    };
    const uint64_t before = downloaded();
    ASSERT_TRUE(waitSwarm([&](const SwarmStatus&) { return downloaded() >= before + 512 * 1024; }, 60000));
    const std::map<std::string, int64_t> stopped = payloadTimes();
    ASSERT_EQ(1u, stopped.count(lonePid)) << "the stopped seed's link went by itself";
    g_clockShiftUs = 122LL * 1000 * 1000;
    const int64_t secondShift = shiftedNow();
    ASSERT_TRUE(waitSwarm([&](const SwarmStatus&) { return tradedSince(secondShift, lonePid); }, 60000));
    ASSERT_EQ(stopped.at(lonePid), payloadTimes().at(lonePid)) << "the stopped seed still moved payload";

    zvtest::ChildProcess second;
    ASSERT_TRUE(second.start({"python3", knock, "knock", (dir / "t.torrent").string(), enginePort}));
    EXPECT_EQ("handshaken", second.readLine(30000));
    ASSERT_TRUE(waitSwarm(
        [&](const SwarmStatus&) {
            const std::map<std::string, int64_t> times = payloadTimes();
            return times.count("-HP0001-") == 1 && times.count(lonePid) == 0;
        },
        60000))
        << "the newcomer never took the idle link's place";
    std::set<std::string> want = trading;
    want.erase(lonePid);
    want.insert("-HP0001-");
    linked.clear();
    for (const auto& t : payloadTimes())
        linked.insert(t.first);
    EXPECT_EQ(want, linked) << "only the idle link gave way";
}

}  // namespace ZV_UNIT_ID
