#pragma once

// Small waits for tests that cross threads: no sleeps where a condition works.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

// Counts down to zero; waiters block until it gets there (or time runs out).
class ZVTestLatch {
public:
    explicit ZVTestLatch(unsigned int count = 1) : m_count(count) {}

    void countDown()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        if (m_count > 0 && --m_count == 0)
            m_cond.notify_all();
    }

    bool wait(unsigned int timeoutMs = 10000)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
        while (m_count > 0)
            if (!m_cond.timed_wait(lock, until))
                return m_count == 0;
        return true;
    }

    bool done()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_count == 0;
    }

private:
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    unsigned int m_count;
};
