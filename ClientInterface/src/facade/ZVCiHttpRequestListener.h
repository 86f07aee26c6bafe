#pragma once

#include "ZVByteRange.h"
#include "ZVResult.h"

// What a fetch started by ZVCi::httpRequest_getUrl reports to, once, on the
// facade's HTTP network thread when the exchange ends: the answer's body
// (empty when none arrived, or when it grew past the fetch's cap) and the
// outcome. The body is valid during the call only. Owned by the fetch and
// destroyed with it, on that thread or the main thread.
class ZVCiHttpRequestListener {
public:
    virtual ~ZVCiHttpRequestListener() {}
    virtual void onResult(const ZVByteRange& /*body*/, ZVResult /*result*/) {}
};
