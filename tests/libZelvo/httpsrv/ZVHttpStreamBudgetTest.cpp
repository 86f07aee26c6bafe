#include "ZVHttpStreamBudget.h"

#include <atomic>
#include <thread>

#include <boost/scoped_ptr.hpp>
#include <gtest/gtest.h>

#include "ZVNetCore.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

// Streams within the limit stay; the one that would pass it closes the stream
// whose player has taken nothing for the longest time (on that stream's
// core), however old it is, and a stream that went is counted no more.
TEST(ZVHttpStreamBudgetTest, ANewStreamClosesTheOneIdleLongest)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(0, boost::shared_ptr<ZVNetCoreListener>()));
    ZVHttpStreamBudget budget(30);
    int a = 0, b = 0, c = 0, d = 0;
    std::atomic<int> closedA(0), closedB(0), closedC(0);
    budget.admit(&a, 10, *core, [&] { ++closedA; });
    budget.admit(&b, 10, *core, [&] { ++closedB; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    budget.admit(&c, 10, *core, [&] { ++closedC; });
    EXPECT_EQ(30u, budget.held());
    // a is the oldest but its player reads: b has been idle longest.
    budget.progress(&a);
    budget.admit(&d, 10, *core, [] {});
    EXPECT_TRUE(zvtest::waitUntil([&] { return closedB.load() == 1; }, 10000));
    EXPECT_EQ(0, closedA.load());
    EXPECT_EQ(0, closedC.load());
    EXPECT_EQ(30u, budget.held());
    EXPECT_EQ(3u, budget.streams());

    budget.leave(&c);
    budget.leave(&c);
    EXPECT_EQ(20u, budget.held());
    // One stream alone larger than the limit is still served: nobody else
    // is there to close.
    budget.leave(&a);
    budget.leave(&d);
    budget.admit(&a, 40, *core, [&] { ++closedA; });
    EXPECT_EQ(40u, budget.held());
    core->schedBlock([] {}, true);
    EXPECT_EQ(0, closedA.load());
}

}  // namespace ZV_UNIT_ID
