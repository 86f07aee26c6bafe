/*
 * Drives live and package transfers through a real engine and checks what their public calls leave
 * behind, along with the connection logger on its own. The engine tests create a transfer from the
 * test thread, look it up by id and then touch it in steps run on the core thread. Such a step
 * blocks until it has run, so its lambda may capture locals by reference and the checks after it
 * can read them. Answers that arrive later, from the header fetches, go into a shared record with
 * a latch. The logger test needs no engine and feeds its loggers fake connections.
 */
#include "ZVTorrent.h"

#include <memory>

#include <gtest/gtest.h>

#include "ZVAnnounceSequencer.h"
#include "ZVByteRange.h"
#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVFileLayout.h"
#include "ZVHttpTestServers.h"
#include "ZVNetCore.h"
#include "ZVRuntime.h"
#include "ZVTestSync.h"
#include "ZVTorrentLogger.h"
#include "ZVTrackerResponse.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// An engine with one live transfer and one package transfer; the tests reach
// the transfers on the core thread.
class TorrentFixture : public ::testing::Test {
protected:
    TorrentFixture()
    {
        // The fixture keeps a plain pointer to the listener for waiting on events and does not
        // delete it. Creation may yield no engine, which is why the tests assert on core before
        // they use it.
        core.reset(ZVCore::create(listener = new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(),
                                  zvtest::freePort(100), 0, false, std::vector<char>(), zvtest::loopbackOptions()));
        fs::create_directories(dir / "dest");
    }
    // The engine has to go while the scratch directory still exists, since its data and
    // destination paths lie in there.
    ~TorrentFixture() override { core.reset(); }

    // Returns the new id and leaves the result code in last. The id starts at 0, so a refused
    // creation is expected to hand back 0; a piece rate of 0 is how a test provokes that.
    unsigned int createLive(const ZVTorrentHash& hash, unsigned int pieceRateMs = 1000)
    {
        unsigned int id = 0;
        ZVLiveStreamTorrentArgs args;
        args.hash = hash;
        args.destDir = dir / "dest";
        args.pieceRateMs = pieceRateMs;
        args.blockDivisor = 10;
        args.serviceDelayMs = 10000;
        last = core->createLiveStreamTorrent(args, &id);
        return id;
    }
    unsigned int createPackage(const zvtest::MadePackage& p)
    {
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = p.packageFile;
        args.destDir = dir / "dest";
        args.logLevel = 1;
        last = core->createTorrent(args, &id);
        return id;
    }
    // Runs f on the core thread and waits.
    void onCore(const std::function<void()>& f) { core->getCoreThread()->getNetCore().schedBlock(f, false); }

    // Declared ahead of core so that it is destroyed after it: members go in reverse order.
    zvtest::ScratchDir dir;
    zvtest::RecordingCoreListener* listener;
    std::unique_ptr<ZVCore> core;
    // Result of the latest create call; the next one overwrites it, so a test creating two
    // transfers checks it after each.
    ZVResult last = ZV_OK;
};

typedef TorrentFixture ZVTorrentConcurrencyTest;

// Fills the 20 bytes with seed, seed + 7, seed + 14 and so on, cut to a byte; seed 3 gives 3, 10,
// 17 up to 136. The first byte is the seed itself, so different seeds give different hashes.
ZVTorrentHash hashOf(unsigned char seed)
{
    unsigned char b[20];
    for (int i = 0; i < 20; ++i)
        b[i] = static_cast<unsigned char>(seed + i * 7);
    return ZVTorrentHash(b);
}

// One header fetch's outcome.
struct Fetched {
    ZVTestLatch done;
    // Written by the callback before it counts the latch down, so a test that has waited on the
    // latch reads finished values.
    ZVResult result = ZV_ERR_NONE;
    std::string body;
    // Counts the callbacks, because a second answer would not show in the latch.
    int calls = 0;
};

}  // namespace

// The live header piece from a python http.server: the whole body below 400,
// ZV_FAILURE with nothing for a 404, a refused port and a body past 1 MiB.
TEST_F(ZVTorrentConcurrencyTest, LiveHeaderFetchAnswersOnceWithTheBodyOrAFailure)
{
    ASSERT_NE(nullptr, core.get());
    const ZVTorrentHash hash = hashOf(3);
    const unsigned int id = createLive(hash);
    ASSERT_EQ(ZV_OK, last);
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);

    const fs::path www = dir / "www";
    // The fetch is expected to ask for the short hash and head.bin below the source URL, so the
    // tree mirrors that once at the root and once below big.
    fs::create_directories(www / hash.shortHex());
    fs::create_directories(www / "big" / hash.shortHex());
    const std::string header = zvtest::pseudoRandom(70000, 9);
    zvtest::writeFile(www / hash.shortHex() / "head.bin", header);
    zvtest::writeFile(www / "big" / hash.shortHex() / "head.bin", zvtest::pseudoRandom(2 * 1024 * 1024, 10));
    zvtest::ChildProcess server;
    // The server binds port 0, lets the system pick a free port and prints it. Unbuffered output
    // and the flush get that line to the test at once, though the server then runs on without end.
    ASSERT_TRUE(server.start({"python3", "-u", "-c",
                              "import functools,http.server,sys\n"
                              "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
                              "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
                              "print(s.server_address[1],flush=True)\n"
                              "s.serve_forever()\n",
                              www.string()}));
    const std::string port = server.readLine();
    ASSERT_FALSE(port.empty()) << "python3 http.server did not start";
    // Nothing listens on this port, so a connection to it is refused.
    const uint16_t refused = zvtest::freePort();

    struct Case {
        std::string source;
        ZVResult result;
        std::string body;
    };
    // Without a matching folder, /missing gives the 404. The body below /big is 2 MiB, twice the
    // limit, and must yield nothing at all, not a truncated piece.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + port, ZV_OK, header},
        {"http://127.0.0.1:" + port + "/missing", ZV_FAILURE, ""},
        {"http://127.0.0.1:" + std::to_string(refused), ZV_FAILURE, ""},
        {"http://127.0.0.1:" + port + "/big", ZV_FAILURE, ""},
    };
    for (const Case& c : cases) {
        // Shared with the callback, which holds its own reference: if the wait below times out and
        // the test returns, a late answer still writes to a living record.
        auto f = std::make_shared<Fetched>();
        onCore([&] {
            t->setSourceUrl(c.source);
            t->fetchHeaderPiece([f](ZVResult r, const ZVByteRange& body) {
                ++f->calls;
                f->result = r;
                // The range may carry a null pointer, which a string must not be assigned from;
                // the empty literal stands in for it.
                f->body.assign(body.data != nullptr ? body.data : "", body.length);
                f->done.countDown();
            });
        });
        ASSERT_TRUE(f->done.wait(20000)) << c.source;
        // One more pass through the core thread gives a repeated answer already queued there a
        // chance to run before the calls are counted.
        onCore([] {});
        EXPECT_EQ(c.result, f->result) << c.source;
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 70,000 bytes of
        // binary.
        EXPECT_TRUE(f->body == c.body) << c.source << ": " << f->body.size() << " bytes";
        EXPECT_EQ(1, f->calls) << c.source;
    }
}

// A live transfer needs a piece duration (every live timing divides by it);
// setLiveStreamData keeps the old one for 0, and before the stream's start
// nothing counts as published.
TEST_F(ZVTorrentConcurrencyTest, LiveTimingRefusesAZeroPieceRate)
{
    ASSERT_NE(nullptr, core.get());
    unsigned int none = createLive(hashOf(4), 0);
    EXPECT_NE(ZV_OK, last);
    EXPECT_EQ(0u, none);
    const unsigned int id = createLive(hashOf(5), 2000);
    ASSERT_EQ(ZV_OK, last);
    ZVTorrent* t = core->lookupTorrent(id);
    core->setLiveStreamData(id, 0, 10, 10000, 0, 0);
    // The start is given in microseconds, 60 s ahead of now, while the piece duration is in
    // milliseconds: 40 becomes 40,000 microseconds.
    core->setLiveStreamData(id, 40, 10, 10000, PR_Now() + 60000000LL, 0);
    uint64_t rate = 0;
    // Starts at 1 so that the 0 expected below has to come from the transfer.
    unsigned int first = 1;
    onCore([&] {
        rate = t->getPieceRate();
        first = t->getFirstLive();
    });
    EXPECT_EQ(40000u, rate) << "milliseconds become microseconds; 0 kept the old value in between";
    EXPECT_EQ(0u, first) << "the stream starts in a minute";
    // Here the 0 comes last, so the rate read next is what it left behind: still 40,000.
    core->setLiveStreamData(id, 0, 10, 10000, PR_Now() + 60000000LL, 0);
    onCore([&] { rate = t->getPieceRate(); });
    EXPECT_EQ(40000u, rate);
}

// Run control, score and the HTTP/CDN rate helpers of a started package.
TEST_F(ZVTorrentConcurrencyTest, RunControlsScoreAndRateHelpers)
{
    ASSERT_NE(nullptr, core.get());
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {100000}, 61);
    const unsigned int id = createPackage(p);
    ASSERT_EQ(ZV_OK, last);
    ZVTorrent* t = core->lookupTorrent(id);
    core->startTorrent(id, false, false);
    ASSERT_TRUE(listener->waitFor("started", id));

    onCore([&] {
        // Score: leeches / (leeches + 2 seeds + log2 seeds); 0 without seeds.
        t->setTrackerCounts(3, 0, 5, 5);
        EXPECT_FLOAT_EQ(0.0f, t->calcOssScore());
        t->setTrackerCounts(3, 4, 4, 8);
        // With 4 leeches and 4 seeds the divisor is 4 + 2 * 4 + log2(4) = 14.
        EXPECT_FLOAT_EQ(4.0f / 14.0f, t->calcOssScore());
        EXPECT_FALSE(t->backgroundFlag()) << "something is left to download";

        // HTTP/CDN sources: the idle target when nobody plays it.
        t->setTargetRates(1000000, 3000000);
        EXPECT_EQ(3000000u, t->activeRate());
        EXPECT_EQ(6u, t->minHttpConns());
        t->setTargetRates(1000000, 12000000);
        // Four times the rate, from 3,000,000 to 12,000,000, only doubles the connections, from 6
        // to 12.
        EXPECT_EQ(12u, t->minHttpConns());
        // The limit is clamped at both ends: 0 is raised to 1 and 40 is cut to 12.
        t->setMaxHttpConns(0);
        EXPECT_EQ(1u, t->getMaxHttpConns());
        t->setMaxHttpConns(40);
        EXPECT_EQ(12u, t->getMaxHttpConns());

        // Run states: stopped, choked and run move the connection manager.
        t->setSeedState(ZVTorrent::SEED_STATE_STOPPED);
        EXPECT_FALSE(t->getConnMan()->isRunning());
        // Choked still counts as running for the connection manager; of the three states tried
        // here only stopped halts it.
        t->setSeedState(ZVTorrent::SEED_STATE_CHOKED);
        EXPECT_TRUE(t->getConnMan()->isRunning());
        t->setSeedState(ZVTorrent::SEED_STATE_RUN);
        EXPECT_TRUE(t->getConnMan()->isRunning());

        // Peer-to-peer off stops announcing; on again starts it.
        ASSERT_TRUE(t->getAnnounceSequencer()->isRunning()) << "a started transfer announces";
        t->setNoP2P(true);
        EXPECT_FALSE(t->getAnnounceSequencer()->isRunning());
        EXPECT_TRUE(t->getConnMan()->getNoP2P());
    });
    // Switched back on through the engine's call by id, where the step above used the transfer
    // directly, so both ways in are covered.
    core->setNoP2P(id, false);
    bool announcing = false;
    onCore([&] { announcing = t->getAnnounceSequencer()->isRunning(); });
    EXPECT_TRUE(announcing);
}

// A package has no live part: no HTTP source connections or peer watcher, a
// header fetch that fails once after the call, announced pieces and a
// tracker's stream timing that change nothing; the same reply starts a
// live stream's clock.
TEST_F(ZVTorrentConcurrencyTest, APackageCarriesNoLiveState)
{
    ASSERT_NE(nullptr, core.get());
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {100000}, 62);
    const unsigned int pkgId = createPackage(p);
    ASSERT_EQ(ZV_OK, last);
    const unsigned int liveId = createLive(hashOf(5));
    ASSERT_EQ(ZV_OK, last);
    ZVTorrent* pkg = core->lookupTorrent(pkgId);
    ZVTorrent* live = core->lookupTorrent(liveId);
    ASSERT_NE(nullptr, pkg);
    ASSERT_NE(nullptr, live);

    const long long nowMs = PR_Now() / 1000;
    // A bencoded dictionary: the number before each key is its length (15 for streamStartTime, 7
    // for timeNow) and must be changed along with the key, and the keys stay in sorted order.
    const std::string body = "d8:intervali60e5:peers0:15:streamStartTimei" + std::to_string(nowMs - 5000) +
                             "e7:timeNowi" + std::to_string(nowMs) + "ee";
    const boost::shared_ptr<ZVTrackerResponse> reply = ZVTrackerResponse::createFromTcp(ZVByteRange(body));
    // If either field were missing, the package checks below would pass without having tested
    // anything.
    ASSERT_TRUE(reply && reply->streamStartTime && reply->timeNow) << body;

    auto f = std::make_shared<Fetched>();
    onCore([&] {
        EXPECT_FALSE(pkg->isLive());
        EXPECT_TRUE(live->isLive());
        EXPECT_TRUE(live->newLivePeerWatcher() != nullptr);
        EXPECT_TRUE(pkg->newLivePeerWatcher() == nullptr);
        const unsigned int pieces = pkg->getLayout()->knownPieceCount();
        const unsigned int high = pkg->getLayout()->highIndex();
        // The index lies past the package's known pieces, so accepting it would show in the piece
        // count or the high index.
        pkg->addPiece(pieces + 3, 0, 1000);
        EXPECT_EQ(pieces, pkg->getLayout()->knownPieceCount());
        EXPECT_EQ(high, pkg->getLayout()->highIndex());

        const int64_t skew = pkg->getLiveTimeSkew();
        pkg->processTrackerResponse(reply);
        // The live transfer is the control: the reply that leaves the package alone must set its
        // start, converted from milliseconds to microseconds.
        live->processTrackerResponse(reply);
        EXPECT_FALSE(pkg->getLiveStartKnown());
        EXPECT_EQ(skew, pkg->getLiveTimeSkew());
        EXPECT_TRUE(live->getLiveStartKnown());
        EXPECT_EQ((nowMs - 5000) * 1000, live->getLiveStartTime());

        pkg->fetchHeaderPiece([f](ZVResult r, const ZVByteRange&) {
            ++f->calls;
            f->result = r;
            f->done.countDown();
        });
        EXPECT_EQ(0, f->calls) << "answered inside the call";
    });
    ASSERT_TRUE(f->done.wait(20000));
    onCore([] {});
    EXPECT_EQ(ZV_FAILURE, f->result);
    EXPECT_EQ(1, f->calls);
}

// The connection log: what it recorded comes back with the transfer's end,
// the null logger hands back nothing.
TEST(ZVTorrentLoggerTest, SimpleLoggerRecordsConnectionsAndSavesOpenOnes)
{
    std::unique_ptr<ZVTorrentLogger> null(ZVTorrentLogger::createForLevel(2));
    std::unique_ptr<ZVTorrentLogger> simple(ZVTorrentLogger::createForLevel(3));
    // Level 2 gives the null logger, level 3 the recording one.
    ASSERT_EQ(nullptr, dynamic_cast<ZVSimpleTorrentLogger*>(null.get()));
    ZVSimpleTorrentLogger* s = dynamic_cast<ZVSimpleTorrentLogger*>(simple.get());
    ASSERT_NE(nullptr, s);

    ZVBuf loaded("earlier\n", 8);
    s->load(&loaded);
    // The bytes 01 and AB must come out as two upper-case hex digits each, leading zero included.
    s->setPid(std::vector<char>{'\x01', '\xab'});
    zvtest::FakePeerConnForLog a("127.0.0.1:1000"), b("127.0.0.1:2000"), never("127.0.0.1:3000");
    s->connected(&a);
    s->connected(&b);
    s->disconnected(&a);
    s->disconnected(&never);
    ZVBuf out;
    s->save(&out);
    const std::string text = out.str();
    // Position 0 fixes the order: the loaded text first, then the id line, then the connections.
    EXPECT_EQ(0u, text.find("earlier\n<id pid=\"01AB\" />\n<received start=\"")) << text;
    EXPECT_NE(std::string::npos, text.find("name=\"127.0.0.1:1000\"")) << text;
    EXPECT_NE(std::string::npos, text.find("name=\"127.0.0.1:2000\"")) << "open ones are saved too";
    EXPECT_EQ(std::string::npos, text.find("3000")) << "never connected: nothing";
    EXPECT_NE(std::string::npos, text.find("via=\"none\" direction=\"in\" bytes=\"0\""));
    // Only b is left open, since a was disconnected before the save.
    EXPECT_EQ(1u, s->openCount()) << "saving keeps the open records";

    // The buffer starts with one byte, so a length of 0 afterwards shows that the null logger
    // empties it and does not merely leave it alone.
    ZVBuf nothing("x", 1);
    null->save(&nothing);
    EXPECT_EQ(0u, nothing.length);
}

// The transfer hands back what it logged when it is destroyed.
TEST_F(ZVTorrentConcurrencyTest, DestroyHandsBackTheLog)
{
    ASSERT_NE(nullptr, core.get());
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {50000}, 71);
    const unsigned int id = createPackage(p);
    ASSERT_EQ(ZV_OK, last);
    ZVBuf log;
    core->destroyTorrent(id, nullptr, nullptr, &log);
    const std::string pidHex = [&] {
        std::string h;
        for (char c : core->getPeerId()) {
            char x[3];
            // Without the cast a byte such as 0xAB could be a negative char, print as FFFFFFAB and
            // be cut to FF by the three-byte buffer.
            std::snprintf(x, sizeof(x), "%02X", static_cast<unsigned char>(c));
            h += x;
        }
        return h;
    }();
    // The transfer was never started and had no connections, so the id line is the whole log.
    EXPECT_EQ("<id pid=\"" + pidHex + "\" />\n", log.str());
}

}  // namespace ZV_UNIT_ID
