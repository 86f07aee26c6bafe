#pragma once

#include <cstdint>
#include <string>

#include "ZVResult.h"

// What a proxy tunnel tells its owner besides the channel events: the
// proxy's self-description, and a refusal of the tunnel.
class ZVProxyChanListener {
public:
    virtual ~ZVProxyChanListener();
    virtual void onProxyAgentDiscovered(const std::string& agent) = 0;
    // 407 -> ZV_PROXYERR_AUTHTYPE, 502 -> ZV_PROXYERR_MISCONFIGURED, any
    // other status -> ZV_PROXYERR_GENERIC.
    virtual void onHttpError(uint32_t status, ZVResult code) = 0;
};
