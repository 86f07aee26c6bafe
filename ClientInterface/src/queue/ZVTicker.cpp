#include "ZVTicker.h"

#include <chrono>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVTSQueue.h"

ZVTicker::ZVTicker(void* cookie, ZVTSQueue& queue, const boost::posix_time::time_duration& period)
    : m_stop(false), m_period(period.total_microseconds()), m_cookie(cookie), m_queue(queue),
      m_thread(&ZVTicker::run, this)
{
}

ZVTicker::~ZVTicker()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    m_thread.join();
}

void ZVTicker::run()
{
    ZVLOG_OBJ_INFO(this, "starting tickerThread");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now() + m_period;
        if (m_cond.wait_until(lock, due, [this] { return m_stop; }))
            return;
        // Added under the ticker's mutex, so the destructor waits for a tick
        // that is on its way and none follows it.
        m_queue.add(ZVCoreMsg_createTick(m_cookie));
    }
}
