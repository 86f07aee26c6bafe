#include <gtest/gtest.h>

#include "ZVNetCore.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ZVKillFlag.h"
#include "ZVNetCore.h"
#include "ZVOpQ.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

using boost::posix_time::milliseconds;

namespace {

// Ops note (label, ran on the core's thread) in run order.
struct RunLog {
    boost::mutex mutex;
    std::vector<int> order;
    bool allOnCore = true;
    ZVNetCore* core = nullptr;
    void note(int label, ZVTestLatch* done)
    {
        {
            boost::mutex::scoped_lock lock(mutex);
            order.push_back(label);
            if (!core->isCurrentThread())
                allOnCore = false;
        }
        if (done)
            done->countDown();
    }
};

struct CoreFixture : public ::testing::Test {
    CoreFixture() : core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())) { log.core = core.get(); }
    boost::scoped_ptr<ZVNetCore> core;
    RunLog log;
};

void waitOn(ZVTestLatch* gate, ZVTestLatch* entered)
{
    if (entered)
        entered->countDown();
    gate->wait();
}

} // namespace

// Every test here crosses threads (the core's and the test's), so all of
// them also run under ThreadSanitizer.
typedef CoreFixture ZVNetCoreConcurrencyTest;

TEST_F(ZVNetCoreConcurrencyTest, TimedOpsRunInDueOrderOnTheCoreThread)
{
    ASSERT_TRUE(core);
    // Labels: delay step * 100 + posting index within that delay. The steps
    // are 100 ms apart: the order below is the due order only when all ten
    // posts took less than that, so a poster stalled longer (a loaded,
    // sanitised machine) posts the round again.
    const int steps[10] = {3, 1, 2, 3, 1, 2, 3, 1, 2, 1};
    bool quickPosts = false;
    for (int round = 0; round < 5 && !quickPosts; ++round) {
        {
            boost::mutex::scoped_lock lock(log.mutex);
            log.order.clear();
        }
        ZVTestLatch done(10);
        int seen[4] = {0, 0, 0, 0};
        const boost::posix_time::ptime start = ZVOpQ::now();
        for (int i = 0; i < 10; ++i) {
            const int label = steps[i] * 100 + seen[steps[i]]++;
            core->sched(boost::bind(&RunLog::note, &log, label, &done), (unsigned int)(steps[i] * 100), &log);
        }
        quickPosts = ZVOpQ::now() - start < milliseconds(90);
        ASSERT_TRUE(done.wait());
    }
    ASSERT_TRUE(quickPosts) << "every round of posts was stalled";
    const std::vector<int> want = {100, 101, 102, 103, 200, 201, 202, 300, 301, 302};
    boost::mutex::scoped_lock lock(log.mutex);
    EXPECT_EQ(want, log.order);
    EXPECT_TRUE(log.allOnCore);
}

TEST_F(ZVNetCoreConcurrencyTest, ShorterOpPostedLaterDoesNotWaitForTheTimerOfALongerOne)
{
    ZVTestLatch done(1);
    const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
    core->sched(boost::bind(&RunLog::note, &log, 2, (ZVTestLatch*)nullptr), 5000u, &log);
    core->sched(boost::bind(&RunLog::note, &log, 1, &done), 10u, &log);
    ASSERT_TRUE(done.wait());
    EXPECT_LT(boost::posix_time::microsec_clock::universal_time() - start, milliseconds(4000));
    core->unschedule(&log, false);
    EXPECT_EQ(std::vector<int>{1}, log.order);
}

TEST_F(ZVNetCoreConcurrencyTest, ImmediateOpRunsBeforeTimedOpsAlreadyDue)
{
    ZVTestLatch gate, entered, done(4);
    core->sched(boost::bind(&waitOn, &gate, &entered), 0u, nullptr);
    ASSERT_TRUE(entered.wait());
    // While the core is held, three timed ops fall due; then one immediate.
    core->sched(boost::bind(&RunLog::note, &log, 1, &done), 0u, &log);
    core->sched(boost::bind(&RunLog::note, &log, 2, &done), 0u, &log);
    core->sched(boost::bind(&RunLog::note, &log, 3, &done), 0u, &log);
    core->schedImmediate(boost::bind(&RunLog::note, &log, 0, &done), &log);
    gate.countDown();
    ASSERT_TRUE(done.wait());
    const std::vector<int> want = {0, 1, 2, 3};
    EXPECT_EQ(want, log.order);
}

TEST_F(ZVNetCoreConcurrencyTest, SchedFuncCallsTheCFunctionWithItsArgument)
{
    struct C {
        static void call(void* arg) { static_cast<ZVTestLatch*>(arg)->countDown(); }
    };
    ZVTestLatch done;
    core->schedFunc(&C::call, &done, 1, &done);
    EXPECT_TRUE(done.wait());
}

namespace {
void setOnCore(ZVNetCore* core, bool* ran, bool* onCore)
{
    *ran = true;
    *onCore = core->isCurrentThread();
}
} // namespace

TEST_F(ZVNetCoreConcurrencyTest, SchedBlockReturnsAfterTheFunctionRanOnTheCore)
{
    for (int immediate = 0; immediate < 2; ++immediate) {
        SCOPED_TRACE(immediate ? "immediate" : "timed");
        bool ran = false, onCore = false;
        EXPECT_EQ(ZV_OK, core->schedBlock(boost::bind(&setOnCore, core.get(), &ran, &onCore), immediate != 0));
        EXPECT_TRUE(ran);
        EXPECT_TRUE(onCore);
    }
    EXPECT_FALSE(core->isCurrentThread());
}

namespace {
void blockFromCore(ZVNetCore* core, ZVResult* result, bool* ran)
{
    bool onCore = false;
    *result = core->schedBlock(boost::bind(&setOnCore, core, ran, &onCore), false);
}
} // namespace

TEST_F(ZVNetCoreConcurrencyTest, SchedBlockOnTheCoreThreadRunsAtOnceInsteadOfHanging)
{
    ZVResult inner = ZV_FAILURE;
    bool ran = false;
    EXPECT_EQ(ZV_OK, core->schedBlock(boost::bind(&blockFromCore, core.get(), &inner, &ran), false));
    EXPECT_EQ(ZV_OK, inner);
    EXPECT_TRUE(ran);
}

namespace {
void throwNow()
{
    throw std::runtime_error("refused");
}
} // namespace

TEST_F(ZVNetCoreConcurrencyTest, SchedBlockOfAThrowingFunctionFailsAndTheCoreGoesOn)
{
    EXPECT_EQ(ZV_FAILURE, core->schedBlock(&throwNow, false));
    bool ran = false, onCore = false;
    EXPECT_EQ(ZV_OK, core->schedBlock(boost::bind(&setOnCore, core.get(), &ran, &onCore), false));
    EXPECT_TRUE(ran);
}

TEST_F(ZVNetCoreConcurrencyTest, ThrowingTimedOpDoesNotStopTheLoop)
{
    ZVTestLatch done;
    core->sched(&throwNow, 0u, &log);
    core->sched(boost::bind(&RunLog::note, &log, 7, &done), 0u, &log);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(std::vector<int>{7}, log.order);
}

TEST_F(ZVNetCoreConcurrencyTest, SchedBlockAfterTheCoreStoppedFailsAtOnce)
{
    core->stopPolling();
    core->stopPolling(); // twice is harmless
    bool ran = false, onCore = false;
    EXPECT_EQ(ZV_FAILURE, core->schedBlock(boost::bind(&setOnCore, core.get(), &ran, &onCore), false));
    EXPECT_EQ(ZV_FAILURE, core->schedBlock(boost::bind(&setOnCore, core.get(), &ran, &onCore), true));
    EXPECT_FALSE(ran);
}

namespace {
struct Counting : public ZVNetCoreListener {
    std::atomic<int> calls{0};
    void onNoSp() override { ++calls; }
};
} // namespace

TEST(ZVNetCoreListenerTest, NotifyNoSpReachesTheListenerWhenThereIsOne)
{
    boost::shared_ptr<Counting> listener = boost::make_shared<Counting>();
    {
        boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, listener));
        ASSERT_TRUE(core);
        core->notifyNoSp();
        EXPECT_EQ(1, listener->calls.load());
        EXPECT_EQ(nullptr, core->getConnQueue());
    }
    boost::scoped_ptr<ZVNetCore> bare(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    bare->notifyNoSp(); // no listener: nothing happens
}

// --- across threads ---------------------------------------------------------

namespace {

// Holds the core until a thread blocks in unschedule for its tag (bounded:
// an unschedule that never waits lets it go after 10 s).
struct HeldTaggedOp {
    ZVNetCore* core = nullptr;
    ZVTestLatch started;
    ZVTestLatch unscheduling;
    bool unscheduleSeenWaiting = false;
    bool returned = false;
    void run()
    {
        started.countDown();
        unscheduling.wait();
        for (int i = 0; i < 10000 && core->waitingUnschedules(this) == 0; ++i)
            boost::this_thread::sleep(milliseconds(1));
        unscheduleSeenWaiting = core->waitingUnschedules(this) > 0;
        returned = true;
    }
};

} // namespace


TEST_F(ZVNetCoreConcurrencyTest, UnscheduleWaitsForTheRunningOpAndDropsQueuedOnes)
{
    HeldTaggedOp held;
    held.core = core.get();
    core->sched(boost::bind(&HeldTaggedOp::run, &held), 0u, &held);
    ASSERT_TRUE(held.started.wait());
    core->sched(boost::bind(&RunLog::note, &log, 1, (ZVTestLatch*)nullptr), 0u, &held);
    core->schedImmediate(boost::bind(&RunLog::note, &log, 2, (ZVTestLatch*)nullptr), &held);
    core->sched(boost::bind(&RunLog::note, &log, 3, (ZVTestLatch*)nullptr), 20u, &held);
    held.unscheduling.countDown();
    core->unschedule(&held, false);
    EXPECT_TRUE(held.returned);
    EXPECT_TRUE(held.unscheduleSeenWaiting);
    // Let anything that escaped run; nothing of the tag may. Timed ops run
    // in due order, so one of another tag due after the 20 ms op comes last.
    ZVTestLatch later;
    core->sched(boost::bind(&ZVTestLatch::countDown, &later), 25u, nullptr);
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(ZV_OK, core->schedBlock(boost::function<void()>([] {}), false));
    boost::mutex::scoped_lock lock(log.mutex);
    EXPECT_TRUE(log.order.empty());
}

namespace {
// Counts its live copies, so a test can tell that queued ops were destroyed.
struct LiveCounter {
    LiveCounter(std::atomic<int>* l, std::atomic<int>* r) : live(l), ran(r) { ++*live; }
    LiveCounter(const LiveCounter& o) : live(o.live), ran(o.ran) { ++*live; }
    ~LiveCounter() { --*live; }
    void operator()() { ++*ran; }
    std::atomic<int>* live;
    std::atomic<int>* ran;
};
} // namespace

TEST(ZVNetCoreStopConcurrencyTest, DestroyingACoreWithQueuedOpsNeverRunsThem)
{
    std::atomic<int> live{0}, ran{0};
    ZVNetCore* core = ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>());
    ASSERT_TRUE(core);
    ZVTestLatch gate, entered;
    core->sched(boost::bind(&waitOn, &gate, &entered), 0u, nullptr);
    ASSERT_TRUE(entered.wait());
    for (int i = 0; i < 20; ++i)
        core->sched(LiveCounter(&live, &ran), (unsigned int)(10000 + i), core);
    EXPECT_EQ(20, live.load());
    // The destructor has to wait for the op that holds the core.
    boost::thread releaser([&] {
        boost::this_thread::sleep(milliseconds(20));
        gate.countDown();
    });
    delete core;
    EXPECT_TRUE(gate.done());
    releaser.join();
    EXPECT_EQ(0, ran.load());
    EXPECT_EQ(0, live.load());
}

namespace {

// Holds the core while another thread posts a schedBlock, then ends the loop
// from inside (the op throws after stopping the I/O service), so the blocked
// op can never run.
void stopFromInside(ZVNetCore* core, ZVTestLatch* posting)
{
    posting->wait();
    boost::this_thread::sleep(milliseconds(30));
    core->getIoContext().stop();
    throw std::runtime_error("stop here");
}

} // namespace

TEST(ZVNetCoreStopConcurrencyTest, SchedBlockIsReleasedWhenTheCoreStopsBeforeRunningIt)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    ZVTestLatch posting;
    core->sched(boost::bind(&stopFromInside, core.get(), &posting), 0u, nullptr);
    std::atomic<bool> ran{false};
    ZVResult result = ZV_OK;
    boost::thread blocked([&] {
        posting.countDown();
        result = core->schedBlock(boost::function<void()>([&] { ran = true; }), false);
    });
    blocked.join();
    EXPECT_EQ(ZV_FAILURE, result);
    EXPECT_FALSE(ran.load());
}

namespace {

// An I/O object whose timer handler holds only its kill flag.
class TimedThing {
public:
    TimedThing(ZVNetCore& core, const boost::posix_time::time_duration& delay, std::atomic<int>* fired,
               ZVTestLatch* handled)
        : m_flag(new ZVKillFlag()), m_timer(core.getIoContext()), m_fired(fired), m_handled(handled)
    {
        m_timer.expires_from_now(delay);
        m_timer.async_wait(boost::bind(&TimedThing::onTimer, this, m_flag, m_fired, m_handled,
                                       boost::asio::placeholders::error));
    }
    ~TimedThing() { m_flag->set(); }
    bool due() const { return boost::asio::deadline_timer::traits_type::now() >= m_timer.expires_at(); }

private:
    static void onTimer(TimedThing* self, boost::shared_ptr<ZVKillFlag> flag, std::atomic<int>* fired,
                        ZVTestLatch* handled, const boost::system::error_code&)
    {
        {
            boost::recursive_mutex::scoped_lock lock(flag->mutex);
            if (!flag->killed)
                self->touch(fired);
        }
        handled->countDown();
    }
    void touch(std::atomic<int>* fired) { ++*fired; }

    boost::shared_ptr<ZVKillFlag> m_flag;
    boost::asio::deadline_timer m_timer;
    std::atomic<int>* m_fired;
    ZVTestLatch* m_handled;
};

// On the core: starts the thing's timer, lets it fall due and drops the thing.
// The core's one thread is busy here, so the handler can only run after the
// object is gone, however slow the machine; it runs with the timer's own
// result or cancelled, and either way only the flag can stop it.
void dropThingOnceItsTimerIsDue(ZVNetCore* core, std::atomic<int>* fired, ZVTestLatch* handled, bool* wasDue)
{
    boost::scoped_ptr<TimedThing> thing(new TimedThing(*core, milliseconds(2), fired, handled));
    for (int i = 0; i < 2000 && !thing->due(); ++i)
        boost::this_thread::sleep(milliseconds(1));
    *wasDue = thing->due();
    thing.reset();
}

} // namespace

TEST_F(ZVNetCoreConcurrencyTest, LateHandlerFindsItsKillFlagSet)
{
    std::atomic<int> fired{0};
    ZVTestLatch handled;
    bool wasDue = false;
    ASSERT_EQ(ZV_OK,
              core->schedBlock(boost::bind(&dropThingOnceItsTimerIsDue, core.get(), &fired, &handled, &wasDue), false));
    EXPECT_TRUE(wasDue);
    ASSERT_TRUE(handled.wait());
    EXPECT_EQ(0, fired.load());

    // And a flag set by hand is seen by a handler that runs afterwards.
    boost::shared_ptr<ZVKillFlag> flag(new ZVKillFlag());
    EXPECT_FALSE(flag->isKilled());
    flag->set();
    bool killedSeen = false;
    ASSERT_EQ(ZV_OK, core->schedBlock(boost::function<void()>([&] {
                                          boost::recursive_mutex::scoped_lock lock(flag->mutex);
                                          killedSeen = flag->killed;
                                      }),
                                      false));
    EXPECT_TRUE(killedSeen);
}

namespace {
struct PerThreadOrder {
    boost::mutex mutex;
    std::vector<std::vector<int>> seen;
    void note(int producer, int n)
    {
        boost::mutex::scoped_lock lock(mutex);
        seen[producer].push_back(n);
    }
};
} // namespace

TEST_F(ZVNetCoreConcurrencyTest, BurstsFromManyThreadsAllRunInPostingOrderPerThread)
{
    const int producers = 4, perProducer = 5000;
    PerThreadOrder order;
    order.seen.resize(producers);
    std::vector<boost::shared_ptr<boost::thread>> threads;
    for (int p = 0; p < producers; ++p)
        threads.push_back(boost::make_shared<boost::thread>([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                if (i % 7 == 0)
                    core->schedImmediate(boost::bind(&PerThreadOrder::note, &order, p, i), &order);
                else
                    core->sched(boost::bind(&PerThreadOrder::note, &order, p, i), 0u, &order);
            }
        }));
    for (size_t i = 0; i < threads.size(); ++i)
        threads[i]->join();
    ASSERT_EQ(ZV_OK, core->schedBlock(boost::function<void()>([] {}), false));
    boost::mutex::scoped_lock lock(order.mutex);
    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ((size_t)perProducer, order.seen[p].size());
        // Immediate ops may overtake timed ones, but each kind keeps its order.
        int lastImmediate = -1, lastTimed = -1;
        for (int n : order.seen[p]) {
            int& last = (n % 7 == 0) ? lastImmediate : lastTimed;
            EXPECT_LT(last, n);
            last = n;
        }
    }
}

namespace {

// Notes, when it dies, whether the callback that let go of it had returned
// and which thread it died on.
struct DoomedObject {
    DoomedObject(ZVNetCore* c, const bool* inCallback, ZVTestLatch* died)
        : core(c), inCallback(inCallback), died(died) {}
    ~DoomedObject()
    {
        diedInsideCallback = *inCallback;
        diedOnCore = core->isCurrentThread();
        died->countDown();
    }
    ZVNetCore* core;
    const bool* inCallback;
    ZVTestLatch* died;
    static bool diedInsideCallback;
    static bool diedOnCore;
};
bool DoomedObject::diedInsideCallback = true;
bool DoomedObject::diedOnCore = false;

void noOp() {}

// What an owner does when the object reports its end from inside a call.
void dropFromInsideItsCallback(ZVNetCore* core, ZVTestLatch* died, bool* inCallback, bool* aliveAfterDrop,
                               void* tag)
{
    boost::shared_ptr<DoomedObject> obj = boost::make_shared<DoomedObject>(core, inCallback, died);
    *inCallback = true;
    core->deleteLater(obj, tag);
    obj.reset();
    *aliveAfterDrop = !died->done();
    *inCallback = false;
}

} // namespace

TEST_F(ZVNetCoreConcurrencyTest, DeleteLaterFreesOnTheCoreAfterTheCallbackReturns)
{
    ZVTestLatch died(1);
    bool inCallback = false, aliveAfterDrop = false;
    int tag = 0;
    ASSERT_EQ(ZV_OK, core->schedBlock(boost::bind(&dropFromInsideItsCallback, core.get(), &died, &inCallback,
                                                  &aliveAfterDrop, &tag), true));
    ASSERT_TRUE(died.wait());
    EXPECT_TRUE(aliveAfterDrop);
    EXPECT_FALSE(DoomedObject::diedInsideCallback);
    EXPECT_TRUE(DoomedObject::diedOnCore);
}

TEST_F(ZVNetCoreConcurrencyTest, UnschedulingTheOwnerTagLetsGoOfADeferredObjectAtOnce)
{
    ZVTestLatch gate(1), entered(1), died(1);
    bool inCallback = false;
    int tag = 0;
    // Keep the core busy so the deletion cannot run before the unschedule.
    core->schedImmediate(boost::bind(&waitOn, &gate, &entered), nullptr);
    ASSERT_TRUE(entered.wait());
    core->deleteLater(boost::make_shared<DoomedObject>(core.get(), &inCallback, &died), &tag);
    EXPECT_FALSE(died.done());
    core->unschedule(&tag, false);
    EXPECT_TRUE(died.done());
    EXPECT_FALSE(DoomedObject::diedOnCore);
    gate.countDown();
    // The latches outlive the op that waits on them.
    EXPECT_EQ(ZV_OK, core->schedBlock(boost::bind(&noOp), false));
}

}  // namespace ZV_UNIT_ID
