#include "FakeRunLoop.h"

#include <limits>

namespace plat {

FakeRunLoop::FakeRunLoop() : m_now(0), m_nextId(1) {}

RunLoop::TimerId FakeRunLoop::after(double seconds, Task task)
{
    const TimerId id = m_nextId++;
    m_timers[id] = Timer{m_now + (seconds > 0 ? seconds : 0), 0, std::move(task)};
    return id;
}

RunLoop::TimerId FakeRunLoop::every(double interval, Task task)
{
    // A repeating timer of no interval would never let the clock move on.
    if (interval <= 0)
        interval = 1e-3;
    const TimerId id = m_nextId++;
    m_timers[id] = Timer{m_now + interval, interval, std::move(task)};
    return id;
}

void FakeRunLoop::cancel(TimerId id)
{
    m_timers.erase(id);
}

void FakeRunLoop::postToMain(Task task)
{
    std::lock_guard<std::mutex> lock(m_postedMutex);
    m_posted.push_back(std::move(task));
}

double FakeRunLoop::now() const
{
    return m_now;
}

void FakeRunLoop::runPosted()
{
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(m_postedMutex);
            if (m_posted.empty())
                return;
            task = std::move(m_posted.front());
            m_posted.pop_front();
        }
        task();
    }
}

bool FakeRunLoop::runNextDue(double until)
{
    TimerId best = 0;
    double bestDue = std::numeric_limits<double>::infinity();
    for (const auto& t : m_timers) {
        // Ids grow with the order of setting, so the first of equal times wins.
        if (t.second.due < bestDue) {
            bestDue = t.second.due;
            best = t.first;
        }
    }
    if (best == 0 || bestDue > until)
        return false;
    m_now = bestDue;
    auto it = m_timers.find(best);
    Task task = it->second.task;   // a copy: the task may cancel its own timer
    if (it->second.interval > 0)
        it->second.due += it->second.interval;
    else
        m_timers.erase(it);
    task();
    runPosted();
    return true;
}

void FakeRunLoop::advance(double seconds)
{
    runPosted();
    const double until = m_now + (seconds > 0 ? seconds : 0);
    while (runNextDue(until)) {
    }
    m_now = until;
}

} // namespace plat
