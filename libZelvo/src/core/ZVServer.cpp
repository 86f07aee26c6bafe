/*
 * Takes in peer connections over TCP and pseudo-TCP, holds them until their handshake names a
 * transfer, and then passes them to that torrent. A TCP socket goes from onPeerConn into
 * m_acceptedConns, or first into a queue for its address in m_waiting; onHandover or
 * onAcceptedClose takes the connection out again, and startWaiting fills the free place. Both
 * collections and m_waitingCount are guarded by m_mutex. Started torrents are looked up in the
 * registry, while HTTP and RTMP answers are forwarded to the local servers. stop ends the intake
 * before those servers go, and the destructor runs it first.
 */
#include "ZVServer.h"

#include <algorithm>

#include <boost/bind/bind.hpp>

#include "ZVConnectivity.h"
#include "ZVHttpServer.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVRtmpServer.h"
#include "ZVServerListener.h"
#include "ZVServerLocal.h"
#include "ZVSnifferServer.h"
#include "ZVStorageManager.h"
#include "ZVStunTester.h"
#include "ZVTcpServ.h"
#include "ZVTcpChannel.h"
#include "ZVTcpSock.h"
#include "ZVPeerConnListener.h"
#include "ZVPseudoTcpAcceptor.h"
#include "ZVPseudoTcpChannel.h"
#include "ZVSwarmConn.h"
#include "ZVTorrent.h"
#include "ZVTransferRegistry.h"

namespace {

void ignoreSessionInitiation(const std::vector<char>&, const boost::asio::ip::udp::endpoint&,
                             boost::shared_ptr<ZVUdpSocket>&)
{
}

uint16_t lastSwarmPort(uint16_t corePort)
{
    // Added as unsigned int, because a 16-bit result would wrap to a low port near the top of the
    // range; a sum of 65540 comes back as 65535.
    const unsigned int last = static_cast<unsigned int>(corePort) + ZVServer::SWARM_PORT_SPAN;
    return last > 65535u ? 65535 : static_cast<uint16_t>(last);
}

}  // namespace

ZVSessionInitiationHandler::ZVSessionInitiationHandler(ZVStunTester* stunTester, const std::vector<char>& peerId)
    : m_stunTester(stunTester), m_peerId(peerId)
{
    if (m_stunTester != nullptr)
        m_stunTester->registerListener(11, &ignoreSessionInitiation);
}

void ZVServerPeerServListener::onConn(const boost::shared_ptr<ZVTcpSock>& sock)
{
    m_server->onPeerConn(sock);
}

ZVServer::ZVServer(ZVNetCore& core, ZVTransferRegistry& registry, uint16_t corePort, uint16_t localPort,
                   ZVConnectivity* connectivity, ZVStorageManager* storage, const std::vector<char>& peerId,
                   ZVStunTester* stunTester, const boost::shared_ptr<ZVServerListener>& listener,
                   const boost::asio::ip::address& bindAddress, unsigned int httpRetryDelayMs)
    : m_core(core), m_registry(registry), m_swarmPort(0), m_connectivity(connectivity), m_storage(storage),
      m_stopped(false), m_peerId(peerId), m_noSp(false),
      m_localPort(localPort == 0 ? DEFAULT_LOCAL_PORT : localPort), m_listener(listener),
      m_bindAddress(bindAddress), m_stunTester(stunTester), m_httpRetryDelayMs(httpRetryDelayMs)
{
    m_sessionInitiationHandler.reset(new ZVSessionInitiationHandler(stunTester, m_peerId));
    m_swarmListener.reset(new ZVTcpServ(core, m_bindAddress, corePort, lastSwarmPort(corePort),
                                        boost::shared_ptr<ZVTcpServListener>(new ZVServerPeerServListener(this))));
    // The listener was given a range of ports, so the one in use is read back from it and may
    // differ from corePort.
    m_swarmPort = m_swarmListener->getPort();
    startLocalServer();
    // The tester's thread hands pseudo-TCP datagrams over by posting; the
    // channels and their connections live here. The acceptor's kill flag,
    // not this server, is what the tester's handler holds.
    if (stunTester != nullptr) {
        m_pseudoTcpAcceptor.reset(new ZVPseudoTcpAcceptor(
            core, boost::bind(&ZVServer::onPseudoTcpConn, this, boost::placeholders::_1),
            boost::posix_time::seconds(PSEUDO_TCP_OPEN_TIMEOUT_S), boost::posix_time::seconds(PSEUDO_TCP_IDLE_TIMEOUT_S)));
        stunTester->registerListener(ZVPseudoTcpChannel::CONVERSATION, m_pseudoTcpAcceptor->datagramHandler());
    }
}

ZVServer::~ZVServer()
{
    // Closes the listeners and drops the held connections while the members they call back into
    // still exist; after an earlier stop() this does nothing.
    stop();
    m_core.unschedule(this, false);
    m_rtmpConns.clear();
    m_streams.clear();
    m_listener.reset();
    m_acceptedConns.clear();
    // The address of the set serves as the tag for the connections that onAcceptedClose and
    // onHandover give to deleteLater, so this call is about those and not about the server's own
    // timers.
    m_core.unschedule(&m_acceptedConns, true);
    m_sessionInitiationHandler.reset();
    m_restHandler.reset();
    m_sniffer.reset();
    m_rtmpServer.reset();
}

ZVResult ZVServer::setPort(uint16_t port)
{
    if (m_stopped)
        return ZV_FAILURE;
    // Needed because the new listener is opened while the old one still holds its port: asking for
    // the same port again would collide with ourselves.
    if (port == m_swarmPort) {
        ZVLOG_OBJ_DEBUG(this, "port is already set to %u", static_cast<unsigned int>(port));
        return ZV_OK;
    }
    try {
        // Both ends of the range are the same, so it is this port or none. If the constructor
        // throws, the old listener and m_swarmPort are still untouched and the server goes on
        // accepting where it did.
        boost::shared_ptr<ZVTcpServ> fresh(
            new ZVTcpServ(m_core, m_bindAddress, port, port,
                          boost::shared_ptr<ZVTcpServListener>(new ZVServerPeerServListener(this))));
        // The old port is free again when this returns.
        ZVTcpServ::release(m_swarmListener);
        m_swarmListener = fresh;
        if (m_connectivity != nullptr)
            m_connectivity->setUdpPort(port);
        m_swarmPort = port;
        return ZV_OK;
    } catch (const ZVException&) {
        return ZV_FAILURE;
    } catch (const std::exception&) {
        return ZV_FAILURE;
    }
}


ZVResult ZVServer::addTorrent(ZVTorrent* torrent)
{
    if (m_stopped)
        return ZV_FAILURE;
    // Also false for a torrent the registry does not know or is already removing, so a failure
    // here does not always mean a second start.
    const bool added = m_registry.setStarted(torrent, true);
    if (!added)
        ZVLOG_OBJ_ERROR(this, "Tried to add a torrent twice");
    ZVLOG_OBJ_DEBUG(this, "server %08x adding torrent %s (%08x)%s", ZVLog_ptrId(this),
                    torrent->getInfoHash().shortHex().c_str(), ZVLog_ptrId(torrent), added ? "" : ", failed");
    return added ? ZV_OK : ZV_FAILURE;
}

ZVResult ZVServer::removeTorrent(ZVTorrent* torrent)
{
    const bool removed = m_registry.setStarted(torrent, false);
    // Runs even when the torrent was not started, so its timers are cancelled in either case.
    m_core.unschedule(torrent, false);
    ZVLOG_OBJ_DEBUG(this, "server %08x removing torrent %s%s", ZVLog_ptrId(this),
                    torrent->getInfoHash().shortHex().c_str(), removed ? "" : ", failed");
    return removed ? ZV_OK : ZV_FAILURE;
}

// Each output may be null if the caller does not want it. A torrent that is started but has no
// connection manager yet is still returned through torrent, with active false and core null, so a
// caller that needs a working torrent must check active and not just the pointer.
void ZVServer::getTorrentInfo(const ZVTorrentHash& hash, bool* active, ZVNetCore** core, ZVTorrent** torrent)
{
    ZVTorrent* t = m_registry.findStarted(hash);
    const bool isActive = t != nullptr && t->getConnMan() != nullptr;
    if (active != nullptr)
        *active = isActive;
    if (core != nullptr)
        *core = isActive ? t->getNetCore() : nullptr;
    if (torrent != nullptr)
        *torrent = t;
}

ZVTorrent* ZVServer::getTorrent(const ZVTorrentHash& hash)
{
    return m_registry.findStarted(hash);
}

void ZVServer::getSwarmTransferInfo(const ZVTorrentHash& hash, bool* active, ZVNetCore** core,
                                    ZVSwarmTransfer** transfer)
{
    // The lookup fills a ZVTorrent*, which converts to the base pointer on assignment; a
    // ZVSwarmTransfer** could not be passed in its place.
    ZVTorrent* t = nullptr;
    getTorrentInfo(hash, active, core, &t);
    if (transfer != nullptr)
        *transfer = t;
}

ZVSwarmTransfer* ZVServer::getSwarmTransfer(const ZVTorrentHash& hash)
{
    return getTorrent(hash);
}

bool ZVServer::hasStreams(ZVTorrent* torrent)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    return m_httpServer ? m_httpServer->hasStreams(torrent) : false;
}

void ZVServer::notifyStreams(ZVTorrent& torrent, uint32_t piece)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    if (m_httpServer)
        m_httpServer->notifyStreams(torrent, piece);
}

void ZVServer::closeStreams(ZVTorrent* torrent)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    if (m_httpServer)
        m_httpServer->closeStreams(torrent);
}

void ZVServer::sendHttpResponse(uint64_t requestId, uint32_t status, const std::string& contentType,
                                const std::vector<char>& body)
{
    if (m_httpServer)
        m_httpServer->sendHttpResponse(requestId, status, contentType, body);
}

void ZVServer::sendHttpStream(uint64_t requestId, const std::string& hash, const std::string& key)
{
    if (m_httpServer)
        m_httpServer->sendHttpStream(requestId, hash, key);
}


void ZVServer::sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash)
{
    if (m_rtmpServer)
        m_rtmpServer->sendRtmpResponse(requestId, result, hash);
}


void ZVServer::stopConnectingConns()
{
    boost::unordered_set<boost::shared_ptr<ZVSwarmConn> > dropped;
    std::map<boost::asio::ip::address, std::deque<WaitingSock> > waiting;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        dropped.swap(m_acceptedConns);
        waiting.swap(m_waiting);
        // Reset under the same lock as the swap, since the count must equal the number of sockets
        // in m_waiting.
        m_waitingCount = 0;
    }
    // Released outside the mutex: a connection's end may call back into us.
}

void ZVServer::stop()
{
    if (m_stopped)
        return;
    // Set before anything is torn down: a connection dropped below may report its close, and
    // startWaiting must then find the server stopped and adopt nothing new.
    m_stopped = true;
    // No channel is accepted from here on; those accepted go with their connections.
    m_pseudoTcpAcceptor.reset();
    stopConnectingConns();
    ZVTcpServ::release(m_swarmListener);
    // The sniffer goes first: it hands sockets to the HTTP server.
    m_sniffer.reset();
    m_httpServer.reset();
}

// Holds an accepted connection for the server until its transfer takes it.
class ZVServerPeerConnListener : public ZVPeerConnListener {
public:
    explicit ZVServerPeerConnListener(ZVServer* server) : m_server(server) {}
    void onClose(ZVPeerConn* conn) override { m_server->onAcceptedClose(conn); }
    ZVResult onHandover(ZVPeerConn* conn) override { return m_server->onHandover(conn); }

private:
    ZVServer* m_server;
};

// Ends in one of three ways: the socket is refused by returning without keeping a reference, it is
// queued in m_waiting because its address has used up its places, or it becomes a connection in
// m_acceptedConns. A place counts as used until the handshake is over, so connections already
// handed to a torrent do not weigh on the caps.
void ZVServer::onPeerConn(const boost::shared_ptr<ZVTcpSock>& sock)
{
    if (m_stopped)
        return;
    // The socket learns its ends only once its I/O starts; the connection's
    // name is needed before.
    boost::system::error_code ec;
    // The error_code form is used because a peer that has already disconnected leaves no remote
    // endpoint, and the other overload would throw.
    const boost::asio::ip::tcp::endpoint remote = sock->tcpSocket().remote_endpoint(ec);
    if (ec) {
        ZVLOG_OBJ_DEBUG(this, "accepted socket already gone: %s", ec.message().c_str());
        return;
    }
    sock->remoteEndpoint = remote;
    const ZVNetAddr peer(remote);
    boost::shared_ptr<ZVTcpChannel> channel;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        // Connections that never name a transfer must not pile up: a cap in
        // all and per address (each also times out on its handshake).
        if (m_acceptedConns.size() >= MAX_ACCEPTED_CONNS) {
            ZVLOG_OBJ_WARN(this, "refusing %s: %u connections await their handshake", peer.to_string().c_str(),
                           static_cast<unsigned int>(m_acceptedConns.size()));
            return;
        }
        const unsigned int fromPeer = acceptedFrom(peer.address);
        if (fromPeer >= MAX_ACCEPTED_PER_ADDRESS) {
            // One machine dialling many transfers at once is no flood: its
            // dials wait their turn, up to a bound.
            if (m_waitingCount >= MAX_WAITING_CONNS || m_waiting[peer.address].size() >= MAX_WAITING_PER_ADDRESS)
                dropClosedWaiting();
            // After the sweep, which may have taken the address's queue away.
            std::deque<WaitingSock>& waiting = m_waiting[peer.address];
            if (waiting.size() >= MAX_WAITING_PER_ADDRESS || m_waitingCount >= MAX_WAITING_CONNS) {
                ZVLOG_OBJ_WARN(this, "refusing %s: %u connections from it await their handshake",
                               peer.to_string().c_str(), fromPeer + static_cast<unsigned int>(waiting.size()));
                // The lookup by operator[] may just have created this queue. Refused by the total
                // bound, it would stay behind empty, and the map would grow by one entry for each
                // new address turned away.
                if (waiting.empty())
                    m_waiting.erase(peer.address);
                return;
            }
            // The time stamp, in microseconds, lets startWaiting throw out sockets that have
            // waited too long.
            waiting.push_back(WaitingSock{sock, PR_Now()});
            ++m_waitingCount;
            ZVLOG_OBJ_DEBUG(this, "holding %s: %u connections from it await their handshake",
                            peer.to_string().c_str(), fromPeer + static_cast<unsigned int>(waiting.size()));
            return;
        }
        channel = adoptSocket(sock, peer);
    }
    // Reading is turned on only once the connection is in m_acceptedConns; a handshake or close
    // that comes at once must find it there through takeAccepted.
    channel->setReadable(true);
}

// Call with m_mutex held. Ports are ignored, so several clients behind one public address share
// its places.
unsigned int ZVServer::acceptedFrom(const boost::asio::ip::address& address) const
{
    unsigned int n = 0;
    for (const boost::shared_ptr<ZVSwarmConn>& c : m_acceptedConns)
        if (c->getPeerAddr().address == address)
            ++n;
    return n;
}

// Call with m_mutex held and the caps already checked, as nothing is checked here. The set becomes
// the owner of the connection, and the channel is returned so that the caller can turn on reading
// after the lock is released. m_storage is dereferenced and must not be null.
boost::shared_ptr<ZVTcpChannel> ZVServer::adoptSocket(const boost::shared_ptr<ZVTcpSock>& sock, const ZVNetAddr& peer)
{
    boost::shared_ptr<ZVTcpChannel> channel(new ZVTcpChannel(m_core, sock));
    boost::shared_ptr<ZVSwarmConn> conn(ZVSwarmConn::create(
        channel, *this, *m_storage, peer, nullptr,
        boost::shared_ptr<ZVPeerConnListener>(new ZVServerPeerConnListener(this))));
    m_acceptedConns.insert(conn);
    return channel;
}

// Gives a freed place to the oldest usable socket waiting from the same address. It adopts at most
// one per call, which is enough because each caller has just taken one connection out of the set;
// stale, closed or disconnected sockets met on the way are dropped and the loop goes on to the
// next. Other addresses' queues are left alone.
void ZVServer::startWaiting(const boost::asio::ip::address& address)
{
    boost::shared_ptr<ZVTcpChannel> channel;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        if (m_stopped)
            return;
        auto it = m_waiting.find(address);
        const int64_t now = PR_Now();
        // The caps are tested again, since a new connection from the address may have taken the
        // place between the release and this lock.
        while (it != m_waiting.end() && !it->second.empty() && acceptedFrom(address) < MAX_ACCEPTED_PER_ADDRESS &&
               m_acceptedConns.size() < MAX_ACCEPTED_CONNS) {
            WaitingSock next = it->second.front();
            it->second.pop_front();
            // Counted out as soon as it leaves the queue, so the skips below need no correction of
            // their own.
            --m_waitingCount;
            if (now - next.since > WAITING_STALE_US)
                continue;   // released here: the dialer is long gone
            // Its dialer gave up while it waited: the socket has had its
            // close, so a connection made of it would hear nothing until
            // its handshake time-out, holding one of the address's places.
            if (next.sock->state() == ZVSockBase::State::Closing)
                continue;
            boost::system::error_code ec;
            const boost::asio::ip::tcp::endpoint remote = next.sock->tcpSocket().remote_endpoint(ec);
            if (ec)
                continue;
            channel = adoptSocket(next.sock, ZVNetAddr(remote));
            break;
        }
        // The iterator is still valid here: adoptSocket does not touch m_waiting and the lock has
        // been held throughout. Erasing the empty queue keeps the map down to addresses that
        // really have sockets waiting.
        if (it != m_waiting.end() && it->second.empty())
            m_waiting.erase(it);
    }
    if (channel)
        channel->setReadable(true);
}

// Call with m_mutex held. This walks every queue, so onPeerConn uses it only when a bound is
// reached. Queues left empty are erased, which makes any reference to a queue taken before the
// call unusable.
void ZVServer::dropClosedWaiting()
{
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        std::deque<WaitingSock>& q = it->second;
        const std::size_t before = q.size();
        q.erase(std::remove_if(q.begin(), q.end(),
                               [](const WaitingSock& w) { return w.sock->state() == ZVSockBase::State::Closing; }),
                q.end());
        // Subtracts what was removed: a queue that shrinks from 5 to 3 lowers the total by 2.
        m_waitingCount -= before - q.size();
        if (q.empty())
            it = m_waiting.erase(it);
        else
            ++it;
    }
}

std::size_t ZVServer::waitingCount()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    return m_waitingCount;
}

// Turns the raw pointer from a callback into the owning one and removes it from the set in one
// locked step, so that of a handover and a close just one gets the connection. Null means it is
// not held here, for example after stopConnectingConns has emptied the set.
boost::shared_ptr<ZVSwarmConn> ZVServer::takeAccepted(ZVPeerConn* conn)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    for (auto it = m_acceptedConns.begin(); it != m_acceptedConns.end(); ++it)
        if (it->get() == conn) {
            // Copied before the erase, which could otherwise destroy the connection while it is
            // still calling us.
            boost::shared_ptr<ZVSwarmConn> held = *it;
            m_acceptedConns.erase(it);
            return held;
        }
    return boost::shared_ptr<ZVSwarmConn>();
}

void ZVServer::onAcceptedClose(ZVPeerConn* conn)
{
    boost::shared_ptr<ZVSwarmConn> held = takeAccepted(conn);
    // Inside the connection's own handler: let go once it returns.
    if (held) {
        m_core.deleteLater(held, &m_acceptedConns);
        // Must follow takeAccepted, because the closed connection would otherwise still count
        // against its address and the waiting socket would not get its place.
        startWaiting(held->getPeerAddr().address);
    }
}

// Called when the connection's handshake has named a transfer. The answer is 0 if the torrent took
// it and 1 if not, written as numbers so that it does not depend on the value of ZV_OK. The
// connection leaves the set whatever the outcome, so a refused one does not come back to it.
ZVResult ZVServer::onHandover(ZVPeerConn* peerConn)
{
    const ZVResult refused = static_cast<ZVResult>(1);
    if (dynamic_cast<ZVSwarmConn*>(peerConn) == nullptr)
        return refused;
    boost::shared_ptr<ZVSwarmConn> conn = takeAccepted(peerConn);
    if (!conn)
        return refused;
    // A refused connection stops reading from inside its own handler.
    m_core.deleteLater(conn, &m_acceptedConns);
    // The place is free whether or not the torrent accepts the connection, so the next socket is
    // started before that is known.
    startWaiting(conn->getPeerAddr().address);
    bool active = false;
    ZVTorrent* torrent = nullptr;
    getTorrentInfo(conn->getHash(), &active, nullptr, &torrent);
    if (!active || torrent == nullptr) {
        ZVLOG_OBJ_DEBUG(this, "Torrent is not active");
        return refused;
    }
    // On success the torrent has been given a shared pointer of its own; the reference held by
    // deleteLater alone would soon be gone.
    return torrent->addConn(conn) == ZV_OK ? static_cast<ZVResult>(0) : refused;
}

// Makes a connection from an incoming pseudo-TCP channel and puts it in the same set as the TCP
// ones, so it leaves through the same onHandover and onAcceptedClose. The check for room and the
// insert share one lock, or two channels arriving together could both take the last place.
void ZVServer::onPseudoTcpConn(const boost::shared_ptr<ZVPseudoTcpChannel>& channel)
{
    if (m_stopped)
        return;
    const ZVNetAddr peer = channel->getPeerAddr();
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        if (!roomForPseudoTcpConn(peer))
            return;   // the acceptor let go of the channel with us
        // The acceptor keeps a weak reference only: the connection owns the
        // channel, and the sender's datagrams reach it while it lives.
        boost::shared_ptr<ZVSwarmConn> conn(ZVSwarmConn::create(
            channel, *this, *m_storage, peer, nullptr,
            boost::shared_ptr<ZVPeerConnListener>(new ZVServerPeerConnListener(this))));
        m_acceptedConns.insert(conn);
    }
}

// Call with m_mutex held. Unlike a TCP socket, a channel over the address's cap is refused at once
// and not queued. If an address already has as many TCP connections awaiting their handshake as
// the cap allows, its pseudo-TCP ones are refused too.
bool ZVServer::roomForPseudoTcpConn(const ZVNetAddr& peer)
{
    // TCP and pseudo-TCP connections wait for their handshake in one set
    // and share its caps.
    if (m_acceptedConns.size() >= MAX_ACCEPTED_CONNS) {
        ZVLOG_OBJ_WARN(this, "refusing pseudo-TCP %s: %u connections await their handshake",
                       peer.to_string().c_str(), static_cast<unsigned int>(m_acceptedConns.size()));
        return false;
    }
    unsigned int fromPeer = 0;
    for (const boost::shared_ptr<ZVSwarmConn>& c : m_acceptedConns)
        if (c->getPeerAddr().address == peer.address)
            ++fromPeer;
    if (fromPeer >= MAX_ACCEPTED_PER_ADDRESS) {
        ZVLOG_OBJ_WARN(this, "refusing pseudo-TCP %s: %u connections from it await their handshake",
                       peer.to_string().c_str(), fromPeer);
        return false;
    }
    return true;
}

std::size_t ZVServer::acceptedCount()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    return m_acceptedConns.size();
}
