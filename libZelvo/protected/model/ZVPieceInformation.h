#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVRequest.h"

// Bookkeeping of one piece in progress: what has been asked of peers (with
// how many peers each request is outstanding at) and what has arrived. Core
// thread only.
class ZVPieceInformation {
public:
    typedef std::map<boost::shared_ptr<ZVRequest>, uint32_t, SZVRequestOrder> RequestCounts;
    typedef std::list<boost::shared_ptr<ZVRequest> > RequestList;

    static constexpr uint32_t NO_PIECE = 0xFFFFFFFFu;
    static constexpr uint32_t UNKNOWN = 0xFFFFFFFFu;
    static constexpr uint64_t NO_DELAY = ~0ULL;

    ZVPieceInformation();
    ZVPieceInformation(const ZVPieceInformation& other) = default;
    ZVPieceInformation& operator=(const ZVPieceInformation& other) = default;

    void startedRequest(const ZVRequest& r);
    void lostRequest(const ZVRequest& r);
    void receivedBlock(const ZVRequest& r);
    // Forgets what has arrived, as when the piece failed its check.
    void clearArrived();
    // Lookups by equality: the map's order ignores a proportional request's
    // denominator, so a plain find could match the wrong one.
    RequestCounts::iterator findOutstandingRequest(const ZVRequest& r);
    RequestCounts::iterator findFulfilledRequest(const ZVRequest& r);
    bool unrequested() const { return m_outstanding.empty() && m_fulfilled.empty(); }
    const RequestCounts& outstanding() const { return m_outstanding; }
    const RequestCounts& arrived() const { return m_fulfilled; }
    // The share of the piece that has arrived, 0..1.
    float fulfilled() const;
    // Every byte (or unit) of the piece has arrived.
    bool allArrived() const;
    // No byte (or unit) is left that is neither asked for, arrived nor pending.
    bool fullyRequested(const RequestList& pending) const;
    // The first gap of at most size bytes (units when proportional); when
    // there is none, the outstanding request held by the fewest peers; null
    // when everything is pending or has arrived.
    boost::shared_ptr<ZVRequest> nextRequest(uint32_t size, bool proportional, const RequestList& pending) const;
    // Appends the piece's gaps to out, first gap first and in requests of at
    // most size, until no gap is left or count runs out: the requests that
    // taking nextRequest while !fullyRequested would give. Returns the count
    // left.
    unsigned int fillGaps(uint32_t size, bool proportional, RequestList& out, unsigned int count) const;

    uint32_t m_piece;
    uint32_t m_length;
    uint32_t m_denominator;
    uint64_t m_delay;

private:
    typedef std::vector<std::pair<uint32_t, uint32_t> > Spans;
    enum class SpanState : uint8_t { stale, bytes, mixed };

    static RequestCounts::iterator findEqual(RequestCounts& map, const ZVRequest& r);
    boost::shared_ptr<ZVRequest> makeRequest(bool proportional, uint32_t start, uint32_t size, uint32_t limit) const;
    // The (begin, length) of every byte request outstanding, arrived or
    // pending for this piece, sorted; false when any is proportional.
    bool byteSpans(const RequestList& pending, Spans& spans) const;
    // The sorted spans of the outstanding and arrived requests, rebuilt only
    // after one of them changed: the picker asks every candidate piece at
    // every batch, far more often than a piece's requests change. False when
    // any is proportional.
    bool ownSpans() const;

    // Changed only through the calls above, so that the spans follow them.
    RequestCounts m_outstanding;
    RequestCounts m_fulfilled;
    mutable Spans m_spans;
    mutable SpanState m_spanState;
};
