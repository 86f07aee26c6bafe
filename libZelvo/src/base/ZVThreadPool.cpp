/*
 * Runs queued tasks on a fixed set of worker threads that share one queue, one mutex and one
 * condition. Tasks start in the order queued but may finish in another. Destruction blocks until
 * the queue is drained.
 */
#include "ZVThreadPool.h"

#include <exception>

#include "ZVLog.h"

ZVThreadPool::ZVThreadPool(unsigned int threads) : m_size(threads), m_stopping(false)
{
    for (unsigned int i = 0; i < threads; ++i)
        m_threads.create_thread(boost::bind(&ZVThreadPool::run, this));
}

ZVThreadPool::~ZVThreadPool()
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // Set under the mutex, so a worker about to wait cannot miss it.
        m_stopping = true;
    }
    m_cond.notify_all();
    m_threads.join_all();
}

void ZVThreadPool::schedule(const Task& task)
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_tasks.push_back(task);
    }
    m_cond.notify_one();
}

void ZVThreadPool::run()
{
    for (;;) {
        Task task;
        {
            boost::mutex::scoped_lock lock(m_mutex);
            while (m_tasks.empty() && !m_stopping)
                m_cond.wait(lock);
            // Stopping only ends a worker once the queue is drained.
            if (m_tasks.empty())
                return;
            task.swap(m_tasks.front());
            m_tasks.pop_front();
        }
        // An exception leaving a thread function would end the process.
        try {
            task();
        } catch (const std::exception& e) {
            ZVLOG_OBJ_ERROR(this, "task threw %s", e.what());
        } catch (...) {
            ZVLOG_OBJ_ERROR(this, "task threw");
        }
    }
}
