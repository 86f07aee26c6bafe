#pragma once

#include "ZVPieceStrategy.h"

// Piece picking for a live stream. Swarm peers are asked for small
// proportional blocks in playing order; a live HTTP source is asked only for
// what the swarm is unlikely to deliver in time: pieces near their
// publication deadlines, and fresh pieces once their random per-piece delay
// has passed, so that the viewers of one stream do not all fetch the same
// piece from the source at the moment it appears.
class ZVLiveStreamStrategy : public ZVPieceStrategy {
public:
    // What one requestFromCdn call did.
    enum CdnResult { CDN_NONE = 0, CDN_BLOCK = 1, CDN_WHOLE_PIECE = 2 };

    void generateRequests(ZVPieceManager& pm, ZVDownload& download, RequestList& out, bool bursting) override;

    static void cdnRequests(ZVPieceManager& pm, ZVDownload& download, RequestList& out, bool bursting);
    static void swarmRequests(ZVPieceManager& pm, ZVDownload& download, RequestList& out);
    // Appends one request of `units` units of the piece, or the whole piece
    // while its size is unknown.
    static CdnResult requestFromCdn(ZVPieceManager& pm, ZVDownload& download, unsigned int piece, unsigned int units,
                                    RequestList& out);
};
