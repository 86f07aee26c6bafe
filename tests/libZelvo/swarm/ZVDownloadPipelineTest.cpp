#include "ZVDownload.h"

#include <gtest/gtest.h>

#include "ZVMetaInfo.h"
#include "ZVMetaInfoLayout.h"
#include "ZVPieceManager.h"
#include "ZVSwarmPieceStrategy.h"

namespace ZV_UNIT_ID {

// The pipeline follows the measured rate: about four seconds of blocks plus
// two, never more than the connection takes nor 8 MiB of blocks. (It used to
// stay at 50 from a raw 51 up to 679: a third of a second of data, which a
// sender in timed rounds never fills.)
TEST(ZVDownloadTest, PipelineDepth)
{
    struct Case {
        double rate;
        unsigned int block;
        bool sequential;
        unsigned int max;
        unsigned int want;
    } cases[] = {
        {0, 16384, false, 100, 2},
        {0, 16384, false, 3, 2},
        {1e9, 16384, true, 100, 2},
        {48.0 * 16384 / 4, 16384, false, 100, 50},     // raw 50
        {49.0 * 16384 / 4, 16384, false, 100, 51},     // raw 51
        {49.0 * 16384 / 4, 16384, false, 4, 4},
        // transmission's 500 ms rounds of 50 blocks: 100 blocks a second
        // make 402, asked for before its next round.
        {100.0 * 16384, 16384, false, 512, 402},
        {1e9, 16384, false, 512, 512},                 // the peer's reqq
        {1e9, 16384, false, 2000, 512},                // 8 MiB of 16 KiB blocks
        {1e9, 65536, false, 2000, 128},                // 8 MiB of 64 KiB blocks
        {1e30, 16384, false, 1000, 2},                 // a raw value that wraps
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, ZVDownload::pipelineDepth(c.rate, c.block, c.sequential, c.max)) << c.rate << " " << c.max;
}

// The pipeline is refilled once a quarter of it (two at least) is free: a
// sender in timed rounds then finds it nearly full at each round.
TEST(ZVDownloadTest, HoldForBatch)
{
    const struct {
        unsigned int max, outstanding;
        bool held;
    } cases[] = {
        {10, 9, true}, {10, 8, false}, {10, 5, false}, {2, 1, false}, {2, 2, true}, {3, 2, true},
        {3, 1, false}, {511, 385, true}, {511, 384, false}, {50, 1, false}, {4, 5, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.held, ZVDownload::batchHeld(c.max, c.outstanding)) << c.max << " " << c.outstanding;
}

TEST(ZVDownloadTest, EndgameStartsWithTheLastFewPieces)
{
    ZVMetaInfo mi;
    mi.m_info.m_pieceLength = 16384;
    mi.m_info.m_name = L"x";
    mi.m_info.m_length = 100ull * 16384;
    ZVMetaInfoLayout layout(mi, boost::filesystem::wpath(L"/tmp"));
    struct Case {
        unsigned int missing, peers;
        bool want;
    } cases[] = {{2, 0, true}, {3, 2, false}, {3, 3, true}, {5, 9, true}, {6, 9, false}, {8, 30, false}};
    for (const Case& c : cases) {
        ZVPieceManager pm(layout, 0, 0);
        for (unsigned int i = 0; i < 100 - c.missing; ++i)
            pm.pieceCompleted(i);
        EXPECT_EQ(c.want, ZVSwarmPieceStrategy::shouldDoEndgame(pm, c.peers)) << c.missing << " " << c.peers;
    }
}

}  // namespace ZV_UNIT_ID
