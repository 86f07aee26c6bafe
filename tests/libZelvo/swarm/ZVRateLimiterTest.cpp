#include "ZVRateLimiter.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <boost/scoped_ptr.hpp>
#include <gtest/gtest.h>

#include "ZVBlock.h"
#include "ZVConnMan.h"
#include "ZVCoreThread.h"
#include "ZVFakePeerConn.h"
#include "ZVNetCore.h"
#include "ZVUploadListener.h"
#include "ZVUploadReader.h"

namespace ZV_UNIT_ID {

using zvtest::FakePeerConn;

namespace {

class CountingUploadListener : public ZVUploadListener {
public:
    void onBlockSent(unsigned int bytes) override { sent += bytes; }
    void onIoError() override {}
    std::atomic<unsigned long long> sent{0};
};

// A limiter on a real net core, fed by hand through its reader's ready list.
// By default rounds run only when a test calls round(): the timer hook keeps
// the delays instead of setting timers, and the clock is the test's.
class LimiterFixture : public testing::Test {
protected:
    explicit LimiterFixture(bool local = false)
        : core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          coreThread(*core),
          uploadListener(new CountingUploadListener()),
          connMan(nullptr, uploadListener)
    {
        run([&] {
            reader.reset(new ZVUploadReader(&coreThread, local));
            limiter.reset(new ZVRateLimiter(*core, *reader, local));
            limiter->setClock([this] { return now; });
            limiter->setTimerHook([this](unsigned int ms) { delays.push_back(ms); });
        });
    }
    ~LimiterFixture() override
    {
        run([&] {
            limiter.reset();
            reader.reset();
        });
    }
    template <typename F>
    void run(F f)
    {
        ASSERT_EQ(ZV_OK, core->schedBlock(f, true));
    }
    FakePeerConn* addConn()
    {
        conns.emplace_back(new FakePeerConn(&connMan));
        return conns.back().get();
    }
    // A read the reader completed for conn: block `index` of piece 0. Core
    // thread; ready() does it from the test's.
    void pushReady(FakePeerConn* conn, unsigned int length, unsigned int index = 0)
    {
        ZVUploadReader::ReqReadStatus s(ZVUploadReader::ReqSpec(conn, ZVBlock(0, index * length, length)));
        s.m_data.reset(new ZVBuf(length, ZVBuf::SET_LENGTH));
        reader->m_ready.push_back(s);
    }
    void ready(FakePeerConn* conn, unsigned int length, unsigned int index = 0)
    {
        run([&] { pushReady(conn, length, index); });
    }
    void round(uint32_t at)
    {
        now = at;
        run([&] { limiter->send(); });
    }
    unsigned int rate()
    {
        unsigned int r = 0;
        run([&] { r = limiter->getRate(); });
        return r;
    }

    boost::scoped_ptr<ZVNetCore> core;
    ZVCoreThread coreThread;
    boost::shared_ptr<CountingUploadListener> uploadListener;
    ZVConnMan connMan;
    std::unique_ptr<ZVUploadReader> reader;
    std::unique_ptr<ZVRateLimiter> limiter;
    std::vector<std::unique_ptr<FakePeerConn> > conns;
    std::vector<unsigned int> delays;
    uint32_t now = 100000;
};

class LocalLimiterFixture : public LimiterFixture {
protected:
    LocalLimiterFixture() : LimiterFixture(true) {}
};

const unsigned int BIG = 64 * 1024 * 1024;

TEST_F(LimiterFixture, CongestedChecksHalveTheRateDownToTheFloor)
{
    FakePeerConn* c = addConn();
    c->m_queued = 1000000;   // a socket queue that never drains
    ready(c, 16384);
    round(0);
    std::vector<unsigned int> rates;
    uint32_t t = 0;
    for (int i = 0; i < 40; ++i) {
        t += 2001;
        round(t);
        rates.push_back(rate());
    }
    // Each change silences the checks for 2 s; three congested checks later
    // the rate halves again.
    EXPECT_EQ(100000u, rates[1]);
    EXPECT_EQ(50000u, rates[2]);
    EXPECT_EQ(4096u, rates.back());
    EXPECT_EQ(0u, c->m_bytesSent) << "a connection with queued bytes is skipped";
}

TEST_F(LimiterFixture, ClearTestIsSignedWhenAConnectionJoinsWithBytesQueued)
{
    FakePeerConn* c = addConn();
    ready(c, BIG);
    round(0);   // c drains at once: prevQueued 0, prevUnused 0
    c->m_queued = 5000000;
    for (uint32_t t = 2001; t <= 2003; ++t)
        round(t);
    // prevQueued - queued + prevUnused is far below zero: congested, not a
    // wrapped-around clear.
    EXPECT_EQ(50000u, rate());
}

TEST_F(LimiterFixture, SeventeenClearChecksStepTheRateUp)
{
    FakePeerConn* c = addConn();
    ready(c, BIG);
    round(0);
    for (int i = 1; i <= 16; ++i)
        round(2000 + i);
    EXPECT_EQ(100000u, rate()) << "16 x 65536 / 100000 = 10 is not above the ratio";
    round(2017);
    EXPECT_EQ(102048u, rate());
    EXPECT_EQ(18u * 65536, c->m_bytesSent);
    EXPECT_EQ(18u * 65536, uploadListener->sent.load());
}

TEST_F(LimiterFixture, CapLowersTheRateAtOnceAndHoldsIt)
{
    FakePeerConn* c = addConn();
    ready(c, BIG);
    round(0);
    run([&] { limiter->setMaxRate(20000); });
    EXPECT_EQ(20000u, rate());
    for (int i = 1; i <= 40; ++i)
        round(2000 + i);
    EXPECT_EQ(20000u, rate());
    run([&] { limiter->setMaxRate(0); });
    for (int i = 1; i <= 40; ++i)
        round(5000 + i);
    EXPECT_GT(rate(), 20000u) << "without a cap the clear rounds raise it again";
}

// The throttle switched off (capped, adaptation off) with no cap set runs
// unlimited, not at the floor; with a cap it runs at the cap.
TEST_F(LimiterFixture, ThrottleOffWithoutACapIsUnlimited)
{
    FakePeerConn* c = addConn();
    ready(c, BIG);
    round(0);
    run([&] { limiter->setCapped(true); });
    for (int i = 1; i <= 3; ++i)
        round(2000 + i);
    EXPECT_EQ(1u << 30, rate());
    run([&] {
        limiter->setMaxRate(30000);
        limiter->setCapped(true);
    });
    for (int i = 1; i <= 3; ++i)
        round(5000 + i);
    EXPECT_EQ(30000u, rate());
}

TEST_F(LimiterFixture, TimerDelaysAtTheFloorAndAtTheMinimum)
{
    FakePeerConn* c = addConn();
    ready(c, BIG);
    run([&] { limiter->setMaxRate(4096); });
    round(0);
    EXPECT_EQ(16000u, delays.back());
    run([&] { limiter->setMaxRate(20000000); });
    round(2001);   // a counted check under a cap sets the rate to the cap
    EXPECT_EQ(20000000u, rate());
    round(2002);
    EXPECT_EQ(ZVRateLimiter::MIN_TIMER_MS, delays.back());
}

TEST_F(LimiterFixture, TwoWaitingConnectionsShareABurst)
{
    FakePeerConn* a = addConn();
    FakePeerConn* b = addConn();
    ready(a, BIG);
    ready(b, BIG);
    round(0);
    EXPECT_EQ(32768u, a->m_bytesSent);
    EXPECT_EQ(32768u, b->m_bytesSent);
    // One whose socket still holds bytes sits the round out.
    a->m_queued = 1;
    round(10);
    EXPECT_EQ(32768u, a->m_bytesSent);
    EXPECT_EQ(32768u + 65536u, b->m_bytesSent);
}

TEST_F(LimiterFixture, AtMostOneBlockPerConnectionAndFiveInAll)
{
    std::vector<FakePeerConn*> cs;
    for (int i = 0; i < 7; ++i) {
        cs.push_back(addConn());
        ready(cs.back(), 4096, 0);
        ready(cs.back(), 4096, 1);
    }
    run([&] { limiter->sendIfIdle(); });
    unsigned int started = 0;
    for (FakePeerConn* c : cs) {
        EXPECT_LE(c->m_blocksStarted, 1u);
        started += c->m_blocksStarted;
    }
    EXPECT_EQ(5u, started);
    for (uint32_t t = 1; t < 20; ++t)
        round(t);
    for (FakePeerConn* c : cs) {
        EXPECT_EQ(2u, c->m_blocksFinished);
        EXPECT_EQ(8192u, c->m_bytesSent);
    }
}

TEST_F(LimiterFixture, ModesRunIdleSendingDrainingIdle)
{
    FakePeerConn* c = addConn();
    ready(c, 16384);
    run([&] { EXPECT_EQ(ZVRateLimiter::Mode::idle, limiter->getMode()); });
    round(0);
    run([&] { EXPECT_EQ(ZVRateLimiter::Mode::sending, limiter->getMode()); });
    EXPECT_EQ(1u, c->m_blocksFinished);
    round(1);
    run([&] { EXPECT_EQ(ZVRateLimiter::Mode::draining, limiter->getMode()); });
    const size_t timers = delays.size();
    round(2);
    run([&] { EXPECT_EQ(ZVRateLimiter::Mode::idle, limiter->getMode()); });
    EXPECT_EQ(timers, delays.size()) << "idle sets no timer";
}

TEST_F(LimiterFixture, ALostConnectionNeverStallsTheQueue)
{
    FakePeerConn* gone = addConn();
    FakePeerConn* stays = addConn();
    ready(gone, BIG);
    ready(stays, BIG);
    round(0);
    gone->m_queued = 1000000;
    stays->m_queued = 1000000;   // both congested...
    run([&] { limiter->lostPeerConn(gone); });
    round(2001);
    run([&] { ASSERT_EQ(1u, limiter->getQueue().size()); });
    EXPECT_EQ(100000u, rate());
    // ...but the round with the drop counted clear, so two more congested
    // checks do not halve.
    round(2002);
    round(2003);
    EXPECT_EQ(100000u, rate());
    round(2004);
    EXPECT_EQ(50000u, rate());
}

TEST_F(LocalLimiterFixture, ALocalConnectionGoesOnWithItsNextBlockInTheRound)
{
    FakePeerConn* c = addConn();
    for (unsigned int i = 0; i < 4; ++i)
        ready(c, 16384, i);
    round(0);
    EXPECT_EQ(4u, c->m_blocksFinished);
    EXPECT_EQ(65536u, c->m_bytesSent);
}

// A seed serving many transfers to one machine has a block ready for each of
// many local connections: one round serves 32 of them (each its one block,
// within the burst), not three, and the next round the rest.
TEST_F(LocalLimiterFixture, ARoundServesManyLocalConnections)
{
    std::vector<FakePeerConn*> cs;
    for (int i = 0; i < 40; ++i) {
        cs.push_back(addConn());
        ready(cs.back(), 1024, 0);
    }
    round(0);
    unsigned int finished = 0;
    for (FakePeerConn* c : cs) {
        EXPECT_LE(c->m_blocksStarted, 1u);
        finished += c->m_blocksFinished;
    }
    EXPECT_EQ(32u, finished);
    round(5);
    for (FakePeerConn* c : cs)
        EXPECT_EQ(1024u, c->m_bytesSent);
}

// Blocks that become ready between rounds: a local connection that finished
// within its share sends them at once, up to what is left of the share; an
// internet connection, or one that closed, waits for the next round.
TEST_F(LocalLimiterFixture, ABlockReadyBetweenRoundsUsesTheShareLeft)
{
    FakePeerConn* c = addConn();
    FakePeerConn* gone = addConn();
    ready(c, 16384, 0);
    ready(gone, 16384, 0);
    round(0);   // two waiting: 32768 each, 16384 used
    ASSERT_EQ(16384u, c->m_bytesSent);
    ready(c, 16384, 1);
    ready(c, 16384, 2);
    ready(gone, 16384, 1);
    run([&] {
        limiter->lostPeerConn(gone);
        reader->removeConnection(gone);
        limiter->sendIfIdle();
    });
    EXPECT_EQ(32768u, c->m_bytesSent) << "one more block fits the share";
    EXPECT_EQ(16384u, gone->m_bytesSent);
    run([&] { EXPECT_TRUE(limiter->getQueue().empty()); });
    const size_t timers = delays.size();
    run([&] { limiter->sendIfIdle(); });
    EXPECT_EQ(32768u, c->m_bytesSent) << "the share is spent";
    EXPECT_EQ(timers, delays.size()) << "the pending round stays as it was";
    round(10);
    EXPECT_EQ(49152u, c->m_bytesSent);

    // A block larger than the share left goes out in part and finishes in a
    // later round.
    ready(c, 65536, 1);
    run([&] { limiter->sendIfIdle(); });
    EXPECT_EQ(49152u + 49152u, c->m_bytesSent);
    run([&] { EXPECT_EQ(1u, limiter->getQueue().size()); });
}

TEST_F(LimiterFixture, ABlockReadyBetweenRoundsWaitsOnTheInternet)
{
    FakePeerConn* c = addConn();
    ready(c, 16384, 0);
    round(0);
    ready(c, 16384, 1);
    run([&] { limiter->sendIfIdle(); });
    EXPECT_EQ(16384u, c->m_bytesSent);
    round(10);
    EXPECT_EQ(32768u, c->m_bytesSent);
}

TEST_F(LimiterFixture, AnInternetConnectionSendsOneBlockARound)
{
    FakePeerConn* c = addConn();
    for (unsigned int i = 0; i < 4; ++i)
        ready(c, 16384, i);
    round(0);
    EXPECT_EQ(1u, c->m_blocksFinished);
}

TEST_F(LocalLimiterFixture, ClearPeriodsDoubleTheLocalRateAndTheBurstFollows)
{
    FakePeerConn* c = addConn();
    // Rounds one millisecond apart on the core thread, with the connection
    // kept supplied, until the rate changes; returns the rounds it took.
    auto roundsUntilChange = [&](unsigned int limit) {
        unsigned int rounds = 0;
        run([&] {
            const unsigned int before = limiter->getRate();
            while (limiter->getRate() == before && rounds < limit) {
                if (limiter->getQueue().empty() && reader->m_ready.empty())
                    pushReady(c, BIG);
                ++now;
                limiter->send();
                ++rounds;
            }
        });
        return rounds;
    };
    // The first round, 10 ms of rounds that do not count, then clear rounds
    // until they cover more than 10 ms at the rate: one at 1 MB/s with 64 KiB.
    EXPECT_EQ(1u + 10u + 1u, roundsUntilChange(100000));
    EXPECT_EQ(2000000u, rate());
    for (unsigned int expected = 4000000; expected <= 16000000; expected *= 2) {
        roundsUntilChange(100000);
        ASSERT_EQ(expected, rate());
    }
    // Above 13.1 MB/s a burst is 5 ms of the rate, so the 5 ms timer floor
    // no longer caps the group.
    run([&] { EXPECT_EQ(80000u, limiter->burst()); });
    EXPECT_EQ(ZVRateLimiter::MIN_TIMER_MS, delays.back());
    // Rounds at the timer's own pace: a change comes with the first clear
    // check after the 10 ms wait, so 16 MB/s passes a gigabit link's
    // 125 MB/s within 100 ms.
    uint32_t elapsed = 0;
    while (rate() < 125000000u && elapsed < 60000) {
        const unsigned int before = rate();
        run([&] {
            while (limiter->getRate() == before && elapsed < 60000) {
                if (limiter->getQueue().empty() && reader->m_ready.empty())
                    pushReady(c, BIG);
                const unsigned int step = std::max(delays.empty() ? 1u : delays.back(), 1u);
                now += step;
                elapsed += step;
                limiter->send();
            }
        });
    }
    EXPECT_LT(elapsed, 100u) << "16 MB/s to " << rate() << " B/s";
    // Congested checks of sockets that take nothing still halve it.
    c->m_queued = 100000000;
    const unsigned int high = rate();
    EXPECT_LE(roundsUntilChange(100000), 11u + 3u);
    EXPECT_EQ(high / 2, rate());
}

// A clear check doubles the local rate once for every 10 ms of clear time it
// covers, at most six times, counted from the last change or the last
// congested check: at the start rate of 1 MB/s a round lasts 65 ms, which one
// doubling per check spent on a single step.
TEST_F(LocalLimiterFixture, AClearCheckDoublesOnceForEveryWaitItCovers)
{
    struct Case {
        unsigned int spacingMs;    // between rounds
        unsigned int congestedAt;  // a round whose socket holds bytes (0: none)
        unsigned int rate;         // the rate after the first change
    };
    const Case cases[] = {
        {1, 0, 2000000},     // the first counted check, 11 ms after the start
        {11, 0, 2000000},    // 11 ms: one wait
        {25, 0, 4000000},    // 25 ms: two
        {65, 0, 64000000},   // a round at the start rate: six
        {300, 0, 64000000},  // never more than six at once
        // Congested at 15 ms (one check, no cut): the clear check at 20 ms
        // covers the 5 ms since, not the 20 since the start.
        {5, 15, 2000000},
    };
    for (const Case& k : cases) {
        FakePeerConn* c = addConn();
        unsigned int changed = 0;
        unsigned int congested = 0;
        run([&] {
            ZVRateLimiter l(*core, *reader, true);
            uint32_t ms = 0;
            l.setClock([&ms] { return ms; });
            l.setTimerHook([](unsigned int) {});
            for (unsigned int rounds = 0; l.getRate() == 1000000u && rounds < 1000; ++rounds) {
                if (l.getQueue().empty() && reader->m_ready.empty())
                    pushReady(c, BIG);
                c->m_queued = k.congestedAt != 0 && ms == k.congestedAt ? 1000000 : 0;
                congested += c->m_queued != 0 ? 1 : 0;
                l.send();
                ms += k.spacingMs;
            }
            changed = l.getRate();
            reader->m_ready.clear();
        });
        EXPECT_EQ(k.rate, changed) << "rounds " << k.spacingMs << " ms apart";
        EXPECT_EQ(k.congestedAt != 0 ? 1u : 0u, congested) << "rounds " << k.spacingMs << " ms apart";
    }
}

// A local peer that takes a little less than the rate: the congested checks
// bring the rate down to what its socket drained, not to half, and never
// below half however little it took.
TEST_F(LocalLimiterFixture, CongestionFallsToTheDrainedRateAtMostByHalf)
{
    struct Case {
        unsigned int drainPerMs;  // what the peer takes, bytes per millisecond
        unsigned int rate;        // the rate after the cut
    };
    // From the start rate of 1 MB/s: what the socket drained, but at least
    // 1/16 below the old rate and at most half of it.
    const Case cases[] = {{800, 800000}, {980, 937500}, {100, 500000}};
    for (const Case& k : cases) {
        FakePeerConn* c = addConn();
        c->m_queueGrowth = true;
        unsigned int cut = 0;
        unsigned int rounds = 0;
        run([&] {
            ZVRateLimiter l(*core, *reader, true);
            uint32_t ms = 0;
            l.setClock([&ms] { return ms; });
            l.setTimerHook([](unsigned int) {});
            pushReady(c, BIG);
            // Rounds a millisecond apart, the socket draining between them.
            while (l.getRate() == 1000000u && rounds < 1000) {
                c->m_queued -= std::min(c->m_queued, k.drainPerMs);
                ++ms;
                l.send();
                ++rounds;
            }
            cut = l.getRate();
        });
        // The 10 ms wait, then three congested checks.
        EXPECT_EQ(1u + 10u + 3u, rounds) << k.drainPerMs;
        EXPECT_EQ(k.rate, cut) << k.drainPerMs;
    }
}

// Real timers: a capped limiter cannot run ahead of its cap, and sends all.
TEST(ZVRateLimiterConcurrencyTest, RealTimersPaceTheCap)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    ZVCoreThread coreThread(*core);
    boost::shared_ptr<CountingUploadListener> listener(new CountingUploadListener());
    ZVConnMan connMan(nullptr, listener);
    FakePeerConn conn(&connMan);
    std::unique_ptr<ZVUploadReader> reader;
    std::unique_ptr<ZVRateLimiter> limiter;
    const unsigned int total = 400000;
    ASSERT_EQ(ZV_OK, core->schedBlock(
                         [&] {
                             reader.reset(new ZVUploadReader(&coreThread, false));
                             limiter.reset(new ZVRateLimiter(*core, *reader, false));
                             limiter->setMaxRate(200000);
                             ZVUploadReader::ReqReadStatus s(
                                 ZVUploadReader::ReqSpec(&conn, ZVBlock(0, 0, total)));
                             s.m_data.reset(new ZVBuf(total, ZVBuf::SET_LENGTH));
                             reader->m_ready.push_back(s);
                         },
                         true));
    const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
    limiter->dataReady();
    const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(60);
    while (listener->sent < total && boost::get_system_time() < until)
        boost::this_thread::sleep(boost::posix_time::milliseconds(5));
    const double seconds =
        (boost::posix_time::microsec_clock::universal_time() - start).total_microseconds() / 1e6;
    EXPECT_EQ(total, listener->sent.load());
    // The first burst goes out at once; the rest at the cap.
    EXPECT_GE(seconds, (total - 65536) / 200000.0 * 0.9);
    ASSERT_EQ(ZV_OK, core->schedBlock(
                         [&] {
                             limiter.reset();
                             reader.reset();
                         },
                         true));
}

} // namespace

}  // namespace ZV_UNIT_ID
