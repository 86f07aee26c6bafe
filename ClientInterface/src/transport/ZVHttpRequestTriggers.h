#pragma once

#include "ZVResult.h"

class ZVHttpRequest;

// Owner callbacks of a ZVHttpRequest, run on the request's network thread
// while the exchange runs. The request owns its triggers.
class ZVHttpRequestTriggers {
public:
    virtual ~ZVHttpRequestTriggers();
    virtual void runHeaderTrigger(ZVHttpRequest* request, const char* name, const char* value);
    virtual void runBodyTrigger(ZVHttpRequest* request, unsigned length);
    virtual void runCloseTrigger(ZVHttpRequest* request, ZVResult result);
};
