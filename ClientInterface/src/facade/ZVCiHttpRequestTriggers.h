#pragma once

#include <atomic>
#include <memory>

#include "ZVHttpRequestTriggers.h"

class ZVCiHttpRequestListener;

// Hands the close of a facade GET to its listener, which it owns.
class ZVCiHttpRequestTriggers : public ZVHttpRequestTriggers {
public:
    explicit ZVCiHttpRequestTriggers(ZVCiHttpRequestListener* listener);
    ~ZVCiHttpRequestTriggers() override;
    void runHeaderTrigger(ZVHttpRequest*, const char*, const char*) override {}
    void runCloseTrigger(ZVHttpRequest* request, ZVResult result) override;
    // For an exchange that failed before it started (no close ran): the
    // listener still hears of it, once.
    void reportUnstarted(ZVResult result);

private:
    std::unique_ptr<ZVCiHttpRequestListener> m_listener;
    std::atomic<bool> m_reported;
};
