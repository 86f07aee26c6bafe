#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include <boost/thread/mutex.hpp>

// Timed amounts in a sliding window with a running total: rates per second,
// time since the last event, and how long measuring has been going on. Times
// are interval-clock milliseconds (modulo 2^32). Unless constructed locked,
// the owner serialises the calls.
class ZVTimeSeries {
public:
    // Untouched for this long (microseconds), a series forgets its samples.
    static uint64_t gStaleTime;

    ZVTimeSeries(uint32_t window, uint32_t minimumDuration, bool locked, uint32_t startInterval);
    virtual ~ZVTimeSeries();

    void add(int64_t amount, uint32_t now);
    int64_t getTotalPerTime(uint32_t now);
    uint32_t timeSinceEvent(uint32_t now);
    uint32_t sampleDuration(uint32_t now) const;
    void reset(uint32_t startInterval);
    void forgetOld(uint32_t now);

    int64_t total() const { return m_total; }

protected:
    // Tests age a series by moving these back.
    uint32_t m_window;
    uint32_t m_minimumDuration;
    int64_t m_total;
    // Amounts added in the same millisecond share one sample, which changes
    // no answer: at a socket read per few kilobytes a 20 s window would
    // otherwise hold a sample per read, megabytes at full speed.
    std::deque<std::pair<uint32_t, int64_t> > m_samples;
    uint64_t m_lastTouched;
    uint64_t m_started;
    uint32_t m_startInterval;
    boost::mutex m_mutex;
    bool m_locked;

private:
    ZVTimeSeries(const ZVTimeSeries&) = delete;
    ZVTimeSeries& operator=(const ZVTimeSeries&) = delete;
    void forgetOldLocked(uint32_t now);
};
