#pragma once

#include <atomic>

#include "ZVHttpRequestTriggers.h"

// Watches the upgrade package's fetch: an answer that redirects (a
// Location header) may lead anywhere, and a package is taken only from the
// host the offer named. Written on the network thread, read by the
// upgrader after the outcome came through the facade's queue.
class ZVUpgraderTriggers : public ZVHttpRequestTriggers {
public:
    ZVUpgraderTriggers() : m_redirected(false) {}
    void runHeaderTrigger(ZVHttpRequest* request, const char* name, const char* value) override;
    bool redirected() const { return m_redirected.load(); }

private:
    std::atomic<bool> m_redirected;
};
