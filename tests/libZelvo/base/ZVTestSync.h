#pragma once

// Small waits for tests that cross threads: no sleeps where a condition works.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace zvtest {

// Waits on `cond`, whose mutex `lock` holds, until `pred` holds or
// `timeoutMs` have passed; gives the predicate's last answer.
template <class Pred>
bool waitLocked(boost::mutex::scoped_lock& lock, boost::condition_variable& cond, Pred pred, unsigned int timeoutMs)
{
    const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
    while (!pred())
        if (!cond.timed_wait(lock, until))
            return pred();
    return true;
}

}  // namespace zvtest

// Counts down to zero; waiters block until it gets there (or time runs out).
class ZVTestLatch {
public:
    explicit ZVTestLatch(unsigned int count = 1) : m_count(count), m_waiters(0) {}

    // A waiter woken by the last countDown may still be on its way out of
    // wait() when the test body ends: hold the latch until it has left.
    ~ZVTestLatch()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        while (m_waiters > 0)
            m_left.wait(lock);
    }

    void countDown()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        if (m_count > 0 && --m_count == 0)
            m_cond.notify_all();
    }

    bool wait(unsigned int timeoutMs = 10000)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        ++m_waiters;
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
        while (m_count > 0 && m_cond.timed_wait(lock, until)) {
        }
        const bool reached = m_count == 0;
        if (--m_waiters == 0)
            m_left.notify_all();
        return reached;
    }

    bool done()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_count == 0;
    }

private:
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    boost::condition_variable m_left;
    unsigned int m_count;
    unsigned int m_waiters;
};
