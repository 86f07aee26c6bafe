#pragma once

#include "ZVConnectivityTestRunner.h"

class ZVCi;

// Hears the engine's reachability check and posts its one outcome as
// ZV_XMPP_CONNECTIVITYRESULT (engine thread).
class ZVCiConnectivityTestRunnerListener : public ZVConnectivityTestRunnerListener {
public:
    explicit ZVCiConnectivityTestRunnerListener(ZVCi& ci) : m_ci(ci) {}
    void onResult(bool reachable) override;
    void onFailure() override;

private:
    ZVCi& m_ci;
};
