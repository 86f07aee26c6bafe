#pragma once

#include "ZVBuf.h"
#include "ZVPeerTypeMap.h"

// What a destroy posted without waiting ended its transfer with, handed to
// its answer on the core thread.
struct ZVDestroyedTransfer {
    // False: the id named no transfer when the destroy ran (its creation
    // failed, or the stop took it first); the rest is then empty.
    bool known = false;
    ZVPeerTypeMap raw;
    ZVPeerTypeMap valid;
    ZVBuf log;
};
