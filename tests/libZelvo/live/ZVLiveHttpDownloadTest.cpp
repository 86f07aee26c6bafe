#include "ZVLiveHttpDownload.h"

#include <gtest/gtest.h>

#include <set>

namespace ZV_UNIT_ID {

namespace {

typedef ZVLiveHttpDownload::Schedule Schedule;

const int64_t SEC = 1000000;
const int64_t T = 1700000000LL * SEC;  // the stream's start on the test's clock
const Schedule::Timing TIMING = {2 * SEC, T, 8 * SEC};

struct Pieces {
    std::set<uint32_t> complete;
    int64_t delay = 300000;
    Schedule::IsComplete isComplete() const
    {
        return [this](uint32_t p) { return complete.count(p) > 0; };
    }
    Schedule::DelayOf delayOf() const
    {
        return [this](uint32_t) { return delay; };
    }
};

}  // namespace

// The due moments of one piece: its random delay, then half and three
// quarters of the service delay after its publication.
TEST(ZVLiveHttpDownloadTest, MomentsFollowPublicationDelayAndServiceDelay)
{
    Schedule s;
    Pieces p;
    EXPECT_EQ(1u, s.fill(5, 5, TIMING, p.isComplete(), p.delayOf()));
    EXPECT_EQ((std::vector<int64_t>{T + 10300000, T + 14 * SEC, T + 16 * SEC}), s.momentsOf(5));

    // An odd service delay is cut toward zero.
    Schedule odd;
    const Schedule::Timing t = {2 * SEC, T, 7};
    odd.fill(0, 0, t, p.isComplete(), p.delayOf());
    EXPECT_EQ((std::vector<int64_t>{T + 3, T + 5, T + 300000}), odd.momentsOf(0));
}

// The first fill starts at the first piece wanted, not at piece 0: a viewer
// joining a running stream would otherwise find every old piece due at
// once. Each later fill looks at the newly published pieces only.
TEST(ZVLiveHttpDownloadTest, FillsStartAtTheFirstWantedPieceAndLookAtEachPieceOnce)
{
    Schedule s;
    Pieces p;
    EXPECT_EQ(0u, s.fill(ZVLiveHttpDownload::NO_PIECE, 0, TIMING, p.isComplete(), p.delayOf()));
    EXPECT_EQ(0u, s.entryCount());
    EXPECT_EQ(ZVLiveHttpDownload::NO_PIECE, s.lastFilled());

    p.complete.insert(9);
    EXPECT_EQ(2u, s.fill(10, 8, TIMING, p.isComplete(), p.delayOf()));
    EXPECT_EQ(6u, s.entryCount());
    EXPECT_TRUE(s.momentsOf(7).empty());
    EXPECT_TRUE(s.momentsOf(9).empty());
    EXPECT_EQ(10u, s.lastFilled());
    EXPECT_EQ(0u, s.fill(10, 8, TIMING, p.isComplete(), p.delayOf()));
    // A piece without a delay (not yet published, for the piece manager)
    // gets nothing, and is passed for good.
    p.delay = -1;
    EXPECT_EQ(0u, s.fill(11, 8, TIMING, p.isComplete(), p.delayOf()));
    p.delay = 0;
    EXPECT_EQ(1u, s.fill(12, 8, TIMING, p.isComplete(), p.delayOf()));
    EXPECT_TRUE(s.momentsOf(11).empty());
    EXPECT_EQ(9u, s.entryCount());
}

// The wait until the next moment, on an injected clock: rounded up to the
// millisecond (a timer that fired early would find nothing due), 0 once due;
// complete pieces and pieces below the first wanted one lose their entries,
// so the table does not grow for the life of the stream.
TEST(ZVLiveHttpDownloadTest, NextDelayDropsCompleteAndExpiredPieces)
{
    Schedule s;
    Pieces p;
    s.fill(5, 4, TIMING, p.isComplete(), p.delayOf());  // pieces 4 and 5
    const int64_t first4 = T + 8 * SEC + 300000;
    struct Case {
        const char* what;
        int64_t now;
        uint32_t firstWanted;
        std::set<uint32_t> complete;
        bool any;
        int64_t delayMs;
        std::size_t entriesLeft;
    } cases[] = {
        {"ahead by 1.5 ms", first4 - 1500, 4, {}, true, 2, 6},
        {"exactly due", first4, 4, {}, true, 0, 6},
        {"past due", first4 + 5 * SEC, 4, {}, true, 0, 6},
        {"piece 4 arrived", first4, 4, {4}, true, 2000, 3},
        {"piece 5 expired too", first4, 6, {4}, false, 0, 0},
    };
    for (const Case& c : cases) {
        p.complete = c.complete;
        int64_t delay = -7;
        EXPECT_EQ(c.any, s.nextDelayMs(c.now, c.firstWanted, p.isComplete(), &delay)) << c.what;
        if (c.any) {
            EXPECT_EQ(c.delayMs, delay) << c.what;
        }
        EXPECT_EQ(c.entriesLeft, s.entryCount()) << c.what;
    }
}

// A moment that has passed while its piece is still on its way stays due
// for the next event, but the next moment to come is found past it: piece
// 5's own random delay, not the next publication.
TEST(ZVLiveHttpDownloadTest, LaterMomentsAreFoundPastOnesStillDue)
{
    Schedule s;
    Pieces p;
    s.fill(5, 4, TIMING, p.isComplete(), p.delayOf());  // pieces 4 and 5
    const int64_t first4 = T + 8 * SEC + 300000, first5 = first4 + 2 * SEC;
    int64_t delay = -7;
    ASSERT_TRUE(s.nextDelayMs(first4 + 1000, 4, p.isComplete(), &delay));
    EXPECT_EQ(0, delay);
    ASSERT_TRUE(s.nextDelayMs(first4 + 1000, 4, p.isComplete(), &delay, true));
    EXPECT_EQ(1999, delay);
    EXPECT_EQ(6u, s.entryCount());
    // Exactly at a moment it counts as past; a complete piece ahead is dropped.
    p.complete.insert(5);
    ASSERT_TRUE(s.nextDelayMs(first5 - 300000, 4, p.isComplete(), &delay, true));
    EXPECT_EQ(2000, delay);  // piece 4's second moment at T + 12 s
    EXPECT_EQ(3u, s.entryCount());
    EXPECT_FALSE(s.nextDelayMs(T + 14 * SEC, 4, p.isComplete(), &delay, true));
}

// At most two requests in flight; in the dead zone (the viewer needs a piece
// at or below the dead piece) the next request goes at once, but only one at
// a time.
TEST(ZVLiveHttpDownloadTest, GetDelayHonoursThePipelineAndTheDeadZone)
{
    Pieces p;
    const uint32_t NONE = ZVLiveHttpDownload::NO_PIECE;
    struct Case {
        const char* what;
        std::size_t inFlight;
        uint32_t dead;
        uint32_t start;
        int64_t expected;
    } cases[] = {
        {"two in flight", 2, NONE, 4, -1},
        {"two in flight, dead zone", 2, 6, 4, -1},
        {"dead zone, idle", 0, 4, 4, 0},
        {"dead zone, one in flight", 1, 5, 4, -1},
        {"no dead piece: the entries rule", 1, NONE, 4, 8301},
        {"dead piece behind the viewer", 0, 3, 4, 8301},
    };
    for (const Case& c : cases) {
        Schedule s;
        s.fill(4, 4, TIMING, p.isComplete(), p.delayOf());
        EXPECT_EQ(c.expected,
                  ZVLiveHttpDownload::nextGetDelay(c.inFlight, c.dead, c.start, s, T - 1, 4, p.isComplete()))
            << c.what;
    }
    Schedule empty;
    EXPECT_EQ(-1, ZVLiveHttpDownload::nextGetDelay(0, NONE, 0, empty, T, 0, p.isComplete()));
}

}  // namespace ZV_UNIT_ID
