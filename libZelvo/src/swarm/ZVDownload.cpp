/*
 * Runs the fetching side of one peer connection: it tracks what the peer holds, keeps a pipeline
 * of block requests open and passes arriving blocks on. Peer messages change the choke state or
 * the have bits, and most then end in startNewRequests, which tops up the pipeline. Outstanding
 * requests sit in a list with an index of iterators into it, so the two must change together. A
 * request that will not be answered has to be reported to the shared piece manager, or its block
 * would stay reserved for this peer. After disconnected() no more requests go out.
 */
#include "ZVDownload.h"

#include <algorithm>
#include <limits>

#include "ZVDownloader.h"
#include "ZVLog.h"
#include "ZVPeerConn.h"
#include "ZVPieceManager.h"
#include "ZVRuntime.h"
#include "ZVStorage.h"
#include "ZVSwarmTransfer.h"

namespace {

// The piece result that blames nobody and keeps the connection.
const ZVResult DOWNLOAD_HASH_FAILED_KEEP = static_cast<ZVResult>(-245);

}  // namespace

// The peer counts as choking and we as not interested until messages say otherwise, which is how a
// BitTorrent connection starts. The sequential flag is a copy of the piece manager's; later
// changes arrive through ZVDownloader::setSequential.
ZVDownload::ZVDownload(ZVPeerConn& conn, ZVDownloader& downloader)
    : m_choked(true), m_interested(false), m_rate(20000, 1000, false, PR_IntervalNow()), m_downloader(downloader),
      m_have(downloader.getNumPieces()), m_lowIndex(0), m_conn(conn), m_lastBlockTime(0),
      m_preferredBlockSize(downloader.isZelvoTorrent() ? ZELVO_BLOCK_SIZE : PLAIN_BLOCK_SIZE), m_sequential(false),
      m_blocksSinceUnchoke(0), m_gone(false)
{
    m_sequential = m_downloader.getPieceManager().isSequential();
}

// After disconnected() the list is already empty and this does nothing. Otherwise it gives the
// blocks back through m_downloader, which therefore has to outlive this object.
ZVDownload::~ZVDownload()
{
    lostAllRequests();
}

ZVStorage& ZVDownload::getStorage()
{
    return m_downloader.getStorage();
}

void ZVDownload::setPreferredBlockSize(unsigned int size)
{
    if (m_downloader.isZelvoTorrent())
        m_preferredBlockSize = size;
}

// At 100000 bytes per second and blocks of 16384, four seconds are 400000 / 16384 = 24 blocks,
// plus 2 makes 26, before the two caps. The 2 keeps a request in flight while another is answered,
// even at a measured rate of zero. A sequential download stays at 2 whatever its rate.
unsigned int ZVDownload::pipelineDepth(double bytesPerSecond, unsigned int blockSize, bool sequential,
                                       unsigned int maxRequests)
{
    unsigned int n = 2;
    if (sequential) {
        n = 2;
    } else {
        const float r = static_cast<float>(bytesPerSecond);
        const double v = blockSize == 0 ? 0.0 : static_cast<double>(r) * 4.0 / blockSize;
        uint32_t raw = 0;
        // The range is tested before the cast because converting an oversized floating value to
        // uint32_t is undefined.
        if (v >= 4294967295.0)
            raw = 0xFFFFFFFFu;
        else if (v > 0)
            raw = static_cast<uint32_t>(v);
        n = raw + 2;
        if (n < raw)
            n = 2;
        // Four seconds at the measured rate, as many as the connection takes
        // and MAX_PIPELINE_BYTES at most. (Keeping 50 until the raw value
        // passed 679 held the pipeline near a third of a second of data: a
        // sender that answers in timed rounds, 500 ms apart for transmission,
        // then never had a round's worth asked for, and its rate, measured
        // under that cap, never grew the pipeline.)
        const unsigned int byBytes = std::max(2u, blockSize == 0 ? 2u : MAX_PIPELINE_BYTES / blockSize);
        n = std::min(n, byBytes);
    }
    // The connection's limit comes last and also binds the sequential case, so a limit of 1 gives
    // a depth of 1.
    return std::min(n, maxRequests);
}

unsigned int ZVDownload::maxOutstandingRequests()
{
    return pipelineDepth(static_cast<double>(getRate()), preferredBlockSize(), m_sequential,
                         m_conn.getMaxRequests());
}

// Grades the peer from 0 to 2; outside sequential and live transfers the answer is 2. With one
// block or none since the unchoke there is too little to judge, hence 0. With a mean speed of
// 100000, a peer at 40000 is below half of it and gets 1, while one at exactly 50000 gets 2.
unsigned int ZVDownload::runningSpeed()
{
    if (!m_sequential && !m_downloader.getTorrent().isLive())
        return 2;
    if (m_blocksSinceUnchoke <= 1)
        return 0;
    return m_downloader.meanSpeed() * 0.5 > static_cast<double>(getRate()) ? 1 : 2;
}

bool ZVDownload::holdForBatch(unsigned int max, unsigned int outstanding)
{
    return batchHeld(max, outstanding);
}

bool ZVDownload::amInteresting()
{
    return m_downloader.getPieceManager().isInterested(m_have);
}

namespace {

// Piece 3 with a first extent value of 0x4000 gives 0x0000000300004000. Requests that differ in
// another field may share a key, so findRequest still compares the whole request.
uint64_t requestKey(const ZVRequest& r)
{
    return (static_cast<uint64_t>(r.m_piece) << 32) | r.extent().first;
}

}  // namespace

ZVDownload::RequestList::iterator ZVDownload::findRequest(const ZVRequest& r)
{
    const auto range = m_requestIndex.equal_range(requestKey(r));
    for (auto e = range.first; e != range.second; ++e)
        if (**e->second == r)
            return e->second;
    return m_requests.end();
}

void ZVDownload::addRequest(const boost::shared_ptr<ZVRequest>& r)
{
    m_requests.push_back(r);
    m_requestIndex.emplace(requestKey(*r), std::prev(m_requests.end()));
}

// The index entry goes first, since its key is read from the request that the list erase lets go.
// Matching by iterator removes the right entry when several share a key. Loops that erase while
// walking must continue from the returned iterator.
ZVDownload::RequestList::iterator ZVDownload::eraseRequest(RequestList::iterator it)
{
    const auto range = m_requestIndex.equal_range(requestKey(**it));
    for (auto e = range.first; e != range.second; ++e)
        if (e->second == it) {
            m_requestIndex.erase(e);
            break;
        }
    return m_requests.erase(it);
}

void ZVDownload::clearRequests()
{
    m_requests.clear();
    m_requestIndex.clear();
}

// Interest is announced even while choked, because a BitTorrent peer normally unchokes those that
// have declared it. It is withdrawn once nothing is outstanding, so blocks already asked for can
// still arrive.
void ZVDownload::startNewRequests()
{
    if (m_gone || !m_conn.isAwake())
        return;
    if (amInteresting()) {
        if (!m_interested) {
            m_interested = true;
            m_conn.sendInterested();
        }
        // Blocks asked for now would only wait in memory behind the disk.
        if (m_choked || m_downloader.isSuspended() || getStorage().requestsHeld())
            return;
        const unsigned int max = maxOutstandingRequests();
        // The batch test sees what is still outstanding, so callers must erase finished or lost
        // requests before coming here.
        if (holdForBatch(max, static_cast<unsigned int>(m_requests.size())))
            return;
        RequestList fresh;
        m_downloader.getPieceManager().generateRequests(*this, fresh, m_downloader.bursting());
        for (const boost::shared_ptr<ZVRequest>& r : fresh) {
            if (findRequest(*r) != m_requests.end()) {
                ZVLOG_OBJ_WARN(this, "Discarding duplicate request %s", r->log().c_str());
                continue;
            }
            // From here the request is open both in this list and with the piece manager, until
            // receivedBlock, lostRequest or lostRequests closes it there.
            addRequest(r);
            m_conn.sendRequestBlock(*r);
            m_downloader.getPieceManager().startedRequest(*r);
        }
    } else if (m_requests.empty() && m_interested) {
        m_interested = false;
        m_conn.sendNotInterested();
    }
}

// Works from our own copy of the request, so storage hands out a place for a block only if it is
// outstanding here; otherwise the pointer is null.
boost::shared_ptr<ZVBuf> ZVDownload::blockPlace(const ZVRequest& request, unsigned int length, uint32_t* offset)
{
    const RequestList::iterator it = findRequest(request);
    if (it == m_requests.end())
        return boost::shared_ptr<ZVBuf>();
    return getStorage().blockPlace(**it, length, offset);
}

ZVResult ZVDownload::gotBlock(const ZVRequest& request, const char* data, unsigned int length, ZVPeerType type)
{
    return deliverBlock(request, data, length, type, nullptr);
}

// Matches the block to its request, frees the slot, then lets the downloader store the data before
// the pipeline is refilled. A block nobody asked for is dropped with ZV_OK, which keeps the
// connection.
ZVResult ZVDownload::deliverBlock(const ZVRequest& request, const char* data, unsigned int length, ZVPeerType type,
                                  ZVBuf* owner)
{
    RequestList::iterator it = findRequest(request);
    if (it == m_requests.end()) {
        ZVLOG_OBJ_WARN(this, "Received request %s that we didn't expect from %s", request.log().c_str(),
                   m_conn.getName().c_str());
        startNewRequests();
        return ZV_OK;
    }
    ++m_blocksSinceUnchoke;
    // The list's copy outlives the erase: the piece manager matches by it.
    const boost::shared_ptr<ZVRequest> held = *it;
    eraseRequest(it);
    m_downloader.getPieceManager().receivedBlock(*held);
    m_downloader.gotGoodBytes(length);
    m_lastBlockTime = PR_IntervalNow();
    const ZVResult r = m_downloader.onBlockArrived(*held, data, length, &m_conn, type, owner);
    startNewRequests();
    // Neither result is held against this peer, so the caller sees success; other errors pass
    // through unchanged.
    if (r == DOWNLOAD_HASH_FAILED_KEEP || r == ZV_ERR_ALREADY_HAVE_BLOCK)
        return ZV_OK;
    return r;
}

// Counts bytes before it is known whether their block is wanted, while gotGoodBytes counts blocks
// that matched a request.
void ZVDownload::onBodyBytes(unsigned long n)
{
    m_rate.add(static_cast<int64_t>(n), PR_IntervalNow());
    m_downloader.gotLineBytes(n);
}

// Time runs from the last block that matched a request; unexpected blocks do not move it.
bool ZVDownload::isSnubbed() const
{
    return PR_IntervalNow() - m_lastBlockTime >= SNUB_MS;
}

uint64_t ZVDownload::getRate()
{
    const int64_t r = m_rate.getTotalPerTime(PR_IntervalNow());
    // A negative total must not reach the unsigned cast, where -1 would become an enormous rate.
    return r > 0 ? static_cast<uint64_t>(r) : 0;
}

// The caller reads the availability figure, changes the have bits in the piece manager, then
// passes the old figure here; listeners hear nothing if it did not move.
void ZVDownload::notifyProgress(uint32_t before)
{
    const uint32_t after = m_downloader.getPieceManager().getAmountAvailableOnPeers();
    if (after != before)
        m_downloader.notifyPeerProgress(after);
}

void ZVDownload::applyHave(const boost::dynamic_bitset<>& newHave)
{
    ZVPieceManager& pm = m_downloader.getPieceManager();
    const uint32_t before = pm.getAmountAvailableOnPeers();
    // replaceHave needs the old set as well as the new one, so m_have is overwritten afterwards.
    pm.replaceHave(m_have, newHave);
    m_have = newHave;
    notifyProgress(before);
}

ZVResult ZVDownload::gotHave(unsigned int index)
{
    ZVSwarmTransfer& t = m_downloader.getTorrent();
    if (!t.isLive()) {
        if (index >= m_downloader.getNumPieces()) {
            ZVLOG_OBJ_WARN(this, "Peer sent us a 'have' message out of range");
            return ZV_FAILURE;
        }
    } else {
        const uint32_t sane = t.saneHighPiece();
        // Adding in 64 bits keeps the margin from wrapping. A high piece of 0xFFFFFFFF counts as
        // 0, leaving just the margin.
        const uint64_t limit = (sane == 0xFFFFFFFFu ? 0 : static_cast<uint64_t>(sane)) + LIVE_HAVE_MARGIN;
        if (index > limit) {
            ZVLOG_OBJ_WARN(this, "Peer sent us a 'have' message out of range");
            return ZV_FAILURE;
        }
        // The bound above must come first, since the index decides how far the set grows.
        if (index >= m_have.size())
            m_have.resize(static_cast<std::size_t>(index) + 1);
    }
    if (m_have[index]) {
        // Harmless, and some clients resend haves after a reconnect of their own.
        ZVLOG_OBJ_WARN(this, "Peer sent us multiple 'haves' for the same piece");
        return ZV_OK;
    }
    ZVPieceManager& pm = m_downloader.getPieceManager();
    const uint32_t before = pm.getAmountAvailableOnPeers();
    m_have[index] = true;
    pm.addHave(index);
    notifyProgress(before);
    if (pm.isComplete() && isSeed())
        return ZV_ERR_PEER_IS_SEED;
    startNewRequests();
    return ZV_OK;
}

// Replaces all that was known of the peer's pieces. Outside live transfers, 10 pieces need at
// least 2 bytes; the 6 spare bits are cut off and a single byte is refused.
ZVResult ZVDownload::gotBitField(const char* bytes, unsigned int length)
{
    ZVSwarmTransfer& t = m_downloader.getTorrent();
    const unsigned int pieces = m_downloader.getNumPieces();
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    if (!t.isLive()) {
        if (bits < pieces) {
            ZVLOG_OBJ_WARN(this, "Peer sent a bit field of %u bytes for %u pieces", length, pieces);
            return ZV_FAILURE;
        }
        bits = pieces;
    } else {
        const uint32_t sane = t.saneHighPiece();
        const uint64_t limit = (sane == 0xFFFFFFFFu ? 0 : static_cast<uint64_t>(sane)) + LIVE_HAVE_MARGIN;
        // The limit itself is a valid index, as in gotHave, so the set may hold limit + 1 bits.
        if (bits > limit + 1)
            bits = limit + 1;
    }
    boost::dynamic_bitset<> fresh(static_cast<std::size_t>(bits));
    // The high bit comes first: piece 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
    for (uint64_t i = 0; i < bits; ++i)
        if (static_cast<unsigned char>(bytes[i / 8]) & (0x80u >> (i % 8)))
            fresh[static_cast<std::size_t>(i)] = true;
    applyHave(fresh);
    if (m_downloader.getPieceManager().isComplete() && isSeed())
        return ZV_ERR_PEER_IS_SEED;
    // Matches ZVDownloader::suspend, which disconnects the seeds.
    if (m_downloader.isSuspended() && isSeed())
        return ZV_FAILURE;
    startNewRequests();
    return ZV_OK;
}

ZVResult ZVDownload::gotHaveAll()
{
    const unsigned int pieces = m_downloader.getNumPieces();
    const std::vector<char> all((pieces + 7) / 8, static_cast<char>(0xFF));
    return gotBitField(all.data(), static_cast<unsigned int>(all.size()));
}

ZVResult ZVDownload::gotLowIndex(unsigned int index)
{
    m_lowIndex = index;
    // The peer has dropped every piece below index: it holds none of them
    // any more (bit i is piece i, so the low bits go), and what we asked it
    // for there will never come, so those requests free their slots.
    boost::dynamic_bitset<> kept = m_have;
    if (index >= kept.size())
        kept.reset();
    else
        kept = (kept >> index) << index;
    applyHave(kept);
    for (RequestList::iterator it = m_requests.begin(); it != m_requests.end();) {
        if ((*it)->m_piece >= index) {
            ++it;
            continue;
        }
        // Reported before the erase, which may drop the last reference to the request. No cancel
        // is sent, as the peer has no such piece left.
        m_downloader.lostRequest(**it);
        it = eraseRequest(it);
    }
    startNewRequests();
    return ZV_OK;
}

void ZVDownload::gotChoke()
{
    if (m_choked)
        return;
    // Set before restartRequests, which visits this download too and must find it choked.
    m_choked = true;
    lostAllRequests();
    // What this peer was fetching is free again for the others.
    m_downloader.restartRequests();
}

void ZVDownload::gotUnchoke()
{
    if (!m_choked)
        return;
    m_choked = false;
    // The block count and the rate start afresh before the refill, so that neither the grade nor
    // the pipeline depth rests on speeds from before the choke.
    m_blocksSinceUnchoke = 0;
    m_rate.reset(PR_IntervalNow());
    startNewRequests();
}

void ZVDownload::lostAllRequests()
{
    if (m_requests.empty())
        return;
    m_downloader.getPieceManager().lostRequests(m_requests);
    clearRequests();
}

// Called for each download once a piece is complete, so duplicates still on their way from other
// peers are called off.
void ZVDownload::cancelPiece(unsigned int piece)
{
    for (RequestList::iterator it = m_requests.begin(); it != m_requests.end();) {
        if ((*it)->m_piece != piece) {
            ++it;
            continue;
        }
        m_conn.sendCancelBlock(**it);
        m_downloader.lostRequest(**it);
        it = eraseRequest(it);
    }
}

void ZVDownload::disconnected()
{
    if (m_gone)
        return;
    // Set first, so that any refill reached from the calls below asks nothing of this peer and a
    // second call returns at once. The requests are given back before restartRequests, or the
    // other peers would find them still taken.
    m_gone = true;
    m_downloader.lostPeer(this);
    lostAllRequests();
    ZVPieceManager& pm = m_downloader.getPieceManager();
    const uint32_t before = pm.getAmountAvailableOnPeers();
    pm.removeHave(m_have);
    notifyProgress(before);
    // Other peers may take over what this one was fetching.
    m_downloader.restartRequests();
}
