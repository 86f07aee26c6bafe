/*
 * Checks that ZVRand_getRand(n) stays below n, gives 0 when n is 0 or 1, spreads its draws over a
 * small range and can be called from several threads at once.
 */
#include "ZVRand.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

TEST(ZVRandTest, DegenerateRanges)
{
    ZVRand_init();
    EXPECT_EQ(0u, ZVRand_getRand(0));
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(0u, ZVRand_getRand(1));
}

TEST(ZVRandTest, DrawsStayInRangeAndCoverIt)
{
    const unsigned int n = 8;
    std::vector<int> seen(n, 0);
    const int draws = 80000;
    for (int i = 0; i < draws; ++i) {
        const unsigned int r = ZVRand_getRand(n);
        ASSERT_LT(r, n);
        ++seen[r];
    }
    // 80000 draws over 8 buckets should put 10000 in each, and a fifth of that, 2000, is allowed
    // either way.
    for (unsigned int i = 0; i < n; ++i)
        EXPECT_NEAR(draws / n, seen[i], draws / n / 5) << "bucket " << i;

    for (unsigned int big : {65536u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        for (int i = 0; i < 1000; ++i)
            ASSERT_LT(ZVRand_getRand(big), big);
    }
}

TEST(ZVRandConcurrencyTest, AnyThreadMayDraw)
{
    std::vector<std::thread> threads;
    std::atomic<bool> outOfRange{false};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&outOfRange] {
            for (int i = 0; i < 2000; ++i)
                if (ZVRand_getRand(240) >= 240)
                    outOfRange = true;
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Read only after the joins, so no thread can still raise the flag.
    EXPECT_FALSE(outOfRange);
}

}  // namespace ZV_UNIT_ID
