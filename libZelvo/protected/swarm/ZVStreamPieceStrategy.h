#pragma once

#include "ZVPieceStrategy.h"

// In-order picking for a transfer a local player reads while it downloads:
// pieces are spread in small blocks over the fast peers, so the next pieces
// complete first.
class ZVStreamPieceStrategy : public ZVPieceStrategy {
public:
    void generateRequests(ZVPieceManager& pm, ZVDownload& download, RequestList& out, bool bursting) override;
};
