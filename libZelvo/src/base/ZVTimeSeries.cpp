/*
 * Keeps a running total of amounts over a sliding time window and derives a rate from it. Callers
 * pass the time as a 32-bit interval count that wraps, so a second clock in microseconds detects
 * gaps too long for interval differences to be trusted. Adding and querying first drop expired
 * samples, which keeps m_total equal to the sum of the samples held.
 */
#include "ZVTimeSeries.h"

#include <algorithm>

#include "ZVRuntime.h"

// Fixed before main, so series built on several threads never race to set it.
uint64_t ZVTimeSeries::gStaleTime = static_cast<uint64_t>(PR_IntervalToSeconds(0x7FFFFFFF)) * 1000000ULL;

namespace {

// Held only when the series was built to lock itself.
class OptionalLock {
public:
    OptionalLock(boost::mutex& m, bool on) : m_mutex(m), m_on(on)
    {
        if (m_on)
            m_mutex.lock();
    }
    ~OptionalLock()
    {
        if (m_on)
            m_mutex.unlock();
    }

private:
    boost::mutex& m_mutex;
    bool m_on;
};

uint64_t nowMicros()
{
    return static_cast<uint64_t>(PR_Now());
}

} // namespace

ZVTimeSeries::ZVTimeSeries(uint32_t window, uint32_t minimumDuration, bool locked, uint32_t startInterval)
    : m_window(window),
      m_minimumDuration(minimumDuration),
      m_total(0),
      m_lastTouched(nowMicros()),
      m_started(m_lastTouched),
      m_startInterval(startInterval),
      m_locked(locked)
{
}

ZVTimeSeries::~ZVTimeSeries() {}

void ZVTimeSeries::forgetOldLocked(uint32_t now)
{
    const uint64_t t = nowMicros();
    if (t - m_lastTouched >= gStaleTime) {
        m_samples.clear();
        m_total = 0;
    }
    m_lastTouched = t;
    // Unsigned subtraction survives the wrap: a sample at 0xFFFFFFFB seen at 5 has age 10. Samples
    // are expected in time order, so the scan stops at the first one still inside the window.
    while (!m_samples.empty() && static_cast<uint32_t>(now - m_samples.front().first) >= m_window) {
        m_total -= m_samples.front().second;
        m_samples.pop_front();
    }
}

void ZVTimeSeries::forgetOld(uint32_t now)
{
    forgetOldLocked(now);
}

void ZVTimeSeries::add(int64_t amount, uint32_t now)
{
    OptionalLock lock(m_mutex, m_locked);
    forgetOldLocked(now);
    // Amounts of the same tick share one sample, so a burst does not lengthen the queue.
    if (!m_samples.empty() && m_samples.back().first == now)
        m_samples.back().second += amount;
    else
        m_samples.push_back(std::make_pair(now, amount));
    m_total += amount;
}

int64_t ZVTimeSeries::getTotalPerTime(uint32_t now)
{
    OptionalLock lock(m_mutex, m_locked);
    forgetOldLocked(now);
    const int64_t perSecond = PR_SecondsToInterval(1);
    const uint32_t age = now - m_startInterval;
    // A young series is divided by its age, not the full window. The check on m_started is needed
    // because a wrapped age could look young again.
    if (nowMicros() - m_started < gStaleTime && age < m_window) {
        if (age == 0)
            return 0;
        // The minimum damps early spikes: with 1000 ticks a second, a total of 4000 at age 500 and
        // a minimum of 2000 gives 2000 a second, not 8000.
        const int64_t divisor = std::max(age, m_minimumDuration);
        return m_total * perSecond / divisor;
    }
    if (m_window == 0)
        return 0;
    return m_total * perSecond / static_cast<int64_t>(m_window);
}

uint32_t ZVTimeSeries::timeSinceEvent(uint32_t now)
{
    OptionalLock lock(m_mutex, m_locked);
    forgetOldLocked(now);
    if (!m_samples.empty())
        return now - m_samples.back().first;
    return std::min<uint32_t>(now - m_startInterval, m_window);
}

uint32_t ZVTimeSeries::sampleDuration(uint32_t now) const
{
    if (nowMicros() - m_started >= gStaleTime)
        return m_window;
    return std::min<uint32_t>(now - m_startInterval, m_window);
}

void ZVTimeSeries::reset(uint32_t startInterval)
{
    OptionalLock lock(m_mutex, m_locked);
    m_started = m_lastTouched = nowMicros();
    m_total = 0;
    m_startInterval = startInterval;
    m_samples.clear();
}
