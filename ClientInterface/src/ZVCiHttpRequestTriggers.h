#pragma once

#include <memory>

#include "ZVHttpRequestTriggers.h"

class ZVCiHttpRequestListener;

// The triggers of a ZVCi::httpRequest_getUrl fetch: at its close the body
// and outcome go to the caller's listener, which these triggers own.
class ZVCiHttpRequestTriggers : public ZVHttpRequestTriggers {
public:
    explicit ZVCiHttpRequestTriggers(ZVCiHttpRequestListener* listener);
    ~ZVCiHttpRequestTriggers() override;
    void runHeaderTrigger(ZVHttpRequest* request, const char* name, const char* value) override;
    void runCloseTrigger(ZVHttpRequest* request, ZVResult result) override;

private:
    std::unique_ptr<ZVCiHttpRequestListener> m_listener;
};
