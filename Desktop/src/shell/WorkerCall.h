#pragma once

// A call that blocks (a channel test, a package GET), prepared on the main
// thread for a worker to run: it holds what it needs of the facade's
// settings from when it was made, so the worker never touches the facade,
// which may be gone by the time the call ends. cancel() ends a run early,
// so that the application's quit need not wait out a time-out.

#include <atomic>
#include <functional>
#include <string>

class WorkerCall {
public:
    virtual ~WorkerCall() {}
    // Once, on the worker; body is what the call fetched, if anything.
    virtual int run(std::string& body) = 0;
    // Any thread, before, during or after run.
    virtual void cancel() = 0;
};

// A call made of functions, for fakes and simple work: run calls work;
// cancel calls stop, when given, after marking the call cancelled.
class FunctionWorkerCall : public WorkerCall {
public:
    typedef std::function<int(std::string& body)> Work;
    explicit FunctionWorkerCall(Work work, std::function<void()> stop = std::function<void()>())
        : m_work(std::move(work)), m_stop(std::move(stop))
    {
    }
    int run(std::string& body) override { return m_work ? m_work(body) : 0; }
    void cancel() override
    {
        m_cancelled = true;
        if (m_stop)
            m_stop();
    }
    bool cancelled() const { return m_cancelled; }

private:
    Work m_work;
    std::function<void()> m_stop;
    std::atomic<bool> m_cancelled{false};
};
