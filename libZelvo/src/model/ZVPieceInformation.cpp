/*
 * Keeps the account of one piece: which requests are on their way, how often each was made, which
 * have arrived, and what to ask for next. Two counted maps hold that state, and a request moves
 * from m_outstanding to m_fulfilled when its block is received. The coverage checks and the
 * request makers walk requests by rising start and look for the first gap. Byte requests take a
 * shorter way through m_spans, a sorted copy of both maps, so a method that changes which requests
 * the maps hold has to mark m_spanState stale.
 */
#include "ZVPieceInformation.h"

#include <algorithm>
#include <set>

#include "ZVBlock.h"
#include "ZVLog.h"
#include "ZVPropBlock.h"

namespace {

// Every request counts this much once it is pending or has arrived: more
// than any real number of peers, so it is never offered again.
const uint32_t PIECE_INFO_TAKEN = 9999;

}  // namespace

// Both totals start as UNKNOWN, and while they stay so nothing counts as arrived and nextRequest
// hands out nothing. The stale state makes the first ownSpans call build the spans.
ZVPieceInformation::ZVPieceInformation()
    : m_piece(NO_PIECE), m_length(UNKNOWN), m_denominator(UNKNOWN), m_delay(NO_DELAY), m_spanState(SpanState::stale)
{
}

// Scans with == instead of relying on the map's order, as the two can differ: the < of ZVPropBlock
// ignores the denominator while its == does not. Gives map.end() when nothing matches.
ZVPieceInformation::RequestCounts::iterator ZVPieceInformation::findEqual(RequestCounts& map, const ZVRequest& r)
{
    for (RequestCounts::iterator it = map.begin(); it != map.end(); ++it)
        if (*it->first == r)
            return it;
    return map.end();
}

ZVPieceInformation::RequestCounts::iterator ZVPieceInformation::findOutstandingRequest(const ZVRequest& r)
{
    return findEqual(m_outstanding, r);
}

ZVPieceInformation::RequestCounts::iterator ZVPieceInformation::findFulfilledRequest(const ZVRequest& r)
{
    return findEqual(m_fulfilled, r);
}

void ZVPieceInformation::startedRequest(const ZVRequest& r)
{
    m_spanState = SpanState::stale;
    RequestCounts::iterator it = findEqual(m_outstanding, r);
    // A repeat of an equal request raises the count; a new one is stored as a copy, so the map
    // never depends on the lifetime of r.
    if (it != m_outstanding.end())
        ++it->second;
    else
        m_outstanding[boost::shared_ptr<ZVRequest>(r.newCopy())] = 1;
}

void ZVPieceInformation::lostRequest(const ZVRequest& r)
{
    RequestCounts::iterator it = findEqual(m_outstanding, r);
    if (it == m_outstanding.end()) {
        ZVLOG_OBJ_ERROR(this, "removing a block that was not requested: %s", r.log().c_str());
        return;
    }
    // While other askings of the same block remain, the entry stays and the kept spans still hold;
    // only the last one changes the set of requests.
    if (--it->second == 0) {
        m_outstanding.erase(it);
        m_spanState = SpanState::stale;
    }
}

void ZVPieceInformation::receivedBlock(const ZVRequest& r)
{
    // Takes off one asking only, so further copies stay outstanding. A block that was never
    // requested is logged there and still recorded below. This call may erase the outstanding
    // entry, so r must not be kept alive by that entry alone, since it is read again afterwards.
    lostRequest(r);
    m_spanState = SpanState::stale;
    RequestCounts::iterator it = findEqual(m_fulfilled, r);
    if (it != m_fulfilled.end())
        ++it->second;
    else
        m_fulfilled[boost::shared_ptr<ZVRequest>(r.newCopy())] = 1;
}

void ZVPieceInformation::clearArrived()
{
    m_fulfilled.clear();
    m_spanState = SpanState::stale;
}

// True once the arrived requests cover the piece from 0 without a gap. The first request's kind
// decides whether bytes or units are counted. With a length of 100, blocks (0, 50) and (50, 50)
// bring end to 100 and pass; (0, 50) and (60, 40) fail, as 60 lies beyond 50.
bool ZVPieceInformation::allArrived() const
{
    if (m_fulfilled.empty())
        return false;
    const bool bytes = m_fulfilled.begin()->first->kind() == ZVRequest::Kind::bytes;
    const uint64_t total = bytes ? m_length : m_denominator;
    if (total == 0 || total == UNKNOWN)
        return false;
    uint64_t end = 0;
    for (const RequestCounts::value_type& e : m_fulfilled) {
        const std::pair<unsigned int, unsigned int> x = e.first->extent();
        if (x.first > end)
            return false;
        // The sum is made in 64 bits so that a start near the 32-bit limit cannot wrap, and max
        // keeps a short block inside a longer one from pulling end back.
        end = std::max(end, static_cast<uint64_t>(x.first) + x.second);
    }
    return end >= total;
}

float ZVPieceInformation::fulfilled() const
{
    if (m_fulfilled.empty())
        return 0.0f;
    const bool bytes = m_fulfilled.begin()->first->kind() == ZVRequest::Kind::bytes;
    const uint64_t total = bytes ? m_length : m_denominator;
    if (total == 0 || total == UNKNOWN)
        return 0.0f;
    uint64_t covered = 0;
    uint64_t end = 0;
    for (const RequestCounts::value_type& e : m_fulfilled) {
        const std::pair<unsigned int, unsigned int> x = e.first->extent();
        const uint64_t start = x.first;
        const uint64_t stop = start + x.second;
        // Overlap counts once. With a total of 100, (0, 40) adds 40 and (20, 40) adds only the 20
        // past end, which gives 0.6.
        if (start > end)
            covered += x.second;
        else if (stop > end)
            covered += stop - end;
        end = std::max(end, stop);
    }
    return static_cast<float>(covered) / static_cast<float>(total);
}

// Answers whether both maps hold byte blocks only, and rebuilds m_spans when stale. It writes the
// kept state although it is const, so even const calls from several threads need a lock around
// them.
bool ZVPieceInformation::ownSpans() const
{
    if (m_spanState != SpanState::stale)
        return m_spanState == SpanState::bytes;
    m_spans.clear();
    m_spans.reserve(m_outstanding.size() + m_fulfilled.size());
    // Set before the loop so that the early return leaves "mixed" behind, and later calls answer
    // false without another scan until a change marks the state stale.
    m_spanState = SpanState::mixed;
    for (const RequestCounts* map : {&m_outstanding, &m_fulfilled})
        for (const RequestCounts::value_type& e : *map) {
            const ZVBlock* b = e.first->asBlock();
            if (b == nullptr)
                return false;
            m_spans.emplace_back(b->m_begin, b->m_length);
        }
    std::sort(m_spans.begin(), m_spans.end());
    m_spanState = SpanState::bytes;
    return true;
}

// Joins the kept spans with the pending requests of this piece, in sorted order. After a false
// return spans may be half filled and must not be used.
bool ZVPieceInformation::byteSpans(const RequestList& pending, Spans& spans) const
{
    if (!ownSpans())
        return false;
    spans.assign(m_spans.begin(), m_spans.end());
    const std::size_t own = spans.size();
    for (const boost::shared_ptr<ZVRequest>& r : pending) {
        if (r->m_piece != m_piece)
            continue;
        const ZVBlock* b = r->asBlock();
        if (b == nullptr)
            return false;
        spans.emplace_back(b->m_begin, b->m_length);
    }
    // The kept part is already sorted, so only the new tail is sorted and then merged in.
    if (spans.size() != own) {
        std::sort(spans.begin() + static_cast<std::ptrdiff_t>(own), spans.end());
        std::inplace_merge(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(own), spans.end());
    }
    return true;
}

bool ZVPieceInformation::fullyRequested(const RequestList& pending) const
{
    // Asked of every candidate piece at every request round: byte requests
    // (all of a plain transfer's) are walked as sorted spans, without the
    // ordered set of shared requests the general case builds; with nothing
    // of this piece pending, the kept spans are walked without a copy.
    const auto covers = [this](const Spans& spans) {
        if (spans.empty())
            return false;
        uint64_t end = 0;
        for (const std::pair<uint32_t, uint32_t>& x : spans) {
            if (x.first > end)
                return false;
            end = std::max(end, static_cast<uint64_t>(x.first) + x.second);
        }
        return end >= m_length;
    };
    const bool ownPending = std::any_of(pending.begin(), pending.end(),
                                        [this](const boost::shared_ptr<ZVRequest>& r) { return r->m_piece == m_piece; });
    if (!ownPending && ownSpans())
        return covers(m_spans);
    Spans spans;
    if (ownPending && byteSpans(pending, spans))
        return covers(spans);
    // General case, reached when a request of another kind is among those held or pending. The set
    // orders them and drops a pending request that ties with one already there.
    std::set<boost::shared_ptr<ZVRequest>, SZVRequestOrder> all;
    for (const RequestCounts::value_type& e : m_outstanding)
        all.insert(e.first);
    for (const RequestCounts::value_type& e : m_fulfilled)
        all.insert(e.first);
    for (const boost::shared_ptr<ZVRequest>& r : pending)
        if (r->m_piece == m_piece)
            all.insert(r);
    if (all.empty())
        return false;
    const bool bytes = (*all.begin())->kind() == ZVRequest::Kind::bytes;
    const uint64_t total = bytes ? m_length : m_denominator;
    uint64_t end = 0;
    for (const boost::shared_ptr<ZVRequest>& r : all) {
        const std::pair<unsigned int, unsigned int> x = r->extent();
        if (x.first > end)
            return false;
        end = std::max(end, static_cast<uint64_t>(x.first) + x.second);
    }
    return end >= total;
}

// Needs size above 0 and start below limit, or the inclusive last unit would fall before the
// first. Start 10, size 5 and limit 12 give units 10 to 11, or a byte block at 10 of length 2.
boost::shared_ptr<ZVRequest> ZVPieceInformation::makeRequest(bool proportional, uint32_t start, uint32_t size,
                                                             uint32_t limit) const
{
    // limit is where the gap ends; the request never passes it.
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(start) + size, limit);
    if (proportional)
        return boost::shared_ptr<ZVRequest>(
            new ZVPropBlock(m_piece, m_denominator, start, static_cast<uint32_t>(stop) - 1));
    return boost::shared_ptr<ZVRequest>(new ZVBlock(m_piece, start, static_cast<uint32_t>(stop - start)));
}

// Prefers the first gap not yet requested. With no gap left it repeats the outstanding request
// asked for least often: with counts of 2 for (0, 16) and 1 for (16, 16) in a piece of 32, the
// second is returned. That result is the stored object itself, not a copy.
boost::shared_ptr<ZVRequest> ZVPieceInformation::nextRequest(uint32_t size, bool proportional,
                                                             const RequestList& pending) const
{
    const uint32_t total = proportional ? m_denominator : m_length;
    if (size == 0 || total == 0 || total == UNKNOWN)
        return boost::shared_ptr<ZVRequest>();
    // Works on a copy, so raising counts to PIECE_INFO_TAKEN leaves the real ones alone. Pending
    // and arrived requests stay in the walk to close gaps but can't become the candidate.
    RequestCounts counts(m_outstanding);
    for (const boost::shared_ptr<ZVRequest>& r : pending)
        if (r->m_piece == m_piece)
            counts[r] = PIECE_INFO_TAKEN;
    for (const RequestCounts::value_type& e : m_fulfilled)
        counts[e.first] = PIECE_INFO_TAKEN;
    if (counts.empty())
        return makeRequest(proportional, 0, size, total);
    uint64_t end = 0;
    uint32_t least = PIECE_INFO_TAKEN;
    boost::shared_ptr<ZVRequest> candidate;
    for (const RequestCounts::value_type& e : counts) {
        // A request of the other kind says nothing about this kind's units.
        if (proportional != (e.first->kind() == ZVRequest::Kind::proportional))
            continue;
        const std::pair<unsigned int, unsigned int> x = e.first->extent();
        if (x.first > end)
            return makeRequest(proportional, static_cast<uint32_t>(end), size, x.first);
        if (e.second < least) {
            candidate = e.first;
            least = e.second;
        }
        end = std::max(end, static_cast<uint64_t>(x.first) + x.second);
    }
    if (end < total)
        return makeRequest(proportional, static_cast<uint32_t>(end), size, total);
    if (least == PIECE_INFO_TAKEN)
        return boost::shared_ptr<ZVRequest>();
    return candidate;
}

// Appends up to count new requests to out and returns how many could not be placed. With length
// 100, size 30, a span (30, 30) and count 5, it adds (0, 30), (60, 30) and (90, 10) and returns 2.
unsigned int ZVPieceInformation::fillGaps(uint32_t size, bool proportional, RequestList& out,
                                          unsigned int count) const
{
    Spans spans;
    if (proportional || !byteSpans(out, spans)) {
        // The check comes before each nextRequest because that method would otherwise repeat an
        // outstanding request once no gap is left. Each new request joins out, so the next round
        // sees it as pending.
        while (count > 0 && !fullyRequested(out)) {
            boost::shared_ptr<ZVRequest> r = nextRequest(size, proportional, out);
            if (!r)
                break;
            out.push_back(r);
            --count;
        }
        return count;
    }
    // One walk over the sorted spans gives what a fresh nextRequest after
    // each appended request would: every request so far ends where the
    // next begins, so the walk goes on from there. Rebuilding the spans for
    // each of a piece's blocks made filling a piece quadratic in its blocks.
    if (size == 0 || m_length == 0 || m_length == UNKNOWN)
        return count;
    uint64_t end = 0;
    std::size_t i = 0;
    while (count > 0) {
        // Swallows every span that touches or overlaps the covered part; what stops the loop is
        // either a real gap or the end of the list.
        while (i < spans.size() && spans[i].first <= end) {
            end = std::max(end, static_cast<uint64_t>(spans[i].first) + spans[i].second);
            ++i;
        }
        const uint64_t limit = i < spans.size() ? spans[i].first : m_length;
        if (end >= limit)
            return count;  // past the last span and the piece's end: nothing left
        while (count > 0 && end < limit) {
            const uint64_t stop = std::min<uint64_t>(end + size, limit);
            out.push_back(boost::shared_ptr<ZVRequest>(
                new ZVBlock(m_piece, static_cast<uint32_t>(end), static_cast<uint32_t>(stop - end))));
            end = stop;
            --count;
        }
    }
    return count;
}
