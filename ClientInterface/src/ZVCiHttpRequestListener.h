#pragma once

#include "ZVByteRange.h"
#include "ZVResult.h"

// How ZVCi::httpRequest_getUrl reports: once, with the body (empty when
// none arrived) and the outcome, on the facade's HTTP network thread.
class ZVCiHttpRequestListener {
public:
    virtual ~ZVCiHttpRequestListener() {}
    virtual void onResult(const ZVByteRange&, ZVResult) {}
};
