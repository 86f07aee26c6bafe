#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVPieceInformation.h"
#include "ZVPieceSlots.h"

class ZVDownload;
class ZVFileLayout;
class ZVStorage;
class ZVPieceStrategy;
class ZVSwarmTransfer;

// The request bookkeeping of one transfer's download: how many peers have
// each piece, which pieces are complete, and what of each piece in progress
// has been asked for and has arrived. The current piece strategy reads it to
// decide what to ask a peer for next. Core thread only.
class ZVPieceManager {
public:
    typedef std::map<uint32_t, ZVPieceInformation> Pieces;
    typedef std::list<boost::shared_ptr<ZVRequest> > RequestList;

    ZVPieceManager(ZVFileLayout& layout, uint32_t window, uint32_t denominator);
    // A copy counts nothing at a storage (see countInFlight).
    ZVPieceManager(const ZVPieceManager& other) = default;

    bool isLiveStream() const;
    void setSequential(bool on);
    bool isSequential() const { return m_sequential; }
    void setSequentialStartPiece(uint32_t piece) { m_sequentialStart = piece; }
    uint32_t getSequentialStartPiece() const { return m_sequentialStart; }
    uint32_t getWindow() const { return m_window; }
    void setDenom(uint32_t d);
    uint32_t getDenom() const { return m_denominator; }

    // Empties out, then lets the current strategy fill it for the download.
    void generateRequests(ZVDownload& download, RequestList& out, bool bursting);
    // growLimit: pieces below it are tracked before the strategy runs.
    void generateRequests(ZVDownload& download, RequestList& out, bool bursting, uint32_t growLimit);
    boost::shared_ptr<ZVRequest> nextRequest(uint32_t piece, uint32_t size, bool proportional,
                                             const RequestList& pending) const;
    void startedRequest(const ZVRequest& r);
    void receivedBlock(const ZVRequest& r);
    void lostRequest(const ZVRequest& r);
    void lostRequests(const RequestList& requests);
    void pieceCompleted(uint32_t p);
    void pieceCheckFailed(uint32_t p);
    bool isPieceComplete(uint32_t p) const { return m_completed.count(p) > 0; }
    bool isComplete() const;

    void addHave(uint32_t p);
    void removeHave(uint32_t p);
    void removeHave(const boost::dynamic_bitset<>& have);
    void replaceHave(const boost::dynamic_bitset<>& oldHave, const boost::dynamic_bitset<>& newHave);
    uint32_t haveCount(uint32_t p) const { return m_haveCounts.value(p); }
    std::size_t heldHaveCounts() const { return m_haveCounts.held(); }
    bool isInterested(const boost::dynamic_bitset<>& have) const;
    // Thousandths of the pieces from the low mark up that some peer has;
    // 1000 only when every piece of a transfer of final size is on a peer.
    uint32_t getAmountAvailableOnPeers() const;
    uint32_t getNumAbsent() const;
    bool shouldBurstPiece(uint32_t from, uint32_t bytes) const;
    void forgetBelow(uint32_t idx);
    void growPieces(uint32_t n);
    // The random delay before a live piece is fetched from a content source,
    // in the unit of the transfer's request delay; all ones while the piece
    // is unpublished or complete.
    uint64_t getDBlock(uint32_t piece, ZVSwarmTransfer& torrent);
    uint64_t getDBlock(uint32_t piece, uint32_t publishedPiece, int64_t requestDelay);

    ZVFileLayout& getLayout() const { return m_layout; }
    Pieces& getPieces() { return m_pieces; }
    const Pieces& getPieces() const { return m_pieces; }
    ZVPieceInformation* findPiece(uint32_t p);
    uint32_t getLowMark() const { return m_lowMark; }
    const std::set<uint32_t>& getCompleted() const { return m_completed; }
    // The tracked pieces asked for nothing (a bit each), and those begun
    // whose bytes have not all arrived: what a request round looks at,
    // kept beside the pieces so a round need not visit every one.
    const boost::dynamic_bitset<>& getUnrequested() const { return m_unrequested; }
    const std::set<uint32_t>& getBegun() const { return m_begun; }

    // The pieces with blocks asked for go into storage's count of pieces
    // in flight across transfers, and a new piece begins only when it has
    // room (null: counted nowhere, what was counted leaves).
    void countInFlight(ZVStorage* storage);
    // Whether pieces of `bytes` more may begin being fetched now (the
    // strategy asks before it begins one; a piece with blocks asked for goes
    // on without asking).
    bool mayBeginPieces(unsigned long long bytes);
    bool isFetching(uint32_t p) const { return p < m_fetching.size() && m_fetching[p]; }
    // Bytes of this transfer's pieces with blocks asked for now.
    unsigned long long getFetchingBytes() const { return m_fetchingBytes; }

private:
    // The storage a manager counts its pieces at; copies of the manager
    // count nowhere.
    struct FlightLink {
        ZVStorage* storage = nullptr;
        FlightLink() = default;
        FlightLink(const FlightLink&) {}
        FlightLink& operator=(const FlightLink&) { return *this; }
    };
    void setFetching(uint32_t p, const ZVPieceInformation& info, bool on);

    // Files the piece under the index after a change of its requests;
    // fulfilledChanged: its arrived bytes changed too.
    void track(uint32_t p, const ZVPieceInformation& info, bool fulfilledChanged);
    void untrack(uint32_t p);

    ZVFileLayout& m_layout;
    Pieces m_pieces;
    std::set<uint32_t> m_completed;
    // The same pieces as m_completed, for lookups in a peer's have map.
    boost::dynamic_bitset<> m_completedBits;
    ZVPieceSlots<uint32_t> m_haveCounts;
    uint32_t m_available;
    bool m_sequential;
    uint32_t m_sequentialStart;
    uint32_t m_window;
    boost::shared_ptr<ZVPieceStrategy> m_strategy;
    uint32_t m_denominator;
    uint32_t m_lowMark;
    // Indexes below it were tracked once; growing again starts here.
    uint32_t m_grown;
    boost::dynamic_bitset<> m_unrequested;
    // Tracked pieces whose every byte has arrived (awaiting their check).
    boost::dynamic_bitset<> m_arrived;
    std::set<uint32_t> m_begun;
    // Tracked pieces with blocks asked for now, and their bytes.
    boost::dynamic_bitset<> m_fetching;
    unsigned long long m_fetchingBytes = 0;
    FlightLink m_flight;
};
