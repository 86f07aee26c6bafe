/*
 * Finds, dials, keeps and drops the connections of one transfer. Addresses from trackers and peer
 * exchange become entries in m_peerInfos; fillConnections dials from them into m_pending, and
 * connectionComplete moves a connection to m_established. HTTP sources live apart, in the packed
 * slots of m_http. A repeating tick sends keep-alives, trims, dials one extra peer, exchanges
 * peers and tops up the HTTP sources. Closed connections pass through removeConn, which hands them
 * to deleteLater because their own handler may still be running.
 */
#include "ZVConnMan.h"

#include <algorithm>
#include <list>
#include <random>
#include <cstdint>
#include <vector>

#include <netinet/in.h>

#include <boost/bind/bind.hpp>

#include "ZVBanList.h"
#include "ZVCDNProfile.h"
#include "ZVChannel.h"
#include "ZVChoker.h"
#include "ZVDownloader.h"
#include "ZVExtensionManager.h"
#include "ZVHttpPeerConn.h"
#include "ZVHttpsProxyChan.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVNetInterfaces.h"
#include "ZVPeerExchange.h"
#include "ZVPexListener.h"
#include "ZVRand.h"
#include "ZVPeerConn.h"
#include "ZVPeerConnListener.h"
#include "ZVProxyChanListener.h"
#include "ZVProxySettings.h"
#include "ZVPseudoTcpChannel.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVSwarmConn.h"
#include "ZVTcpChannel.h"
#include "ZVTimeSeries.h"
#include "ZVSwarmTransfer.h"
#include "ZVUtil.h"

namespace {

// What a connection the manager owns tells it when it is finished with.
class ZVConnManPeerConnListener : public ZVPeerConnListener {
public:
    explicit ZVConnManPeerConnListener(ZVConnMan* man) : m_man(man) {}
    // removeConn finds out by itself whether the connection is pending, established or in an HTTP
    // slot.
    void onClose(ZVPeerConn* conn) override { m_man->removeConn(conn); }

private:
    ZVConnMan* m_man;
};

// What peer exchange asks of the manager.
class ZVConnManPex : public ZVPexConnMan {
public:
    explicit ZVConnManPex(ZVConnMan* man) : m_man(man) {}
    void sendFirstPeerExchange(ZVExtensionConn& conn) override
    {
        ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(&conn);
        if (swarm == nullptr)
            return;
        std::vector<boost::shared_ptr<ZVPeerInfo> > routable, all;
        m_man->selectExchangeCandidates(routable, all);
        m_man->sendPeerExchangeMsg(swarm, routable, all);
    }
    void exchangedPeers(const std::list<ZVNetAddr>& tcp, const std::list<ZVNetAddr>& udp) override
    {
        // Exchanged addresses take the same path as a tracker's list, with an empty list of timed
        // peers, so new ones may be dialled within this call.
        m_man->announceList(ZVTrackerResponse::AddrList(tcp.begin(), tcp.end()),
                            ZVTrackerResponse::AddrList(udp.begin(), udp.end()), ZVTrackerResponse::TimedPeerList(),
                            true);
    }
    bool isOwnListenAddr(const ZVNetAddr& addr) override { return m_man->isOwnAddress(addr); }

private:
    ZVConnMan* m_man;
};

// std::shuffle's generator over the process-wide random numbers.
struct ZVConnManRandom {
    typedef unsigned int result_type;
    static constexpr result_type min() { return 0; }
    // std::shuffle needs the exact inclusive range: numbers drawn below 0x7FFFFFFF end at
    // 0x7FFFFFFE.
    static constexpr result_type max() { return 0x7FFFFFFEu; }
    result_type operator()() const { return ZVRand_getRand(0x7FFFFFFFu); }
};

// The status codes the transfer listener hears as the first peer joins and
// the last one leaves.

}  // namespace

// Builds a manager without network core, resolver, server or choker. The null tests on m_netCore
// and m_choker elsewhere serve this form; it schedules no ticks, and doStartConnAttempt refuses
// its dials.
ZVConnMan::ZVConnMan(ZVSwarmTransfer* torrent, const boost::shared_ptr<ZVUploadListener>& uploadListener)
    : m_torrent(torrent), m_uploadListener(uploadListener), m_netCore(nullptr), m_resolver(nullptr),
      m_server(nullptr), m_noP2P(false), m_awake(false), m_running(false), m_numSeeds(0),
      m_banList(new ZVBanList())
{
    makePex();
}

ZVConnMan::ZVConnMan(ZVNetCore& netCore, ZVDnsResolver& resolver, ZVSwarmTransfer& torrent, ZVSwarmServer& server,
                     const boost::shared_ptr<ZVUploadListener>& uploadListener, bool noP2P)
    : m_torrent(&torrent), m_uploadListener(uploadListener), m_netCore(&netCore), m_resolver(&resolver),
      m_server(&server), m_choker(new ZVChoker(netCore, torrent)), m_noP2P(noP2P),
      m_awake(false), m_running(false), m_numSeeds(0), m_banList(new ZVBanList())
{
    makePex();
}

void ZVConnMan::makePex()
{
    m_pex.reset(new ZVConnManPex(this));
}

ZVConnMan::~ZVConnMan()
{
    stop();
    // stop returns early when the manager is not running, so the tasks bound to this object are
    // dropped here in either case.
    if (m_netCore != nullptr) {
        m_netCore->unschedule(this, true);
        // Connections removed in a handler still running go now, while the
        // manager they report to is whole.
        m_netCore->unschedule(&m_deleteTag, true);
    }
}

ZVResult ZVConnMan::initApp()
{
    // The live-stream messages register after this, as id 2.
    ZVExtensionManager::registerCallback(ZVPexListener::NAME, new ZVPexListener());
    return ZV_OK;
}

// m_now, when set, stands in for PR_Now, which counts microseconds; the _US periods compared with
// it use the same unit.
int64_t ZVConnMan::now() const
{
    return m_now != nullptr ? m_now() : PR_Now();
}

void ZVConnMan::wakeUp()
{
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
    m_lastTrim = now();
    // Dated one period back, so the speculative dial and the block size update are due at the
    // first tick, while trimming and peer exchange wait out a full period.
    m_lastSpeculative = now() - SPECULATIVE_US;
    m_lastBlockSize = now() - BLOCK_SIZE_US;
    m_lastPex = now();
    fillConnections();
    m_lastHttpCheck = PR_IntervalNow();
    m_httpNotBefore = 0;
    scheduleTick();
}

void ZVConnMan::stop()
{
    if (!m_running)
        return;
    // Cleared before the connections go: removeConn then tells the choker not to refill slots and
    // skips the report of the last peer leaving, and attemptClosed starts no further dials.
    m_running = false;
    ZVLOG_OBJ_DEBUG(this, "closing peer connections");
    // Drops what is queued under this tag: the tick, the next steps of dials and the retries after
    // refusals.
    if (m_netCore != nullptr)
        m_netCore->unschedule(this, true);
    dropPeerConns();
    stopHttpConns();
}

void ZVConnMan::scheduleTick()
{
    // A queued call runs once, so tick queues the next one itself at its end.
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
    if (t - m_lastBlockSize >= BLOCK_SIZE_US) {
        m_lastBlockSize = t;
        for (auto& e : m_established)
            e.second->updatePreferredBlockSize();
        for (int i = 0; i < m_httpCount; ++i)
            if (m_httpEstablished[i])
                m_http[i]->updatePreferredBlockSize();
    }
    // 40000000 microseconds are 40 seconds. At most one connection goes per round, so an excess of
    // three needs three rounds.
    if (t - m_lastTrim >= 40000000) {
        m_lastTrim = t;
        if (m_established.size() > MAX_CONNECTIONS) {
            ZVLOG_OBJ_WARN(this, "Too many established connections; trimming");
            if (ZVPeerConn* victim = disconnectCandidate())
                victim->scheduleDeletion();
        }
    }
    if (t - m_lastSpeculative >= SPECULATIVE_US) {
        m_lastSpeculative = t;
        doSpeculativeConnection();
    }
    if (t - m_lastPex >= PEX_INTERVAL_US) {
        m_lastPex = t;
        sendPeerExchanges();
    }
    httpTick();
    scheduleTick();
}

// Takes an incoming connection whose handshake has begun. The handshake is read first; after that
// a stopped manager, no-P2P mode or a name already in use refuses the connection, and an error
// return leaves it out of m_pending.
ZVResult ZVConnMan::addConn(boost::shared_ptr<ZVSwarmConn>& conn)
{
    boost::recursive_mutex::scoped_lock lock(m_statsLock);
    const ZVResult r = conn->handlePartialHandshake();
    if (r != ZV_OK)
        return r;
    const std::string name = conn->getName();
    if (!m_running || m_noP2P)
        return ZV_FAILURE;
    noteIncoming(name);
    if (isActive(name)) {
        ZVLOG_OBJ_DEBUG(this, "Rejecting incoming conn from %s; already active", name.c_str());
        return ZV_FAILURE;
    }
    // Entered before our handshake is sent and reading starts, because connectionComplete accepts
    // just connections it finds in m_pending.
    m_pending[name] = conn;
    conn->setConnMan(this, boost::shared_ptr<ZVPeerConnListener>(new ZVConnManPeerConnListener(this)));
    ZVLOG_OBJ_DEBUG(this, "Adding incoming connection %s to pending conns", name.c_str());
    conn->sendHandShake();
    conn->setReadable();
    return ZV_OK;
}

ZVResult ZVConnMan::connectionComplete(ZVPeerConn* conn)
{
    if (!m_running) {
        ZVLOG_OBJ_DEBUG(this, "received an incoming connection for a stopped torrent. rejecting.");
        return ZV_FAILURE;
    }
    // HTTP sources are not in m_pending, so they have to branch off before the lookup below.
    const int httpSlot = httpSlotOf(conn);
    if (httpSlot >= 0)
        return httpConnectionComplete(conn, httpSlot);
    const std::string name = conn->getName();
    const std::vector<char>& pid = conn->getPid();
    ZVLOG_OBJ_DEBUG(this, "Got connection complete for %s", name.c_str());
    std::map<std::string, boost::shared_ptr<ZVPeerConn> >::iterator pending = m_pending.find(name);
    // The pointer is compared as well as the name, since another connection may hold the same
    // name.
    if (pending == m_pending.end() || pending->second.get() != conn) {
        ZVLOG_OBJ_ERROR(this, "Got connection complete for an unrecognized connection");
        return ZV_FAILURE;
    }
    if (m_banList->isBanned(conn)) {
        ZVLOG_OBJ_WARN(this, "rejecting banned peer %s", name.c_str());
        return ZV_FAILURE;
    }
    if (m_torrent != nullptr && pid == m_torrent->getPid()) {
        ZVLOG_OBJ_WARN(this, "%s has the same pid as mine", name.c_str());
        // Marks the address so that we do not dial ourselves again.
        if (ZVPeerInfo* info = findPeerInfo(name))
            info->markDontConnect(false);
        return ZV_FAILURE;
    }
    ZVPeerConn* victim = nullptr;
    // The peer id is already connected, possibly from another address. A TCP connection replaces a
    // pseudo-TCP one, and of two incoming pseudo-TCP connections the newer wins. In other cases
    // the newcomer is refused, so a second TCP connection from the same peer ends here.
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
        // A full table admits the newcomer only if someone can be spared. The replacement of a
        // duplicate above needs no such search, as its victim is already known.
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
    noteConnected(conn);
    // Keeps the connection alive between leaving one map and entering the other.
    boost::shared_ptr<ZVPeerConn> held = pending->second;
    m_pending.erase(pending);
    m_established[name] = held;
    if (!m_spToken.empty())
        conn->sendSpToken(m_spToken);
    if (m_choker)
        m_choker->onConnectionMade(conn);
    // Added after the victim was told to go: a victim with the same id would otherwise take the id
    // along if it was removed within that call.
    m_connectedPids.insert(pid);
    if (m_established.size() == 1 && m_torrent != nullptr)
        m_torrent->onPeersConnected(true);
    if (m_torrent != nullptr)
        m_torrent->logConnect(conn);
    return ZV_OK;
}

ZVPeerConn* ZVConnMan::disconnectCandidate()
{
    // Peers that connect and then move nothing would otherwise hold every
    // place for 300 s, and again after each reconnect: the one idle longest
    // goes first once it has moved no payload for a minute.
    ZVPeerConn* idlest = nullptr;
    // Holds the payload time of the current pick, so the scan ends with the connection whose last
    // payload lies furthest back.
    int64_t idlestSince = 0;
    const int64_t t = now();
    for (auto& e : m_established) {
        const ZVSwarmConn* swarm = dynamic_cast<const ZVSwarmConn*>(e.second.get());
        if (swarm == nullptr || t - swarm->getLastPayloadTime() < ZVSwarmConn::IDLE_MAY_DISCONNECT_US)
            continue;
        if (idlest == nullptr || swarm->getLastPayloadTime() < idlestSince) {
            idlest = e.second.get();
            idlestSince = swarm->getLastPayloadTime();
        }
    }
    // Such an idle connection is chosen without asking mayBeDisconnected; the second pass, which
    // asks, runs when no swarm connection has been idle long enough.
    if (idlest != nullptr)
        return idlest;
    ZVPeerConn* candidate = nullptr;
    for (auto& e : m_established) {
        ZVPeerConn* x = e.second.get();
        if (!x->mayBeDisconnected())
            continue;
        if (candidate == nullptr || x->amBetterDisconnect(candidate))
            candidate = x;
    }
    // Established HTTP sources compete with the swarm here, so a caller may see one leave its
    // slot.
    for (int i = 0; i < m_httpCount; ++i) {
        ZVPeerConn* x = m_http[i].get();
        // The established flag is tested for the slot before the connection is asked, so sources
        // still connecting are passed over.
        if (!m_httpEstablished[i] || !x->mayBeDisconnected())
            continue;
        if (candidate == nullptr || x->amBetterDisconnect(candidate))
            candidate = x;
    }
    return candidate;
}

// Takes a connection out of the tables and releases it later. An established one also gives up its
// peer id and its choker slot; a pending one goes to attemptClosed, which may line up the next
// dial. A second call for the same connection finds nothing and returns with a warning.
void ZVConnMan::removeConn(ZVPeerConn* conn)
{
    if (removeHttpConn(conn))
        return;
    const std::string name = conn->getName();
    boost::shared_ptr<ZVPeerConn> held;
    std::map<std::string, boost::shared_ptr<ZVPeerConn> >::iterator it = m_established.find(name);
    // Name and pointer must both match, so a late close of a replaced connection does not remove
    // the one that took its name.
    if (it != m_established.end() && it->second.get() == conn) {
        ZVLOG_OBJ_DEBUG(this, "Removing %s from established conns", name.c_str());
        held = it->second;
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
        // The second argument tells the choker to leave the slot empty while the manager is
        // stopping.
        if (m_choker)
            m_choker->onConnectionLost(conn, !m_running);
        if (m_running && m_established.empty() && m_torrent != nullptr)
            m_torrent->onPeersConnected(false);
    } else {
        it = m_pending.find(name);
        if (it != m_pending.end() && it->second.get() == conn) {
            ZVLOG_OBJ_DEBUG(this, "Removing %s from pending conns", name.c_str());
            held = it->second;
            // Erased before attemptClosed, so the name no longer counts as active when the peer is
            // dialled again.
            m_pending.erase(it);
            attemptClosed(conn);
        } else {
            ZVLOG_OBJ_WARN(this, "removeConn for unrecognized connection %s", name.c_str());
            return;
        }
    }
    // Tasks queued for this connection are dropped before it is let go, so none of them runs on a
    // deleted object.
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

bool ZVConnMan::ban(const std::string& banName)
{
    return m_banList->ban(banName);
}

void ZVConnMan::dontReconnect(ZVPeerConn* conn, bool isSeed)
{
    if (ZVPeerInfo* info = findPeerInfo(conn->getName()))
        info->markDontConnect(isSeed);
}

bool ZVConnMan::isDontConnect(const std::string& name) const
{
    const ZVPeerInfo* info = findPeerInfo(name);
    return info != nullptr && info->m_dontConnect;
}

bool ZVConnMan::dropConnsForBurst()
{
    if (m_torrent == nullptr)
        return false;
    // Collected first because removeConn erases from m_established, which would invalidate the
    // loop's iterator. disconnectSeeds and dropPeerConns do the same.
    std::vector<ZVPeerConn*> drop;
    for (auto& e : m_established)
        if (m_torrent->dropForBurst(e.second.get()))
            drop.push_back(e.second.get());
    for (ZVPeerConn* c : drop) {
        // Its rate orders the candidate behind those a burst never rated, so
        // the burst's pieces go to fresh sources first.
        if (ZVPeerInfo* info = findPeerInfo(c->getName()))
            info->m_burstRate = c->downloadRate();
        ZVLOG_OBJ_DEBUG(this, "Dropping connection to %s for burst", c->getName().c_str());
        removeConn(c);
    }
    return !drop.empty();
}

void ZVConnMan::disconnectSeeds()
{
    std::vector<ZVPeerConn*> seeds;
    for (auto& e : m_established)
        if (e.second->isSeed())
            seeds.push_back(e.second.get());
    for (ZVPeerConn* c : seeds)
        removeConn(c);
}

void ZVConnMan::dropPeerConns()
{
    std::vector<ZVPeerConn*> all;
    for (auto& e : m_established)
        all.push_back(e.second.get());
    for (auto& e : m_pending)
        all.push_back(e.second.get());
    for (ZVPeerConn* c : all)
        removeConn(c);
}

// Tells whether a name is taken by a pending or established peer or by the first HTTP slot. Dials
// and incoming connections test it, which keeps one connection per name.
bool ZVConnMan::isActive(const std::string& name) const
{
    return m_pending.count(name) > 0 || m_established.count(name) > 0 ||
           (m_httpCount > 0 && m_http[0]->getName() == name);
}

void ZVConnMan::broadcastHave(unsigned int piece)
{
    for (auto& e : m_established)
        e.second->sendHave(piece);
    for (int i = 0; i < m_httpCount; ++i)
        if (m_httpEstablished[i])
            m_http[i]->sendHave(piece);
}

void ZVConnMan::broadcastLost(unsigned int piece)
{
    for (auto& e : m_established)
        e.second->sendLost(piece);
    for (int i = 0; i < m_httpCount; ++i)
        if (m_httpEstablished[i])
            m_http[i]->sendLost(piece);
}

std::size_t ZVConnMan::pendingConnCount() const
{
    std::size_t n = m_pending.size();
    // HTTP sources still connecting count as pending too, although they are not in m_pending.
    for (int i = 0; i < m_httpCount; ++i)
        if (!m_httpEstablished[i])
            ++n;
    return n;
}

void ZVConnMan::setSpToken(const std::string& token)
{
    if (token == m_spToken)
        return;
    // Stored even when empty: clearing the token sends nothing to connected peers, but
    // connectionComplete then stops sending it to new ones.
    m_spToken = token;
    if (token.empty())
        return;
    for (auto& e : m_established)
        e.second->sendSpToken(token);
}

void ZVConnMan::setNoP2P(bool on)
{
    if (on == m_noP2P)
        return;
    // Set before the connections are dropped: removing a pending one may queue its next dial step,
    // which doStartConnAttempt then refuses. HTTP sources are left alone in both directions.
    m_noP2P = on;
    if (on)
        dropPeerConns();
    else
        fillConnections();
}

void ZVConnMan::updateStats(ZVPeerType type, uint64_t bytes)
{
    // Guards m_rawStats against getRawStats, which copies the map under the same lock.
    boost::recursive_mutex::scoped_lock lock(m_statsLock);
    m_rawStats[type] += bytes;
}

ZVPeerTypeMap ZVConnMan::getRawStats() const
{
    boost::recursive_mutex::scoped_lock lock(m_statsLock);
    return m_rawStats;
}

unsigned int ZVConnMan::getNumSeeds() const
{
    return m_numSeeds.load();
}

ZVPeerRates ZVConnMan::getPeerRates() const
{
    ZVPeerRates rates;
    // Covers established swarm connections; pending ones and HTTP sources are not part of these
    // rates.
    for (auto& e : m_established)
        rates.add(e.second->downloadRate(), e.second->getBytesReceived());
    return rates;
}

// ---- candidates and dials ----

ZVPeerInfo* ZVConnMan::findPeerInfo(const std::string& name) const
{
    PeerInfos::const_iterator it = m_peerInfos.find(name);
    return it == m_peerInfos.end() ? nullptr : it->second.get();
}

void ZVConnMan::noteIncoming(const std::string& name)
{
    if (ZVPeerInfo* info = findPeerInfo(name))
        info->m_lastIncoming = ZVPeerInfo::now();
}

void ZVConnMan::noteConnected(ZVPeerConn* conn)
{
    ZVPeerInfo* info = findPeerInfo(conn->getName());
    if (info == nullptr)
        return;
    // The id is recorded just for connections we dialled; connectSucceeded is noted for incoming
    // ones as well.
    if (!conn->getPid().empty() && conn->getLocallyInitiated())
        info->setPid(conn->getPid());
    info->connectSucceeded();
}

// Merges a list of addresses into the candidates. Known addresses only get a fresh announce time;
// when at least one is new, the table is trimmed and dialling starts at once.
void ZVConnMan::announceList(const ZVTrackerResponse::AddrList& tcp, const ZVTrackerResponse::AddrList& udp,
                             const ZVTrackerResponse::TimedPeerList& stunt, bool isZelvo)
{
    const int64_t t = ZVPeerInfo::now();
    ZVLOG_OBJ_DEBUG(this, "Got an announce list");
    bool added = false;
    bool seedSeen = false;
    // Only this list reports seeds: seedSeen is set when an announced address is already known as
    // one, and the downloader is then told of progress.
    for (const ZVNetAddr& a : tcp)
        initializePeer(a, t, isZelvo, PROTOCOL_TYPE_TCP, false, &added, &seedSeen);
    if (seedSeen && m_torrent != nullptr && m_torrent->getDownloader() != nullptr)
        m_torrent->getDownloader()->notifyPeerProgress(1000);
    for (const ZVNetAddr& a : udp)
        initializePeer(a, t, isZelvo, PROTOCOL_TYPE_PSEUDOTCP, false, &added, nullptr);
    for (const ZVTrackerResponse::TimedPeer& p : stunt)
        initializeStuntPeer(p.addr, t, isZelvo, &added);
    if (added) {
        // Trimming goes before filling, so dials are chosen from the candidates that stay in the
        // table.
        trimPeerInfos();
        fillConnections();
    } else {
        ZVLOG_OBJ_DEBUG(this, "No new PeerInfos");
    }
    ZVLOG_OBJ_DEBUG(this, "PeerInfo count = %u", static_cast<unsigned int>(m_peerInfos.size()));
}

void ZVConnMan::initializePeer(const ZVNetAddr& addr, int64_t time, bool isZelvo, ZVProtocolType kind, bool oneUse,
                               bool* added, bool* seedSeen)
{
    const std::string key = addr.to_string();
    PeerInfos::iterator it = m_peerInfos.find(key);
    if (it != m_peerInfos.end()) {
        // For a known address the kind and the one-use mark from its first announcement stay as
        // they are.
        if (it->second->m_seed && seedSeen != nullptr)
            *seedSeen = true;
    } else {
        boost::shared_ptr<ZVPeerInfo> info;
        // An address the constructor throws on is skipped, and the rest of the list still goes in.
        // The serial number below moves on only after a success.
        try {
            info.reset(new ZVPeerInfo(key, kind, isZelvo, m_nextPeerInfo));
        } catch (const std::exception&) {
            ZVLOG_OBJ_WARN(this, "Couldn't make ZVPeerInfo for address %s", key.c_str());
            return;
        }
        ++m_nextPeerInfo;
        if (oneUse)
            info->m_oneUse = true;
        // Ourselves, named back to us by a tracker (which lists every
        // announcer): never dialled.
        if (isOwnAddress(addr))
            info->markDontConnect(false);
        it = m_peerInfos.insert(std::make_pair(key, info)).first;
        ZVLOG_OBJ_DEBUG(this, "Adding %s to peerInfos", key.c_str());
        if (added != nullptr)
            *added = true;
    }
    it->second->m_lastAnnounced = time;
}

void ZVConnMan::initializeStuntPeer(const ZVNetAddr& addr, int64_t time, bool isZelvo, bool* added)
{
    initializePeer(addr, time, isZelvo, PROTOCOL_TYPE_STUNT, true, added, nullptr);
}

void ZVConnMan::addStuntPeer(uint32_t address, uint16_t port, const std::vector<char>& pid, bool oneUse)
{
    // An established connection to this peer id makes the new address needless, unless it runs
    // over pseudo-TCP, which connectionComplete can replace by TCP.
    for (auto& e : m_established)
        if (e.second->getPid() == pid && e.second->getProtocolType() != PROTOCOL_TYPE_PSEUDOTCP)
            return;
    ZVNetAddr addr;
    addr.address = boost::asio::ip::address_v4(address);
    addr.port = port;
    bool added = false;
    initializePeer(addr, ZVPeerInfo::now(), true, PROTOCOL_TYPE_STUNT, oneUse, &added, nullptr);
    if (added) {
        trimPeerInfos();
        fillConnections();
    } else {
        ZVLOG_OBJ_DEBUG(this, "Already had peer");
    }
}

// Returns raw pointers into m_peerInfos, good until the table changes. A null filter takes
// everything, and the stable sort keeps table order between equals.
std::vector<ZVPeerInfo*> ZVConnMan::sortedInfos(bool (*order)(const ZVPeerInfo*, const ZVPeerInfo*),
                                                bool (*filter)(const ZVPeerInfo*)) const
{
    std::vector<ZVPeerInfo*> out;
    for (const PeerInfos::value_type& e : m_peerInfos)
        if (filter == nullptr || filter(e.second.get()))
            out.push_back(e.second.get());
    std::stable_sort(out.begin(), out.end(), order);
    return out;
}

void ZVConnMan::trimPeerInfos()
{
    if (m_peerInfos.size() <= MAX_PEER_INFOS)
        return;
    ZVLOG_OBJ_DEBUG(this, "Trimming peer infos");
    // Trimming starts above MAX_PEER_INFOS but goes down to TRIMMED_PEER_INFOS, so the next few
    // announcements need none. With limits of 1000 and 800, 1001 entries give an excess of 201.
    const std::size_t excess = m_peerInfos.size() - TRIMMED_PEER_INFOS;
    std::vector<ZVPeerInfo*> order = sortedInfos(&ZVPeerInfo::trimSortFn, nullptr);
    std::vector<std::string> doomed;
    for (ZVPeerInfo* info : order) {
        if (doomed.size() >= excess)
            break;
        // Addresses in use are passed over, so the table may stay larger than the target. Names
        // are copied because the erase below destroys the infos that order points to.
        if (!isActive(info->m_addressText))
            doomed.push_back(info->m_addressText);
    }
    for (const std::string& name : doomed)
        m_peerInfos.erase(name);
}

// Dials until the connection limit is reached or the candidates run out. total is counted once and
// then raised by the dials that started, so failed starts use up no room.
void ZVConnMan::fillConnections()
{
    if (!m_running)
        return;
    std::size_t total = totalConnCount();
    if (total >= MAX_CONNECTIONS)
        return;
    ZVLOG_OBJ_DEBUG(this, "Filling connections");
    // HTTP/CDN sources first: swarm dials could otherwise take every slot
    // before the source that keeps a stream going gets one.
    const unsigned int http = std::min<std::size_t>(MAX_CONNECTIONS - total, newHttpConns());
    if (http > 0)
        total += startNewHttpConns(http);
    if (total >= MAX_CONNECTIONS || m_noP2P)
        return;
    const std::vector<ZVPeerInfo*> order = sortedInfos(&ZVPeerInfo::fillSortFn, &ZVPeerInfo::canConnectFilterFn);
    // Names, not pointers: a start that fails at once may change the table.
    std::vector<std::string> names;
    // Walked backwards, because the candidates to dial first stand last in fillSortFn's order.
    for (std::vector<ZVPeerInfo*>::const_reverse_iterator it = order.rbegin(); it != order.rend(); ++it)
        names.push_back((*it)->m_addressText);
    for (const std::string& name : names) {
        if (total >= MAX_CONNECTIONS || !m_running)
            break;
        // Looked up afresh for each name, since an earlier start in this loop may have removed the
        // entry or made the name active.
        ZVPeerInfo* info = findPeerInfo(name);
        if (info == nullptr || isActive(name) || bannedCandidate(*info))
            continue;
        ZVLOG_OBJ_DEBUG(this, "Starting connection to %s", name.c_str());
        if (startNewConn(info->m_address, info->m_kind, info->m_isZelvo) == ZV_OK)
            ++total;
    }
}

// Starts at most one extra connection per call. A start that fails moves on to the next candidate,
// and the first success ends the search.
void ZVConnMan::doSpeculativeConnection()
{
    if (!m_running || m_noP2P || (m_choker && m_choker->allChoked()) || totalConnCount() >= MAX_CONNECTIONS)
        return;
    const std::vector<ZVPeerInfo*> order = sortedInfos(&ZVPeerInfo::fillSortFn, &ZVPeerInfo::canConnectFilterFn);
    std::vector<std::string> names;
    for (std::vector<ZVPeerInfo*>::const_reverse_iterator it = order.rbegin(); it != order.rend(); ++it)
        names.push_back((*it)->m_addressText);
    for (const std::string& name : names) {
        ZVPeerInfo* info = findPeerInfo(name);
        if (info == nullptr || isActive(name) || bannedCandidate(*info))
            continue;
        ZVLOG_OBJ_DEBUG(this, "Starting connection to %s", name.c_str());
        if (startNewConn(info->m_address, info->m_kind, info->m_isZelvo) == ZV_OK)
            return;
    }
}

// A banned address stays a candidate, since its ban runs out, but is not
// dialled while banned: the handshake would only end in our refusal.
bool ZVConnMan::bannedCandidate(const ZVPeerInfo& info) const
{
    // Asks by the IP address alone, so a ban under that key covers the candidates at this address
    // whatever their port.
    return m_banList && m_banList->isBanned(info.m_address.address.to_string());
}

// Tells whether dialling the address would reach our own listener. The port must be ours first, so
// another client on this machine with a different port is still dialled. Only IPv4 is compared.
bool ZVConnMan::isOwnAddress(const ZVNetAddr& addr) const
{
    if (m_server == nullptr || addr.port != m_server->getSwarmPort() || !addr.address.is_v4())
        return false;
    const boost::asio::ip::address_v4 a = addr.address.to_v4();
    if (a.is_loopback() || a.is_unspecified())
        return true;
    std::vector<ZVNetInterface> interfaces;
    if (!ZVNetInterfaces_list(&interfaces))
        return false;
    for (const ZVNetInterface& i : interfaces)
        if (ntohl(i.address) == a.to_uint())
            return true;
    return false;
}

ZVResult ZVConnMan::startNewConn(const ZVNetAddr& addr, ZVProtocolType kind, bool isZelvo)
{
    const ZVProxySettings* proxy = m_torrent != nullptr ? m_torrent->getProxySettings() : nullptr;
    const bool proxied = proxy != nullptr && !proxy->host.empty();
    ZVPeerConnAttempt attempt = ZVPeerConnAttempt();
    // Sets up the first step of the dial from the announced kind and the proxy setting; false
    // means there is nothing to try.
    if (!ZVPeerConnAttempt_reset(&attempt, addr, kind, isZelvo, proxied))
        return ZV_FAILURE;
    return doStartConnAttempt(attempt, true);
}

// Carries out one step of a dial. fresh is true for the first step and false for the follow-ups
// queued by attemptClosed. The attempt is passed by value because such a follow-up runs after the
// connection that held the original has gone. The conditions are tested again here, as they may
// have changed while the step was queued.
ZVResult ZVConnMan::doStartConnAttempt(ZVPeerConnAttempt attempt, bool fresh)
{
    // No-P2P also ends the later steps of dials it cut short.
    if (!m_running || m_noP2P || m_netCore == nullptr || m_server == nullptr || m_torrent == nullptr ||
        m_torrent->getDiskWork() == nullptr)
        return ZV_FAILURE;
    const std::string key = ZVPeerConnAttempt_candidateKey(&attempt);
    ZVLOG_OBJ_DEBUG(this, "Trying addr:%s protocol:%s announcedProtocol:%s useProxy:%s",
                    attempt.address.to_string().c_str(),
                    ZVProtocolType_name(static_cast<ZVProtocolType>(attempt.transport)),
                    ZVProtocolType_name(attempt.announcedKind), attempt.viaProxy ? "true" : "false");
    if (isActive(key)) {
        ZVLOG_OBJ_DEBUG(this, "not connecting: %s is active", key.c_str());
        return ZV_FAILURE;
    }
    if (isOwnAddress(attempt.address)) {
        ZVLOG_OBJ_DEBUG(this, "not connecting: %s is our own listener", key.c_str());
        // Marked so that the filters and retries stop offering it.
        if (ZVPeerInfo* info = findPeerInfo(key))
            info->markDontConnect(false);
        return ZV_FAILURE;
    }
    boost::shared_ptr<ZVChannel> channel;
    // The proxy is considered first, so a proxied attempt takes the proxy channel whatever its
    // transport. Without a proxy, a STUNT attempt ends in failure, pseudo-TCP may yield no
    // channel, and the rest use TCP.
    if (attempt.viaProxy) {
        const ZVProxySettings* proxy = m_torrent->getProxySettings();
        if (proxy == nullptr)
            return ZV_FAILURE;
        channel.reset(new ZVHttpsProxyChan(*m_netCore, *proxy, false, m_torrent->newProxyListener()));
    } else if (attempt.transport == PROTOCOL_TYPE_STUNT || attempt.announcedKind == PROTOCOL_TYPE_STUNT) {
        ZVLOG_OBJ_DEBUG(this, "Want to start a ZVStuntChannel");
        return ZV_FAILURE;
    } else if (attempt.transport == PROTOCOL_TYPE_PSEUDOTCP) {
        channel = ZVPseudoTcpChannel::create(*m_netCore, attempt.address, boost::posix_time::seconds(15),
                                             boost::posix_time::seconds(300));
        if (!channel)
            return ZV_FAILURE;
    } else {
        channel.reset(new ZVTcpChannel(*m_netCore, boost::shared_ptr<ZVTcpSock>()));
    }
    boost::shared_ptr<ZVPeerConnListener> owner(new ZVConnManPeerConnListener(this));
    ZVSwarmConn* raw = ZVSwarmConn::create(channel, *m_server, *m_torrent->getDiskWork(), attempt.address,
                                           m_torrent, owner);
    if (raw == nullptr)
        return ZV_FAILURE;
    boost::shared_ptr<ZVPeerConn> conn(raw);
    raw->setAttempt(attempt);
    raw->setConnMan(this, owner);
    ZVResult r = raw->initiate();
    // Read once the dial has begun; the same name serves as the key in m_pending and for finding
    // the candidate.
    const std::string name = raw->getName();
    ZVPeerInfo* info = findPeerInfo(name);
    if (info == nullptr)
        ZVLOG_OBJ_ERROR(this, "Started a peerconn attempt with no ZVPeerInfo");
    else if (fresh) {
        // Follow-up steps keep the time of the first one, so a dial that goes through several
        // protocols counts as one attempt.
        info->m_lastAttempt = ZVPeerInfo::now();
        info->m_burstRate = 0;
    }
    if (r == ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "Trying to connect to %s, adding conn to pending conns", name.c_str());
        m_pending[name] = conn;
    } else {
        ZVLOG_OBJ_DEBUG(this, "Couldn't start connection to %s, error %s", name.c_str(), ZVResult_name(r));
        if (info != nullptr)
            info->connectFailed();
        // Tells attemptClosed not to go on with this attempt, whose failure was just recorded on
        // the candidate.
        raw->setSuppressConnectRetry(true);
        // Released later rather than at the end of this scope, since initiate may have left calls
        // of the connection on the stack.
        m_netCore->deleteLater(conn, &m_deleteTag);
    }
    return r;
}

// Decides what follows when a pending dial closes: the next protocol step, a delayed retry after
// an apparent refusal, or a failure noted on the candidate. Incoming connections, suppressed
// retries and a stopped manager end here with nothing done.
void ZVConnMan::attemptClosed(ZVPeerConn* conn)
{
    ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(conn);
    if (swarm == nullptr || !swarm->getLocallyInitiated() || swarm->getSuppressConnectRetry() || !m_running)
        return;
    const ZVProxySettings* proxy = m_torrent != nullptr ? m_torrent->getProxySettings() : nullptr;
    const bool proxied = proxy != nullptr && !proxy->host.empty();
    ZVPeerConnAttempt attempt = swarm->getAttempt();
    // The other protocol is offered first: a peer that does not speak ours
    // closes just as one refusing for load does.
    const bool otherProtocolNext = swarm->getDidConnect() && attempt.protocolChoice == 0;
    // A link that opened but closed before a peer id arrived is read as a refusal for load. If
    // backOffRefused takes it, the candidate is not marked as failed.
    if (!otherProtocolNext && swarm->getDidConnect() && swarm->getPid().empty() &&
        backOffRefused(ZVPeerConnAttempt_candidateKey(&attempt)))
        return;
    // Moves the attempt on to its next step; false means the steps are used up.
    if (ZVPeerConnAttempt_increment(&attempt, proxied, swarm->getDidConnect())) {
        // The next step dials once the closing connection's handler is done.
        if (m_netCore != nullptr)
            m_netCore->sched(boost::bind(&ZVConnMan::doStartConnAttempt, this, attempt, false), 0u, this);
        return;
    }
    const std::string key = ZVPeerConnAttempt_candidateKey(&attempt);
    PeerInfos::iterator it = m_peerInfos.find(key);
    if (it == m_peerInfos.end())
        return;
    if (it->second->m_oneUse) {
        ZVLOG_OBJ_DEBUG(this, "failing connection to oneUse address %s", key.c_str());
        // A one-use address is worth a single dial, so it leaves the table instead of getting a
        // failure mark.
        m_peerInfos.erase(it);
    } else {
        ZVLOG_OBJ_DEBUG(this, "failing connection of type %d to address %s", static_cast<int>(it->second->m_kind),
                        key.c_str());
        it->second->connectFailed();
    }
}

// Queues another dial with a growing delay and returns true, or returns false when the candidate
// is unknown, one-use or out of refusals, and the caller goes on with its usual handling.
bool ZVConnMan::backOffRefused(const std::string& key)
{
    PeerInfos::iterator it = m_peerInfos.find(key);
    if (it == m_peerInfos.end() || it->second->m_oneUse || m_netCore == nullptr ||
        it->second->m_loadRefusals >= MAX_LOAD_REFUSALS)
        return false;
    // The old count is the shift, so the first refusal waits the plain base time and later ones
    // double it up to the maximum.
    const unsigned int n = it->second->m_loadRefusals++;
    const unsigned int base = std::min(LOAD_REFUSAL_BACKOFF_MAX_MS, LOAD_REFUSAL_BACKOFF_MS << n);
    // The random part spreads the retries of many clients. With a base of 4000 ms the delay falls
    // between 4000 and 7999 ms.
    const unsigned int delay = base + ZVRand_getRand(base);
    ZVLOG_OBJ_DEBUG(this, "%s closed before its handshake; dialling again in %u ms", key.c_str(), delay);
    m_netCore->sched(boost::bind(&ZVConnMan::retryRefused, this, key), delay, this);
    return true;
}

// The world may have changed during the delay, so limits, ban, activity and the candidate itself
// are checked again. The key is passed instead of a pointer because trimming may have deleted the
// entry meanwhile.
void ZVConnMan::retryRefused(const std::string& key)
{
    if (!m_running || m_noP2P || totalConnCount() >= MAX_CONNECTIONS)
        return;
    ZVPeerInfo* info = findPeerInfo(key);
    if (info == nullptr || info->m_dontConnect || isActive(key) || bannedCandidate(*info))
        return;
    startNewConn(info->m_address, info->m_kind, info->m_isZelvo);
}

// ---- peer exchange ----

void ZVConnMan::selectExchangeCandidates(std::vector<boost::shared_ptr<ZVPeerInfo> >& routable,
                                         std::vector<boost::shared_ptr<ZVPeerInfo> >& all) const
{
    // all receives the exchangeable candidates and routable the subset of them marked so. The
    // shared pointers keep the infos alive even if the table is trimmed.
    for (const PeerInfos::value_type& e : m_peerInfos) {
        if (!e.second->exchangeable())
            continue;
        all.push_back(e.second);
        if (e.second->m_routable)
            routable.push_back(e.second);
    }
}

void ZVConnMan::sendPeerExchangeMsg(ZVSwarmConn* conn, std::vector<boost::shared_ptr<ZVPeerInfo> >& routable,
                                    std::vector<boost::shared_ptr<ZVPeerInfo> >& all)
{
    ZVLOG_OBJ_DEBUG(this, "Sending peer exchange message");
    // A peer on a private network may hear of private addresses; one on the
    // internet only of addresses it can reach.
    std::vector<boost::shared_ptr<ZVPeerInfo> >& list = ZVUtil_isRoutable(conn->getPeerAddr()) ? routable : all;
    // With more candidates than fit in one message, the shuffle gives each receiver a different
    // sample. It reorders the caller's own list, which sendPeerExchanges reuses for the next
    // connection.
    std::shuffle(list.begin(), list.end(), ZVConnManRandom());
    ZVPeerExchange pex;
    // The flag passed along tells pseudo-TCP addresses from the others, so the receiver can sort
    // them into its two lists.
    for (std::size_t i = 0; i < list.size() && i < PEX_PEERS_PER_MESSAGE; ++i)
        pex.addPeer(list[i]->m_address, list[i]->m_kind == PROTOCOL_TYPE_PSEUDOTCP);
    if (pex.isEmpty()) {
        ZVLOG_OBJ_DEBUG(this, "No peers to exchange");
        return;
    }
    ZVBuf bytes;
    pex.formatMessage(&bytes);
    conn->sendExtension("ZV_pex", ZVByteRange(bytes));
}

void ZVConnMan::sendPeerExchanges()
{
    // Built once per round and shared by the sends below, which only change the order of the
    // lists.
    std::vector<boost::shared_ptr<ZVPeerInfo> > routable, all;
    selectExchangeCandidates(routable, all);
    std::vector<ZVSwarmConn*> conns;
    for (auto& e : m_established)
        if (ZVSwarmConn* s = dynamic_cast<ZVSwarmConn*>(e.second.get()))
            conns.push_back(s);
    for (ZVSwarmConn* c : conns)
        sendPeerExchangeMsg(c, routable, all);
}

void ZVConnMan::swarmDataArrived(unsigned long bytes)
{
    m_swarmBytes += bytes;
    // Made when the first data arrives; until then swarmDownloadRate reports 0.
    if (!m_swarmRate)
        m_swarmRate.reset(new ZVTimeSeries(6000, 1000, false, PR_IntervalNow()));
    m_swarmRate->add(static_cast<int64_t>(bytes), PR_IntervalNow());
}

unsigned int ZVConnMan::swarmDownloadRate() const
{
    if (!m_swarmRate)
        return 0;
    const int64_t r = m_swarmRate->getTotalPerTime(PR_IntervalNow());
    // Negative totals become 0 and large ones stop at UINT32_MAX instead of wrapping in the cast.
    return r <= 0 ? 0u : static_cast<unsigned int>(std::min<int64_t>(r, UINT32_MAX));
}

// Made on first use and kept per slot after the connection ends, so the next source started in
// that slot gets the same profile. An index out of range yields null.
ZVCDNProfile* ZVConnMan::cdnProfile(int slot)
{
    if (slot < 0 || slot >= MAX_HTTP_CONNS)
        return nullptr;
    if (!m_cdnProfiles[slot])
        m_cdnProfiles[slot].reset(new ZVCDNProfile());
    return m_cdnProfiles[slot].get();
}

ZVHttpPeerConn* ZVConnMan::httpConn(int slot) const
{
    return slot >= 0 && slot < m_httpCount ? m_http[slot].get() : nullptr;
}

// Searches the occupied slots. The index is good only until a source is removed, because removal
// moves the last source into the gap.
int ZVConnMan::httpSlotOf(const ZVPeerConn* conn) const
{
    for (int i = 0; i < m_httpCount; ++i)
        if (m_http[i].get() == conn)
            return i;
    return -1;
}

void ZVConnMan::setHttpDelay(uint64_t delayUs)
{
    ZVLOG_OBJ_DEBUG(this, "Setting http connect delay to %llu ms", (unsigned long long)(delayUs / 1000));
    // A moment rather than a duration: 250000 microseconds keep newHttpConns at 0 for the next
    // quarter of a second.
    m_httpNotBefore = PR_Now() + static_cast<int64_t>(delayUs);
}

unsigned int ZVConnMan::httpDownloadRate() const
{
    // Added up in 64 bits, so several fast sources cannot overflow before the result is capped.
    uint64_t sum = 0;
    for (int i = 0; i < m_httpCount; ++i)
        if (m_httpEstablished[i])
            sum += m_http[i]->downloadRate();
    return static_cast<unsigned int>(std::min<uint64_t>(sum, UINT32_MAX));
}

// Tells an HTTP source whether to go on. A suspended downloader needs none and a burst needs them
// all; outside a burst only slot 0 can be kept.
bool ZVConnMan::needHttpConnection(const ZVHttpPeerConn* conn) const
{
    const int slot = httpSlotOf(conn);
    if (slot < 0 || m_torrent == nullptr)
        return false;
    if (m_torrent->getDownloader() != nullptr && m_torrent->getDownloader()->isSuspended())
        return false;
    if (m_bursting)
        return true;
    if (slot != 0)
        return false;
    // A live source is kept until the stream starts, when the swarm has nothing yet.
    if (m_torrent->isLive() && liveNotStarted())
        return true;
    // A source still connecting is kept, since its own worth is not known yet.
    if (!m_httpEstablished[0])
        return true;
    // Once established, it stays while the swarm alone is too slow: at an active rate of 500000, a
    // swarm rate of 300000 keeps it and 500000 lets it go.
    return swarmDownloadRate() < m_torrent->activeRate();
}

bool ZVConnMan::liveNotStarted() const
{
    // The skew shifts our clock to the stream's before the comparison, as the log in newHttpConns
    // also does.
    return m_torrent->getLiveStartTime() > PR_Now() + m_torrent->getLiveTimeSkew();
}

// Returns how many further HTTP sources to open now. It is 0 without a source address, during a
// set delay, when nothing is left to fetch, when no rate is wanted, under a ban, or when the swarm
// already meets the rate.
unsigned int ZVConnMan::newHttpConns()
{
    if (m_torrent == nullptr || !m_running || m_torrent->getSourceUrl().empty())
        return 0;
    if (PR_Now() < m_httpNotBefore)
        return 0;
    // Zero bytes left ends the need only when the piece count is final; before that, more pieces
    // may still be added.
    if (m_torrent->pieceCountFinal() && m_torrent->getAmountLeft() == 0)
        return 0;
    const unsigned int active = m_torrent->activeRate();
    if (active == 0)
        return 0;
    if (m_banList->isBanned(ZVHttpPeerConn::ZV_HTTP_PEER_BAN_NAME) || swarmDownloadRate() >= active)
        return 0;
    if (m_torrent->isLive()) {
        if (liveNotStarted()) {
            const int64_t liveNow = PR_Now() + m_torrent->getLiveTimeSkew();
            ZVLOG_OBJ_DEBUG(this, "http not started: liveStartTime is %llu, liveStreamNow is %llu, difference is %lld",
                            static_cast<unsigned long long>(m_torrent->getLiveStartTime()),
                            static_cast<unsigned long long>(liveNow),
                            static_cast<long long>(m_torrent->getLiveStartTime() - liveNow));
            return 0;
        }
        // A live stream gets one source at most, in a burst too.
        return m_httpCount == 0 ? 1 : 0;
    }
    const int m = static_cast<int>(m_torrent->minHttpConns());
    // Outside a burst the count is raised to the minimum: a minimum of 2 with 1 open gives 1.
    if (!m_bursting)
        return m > m_httpCount ? static_cast<unsigned int>(m - m_httpCount) : 0;
    // A burst aims for the larger of the two settings, within the slots there are: minimum 1,
    // maximum 4 and 1 open give 3 when there are at least 4 slots.
    const int n = std::min(std::max(m, static_cast<int>(m_torrent->getMaxHttpConns())), MAX_HTTP_CONNS);
    return n >= m_httpCount ? static_cast<unsigned int>(n - m_httpCount) : 0;
}

unsigned int ZVConnMan::startNewHttpConns(unsigned int count)
{
    unsigned int started = 0;
    for (unsigned int i = 0; i < count; ++i) {
        if (m_httpCount >= MAX_HTTP_CONNS) {
            ZVLOG_OBJ_ERROR(this, "Tried to start more than %d http connections", MAX_HTTP_CONNS);
            break;
        }
        const std::string url = m_torrent->getSourceUrl();
        ZVLOG_OBJ_DEBUG(this, "Starting http connection to %s", url.c_str());
        const int s = m_httpCount;
        const boost::shared_ptr<ZVPeerConnListener> owner(new ZVConnManPeerConnListener(this));
        boost::shared_ptr<ZVHttpPeerConn> conn(
            m_torrent->isLive() ? m_torrent->newLiveHttpConn(*m_resolver, owner, *cdnProfile(s))
                                : new ZVHttpPeerConn(*m_resolver, *m_torrent, owner, *cdnProfile(s)));
        conn->setConnMan(this, boost::shared_ptr<ZVPeerConnListener>(new ZVConnManPeerConnListener(this)));
        // The slot is filled before initiate, but m_httpCount grows only after a success. Until
        // then the source lies outside the range that httpSlotOf searches.
        m_http[s] = conn;
        m_httpEstablished[s] = false;
        const ZVResult r = conn->initiate();
        if (r != ZV_OK) {
            ZVLOG_OBJ_DEBUG(this, "Failed to initiate a connection to %s: %s", url.c_str(), ZVResult_name(r));
            // Never announced to us, but it may be inside a call of its
            // stream: it goes the way every connection goes.
            boost::shared_ptr<ZVPeerConn> held = m_http[s];
            m_http[s].reset();
            if (m_netCore != nullptr)
                m_netCore->deleteLater(held, &m_deleteTag);
            // The first failure ends the round; httpTick tries again after its check period.
            break;
        }
        ++m_httpCount;
        ++started;
    }
    return started;
}

void ZVConnMan::httpTick()
{
    const uint32_t t = PR_IntervalNow();
    // Unsigned subtraction gives the right distance even after the counter wraps: from 0xFFFFFF00
    // to 0x00000100 is 0x200.
    if (t - m_lastHttpCheck < m_httpCheckPeriodMs)
        return;
    m_lastHttpCheck = t;
    const unsigned int n = newHttpConns();
    if (n > 0)
        startNewHttpConns(n);
}

ZVResult ZVConnMan::httpConnectionComplete(ZVPeerConn* conn, int slot)
{
    const std::string name = conn->getName();
    ZVLOG_OBJ_DEBUG(this, "Got connection complete for %s", name.c_str());
    // Sources share the ban list with the swarm, so newHttpConns, which asks for the HTTP ban
    // name, also stops opening new ones.
    if (m_banList->isBanned(conn)) {
        ZVLOG_OBJ_WARN(this, "rejecting banned peer %s", name.c_str());
        return ZV_FAILURE;
    }
    if (m_established.size() >= MAX_CONNECTIONS) {
        ZVPeerConn* victim = disconnectCandidate();
        if (victim == nullptr) {
            ZVLOG_OBJ_DEBUG(this, "refusing connection from %s; no disconnect candidates", name.c_str());
            return ZV_FAILURE;
        }
        ZVLOG_OBJ_DEBUG(this, "Closing connection to %s/%s to make room for %s", victim->getName().c_str(),
                        victim->getPidStr().c_str(), name.c_str());
        victim->scheduleDeletion();
        m_lastMakeRoom = now();
        // An HTTP victim leaves its slot within that call and the last
        // source moves into it, which may be this one.
        slot = httpSlotOf(conn);
        if (slot < 0)
            return ZV_FAILURE;
    }
    ZVLOG_OBJ_DEBUG(this, "connected to %s (%s)", name.c_str(), conn->getPidStr().c_str());
    // From here on the source counts in the rates, the broadcasts and the choice of a victim.
    m_httpEstablished[slot] = true;
    m_connectedPids.insert(conn->getPid());
    if (m_torrent != nullptr)
        m_torrent->logConnect(conn);
    return ZV_OK;
}

// Removes an HTTP source and returns false for other connections, which removeConn then looks for
// in its maps.
bool ZVConnMan::removeHttpConn(ZVPeerConn* conn)
{
    const int slot = httpSlotOf(conn);
    if (slot < 0)
        return false;
    if (m_torrent != nullptr) {
        m_torrent->logDisconnect(conn);
        m_torrent->lostPeerConn(conn);
    }
    if (m_netCore != nullptr)
        m_netCore->unschedule(conn, true);
    // The id is erased with the last source; while others remain it stays in the set.
    if (m_httpCount == 1)
        m_connectedPids.erase(conn->getPid());
    boost::shared_ptr<ZVPeerConn> held = m_http[slot];
    const int last = m_httpCount - 1;
    // Keeps the occupied slots packed from 0, as the loops over m_httpCount expect. With three
    // sources, removing slot 0 moves slot 2 there and leaves slot 1 in place.
    if (slot != last) {
        m_http[slot] = m_http[last];
        m_httpEstablished[slot] = m_httpEstablished[last];
        // The profile moves with its connection. Swapping the pointers leaves the profile objects
        // where they are, and the other one stays with the freed slot for later use.
        m_cdnProfiles[slot].swap(m_cdnProfiles[last]);
    }
    m_http[last].reset();
    m_httpEstablished[last] = false;
    --m_httpCount;
    if (m_running && m_established.empty() && m_torrent != nullptr)
        m_torrent->onPeersConnected(false);
    if (m_netCore != nullptr)
        m_netCore->deleteLater(held, &m_deleteTag);
    return true;
}

void ZVConnMan::stopHttpConns()
{
    for (int i = 0; i < m_httpCount; ++i) {
        // This copy keeps the source alive after its slot is cleared, until deleteLater has taken
        // it.
        boost::shared_ptr<ZVPeerConn> held = m_http[i];
        if (m_torrent != nullptr)
            m_torrent->logDisconnect(held.get());
        m_http[i].reset();
        m_httpEstablished[i] = false;
        if (m_netCore != nullptr)
            m_netCore->deleteLater(held, &m_deleteTag);
    }
    // Reset after the loop, which needs the old count as its bound.
    m_httpCount = 0;
    m_httpNotBefore = 0;
}

// Lets pieces come from new sources for a while: peers the transfer picks are dropped, and the
// HTTP count may rise to its burst level.
void ZVConnMan::startBurst()
{
    const bool dropped = dropConnsForBurst();
    m_bursting = true;
    // The HTTP/CDN sources may start at once.
    m_httpNotBefore = PR_Now() - 1;
    // The places just freed are filled at once, HTTP sources first. If nothing was dropped, the
    // added sources wait for the next httpTick.
    if (dropped)
        fillConnections();
}

void ZVConnMan::finishBurst()
{
    m_bursting = false;
    // The address of m_bursting serves as a tag of its own, so tasks queued under it can go
    // without touching the tick.
    if (m_netCore != nullptr)
        m_netCore->unschedule(&m_bursting, true);
    for (int i = 0; i < m_httpCount; ++i)
        m_http[i]->forgetRate();
}
