#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

class ZVTSQueue;

// A thread that adds a ZV_MSG_TICK record carrying the cookie to a queue once
// per period, from construction until destruction. A late tick does not make
// the next one come sooner.
class ZVTicker : private boost::noncopyable {
public:
    ZVTicker(void* cookie, ZVTSQueue& queue, const boost::posix_time::time_duration& period);
    // Stops and joins the thread; no tick is added after it returns.
    ~ZVTicker();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stop;
    const std::chrono::microseconds m_period;
    void* const m_cookie;
    ZVTSQueue& m_queue;
    std::thread m_thread;
};
