#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_set.hpp>

#include "ZVLocalServerHost.h"
#include "ZVResult.h"
#include "ZVSwarmServer.h"
#include "ZVTcpServListener.h"
#include "ZVTorrentHash.h"

class ZVConnectivity;
class ZVHttpServer;
class ZVHttpStreamBudget;
class ZVHttpStreamOut;
class ZVHttpStreamServices;
class ZVNetAddr;
class ZVNetCore;
class ZVPeerConn;
class ZVPseudoTcpAcceptor;
class ZVPseudoTcpChannel;
class ZVRestHandler;
class ZVRtmpConn;
class ZVRtmpServer;
class ZVRtmpTorrentAccess;
class ZVServer;
class ZVServerListener;
class ZVSnifferServer;
class ZVStorageManager;
class ZVStunTester;
class ZVSwarmConn;
class ZVTcpChannel;
class ZVTcpServ;
class ZVTcpSock;
class ZVTorrent;
class ZVTransferRegistry;
class ZVUdpSocket;

// Session initiation over the engine's UDP port: registered with the STUN
// tester under identifier 11; nothing is read from such datagrams.
class ZVSessionInitiationHandler : private boost::noncopyable {
public:
    ZVSessionInitiationHandler(ZVStunTester* stunTester, const std::vector<char>& peerId);

private:
    ZVStunTester* m_stunTester;
    std::vector<char> m_peerId;
};

// The swarm listener's owner interface.
class ZVServerPeerServListener : public ZVTcpServListener {
public:
    explicit ZVServerPeerServListener(ZVServer* server) : m_server(server) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override;

private:
    ZVServer* m_server;
};

// The engine's listening side, one per core thread: the swarm listener, the
// door through which peers, streams and viewers reach the started transfers
// of the core thread's registry, and the local media server (absent when the
// loopback port cannot be had). Lives on the core thread; getTorrentInfo and
// getTorrent answer any thread.
class ZVServer : public ZVSwarmServer, public ZVLocalServerHost, private boost::noncopyable {
public:
    // Swarm ports tried: the core port and the hundred after it.
    static constexpr unsigned int SWARM_PORT_SPAN = 100;
    static constexpr uint16_t DEFAULT_LOCAL_PORT = 60513;
    // Accepted connections that have not named their transfer yet.
    static constexpr std::size_t MAX_ACCEPTED_CONNS = 256;
    static constexpr unsigned int MAX_ACCEPTED_PER_ADDRESS = 8;
    // TCP connections over the per-address cap wait, unread, for one of
    // that address's handshakes to end: a machine sharing many transfers
    // with this one dials them all at once. Past these caps they are
    // refused, which keeps a flood from holding sockets.
    static constexpr std::size_t MAX_WAITING_PER_ADDRESS = 512;
    static constexpr std::size_t MAX_WAITING_CONNS = 1024;
    // A socket that waited this long is let go when its turn comes: its
    // dialer has given up on the handshake by then.
    static constexpr int64_t WAITING_STALE_US = 30000000;
    // How often the local HTTP server offers an unclaimed request again
    // (tests shorten it).
    static constexpr unsigned int HTTP_RETRY_DELAY_MS = 1000;
    // Pseudo-TCP peers accepted on the STUN tester's socket: the first
    // time-out runs until the connection opens, the second while it idles.
    static constexpr unsigned int PSEUDO_TCP_OPEN_TIMEOUT_S = 15;
    static constexpr unsigned int PSEUDO_TCP_IDLE_TIMEOUT_S = 300;

    // Throws ZVResultException when no swarm port of the range binds on
    // bindAddress. The registry is the core thread's: the server marks its
    // transfers started or stopped and looks them up.
    ZVServer(ZVNetCore& core, ZVTransferRegistry& registry, uint16_t corePort, uint16_t localPort,
             ZVConnectivity* connectivity, ZVStorageManager* storage, const std::vector<char>& peerId,
             ZVStunTester* stunTester, const boost::shared_ptr<ZVServerListener>& listener,
             const boost::asio::ip::address& bindAddress = boost::asio::ip::address_v4::any(),
             unsigned int httpRetryDelayMs = HTTP_RETRY_DELAY_MS);
    ~ZVServer();

    // The swarm listener moves to exactly this port: ZV_OK (also when it is
    // there already), ZV_FAILURE when stopped or when the port cannot be bound.
    ZVResult setPort(uint16_t port);
    uint16_t getSwarmPort() const override { return m_swarmPort; }
    uint16_t getLocalPort() const override { return m_localPort; }
    // Any thread: the handler is stored on the core thread, so the routes
    // that read it there never see it half written.
    void registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler);
    // Core thread: whether the local server listens on its port (another
    // program, or a second user's copy, may hold it).
    bool isLocalServerUp() const { return m_sniffer != nullptr; }
    // Core thread.
    const boost::shared_ptr<ZVRestHandler>& getRestHandler() const override { return m_restHandler; }
    // The web sites whose pages the plug-in policy files let read the local
    // server; none (the default) denies every site. Core thread.
    void setPolicyDomains(const std::vector<std::string>& domains) { m_policyDomains = domains; }
    const std::vector<std::string>& getPolicyDomains() const override { return m_policyDomains; }

    // A registered transfer starts or stops taking peers, streams and
    // viewers. Core thread.
    ZVResult addTorrent(ZVTorrent* torrent);
    ZVResult removeTorrent(ZVTorrent* torrent);
    void getTorrentInfo(const ZVTorrentHash& hash, bool* active, ZVNetCore** core, ZVTorrent** torrent);
    ZVTorrent* getTorrent(const ZVTorrentHash& hash);
    void getSwarmTransferInfo(const ZVTorrentHash& hash, bool* active, ZVNetCore** core,
                              ZVSwarmTransfer** transfer) override;
    ZVSwarmTransfer* getSwarmTransfer(const ZVTorrentHash& hash) override;

    // The HTTP server's stream bookkeeping, under the server's mutex.
    bool hasStreams(ZVTorrent* torrent);
    void notifyStreams(ZVTorrent& torrent, uint32_t piece);
    void closeStreams(ZVTorrent* torrent);

    // Deferred local answers; nothing without the server they need.
    void sendHttpResponse(uint64_t requestId, uint32_t status, const std::string& contentType,
                          const std::vector<char>& body);
    void sendHttpStream(uint64_t requestId, const std::string& hash, const std::string& key);
    void proxyHttpStream(uint64_t requestId, const std::string& url);
    void sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash);
    void startingRtmpConn(ZVRtmpConn& conn);
    void stoppingRtmpConn(ZVRtmpConn& conn);
    void streamAssigned(ZVHttpStreamOut* stream, ZVTorrent* torrent);
    void streamClosing(ZVHttpStreamOut* stream, ZVTorrent* torrent);

    // Drops every accepted connection not yet handed to a transfer.
    void stopConnectingConns();
    void stop();
    bool isStopped() const { return m_stopped; }

    bool getNoSp() const override { return m_noSp; }
    void setNoSp(bool on) override { m_noSp = on; }
    ZVNetCore& getNetCore() const override { return m_core; }
    ZVConnectivity* getConnectivity() const override { return m_connectivity; }
    ZVStorageManager* getStorageManager() const { return m_storage; }
    const std::vector<char>& getPeerId() const { return m_peerId; }
    ZVHttpServer* getHttpServer() const override { return m_httpServer.get(); }
    ZVRtmpServer* getRtmpServer() const { return m_rtmpServer.get(); }
    const boost::shared_ptr<ZVRtmpTorrentAccess>& getRtmpAccess() const { return m_rtmpAccess; }
    // What the local server's streams may hold together.
    const boost::shared_ptr<ZVHttpStreamBudget>& getStreamBudget() const { return m_streamBudget; }
    ZVSnifferServer* getSniffer() const { return m_sniffer.get(); }
    ZVStunTester* getStunTester() const { return m_stunTester; }
    // Core thread: f on each started transfer, in info-hash order.
    void forEachStartedTorrent(const boost::function<void(ZVTorrent&)>& f) const override;
    boost::shared_ptr<ZVHttpStreamServices> createStreamServices() override;
    // Active local streams and RTMP viewers.
    std::size_t activeStreamCount() const { return m_streams.size() + m_rtmpConns.size(); }

    // Accepting, on the core thread. Pseudo-TCP datagrams arrive on the STUN
    // tester's thread; the acceptor builds each sender's channel here.
    void onPeerConn(const boost::shared_ptr<ZVTcpSock>& sock);
    void onPseudoTcpConn(const boost::shared_ptr<ZVPseudoTcpChannel>& channel);
    // Null without a STUN tester, and once stopped.
    ZVPseudoTcpAcceptor* getPseudoTcpAcceptor() const { return m_pseudoTcpAcceptor.get(); }

    // An accepted connection's owner side.
    void onAcceptedClose(ZVPeerConn* conn);
    ZVResult onHandover(ZVPeerConn* conn);
    std::size_t acceptedCount();
    std::size_t waitingCount();

private:
    // The loopback sniffer, HTTP server with its routes and RTMP server.
    void startLocalServer();
    void idleCheck();
    boost::shared_ptr<ZVSwarmConn> takeAccepted(ZVPeerConn* conn);
    // Under the mutex: the accepted connection of sock, in the set.
    boost::shared_ptr<ZVTcpChannel> adoptSocket(const boost::shared_ptr<ZVTcpSock>& sock, const ZVNetAddr& peer);
    unsigned int acceptedFrom(const boost::asio::ip::address& address) const;
    // An accepted connection from address left the set: the next socket
    // waiting for that address, if any, starts its handshake.
    void startWaiting(const boost::asio::ip::address& address);
    // Under the mutex: waiting sockets whose dialer gave up leave the queues.
    void dropClosedWaiting();
    // Under the mutex: whether one more connection from peer may wait for its handshake.
    bool roomForPseudoTcpConn(const ZVNetAddr& peer);

    ZVNetCore& m_core;
    ZVTransferRegistry& m_registry;
    boost::shared_ptr<ZVTcpServ> m_swarmListener;
    boost::shared_ptr<ZVHttpServer> m_httpServer;
    boost::shared_ptr<ZVRtmpServer> m_rtmpServer;
    boost::shared_ptr<ZVSnifferServer> m_sniffer;
    uint16_t m_swarmPort;
    ZVConnectivity* m_connectivity;
    ZVStorageManager* m_storage;
    boost::recursive_mutex m_mutex;
    bool m_stopped;
    std::vector<char> m_peerId;
    bool m_noSp;
    boost::shared_ptr<ZVRestHandler> m_restHandler;
    uint16_t m_localPort;
    boost::shared_ptr<ZVSessionInitiationHandler> m_sessionInitiationHandler;
    boost::unordered_set<boost::shared_ptr<ZVSwarmConn> > m_acceptedConns;
    struct WaitingSock {
        boost::shared_ptr<ZVTcpSock> sock;
        int64_t since;
    };
    std::map<boost::asio::ip::address, std::deque<WaitingSock> > m_waiting;
    std::size_t m_waitingCount = 0;
    boost::shared_ptr<ZVServerListener> m_listener;
    std::set<ZVHttpStreamOut*> m_streams;
    std::set<ZVRtmpConn*> m_rtmpConns;
    boost::asio::ip::address m_bindAddress;
    ZVStunTester* m_stunTester;
    boost::shared_ptr<ZVRtmpTorrentAccess> m_rtmpAccess;
    boost::shared_ptr<ZVHttpStreamBudget> m_streamBudget;
    std::vector<std::string> m_policyDomains;
    unsigned int m_httpRetryDelayMs;
    boost::shared_ptr<ZVPseudoTcpAcceptor> m_pseudoTcpAcceptor;
};
