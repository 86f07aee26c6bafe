#pragma once

#include "ZVPieceStrategy.h"

// Rarest first for ordinary transfers, after finishing what the peer already
// works on and the pieces of the sequential window; endgame duplicates the
// last few pieces' requests across peers.
class ZVSwarmPieceStrategy : public ZVPieceStrategy {
public:
    void generateRequests(ZVPieceManager& pm, ZVDownload& download, RequestList& out, bool bursting) override;
    static bool shouldDoEndgame(const ZVPieceManager& pm, unsigned int peers);
};
