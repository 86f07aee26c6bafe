/*
 * Holds one process-wide switch, atomic so threads can share it.
 */
#include "ZVPeerConnAttempt.h"

#include <atomic>

namespace {
std::atomic<bool> g_tryLowPorts(false);
}

void ZVPeerConnAttempt_setTryLowPorts(bool on)
{
    g_tryLowPorts = on;
}

bool ZVPeerConnAttempt_getTryLowPorts()
{
    return g_tryLowPorts;
}
