/*
 * Owns a torrent's peer connections and moves each through two maps keyed by connection name.
 * addConn puts an incoming connection in m_pending, connectionComplete checks it after the
 * handshake and moves it to m_established, and removeConn takes it out of either map and hands the
 * last steps to the net core. Between resume() and stop() a repeating tick sends keep-alives and
 * trims surplus connections. m_connectedPids mirrors the peer ids in m_established, so both must
 * change together. The choker, the torrent and the transfer listener are told as established peers
 * come and go.
 */
#include "ZVConnMan.h"

#include <vector>

#include <boost/bind/bind.hpp>

#include "ZVBanList.h"
#include "ZVChoker.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerConn.h"
#include "ZVPeerConnListener.h"
#include "ZVRuntime.h"
#include "ZVSwarmConn.h"
#include "ZVTorrent.h"

namespace {

// What a connection the manager owns tells it when it is finished with.
class ZVConnManPeerConnListener : public ZVPeerConnListener {
public:
    explicit ZVConnManPeerConnListener(ZVConnMan* man) : m_man(man) {}
    // The close report ends in removeConn, which may run while the connection is still inside its
    // own handler; that is why removal there defers the release.
    void onClose(ZVPeerConn* conn) override { m_man->removeConn(conn); }

private:
    ZVConnMan* m_man;
};

// The status codes the transfer listener hears as the first peer joins and
// the last one leaves.
const ZVTorrentStatusCode PEERS_CONNECTED = static_cast<ZVTorrentStatusCode>(1);
const ZVTorrentStatusCode NO_PEERS = static_cast<ZVTorrentStatusCode>(0);

}  // namespace

ZVConnMan::ZVConnMan(ZVNetCore& netCore, ZVDnsResolver& resolver, ZVTorrent& torrent,
                     const boost::shared_ptr<ZVTorrent::Listener>& listener, ZVServer& server,
                     const boost::shared_ptr<ZVUploadListener>& uploadListener, bool noP2P)
    : m_torrent(&torrent), m_uploadListener(uploadListener), m_netCore(&netCore), m_resolver(&resolver),
      m_server(&server), m_listener(listener), m_choker(new ZVChoker(netCore, torrent)), m_noP2P(noP2P),
      m_awake(false), m_running(false), m_numSeeds(0), m_banList(new ZVBanList())
{
}

ZVConnMan::~ZVConnMan()
{
    // stop() returns at once when the manager is not running, so the tasks tagged with this are
    // unscheduled again below whatever state it was in.
    stop();
    if (m_netCore != nullptr) {
        m_netCore->unschedule(this, true);
        // Connections removed in a handler still running go now, while the
        // manager they report to is whole.
        m_netCore->unschedule(&m_deleteTag, true);
    }
}

ZVResult ZVConnMan::initApp()
{
    return ZV_OK;
}

// Times are in microseconds, as PR_Now() gives them; a clock set in m_now has to use the same
// unit, since the keep-alive and trim periods are compared with it.
int64_t ZVConnMan::now() const
{
    return m_now != nullptr ? m_now() : PR_Now();
}

void ZVConnMan::wakeUp()
{
    // Only the first call passes the wake-up on; m_awake then turns later calls into no-ops.
    if (m_awake)
        return;
    m_awake = true;
    if (m_choker)
        m_choker->wakeUp();
    for (auto& e : m_established)
        e.second->wakeUp();
    for (auto& e : m_pending)
        e.second->wakeUp();
}

void ZVConnMan::setChokeAll(bool on)
{
    if (m_choker)
        m_choker->setChokeAll(on);
}

void ZVConnMan::resume()
{
    if (m_running)
        return;
    ZVLOG_OBJ_DEBUG(this, "resuming");
    m_running = true;
    // Counting from now puts the first trim check 40 seconds after resuming rather than on the
    // first tick.
    m_lastTrim = now();
    scheduleTick();
}

void ZVConnMan::stop()
{
    if (!m_running)
        return;
    // Cleared before the connections are dropped, because removeConn reads it: the choker then
    // hears that the loss is part of a shutdown, and the listener gets no NO_PEERS status.
    m_running = false;
    ZVLOG_OBJ_DEBUG(this, "closing peer connections");
    if (m_netCore != nullptr)
        m_netCore->unschedule(this, true);
    dropPeerConns();
}

void ZVConnMan::scheduleTick()
{
    // Each call arms one tick, tagged with this so that stop() and the destructor can cancel it by
    // that tag.
    if (m_netCore != nullptr)
        m_netCore->sched(boost::bind(&ZVConnMan::tick, this), TICK_MS, this);
}

void ZVConnMan::tick()
{
    if (!m_running)
        return;
    const int64_t t = now();
    // Each connection's own idle time decides, so no link goes quiet past
    // the period whatever the tick's phase.
    for (auto& e : m_established)
        if (t - e.second->getLastSendTime() >= KEEPALIVE_IDLE_US)
            e.second->sendKeepAlive();
    // 40000000 microseconds are 40 seconds. Each check asks at most one connection to go, so a
    // surplus of three needs at least three checks, about two minutes, unless peers leave by
    // themselves.
    if (t - m_lastTrim >= 40000000) {
        m_lastTrim = t;
        if (m_established.size() > MAX_CONNECTIONS) {
            ZVLOG_OBJ_WARN(this, "Too many established connections; trimming");
            if (ZVPeerConn* victim = disconnectCandidate())
                victim->scheduleDeletion();
        }
    }
    // The tick arms its successor last; the early return for a stopped manager therefore ends the
    // chain.
    scheduleTick();
}

ZVResult ZVConnMan::addConn(boost::shared_ptr<ZVSwarmConn>& conn)
{
    // The lock is recursive, so an updateStats call made on this thread during the handshake would
    // not block on it.
    boost::recursive_mutex::scoped_lock lock(m_statsLock);
    // A handshake error goes back to the caller unchanged, before the manager's own checks, which
    // all answer ZV_FAILURE.
    const ZVResult r = conn->handlePartialHandshake();
    if (r != ZV_OK)
        return r;
    const std::string name = conn->getName();
    if (!m_running || m_noP2P)
        return ZV_FAILURE;
    // A name may stand in only one of the two maps; a second entry would overwrite the first and
    // drop its reference.
    if (isActive(name)) {
        ZVLOG_OBJ_DEBUG(this, "Rejecting incoming conn from %s; already active", name.c_str());
        return ZV_FAILURE;
    }
    // The map entry and the listener must be in place before the handshake is sent and reading
    // starts, since connectionComplete refuses a connection it can't find in m_pending.
    m_pending[name] = conn;
    conn->setConnMan(this, boost::shared_ptr<ZVPeerConnListener>(new ZVConnManPeerConnListener(this)));
    ZVLOG_OBJ_DEBUG(this, "Adding incoming connection %s to pending conns", name.c_str());
    conn->sendHandShake();
    conn->setReadable();
    return ZV_OK;
}

// Decides whether a pending connection becomes established. On ZV_FAILURE the connection stays
// where it was: nothing here takes it out of m_pending, which happens when removeConn is called
// for it.
ZVResult ZVConnMan::connectionComplete(ZVPeerConn* conn)
{
    if (!m_running) {
        ZVLOG_OBJ_DEBUG(this, "received an incoming connection for a stopped torrent. rejecting.");
        return ZV_FAILURE;
    }
    const std::string name = conn->getName();
    const std::vector<char>& pid = conn->getPid();
    ZVLOG_OBJ_DEBUG(this, "Got connection complete for %s", name.c_str());
    std::map<std::string, boost::shared_ptr<ZVPeerConn> >::iterator pending = m_pending.find(name);
    // The pointer is compared as well as the name, so a different connection that goes by the same
    // name is not promoted in its place.
    if (pending == m_pending.end() || pending->second.get() != conn) {
        ZVLOG_OBJ_ERROR(this, "Got connection complete for an unrecognized connection");
        return ZV_FAILURE;
    }
    if (m_banList->isBanned(conn)) {
        ZVLOG_OBJ_WARN(this, "rejecting banned peer %s", name.c_str());
        return ZV_FAILURE;
    }
    // A peer with our own id is this torrent reached through one of its own addresses; the name is
    // remembered in m_dontConnect.
    if (m_torrent != nullptr && pid == m_torrent->getPid()) {
        ZVLOG_OBJ_WARN(this, "%s has the same pid as mine", name.c_str());
        m_dontConnect.insert(name);
        return ZV_FAILURE;
    }
    ZVPeerConn* victim = nullptr;
    // One peer id normally gets one connection. An established pseudo-TCP link gives way to a new
    // TCP one, or to a new pseudo-TCP one if the remote side opened both. In the other cases, such
    // as TCP already up and pseudo-TCP arriving, the newcomer is refused.
    if (m_connectedPids.count(pid) > 0) {
        ZVPeerConn* existing = nullptr;
        for (auto& e : m_established)
            if (e.second->getPid() == pid) {
                existing = e.second.get();
                break;
            }
        if (existing != nullptr && existing->getProtocolType() == PROTOCOL_TYPE_PSEUDOTCP &&
            conn->getProtocolType() == PROTOCOL_TYPE_TCP) {
            ZVLOG_OBJ_DEBUG(this, "Will kill UDP connection to be replaced by TCP connection");
            victim = existing;
        } else if (existing != nullptr && existing->getProtocolType() == PROTOCOL_TYPE_PSEUDOTCP &&
                   conn->getProtocolType() == PROTOCOL_TYPE_PSEUDOTCP && !existing->getLocallyInitiated() &&
                   !conn->getLocallyInitiated()) {
            ZVLOG_OBJ_DEBUG(this, "Will kill existing UDP connection for new UDP connection from same machine");
            victim = existing;
        } else {
            ZVLOG_OBJ_DEBUG(this, "already talking to %s", name.c_str());
            return ZV_FAILURE;
        }
    } else if (m_established.size() >= MAX_CONNECTIONS) {
        // At the limit a newcomer gets in only if an established peer may be disconnected. The
        // branch above skips this test, because there the old link of the same peer is the one to
        // go.
        victim = disconnectCandidate();
        if (victim == nullptr) {
            ZVLOG_OBJ_DEBUG(this, "refusing connection from %s; no disconnect candidates", name.c_str());
            return ZV_FAILURE;
        }
    }
    if (victim != nullptr) {
        ZVLOG_OBJ_DEBUG(this, "Closing connection to %s/%s to make room for %s", victim->getName().c_str(),
                        victim->getPidStr().c_str(), name.c_str());
        victim->scheduleDeletion();
        m_lastMakeRoom = now();
    }
    ZVLOG_OBJ_DEBUG(this, "connected to %s (%s)", name.c_str(), conn->getPidStr().c_str());
    // Holds the connection across the move: erasing the pending entry drops that map's reference
    // and invalidates the iterator, while conn is still used below.
    boost::shared_ptr<ZVPeerConn> held = pending->second;
    m_pending.erase(pending);
    m_established[name] = held;
    if (!m_spToken.empty())
        conn->sendSpToken(m_spToken);
    if (m_choker)
        m_choker->onConnectionMade(conn);
    // Inserted even when the id was already present, as with a replacement; removeConn keeps the
    // id as long as another established connection carries it.
    m_connectedPids.insert(pid);
    // A size of 1 just after the insert marks the first peer; a second or third one gives no
    // status update.
    if (m_established.size() == 1 && m_listener && m_torrent != nullptr)
        m_listener->onStatusUpdate(*m_torrent, PEERS_CONNECTED);
    if (m_torrent != nullptr)
        m_torrent->logConnect(conn);
    return ZV_OK;
}

// One pass over the established connections that keeps the best choice so far, as judged by
// amBetterDisconnect. Returns null when no connection may be disconnected; the pointer is borrowed
// from the map.
ZVPeerConn* ZVConnMan::disconnectCandidate()
{
    ZVPeerConn* candidate = nullptr;
    for (auto& e : m_established) {
        ZVPeerConn* x = e.second.get();
        if (!x->mayBeDisconnected())
            continue;
        if (candidate == nullptr || x->amBetterDisconnect(candidate))
            candidate = x;
    }
    return candidate;
}

void ZVConnMan::removeConn(ZVPeerConn* conn)
{
    const std::string name = conn->getName();
    // Keeps the connection alive once its map entry is erased, since conn is used until the end of
    // this method.
    boost::shared_ptr<ZVPeerConn> held;
    std::map<std::string, boost::shared_ptr<ZVPeerConn> >::iterator it = m_established.find(name);
    if (it != m_established.end() && it->second.get() == conn) {
        ZVLOG_OBJ_DEBUG(this, "Removing %s from established conns", name.c_str());
        held = it->second;
        // Erased before the scan below, or the connection would find its own id and the id would
        // never leave m_connectedPids.
        m_established.erase(it);
        // Another connection of the same peer (a pseudo-TCP one being
        // replaced) keeps the id connected.
        bool sharedPid = false;
        for (auto& e : m_established)
            sharedPid = sharedPid || e.second->getPid() == conn->getPid();
        if (!sharedPid)
            m_connectedPids.erase(conn->getPid());
        if (m_torrent != nullptr)
            m_torrent->logDisconnect(conn);
        if (m_choker)
            m_choker->onConnectionLost(conn, !m_running);
        // Reported only when the last established peer leaves a running manager; pending
        // connections don't count.
        if (m_running && m_established.empty() && m_listener && m_torrent != nullptr)
            m_listener->onStatusUpdate(*m_torrent, NO_PEERS);
    } else {
        it = m_pending.find(name);
        if (it != m_pending.end() && it->second.get() == conn) {
            ZVLOG_OBJ_DEBUG(this, "Removing %s from pending conns", name.c_str());
            held = it->second;
            m_pending.erase(it);
        } else {
            // A second removal of the same connection ends here, so the torrent is told of its
            // loss and the deletion queued just once.
            ZVLOG_OBJ_WARN(this, "removeConn for unrecognized connection %s", name.c_str());
            return;
        }
    }
    // Tasks tagged with the connection are cancelled before its release is queued, so that none is
    // left to run on a deleted object.
    if (m_netCore != nullptr)
        m_netCore->unschedule(conn, true);
    if (m_torrent != nullptr)
        m_torrent->lostPeerConn(conn);
    // Often called from inside the connection's own handler: let go of it
    // only once that returns.
    if (m_netCore != nullptr)
        m_netCore->deleteLater(held, &m_deleteTag);
}

bool ZVConnMan::ban(ZVPeerConn* conn)
{
    return m_banList->ban(conn);
}

void ZVConnMan::dontReconnect(ZVPeerConn* conn, bool)
{
    m_dontConnect.insert(conn->getName());
}

void ZVConnMan::disconnectSeeds()
{
    // Collected first because removeConn erases from m_established, which would invalidate the
    // iterator of a loop running over that map.
    std::vector<ZVPeerConn*> seeds;
    for (auto& e : m_established)
        if (e.second->isSeed())
            seeds.push_back(e.second.get());
    for (ZVPeerConn* c : seeds)
        removeConn(c);
}

void ZVConnMan::dropPeerConns()
{
    // Both maps are copied to a list for the same reason: removeConn changes them while the list
    // is walked.
    std::vector<ZVPeerConn*> all;
    for (auto& e : m_established)
        all.push_back(e.second.get());
    for (auto& e : m_pending)
        all.push_back(e.second.get());
    for (ZVPeerConn* c : all)
        removeConn(c);
}

// Pending connections count too, so a second connection of that name is turned away even before
// the first finishes its handshake.
bool ZVConnMan::isActive(const std::string& name) const
{
    return m_pending.count(name) > 0 || m_established.count(name) > 0;
}

void ZVConnMan::broadcastHave(unsigned int piece)
{
    for (auto& e : m_established)
        e.second->sendHave(piece);
}

void ZVConnMan::addStuntPeer(uint32_t, uint16_t, const std::vector<char>&, bool) {}

void ZVConnMan::updateStats(ZVPeerType type, uint64_t bytes)
{
    boost::recursive_mutex::scoped_lock lock(m_statsLock);
    m_rawStats[type] += bytes;
}

ZVPeerTypeMap ZVConnMan::getRawStats() const
{
    boost::recursive_mutex::scoped_lock lock(m_statsLock);
    // The copy is made while the lock is held, so the caller gets a consistent set of counters
    // that later updates don't touch.
    return m_rawStats;
}

unsigned int ZVConnMan::getNumSeeds() const
{
    return m_numSeeds.load();
}

// Sums up established connections only; with none, the result is a default ZVPeerRates.
ZVPeerRates ZVConnMan::getPeerRates() const
{
    ZVPeerRates rates;
    for (auto& e : m_established)
        rates.add(e.second->downloadRate(), e.second->getBytesReceived());
    return rates;
}
