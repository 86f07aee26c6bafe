/*
 * Picks the next requests that one download should make for a live stream. generateRequests grows
 * the piece map up to the published piece, then takes one of two paths: a CDN download walks the
 * pieces in tiers of urgency, while a peer download filters what the speed-based pickers offer.
 * Both paths append to the caller's list and also check it, so requests gathered earlier in the
 * same call count as already made. In both, a piece without known size information is asked for
 * whole.
 */
#include "ZVLiveStreamStrategy.h"

#include <algorithm>

#include "ZVDownload.h"
#include "ZVDownloader.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVPieceInformation.h"
#include "ZVPieceManager.h"
#include "ZVPropBlock.h"
#include "ZVRuntime.h"
#include "ZVSwarmTransfer.h"

namespace {

// Marks the absence of a piece. It is the largest unsigned value, so it has to be tested before 1
// is added, or the sum wraps to 0.
const unsigned int LIVE_NO_PIECE = 0xFFFFFFFFu;
// Proportional units of one source request while the piece's size is known.
const unsigned int LIVE_CDN_UNITS = 3;

typedef ZVPieceManager::Pieces Pieces;

// Looks in two places because a request gathered in this call sits in out and need not be among
// the download's own requests yet.
bool liveOutstanding(ZVDownload& d, const ZVRequest& r, const ZVPieceStrategy::RequestList& out)
{
    if (d.findRequest(r) != d.getRequests().end())
        return true;
    for (const boost::shared_ptr<ZVRequest>& o : out)
        if (*o == r)
            return true;
    return false;
}

}  // namespace

void ZVLiveStreamStrategy::generateRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, bool bursting)
{
    if (dynamic_cast<ZVLiveStreamLayout*>(&pm.getLayout()) == nullptr) {
        ZVLOG_OBJ_ERROR(this, "ZVStreamPieceStrategy only works with ZVLiveStreamLayout");
        return;
    }
    // publishedPiece is an index and growPieces takes a count: with piece 9 published the map
    // grows to 10 pieces.
    const unsigned int published = d.getDownloader().getTorrent().publishedPiece();
    if (published != LIVE_NO_PIECE)
        pm.growPieces(published + 1);
    if (d.forCDN()) {
        cdnRequests(pm, d, out, bursting);
        ZVLOG_OBJ_DEBUG(this, "requesting %u from a cdn", static_cast<unsigned int>(out.size()));
    } else {
        swarmRequests(pm, d, out);
        ZVLOG_OBJ_DEBUG(this, "requesting %u from a peer", static_cast<unsigned int>(out.size()));
    }
    for (const boost::shared_ptr<ZVRequest>& r : out)
        ZVLOG_OBJ_DEBUG(this, "requesting %s", r->log().c_str());
}

void ZVLiveStreamStrategy::swarmRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out)
{
    // The pickers fill a separate list so that their choices can still be replaced below before
    // they reach the caller. A speed outside 0 to 2 leaves it empty and nothing is asked for.
    RequestList picked;
    switch (d.runningSpeed()) {
    case 0: newPeerRequests(pm, d, picked, 1, true); break;
    case 1: slowPeerRequests(pm, d, picked, 1, true); break;
    case 2: fastPeerRequests(pm, d, picked, 3, true); break;
    default: break;
    }
    // A part of a piece whose size is unknown cannot be placed when it
    // comes (a peer refuses to answer it, or its answer is dropped): such a
    // piece is asked for whole, once.
    for (const boost::shared_ptr<ZVRequest>& r : picked) {
        if (pm.getLayout().havePieceInfo(r->m_piece)) {
            out.push_back(r);
            continue;
        }
        // The floor of 1 keeps denominator - 1 from wrapping when getDenom gives 0. With 16 units
        // the request covers units 0 to 15. Several picks inside one such piece collapse into a
        // single request, as the first is found in out.
        const unsigned int denominator = std::max(1u, pm.getDenom());
        const ZVPropBlock whole(r->m_piece, denominator, 0, denominator - 1);
        if (!liveOutstanding(d, whole, out))
            out.push_back(boost::shared_ptr<ZVRequest>(whole.newCopy()));
    }
}

// Appends at most one request for the piece, and the result tells the caller how to move on.
// CDN_NONE means out was left as it was, so out.back() is the new request only after one of the
// other results.
ZVLiveStreamStrategy::CdnResult ZVLiveStreamStrategy::requestFromCdn(ZVPieceManager& pm, ZVDownload& d,
                                                                     unsigned int piece, unsigned int units,
                                                                     RequestList& out)
{
    if (pm.getLayout().havePieceInfo(piece)) {
        boost::shared_ptr<ZVRequest> r = pm.nextRequest(piece, units, true, out);
        if (!r || liveOutstanding(d, *r, out))
            return CDN_NONE;
        out.push_back(r);
        return CDN_BLOCK;
    }
    const unsigned int denominator = std::max(1u, pm.getDenom());
    boost::shared_ptr<ZVRequest> whole(new ZVPropBlock(piece, denominator, 0, denominator - 1));
    if (liveOutstanding(d, *whole, out))
        return CDN_NONE;
    out.push_back(whole);
    return CDN_WHOLE_PIECE;
}

// The dead tier walks with its own iterator and ends the call on its first request. The emergency,
// urgent and published tiers share one iterator, so a piece passed in one is not visited by the
// next. Pieces before the start come last, and only in a burst.
void ZVLiveStreamStrategy::cdnRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, bool bursting)
{
    ZVSwarmTransfer& t = d.getDownloader().getTorrent();
    unsigned int published = LIVE_NO_PIECE, urgent = LIVE_NO_PIECE, emergency = LIVE_NO_PIECE,
                 dead = LIVE_NO_PIECE;
    t.indexCategories(&published, &urgent, &emergency, &dead);
    Pieces& pieces = pm.getPieces();
    Pieces::iterator it = pieces.lower_bound(pm.getSequentialStartPiece());
    ZVLOG_DEBUG("published = %u, urgent = %u, emergency = %u, dead = %u, first incomplete = %u", published, urgent,
                emergency, dead, it == pieces.end() ? LIVE_NO_PIECE : it->first);
    if (published == LIVE_NO_PIECE)
        return;
    const unsigned int denominator = std::max(1u, pm.getDenom());
    // Only blocks are charged to this budget. A whole piece ends the call instead, however much is
    // left.
    unsigned int count = requestBudget(d, out);

    if (dead != LIVE_NO_PIECE && it != pieces.end()) {
        // The floor of 1 guards the division below against a piece rate of 0.
        const int64_t rate = static_cast<int64_t>(std::max<uint64_t>(1, t.getPieceRate()));
        // Half the service delay, counted in pieces, past the start piece. With the start at 100
        // and a delay worth 10 pieces, late is 105: fully requested pieces 100 to 104 are skipped,
        // while from 105 up to dead even a fully requested piece is tried.
        const uint64_t late = static_cast<uint64_t>(it->first) + static_cast<uint64_t>(t.getServiceDelay() / rate / 2);
        for (Pieces::iterator p = it; p != pieces.end() && p->first <= dead; ++p) {
            if (p->second.fullyRequested(out) && p->first < late)
                continue;
            // One dead request takes the whole call: the function returns before the budget or the
            // later tiers are used. Outside a burst the download is also told which request it
            // was.
            if (requestFromCdn(pm, d, p->first, denominator, out) != CDN_NONE) {
                if (!bursting)
                    d.deadRequest(*out.back());
                return;
            }
        }
    }

    // Each tier walks on from where the one before stopped. One step asks for
    // the piece at it: a block spends the budget and stays on the piece, a
    // piece with nothing left to ask moves the walk on, and a whole piece
    // ends the call (false).
    const auto ask = [&](unsigned int units) {
        const CdnResult r = requestFromCdn(pm, d, it->first, units, out);
        if (r == CDN_BLOCK)
            --count;
        else if (r == CDN_NONE)
            ++it;
        return r != CDN_WHOLE_PIECE;
    };
    // Here a request asks for all units of the piece at once. Unlike the urgent tier, this one
    // does not skip fully requested pieces itself but leaves it to requestFromCdn to say that
    // nothing is left.
    while (it != pieces.end() && it->first <= emergency && count > 0) {
        if (!ask(denominator))
            return;
    }
    while (it != pieces.end() && it->first <= urgent && count > 0) {
        if (it->second.fullyRequested(out))
            ++it;
        else if (!ask(LIVE_CDN_UNITS))
            return;
    }
    // PR_Now counts microseconds, so the skew, piece rate, start time and delay used here have to
    // be in microseconds too.
    const int64_t now = PR_Now() + t.getLiveTimeSkew();
    while (it != pieces.end() && it->first <= published && count > 0) {
        const uint64_t delay = pm.getDBlock(it->first, t);
        // The moment from which this download may ask for the piece. Piece 30 at a rate of 1000000
        // with a delay of 500000 is due 30500000 after the stream's start. Until then, or with no
        // delay known, the walk passes it by.
        const int64_t due = static_cast<int64_t>(it->first) * static_cast<int64_t>(t.getPieceRate()) +
                            t.getLiveStartTime() + static_cast<int64_t>(delay);
        if (delay == ZVPieceInformation::NO_DELAY || due > now || it->second.fullyRequested(out))
            ++it;
        else if (!ask(LIVE_CDN_UNITS))
            return;
    }
    if (count == 0 || !bursting)
        return;
    Pieces::iterator back = pieces.lower_bound(pm.getSequentialStartPiece());
    // back is the exclusive end of what is left to fill, so the candidate is the piece before it.
    // After a block back stays put and the same piece is tried again; otherwise it moves down
    // until the first piece has been handled.
    while (count > 0 && back != pieces.begin()) {
        Pieces::iterator p = back;
        --p;
        if (p->second.fullyRequested(out)) {
            back = p;
            continue;
        }
        const CdnResult r = requestFromCdn(pm, d, p->first, LIVE_CDN_UNITS, out);
        if (r == CDN_WHOLE_PIECE)
            return;
        if (r == CDN_BLOCK)
            --count;
        else
            back = p;
    }
}
