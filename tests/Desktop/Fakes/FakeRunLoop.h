#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "RunLoop.h"

namespace plat {

// A run loop on virtual time for the headless tests: nothing runs until the
// test advances the clock or runs the posted tasks, and then everything due
// runs in time order (timers due at the same moment in the order they were
// set), with now() reading each timer's own due time while it runs.
class FakeRunLoop : public RunLoop {
public:
    FakeRunLoop();
    TimerId after(double seconds, Task task) override;
    TimerId every(double interval, Task task) override;
    void cancel(TimerId id) override;
    void postToMain(Task task) override;
    double now() const override;

    // Runs the posted tasks, then every timer due up to now + seconds, then
    // the tasks those posted; the clock ends at now + seconds.
    void advance(double seconds);
    // Runs the posted tasks (also those posted while they run).
    void runPosted();
    // Timers still set.
    std::size_t pendingTimers() const { return m_timers.size(); }

private:
    struct Timer {
        double due;
        double interval;   // 0 for a one-shot timer
        Task task;
    };
    bool runNextDue(double until);

    double m_now;
    TimerId m_nextId;
    std::map<TimerId, Timer> m_timers;
    mutable std::mutex m_postedMutex;
    std::deque<Task> m_posted;
};

} // namespace plat
