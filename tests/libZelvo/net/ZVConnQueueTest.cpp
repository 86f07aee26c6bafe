#include <gtest/gtest.h>

#include "ZVNetCore.h"

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <string>
#include <vector>

#include "ZVConnQueue.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

using boost::posix_time::milliseconds;

namespace {

// Shared counters of every fake, guarded so that tests can wait on them.
class Tracker {
public:
    Tracker() : connects(0), cancels(0), finished(0), maxConnecting(0), offCore(0) {}

    template <class Pred> bool waitUntil(Pred pred, unsigned int timeoutMs = 20000)
    {
        boost::mutex::scoped_lock lock(mutex);
        return zvtest::waitLocked(lock, cond, pred, timeoutMs);
    }
    void bump(unsigned int& counter)
    {
        boost::mutex::scoped_lock lock(mutex);
        ++counter;
        cond.notify_all();
    }

    boost::mutex mutex;
    boost::condition_variable cond;
    unsigned int connects, cancels, finished;
    size_t maxConnecting;
    unsigned int offCore;
};

// Stands in for a socket: records what the queue tells it, on which thread,
// and (when asked) finishes its connect a moment later like a socket would.
class FakeConn : public ZVConnQueue::Connectable {
public:
    FakeConn(ZVNetCore& core, ZVConnQueue& queue, Tracker& tracker, int label)
        : label(label), m_core(core), m_queue(queue), m_tracker(tracker)
    {
    }
    ~FakeConn() override { m_core.unschedule(this, false); }

    void connect() override
    {
        noteThread();
        history += 'C';
        const size_t now = m_queue.connectingCount();
        {
            boost::mutex::scoped_lock lock(m_tracker.mutex);
            if (now > m_tracker.maxConnecting)
                m_tracker.maxConnecting = now;
        }
        m_tracker.bump(m_tracker.connects);
        if (autoFinish)
            m_core.sched(boost::bind(&FakeConn::finish, this), 1u, this);
    }
    void cancel() override
    {
        noteThread();
        history += 'X';
        m_tracker.bump(m_tracker.cancels);
    }
    void setTimer(const boost::posix_time::time_duration&, boost::function<void()>) override {}
    ZVNetCore& getNetCore() override { return m_core; }

    // On the core: the connect completed, so the attempt leaves the queue.
    void finish()
    {
        history += 'F';
        m_queue.remove(id);
        m_tracker.bump(m_tracker.finished);
    }
    // On the core: register with the queue as a socket would.
    void addTo(void* tag, ZVConnQueue::Type type, const boost::shared_ptr<FakeConn>& self)
    {
        id = m_queue.add(tag, self, type, boost::function<void(ZVResult)>());
    }

    int label;
    uint64_t id = 0;
    std::string history; // touched on the core's thread only
    bool autoFinish = false;

private:
    void noteThread()
    {
        if (!m_core.isCurrentThread())
            m_tracker.bump(m_tracker.offCore);
    }
    ZVNetCore& m_core;
    ZVConnQueue& m_queue;
    Tracker& m_tracker;
};
typedef boost::shared_ptr<FakeConn> FakePtr;

void* const FILLER = (void*)0x100;
void* const OWNER_A = (void*)0x200;
void* const OWNER_B = (void*)0x300;
void* const OWNER_P = (void*)0x400;

// Attempts connect on a core thread while the test thread adds and removes,
// so these run under ThreadSanitizer as well.
class ZVConnQueueConcurrencyTest : public ::testing::Test {
protected:
    ZVConnQueueConcurrencyTest()
        : savedShortTimeout(ZVConnQueue::ShortTimeout),
          core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          queue(new ZVConnQueue())
    {
    }
    ~ZVConnQueueConcurrencyTest() override
    {
        // The queue must not go while the core may still run its attempts
        // (a connect or a short time-out calls back into it), and attempts
        // and fakes unschedule on the core: stop the loop, then the queue,
        // the fakes and last the core.
        if (core)
            core->stopPolling();
        queue.reset();
        fakes.clear();
        core.reset();
        // Only now: the core's thread reads it whenever an attempt connects.
        ZVConnQueue::ShortTimeout = savedShortTimeout;
    }

    // Adds from the test thread; the connect ops follow on the core.
    FakePtr add(void* tag, ZVConnQueue::Type type = ZVConnQueue::TypeNormal)
    {
        FakePtr f = boost::make_shared<FakeConn>(*core, *queue, tracker, (int)fakes.size());
        f->id = queue->add(tag, f, type, boost::function<void(ZVResult)>());
        fakes.push_back(f);
        return f;
    }
    std::vector<FakePtr> addMany(void* tag, int n, ZVConnQueue::Type type = ZVConnQueue::TypeNormal)
    {
        std::vector<FakePtr> out;
        for (int i = 0; i < n; ++i)
            out.push_back(add(tag, type));
        return out;
    }
    // Every op posted so far has run on the core.
    void sync() { ASSERT_EQ(ZV_OK, core->schedBlock(boost::function<void()>([] {}), false)); }
    std::string historyOf(const FakePtr& f)
    {
        std::string h;
        core->schedBlock(boost::function<void()>([&] { h = f->history; }), false);
        return h;
    }

    const boost::posix_time::time_duration savedShortTimeout;
    Tracker tracker;
    boost::scoped_ptr<ZVNetCore> core;
    boost::scoped_ptr<ZVConnQueue> queue;
    std::vector<FakePtr> fakes;
};

} // namespace

TEST_F(ZVConnQueueConcurrencyTest, IdsStartAtOneAndPrioritiesDefaultToZero)
{
    EXPECT_EQ(1u, add(FILLER)->id);
    EXPECT_EQ(2u, add(FILLER)->id);
    EXPECT_EQ(0, queue->getPriority((void*)0));
    EXPECT_EQ(1, queue->getPriority((void*)1));
    EXPECT_EQ(0, queue->getPriority(OWNER_A)); // entered with 0
    sync();
    EXPECT_EQ("C", historyOf(fakes[0]));
    EXPECT_EQ(0u, tracker.offCore);
}

TEST_F(ZVConnQueueConcurrencyTest, AttemptBeyondTheLimitWaitsUntilAConnectingOneLeaves)
{
    // 599 connecting still start one more; 600 connecting make the next wait.
    std::vector<FakePtr> fill = addMany(FILLER, 599);
    FakePtr last = add(FILLER);
    sync();
    EXPECT_EQ("C", historyOf(last));
    EXPECT_EQ(600u, tracker.connects);
    FakePtr extra = add(FILLER);
    EXPECT_EQ(601u, extra->id);
    sync();
    EXPECT_EQ(600u, tracker.connects);
    EXPECT_EQ("", historyOf(extra));
    EXPECT_EQ(600u, queue->connectingCount());
    EXPECT_EQ(1u, queue->waitingCount());

    queue->remove(fill[17]->id);
    sync();
    EXPECT_EQ("C", historyOf(extra));
    EXPECT_EQ(0u, queue->waitingCount());
    EXPECT_EQ(600u, queue->connectingCount());
}

TEST_F(ZVConnQueueConcurrencyTest, WaitingOwnersAreServedRoundRobin)
{
    std::vector<FakePtr> fill = addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING);
    std::vector<FakePtr> a = addMany(OWNER_A, 3);
    FakePtr b = add(OWNER_B);
    std::string order;
    for (int i = 0; i < 4; ++i) {
        queue->remove(fill[i]->id);
        sync();
        for (size_t k = 0; k < a.size(); ++k)
            if (historyOf(a[k]) == "C" && order.find((char)('a' + k)) == std::string::npos)
                order += (char)('a' + k);
        if (historyOf(b) == "C" && order.find('B') == std::string::npos)
            order += 'B';
    }
    // A, B, A, A; within A the oldest first.
    EXPECT_EQ("aBbc", order);
}

TEST_F(ZVConnQueueConcurrencyTest, RemovingAWaitingOrUnknownAttemptStartsNothing)
{
    addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING);
    std::vector<FakePtr> waiting = addMany(OWNER_A, 2);
    queue->remove(waiting[0]->id);
    queue->remove(999999);
    sync();
    EXPECT_EQ(ZVConnQueue::MAX_CONNECTING, queue->connectingCount());
    EXPECT_EQ(1u, queue->waitingCount());
    EXPECT_EQ(ZVConnQueue::MAX_CONNECTING, tracker.connects);
    EXPECT_EQ("", historyOf(waiting[0]));
    EXPECT_EQ("", historyOf(waiting[1]));
}

TEST_F(ZVConnQueueConcurrencyTest, HigherPriorityPreemptsTheNewestConnectingAttempt)
{
    std::vector<FakePtr> fill = addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING);
    sync();
    queue->setPriority(OWNER_P, 1);
    FakePtr urgent = add(OWNER_P);
    sync();
    const FakePtr& newest = fill.back();
    EXPECT_EQ("C", historyOf(urgent));
    EXPECT_EQ("CX", historyOf(newest)); // cancelled on its own thread
    EXPECT_EQ(1u, queue->waitingCount());

    // It waits under its old id and connects again when its turn comes.
    queue->remove(fill[0]->id);
    sync();
    EXPECT_EQ("CXC", historyOf(newest));
    EXPECT_EQ(0u, queue->waitingCount());

    EXPECT_EQ(0u, tracker.offCore);
}

TEST_F(ZVConnQueueConcurrencyTest, PreemptedOlderAttemptRetakesThePlaceOfANewerOneOfEqualRank)
{
    std::vector<FakePtr> fill = addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING);
    sync();
    queue->setPriority(OWNER_P, 1);
    FakePtr urgent = add(OWNER_P); // preempts fill.back()
    sync();
    ASSERT_EQ("CX", historyOf(fill.back()));
    queue->setPriority(OWNER_P, 0); // now it ranks below the older waiting filler
    sync();
    EXPECT_EQ("CX", historyOf(urgent));
    EXPECT_EQ("CXC", historyOf(fill.back()));
    EXPECT_EQ(1u, queue->waitingCount());
}

TEST_F(ZVConnQueueConcurrencyTest, RaisingAWaitingOwnersPriorityPreemptsAtOnce)
{
    std::vector<FakePtr> fill = addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING);
    std::vector<FakePtr> w = addMany(OWNER_A, 3);
    sync();
    EXPECT_EQ(3u, queue->waitingCount());
    queue->setPriority(OWNER_A, 1);
    sync();
    for (size_t i = 0; i < w.size(); ++i)
        EXPECT_EQ("C", historyOf(w[i]));
    // The three newest fillers made room.
    for (size_t i = fill.size() - 3; i < fill.size(); ++i)
        EXPECT_EQ("CX", historyOf(fill[i]));
    EXPECT_EQ("C", historyOf(fill[fill.size() - 4]));
    EXPECT_EQ(3u, queue->waitingCount());
    EXPECT_EQ(ZVConnQueue::MAX_CONNECTING, queue->connectingCount());
}

TEST_F(ZVConnQueueConcurrencyTest, TypeRanksFirstThenPriorityThenAge)
{
    FakePtr dummy = boost::make_shared<FakeConn>(*core, *queue, tracker, 0);
    typedef ZVConnQueue::Attempt A;
    struct Case {
        const char* name;
        ZVConnQueue::Type ta;
        int pa;
        bool sa;
        uint64_t ida;
        ZVConnQueue::Type tb;
        int pb;
        bool sb;
        uint64_t idb;
        bool aLower;
    };
    const ZVConnQueue::Type T0 = ZVConnQueue::TypeShortTimed, T1 = ZVConnQueue::TypeNormal;
    const Case cases[] = {
        {"type 0 below type 1 whatever the priority", T0, 5, false, 1, T1, 0, false, 9, true},
        {"type 1 above type 0", T1, 0, false, 9, T0, 5, false, 1, false},
        {"lower priority below", T1, 0, false, 1, T1, 1, false, 9, true},
        {"short-timed-out below unmarked", T0, 0, true, 1, T0, 0, false, 9, true},
        {"unmarked above short-timed-out", T0, 0, false, 9, T0, 0, true, 1, false},
        {"mark ignored for type 1", T1, 0, true, 1, T1, 0, false, 9, false},
        {"newer below older", T1, 0, false, 9, T1, 0, false, 1, true},
        {"older above newer", T1, 0, false, 1, T1, 0, false, 9, false},
    };
    ZVConnQueue::LowerPriority lower;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVConnQueue::AttemptPtr a(new A(*queue, OWNER_A, dummy, c.ta, boost::function<void(ZVResult)>(), c.pa, c.ida));
        ZVConnQueue::AttemptPtr b(new A(*queue, OWNER_B, dummy, c.tb, boost::function<void(ZVResult)>(), c.pb, c.idb));
        a->m_shortTimedOut = c.sa;
        b->m_shortTimedOut = c.sb;
        EXPECT_EQ(c.aLower, lower(a, b));
        EXPECT_FALSE(lower(a, a));
    }
}

TEST_F(ZVConnQueueConcurrencyTest, SlowTypeZeroAttemptsBecomeEasierToPreempt)
{
    ZVConnQueue::ShortTimeout = milliseconds(30); // the fixture puts it back
    std::vector<FakePtr> slow = addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING, ZVConnQueue::TypeShortTimed);
    sync();
    // A fresh type-0 attempt ranks below every connecting one until they are
    // marked; keep offering one until the marks are in. Once it connects it
    // may be marked in turn on a slow machine and give its place back to an
    // older marked one ("CX"): having connected at all is what shows it.
    FakePtr fresh;
    bool started = false;
    for (int round = 0; round < 200 && !started; ++round) {
        boost::this_thread::sleep(milliseconds(10));
        fresh = add(FILLER, ZVConnQueue::TypeShortTimed);
        sync();
        const std::string h = historyOf(fresh);
        started = !h.empty() && h[0] == 'C';
    }
    EXPECT_TRUE(started);
}

TEST_F(ZVConnQueueConcurrencyTest, TypeOneAttemptsAreNeverMarked)
{
    ZVConnQueue::ShortTimeout = milliseconds(10); // the fixture puts it back
    addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING, ZVConnQueue::TypeNormal);
    sync();
    boost::this_thread::sleep(milliseconds(60));
    FakePtr fresh = add(FILLER, ZVConnQueue::TypeNormal);
    sync();
    EXPECT_EQ("", historyOf(fresh));
    EXPECT_EQ(0u, tracker.cancels);
}

TEST_F(ZVConnQueueConcurrencyTest, DestroyingTheQueueReleasesEveryAttempt)
{
    addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING + 5);
    // The fakes ask the queue for its size when they connect, so let every
    // connect run first: the queue must not go while its attempts' ops run.
    sync();
    queue.reset();
    sync();
    for (size_t i = 0; i < fakes.size(); ++i)
        EXPECT_EQ(1, fakes[i].use_count());
    EXPECT_LE(tracker.connects, ZVConnQueue::MAX_CONNECTING);
}

// --- four cores, two thousand attempts ------------------------------------

TEST(ZVConnQueueLoadConcurrencyTest, TwoThousandAttemptsFromFourCores)
{
    const int CORES = 4;
    const int LOW = 1500, HIGH = 500;
    Tracker tracker;
    std::vector<FakePtr> fakes;
    std::vector<boost::shared_ptr<ZVNetCore>> cores;
    boost::scoped_ptr<ZVConnQueue> queue(new ZVConnQueue());
    for (int i = 0; i < CORES; ++i)
        cores.push_back(boost::shared_ptr<ZVNetCore>(ZVNetCore::create(queue.get(), boost::shared_ptr<ZVNetCoreListener>())));
    queue->setPriority(OWNER_P, 1);

    // Each fake registers from its own core's thread, like a socket does.
    auto addOn = [&](int c, void* tag) {
        FakePtr f = boost::make_shared<FakeConn>(*cores[c], *queue, tracker, (int)fakes.size());
        fakes.push_back(f);
        cores[c]->sched(boost::bind(&FakeConn::addTo, f.get(), tag, ZVConnQueue::TypeNormal, f), 0u, f.get());
    };
    for (int i = 0; i < LOW; ++i)
        addOn(i % CORES, (i % CORES) < 2 ? OWNER_A : OWNER_B);
    ASSERT_TRUE(tracker.waitUntil([&] { return tracker.connects == ZVConnQueue::MAX_CONNECTING; }));
    for (int c = 0; c < CORES; ++c)
        cores[c]->schedBlock(boost::function<void()>([] {}), false);
    EXPECT_EQ((size_t)(LOW - ZVConnQueue::MAX_CONNECTING), queue->waitingCount());

    // High-priority attempts arrive while the queue is full: each one takes
    // the place of a connecting low one.
    for (int i = 0; i < HIGH; ++i)
        addOn(i % CORES, OWNER_P);
    ASSERT_TRUE(tracker.waitUntil([&] { return tracker.cancels == (unsigned int)HIGH; }));
    for (int c = 0; c < CORES; ++c)
        cores[c]->schedBlock(boost::function<void()>([] {}), false);
    for (int i = LOW; i < LOW + HIGH; ++i)
        EXPECT_EQ("C", [&] {
            std::string h;
            fakes[i]->getNetCore().schedBlock(boost::function<void()>([&] { h = fakes[i]->history; }), false);
            return h;
        }());
    EXPECT_EQ(ZVConnQueue::MAX_CONNECTING, queue->connectingCount());

    // Now every connect completes shortly after it starts; all of them drain.
    for (size_t i = 0; i < fakes.size(); ++i) {
        FakeConn* f = fakes[i].get();
        f->getNetCore().schedBlock(boost::function<void()>([f] {
                                       f->autoFinish = true;
                                       if (!f->history.empty() && f->history.back() == 'C')
                                           f->getNetCore().sched(boost::bind(&FakeConn::finish, f), 1u, f);
                                   }),
                                   false);
    }
    ASSERT_TRUE(tracker.waitUntil([&] { return tracker.finished == (unsigned int)(LOW + HIGH); }));
    EXPECT_EQ(0u, queue->connectingCount());
    EXPECT_EQ(0u, queue->waitingCount());
    {
        boost::mutex::scoped_lock lock(tracker.mutex);
        EXPECT_LE(tracker.maxConnecting, ZVConnQueue::MAX_CONNECTING);
        EXPECT_EQ(0u, tracker.offCore);
        EXPECT_EQ((unsigned int)(LOW + HIGH + HIGH), tracker.connects);
    }
    for (size_t i = 0; i < fakes.size(); ++i) {
        std::string h;
        fakes[i]->getNetCore().schedBlock(boost::function<void()>([&] { h = fakes[i]->history; }), false);
        // Connected once, or cancelled and connected again; finished once.
        EXPECT_TRUE(h == "CF" || h == "CXCF") << i << ": " << h;
    }
    for (int c = 0; c < CORES; ++c)
        cores[c]->stopPolling();
    queue.reset();
    fakes.clear();
    cores.clear();
}

TEST_F(ZVConnQueueConcurrencyTest, AttemptPreemptedBeforeItsConnectRanIsOnlyCancelled)
{
    // Hold the core so that the connect ops stay queued.
    boost::mutex gate;
    boost::mutex::scoped_lock held(gate);
    core->sched(boost::function<void()>([&gate] { boost::mutex::scoped_lock wait(gate); }), 0u, nullptr);
    std::vector<FakePtr> fill = addMany(FILLER, (int)ZVConnQueue::MAX_CONNECTING);
    queue->setPriority(OWNER_P, 1);
    // The newest filler loses its place before its connect op ran: the op is
    // withdrawn and only the cancel reaches it.
    add(OWNER_P);
    held.unlock();
    sync();
    EXPECT_EQ("X", historyOf(fill.back()));
    queue->remove(fill[0]->id);
    sync();
    EXPECT_EQ("XC", historyOf(fill.back()));
}

}  // namespace ZV_UNIT_ID
