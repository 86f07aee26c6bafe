#pragma once

#include <list>

#include <boost/shared_ptr.hpp>

#include "ZVRequest.h"

class ZVDownload;
class ZVPieceInformation;
class ZVPieceManager;

// Decides which blocks one peer is asked for next. Strategies keep no state:
// they read the piece manager and the peer's download and append requests.
class ZVPieceStrategy {
public:
    typedef std::list<boost::shared_ptr<ZVRequest> > RequestList;

    virtual ~ZVPieceStrategy() {}
    virtual void generateRequests(ZVPieceManager& pm, ZVDownload& download, RequestList& out, bool bursting) = 0;

    // Appends requests of one piece until it has no gap or count runs out;
    // returns the count left.
    static unsigned int fillFromPiece(const ZVPieceInformation& info, RequestList& out, unsigned int size,
                                      unsigned int count, bool proportional);
    // The three pacing rules of in-order picking, by how fast the peer is.
    static void newPeerRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, unsigned int size,
                                bool proportional);
    static void slowPeerRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, unsigned int size,
                                 bool proportional);
    static void fastPeerRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, unsigned int size,
                                 bool proportional);
    // How many more requests the download may send now.
    static unsigned int requestBudget(ZVDownload& d, const RequestList& out);
    // The piece's next request that this peer does not hold already: a gap,
    // or a copy of a request outstanding only at other peers. The copies of
    // the last pieces would otherwise include the peer's own requests, which
    // the download discards, leaving its pipeline short where it matters.
    // `own`: the requests outstanding at the peer.
    static boost::shared_ptr<ZVRequest> nextRequestForPeer(const ZVPieceInformation& info, const RequestList& own,
                                                           const RequestList& out, unsigned int size,
                                                           bool proportional);
};
