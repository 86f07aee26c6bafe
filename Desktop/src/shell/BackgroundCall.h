#pragma once

// Runs a call that may block (a channel test waits up to a minute) on a
// worker thread of its own and hands its result back on the main run loop.
// The answer is dropped when its owner token has gone by then, so a window
// closed meanwhile never hears of it. Main thread only, but for the work.

#include <functional>
#include <memory>

class BackgroundCall {
public:
    typedef std::function<int()> Work;
    typedef std::function<void(int result)> Done;
    // done runs on the main run loop, never inside this call, and only
    // while owner lives. Without a run loop nothing runs.
    static void run(Work work, Done done, std::weak_ptr<void> owner);
};
