/*
 * Keeps the state of a download's pieces and supplies the strategy that picks requests. Unfinished
 * pieces live in m_pieces and move to m_completed and m_completedBits when done. track() and
 * untrack() keep the derived sets and the bytes in flight in step with them, so a change to a
 * piece's requests or blocks has to be followed by one of them. Peers' haves are counted per piece
 * in m_haveCounts, and m_available is the number of pieces with at least one holder. What lies
 * below m_lowMark is forgotten.
 */
#include "ZVPieceManager.h"

#include <algorithm>

#include "ZVDownload.h"
#include "ZVDownloader.h"
#include "ZVFileLayout.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLiveStreamStrategy.h"
#include "ZVLog.h"
#include "ZVRand.h"
#include "ZVStorage.h"
#include "ZVStreamPieceStrategy.h"
#include "ZVSwarmPieceStrategy.h"
#include "ZVSwarmTransfer.h"

ZVPieceManager::ZVPieceManager(ZVFileLayout& layout, uint32_t window, uint32_t denominator)
    : m_layout(layout), m_available(0), m_sequential(false), m_sequentialStart(0), m_window(window),
      m_denominator(denominator), m_lowMark(0), m_grown(0)
{
    // The highest index plus one is the number of pieces. A layout without an index yet starts
    // with no pieces, and later calls to growPieces() add them.
    const uint32_t high = m_layout.highIndex();
    if (high != ZVFileLayout::NOT_FOUND)
        growPieces(high + 1);
    if (isLiveStream())
        m_strategy.reset(new ZVLiveStreamStrategy());
    else
        m_strategy.reset(new ZVSwarmPieceStrategy());
}

bool ZVPieceManager::isLiveStream() const
{
    return dynamic_cast<const ZVLiveStreamLayout*>(&m_layout) != nullptr;
}

void ZVPieceManager::setSequential(bool on)
{
    if (on == m_sequential)
        return;
    // Kept for a live stream too, whose strategy stays the same, because shouldBurstPiece() reads
    // the flag.
    m_sequential = on;
    if (isLiveStream())
        return;
    if (on) {
        ZVLOG_OBJ_DEBUG(this, "Starting sequential piece picker");
        m_strategy.reset(new ZVStreamPieceStrategy());
    } else {
        ZVLOG_OBJ_DEBUG(this, "Starting swarm piece picker");
        m_strategy.reset(new ZVSwarmPieceStrategy());
    }
}

void ZVPieceManager::setDenom(uint32_t d)
{
    m_denominator = d;
    for (Pieces::value_type& e : m_pieces) {
        e.second.m_denominator = d;
        // Passes true so that m_arrived is worked out again under the new denominator.
        track(e.first, e.second, true);
    }
}

// Moves the bytes in flight from one storage's account to another's: with 3000 in flight, the old
// storage is told -3000 and the new one +3000. Null detaches the manager, while m_fetchingBytes
// itself stays as it is.
void ZVPieceManager::countInFlight(ZVStorage* storage)
{
    if (storage == m_flight.storage)
        return;
    if (m_flight.storage != nullptr && m_fetchingBytes > 0)
        m_flight.storage->piecesInFlight(-static_cast<long long>(m_fetchingBytes));
    m_flight.storage = storage;
    if (storage != nullptr && m_fetchingBytes > 0)
        storage->piecesInFlight(static_cast<long long>(m_fetchingBytes));
}

bool ZVPieceManager::mayBeginPieces(unsigned long long bytes)
{
    return m_flight.storage == nullptr || m_flight.storage->mayBeginPieces(bytes);
}

// Acts only when the piece's state changes, so track() can call it after every event without
// counting a piece's bytes twice.
void ZVPieceManager::setFetching(uint32_t p, const ZVPieceInformation& info, bool on)
{
    if (p >= m_fetching.size()) {
        if (!on)
            return;
        m_fetching.resize(static_cast<std::size_t>(p) + 1);
    }
    if (m_fetching[p] == on)
        return;
    m_fetching[p] = on;
    // A length the layout does not know yet counts as nothing.
    const unsigned long long bytes = info.m_length == 0xFFFFFFFFu ? 0 : info.m_length;
    // The subtraction is clamped, so the unsigned total cannot wrap below zero.
    if (on)
        m_fetchingBytes += bytes;
    else
        m_fetchingBytes -= std::min(m_fetchingBytes, bytes);
    if (m_flight.storage != nullptr && bytes > 0)
        m_flight.storage->piecesInFlight(on ? static_cast<long long>(bytes) : -static_cast<long long>(bytes));
}

// Brings the derived sets up to date after a piece has changed. fulfilledChanged says whether
// m_arrived must be worked out again; starting or losing a request passes false and keeps the old
// bit.
void ZVPieceManager::track(uint32_t p, const ZVPieceInformation& info, bool fulfilledChanged)
{
    // Both bitsets grow together, so one bounds check covers the two of them here and in untrack()
    // and forgetBelow().
    if (p >= m_unrequested.size()) {
        m_unrequested.resize(static_cast<std::size_t>(p) + 1);
        m_arrived.resize(static_cast<std::size_t>(p) + 1);
    }
    setFetching(p, info, !info.outstanding().empty());
    if (fulfilledChanged)
        m_arrived[p] = info.allArrived();
    const bool unrequested = info.unrequested();
    m_unrequested[p] = unrequested;
    // m_begun holds the pieces that are neither unrequested nor fully arrived, and a piece leaves
    // it on entering either state.
    if (!unrequested && !m_arrived[p])
        m_begun.insert(p);
    else
        m_begun.erase(p);
}

void ZVPieceManager::untrack(uint32_t p)
{
    if (isFetching(p)) {
        Pieces::const_iterator it = m_pieces.find(p);
        setFetching(p, it == m_pieces.end() ? ZVPieceInformation() : it->second, false);
    }
    if (p < m_unrequested.size()) {
        m_unrequested.reset(p);
        m_arrived.reset(p);
    }
    m_begun.erase(p);
}

void ZVPieceManager::generateRequests(ZVDownload& download, RequestList& out, bool bursting)
{
    const uint32_t sane = download.getDownloader().getTorrent().saneHighPiece();
    // An unknown highest piece gives a limit of 0, for which growPieces() adds nothing; index 99
    // gives 100 pieces.
    generateRequests(download, out, bursting, sane == 0xFFFFFFFFu ? 0 : sane + 1);
}

void ZVPieceManager::generateRequests(ZVDownload& download, RequestList& out, bool bursting, uint32_t growLimit)
{
    // Cleared first, so a complete download hands back an empty list, not the caller's old
    // requests.
    out.clear();
    if (isComplete())
        return;
    growPieces(growLimit);
    if (m_strategy)
        m_strategy->generateRequests(*this, download, out, bursting);
}

// Null for a piece that is completed, forgotten or not yet grown. The event methods below then do
// nothing, so a block arriving after its piece was completed changes no state.
ZVPieceInformation* ZVPieceManager::findPiece(uint32_t p)
{
    Pieces::iterator it = m_pieces.find(p);
    return it == m_pieces.end() ? nullptr : &it->second;
}

boost::shared_ptr<ZVRequest> ZVPieceManager::nextRequest(uint32_t piece, uint32_t size, bool proportional,
                                                         const RequestList& pending) const
{
    Pieces::const_iterator it = m_pieces.find(piece);
    if (it == m_pieces.end())
        return boost::shared_ptr<ZVRequest>();
    return it->second.nextRequest(size, proportional, pending);
}

void ZVPieceManager::startedRequest(const ZVRequest& r)
{
    if (ZVPieceInformation* info = findPiece(r.m_piece)) {
        info->startedRequest(r);
        track(r.m_piece, *info, false);
    }
}

void ZVPieceManager::receivedBlock(const ZVRequest& r)
{
    if (ZVPieceInformation* info = findPiece(r.m_piece)) {
        info->receivedBlock(r);
        track(r.m_piece, *info, true);
    }
}

void ZVPieceManager::lostRequest(const ZVRequest& r)
{
    if (ZVPieceInformation* info = findPiece(r.m_piece)) {
        info->lostRequest(r);
        track(r.m_piece, *info, false);
    }
}

void ZVPieceManager::lostRequests(const RequestList& requests)
{
    for (const boost::shared_ptr<ZVRequest>& r : requests)
        lostRequest(*r);
}

void ZVPieceManager::pieceCompleted(uint32_t p)
{
    // Must come before the erase: untrack() reads the length from m_pieces to take the piece's
    // bytes off the total in flight.
    untrack(p);
    m_pieces.erase(p);
    // The set and the bits are kept side by side: isComplete() needs the set's size,
    // isInterested() a quick test per index.
    m_completed.insert(p);
    if (p >= m_completedBits.size())
        m_completedBits.resize(static_cast<std::size_t>(p) + 1);
    m_completedBits.set(p);
}

void ZVPieceManager::pieceCheckFailed(uint32_t p)
{
    if (ZVPieceInformation* info = findPiece(p)) {
        info->clearArrived();
        track(p, *info, true);
    }
}

// While the piece count is not final, having every known piece is not yet complete, as more may
// follow.
bool ZVPieceManager::isComplete() const
{
    const uint32_t high = m_layout.highIndex();
    return m_layout.pieceCountFinal() && high != ZVFileLayout::NOT_FOUND &&
           m_completed.size() == static_cast<std::size_t>(high) + 1;
}

void ZVPieceManager::addHave(uint32_t p)
{
    // 0xFFFFFFFF is turned away because p + 1 would wrap to 0 and leave no count for p.
    if (p < m_lowMark || p == 0xFFFFFFFFu)
        return;
    growPieces(p + 1);
    // Only the first holder makes a piece available: two peers with piece 7 give it a count of 2
    // but raise m_available by 1.
    if (++m_haveCounts[p] == 1)
        ++m_available;
}

void ZVPieceManager::removeHave(uint32_t p)
{
    if (p < m_lowMark || p == 0xFFFFFFFFu)
        return;
    growPieces(p + 1);
    // Callers remove only haves they added; a count at 0 stays there.
    if (m_haveCounts[p] == 0)
        return;
    if (--m_haveCounts[p] == 0)
        --m_available;
}

void ZVPieceManager::removeHave(const boost::dynamic_bitset<>& have)
{
    growPieces(static_cast<uint32_t>(have.size()));
    for (std::size_t i = have.find_first(); i != boost::dynamic_bitset<>::npos; i = have.find_next(i))
        removeHave(static_cast<uint32_t>(i));
}

// Applies only the differences, from the low mark up. If the old set is 1 and 2 and the new one 2
// and 3, piece 1 loses a holder, piece 3 gains one and piece 2 is untouched. Indexes past the end
// of the shorter set count as not held.
void ZVPieceManager::replaceHave(const boost::dynamic_bitset<>& oldHave, const boost::dynamic_bitset<>& newHave)
{
    const std::size_t n = std::max(oldHave.size(), newHave.size());
    growPieces(static_cast<uint32_t>(n));
    for (std::size_t i = m_lowMark; i < n; ++i) {
        const bool was = i < oldHave.size() && oldHave[i];
        const bool is = i < newHave.size() && newHave[i];
        if (was == is)
            continue;
        if (was)
            removeHave(static_cast<uint32_t>(i));
        else
            addHave(static_cast<uint32_t>(i));
    }
}

bool ZVPieceManager::isInterested(const boost::dynamic_bitset<>& have) const
{
    // Asked at every have a peer sends: a seeder's answer must not cost a
    // walk of the peer's pieces, and a leecher's no look-up in a tree each.
    if (isComplete())
        return false;
    // find_next() looks behind its argument, so passing m_lowMark - 1 starts at the low mark
    // itself; a mark of 0 has no index before it.
    std::size_t i = m_lowMark == 0 ? have.find_first() : have.find_next(m_lowMark - 1);
    for (; i != boost::dynamic_bitset<>::npos; i = have.find_next(i))
        if (i >= m_completedBits.size() || !m_completedBits[i])
            return true;
    return false;
}

// The share of pieces from the low mark up that some peer holds, in thousandths. 3 of 4000 would
// round down to 0 and is given as 1, so that 0 means none at all. While the piece count is not
// final the result stays at 999 or less.
uint32_t ZVPieceManager::getAmountAvailableOnPeers() const
{
    const uint32_t high = m_layout.highIndex();
    if (high == ZVFileLayout::NOT_FOUND || static_cast<uint64_t>(high) + 1 <= m_lowMark)
        return 0;
    const uint64_t span = static_cast<uint64_t>(high) - m_lowMark + 1;
    const uint64_t v = static_cast<uint64_t>(m_available) * 1000 / span;
    if (v == 0 && m_available > 0)
        return 1;
    if (v > 999)
        return m_available >= span && m_layout.pieceCountFinal() ? static_cast<uint32_t>(v) : 999;
    return static_cast<uint32_t>(v);
}

uint32_t ZVPieceManager::getNumAbsent() const
{
    const uint32_t high = m_layout.highIndex();
    if (high == ZVFileLayout::NOT_FOUND || high < m_lowMark)
        return 0;
    const uint64_t span = static_cast<uint64_t>(high) - m_lowMark + 1;
    // Peers may hold pieces above the highest index known here, which can make m_available larger
    // than span; the result is then 0 and does not wrap.
    return span > m_available ? static_cast<uint32_t>(span - m_available) : 0;
}

// Walks over completed pieces from the given index and returns true at the first one missing
// within five times bytes. With bytes 100000 and pieces of 262144, the budget of 500000 covers two
// pieces: after the second it is -24288 and the walk ends with false.
bool ZVPieceManager::shouldBurstPiece(uint32_t from, uint32_t bytes) const
{
    if (!m_sequential)
        return false;
    if (from < m_lowMark) {
        ZVLOG_OBJ_ERROR(this, "fromStartIdx = %u, m_lowIndex = %u, I'm not quite sure how you're going to play below lowIndex",
                    from, m_lowMark);
        return false;
    }
    int64_t budget = 5 * static_cast<int64_t>(bytes);
    const uint32_t high = m_layout.highIndex();
    for (uint32_t i = from;; ++i) {
        if (high == ZVFileLayout::NOT_FOUND || i >= high || budget <= 0)
            return false;
        if (m_completed.count(i) == 0)
            return true;
        budget -= m_layout.pieceLen(i);
    }
}

void ZVPieceManager::forgetBelow(uint32_t idx)
{
    if (idx == 0xFFFFFFFFu || idx <= m_lowMark)
        return;
    // Done while the entries still exist, since their lengths are needed to take them off the
    // bytes in flight.
    for (Pieces::const_iterator it = m_pieces.begin(); it != m_pieces.end() && it->first < idx; ++it)
        setFetching(it->first, it->second, false);
    m_pieces.erase(m_pieces.begin(), m_pieces.lower_bound(idx));
    for (std::size_t i = m_lowMark; i < idx && i < m_unrequested.size(); ++i) {
        m_unrequested.reset(i);
        m_arrived.reset(i);
    }
    m_begun.erase(m_begun.begin(), m_begun.lower_bound(idx));
    m_completed.erase(m_completed.begin(), m_completed.lower_bound(idx));
    for (std::size_t i = m_lowMark; i < idx && i < m_completedBits.size(); ++i)
        m_completedBits.reset(i);
    // Pieces that had a holder leave m_available before their counts are dropped; afterwards there
    // would be no telling which they were.
    for (uint32_t i = m_lowMark; i < idx; ++i)
        if (m_haveCounts.holds(i) && m_haveCounts[i] != 0)
            --m_available;
    // No have below the low mark is counted again: the counts go.
    m_haveCounts.dropBelow(idx);
    // Set last, because the loops above start from the old mark.
    m_lowMark = idx;
}

// Gives every piece below n an entry, unless it is completed or below the low mark, and makes room
// for its have count. It never shrinks anything.
void ZVPieceManager::growPieces(uint32_t n)
{
    // Every have and every request round grows to its index: starting where
    // the last growth ended keeps that constant, where a walk from the
    // highest tracked piece went over every complete piece of a seeder.
    uint32_t i = std::max(m_grown, m_lowMark);
    // Raised only after i was taken from the old value; the other way round the loop would find
    // nothing to add.
    if (n > m_grown)
        m_grown = n;
    for (; i < n; ++i) {
        if (m_completed.count(i) > 0)
            continue;
        ZVPieceInformation& info = m_pieces[i];
        info.m_piece = i;
        if (m_layout.havePieceInfo(i))
            info.m_length = m_layout.pieceLen(i);
        if (m_denominator != 0)
            info.m_denominator = m_denominator;
        track(i, info, true);
    }
    if (n >= m_haveCounts.size())
        m_haveCounts.resize(n, 0);
}

uint64_t ZVPieceManager::getDBlock(uint32_t piece, ZVSwarmTransfer& torrent)
{
    return getDBlock(piece, torrent.publishedPiece(), torrent.getRequestDelay());
}

// Draws a random delay for a piece the first time it is asked for and stores it, so later calls
// give the same answer. A piece not yet published, or one without an entry because it is completed
// or forgotten, gets NO_DELAY.
uint64_t ZVPieceManager::getDBlock(uint32_t piece, uint32_t publishedPiece, int64_t requestDelay)
{
    if (publishedPiece == 0xFFFFFFFFu || publishedPiece < piece)
        return ZVPieceInformation::NO_DELAY;
    // piece is at most publishedPiece, which is below 0xFFFFFFFF here, so the addition cannot
    // wrap.
    growPieces(piece + 1);
    ZVPieceInformation* info = findPiece(piece);
    if (info == nullptr)
        return ZVPieceInformation::NO_DELAY;
    if (info->m_delay != ZVPieceInformation::NO_DELAY)
        return info->m_delay;
    uint64_t delay = 0;
    if (requestDelay > 0) {
        const uint64_t step = static_cast<uint64_t>(requestDelay) / 20;
        for (int k = 0; k < 10; ++k)
            delay += ZVRand_getRand(static_cast<unsigned int>(std::min<uint64_t>(step, 0xFFFFFFFFu)));
        // Keeps the delay below half of requestDelay: for 2000, each of the ten draws is asked for
        // with 100 and the sum is held to at most 999.
        const uint64_t half = static_cast<uint64_t>(requestDelay) / 2;
        if (half > 0 && delay >= half)
            delay = half - 1;
    }
    info->m_delay = delay;
    return delay;
}
