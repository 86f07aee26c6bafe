#pragma once

#include <vector>

#include "ZVPeerRates.h"

// What the engine's core thread alone can read of a transfer (its
// connections), read there for a caller that must not wait for it.
struct ZVTransferFigures {
    unsigned int id = 0;
    ZVPeerRates peerRates;
    bool beingStreamed = false;
};

typedef std::vector<ZVTransferFigures> ZVTransferFiguresList;
