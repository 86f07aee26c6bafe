#include "ZVThreadPool.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

TEST(ZVThreadPoolConcurrencyTest, OneWorkerRunsTasksInTheirOrder)
{
    std::vector<int> order;
    {
        ZVThreadPool pool(1);
        for (int i = 0; i < 100; ++i)
            pool.schedule([&order, i] { order.push_back(i); });
    }
    ASSERT_EQ(100u, order.size());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(i, order[i]);
}

TEST(ZVThreadPoolConcurrencyTest, DestructionRunsEveryQueuedTaskThenJoins)
{
    std::atomic<int> ran(0);
    ZVTestLatch release;
    {
        ZVThreadPool pool(3);
        EXPECT_EQ(3u, pool.size());
        // The workers are busy, so the rest is still queued when the pool goes.
        for (int i = 0; i < 3; ++i)
            pool.schedule([&] { release.wait(); ++ran; });
        for (int i = 0; i < 50; ++i)
            pool.schedule([&] { ++ran; });
        pool.schedule([] { throw 1; });  // a throwing task costs no worker
        for (int i = 0; i < 50; ++i)
            pool.schedule([&] { ++ran; });
        release.countDown();
    }
    EXPECT_EQ(103, ran.load());
}

}  // namespace ZV_UNIT_ID
