#pragma once

#include <boost/dynamic_bitset.hpp>

#include "ZVPieceStrategy.h"

// Rarest first for ordinary transfers, after finishing what the peer already
// works on and the pieces of the sequential window; endgame duplicates the
// last few pieces' requests across peers.
class ZVSwarmPieceStrategy : public ZVPieceStrategy {
public:
    void generateRequests(ZVPieceManager& pm, ZVDownload& download, RequestList& out, bool bursting) override;
    static bool shouldDoEndgame(const ZVPieceManager& pm, unsigned int peers);
    // The picking of generateRequests for a peer that has `have`, holds the
    // requests `own` and is one of `unchoked` peers unchoking us: appends at
    // most count requests of size bytes to out.
    static void pick(ZVPieceManager& pm, const boost::dynamic_bitset<>& have, const RequestList& own,
                     unsigned int unchoked, unsigned int size, unsigned int count, RequestList& out);
};
