// The facade's queue and ticker: executable messages run once at the head,
// on the taking thread; waits end on an add or the time-out; what is left at
// the end is freed by the queue's deleter or left alone without one.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCoreMessage.h"
#include "ZVCoreMsg.h"
#include "ZVTSQueue.h"
#include "ZVTicker.h"

namespace ZV_UNIT_ID {

// Appends its name to a log when it runs and when it is deleted.
class LoggingMessage : public ZVCoreMessage {
public:
    LoggingMessage(std::vector<std::string>& log, const std::string& name, ZVTSQueue* addTo = nullptr)
        : m_log(log), m_name(name), m_addTo(addTo)
    {
    }
    ~LoggingMessage() override { m_log.push_back("~" + m_name); }
    void operator()() override
    {
        m_log.push_back(m_name);
        if (m_addTo != nullptr)
            m_addTo->addMessage(new LoggingMessage(m_log, m_name + "+"));
    }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
    ZVTSQueue* m_addTo;
};

int g_a = 1, g_b = 2;

TEST(ZVTSQueueTest, PeekRunsTheMessagesAtTheHeadOnceAndLeavesThePayload)
{
    std::vector<std::string> log;
    ZVTSQueue q;
    q.addMessage(new LoggingMessage(log, "m1"));
    q.add(&g_a);
    q.addMessage(new LoggingMessage(log, "m2"));
    q.add(&g_b);
    EXPECT_EQ(&g_a, q.peekFirst());
    EXPECT_EQ((std::vector<std::string>{"m1", "~m1"}), log);
    EXPECT_EQ(&g_a, q.peekFirst());
    EXPECT_EQ(2u, log.size());
    EXPECT_EQ(&g_a, q.dequeueNoWait());
    // m2 is at the head now.
    EXPECT_EQ(&g_b, q.dequeueNoWait());
    EXPECT_EQ((std::vector<std::string>{"m1", "~m1", "m2", "~m2"}), log);
    EXPECT_EQ(nullptr, q.dequeueNoWait());
    EXPECT_TRUE(q.empty());
}

TEST(ZVTSQueueTest, MessagesOnlyRunInOrderAndAMessageAddedByOneRunsAfterItInTheSameCall)
{
    std::vector<std::string> log;
    ZVTSQueue q;
    q.addMessage(new LoggingMessage(log, "a", &q));
    q.addMessage(new LoggingMessage(log, "b"));
    EXPECT_EQ(nullptr, q.dequeueNoWait());
    EXPECT_EQ((std::vector<std::string>{"a", "~a", "b", "~b", "a+", "~a+"}), log);
    EXPECT_TRUE(q.empty());
}

TEST(ZVTSQueueTest, TimedWaitEndsAfterItsTimeOrOnAnAdd)
{
    ZVTSQueue q;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, q.dequeueWaitTimed(boost::posix_time::milliseconds(100)));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // An add wakes a long wait at once; that call may still say null (it
    // waits only once), and then the next call has the payload.
    const auto t1 = std::chrono::steady_clock::now();
    std::thread producer([&q] { q.add(&g_a); });
    void* got = q.dequeueWaitTimed(boost::posix_time::seconds(60));
    if (got == nullptr)
        got = q.dequeueNoWait();
    producer.join();
    EXPECT_EQ(&g_a, got);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(30));

    std::thread late([&q] { q.add(&g_b); });
    EXPECT_EQ(&g_b, q.dequeueWait());
    late.join();
}

TEST(ZVTSQueueTest, WhatIsLeftAtTheEndIsDeletedUnrunAndPayloadsAreFreedOnlyWithADeleter)
{
    std::vector<std::string> log;
    {
        ZVTSQueue q;
        q.add(&g_a);
        q.addMessage(new LoggingMessage(log, "left"));
    }
    // Deleted, never run; the plain payload (a static) is left alone.
    EXPECT_EQ((std::vector<std::string>{"~left"}), log);
    EXPECT_EQ(1, g_a);

    // With the records' deleter nothing leaks (the sanitizer trees check).
    ZVTSQueue* q = new ZVTSQueue(ZVCoreMsg_destroyPayload);
    q->add(ZVCoreMsg_createTransferError(ZV_FAILURE, 1, "left in the queue"));
    q->add(ZVCoreMsg_createTick(nullptr));
    EXPECT_NE(nullptr, q->peekFirst());
    delete q;
}

TEST(ZVTSQueueTest, TickerPostsTicksWithItsCookieAndNoneAfterItsEnd)
{
    ZVTSQueue q(ZVCoreMsg_destroyPayload);
    {
        ZVTicker ticker(&g_b, q, boost::posix_time::milliseconds(20));
        for (int i = 0; i < 3; ++i) {
            ZVCoreMsg* m = static_cast<ZVCoreMsg*>(q.dequeueWait());
            EXPECT_EQ(ZV_MSG_TICK, m->type);
            EXPECT_EQ(&g_b, m->cookie);
            ZVCoreMsg_destroy(m);
        }
    }
    // The destructor joined the thread: whatever is queued now stays so.
    const size_t after = q.size();
    EXPECT_LE(after, 1u);
    {
        ZVTicker quick(nullptr, q, boost::posix_time::seconds(1));
    }
    EXPECT_EQ(after, q.size());
}

// Counts its runs and its deletions.
class CountingMessage : public ZVCoreMessage {
public:
    CountingMessage(std::atomic<int>& runs, std::atomic<int>& gone) : m_runs(runs), m_gone(gone) {}
    ~CountingMessage() override { ++m_gone; }
    void operator()() override { ++m_runs; }

private:
    std::atomic<int>& m_runs;
    std::atomic<int>& m_gone;
};

// Producers add payloads and messages while one taker mixes peeks, timed
// and plain takes: each producer's payloads arrive in order, all of them,
// and every message runs once.
TEST(ZVTSQueueConcurrencyTest, ProducersAndOneTakerWithEveryKindOfTake)
{
    const int producers = 4;
    const uintptr_t each = 50000;
    ZVTSQueue q;
    std::atomic<int> runs(0), gone(0);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&q, &runs, &gone, p] {
            for (uintptr_t i = 1; i <= each; ++i) {
                q.add(reinterpret_cast<void*>((uintptr_t(p) << 32) | i));
                if (i % 1000 == 0)
                    q.addMessage(new CountingMessage(runs, gone));
            }
        });
    }
    std::vector<uintptr_t> next(producers, 1);
    uintptr_t total = 0;
    bool inOrder = true;
    while (total < each * producers) {
        void* got = nullptr;
        switch (total % 4) {
        case 0:
            got = q.dequeueWaitTimed(boost::posix_time::milliseconds(1));
            break;
        case 1:
            if (void* peeked = q.peekFirst()) {
                got = q.dequeueNoWait();
                inOrder = inOrder && got == peeked;
            }
            break;
        case 2:
            got = q.dequeueNoWait();
            break;
        default:
            got = q.dequeueWait();
            break;
        }
        if (got == nullptr)
            continue;
        const uintptr_t v = reinterpret_cast<uintptr_t>(got);
        const int p = static_cast<int>(v >> 32);
        inOrder = inOrder && p < producers && (v & 0xffffffffu) == next[p];
        if (p < producers)
            ++next[p];
        ++total;
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(nullptr, q.dequeueNoWait()); // runs the messages left at the end
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(each * producers, total);
    EXPECT_EQ(int(producers * each / 1000), runs.load());
    EXPECT_EQ(runs.load(), gone.load());
    EXPECT_TRUE(q.empty());
}

} // namespace ZV_UNIT_ID
