/*
 * Picks the block requests to send to one peer, with a different walk over the missing pieces for
 * a new, a slow and a fast peer. Each walk first asks requestBudget how many requests the peer
 * still has room for, then starts at the first missing piece from the sequential start, goes up,
 * and turns to the pieces below with what is left. Chosen requests are appended to the caller's
 * list, which is also passed back into the piece lookups, so later picks take earlier ones into
 * account. The count left is handed from step to step, and a walk ends once it reaches 0.
 */
#include "ZVPieceStrategy.h"

#include <algorithm>

#include "ZVDownload.h"
#include "ZVDownloader.h"
#include "ZVLog.h"
#include "ZVPieceInformation.h"
#include "ZVPieceManager.h"

unsigned int ZVPieceStrategy::requestBudget(ZVDownload& d, const RequestList& out)
{
    const std::size_t used = d.getRequests().size() + out.size();
    const unsigned int max = d.maxOutstandingRequests();
    // Comparing before subtracting keeps the unsigned result from wrapping when the peer is over
    // its limit. With a limit of 8, 3 requests outstanding and 2 in out, 3 are left.
    return used >= max ? 0 : static_cast<unsigned int>(max - used);
}

boost::shared_ptr<ZVRequest> ZVPieceStrategy::nextRequestForPeer(const ZVPieceInformation& info, const RequestList& own,
                                                                const RequestList& out, unsigned int size,
                                                                bool proportional)
{
    // Holds only this peer's requests for this piece, outstanding or just chosen. What other peers
    // were asked for is not in it, which lets a fast peer duplicate their blocks.
    RequestList taken;
    for (const boost::shared_ptr<ZVRequest>& r : own)
        if (r->m_piece == info.m_piece)
            taken.push_back(r);
    for (const boost::shared_ptr<ZVRequest>& r : out)
        if (r->m_piece == info.m_piece)
            taken.push_back(r);
    return info.nextRequest(size, proportional, taken);
}

// Returns the count still left after filling, not the number of requests added.
unsigned int ZVPieceStrategy::fillFromPiece(const ZVPieceInformation& info, RequestList& out, unsigned int size,
                                            unsigned int count, bool proportional)
{
    if (count == 0) {
        ZVLOG_ERROR("fillFromPiece called with 0 requests");
        return 0;
    }
    return info.fillGaps(size, proportional, out, count);
}

namespace {

typedef ZVPieceManager::Pieces Pieces;

// The first missing piece at or after the sequential start.
Pieces::iterator strategyFirstMissing(ZVPieceManager& pm)
{
    // Gives end() when nothing is missing from the start onwards, so callers check before
    // dereferencing.
    return pm.getPieces().lower_bound(pm.getSequentialStartPiece());
}

// Fills the peer's pieces from `from` upwards, each as far as it has gaps;
// count left.
unsigned int strategyFillForward(Pieces& pieces, Pieces::iterator from, ZVDownload& d,
                                 ZVPieceStrategy::RequestList& out, unsigned int size, bool proportional,
                                 unsigned int count)
{
    for (Pieces::iterator it = from; it != pieces.end() && count > 0; ++it)
        if (d.has(it->first))
            count = it->second.fillGaps(size, proportional, out, count);
    return count;
}

// Then the peer's pieces below `from`, nearest first, while budget is left.
void strategyFillBackward(Pieces& pieces, Pieces::iterator from, ZVDownload& d, ZVPieceStrategy::RequestList& out,
                          unsigned int size, bool proportional, unsigned int count)
{
    // Steps back before reading, so `from` itself is left out and may be end().
    for (Pieces::iterator back = from; count > 0 && back != pieces.begin();) {
        --back;
        if (d.has(back->first))
            count = back->second.fillGaps(size, proportional, out, count);
    }
}

}  // namespace

// Spreads requests out, at most one per piece visited in each direction, so some budget can remain
// unused.
void ZVPieceStrategy::newPeerRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, unsigned int size,
                                      bool proportional)
{
    unsigned int count = requestBudget(d, out);
    if (count == 0)
        return;
    Pieces& pieces = pm.getPieces();
    const Pieces::iterator it0 = strategyFirstMissing(pm);
    // With 8 peers unchoked the stride is 4: after a request in piece 10 the next look is at 14.
    // The minimum of 1 makes the walk leave a piece it has just used.
    const unsigned int stride = std::max(1u, d.getDownloader().countUnchoked() / 2);
    for (Pieces::iterator it = it0; it != pieces.end() && count > 0;) {
        const uint32_t p = it->first;
        // A piece that yields no request moves the walk on by one only. The 64-bit sum cannot wrap
        // to a low index and restart the walk.
        uint64_t target = static_cast<uint64_t>(p) + 1;
        if (d.has(p) && !it->second.fullyRequested(out)) {
            boost::shared_ptr<ZVRequest> r = it->second.nextRequest(size, proportional, out);
            if (r) {
                out.push_back(r);
                --count;
                target = static_cast<uint64_t>(p) + stride;
            }
        }
        if (target > 0xFFFFFFFFu)
            break;
        it = pieces.lower_bound(static_cast<uint32_t>(target));
    }
    // Also covers an empty map, where stepping back from begin() would be invalid.
    if (count == 0 || it0 == pieces.begin())
        return;
    Pieces::iterator it = it0;
    --it;
    while (count > 0) {
        const uint32_t p = it->first;
        // Signed, so that a stride past piece 0 shows as negative.
        int64_t target = static_cast<int64_t>(p) - 1;
        if (d.has(p) && !it->second.fullyRequested(out)) {
            boost::shared_ptr<ZVRequest> r = it->second.nextRequest(size, proportional, out);
            if (r) {
                out.push_back(r);
                --count;
                target = static_cast<int64_t>(p) - stride;
            }
        }
        if (it == pieces.begin() || target < 0)
            return;
        // The highest missing piece at or below the target.
        Pieces::iterator next = pieces.upper_bound(static_cast<uint32_t>(target));
        // All remaining missing pieces lie above the target, so the downward walk is over.
        if (next == pieces.begin())
            return;
        it = --next;
    }
}

void ZVPieceStrategy::slowPeerRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, unsigned int size,
                                       bool proportional)
{
    unsigned int count = requestBudget(d, out);
    if (count == 0)
        return;
    Pieces& pieces = pm.getPieces();
    const Pieces::iterator it0 = strategyFirstMissing(pm);
    // A slow peer stays off the most urgent piece that still has a gap,
    // leaving it to a faster peer or the source; with nobody else unchoked
    // it would never be asked for, and a stream would wait on it for good.
    const RequestList none;
    Pieces::iterator it = it0;
    // Checked against an empty list, so requests already in out do not count here.
    while (it != pieces.end() && it->second.fullyRequested(none))
        ++it;
    if (it != pieces.end() && d.getDownloader().countUnchoked() > 1)
        ++it;
    count = strategyFillForward(pieces, it, d, out, size, proportional, count);
    // Starts below it0, not below `it`, so the piece left to others is not picked up again. If 10
    // and 11 are fully requested and 12 has a gap, the walks cover 13 upwards and 9 downwards.
    if (count > 0)
        strategyFillBackward(pieces, it0, d, out, size, proportional, count);
}

void ZVPieceStrategy::fastPeerRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, unsigned int size,
                                       bool proportional)
{
    unsigned int count = requestBudget(d, out);
    if (count == 0)
        return;
    Pieces& pieces = pm.getPieces();
    const Pieces::iterator it0 = strategyFirstMissing(pm);
    if (it0 != pieces.end() && d.has(it0->first)) {
        Pieces::iterator n = it0;
        ++n;
        // With piece 10 first, a next missing piece of 13 triggers the duplicate, 12 does so only
        // when more than half fulfilled, and 11 never does.
        if (n != pieces.end() && (static_cast<uint64_t>(n->first) > static_cast<uint64_t>(it0->first) + 2 ||
                                  (n->first == it0->first + 2 && n->second.fulfilled() > 0.5f))) {
            // The first piece lags behind the ones after it: this fast peer
            // duplicates it.
            boost::shared_ptr<ZVRequest> r = nextRequestForPeer(it0->second, d.getRequests(), out, size, proportional);
            if (r) {
                ZVLOG_DEBUG("Rerequesting %s", r->log().c_str());
                out.push_back(r);
                if (--count == 0)
                    return;
            }
        }
    }
    count = strategyFillForward(pieces, it0, d, out, size, proportional, count);
    if (count > 0)
        strategyFillBackward(pieces, it0, d, out, size, proportional, count);
}
