#pragma once

// Runs a call that may block (a channel test waits up to a minute) on a
// worker thread of its own and hands its result back on the main run loop.
// The call was prepared on the main thread (WorkerCall), so the worker
// never touches the facade. The answer is dropped when its owner token has
// gone by then, so a window closed meanwhile never hears of it. Main
// thread only, but for the call itself.

#include <functional>
#include <memory>

#include "WorkerCall.h"

class BackgroundCall {
public:
    typedef std::function<void(int result)> Done;
    // done runs on the main run loop, never inside this call, and only
    // while owner lives. Without a run loop nothing runs.
    static void run(std::shared_ptr<WorkerCall> call, Done done, std::weak_ptr<void> owner);
    // The quit: cancels the calls still running and waits for their
    // workers, whose answers are then dropped.
    static void stopAll();
    // Workers not yet waited for (those whose answers have not run yet).
    static std::size_t running();
};
