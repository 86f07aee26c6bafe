/*
 * Decides which peers may download from us. A connection waits in the list m_choked or holds a
 * slot in m_unchoked, with a PeerRecord of its requests and times beside it. Interest, its loss
 * and disconnects are handled as they happen, while two repeating tasks started by wakeUp rotate
 * long-held slots and take slots back from idle peers. Freed slots are refilled by fillUnchoked,
 * which has fillOne pick one peer at a time until slots() are in use or nobody fits.
 */
#include "ZVChoker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <vector>

#include <boost/bind/bind.hpp>

#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerConn.h"
#include "ZVRand.h"
#include "ZVSwarmTransfer.h"

namespace {

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ZVChoker::ZVChoker(ZVNetCore& netCore, ZVSwarmTransfer& torrent)
    : ZVChoker(netCore, boost::bind(&ZVSwarmTransfer::getAmountLeft, &torrent))
{
}

ZVChoker::ZVChoker(ZVNetCore& netCore, const boost::function<uint64_t()>& amountLeft)
    : m_netCore(netCore),
      m_amountLeft(amountLeft),
      m_awake(false),
      m_chokeAll(false),
      m_roundIntervalMs(ROUND_INTERVAL_MS),
      m_round(0),
      m_keepRounds(KEEP_ROUNDS),
      m_regularSlots(7),
      m_rotatingSlots(1),
      m_bestNext(true),
      m_nowMs(&steadyMs)
{
    setMaxUploadRate(0);
}

ZVChoker::~ZVChoker()
{
    // The repeating tasks carry this object as their tag and bind a raw pointer to it, so they
    // must be gone before it is.
    m_netCore.unschedule(this, false);
}

void ZVChoker::wakeUp()
{
    if (m_awake) {
        ZVLOG_OBJ_DEBUG(this, "ZVChoker::wakeUp called twice for the same choker");
        return;
    }
    m_awake = true;
    m_netCore.schedImmediate(boost::bind(&ZVChoker::periodicUnchoke, this), this);
    m_netCore.sched(boost::bind(&ZVChoker::idleTick, this), IDLE_CHECK_MS, this);
}

void ZVChoker::idleTick()
{
    checkIdle();
    m_netCore.sched(boost::bind(&ZVChoker::idleTick, this), IDLE_CHECK_MS, this);
}

// Lower is better: 0 for a peer that has sent requests, 1 for one not yet tried or without a
// record, 2 for one choked as idle.
int ZVChoker::rank(ZVPeerConn* conn) const
{
    std::map<ZVPeerConn*, PeerRecord>::const_iterator r = m_records.find(conn);
    if (r == m_records.end())
        return 1;
    return r->second.idle ? 2 : r->second.requested ? 0 : 1;
}

bool ZVChoker::isIdle(ZVPeerConn* conn) const
{
    return rank(conn) == 2;
}

// Idle means interested, unchoked for at least IDLE_UNCHOKE_MS, and without a request for that
// long. The time since the unchoke is tested first, so a peer whose last request dates from an
// earlier unchoke still gets the full period to ask again.
bool ZVChoker::idleNow(ZVPeerConn* conn, int64_t now) const
{
    std::map<ZVPeerConn*, PeerRecord>::const_iterator r = m_records.find(conn);
    if (r == m_records.end() || !conn->peerIsInterested() || now - r->second.unchokedAt < IDLE_UNCHOKE_MS)
        return false;
    return !r->second.requested || now - r->second.lastRequestAt >= IDLE_UNCHOKE_MS;
}

void ZVChoker::onRequest(ZVPeerConn* conn)
{
    std::map<ZVPeerConn*, PeerRecord>::iterator r = m_records.find(conn);
    // Requests that arrive from a peer already choked do not count, so they cannot clear the idle
    // mark it was choked with.
    if (r == m_records.end() || m_unchoked.count(conn) == 0)
        return;
    r->second.requested = true;
    r->second.idle = false;
    r->second.lastRequestAt = m_nowMs();
}

void ZVChoker::checkIdle()
{
    if (m_chokeAll || m_unchoked.empty())
        return;
    const int64_t now = m_nowMs();
    // The idle peers are gathered first because doChoke and fillUnchoked change m_unchoked, which
    // would upset a loop over it.
    std::vector<ZVPeerConn*> idle;
    for (ZVPeerConn* conn : m_unchoked)
        if (idleNow(conn, now))
            idle.push_back(conn);
    if (idle.empty())
        return;
    // The longest unchoked goes first.
    std::stable_sort(idle.begin(), idle.end(), [this](ZVPeerConn* a, ZVPeerConn* b) {
        // idleNow accepts just peers with a record, so this lookup does not create one.
        return m_records[a].unchokedAt < m_records[b].unchokedAt;
    });
    // Only peers that waited before this check take the slots, so a peer
    // choked here is not unchoked again at once.
    const std::set<ZVPeerConn*> allowed(m_choked.begin(), m_choked.end());
    for (ZVPeerConn* conn : idle) {
        // An idle peer loses its slot only to a waiting peer that wants one and is not idle
        // itself. The test is repeated for the next idle peer, as the refill below may have used
        // up the last such waiter.
        bool better = false;
        for (ZVPeerConn* waiting : m_choked)
            if (allowed.count(waiting) > 0 && waiting->wantsUnchoke() && rank(waiting) < 2) {
                better = true;
                break;
            }
        if (!better)
            return;
        ZVLOG_OBJ_DEBUG(this, "choking %s: no request for %d ms since its unchoke",
                        conn->getName().c_str(), static_cast<int>(IDLE_UNCHOKE_MS));
        // Marked before the choke, so rank puts this peer behind untried ones in later refills
        // until a new request clears the mark.
        m_records[conn].idle = true;
        doChoke(conn);
        fillUnchoked(&allowed);
    }
}

void ZVChoker::setMaxUploadRate(unsigned int r)
{
    if (r == 0)
        m_regularSlots = 7;
    else if (r < 9216)
        m_regularSlots = 2;
    else if (r < 15360)
        m_regularSlots = 3;
    else if (r < 43008)
        m_regularSlots = 4;
    else {
        // For r = 43008 the product 43008 * 0.6 / 1024 is 25.2 and its root floors to 5 slots.
        // Once the root reaches 8, at r of about 109227, the count is held at 7, the same as for
        // no limit.
        const unsigned int s = static_cast<unsigned int>(std::floor(std::sqrt(r * 0.6 / 1024)));
        m_regularSlots = s >= 8 ? 7 : std::max(s, 2u);
    }
    m_rotatingSlots = 1;
}

void ZVChoker::onConnectionMade(ZVPeerConn* conn)
{
    std::list<ZVPeerConn*>::iterator at = m_choked.begin();
    // Adding 1 to the size makes the end of the list a possible place too: with three waiting
    // peers there are four places. The random place matters because list order decides between
    // peers of equal rank.
    std::advance(at, ZVRand_getRand(static_cast<unsigned int>(m_choked.size() + 1)));
    m_choked.insert(at, conn);
    m_records[conn] = PeerRecord();
    if (conn->peerIsInterested()) {
        onInterested(conn);
        return;
    }
    // A seed's new peer is a leecher but for the rare seed, which leaves at
    // once. Unchoked now, it asks for blocks in the same breath as it says
    // it is interested; a client that decides its interest on a timer of its
    // own (transmission) would otherwise wait for its next tick after our
    // unchoke before its first request, a second on every transfer.
    if (!m_chokeAll && m_amountLeft() == 0 && m_unchoked.size() < slots() && conn->takesEarlyUnchoke()) {
        // The mark lets onInterested take this slot back for a peer that wants data, should this
        // one stay uninterested.
        m_records[conn].early = true;
        doUnchoke(conn);
    }
}

void ZVChoker::onInterested(ZVPeerConn* conn)
{
    if (m_chokeAll || m_unchoked.count(conn) > 0)
        return;
    if (m_unchoked.size() < slots()) {
        doUnchoke(conn);
        return;
    }
    // A peer unchoked as it connected that still wants nothing gives its
    // slot to one that does.
    for (ZVPeerConn* u : m_unchoked) {
        std::map<ZVPeerConn*, PeerRecord>::iterator r = m_records.find(u);
        if (r == m_records.end() || !r->second.early || u->peerIsInterested())
            continue;
        ZVLOG_OBJ_DEBUG(this, "choking %s: unchoked as it connected and still not interested", u->getName().c_str());
        // doChoke and doUnchoke change the set being walked, which is sound here because the
        // function returns right after them.
        r->second.early = false;
        doChoke(u);
        doUnchoke(conn);
        return;
    }
    checkIdle();   // a peer idle for long enough gives its slot now
}

void ZVChoker::onNotInterested(ZVPeerConn* conn)
{
    if (m_unchoked.count(conn) == 0)
        return;
    doChoke(conn);
    fillUnchoked(nullptr);
}

// Forgets a closed connection. With noRefill its slot stays empty, which the connection manager
// asks for while stopping, so that peers about to be closed are not unchoked first.
void ZVChoker::onConnectionLost(ZVPeerConn* conn, bool noRefill)
{
    m_records.erase(conn);
    if (m_unchoked.erase(conn) > 0) {
        if (!noRefill)
            fillUnchoked(nullptr);
        return;
    }
    std::list<ZVPeerConn*>::iterator it = std::find(m_choked.begin(), m_choked.end(), conn);
    if (it == m_choked.end()) {
        ZVLOG_OBJ_WARN(this, "ZVChoker::onConnectionLost called for an unrecognized connection");
        return;
    }
    m_choked.erase(it);
}

void ZVChoker::setChokeAll(bool on)
{
    // The lists are changed on the network thread, so a call from another thread is queued there,
    // under the tag the destructor drops.
    if (m_netCore.isCurrentThread())
        doChokeAll(on);
    else
        m_netCore.schedImmediate(boost::bind(&ZVChoker::doChokeAll, this, on), this);
}

void ZVChoker::doChokeAll(bool on)
{
    if (on) {
        // Set before the chokes, so that the refills in fillUnchoked and the rotation stay off
        // until the flag is cleared. Clearing a flag that was not set does nothing.
        m_chokeAll = true;
        while (!m_unchoked.empty())
            doChoke(*m_unchoked.begin());
    } else if (m_chokeAll) {
        m_chokeAll = false;
        fillUnchoked(nullptr);
    }
}

void ZVChoker::doUnchoke(ZVPeerConn* conn)
{
    std::list<ZVPeerConn*>::iterator it = std::find(m_choked.begin(), m_choked.end(), conn);
    if (it == m_choked.end()) {
        ZVLOG_OBJ_ERROR(this, "ZVChoker::doUnchoke called for a connection that isn't in mChoked");
        return;
    }
    m_choked.erase(it);
    m_unchoked.insert(conn);
    std::map<ZVPeerConn*, PeerRecord>::iterator r = m_records.find(conn);
    // Starts the idle period that idleNow measures.
    if (r != m_records.end())
        r->second.unchokedAt = m_nowMs();
    conn->sendUnChoke(m_round);
}

void ZVChoker::doChoke(ZVPeerConn* conn)
{
    if (m_unchoked.erase(conn) == 0) {
        ZVLOG_OBJ_ERROR(this, "ZVChoker::doChoke called for a connection that isn't in mUnchoked");
        return;
    }
    // Goes to the back of the line, so in list order those already waiting have their turn first.
    m_choked.push_back(conn);
    conn->sendChoke();
}

bool ZVChoker::fillOne(const std::set<ZVPeerConn*>* allowed)
{
    // While m_bestNext is true, or when we are not downloading, list order decides within a rank;
    // otherwise the highest download rate does. The flag flips after a pick, so while downloading
    // the two ways alternate.
    const bool pickBest = !m_bestNext && downloading();
    ZVPeerConn* chosen = nullptr;
    int chosenRank = 3;
    // The best rank first (peers that request before untried ones before
    // idle ones); within a rank the best downloader or the list order.
    for (ZVPeerConn* conn : m_choked) {
        if (!conn->wantsUnchoke() || (allowed != nullptr && allowed->count(conn) == 0))
            continue;
        const int r = rank(conn);
        if (r > chosenRank)
            continue;
        // chosenRank starts at 3, above the ranks rank() returns, so the first eligible peer is
        // taken by the left-hand test and chosen is set before its rate is read.
        if (r < chosenRank || (pickBest && conn->downloadRate() > chosen->downloadRate())) {
            chosen = conn;
            chosenRank = r;
        }
    }
    if (chosen == nullptr)
        return false;
    doUnchoke(chosen);
    m_bestNext = !m_bestNext;
    return true;
}

// Fills free slots; a non-null set limits the choice to the peers in it, which keeps those just
// choked from coming straight back.
void ZVChoker::fillUnchoked(const std::set<ZVPeerConn*>* allowed)
{
    if (m_chokeAll)
        return;
    while (m_unchoked.size() < slots() && fillOne(allowed)) {
    }
}

void ZVChoker::periodicUnchoke()
{
    if (!m_chokeAll) {
        std::vector<ZVPeerConn*> old;
        // With m_keepRounds at 2, a peer unchoked in round 5 becomes old in round 8, since 5 + 2 <
        // 8 first holds there.
        for (ZVPeerConn* conn : m_unchoked)
            if (conn->peerUnchokeTime() + m_keepRounds < m_round)
                old.push_back(conn);
        std::size_t waiting = 0;
        for (ZVPeerConn* conn : m_choked)
            if (conn->peerIsInterested())
                ++waiting;
        // Bounded by the waiting peers as well, so nobody is choked when no one could use the
        // slot: one rotating slot, three old peers and nobody waiting give 0.
        const std::size_t n = std::min<std::size_t>(std::min<std::size_t>(m_rotatingSlots, old.size()), waiting);
        if (n > 0) {
            const std::set<ZVPeerConn*> allowed(m_choked.begin(), m_choked.end());
            if (n < old.size()) {
                const bool seeding = !downloading();
                // When more are old than may rotate, the slowest go: by what we send them when
                // seeding, by what they send us when downloading.
                std::stable_sort(old.begin(), old.end(), [seeding](ZVPeerConn* a, ZVPeerConn* b) {
                    return seeding ? a->uploadRate() < b->uploadRate() : a->downloadRate() < b->downloadRate();
                });
                old.resize(n);
            }
            for (ZVPeerConn* conn : old)
                doChoke(conn);
            fillUnchoked(&allowed);
        }
    }
    // Advances even while everything is choked, so ages counted in rounds keep growing.
    ++m_round;
    m_netCore.sched(boost::bind(&ZVChoker::periodicUnchoke, this), m_roundIntervalMs, this);
}
