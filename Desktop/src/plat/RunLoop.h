#pragma once

#include <cstdint>
#include <functional>

namespace plat {

// The main run loop of the desktop client: delayed and repeating calls,
// calls handed over from other threads, and the loop's clock. Every
// callback runs on the main thread; only postToMain may be called from
// another thread.
class RunLoop {
public:
    typedef std::uint64_t TimerId;   // 0 is never a timer
    typedef std::function<void()> Task;

    virtual ~RunLoop() {}
    // Runs task once, seconds from now.
    virtual TimerId after(double seconds, Task task) = 0;
    // Runs task every interval seconds, the first time one interval from now.
    virtual TimerId every(double interval, Task task) = 0;
    // Stops a timer; an unknown or finished timer is ignored. A task may
    // cancel its own timer.
    virtual void cancel(TimerId id) = 0;
    // Any thread: runs task on the main thread, in the order posted.
    virtual void postToMain(Task task) = 0;
    // Seconds on the loop's monotonic clock.
    virtual double now() const = 0;
};

} // namespace plat
