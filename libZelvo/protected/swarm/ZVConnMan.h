#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "ZVPeerConnAttempt.h"
#include "ZVPeerInfo.h"
#include "ZVPeerRates.h"
#include "ZVPexConnMan.h"
#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVSwarmServer.h"
#include "ZVSwarmTransfer.h"
#include "ZVTrackerResponse.h"

class ZVBanList;
class ZVCDNProfile;
class ZVHttpPeerConn;
class ZVTimeSeries;
class ZVChoker;
class ZVPeerConn;
class ZVPexConnMan;
class ZVDnsResolver;
class ZVNetCore;
class ZVSwarmConn;
class ZVUploadListener;

// The connection manager of one transfer: candidate, pending and
// established connections. Lives on the core thread, except the statistics,
// which other threads read under the statistics lock.
class ZVConnMan : private boost::noncopyable {
public:
    // For tests of the upload side: no core, no choker.
    ZVConnMan(ZVSwarmTransfer* torrent, const boost::shared_ptr<ZVUploadListener>& uploadListener);
    // At most this many connections are established; the next one that
    // completes closes the weakest old one or is refused.
    static constexpr unsigned int MAX_CONNECTIONS = 30;
    // A connection that sent nothing for this long gets a keep-alive; peers
    // drop a link idle for 120 s.
    static constexpr int64_t KEEPALIVE_IDLE_US = 90000000;
    static constexpr unsigned int TICK_MS = 500;
    // How often every connection reconsiders its preferred block size.
    static constexpr int64_t BLOCK_SIZE_US = 10000000;
    // A transfer's own: its choker lives on the transfer's core.
    ZVConnMan(ZVNetCore& netCore, ZVDnsResolver& resolver, ZVSwarmTransfer& torrent, ZVSwarmServer& server,
              const boost::shared_ptr<ZVUploadListener>& uploadListener, bool noP2P);
    ~ZVConnMan();

    // Once per process, after the extension registry exists: registers the
    // peer-wire extensions. ZV_OK when done.
    static ZVResult initApp();

    // The transfer the connections serve.
    ZVSwarmTransfer* getTorrent() const { return m_torrent; }
    const boost::shared_ptr<ZVUploadListener>& getUploadListener() const { return m_uploadListener; }
    ZVChoker* getChoker() const { return m_choker.get(); }

    // Core thread: the run switches the transfer drives.
    void wakeUp();
    // Starts the periodic duties; a stopped manager refuses every connection.
    void resume();
    void stop();
    bool isAwake() const { return m_awake; }
    bool isRunning() const { return m_running; }
    // A burst fetches the pieces ahead of a player at the highest rate.
    bool isBursting() const { return m_bursting; }
    void startBurst();
    void finishBurst();
    // Drops every connection busy with a piece outside the stream's burst
    // window, keeping its rate on its candidate; true when any went.
    bool dropConnsForBurst();
    // Chokes every peer (on) or lets the choker fill its slots again (off).
    void setChokeAll(bool on);
    // A new token goes to every established connection at once (only super
    // peers take it); connections made later get it as they complete.
    void setSpToken(const std::string& token);
    const std::string& getSpToken() const { return m_spToken; }
    // On: the swarm connections go and only HTTP/CDN sources are used;
    // off: the candidates are dialled again.
    void setNoP2P(bool on);
    bool getNoP2P() const { return m_noP2P; }
    // Takes over an accepted or handed-over connection: ZV_OK when kept.
    ZVResult addConn(boost::shared_ptr<ZVSwarmConn>& conn);
    // A connection's handshake completed: ZV_OK admits it, ZV_FAILURE refuses it.
    ZVResult connectionComplete(ZVPeerConn* conn);
    // Forgets the connection; it is let go once the current handler returns.
    void removeConn(ZVPeerConn* conn);
    // One offence of the connection's peer; true when it is now banned.
    bool ban(ZVPeerConn* conn);
    bool ban(const std::string& banName);
    // The address is not dialled again (a seed while we seed, or ourselves).
    void dontReconnect(ZVPeerConn* conn, bool isSeed);
    bool isDontConnect(const std::string& name) const;
    void disconnectSeeds();
    void dropPeerConns();
    bool isActive(const std::string& name) const;
    std::size_t totalConnCount() const
    {
        return m_established.size() + m_pending.size() + static_cast<std::size_t>(m_httpCount);
    }
    // Swarm connections before their handshake, and HTTP/CDN sources not yet connected.
    std::size_t pendingConnCount() const;
    std::size_t establishedConnCount() const { return m_established.size(); }
    // The established connections by name. Core thread.
    const std::map<std::string, boost::shared_ptr<ZVPeerConn> >& getConnections() const { return m_established; }
    // The established connection that may best go to make room; null when none may.
    ZVPeerConn* disconnectCandidate();
    void broadcastHave(unsigned int piece);
    // A live transfer dropped the pieces below piece: every peer learns the
    // new lowest index, so it stops asking for what is gone.
    void broadcastLost(unsigned int piece);
    void forgetBelow(unsigned int piece) { broadcastLost(piece); }
    // One period of the periodic duties (keep-alives, trimming).
    void tick();
    ZVPexConnMan* getPexConnMan() { return m_pex.get(); }
    ZVBanList* getBanList() const { return m_banList.get(); }
    // A connection's peer became a seed, or a counted seed went.
    void seedFound() { ++m_numSeeds; }
    void seedLost() { --m_numSeeds; }
    void updateStats(ZVPeerType type, uint64_t bytes);
    // Piece payload from swarm peers, which the HTTP/CDN sources make up for.
    void swarmDataArrived(unsigned long bytes);
    unsigned int swarmDownloadRate() const;

    // HTTP/CDN sources: at most this many per transfer, in slots 0..count-1.
    static constexpr int MAX_HTTP_CONNS = 12;
    // Whether that HTTP connection should keep going.
    bool needHttpConnection(const ZVHttpPeerConn* conn) const;
    // No new HTTP connection before now + delay (microseconds).
    void setHttpDelay(uint64_t delayUs);
    unsigned int httpDownloadRate() const;
    // How many HTTP connections to start now, and starting them.
    unsigned int newHttpConns();
    unsigned int startNewHttpConns(unsigned int count);
    int httpConnCount() const { return m_httpCount; }
    ZVHttpPeerConn* httpConn(int slot) const;
    bool httpEstablished(int slot) const { return slot >= 0 && slot < m_httpCount && m_httpEstablished[slot]; }
    ZVCDNProfile* cdnProfile(int slot);
    // Tests run the HTTP check without waiting for its period.
    void setHttpCheckPeriod(uint32_t ms) { m_httpCheckPeriodMs = ms; }
    // Tests move the clock of the make-room rule and the keep-alives.
    void setClock(int64_t (*now)()) { m_now = now; }
    // Microseconds since 1970 on that clock; connections age by it.
    int64_t now() const;
    void addStuntPeer(uint32_t address, uint16_t port, const std::vector<char>& pid, bool oneUse);

    // Candidate peers and the dials to them.
    typedef std::map<std::string, boost::shared_ptr<ZVPeerInfo> > PeerInfos;
    static constexpr std::size_t MAX_PEER_INFOS = 300;
    static constexpr std::size_t TRIMMED_PEER_INFOS = 250;
    static constexpr int64_t SPECULATIVE_US = 40000000;
    // A dial that connects and is closed before the peer's handshake is
    // most often a peer refusing for load (its handshakes from this address
    // are many at once): it is tried again soon, after a jittered back-off
    // doubling from this, so that the transfers of one machine fall out of
    // phase; only after this many such refusals does it count as a failed
    // connection.
    static constexpr unsigned int LOAD_REFUSAL_BACKOFF_MS = 250;
    static constexpr unsigned int LOAD_REFUSAL_BACKOFF_MAX_MS = 4000;
    static constexpr unsigned int MAX_LOAD_REFUSALS = 6;
    // Merges the peers of a tracker reply or an exchange into the table and
    // dials new ones.
    void announceList(const ZVTrackerResponse::AddrList& tcp, const ZVTrackerResponse::AddrList& udp,
                      const ZVTrackerResponse::TimedPeerList& stunt, bool isZelvo);
    void initializePeer(const ZVNetAddr& addr, int64_t time, bool isZelvo, ZVProtocolType kind, bool oneUse,
                        bool* added, bool* seedSeen);
    void initializeStuntPeer(const ZVNetAddr& addr, int64_t time, bool isZelvo, bool* added);
    void trimPeerInfos();
    void fillConnections();
    void doSpeculativeConnection();
    std::vector<ZVPeerInfo*> sortedInfos(bool (*order)(const ZVPeerInfo*, const ZVPeerInfo*),
                                         bool (*filter)(const ZVPeerInfo*)) const;
    ZVResult startNewConn(const ZVNetAddr& addr, ZVProtocolType kind, bool isZelvo);
    ZVResult doStartConnAttempt(ZVPeerConnAttempt attempt, bool fresh);
    ZVPeerInfo* findPeerInfo(const std::string& name) const;
    const PeerInfos& getPeerInfos() const { return m_peerInfos; }
    // Whether addr is one of our own listening addresses.
    bool isOwnAddress(const ZVNetAddr& addr) const;
    bool bannedCandidate(const ZVPeerInfo& info) const;
    // Peer exchange: the candidates heard from since our last dial to them;
    // at most 6 a message, only routable ones to a peer on the internet.
    static constexpr unsigned int PEX_PEERS_PER_MESSAGE = 6;
    static constexpr int64_t PEX_INTERVAL_US = 600000000;
    void selectExchangeCandidates(std::vector<boost::shared_ptr<ZVPeerInfo> >& routable,
                                  std::vector<boost::shared_ptr<ZVPeerInfo> >& all) const;
    void sendPeerExchangeMsg(ZVSwarmConn* conn, std::vector<boost::shared_ptr<ZVPeerInfo> >& routable,
                             std::vector<boost::shared_ptr<ZVPeerInfo> >& all);
    void sendPeerExchanges();

    // Any thread, under the statistics lock.
    ZVPeerTypeMap getRawStats() const;
    unsigned int getNumSeeds() const;
    // Core thread: one entry per established connection.
    ZVPeerRates getPeerRates() const;

    ZVSwarmTransfer* m_torrent;
    boost::shared_ptr<ZVUploadListener> m_uploadListener;

private:
    ZVNetCore* m_netCore;
    ZVDnsResolver* m_resolver;
    ZVSwarmServer* m_server;
    boost::shared_ptr<ZVChoker> m_choker;
    std::string m_spToken;
    bool m_noP2P;
    bool m_awake;
    bool m_running;
    bool m_bursting = false;
    mutable boost::recursive_mutex m_statsLock;
    ZVPeerTypeMap m_rawStats;
    std::atomic<unsigned int> m_numSeeds;

    void scheduleTick();

    std::map<std::string, boost::shared_ptr<ZVPeerConn> > m_established;
    std::map<std::string, boost::shared_ptr<ZVPeerConn> > m_pending;
    std::set<std::vector<char> > m_connectedPids;
    PeerInfos m_peerInfos;
    boost::shared_ptr<ZVPexConnMan> m_pex;
    int64_t m_lastPex = 0;
    uint32_t m_nextPeerInfo = 1;
    int64_t m_lastSpeculative = 0;
    int64_t m_lastBlockSize = 0;
    // The next step of a pending dial that closed, or its failure.
    void attemptClosed(ZVPeerConn* conn);
    // True when the refused dial to key is tried again after a back-off.
    bool backOffRefused(const std::string& key);
    void retryRefused(const std::string& key);
    void makePex();
    void noteIncoming(const std::string& name);
    void noteConnected(ZVPeerConn* conn);
    boost::shared_ptr<ZVBanList> m_banList;
    int64_t m_lastMakeRoom = 0;
    int64_t m_lastTrim = 0;
    uint64_t m_swarmBytes = 0;
    int64_t (*m_now)() = nullptr;
    // Tag of connections let go after the handler that removed them.
    char m_deleteTag = 0;

    int httpSlotOf(const ZVPeerConn* conn) const;
    // The live stream's start lies ahead of its clock (also while unknown).
    bool liveNotStarted() const;
    void httpTick();
    ZVResult httpConnectionComplete(ZVPeerConn* conn, int slot);
    bool removeHttpConn(ZVPeerConn* conn);
    void stopHttpConns();

    boost::shared_ptr<ZVHttpPeerConn> m_http[MAX_HTTP_CONNS];
    bool m_httpEstablished[MAX_HTTP_CONNS] = {};
    boost::shared_ptr<ZVCDNProfile> m_cdnProfiles[MAX_HTTP_CONNS];
    int m_httpCount = 0;
    // PR_Now microseconds.
    int64_t m_httpNotBefore = 0;
    uint32_t m_lastHttpCheck = 0;
    uint32_t m_httpCheckPeriodMs = 2000;
    boost::shared_ptr<ZVTimeSeries> m_swarmRate;
};
