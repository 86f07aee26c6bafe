/*
 * Walks a parsed reply and aborts at the first broken rule, so the fuzzer reports that input as a
 * crash.
 */
#pragma once

// What every parsed tracker reply promises its readers, whatever the bytes:
// checked by both reply fuzz targets.
#include <cstdlib>

#include "ZVTrackerResponse.h"

inline void zvCheckTrackerResponse(const ZVTrackerResponse& r)
{
    const ZVTrackerResponse::AddrList* lists[] = {&r.tcpPeers, &r.udpPeers};
    for (const ZVTrackerResponse::AddrList* l : lists)
        for (const ZVNetAddr& a : *l)
            if (a.port == 0 || a.address.is_unspecified() || !a.address.is_v4())
                abort();
    const ZVTrackerResponse::TimedPeerList* timed[] = {&r.stuntPeers, &r.stun2Peers};
    // No v4 test here, unlike the lists above; a secs of 32767 passes and 32768 aborts.
    for (const ZVTrackerResponse::TimedPeerList* l : timed)
        for (const ZVTrackerResponse::TimedPeer& t : *l)
            if (t.addr.port == 0 || t.addr.address.is_unspecified() || t.secs > 0x7FFF)
                abort();
    if (r.failureReason) {
        if (r.success || r.failureReason->size() > ZVTrackerResponse::MAX_FAILURE_TEXT)
            abort();
        // Without the cast, a byte such as 0xC3 is negative where char is signed and would count
        // as below 0x20.
        for (char c : *r.failureReason)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                abort();
    }
    if (!r.success && (r.interval != 0 || !r.tcpPeers.empty() || !r.udpPeers.empty() || r.timeNow))
        abort();
}
