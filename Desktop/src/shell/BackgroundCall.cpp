#include "BackgroundCall.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>

#include "RunLoop.h"
#include "Services.h"

namespace {

struct BackgroundWorker {
    std::thread thread;
    std::shared_ptr<WorkerCall> call;
};

// Main thread only: the workers still to be waited for, by job. A program
// that ends without the quit (a test) still cancels and waits for them:
// a thread left joinable would end it with std::terminate.
struct BackgroundWorkers {
    std::map<std::uint64_t, BackgroundWorker> byJob;
    ~BackgroundWorkers()
    {
        for (auto& w : byJob)
            w.second.call->cancel();
        for (auto& w : byJob)
            if (w.second.thread.joinable())
                w.second.thread.join();
    }
};

std::map<std::uint64_t, BackgroundWorker>& backgroundWorkers()
{
    static BackgroundWorkers workers;
    return workers.byJob;
}

std::uint64_t g_backgroundNextJob = 1;

// Main thread, when the worker's answer comes: its last act was the post
// that brought us here. False when the quit has waited for it already (its
// answer is dropped then).
bool backgroundJoin(std::uint64_t job)
{
    auto it = backgroundWorkers().find(job);
    if (it == backgroundWorkers().end())
        return false;
    if (it->second.thread.joinable())
        it->second.thread.join();
    backgroundWorkers().erase(it);
    return true;
}

} // namespace

void BackgroundCall::run(std::shared_ptr<WorkerCall> call, Done done, std::weak_ptr<void> owner)
{
    plat::RunLoop* loop = plat::services().runLoop;
    if (loop == nullptr || !call)
        return;
    const std::uint64_t job = g_backgroundNextJob++;
    BackgroundWorker& w = backgroundWorkers()[job];
    w.call = call;
    // The worker holds only the prepared call and copies; the owner's weak
    // token is read on the main thread, when the answer runs there.
    w.thread = std::thread([loop, call, done, owner, job] {
        std::string body;
        const int result = call->run(body);
        loop->postToMain([done, owner, result, job] {
            if (!backgroundJoin(job) || owner.expired() || !done)
                return;
            done(result);
        });
    });
}

void BackgroundCall::stopAll()
{
    std::map<std::uint64_t, BackgroundWorker> workers;
    workers.swap(backgroundWorkers());
    for (auto& w : workers)
        w.second.call->cancel();
    for (auto& w : workers)
        if (w.second.thread.joinable())
            w.second.thread.join();
}

std::size_t BackgroundCall::running() { return backgroundWorkers().size(); }
