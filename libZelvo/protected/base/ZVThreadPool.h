#pragma once

#include <deque>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

// A fixed number of worker threads that take tasks first in, first out. The
// destructor lets the workers run every task still queued, then joins them,
// so nothing scheduled is ever dropped.
class ZVThreadPool : private boost::noncopyable {
public:
    typedef boost::function<void()> Task;

    explicit ZVThreadPool(unsigned int threads);
    ~ZVThreadPool();

    // Any thread, also a worker. Tasks must not throw; one that does is
    // logged and the worker carries on.
    void schedule(const Task& task);
    unsigned int size() const { return m_size; }

private:
    void run();

    const unsigned int m_size;
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    std::deque<Task> m_tasks;
    bool m_stopping;
    boost::thread_group m_threads;
};
