/*
 * Checks the order in which ZVOpQ runs its ops and what becomes of those that are removed, that
 * throw or that never run. The single-threaded tests make the test thread the owner, queue ops and
 * compare the names a Recorder collected. The tag given to add is what remove matches later,
 * usually the Recorder's address. The two concurrency tests give the queue a thread of its own
 * through OwnedQueue and use the latches in HeldOp to keep an op running while the test thread
 * calls remove.
 */
#include <gtest/gtest.h>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZVOpQ.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

using boost::posix_time::milliseconds;

namespace {

struct Recorder {
    std::vector<std::string> seen;
    void note(const std::string& what) { seen.push_back(what); }
    // The bind copies the text but keeps only a raw this pointer, so the Recorder has to be alive
    // whenever the op runs.
    boost::function<void()> op(const std::string& what) { return boost::bind(&Recorder::note, this, what); }
};

} // namespace

TEST(ZVOpQTest, RunsByDueTimeAndFifoAmongEqualTimes)
{
    ZVOpQ q(boost::this_thread::get_id());
    Recorder r;
    // Negative delays make every op already due, so order is all that differs;
    // a second apart, so that no stall between two adds can reorder them.
    q.add(r.op("late-1"), milliseconds(-1000), &r);
    q.add(r.op("early"), milliseconds(-3000), &r);
    q.add(r.op("mid-1"), milliseconds(-2000), &r);
    q.add(r.op("late-2"), milliseconds(-1000), &r);
    q.add(r.op("mid-2"), milliseconds(-2000), &r);
    q.add(r.op("late-3"), milliseconds(-1000), &r);
    // Positive infinity means that nothing is left to wait for, so all six ops went in one call.
    EXPECT_TRUE(q.executeCurrent().is_pos_infinity());
    const std::vector<std::string> want = {"early", "mid-1", "mid-2", "late-1", "late-2", "late-3"};
    EXPECT_EQ(want, r.seen);
}

TEST(ZVOpQTest, SameDelayAddedBackToBackKeepsOrder)
{
    ZVOpQ q(boost::this_thread::get_id());
    Recorder r;
    for (int i = 0; i < 50; ++i)
        q.add(r.op(std::to_string(i)), milliseconds(0), &r);
    q.executeCurrent();
    ASSERT_EQ(50u, r.seen.size());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(std::to_string(i), r.seen[i]);
}

// Front ops overtake even an op that is 3000 ms overdue, yet front-1 still precedes front-2: they
// form a line and not a stack.
TEST(ZVOpQTest, FrontOpsRunBeforeDueTimedOpsInTheirOwnOrder)
{
    ZVOpQ q(boost::this_thread::get_id());
    Recorder r;
    q.add(r.op("timed-1"), milliseconds(-3000), &r);
    q.add(r.op("timed-2"), milliseconds(-2000), &r);
    q.add(r.op("timed-3"), milliseconds(-1000), &r);
    q.addFront(r.op("front-1"), &r);
    q.addFront(r.op("front-2"), &r);
    q.executeCurrent();
    const std::vector<std::string> want = {"front-1", "front-2", "timed-1", "timed-2", "timed-3"};
    EXPECT_EQ(want, r.seen);
}

TEST(ZVOpQTest, ReportsTimeUntilNextOp)
{
    ZVOpQ q(boost::this_thread::get_id());
    EXPECT_TRUE(q.executeCurrent().is_pos_infinity());
    Recorder r;
    q.add(r.op("later"), milliseconds(5000), &r);
    // Nothing is due, so the call returns the remaining wait and leaves the op queued.
    const boost::posix_time::time_duration left = q.executeCurrent();
    EXPECT_TRUE(r.seen.empty());
    EXPECT_LE(left, milliseconds(5000));
    EXPECT_GT(left, milliseconds(3000)); // about 5 s, with room for a slow machine
    EXPECT_EQ(1u, q.size());
}

namespace {
void addAnother(ZVOpQ* q, Recorder* r)
{
    r->note("first");
    q->add(r->op("added-inside"), milliseconds(0), r);
}
} // namespace

TEST(ZVOpQTest, OpAddedByAnOpRunsInTheSameCall)
{
    ZVOpQ q(boost::this_thread::get_id());
    Recorder r;
    q.add(boost::bind(&addAnother, &q, &r), milliseconds(0), &r);
    // Infinity shows that the inner op was picked up before the call returned; a loop over only
    // the ops present at the start would have left it queued.
    EXPECT_TRUE(q.executeCurrent().is_pos_infinity());
    const std::vector<std::string> want = {"first", "added-inside"};
    EXPECT_EQ(want, r.seen);
}

namespace {
void removeOwn(ZVOpQ* q, Recorder* r)
{
    r->note("remover");
    q->remove(r, false); // on the owner thread: must not wait for itself
}
} // namespace

TEST(ZVOpQTest, OpRemovingItsOwnTagReturnsAndDropsTheRest)
{
    ZVOpQ q(boost::this_thread::get_id());
    Recorder r;
    Recorder other;
    // Due before the others, so "never" is still queued when its tag is removed.
    q.add(boost::bind(&removeOwn, &q, &r), milliseconds(-1), &r);
    q.add(r.op("never"), milliseconds(0), &r);
    q.add(other.op("other"), milliseconds(0), &other);
    EXPECT_TRUE(q.executeCurrent().is_pos_infinity());
    EXPECT_EQ(std::vector<std::string>{"remover"}, r.seen);
    EXPECT_EQ(std::vector<std::string>{"other"}, other.seen);
}

TEST(ZVOpQTest, NullTagRemoveChangesNothing)
{
    ZVOpQ q(boost::this_thread::get_id());
    Recorder r;
    // An untagged op carries the null tag, so a plain comparison in remove(nullptr) would match
    // it. The count has to stay at 2 and drop to 1 only for the real tag.
    q.add(r.op("untagged"), milliseconds(0), nullptr);
    q.add(r.op("tagged"), milliseconds(0), &r);
    q.remove(nullptr, false);
    EXPECT_EQ(2u, q.size());
    q.remove(&r, false);
    EXPECT_EQ(1u, q.size());
    q.executeCurrent();
    EXPECT_EQ(std::vector<std::string>{"untagged"}, r.seen);
}

namespace {
void thrower()
{
    throw std::runtime_error("op failed");
}
} // namespace

TEST(ZVOpQTest, ThrowingOpPassesTheExceptionAndLeavesTheQueueUsable)
{
    ZVOpQ q(boost::this_thread::get_id());
    Recorder r;
    // Due first, so the exception leaves executeCurrent() before "after" gets its turn, and that
    // op stays queued for the remover below.
    q.add(&thrower, milliseconds(-1), &r);
    q.add(r.op("after"), milliseconds(0), &r);
    EXPECT_THROW(q.executeCurrent(), std::runtime_error);
    EXPECT_TRUE(r.seen.empty());
    // The running mark was reset: a remover on another thread does not hang.
    boost::thread remover(boost::bind(&ZVOpQ::remove, &q, (void*)&r, false));
    remover.join();
    EXPECT_EQ(0u, q.size());
}

namespace {
struct CountsDestruction {
    explicit CountsDestruction(int* n) : count(n) { ++*count; }
    // Copies count too, and with this constructor declared there is no implicit move, so *count is
    // the number of live objects however often the op is copied on its way into the queue.
    CountsDestruction(const CountsDestruction& o) : count(o.count) { ++*count; }
    ~CountsDestruction() { --*count; }
    void operator()() {}
    int* count;
};
} // namespace

TEST(ZVOpQTest, QueuedOpsAreDestroyedWithoutRunning)
{
    int alive = 0;
    {
        ZVOpQ q(boost::this_thread::get_id());
        q.add(CountsDestruction(&alive), milliseconds(1000), nullptr);
        q.addFront(CountsDestruction(&alive), nullptr);
        EXPECT_GT(alive, 0);
    }
    EXPECT_EQ(0, alive);
}

// --- across threads ---------------------------------------------------------

namespace {

// A queue run by a thread of its own, started once the ops are in.
class OwnedQueue {
public:
    // The member order matters. The queue needs the thread's id, so the thread starts first, and
    // m_go is built before both so that body() waits on it instead of touching a queue that is not
    // constructed yet.
    OwnedQueue() : m_thread(boost::bind(&OwnedQueue::body, this)), queue(m_thread.get_id()) {}
    ~OwnedQueue() { join(); }
    void start() { m_go.countDown(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void body()
    {
        m_go.wait();
        queue.executeCurrent();
    }
    ZVTestLatch m_go;
    boost::thread m_thread;

public:
    ZVOpQ queue;
};

// An op held open by two latches: started tells the test that it is running, removerReady lets it
// go on. With queue set it then polls waitingRemovers(tag), which shows that remove really blocked
// and did not just arrive late.
struct HeldOp {
    ZVTestLatch started;
    ZVTestLatch removerReady;
    // When set, the op also holds on until a remover of tag blocks on it
    // (bounded: a remover that never waits lets it go after 10 s).
    ZVOpQ* queue = nullptr;
    void* tag = nullptr;
    bool removerSeenWaiting = false;
    bool returned = false; // set by the op just before it returns
    void run()
    {
        started.countDown();
        removerReady.wait();
        if (queue) {
            for (int i = 0; i < 10000 && queue->waitingRemovers(tag) == 0; ++i)
                boost::this_thread::sleep(milliseconds(1));
            removerSeenWaiting = queue->waitingRemovers(tag) > 0;
        }
        returned = true;
    }
};

} // namespace

TEST(ZVOpQConcurrencyTest, RemoveFromAnotherThreadWaitsForTheRunningOp)
{
    HeldOp held;
    Recorder r;
    // Declared after held and r, so its thread is joined before the objects that its ops point to
    // are destroyed.
    OwnedQueue owned;
    held.queue = &owned.queue;
    held.tag = &r;
    owned.queue.add(boost::bind(&HeldOp::run, &held), milliseconds(-1), &r);
    owned.queue.add(r.op("queued behind"), milliseconds(0), &r);
    owned.start();
    ASSERT_TRUE(held.started.wait());
    // Has to come before remove, which blocks this thread; from here on the op holds itself back
    // until it sees the remover.
    held.removerReady.countDown();
    owned.queue.remove(&r, false);
    // Returned only after the op did, and nothing of that tag is left to run.
    EXPECT_TRUE(held.returned);
    EXPECT_TRUE(held.removerSeenWaiting);
    owned.join();
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(0u, owned.queue.size());
}

TEST(ZVOpQConcurrencyTest, RemoveWithNoWaitReturnsAtOnce)
{
    HeldOp held;
    Recorder r;
    OwnedQueue owned;
    owned.queue.add(boost::bind(&HeldOp::run, &held), milliseconds(-1), &r);
    owned.queue.add(r.op("queued behind"), milliseconds(0), &r);
    owned.start();
    ASSERT_TRUE(held.started.wait());
    // With held.queue null the op waits on removerReady alone. If remove waited for it despite the
    // true flag, this thread could not reach the countDown that releases it.
    owned.queue.remove(&r, true);
    // The op is still held: it cannot have returned yet.
    EXPECT_EQ(0u, owned.queue.size());
    held.removerReady.countDown();
    owned.join();
    EXPECT_TRUE(held.returned);
    EXPECT_TRUE(r.seen.empty());
}

}  // namespace ZV_UNIT_ID
