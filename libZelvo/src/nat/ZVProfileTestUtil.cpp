/*
 * Helpers shared by the profile probes: a transfer rate in bytes per second, and the Proxy-agent
 * response header.
 */
#include "ZVProfileTestUtil.h"

#include <limits>

#include "ZVHttpHandler.h"
#include "ZVHttpResponseHeader.h"

bool ZVProfileTest_rate(uint64_t bytes, uint32_t elapsedMs, uint32_t* rate)
{
    if (bytes < ZV_PROFILE_MIN_RATE_BYTES)
        return false;
    // Zero elapsed time counts as 1 ms to avoid dividing by zero; 500000 bytes in 2000 ms work out
    // at 250000.
    const uint64_t ms = elapsedMs == 0 ? 1 : elapsedMs;
    const uint64_t max = std::numeric_limits<uint32_t>::max();
    // bytes * 1000 cannot overflow before bytes reaches 1.8e16.
    const uint64_t perSecond = bytes > max * 1000 ? max : bytes * 1000 / ms;
    *rate = static_cast<uint32_t>(perSecond > max ? max : perSecond);
    return true;
}

std::string ZVProfileTest_proxyAgent(const ZVHttpHandler& handler)
{
    return handler.m_responseHeader ? handler.m_responseHeader->get("Proxy-agent") : std::string();
}
