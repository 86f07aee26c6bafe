#include <gtest/gtest.h>

#include "ZVKillGuard.h"

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

namespace {

// What a guarded completion received, call by call.
struct CallLog {
    std::vector<std::string> calls;
    void onIo(const boost::system::error_code& ec, std::size_t n)
    {
        calls.push_back(ec.message() + "/" + std::to_string(n));
    }
    void onOp() { calls.push_back("op"); }
};

} // namespace

TEST(ZVKillGuardTest, ForwardsOnlyLiveUncancelledCalls)
{
    struct Case {
        const char* name;
        bool killed;
        boost::system::error_code ec;
        bool wantCall;
    };
    const Case cases[] = {
        {"success", false, boost::system::error_code(), true},
        // A failure other than cancellation is the handler's to see.
        {"reset", false, boost::asio::error::connection_reset, true},
        {"eof", false, boost::asio::error::eof, true},
        {"cancelled", false, boost::asio::error::operation_aborted, false},
        {"killed", true, boost::system::error_code(), false},
        {"killed and failed", true, boost::asio::error::connection_reset, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallLog log;
        boost::shared_ptr<ZVKillFlag> flag(new ZVKillFlag());
        boost::function<void(const boost::system::error_code&, std::size_t)> h =
            ZVKillFlag_guard(flag, boost::bind(&CallLog::onIo, &log, boost::placeholders::_1, boost::placeholders::_2));
        if (c.killed)
            flag->set();
        h(c.ec, 42);
        ASSERT_EQ(c.wantCall ? 1u : 0u, log.calls.size());
        if (c.wantCall) {
            EXPECT_EQ(c.ec.message() + "/42", log.calls[0]);
        }
    }
}

TEST(ZVKillGuardTest, GuardsPostedOpsWithoutArguments)
{
    CallLog log;
    boost::shared_ptr<ZVKillFlag> flag(new ZVKillFlag());
    boost::function<void()> op = ZVKillFlag_guard(flag, boost::bind(&CallLog::onOp, &log));
    op();
    flag->set();
    op();
    EXPECT_EQ(std::vector<std::string>{"op"}, log.calls);
}

// A timer that outlives its owner, as a socket held by an op would: its
// completion reaches the owner while it lives and never once it is gone.
TEST(ZVKillGuardTest, TimerOfAGoneOwnerNeverReachesIt)
{
    struct Owner {
        Owner() : flag(new ZVKillFlag()), fired(0) {}
        ~Owner() { flag->set(); }
        void onTimer(const boost::system::error_code&) { ++fired; }
        boost::shared_ptr<ZVKillFlag> flag;
        int fired;
    };
    boost::asio::io_context io;
    boost::asio::deadline_timer timer(io);
    Owner kept;
    timer.expires_from_now(boost::posix_time::milliseconds(0));
    timer.async_wait(ZVKillFlag_guard(kept.flag, boost::bind(&Owner::onTimer, &kept, boost::asio::placeholders::error)));
    io.run();
    EXPECT_EQ(1, kept.fired);

    io.restart();
    boost::scoped_ptr<Owner> gone(new Owner());
    timer.expires_from_now(boost::posix_time::milliseconds(0));
    timer.async_wait(
        ZVKillFlag_guard(gone->flag, boost::bind(&Owner::onTimer, gone.get(), boost::asio::placeholders::error)));
    gone.reset();
    // Under ASan a call into the freed owner would fail here.
    EXPECT_EQ(1u, io.run());
}

// The flag's mutex is held for the whole call: an owner dying on another
// thread waits in set() until the running completion has returned, so it
// never frees what the completion is using.
TEST(ZVKillGuardTest, SetWaitsForTheRunningCompletion)
{
    boost::shared_ptr<ZVKillFlag> flag(new ZVKillFlag());
    ZVTestLatch entered;
    ZVTestLatch killerStarted;
    ZVTestLatch release;
    std::atomic<bool> returned(false);
    std::atomic<bool> returnedWhenSet(false);
    boost::function<void()> op = ZVKillFlag_guard(flag, [&] {
        entered.countDown();
        release.wait();
        returned = true;
    });
    boost::thread runner([&] { op(); });
    entered.wait();
    boost::thread killer([&] {
        killerStarted.countDown();
        flag->set();
        returnedWhenSet = returned.load();
    });
    killerStarted.wait();
    for (int i = 0; i < 100; ++i)
        boost::this_thread::yield();
    release.countDown();
    killer.join();
    runner.join();
    EXPECT_TRUE(returnedWhenSet.load());
    EXPECT_TRUE(flag->killed);
}

} // namespace ZV_UNIT_ID
