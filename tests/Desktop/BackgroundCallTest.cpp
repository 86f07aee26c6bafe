// Calls that block run on workers of their own and answer on the main run
// loop; the quit cancels the calls still running, waits for their workers
// and drops their answers.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "BackgroundCall.h"
#include "DesktopFixture.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

// A call that waits until it is cancelled, or until the test lets it answer.
class HeldCall : public WorkerCall {
public:
    int run(std::string&) override
    {
        started = true;
        runner = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_cancelled || m_released; });
        return m_cancelled ? -2 : 42;
    }
    void cancel() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        m_cv.notify_all();
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    bool cancelled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancelled;
    }
    std::atomic<bool> started{false};
    std::thread::id runner;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_cancelled = false;
    bool m_released = false;
};

class BackgroundCallConcurrencyTest : public zvtest::DesktopFixture {};

TEST_F(BackgroundCallConcurrencyTest, AnswersOnTheLoopWhileTheOwnerLives)
{
    auto owner = std::make_shared<int>(0);
    auto gone = std::make_shared<int>(0);
    auto call = std::make_shared<HeldCall>();
    auto orphan = std::make_shared<HeldCall>();
    int answer = 0;
    bool orphanAnswered = false;
    BackgroundCall::run(call, [&](int r) { answer = r; }, owner);
    BackgroundCall::run(orphan, [&](int) { orphanAnswered = true; }, gone);
    ASSERT_TRUE(zvtest::waitUntil([&] { return call->started.load() && orphan->started.load(); }, 10000));
    EXPECT_EQ(2u, BackgroundCall::running());
    gone.reset();
    call->release();
    orphan->release();
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            loop.runPosted();
            return BackgroundCall::running() == 0;
        },
        10000));
    EXPECT_EQ(42, answer);
    EXPECT_NE(std::this_thread::get_id(), call->runner);
    EXPECT_FALSE(orphanAnswered) << "the window that went heard of it";
    EXPECT_FALSE(call->cancelled());
}

TEST_F(BackgroundCallConcurrencyTest, StopAllCancelsTheRunningCallsAndDropsTheirAnswers)
{
    auto owner = std::make_shared<int>(0);
    auto first = std::make_shared<HeldCall>();
    auto second = std::make_shared<HeldCall>();
    int answers = 0;
    BackgroundCall::run(first, [&](int) { ++answers; }, owner);
    BackgroundCall::run(second, [&](int) { ++answers; }, owner);
    ASSERT_TRUE(zvtest::waitUntil([&] { return first->started.load() && second->started.load(); }, 10000));
    // Returns once both workers ended: they were cancelled, not released.
    BackgroundCall::stopAll();
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(second->cancelled());
    EXPECT_EQ(0u, BackgroundCall::running());
    loop.runPosted();
    EXPECT_EQ(0, answers);
}

} // namespace ZV_UNIT_ID
