#include "ZVRateLimiter.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "ZVBlock.h"
#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVChannelListener.h"
#include "ZVConnMan.h"
#include "ZVCoreThread.h"
#include "ZVFakePeerConn.h"
#include "ZVNamespaceTestSupport.h"
#include "ZVNetCore.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpChannel.h"
#include "ZVTestCommand.h"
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
            freshLimiter(local);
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

    // A new limiter on the test's clock, its timer's delays recorded. Core
    // thread.
    void freshLimiter(bool local)
    {
        limiter.reset(new ZVRateLimiter(*core, *reader, local));
        limiter->setClock([this] { return now; });
        limiter->setTimerHook([this](unsigned int ms) { delays.push_back(ms); });
    }

    // What a simulated link did: the rate after each change, in order, with
    // the time in microseconds, and what went through.
    struct LinkRun {
        std::vector<std::pair<uint64_t, unsigned int> > rates;
        unsigned long long taken = 0;       // bytes the socket took
        unsigned long long takenLate = 0;   // of them, after `from`
        unsigned int mostQueued = 0;        // in the socket at once
    };
    // A starved machine: every round comes lateUs after its timer's time,
    // and for stallUs of every stallEveryUs the disk hands over nothing.
    struct Starved {
        uint64_t lateUs;
        uint64_t stallEveryUs;
        uint64_t stallUs;
    };
    // One connection fed and drained on the test's clock in microseconds for
    // `forUs`: the disk hands over a 64 KiB block every 64 KiB / diskPerUs
    // while fewer than six wait; the socket's kernel buffer (512 KiB) sends
    // at linkPerUs bytes a microsecond, and the connection's queue moves into
    // it one write at a time, each leaving the queue when its completion
    // comes back 20 us later (what was handed over just before a round is
    // still queued then); rounds come when the limiter's timer says. Core
    // thread.
    LinkRun runLink(FakePeerConn* c, double linkPerUs, double diskPerUs, uint64_t forUs, uint64_t from = 0,
                    const Starved& starved = Starved{0, 0, 0})
    {
        LinkRun out;
        const unsigned int block = 65536;
        const double kernelMax = 524288;
        const uint64_t completion = 20;
        const uint64_t none = ~0ull;
        uint64_t us = uint64_t(now) * 1000;
        const uint64_t start = us;
        const uint64_t blockUs = std::max<uint64_t>(1, uint64_t(block / diskPerUs));
        uint64_t nextRound = none;
        uint64_t nextBlock = us;
        uint64_t writeDone = none;
        unsigned int writing = 0;
        double kernel = 0;
        uint64_t last = us;
        unsigned int index = 0;
        c->m_queueGrowth = true;
        out.rates.push_back(std::make_pair(0, limiter->getRate()));
        while (us < start + forUs) {
            us = std::min(std::min(nextRound, nextBlock), writeDone);
            const double sent = std::min(kernel, double(us - last) * linkPerUs);
            kernel -= sent;
            out.taken += static_cast<unsigned long long>(sent);
            if (us - start >= from)
                out.takenLate += static_cast<unsigned long long>(sent);
            last = us;
            now = static_cast<uint32_t>(us / 1000);
            const size_t timers = delays.size();
            if (us == writeDone) {
                c->m_queued -= writing;
                kernel += writing;
                writing = 0;
                writeDone = none;
            } else if (us == nextRound) {
                nextRound = none;
                limiter->send();
            } else {
                const uint64_t inStall =
                    starved.stallEveryUs == 0 ? starved.stallUs : (us - start) % starved.stallEveryUs;
                if (inStall < starved.stallUs) {
                    nextBlock = us + starved.stallUs - inStall;
                } else {
                    if (reader->m_ready.size() < 6) {
                        pushReady(c, block, index++ % 1024);
                        limiter->sendIfIdle();
                    }
                    nextBlock = us + blockUs;
                }
            }
            if (writing == 0 && c->m_queued > 0 && kernel < kernelMax) {
                writing = static_cast<unsigned int>(std::min<double>(c->m_queued, kernelMax - kernel));
                writeDone = us + completion;
            }
            if (delays.size() > timers)
                nextRound = us + uint64_t(delays.back()) * 1000 + starved.lateUs;
            if (limiter->getRate() != out.rates.back().second)
                out.rates.push_back(std::make_pair(us - start, limiter->getRate()));
            out.mostQueued = std::max(out.mostQueued, c->m_queued);
        }
        return out;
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

// A link faster than the rate still holds, when a round starts, the blocks
// handed over since the last one (the disk delivers them through the round).
// Counting that as congestion halved the rate again and again above 1 GiB/s;
// skipping such a connection for the round lost the round. Neither happens:
// the rate climbs to the ceiling, never falls, and the link carries it.
TEST_F(LocalLimiterFixture, ALinkThatTakesEverythingIsNeverJudgedCongested)
{
    const unsigned int ceiling = 1u << 31;
    struct Case {
        double linkPerUs;  // what the socket takes, bytes a microsecond
        double diskPerUs;  // what the reader hands over
    };
    // 4 and 2.5 GB/s links fed at 3 GB/s; fed at about the ceiling's pace,
    // so that a block arrives just before each round, a fast link and one
    // barely faster than the ceiling.
    const Case cases[] = {{4000, 3000}, {2500, 3000}, {4000, 2100}, {2200, 2100}};
    for (const Case& k : cases) {
        FakePeerConn* c = addConn();
        LinkRun r;
        run([&] {
            freshLimiter(true);
            r = runLink(c, k.linkPerUs, k.diskPerUs, 1000000, 500000);
            reader->m_ready.clear();
        });
        for (size_t i = 1; i < r.rates.size(); ++i)
            ASSERT_GT(r.rates[i].second, r.rates[i - 1].second)
                << k.linkPerUs << ": cut at " << r.rates[i].first << " us";
        EXPECT_EQ(ceiling, r.rates.back().second) << k.linkPerUs;
        EXPECT_LT(r.rates.back().first, 200000u) << k.linkPerUs << ": the climb took too long";
        // The last half second at the ceiling's pace, short of the rounds'
        // millisecond timer (a burst of 10.7 MB every 5 ms).
        EXPECT_GE(double(r.takenLate), 0.5 * ceiling * 0.97) << k.linkPerUs;
        EXPECT_LE(r.mostQueued, ceiling / 200) << k.linkPerUs;
    }
}

// A link that takes only part of what the rate gives it: the rate comes down
// to about what it takes (each cut to what the socket drained, by half at
// most) and stays near it: a rate the link takes three quarters of counts as
// clear, and once cut the rate probes above by single doublings, so it stays
// between what the link takes and a little under three times that. The
// socket never runs dry, and no more than a round's burst ever waits in it.
TEST_F(LocalLimiterFixture, ALinkThatTakesLessBringsTheRateDownToWhatItTakes)
{
    const double links[] = {1073.7,  // half the ceiling
                            200, 12.5};  // and a 100 Mbit/s link
    for (const double link : links) {
        FakePeerConn* c = addConn();
        LinkRun r;
        run([&] {
            freshLimiter(true);
            r = runLink(c, link, 3000, 2000000, 1000000);
            reader->m_ready.clear();
        });
        const double bps = link * 1e6;
        unsigned int cuts = 0;
        for (size_t i = 1; i < r.rates.size(); ++i) {
            if (r.rates[i].first < 1000000)
                continue;
            EXPECT_GE(r.rates[i].second, 0.85 * bps) << link << " at " << r.rates[i].first << " us";
            EXPECT_LE(r.rates[i].second, 2.7 * bps) << link << " at " << r.rates[i].first << " us";
            if (r.rates[i].second < r.rates[i - 1].second) {
                ++cuts;
                EXPECT_GE(r.rates[i].second, 0.9 * bps) << link << " at " << r.rates[i].first << " us";
                EXPECT_LE(r.rates[i].second, 1.35 * bps) << link << " at " << r.rates[i].first << " us";
            }
        }
        EXPECT_GT(cuts, 0u) << link;
        EXPECT_GE(double(r.takenLate), bps * 0.97) << link << ": the socket ran dry";
        // No more than a round's burst at the highest rate it reached.
        unsigned int highest = 0;
        for (const std::pair<uint64_t, unsigned int>& x : r.rates)
            highest = std::max(highest, x.second);
        EXPECT_LE(r.mostQueued, std::max(65536u, highest / 200)) << link;
    }
}

// A starved machine: rounds that come late (the processor busy elsewhere),
// a disk that hands over nothing for a while or less than the link takes.
// None of it tells anything of the link: after the start each change of the
// rate is at most one doubling, the rate stays far from the ceiling, and the
// link carries all the disk gives. A late round counted as clear for its
// whole wait, so a few of them doubled the rate four or five times at once,
// and a round whose share found no block counted as clear, so a slow disk
// drove the rate to the ceiling over a 100 Mbit/s link.
TEST_F(LocalLimiterFixture, AStarvedMachineSaysNothingOfTheLink)
{
    struct Case {
        uint64_t lateUs;        // every round that late
        uint64_t stallEveryUs;  // the disk hands over nothing for
        uint64_t stallUs;       // stallUs of every stallEveryUs
        double disk;            // otherwise, bytes a microsecond
    };
    const Case cases[] = {
        {10000, 0, 0, 3000},          // rounds 10 ms late
        {25000, 0, 0, 3000},          // 25 ms late
        {8000, 60000, 40000, 3000},   // late, and the disk stalls
        {0, 10000, 5000, 3000},       // every other round without blocks
        {0, 0, 0, 11},                // a disk a little slower than the link
        {5000, 0, 0, 8},              // and late rounds
    };
    const double link = 12.5;   // bytes a microsecond: 100 Mbit/s
    const unsigned int ceiling = 1u << 31;
    for (const Case& k : cases) {
        FakePeerConn* c = addConn();
        LinkRun r;
        const Starved starved = {k.lateUs, k.stallEveryUs, k.stallUs};
        run([&] {
            freshLimiter(true);
            r = runLink(c, link, k.disk, 2000000, 1000000, starved);
            reader->m_ready.clear();
        });
        const std::string what = "late " + std::to_string(k.lateUs) + " us, stalls " + std::to_string(k.stallUs) +
                                 " us of " + std::to_string(k.stallEveryUs) + ", disk " + std::to_string(static_cast<int>(k.disk));
        // The first change is the start's (six doublings after a round of
        // 65 ms at the start rate).
        for (size_t i = 2; i < r.rates.size(); ++i)
            EXPECT_LE(r.rates[i].second, 2ull * r.rates[i - 1].second) << what << " at " << r.rates[i].first << " us";
        for (const std::pair<uint64_t, unsigned int>& x : r.rates)
            EXPECT_LT(x.second, ceiling / 4) << what << " at " << x.first << " us";
        // Whatever the disk gave, the link carried (a stalled disk gives
        // less, the rounds' share waits for it).
        const double given = std::min(link, k.disk) * 1e6 * (k.stallEveryUs == 0 ? 1.0 : 1.0 - double(k.stallUs) / k.stallEveryUs);
        EXPECT_GE(double(r.takenLate), 0.97 * given) << what;
    }
}

// The user's cap on the internet group holds exactly whatever the links
// take: over ten seconds what went out is what the rate allowed, within one
// burst, and the rate never leaves the cap once it reached it. A round's
// wait of 1 s x burst / rate cut to whole milliseconds ran a tenth above a
// cap of 10 MB/s (6.55 ms waited as 6), and up to a fifth above one just
// over 10.9 MB/s (5.99 ms as 5).
TEST_F(LimiterFixture, TheCapHoldsExactlyOverTime)
{
    struct Case {
        unsigned int cap;
        double linkPerUs;
    };
    const Case cases[] = {{200000, 1000},  {1000000, 1000}, {10000000, 1000}, {12000000, 1000},
                          {5000000, 3},    {20000, 0.01},   {4096, 1000}};
    for (const Case& k : cases) {
        FakePeerConn* c = addConn();
        LinkRun r;
        const uint64_t forUs = 10000000;
        run([&] {
            freshLimiter(false);
            limiter->setMaxRate(k.cap);
            r = runLink(c, k.linkPerUs, 3000, forUs);
            reader->m_ready.clear();
        });
        // A cap above the start rate takes over at the first counted check.
        double allowed = 0;
        for (size_t i = 0; i < r.rates.size(); ++i) {
            const uint64_t until = i + 1 < r.rates.size() ? r.rates[i + 1].first : forUs;
            allowed += double(r.rates[i].second) * double(until - r.rates[i].first) / 1e6;
            EXPECT_LE(r.rates[i].second, k.cap) << k.cap;
        }
        EXPECT_EQ(k.cap, r.rates.back().second) << k.cap;
        EXPECT_LE(r.rates.size(), 2u) << k.cap;
        // One burst each rate may run ahead: the round that sends it comes first.
        EXPECT_LE(double(c->m_bytesSent), allowed + 65536.0 * r.rates.size()) << k.cap;
        // A link slower than the cap is not: an internet connection whose
        // socket still holds bytes sits the round out.
        if (k.linkPerUs * 1e6 > k.cap) {
            EXPECT_GE(double(c->m_bytesSent), allowed - 65536) << k.cap;
        }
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

// A peer connection whose blocks go into a real TCP channel, and whose
// socket queue is that channel's.
class ChannelPeerConn : public FakePeerConn {
public:
    explicit ChannelPeerConn(ZVConnMan* man) : FakePeerConn(man) {}
    void continueSendBlock(const ZVByteRange& range) override
    {
        m_bytesSent += range.length;
        m_chan->putnFlush(range.data, range.length);
    }
    void continueSendSharedBlock(const boost::shared_ptr<ZVBuf>& data, uint32_t begin, uint32_t n) override
    {
        m_bytesSent += n;
        m_chan->putSharedFlush(data, begin, n);
    }
    unsigned int bytesQueued() override { return static_cast<unsigned int>(m_chan->bytesQueued()); }
    boost::scoped_ptr<ZVTcpChannel> m_chan;
};

class ConnectWatch : public ZVChannelListener {
public:
    ZVResult onData(ZVBufChain& data, unsigned long*) override
    {
        data.consume(data.size());
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override {}
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return ZV_SOCKET_CONTINUE; }
    void onConnect() override { connected = true; }
    std::atomic<bool> connected{false};
};

// Calls a hook on the core thread after each slice the limiter sent.
class HookedUploadListener : public ZVUploadListener {
public:
    void onBlockSent(unsigned int) override { hook(); }
    void onIoError() override {}
    std::function<void()> hook;
};

// The local group over a real TCP connection on the loopback of a network
// namespace of the test's own, fed blocks as fast as it takes them: on the
// bare loopback every byte arrives in order and the rate follows the link
// up (it ends at no less than half of what the connection carried); with
// the loopback shaped to 100 Mbit/s (tbf) the rate comes down to about what
// the link takes and stays there while every byte still arrives.
TEST(ZVRateLimiterConcurrencyTest, TheLocalRateFollowsARealLoopbackLink)
{
    zvtest::OwnNetNamespace own;
    ASSERT_TRUE(own.ok) << "a network namespace of its own needs CAP_SYS_ADMIN and ip";
    struct Case {
        const char* shape;      // tc's qdisc on lo, or none
        double linkBps;         // what it carries, 0 unshaped
        unsigned int blocks;    // of 256 KiB
    };
    const Case cases[] = {{"", 0, 1024}, {"tbf rate 100mbit burst 256kb latency 50ms", 12.5e6, 96}};
    for (const Case& k : cases) {
        if (*k.shape != '\0') {
            const zvtest::CommandResult tc = zvtest::runCommand(std::string("tc qdisc replace dev lo root ") + k.shape + " 2>&1");
            ASSERT_EQ(0, tc.exitCode) << tc.out;
        }
        const unsigned int blockLen = 262144;
        const uint64_t total = uint64_t(k.blocks) * blockLen;
        zvtest::CoreHolder h(true);
        ZVCoreThread coreThread(*h.core);
        boost::shared_ptr<HookedUploadListener> listener(new HookedUploadListener());
        ZVConnMan connMan(nullptr, listener);
        ChannelPeerConn conn(&connMan);
        std::unique_ptr<ZVUploadReader> reader;
        std::unique_ptr<ZVRateLimiter> limiter;
        boost::shared_ptr<ConnectWatch> watch(new ConnectWatch());
        zvtest::PeerAcceptor peer;
        const unsigned short port = peer.port();
        h.run([&] {
            conn.m_chan.reset(new ZVTcpChannel(*h.core, boost::shared_ptr<ZVTcpSock>()));
            conn.m_chan->connect(ZVNetAddr(zvtest::loopback(port)), boost::posix_time::seconds(5), watch);
        });
        boost::asio::ip::tcp::socket p(peer.io);
        ASSERT_TRUE(peer.accept(p));
        ASSERT_TRUE(zvtest::pollUntil([&] { return watch->connected.load(); }));
        // A stalled transfer fails the reads rather than holding the test.
        struct timeval tv = {30, 0};
        ASSERT_EQ(0, setsockopt(p.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));

        // Core thread: the rate against the bytes handed over, and blocks
        // kept ready, block i filled with the byte i.
        std::vector<std::pair<uint64_t, unsigned int> > rates;
        unsigned int pushed = 0;
        auto refill = [&] {
            while (reader->m_ready.size() < 6 && pushed < k.blocks) {
                ZVUploadReader::ReqReadStatus st(ZVUploadReader::ReqSpec(&conn, ZVBlock(pushed, 0, blockLen)));
                st.m_data.reset(new ZVBuf(blockLen, ZVBuf::SET_LENGTH));
                std::memset(st.m_data->data, static_cast<int>(pushed & 0xff), blockLen);
                reader->m_ready.push_back(st);
                ++pushed;
            }
            limiter->dataReady();
        };
        listener->hook = [&] {
            rates.push_back(std::make_pair(conn.m_bytesSent, limiter->getRate()));
            refill();
        };
        const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
        h.run([&] {
            reader.reset(new ZVUploadReader(&coreThread, true));
            limiter.reset(new ZVRateLimiter(*h.core, *reader, true));
            refill();
        });
        uint64_t got = 0;
        uint64_t wrong = 0;
        std::vector<char> buf(1 << 20);
        while (got < total) {
            boost::system::error_code ec;
            const size_t n = p.read_some(boost::asio::buffer(buf), ec);
            if (ec)
                break;
            for (size_t i = 0; i < n; ++i)
                wrong += static_cast<unsigned char>(buf[i]) != ((got + i) / blockLen & 0xff) ? 1 : 0;
            got += n;
        }
        const double seconds =
            (boost::posix_time::microsec_clock::universal_time() - start).total_microseconds() / 1e6;
        h.run([&] {
            listener->hook = [] {};
            limiter.reset();
            reader.reset();
            conn.m_chan.reset();
        });
        if (*k.shape != '\0')
            zvtest::runCommand("tc qdisc del dev lo root 2>&1");
        EXPECT_EQ(total, got) << k.shape;
        EXPECT_EQ(0u, wrong) << k.shape;
        ASSERT_FALSE(rates.empty());
        const double carried = double(got) / seconds;
        if (k.linkBps == 0) {
            std::printf("unshaped: rate at the end %u B/s; carried %.0f B/s\n", rates.back().second, carried);
            EXPECT_GE(rates.back().second, carried / 2);
            continue;
        }
        // The second half of the bytes: the rate near the link, neither
        // flooding it nor starving it.
        // The kernel's buffers (the socket's, the qdisc's) take megabytes
        // before the connection's queue backs up, so the rate swings wider
        // around the link than over a socket that backs up at once; what
        // counts is that it stays near the link, far below the 2 GiB/s it
        // climbs to unshaped, and that the link is kept busy. On a slow
        // machine (two loaded processors, a sanitizer's build) the rounds
        // come late and the median sits a doubling higher; the peak still
        // tells a rate that never came down.
        std::vector<unsigned int> late;
        for (const std::pair<uint64_t, unsigned int>& r : rates)
            if (r.first >= total / 2)
                late.push_back(r.second);
        ASSERT_FALSE(late.empty());
        std::sort(late.begin(), late.end());
        const unsigned int median = late[late.size() / 2];
        std::printf("shaped to %.0f B/s: rate %u .. %u, median %u; carried %.0f B/s\n", k.linkBps, late.front(),
                    late.back(), median, carried);
        EXPECT_GE(median, k.linkBps / 2);
        EXPECT_LE(median, 8 * k.linkBps);
        EXPECT_LE(late.back(), 16 * k.linkBps);
        EXPECT_GE(carried, 0.7 * k.linkBps);
    }
}

} // namespace

}  // namespace ZV_UNIT_ID
