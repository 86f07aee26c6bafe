/*
 * Coordinates the downloads of one transfer between the storage, the piece manager and the
 * connections. Blocks come in from ZVDownload, go to storage, and leave a record of who sent the
 * piece. The later verdict on the piece either reports it done and cancels duplicates, or bans a
 * sole sender and opens the piece again. The list of downloads can change while connections close,
 * so loops that may cause this walk a copy. Rates, the time left and the availability figure are
 * kept here as well.
 */
#include "ZVDownloader.h"

#include <algorithm>

#include "ZVConnMan.h"
#include "ZVDownload.h"
#include "ZVDownloadListener.h"
#include "ZVFileLayout.h"
#include "ZVLivePeerWatcher.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVPeerConn.h"
#include "ZVPieceManager.h"
#include "ZVRequest.h"
#include "ZVRuntime.h"
#include "ZVStorage.h"
#include "ZVSwarmTransfer.h"

namespace {

// Blame needs a single sender, so just ONE_CONTRIBUTOR can lead to a ban. A piece that reaches
// MANY_CONTRIBUTORS stays there until its record is erased.
enum : uint8_t { NO_CONTRIBUTOR = 0, ONE_CONTRIBUTOR = 1, MANY_CONTRIBUTORS = 2 };

}  // namespace

// The block divisor is passed for live transfers alone; others give 0.
ZVDownloader::ZVDownloader(ZVStorage& storage, ZVConnMan& connMan,
                           const boost::shared_ptr<ZVDownloadListener>& listener, unsigned int window,
                           ZVSwarmTransfer& torrent)
    : m_storage(storage), m_listener(listener), m_downloaded(0), m_shortRate(8000, 1000, true, PR_IntervalNow()),
      m_longRate(20000, 1000, false, PR_IntervalNow()), m_lineBytes(0), m_connMan(connMan),
      m_pieceManager(new ZVPieceManager(storage.getLayout(), window, torrent.isLive() ? torrent.getBlockDivisor() : 0)),
      m_torrent(torrent), m_suspended(false), m_rateFigure(0), m_timeRemaining(0), m_pctAvailable(0)
{
    // Pieces already in storage are marked complete, so that no peer is asked for them.
    const ZVBitField have = m_storage.getHave();
    for (unsigned int i = 0; i < have.m_size; ++i)
        if (have.isSet(i))
            m_pieceManager->pieceCompleted(i);
    // Live pieces are short and paced by their publication: they take no
    // room from the pieces of ordinary transfers.
    if (!torrent.isLive())
        m_pieceManager->countInFlight(&m_storage);
    m_layoutFiller = torrent.newLivePeerWatcher();
}

// Takes back the storage pointer that the constructor gave the piece manager.
ZVDownloader::~ZVDownloader()
{
    m_pieceManager->countInFlight(nullptr);
}

void ZVDownloader::enableLive(ZVDownload* download, bool on)
{
    // A transfer may have no watcher, in which case this does nothing.
    if (m_layoutFiller && download != nullptr)
        m_layoutFiller->enableLive(download, on);
}

// The list holds plain pointers and does not own them: a download must leave through lostPeer
// before it is destroyed.
void ZVDownloader::newConnection(uint32_t, ZVDownload* download)
{
    m_downloads.push_back(download);
}

void ZVDownloader::lostPeer(ZVDownload* download)
{
    enableLive(download, false);
    m_downloads.remove(download);
}

// Stores the block, then notes its sender for the verdict on the whole piece. A request for piece
// 0xFFFFFFFF belongs to no numbered piece and gets just the storage result.
ZVResult ZVDownloader::onBlockArrived(const ZVRequest& request, const char* data, unsigned int length,
                                      ZVPeerConn* conn, ZVPeerType type, ZVBuf* owner)
{
    const unsigned int p = request.m_piece;
    // A block of a piece already complete and under its check is not taken:
    // it must not change whom the verdict blames.
    const bool settled = p != 0xFFFFFFFFu && m_storage.isWriting(p);
    unsigned int newBytes = 0;
    ZVResult r =
        m_storage.onBlockArrived(request, reinterpret_cast<const unsigned char*>(data), length, &newBytes, owner);
    if (p == 0xFFFFFFFFu)
        return r;
    if (r == ZV_OK && !settled) {
        Contribution& c = m_contributions[p];
        const std::vector<char>& pid = conn->getPid();
        // Blocks from A, A and B take the state from none to one, leave it at one, then move it to
        // many. A further block from A changes nothing.
        if (c.state == NO_CONTRIBUTOR) {
            c.pid = pid;
            c.banName = conn->banName();
            c.name = conn->getName();
            c.state = ONE_CONTRIBUTOR;
        } else if (c.state == ONE_CONTRIBUTOR && c.pid != pid) {
            // Swapping with empty temporaries frees the memory, where clear() would usually keep
            // the capacity. The names serve no purpose once blame is shared.
            std::vector<char>().swap(c.pid);
            std::string().swap(c.banName);
            std::string().swap(c.name);
            c.state = MANY_CONTRIBUTORS;
        }
        if (newBytes > 0)
            c.bytes[type] += newBytes;
    }
    if (r == ZV_ERR_IO_ERROR) {
        // The counted bytes are void, since the piece has to be fetched again; pieceCheckFailed
        // tells the piece manager so.
        m_contributions[p].bytes = ZVPeerTypeMap();
        m_pieceManager->pieceCheckFailed(p);
        if (m_listener)
            m_listener->onIoError();
    } else if (r == ZV_RENAME_FAILURE) {
        m_contributions[p].bytes = ZVPeerTypeMap();
        m_pieceManager->pieceCheckFailed(p);
        if (m_listener)
            m_listener->onRenameFailure();
    }
    return r;
}

// Bans the sender if the whole piece came from one peer, and closes its connections. With several
// senders nobody is banned, as the bad block cannot be traced.
void ZVDownloader::pieceCheckFailed(unsigned int piece)
{
    std::map<unsigned int, Contribution>::iterator c = m_contributions.find(piece);
    if (c != m_contributions.end() && c->second.state == ONE_CONTRIBUTOR) {
        // A copy, so the blame holds whatever the closing connections below do to the records.
        const Contribution sender = c->second;
        ZVLOG_OBJ_WARN(this, "piece %u failed its check; all of it came from %s", piece, sender.name.c_str());
        // By its ban name: the sender may have gone while the piece was checked.
        if (m_connMan.ban(sender.banName)) {
            // A copy: each removal takes a download out of the list.
            const std::list<ZVDownload*> downloads(m_downloads);
            for (ZVDownload* d : downloads) {
                // Closing one connection may have taken others along, so the pointer is looked up
                // in the current list before it is used.
                if (std::find(m_downloads.begin(), m_downloads.end(), d) == m_downloads.end())
                    continue;
                ZVPeerConn& conn = d->getConn();
                // Both must match: a peer that shares just the ban name or just the id stays
                // connected.
                if (conn.getPid() != sender.pid || conn.banName() != sender.banName)
                    continue;
                ZVLOG_OBJ_WARN(this, "closing %s: banned for pieces that failed their check", conn.getName().c_str());
                m_connMan.removeConn(&conn);
            }
        }
    } else {
        ZVLOG_OBJ_WARN(this, "piece %u failed its check; it came from several peers", piece);
    }
    // The next attempt at the piece starts with a clean record, so its blame does not mix with
    // this one.
    m_contributions.erase(piece);
    m_pieceManager->pieceCheckFailed(piece);
    // The verdict came after the piece's last block: no arriving block
    // refills the pipelines for it, perhaps none ever will (the last piece).
    restartRequests();
}

void ZVDownloader::pieceCompleted(unsigned int piece)
{
    ZVPeerTypeMap bytes;
    std::map<unsigned int, Contribution>::iterator c = m_contributions.find(piece);
    if (c != m_contributions.end()) {
        // Copied out before the erase, because the listener is told last. Without a record it
        // receives a default map.
        bytes = c->second.bytes;
        m_contributions.erase(c);
    }
    // The piece manager hears of the completion before the cancels, whose lostRequest calls then
    // concern a piece it already counts as done.
    m_pieceManager->pieceCompleted(piece);
    sendCancelsForPiece(piece);
    refreshFigures();
    if (m_listener)
        m_listener->onPieceDone(piece, &bytes);
}

// A failed write says nothing about the sender, so the record goes without a ban, though the piece
// manager is told the same as for a failed check.
void ZVDownloader::pieceWriteFailed(unsigned int piece)
{
    ZVLOG_OBJ_WARN(this, "piece %u could not be written; it is requested again", piece);
    m_contributions.erase(piece);
    m_pieceManager->pieceCheckFailed(piece);
}

void ZVDownloader::lostRequest(const ZVRequest& request)
{
    m_pieceManager->lostRequest(request);
}

void ZVDownloader::sendCancelsForPiece(unsigned int piece)
{
    const std::list<ZVDownload*> downloads(m_downloads);
    for (ZVDownload* d : downloads)
        d->cancelPiece(piece);
}

void ZVDownloader::restartRequests()
{
    // A copy: a refill may end a connection, whose download leaves the list.
    const std::list<ZVDownload*> downloads(m_downloads);
    for (ZVDownload* d : downloads)
        if (std::find(m_downloads.begin(), m_downloads.end(), d) != m_downloads.end())
            d->startNewRequests();
}

// The lock lets getDownloaded read a whole 64-bit total from another thread.
void ZVDownloader::gotGoodBytes(unsigned int n)
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_downloaded += n;
}

void ZVDownloader::gotLineBytes(unsigned long n)
{
    m_lineBytes += n;
    const uint32_t now = PR_IntervalNow();
    m_longRate.add(static_cast<int64_t>(n), now);
    m_shortRate.add(static_cast<int64_t>(n), now);
}

// Stores figures that would otherwise be worked out on demand; runs at each completed piece. The
// rate is capped to fit 32 bits, and a negative time left becomes 0xFFFFFFFF, meaning unknown.
void ZVDownloader::refreshFigures()
{
    const int64_t rate = m_shortRate.getTotalPerTime(PR_IntervalNow());
    m_rateFigure = rate > 0 ? static_cast<unsigned int>(std::min<int64_t>(rate, 0xFFFFFFFFu)) : 0;
    const int left = getSecondsLeft();
    m_timeRemaining = left < 0 ? 0xFFFFFFFFu : static_cast<unsigned int>(left);
    m_pctAvailable = m_pieceManager->getAmountAvailableOnPeers();
}

unsigned int ZVDownloader::getNumPieces() const
{
    return m_storage.getNumPieces();
}

unsigned int ZVDownloader::getNumAbsent() const
{
    return m_pieceManager->getNumAbsent();
}

unsigned int ZVDownloader::countUnchoked() const
{
    unsigned int n = 0;
    for (ZVDownload* d : m_downloads)
        if (!d->amChoked())
            ++n;
    return n;
}

// With 300000 on the long rate and 3 unchoked peers the mean is 100000. ZVDownload::runningSpeed
// grades peers against it.
float ZVDownloader::meanSpeed()
{
    const unsigned int n = countUnchoked();
    if (n == 0)
        return 0.0f;
    return static_cast<float>(m_longRate.getTotalPerTime(PR_IntervalNow())) / static_cast<float>(n);
}

// Counts unchoked peers with at least half the average speed. For rates of 90000, 60000 and 10000
// and a long rate of 160000, the average is 53333 and half of it 26666, so the answer is 2.
unsigned int ZVDownloader::fastPeerCount()
{
    std::vector<uint64_t> rates;
    for (ZVDownload* d : m_downloads)
        if (!d->amChoked())
            rates.push_back(d->getRate());
    if (rates.empty())
        return 0;
    // Sorting through reverse iterators puts the fastest first, so the loop can stop at the first
    // slow peer.
    std::sort(rates.rbegin(), rates.rend());
    const int64_t total = m_longRate.getTotalPerTime(PR_IntervalNow());
    const uint64_t avg = total > 0 ? static_cast<uint64_t>(total) / rates.size() : 0;
    unsigned int fast = 0;
    for (uint64_t r : rates) {
        if (r < avg / 2)
            break;
        ++fast;
    }
    return fast;
}

// Returns -2 when there is no estimate: nothing downloaded yet, no current rate, or a result too
// large. With 1000000 bytes left at 300000 per second it gives 3, as the fraction is cut off.
int ZVDownloader::getSecondsLeft()
{
    const int64_t rate = m_shortRate.getTotalPerTime(PR_IntervalNow());
    if (getDownloaded() == 0 || rate <= 0)
        return -2;
    const float q = static_cast<float>(m_storage.getAmountLeft()) / static_cast<float>(rate);
    if (q >= 4294967296.0f || q > 2147483647.0f)
        return -2;
    return static_cast<int>(q);
}

void ZVDownloader::notifyPeerProgress(unsigned int perMille)
{
    m_pctAvailable = perMille;
    if (m_listener)
        m_listener->onPeerProgress(perMille);
}

bool ZVDownloader::bursting() const
{
    return m_connMan.isBursting();
}

bool ZVDownloader::shouldBurstPiece(unsigned int piece) const
{
    return m_pieceManager->shouldBurstPiece(piece, m_torrent.getStreamedTargetRate());
}

// The piece manager and each download keep their own copy of the flag, so both must be told;
// downloads made later read it from the piece manager.
void ZVDownloader::setSequential(bool on)
{
    m_pieceManager->setSequential(on);
    for (ZVDownload* d : m_downloads)
        d->setSequential(on);
}

void ZVDownloader::setSequentialStartPiece(unsigned int piece, bool burst)
{
    ZVLOG_OBJ_DEBUG(this, "ZVDownloader::setSequentialStartPiece( %u, %s )", piece, burst ? "true" : "false");
    // The start piece takes effect with or without a burst, and is set before the burst question
    // is put to the piece manager.
    m_pieceManager->setSequentialStartPiece(piece);
    if (!burst)
        return;
    if (shouldBurstPiece(piece)) {
        ZVLOG_OBJ_DEBUG(this, "Set burst start index to %u, bursting", piece);
        m_connMan.startBurst();
    } else {
        ZVLOG_OBJ_DEBUG(this, "Set burst start index to %u, burst not needed", piece);
    }
}

unsigned int ZVDownloader::getSequentialStartPiece() const
{
    return m_pieceManager->getSequentialStartPiece();
}

void ZVDownloader::suspend()
{
    if (m_suspended)
        return;
    ZVLOG_OBJ_INFO(this, "Suspending downloads");
    // Set before the seeds go: each disconnect ends in restartRequests, which would otherwise send
    // fresh requests to the remaining peers.
    m_suspended = true;
    m_connMan.disconnectSeeds();
}

void ZVDownloader::resume()
{
    if (!m_suspended)
        return;
    ZVLOG_OBJ_INFO(this, "Resuming downloads");
    // Must be cleared before restartRequests, since startNewRequests asks for nothing while
    // suspended.
    m_suspended = false;
    m_connMan.startBurst();
    restartRequests();
}

void ZVDownloader::forgetBelow(unsigned int piece)
{
    m_pieceManager->forgetBelow(piece);
    m_storage.forgetBelow(piece);
    // Pieces that never completed before they expired.
    m_contributions.erase(m_contributions.begin(), m_contributions.lower_bound(piece));
}

// The constructor read the divisor once, so a later change in the transfer has to be brought over
// by this call.
void ZVDownloader::updateDivisor()
{
    ZVLOG_OBJ_DEBUG(this, "updating block divisor in piece manager");
    m_pieceManager->setDenom(m_torrent.getBlockDivisor());
}

bool ZVDownloader::isZelvoTorrent() const
{
    return m_torrent.getIsZelvoTorrent();
}

uint64_t ZVDownloader::getDownloaded() const
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_downloaded;
}
