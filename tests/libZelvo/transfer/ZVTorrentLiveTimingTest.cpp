#include "ZVTorrentLiveTiming.h"

#include <gtest/gtest.h>

#include "ZVRuntime.h"
#include "ZVTorrentParams.h"

namespace ZV_UNIT_ID {

namespace {

const unsigned int NONE = ZVTorrentLiveTiming::NO_PIECE;

// One-second pieces, a ten-second service delay and thirty seconds before
// a piece expires; the stream started 100.5 s ago by our own clock, so that
// exactly 100 pieces are out however the test's microseconds fall.
ZVTorrentLiveTiming startedTiming()
{
    ZVTorrentParams p;
    p.pieceRateMs = 1000;
    p.serviceDelayMs = 10000;
    p.pieceExpirationMs = 30000;
    ZVTorrentLiveTiming t(p);
    t.setTimeSkew(0);
    t.setStartTime(PR_Now() - 100500000);
    return t;
}

}  // namespace

// Before the tracker names the start nothing is placed; after it every index
// sits its share of the service delay behind the 100 published pieces,
// capped by the layout's sane high index.
TEST(ZVTorrentLiveTimingTest, IndicesFollowTheClockAndTheServiceDelay)
{
    ZVTorrentParams p;
    ZVTorrentLiveTiming unknown(p);
    unsigned int pub = 0, half = 0, three = 0, dead = 0;
    unknown.categories(1000, &pub, &half, &three, &dead);
    EXPECT_EQ(NONE, pub);
    EXPECT_EQ(NONE, dead);
    EXPECT_EQ(NONE, unknown.published(1000));
    EXPECT_EQ(NONE, unknown.highPlayable(1000, nullptr));

    const ZVTorrentLiveTiming t = startedTiming();
    EXPECT_EQ(100u, t.elapsedPieces());
    t.categories(1000, &pub, &half, &three, &dead);
    EXPECT_EQ(100u, pub);
    EXPECT_EQ(95u, half);   // 5 s back
    EXPECT_EQ(93u, three);  // 7.5 s back, whole pieces
    EXPECT_EQ(50u, dead);   // five service delays back
    EXPECT_EQ(50u, t.dead(1000));
    EXPECT_EQ(90u, t.highPlayable(1000, nullptr));
    // A layout that knows fewer pieces caps them all.
    t.categories(60, &pub, &half, &three, &dead);
    EXPECT_EQ(60u, pub);
    EXPECT_EQ(60u, half);
    EXPECT_EQ(50u, dead);
    EXPECT_EQ(60u, t.published(60));
    EXPECT_EQ(40u, t.highPlayable(40, nullptr));
    // While the last piece is unknown the layout may run ten service
    // delays ahead.
    EXPECT_EQ(120u, t.saneHigh(20, false));
    EXPECT_EQ(20u, t.saneHigh(20, true));
    // 30 s of the 100.5 have expired pieces: 70 are gone.
    EXPECT_EQ(70, t.firstLive(t.now()));
    EXPECT_EQ(-1, t.firstLive(t.startTime() + 30000000));
    EXPECT_LE(t.timeToNextPublish(), PR_MillisecondsToInterval(1000));
}

// What the tracker and the client set: the start is news once, a request
// delay past half the service delay is cut to it, and a piece duration of 0
// keeps the one before (every index divides by it).
TEST(ZVTorrentLiveTimingTest, SettersKeepTheTimingUsable)
{
    ZVTorrentParams p;
    ZVTorrentLiveTiming t(p);
    EXPECT_TRUE(t.setStartTime(1000));
    EXPECT_FALSE(t.setStartTime(2000));
    EXPECT_EQ(2000, t.startTime());

    EXPECT_FALSE(t.clampRequestDelay());  // 3 s of a 10 s service delay
    t.setRequestDelay(6000000);
    EXPECT_TRUE(t.clampRequestDelay());
    EXPECT_EQ(5000000, t.requestDelay());

    t.setStreamData(0, 4, 20000000, 3000, 0);
    EXPECT_EQ(1000000u, t.pieceRate());
    EXPECT_EQ(4u, t.blockDivisor());
    EXPECT_EQ(20000000, t.serviceDelay());
    EXPECT_EQ(3000, t.startTime());
    t.setStreamData(250000, 4, 20000000, 3000, 0);
    EXPECT_EQ(250000u, t.pieceRate());
}

}  // namespace ZV_UNIT_ID
