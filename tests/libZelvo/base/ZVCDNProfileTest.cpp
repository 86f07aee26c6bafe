#include "ZVCDNProfile.h"

#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

namespace {

// One connection: n requests answered back to back, then the server closes
// it idleMs after the last answer. Returns the time after the close.
uint32_t serve(ZVCDNProfile& p, uint32_t t, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        p.sentRequest(t);
        t += 100;
        p.requestCompleted(true, t);
    }
    return t;
}

uint32_t serveAndClose(ZVCDNProfile& p, uint32_t t, unsigned n, uint32_t idleMs)
{
    p.connected(t);
    t = serve(p, t, n);
    t += idleMs;
    p.disconnected(true, t);
    return t;
}

} // namespace

TEST(ZVCDNProfileTest, FreshProfileAsksForTenSeconds)
{
    ZVCDNProfile p;
    EXPECT_EQ(10000u, p.requestTimeLength());
    p.connected(1000);
    EXPECT_EQ(10000u, p.requestTimeLength());
}

TEST(ZVCDNProfileTest, LearnsTheIdleTimeTheServerAllows)
{
    struct Case {
        uint32_t idleMs;
        uint32_t want;
    };
    const Case cases[] = {
        {4000, 3000},    // three quarters of what the server allowed
        {1000, 1000},    // 750 ms raised to the 1 s minimum
        {20000, 10000},  // capped at 10 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idleMs);
        ZVCDNProfile p;
        serveAndClose(p, 0xFFFFFF00u, 3, c.idleMs);
        EXPECT_EQ(c.want, p.requestTimeLength());
    }
}

TEST(ZVCDNProfileTest, TearDownTeachesNothingButMarksLearned)
{
    ZVCDNProfile p;
    p.connected(0);
    p.sentRequest(0);
    p.disconnected(false, 50000);
    // Learned, but no idle time known: still the maximum.
    EXPECT_EQ(10000u, p.requestTimeLength());

    ZVCDNProfile q;
    serveAndClose(q, 0, 2, 4000);
    q.connected(100000);
    q.disconnected(false, 900000);
    EXPECT_EQ(3000u, q.requestTimeLength());
}

TEST(ZVCDNProfileTest, ProbesSlightlyPastTheLearnedIdleOnAlternateConnections)
{
    ZVCDNProfile p;
    uint32_t t = serveAndClose(p, 0, 12, 4000);   // learns the idle time
    t = serveAndClose(p, t, 12, 3000);            // within it: 12 per connection is known
    t = serveAndClose(p, t, 12, 3000);            // not probing on this one
    p.connected(t);                               // probing again
    t = serve(p, t, 10);
    EXPECT_EQ(3000u, p.requestTimeLength());
    t = serve(p, t, 1);
    const uint32_t probe = p.requestTimeLength();  // the 12th request of the connection
    EXPECT_GE(probe, 4000u + 10u);
    EXPECT_LE(probe, 4000u + 249u);
    serve(p, t, 1);
    EXPECT_EQ(3000u, p.requestTimeLength());
}

TEST(ZVCDNProfileTest, RepeatedEarlyClosesNeverMakeAZeroPeriod)
{
    ZVCDNProfile p;
    uint32_t t = serveAndClose(p, 0, 11, 4000);
    t = serveAndClose(p, t, 11, 1000);
    // The server now closes ever earlier, inside the learned idle time, which
    // keeps lowering the learned request count.
    for (int round = 0; round < 40; ++round) {
        const unsigned n = round < 10 ? 9 - round : 0;
        t = serveAndClose(p, t + 1, n, 10);
        for (int i = 0; i < 3; ++i) {
            const uint32_t len = p.requestTimeLength();
            EXPECT_GE(len, 1000u);
            EXPECT_LE(len, 10000u);
        }
    }
}

TEST(ZVCDNProfileTest, CallsOutsideAConnectionAreIgnored)
{
    ZVCDNProfile p;
    p.sentRequest(0);
    p.requestCompleted(true, 10);
    p.disconnected(true, 5000);
    EXPECT_EQ(10000u, p.requestTimeLength());
    p.connected(6000);
    p.requestCompleted(false, 6100);   // nothing outstanding
    p.disconnected(true, 8000);
    EXPECT_EQ(1500u, p.requestTimeLength());
}

}  // namespace ZV_UNIT_ID
