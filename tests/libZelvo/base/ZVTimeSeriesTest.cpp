#include "ZVTimeSeries.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ZV_UNIT_ID {

namespace {

// Ages a series as if PR_Now had moved on by the given microseconds.
class AgedSeries : public ZVTimeSeries {
public:
    using ZVTimeSeries::ZVTimeSeries;
    void age(uint64_t micros)
    {
        m_lastTouched -= micros;
        m_started -= micros;
    }
    size_t samples() const { return m_samples.size(); }
};

const uint32_t s = 0xFFFFF000u;   // close to the wrap of the interval clock

} // namespace

TEST(ZVTimeSeriesTest, RatesUseMinimumDurationThenTheWindow)
{
    ZVTimeSeries ts(5000, 1000, false, s);
    EXPECT_EQ(0, ts.getTotalPerTime(s));
    ts.add(10000, s);
    EXPECT_EQ(0, ts.getTotalPerTime(s));
    EXPECT_EQ(10000, ts.getTotalPerTime(s + 500));
    EXPECT_EQ(5000, ts.getTotalPerTime(s + 2000));
    EXPECT_EQ(2000, ts.getTotalPerTime(s + 4999));
    ts.add(5000, s + 5500);
    // The first sample has left; the series is older than its window now.
    EXPECT_EQ(1000, ts.getTotalPerTime(s + 6000));
    EXPECT_EQ(5000, ts.total());
    EXPECT_EQ(0, ts.getTotalPerTime(s + 10500));
}

TEST(ZVTimeSeriesTest, SamplesLeaveTheWindowOneByOne)
{
    ZVTimeSeries ts(1000, 100, true, s);
    ts.add(1, s);
    ts.add(2, s + 400);
    ts.add(4, s + 800);
    EXPECT_EQ(7, ts.total());
    ts.forgetOld(s + 1000);
    EXPECT_EQ(6, ts.total());
    ts.forgetOld(s + 1799);
    EXPECT_EQ(4, ts.total());
    ts.forgetOld(s + 1800);
    EXPECT_EQ(0, ts.total());
}

// A rate fed per socket read: many adds a millisecond keep one sample per
// millisecond, with the same totals, expiry and last event as one sample
// per add would give.
TEST(ZVTimeSeriesTest, AddsInOneMillisecondShareASample)
{
    AgedSeries ts(20000, 1000, false, s);
    for (uint32_t ms = 0; ms < 20000; ++ms)
        for (int i = 0; i < 10; ++i)
            ts.add(1000, s + ms);
    EXPECT_EQ(20000u, ts.samples());
    EXPECT_EQ(200000000, ts.total());
    // Each millisecond's ten adds leave together.
    ts.forgetOld(s + 20000);
    EXPECT_EQ(200000000 - 10000, ts.total());
    EXPECT_EQ(5u, ts.timeSinceEvent(s + 20004));
    EXPECT_EQ(200000000 - 50000, ts.total());
    EXPECT_EQ((200000000 - 50000) / 20, ts.getTotalPerTime(s + 20004));
    ts.forgetOld(s + 39998);
    EXPECT_EQ(10000, ts.total());
    EXPECT_EQ(1u, ts.samples());
    ts.add(7, s + 39998);
    ts.add(-3, s + 39998);
    EXPECT_EQ(10004, ts.total());
    EXPECT_EQ(2u, ts.samples());
    ts.forgetOld(s + 39999);
    EXPECT_EQ(4, ts.total());
}

TEST(ZVTimeSeriesTest, TimeSinceEventAndSampleDuration)
{
    ZVTimeSeries ts(5000, 1000, false, s);
    EXPECT_EQ(300u, ts.timeSinceEvent(s + 300));
    EXPECT_EQ(5000u, ts.timeSinceEvent(s + 9000));
    EXPECT_EQ(300u, ts.sampleDuration(s + 300));
    EXPECT_EQ(5000u, ts.sampleDuration(s + 9000));
    ts.add(5, s + 9000);
    EXPECT_EQ(250u, ts.timeSinceEvent(s + 9250));
    ts.reset(s + 10000);
    EXPECT_EQ(0, ts.total());
    EXPECT_EQ(10u, ts.timeSinceEvent(s + 10010));
    EXPECT_EQ(0, ts.getTotalPerTime(s + 10000));
}

// The stale time is the interval clock's longest span (2^31 - 1 ticks,
// 2147483 s): a second short of it the series keeps its samples, a second
// past it forgets them.
TEST(ZVTimeSeriesTest, StaleSeriesForgetsEverything)
{
    AgedSeries ts(0xFFFFFFFFu, 1000, false, 0);
    ts.add(500, 10);
    ts.age(2147483ull * 1000000ull - 1000000ull);
    ts.forgetOld(20);
    EXPECT_EQ(500, ts.total());
    ts.age(2147483ull * 1000000ull + 1000000ull);
    EXPECT_EQ(0xFFFFFFFFu, ts.sampleDuration(30));   // older than the stale time: the window
    ts.forgetOld(30);
    EXPECT_EQ(0, ts.total());
}

TEST(ZVTimeSeriesTest, ZeroWindowNeverDividesByZero)
{
    ZVTimeSeries ts(0, 0, false, 0);
    ts.add(7, 5);
    EXPECT_EQ(0, ts.getTotalPerTime(5));
    EXPECT_EQ(0, ts.getTotalPerTime(100));
}

// A locked series is fed by one thread and read by others (an HTTP stream's
// rate read by the status page).
TEST(ZVTimeSeriesConcurrencyTest, LockedSeriesKeepsItsTotal)
{
    ZVTimeSeries ts(0xFFFFFFF0u, 1000, true, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ts, t] {
            for (uint32_t i = 0; i < 2000; ++i) {
                if (t % 2 == 0)
                    ts.add(1, i);
                else
                    (void)(ts.getTotalPerTime(i) + ts.timeSinceEvent(i));
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(4000, ts.total());
}

}  // namespace ZV_UNIT_ID
