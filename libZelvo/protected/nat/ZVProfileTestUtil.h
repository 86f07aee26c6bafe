#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVNetAddr.h"

class ZVHttpHandler;

// Below this many bytes a measured transfer says more about the request's
// set-up than about the link, so no rate is reported from it.
static const uint64_t ZV_PROFILE_MIN_RATE_BYTES = 16 * 1024;

// Bytes per second of bytes moved in elapsedMs (0 ms counts as 1 ms),
// saturated at the largest u32. False when too little was moved to tell.
bool ZVProfileTest_rate(uint64_t bytes, uint32_t elapsedMs, uint32_t* rate);
// The "Proxy-agent" value the client's proxy tunnel recorded; empty when none.
std::string ZVProfileTest_proxyAgent(const ZVHttpHandler& handler);

// Gives a bandwidth test's listener (null: nobody asks any more) its one
// outcome: the rate, the address we measured from and the proxy's agent.
template <class Listener>
void ZVProfileTest_tell(const boost::shared_ptr<Listener>& listener, bool ok, uint32_t rate, const ZVNetAddr& local,
                        const ZVHttpHandler& handler)
{
    if (!listener)
        return;
    if (ok)
        listener->onSuccess(rate, local, ZVProfileTest_proxyAgent(handler));
    else
        listener->onFailure();
}
