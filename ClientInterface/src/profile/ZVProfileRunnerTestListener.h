#pragma once

#include <memory>

#include "ZVCore.h"

struct ZVProfileRunnerShared;

// Stores the engine's profile results into the runner's profile and wakes
// its thread. Runs on an engine thread, possibly after the runner is gone.
class ZVProfileRunnerTestListener : public ZVCoreProfileTestListener {
public:
    explicit ZVProfileRunnerTestListener(const std::shared_ptr<ZVProfileRunnerShared>& shared) : m_shared(shared) {}

    void onDone(uint32_t downRate, uint32_t upRate, int firewalled, const ZVNetAddr& internalAddress,
                const ZVNetAddr& externalAddress, uint16_t port, ZVStuntType stuntType, ZVNatType natType,
                bool portPreserved, bool hairpin, uint16_t natPort, uint32_t natAddress,
                const ZVProfileTestResults& results, const char* proxyAgent) override;

private:
    std::shared_ptr<ZVProfileRunnerShared> m_shared;
};
