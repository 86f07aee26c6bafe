/*
 * Checks the fake run loop, whose clock moves only when advance() is called, so timer tests need
 * no real waiting. Timers run inside advance(), and posted calls are drained by runPosted().
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FakeRunLoop.h"

namespace ZV_UNIT_ID {

TEST(FakeRunLoopTest, TimersRunInTimeOrderOnVirtualTime)
{
    plat::FakeRunLoop loop;
    std::vector<std::string> order;
    std::vector<double> at;
    loop.after(0.15, [&] { order.push_back("pump"); at.push_back(loop.now()); });
    loop.after(0.1, [&] { order.push_back("second step"); at.push_back(loop.now()); });
    loop.after(0.1, [&] { order.push_back("same moment, set later"); });
    loop.advance(0.099);
    EXPECT_TRUE(order.empty());
    // Takes the clock from 0.099 to 0.199, past both due times. Each callback still reads its own
    // due time from now(), 0.1 and then 0.15, not the end of the step.
    loop.advance(0.1);
    ASSERT_EQ(3u, order.size());
    EXPECT_EQ("second step", order[0]);
    EXPECT_EQ("same moment, set later", order[1]);
    EXPECT_EQ("pump", order[2]);
    EXPECT_DOUBLE_EQ(0.1, at[0]);
    EXPECT_DOUBLE_EQ(0.15, at[1]);
    EXPECT_DOUBLE_EQ(0.199, loop.now());
    EXPECT_EQ(0u, loop.pendingTimers());
}

TEST(FakeRunLoopTest, RepeatingTimerAndCancelFromInside)
{
    plat::FakeRunLoop loop;
    int ticks = 0;
    plat::RunLoop::TimerId id = 0;
    id = loop.every(3.0, [&] {
        if (++ticks == 3)
            loop.cancel(id);
    });
    // Ticks fall at 3.0 and 6.0; the third, at 9.0, cancels the timer, so the long advance adds no
    // more.
    loop.advance(8.9);
    EXPECT_EQ(2, ticks);
    loop.advance(100);
    EXPECT_EQ(3, ticks);
    EXPECT_EQ(0u, loop.pendingTimers());
    loop.cancel(id);   // already gone
    loop.cancel(12345);
}

TEST(FakeRunLoopTest, TimerSetByATaskRunsWithinTheSameAdvanceWhenDue)
{
    // The event pump re-arms itself 0.05 s after each run.
    plat::FakeRunLoop loop;
    int runs = 0;
    std::function<void()> pump = [&] {
        ++runs;
        loop.after(0.05, pump);
    };
    loop.after(0.15, pump);
    // The re-arm counts from the running task's virtual time, 0.15 + 0.05 = 0.20, and so falls due
    // within this same advance.
    loop.advance(0.35);
    EXPECT_EQ(5, runs);   // 0.15, 0.20, 0.25, 0.30, 0.35
}

TEST(FakeRunLoopConcurrencyTest, PostsFromOtherThreadsRunOnTheLoopInOrder)
{
    plat::FakeRunLoop loop;
    std::vector<int> seen;
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            loop.postToMain([&seen, i] { seen.push_back(i); });
    });
    worker.join();
    loop.postToMain([&] { loop.postToMain([&] { seen.push_back(-1); }); });
    // One call also runs the task that was posted by a posted task, which makes 1000 + 1 entries.
    loop.runPosted();
    ASSERT_EQ(1001u, seen.size());
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(i, seen[i]);
    EXPECT_EQ(-1, seen.back());
}

} // namespace ZV_UNIT_ID
