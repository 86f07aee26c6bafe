/*
 * Checks that ZVScheduler runs callbacks on its ZVNetCore's thread, drops withdrawn ones and has
 * its own resolver. Calls records each hit, and a latch holds the test thread until an
 * asynchronous callback has run.
 */
#include <gtest/gtest.h>

#include "ZVNetCore.h"

#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "ZVDnsResolver.h"
#include "ZVScheduler.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

namespace {

struct Calls {
    ZVNetCore* core = nullptr;
    int count = 0; // touched on the core's thread only
    bool onCore = true;
    ZVTestLatch* done = nullptr;

    static void hit(void* arg)
    {
        Calls* c = static_cast<Calls*>(arg);
        ++c->count;
        // onCore is only ever cleared, so one call on a wrong thread stays recorded.
        if (!c->core->isCurrentThread())
            c->onCore = false;
        // Counts down last, so count and onCore are already written when the waiting test reads
        // them.
        if (c->done)
            c->done->countDown();
    }
};

} // namespace

TEST(ZVSchedulerTest, CallbacksRunOnTheCoreAndCanBeWithdrawn)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    // Declared after core, so it is destroyed before the core it was built on.
    ZVScheduler scheduler(*core);
    EXPECT_EQ(core.get(), &scheduler.getNetCore());

    ZVTestLatch done;
    Calls soon;
    soon.core = core.get();
    soon.done = &done;
    scheduler.schedule(&Calls::hit, &soon, 5, &soon);
    ASSERT_TRUE(done.wait());

    Calls later;
    later.core = core.get();
    scheduler.schedule(&Calls::hit, &later, 60000, &later);
    scheduler.schedule(&Calls::hit, &later, 60000, &later);
    // One call is made for both entries scheduled with &later.
    scheduler.unschedule(&later);

    Calls blocking;
    blocking.core = core.get();
    // No latch here: count must already be 1 when schedBlock returns.
    EXPECT_EQ(ZV_OK, scheduler.schedBlock(&Calls::hit, &blocking));
    EXPECT_EQ(1, blocking.count);
    EXPECT_TRUE(blocking.onCore);
    EXPECT_EQ(1, soon.count);
    EXPECT_TRUE(soon.onCore);
    EXPECT_EQ(0, later.count);
}

TEST(ZVSchedulerTest, CarriesAResolverOfItsOwn)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    ZVScheduler a(*core), b(*core);
    EXPECT_NE(&a.getResolver(), &b.getResolver());
    ZVTestLatch answered;
    a.getResolver().request("127.0.0.1", 80, [&](ZVResult r, const std::vector<ZVNetAddr>&) {
        EXPECT_EQ(ZV_OK, r);
        answered.countDown();
    });
    // The callback captures the latch by reference, so the test waits before leaving its scope.
    EXPECT_TRUE(answered.wait());
}

}  // namespace ZV_UNIT_ID
