/*
 * Runs the engine's profile tests on a separate thread and posts the resulting profile to the
 * facade as a core message. The starting call copies the test addresses into the runner first,
 * then the thread sets them on the engine, starts the tests and sleeps until a report, a stop or
 * the time limit. The profile pointer lives in the shared record under its mutex, and whoever
 * takes it out leaves null behind, so only one side ends up owning it.
 */
#include "ZVProfileRunner.h"

#include <atomic>
#include <chrono>

#include <boost/shared_ptr.hpp>

#include "ZVCi.h"
#include "ZVCore.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVProfile.h"
#include "ZVProfileRunnerTestListener.h"
#include "ZVRand.h"

namespace {

std::atomic<uint32_t> g_maxWaitMs(10u * 60u * 1000u);
std::atomic<int> g_forcedDraw(-1);

void profileRunnerThread(ZVProfileRunner r)
{
    ZVLOG_INFO("starting profileRunnerThread");
    const std::string down = r->downloadUrl + "?time=1000";
    const std::string up = r->uploadUrl + "?time=10000";
    const int forced = g_forcedDraw.load();
    // A forced 42 makes the run measure bandwidth, any other forced value from 0 up makes it skip
    // that, and a negative one leaves the choice to the random draw.
    const uint32_t draw = forced >= 0 ? static_cast<uint32_t>(forced) : ZVRand_getRand(100);
    // About one run in a hundred measures bandwidth.
    if (draw == 42)
        r->core->setProfileUrls(down, up, r->firewallUrl, r->ipCheckUrl, r->stuntServers, r->stunServers);
    else
        r->core->setProfileUrls("", "", r->firewallUrl, r->ipCheckUrl, r->stuntServers, r->stunServers);
    r->core->runProfileTests(0, boost::shared_ptr<ZVCoreProfileTestListener>(new ZVProfileRunnerTestListener(r->shared)));

    ZVProfile* handOver = nullptr;
    {
        std::unique_lock<std::mutex> lock(r->shared->mutex);
        // Ends on the report, on a stop, or at the bound: an engine that
        // never reports holds neither this thread nor a shutdown for ever.
        const bool ended = r->shared->cond.wait_for(lock, std::chrono::milliseconds(g_maxWaitMs.load()),
                                                    [&] { return r->shared->done || r->shared->stop; });
        if (!ended)
            ZVLOG_WARN("profile tests did not report in time; sending what is known");
        if (!r->shared->stop) {
            handOver = r->shared->profile;
            // Cleared under the lock, so a late report finds no profile to write to and the
            // destroy call does not free what the message now carries.
            r->shared->profile = nullptr;
        }
    }
    if (handOver != nullptr)
        r->ci->addCoreMessage(ZVCoreMsg_createBandwidthTested(handOver));
}

} // namespace

ZVProfileRunner ZVProfileRunner_create(ZVProfile* profile)
{
    ZVProfileRunner r = new ZVProfileRunner_struct();
    r->shared = std::make_shared<ZVProfileRunnerShared>();
    r->shared->profile = profile;
    return r;
}

void ZVProfileRunner_runRemoteTests(ZVProfileRunner r, ZVCi* ci)
{
    if (r == nullptr || ci == nullptr || r->thread)
        return;
    {
        std::lock_guard<std::mutex> lock(r->shared->mutex);
        if (r->shared->stop)
            return;
    }
    if (ci->getCore() == nullptr) {
        ZVLOG_ERROR("profile tests need a running engine");
        return;
    }
    r->ci = ci;
    r->core = ci->getCore();
    r->downloadUrl = ci->testAddress(0);
    r->uploadUrl = ci->testAddress(1);
    r->firewallUrl = ci->testAddress(2);
    r->ipCheckUrl = ci->testAddress(3);
    r->stunServers = ci->testAddress(4);
    r->stuntServers = ci->testAddress(5);
    r->thread.reset(new std::thread(profileRunnerThread, r));
}

void ZVProfileRunner_destroy(ZVProfileRunner r)
{
    if (r == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(r->shared->mutex);
        r->shared->stop = true;
        r->shared->cond.notify_all();
    }
    // Joined with the mutex released, because the thread must take it again to leave its wait. The
    // thread also reads the runner, so the delete has to come after the join.
    if (r->thread) {
        r->thread->join();
        r->thread.reset();
    }
    ZVProfile* left = nullptr;
    {
        std::lock_guard<std::mutex> lock(r->shared->mutex);
        left = r->shared->profile;
        r->shared->profile = nullptr;
    }
    delete left;
    delete r;
}

void ZVProfileRunner_setMaxWaitMs(uint32_t ms) { g_maxWaitMs = ms; }

void ZVProfileRunner_forceBandwidthDraw(int draw) { g_forcedDraw = draw; }
