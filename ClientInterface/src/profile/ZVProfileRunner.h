#pragma once

// Fills the network part of a node profile by running the engine's profile
// tests on a thread of its own, then hands the profile to the facade as a
// ZV_XMPP_BANDWIDTH_TESTED record. Made, started and destroyed on the main
// thread; a runner runs its tests at most once.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ZVCi;
class ZVCore;
class ZVProfile;

// What the test thread and the engine's report share: the engine may report
// after the runner is gone, so neither holds the runner itself.
struct ZVProfileRunnerShared {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    bool stop = false;
    // Owned until it is handed over in the event (or freed with the runner).
    ZVProfile* profile = nullptr;
};

struct ZVProfileRunner_struct {
    std::shared_ptr<ZVProfileRunnerShared> shared;
    ZVCi* ci = nullptr;
    ZVCore* core = nullptr;
    // The facade's test addresses, copied on the main thread at the start.
    std::string downloadUrl;
    std::string uploadUrl;
    std::string firewallUrl;
    std::string ipCheckUrl;
    std::string stunServers;
    std::string stuntServers;
    std::unique_ptr<std::thread> thread;
};

typedef ZVProfileRunner_struct* ZVProfileRunner;

// Takes ownership of profile.
ZVProfileRunner ZVProfileRunner_create(ZVProfile* profile);
// Starts the tests once (later calls, and calls after a stop, do nothing).
void ZVProfileRunner_runRemoteTests(ZVProfileRunner runner, ZVCi* ci);
// Stops a run in progress without waiting for the engine's report, joins
// the thread and frees the profile unless it was handed over.
void ZVProfileRunner_destroy(ZVProfileRunner runner);
// The longest wait for the engine's report before the profile goes out
// with what is known (default 10 minutes; tests shorten it).
void ZVProfileRunner_setMaxWaitMs(uint32_t ms);
// Forces (or, with -1, no longer forces) the 1-in-100 draw that decides
// whether a run measures bandwidth; for tests.
void ZVProfileRunner_forceBandwidthDraw(int draw);
