#include "ZVTorrent.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVByteRange.h"
#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVDownloader.h"
#include "ZVFileLayout.h"
#include "ZVNetCore.h"
#include "ZVPieceManager.h"
#include "ZVRuntime.h"
#include "ZVTrackerResponse.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// An engine with live transfers whose pieces lie in a real tree below the
// destination directory; the tests reach the transfers on the core thread.
class LiveFixture : public ::testing::Test {
protected:
    LiveFixture()
    {
        core.reset(ZVCore::create(listener = new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(),
                                  zvtest::freePort(100), 0, false, std::vector<char>(), zvtest::loopbackOptions()));
        fs::create_directories(dest());
    }
    ~LiveFixture() override { core.reset(); }

    fs::path dest() const { return dir / "dest"; }

    ZVTorrent* createLive(const ZVTorrentHash& hash, unsigned int pieceRateMs, unsigned int expirationMs)
    {
        unsigned int id = 0;
        ZVLiveStreamTorrentArgs args;
        args.hash = hash;
        args.destDir = dest();
        args.pieceRateMs = pieceRateMs;
        args.blockDivisor = 10;
        args.serviceDelayMs = 10000;
        args.pieceExpirationMs = expirationMs;
        const ZVResult r = core->createLiveStreamTorrent(args, &id);
        lastId = id;
        return r == ZV_OK ? core->lookupTorrent(id) : nullptr;
    }
    void onCore(const std::function<void()>& f) { core->getCoreThread()->getNetCore().schedBlock(f, false); }

    // Where the layout keeps piece n: <dest>/<hash>/<bits 16..23>/<bits 8..15>/<n>.bin.
    fs::path piecePath(const ZVTorrentHash& hash, unsigned int n) const
    {
        char hi[4], mid[4];
        std::snprintf(hi, sizeof hi, "%02X", (n >> 16) & 0xFF);
        std::snprintf(mid, sizeof mid, "%02X", (n >> 8) & 0xFF);
        return dest() / hash.shortHex() / hi / mid / (std::to_string(n) + ".bin");
    }
    void writePiece(const ZVTorrentHash& hash, unsigned int n)
    {
        fs::create_directories(piecePath(hash, n).parent_path());
        zvtest::writeFile(piecePath(hash, n), std::string(100, static_cast<char>('a' + n % 26)));
    }
    // Piece files still on disk below the transfer's directory.
    unsigned int filesLeft(const ZVTorrentHash& hash) const
    {
        unsigned int n = 0;
        const fs::path root = dest() / hash.shortHex();
        if (!fs::exists(root))
            return 0;
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
            if (fs::is_regular_file(it->status()))
                ++n;
        return n;
    }

    zvtest::ScratchDir dir;
    zvtest::RecordingCoreListener* listener;
    std::unique_ptr<ZVCore> core;
    unsigned int lastId = 0;
};

typedef LiveFixture ZVTorrentLiveExpiryConcurrencyTest;

ZVTorrentHash liveHash(unsigned char seed)
{
    unsigned char b[20];
    for (int i = 0; i < 20; ++i)
        b[i] = static_cast<unsigned char>(seed * 13 + i);
    return ZVTorrentHash(b);
}

// A tracker's HTTP reply with the live fields that are given (< 0: absent).
boost::shared_ptr<ZVTrackerResponse> liveReply(long long streamStartMs, long long timeNowMs, long long highest)
{
    std::string body = "d8:intervali60e5:peers0:";
    if (highest >= 0)
        body += "15:highestPieceNumi" + std::to_string(highest) + "e";
    if (streamStartMs >= 0)
        body += "15:streamStartTimei" + std::to_string(streamStartMs) + "e";
    if (timeNowMs >= 0)
        body += "7:timeNowi" + std::to_string(timeNowMs) + "e";
    body += "e";
    return ZVTrackerResponse::createFromTcp(ZVByteRange(body));
}

}  // namespace

// 1,300 piece files of 100 bytes in the transfer's tree. Each expiry moves
// the low index to a multiple of 256 and deletes the files one 256-piece
// block behind it; an expiry that would not raise the low index does nothing.
TEST_F(ZVTorrentLiveExpiryConcurrencyTest, ExpiryOnATreeOf1300PieceFiles)
{
    ASSERT_NE(nullptr, core.get());
    const ZVTorrentHash hash = liveHash(1);
    ZVTorrent* t = createLive(hash, 1000, 60000);
    ASSERT_NE(nullptr, t);
    for (unsigned int n = 0; n < 1300; ++n)
        writePiece(hash, n);
    onCore([&] {
        for (unsigned int n = 0; n < 1300; ++n)
            t->addPiece(n, static_cast<uint64_t>(n) * 100, 100);
    });
    ASSERT_EQ(1300u, filesLeft(hash));

    struct Case {
        unsigned int first;
        unsigned int lowIndex;      // after the call
        unsigned int lowestKnown;   // the layout's first piece still known
        unsigned int filesLeft;
    };
    const std::vector<Case> cases = {
        {200, 0, 0, 1300},     // not one whole block expired
        {300, 256, 0, 1300},   // the low index moves; files stay one block behind
        {1000, 768, 512, 788}, // 00/00 and 00/01 go
        {900, 768, 512, 788},  // below the low index: nothing
        {1299, 1280, 1024, 276},
    };
    for (const Case& c : cases) {
        unsigned int low = 0, lowest = 0;
        onCore([&] {
            t->expirePiecesBefore(c.first);
            low = t->getLayout()->lowIndex();
            lowest = t->getLayout()->lowestPieceFrom(0);
        });
        EXPECT_EQ(c.lowIndex, low) << c.first;
        EXPECT_EQ(c.lowestKnown, lowest) << c.first;
        EXPECT_EQ(c.filesLeft, filesLeft(hash)) << c.first;
    }
    const fs::path top = dest() / hash.shortHex() / "00";
    for (const char* gone : {"00", "01", "02", "03"})
        EXPECT_FALSE(fs::exists(top / gone)) << gone;
    EXPECT_TRUE(fs::exists(top / "04"));
    EXPECT_TRUE(fs::exists(piecePath(hash, 1024)));
    EXPECT_FALSE(fs::exists(piecePath(hash, 1023)));
}

// Piece n + 2^24 shares its directories with piece n. With the limit just
// below 2^24 and pieces past 2^24 already stored, directory 00 holds pieces
// in use and stays; once the limit has passed them it goes like any other.
TEST_F(ZVTorrentLiveExpiryConcurrencyTest, DirectoriesSharedPast2To24GoOnlyWhenNoStoredPieceIsInUse)
{
    ASSERT_NE(nullptr, core.get());
    const ZVTorrentHash hash = liveHash(2);
    ZVTorrent* t = createLive(hash, 1000, 60000);
    ASSERT_NE(nullptr, t);
    const unsigned int inUse = 0x1000003, old0 = 0x5, old1 = 0x10005, oldFE = 0xFFFE05, keptFF = 0xFFFF20;
    for (unsigned int n : {inUse, old0, old1, oldFE, keptFF})
        writePiece(hash, n);
    onCore([&] { t->processTrackerResponse(liveReply(-1, -1, 0x1000010)); });

    onCore([&] { t->deleteLiveBefore(0xFFFF00); });
    EXPECT_TRUE(fs::exists(piecePath(hash, inUse))) << "a piece above the limit lost its directory";
    EXPECT_TRUE(fs::exists(piecePath(hash, keptFF)));
    EXPECT_FALSE(fs::exists(piecePath(hash, old1)));
    EXPECT_FALSE(fs::exists(piecePath(hash, oldFE)));
    EXPECT_TRUE(fs::exists(piecePath(hash, old0))) << "it shares 00/00 with the piece in use";

    onCore([&] { t->deleteLiveBefore(0x1000100); });
    EXPECT_FALSE(fs::exists(piecePath(hash, inUse)));
    EXPECT_FALSE(fs::exists(piecePath(hash, old0)));
    EXPECT_TRUE(fs::exists(piecePath(hash, keptFF)));
}

// The first reply with a stream start expires at once (the stream began
// long enough ago) and then every 256 piece durations (1 ms pieces: about
// every 256 ms) until the transfer goes; a transfer whose pieces never
// expire gets no tick.
TEST_F(ZVTorrentLiveExpiryConcurrencyTest, FirstStreamStartExpiresAtOnceThenTicks)
{
    ASSERT_NE(nullptr, core.get());
    ZVTorrent* t = createLive(liveHash(3), 1, 1);
    ASSERT_NE(nullptr, t);
    const unsigned int id = lastId;
    ZVTorrent* keep = createLive(liveHash(4), 1, 0);
    ASSERT_NE(nullptr, keep);

    const long long nowMs = PR_Now() / 1000;
    // The transfer's clock runs 10 s behind the tracker's: 20 s since the
    // start are about 10,000 pieces of 1 ms.
    const boost::shared_ptr<ZVTrackerResponse> reply = liveReply(nowMs - 20000, nowMs, -1);
    ASSERT_TRUE(reply);
    unsigned int low = 0, keptLow = 1;
    onCore([&] {
        t->processTrackerResponse(reply);
        keep->processTrackerResponse(reply);
        low = t->getLayout()->lowIndex();
        keptLow = keep->getLayout()->lowIndex();
    });
    EXPECT_GE(low, 9472u);
    EXPECT_LE(low, 10240u);
    EXPECT_EQ(0u, low % 256);
    EXPECT_EQ(0u, keptLow);

    // Two later ticks, each moving the low index on by whole blocks.
    unsigned int seen = low;
    for (int tick = 0; tick < 2; ++tick) {
        const unsigned int before = seen;
        const uint32_t start = PR_IntervalToMilliseconds(PR_IntervalNow());
        while (seen == before && PR_IntervalToMilliseconds(PR_IntervalNow()) - start < 10000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            onCore([&] { seen = t->getLayout()->lowIndex(); });
        }
        EXPECT_GT(seen, before) << "tick " << tick;
    }
    onCore([&] { keptLow = keep->getLayout()->lowIndex(); });
    EXPECT_EQ(0u, keptLow);
    // The tick dies with the transfer.
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
    onCore([] {});
}

// The sane high piece runs 10 service delays of pieces (2 s pieces, 10 s
// delay: 50) past the tracker's highest piece while the stream goes on, and
// stops at the last piece once the tracker says the stream has finished.
TEST_F(ZVTorrentLiveExpiryConcurrencyTest, SaneHighPieceStopsAtTheLastPiece)
{
    ASSERT_NE(nullptr, core.get());
    ZVTorrent* t = createLive(liveHash(6), 2000, 0);
    ASSERT_NE(nullptr, t);
    const boost::shared_ptr<ZVTrackerResponse> going = liveReply(-1, -1, 100);
    const boost::shared_ptr<ZVTrackerResponse> finished = ZVTrackerResponse::createFromTcp(
        ZVByteRange(std::string("d8:intervali60e5:peers0:15:highestPieceNumi120e14:streamFinishedi1ee")));
    ASSERT_TRUE(going);
    ASSERT_TRUE(finished);
    unsigned int whileGoing = 0, atEnd = 0;
    onCore([&] {
        t->processTrackerResponse(going);
        whileGoing = t->saneHighPiece();
        t->processTrackerResponse(finished);
        atEnd = t->saneHighPiece();
    });
    EXPECT_EQ(150u, whileGoing);
    EXPECT_EQ(120u, atEnd);
}

// A live transfer starts its HTTP source only once its stream has begun on
// the live clock (its start unknown counts as not yet); the source counts
// as pending until it has connected.
TEST_F(ZVTorrentLiveExpiryConcurrencyTest, LiveSourceWaitsForTheStreamToStart)
{
    ASSERT_NE(nullptr, core.get());
    ZVTorrent* t = createLive(liveHash(7), 1000, 0);
    ASSERT_NE(nullptr, t);
    const unsigned int id = lastId;
    core->startTorrent(id, false, false);
    ASSERT_TRUE(listener->waitFor("started", id));
    core->wakeTorrent(id);
    bool running = false;
    onCore([&] { running = t->getConnMan()->isRunning(); });
    ASSERT_TRUE(running);
    const std::string source = "http://127.0.0.1:" + std::to_string(zvtest::freePort()) + "/live";
    const long long nowMs = PR_Now() / 1000;
    const boost::shared_ptr<ZVTrackerResponse> ahead = liveReply(nowMs + 600000, nowMs, -1);
    const boost::shared_ptr<ZVTrackerResponse> begun = liveReply(nowMs - 60000, nowMs, -1);
    ASSERT_TRUE(ahead);
    ASSERT_TRUE(begun);
    unsigned int unknown = 9, notYet = 9, begunCount = 9, started = 9;
    size_t pending = 9;
    onCore([&] {
        ZVConnMan* cm = t->getConnMan();
        t->setSourceUrl(source);
        unknown = cm->newHttpConns();
        t->processTrackerResponse(ahead);
        notYet = cm->newHttpConns();
        t->processTrackerResponse(begun);
        begunCount = cm->newHttpConns();
        started = cm->startNewHttpConns(begunCount);
        pending = cm->pendingConnCount();
    });
    EXPECT_EQ(0u, unknown);
    EXPECT_EQ(0u, notYet);
    EXPECT_EQ(1u, begunCount);
    EXPECT_EQ(1u, started);
    EXPECT_EQ(1u, pending);
}

// Live timing set before the transfer is initialized waits in the transfer
// and reaches the downloader it creates; later values reach it at once.
TEST_F(ZVTorrentLiveExpiryConcurrencyTest, LiveDataBeforeInitializationReachesTheDownloader)
{
    ASSERT_NE(nullptr, core.get());
    ZVTorrent* t = createLive(liveHash(5), 1000, 0);
    ASSERT_NE(nullptr, t);
    const unsigned int id = lastId;
    core->setLiveStreamData(id, 500, 7, 8000, 0, 0);
    bool initialized = true;
    onCore([&] { initialized = t->isInitialized(); });
    EXPECT_FALSE(initialized);
    core->startTorrent(id, false, false);
    ASSERT_TRUE(listener->waitFor("started", id));
    unsigned int denom = 0;
    uint64_t rate = 0;
    onCore([&] {
        ASSERT_NE(nullptr, t->getDownloader());
        denom = t->getDownloader()->getPieceManager().getDenom();
        rate = t->getPieceRate();
    });
    EXPECT_EQ(7u, denom);
    EXPECT_EQ(500000u, rate);
    core->setLiveStreamData(id, 500, 9, 8000, 0, 0);
    onCore([&] { denom = t->getDownloader()->getPieceManager().getDenom(); });
    EXPECT_EQ(9u, denom);
}

}  // namespace ZV_UNIT_ID
