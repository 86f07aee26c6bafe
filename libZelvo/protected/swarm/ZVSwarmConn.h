#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVExtensionConn.h"
#include "ZVNetAddr.h"
#include "ZVPeerConn.h"
#include "ZVPeerConnAttempt.h"
#include "ZVPeerSockListener.h"
#include "ZVSwarmConnLive.h"
#include "ZVSwarmServer.h"
#include "ZVTorrentHash.h"

class ZVChannel;
class ZVConnMan;
class ZVDiskWork;
class ZVBitField;
class ZVDownload;
class ZVExtensionManager;
class ZVNetCore;
class ZVPeerConnListener;
class ZVPeerSock;
class ZVSwarmTransfer;
class ZVUpload;

// One swarm peer over the peer wire: checks its handshake, creates the
// download and upload sides once its id is known, turns wire events into
// calls of those sides and sends what the engine asks for. Lives on its
// channel's net core; removes itself asynchronously.
class ZVSwarmConn : public ZVPeerConn, public ZVExtensionConn {
public:
    // A connection alive this long may be closed to make room.
    static constexpr int64_t MAY_DISCONNECT_US = 300000000;
    // A connection that has moved no piece payload either way for this long
    // may give its place to a newcomer sooner: idle peers must not hold a
    // full transfer closed.
    static constexpr int64_t IDLE_MAY_DISCONNECT_US = 60000000;
    static constexpr unsigned int MIN_BLOCK_SIZE = 16384;
    static constexpr unsigned int MAX_BLOCK_SIZE = 1024000;

    // Where the connection is: dialled or accepted, our handshake sent, the
    // peer's id checked and both sides made, or on its way out (every send
    // stops, and the owner hears of the end once).
    enum class State { Connecting, Handshaking, Open, Closing };

    // torrent is null for an accepted connection (its handshake names it).
    static ZVSwarmConn* create(const boost::shared_ptr<ZVChannel>& channel, ZVSwarmServer& server,
                               ZVDiskWork& diskWork, const ZVNetAddr& peer, ZVSwarmTransfer* torrent,
                               const boost::shared_ptr<ZVPeerConnListener>& owner);
    ~ZVSwarmConn() override;

    // ZVPeerConn: closes.
    void scheduleDeletion() override;
    // Moves to Closing and tells the owner, which frees us later; no second time.
    void close(const char* why);
    State getState() const { return m_state; }
    ZVResult initiate();
    void wakeUp() override;
    bool isAwake() const override;
    bool getLocallyInitiated() const override { return m_locallyInitiated; }
    bool getDidConnect() const { return m_didConnect; }
    ZVNetAddr getPeerAddr() const override { return m_peerAddr; }
    uint32_t getIp() const;
    const std::vector<char>& getPid() const override { return m_pid; }
    std::string getPidStr() const override { return m_pidStr; }
    std::string getName() const override { return m_name; }
    ZVProtocolType getProtocolType() const override;
    ZVResult updatePreferredBlockSize() override { return ZV_OK; }
    unsigned int uploadRate() override;
    unsigned int downloadRate() override;
    bool peerIsInterested() override;
    bool wantsUnchoke() override;
    bool takesEarlyUnchoke() override;
    bool peerIsChoked();
    const char* getInfoHashStr() const;
    unsigned int peerUnchokeTime() override;
    bool amInterested() const;
    bool amChoked() const;
    unsigned int getNumHave() const;
    uint64_t getBytesReceived() const override;
    bool mayBeDisconnected() override;
    bool amBetterDisconnect(ZVPeerConn* other) override;
    void startSendBlock(const ZVRequest& request, unsigned int length) override;
    void continueSendBlock(const ZVByteRange& range) override;
    void continueSendSharedBlock(const boost::shared_ptr<ZVBuf>& data, uint32_t begin, uint32_t n) override;
    void finishSendBlock() override;
    unsigned int bytesQueued() override;
    void sendHave(unsigned int index) override;
    void sendNotInterested() override;
    void sendInterested() override;
    void sendChoke() override;
    void sendUnChoke(unsigned int round) override;
    ZVResult sendRequestBlock(const ZVRequest& request) override;
    ZVResult sendCancelBlock(const ZVRequest& request) override;
    bool sendExtension(const char* name, const ZVByteRange& payload);
    void sendSpToken(const std::string& hex) override;
    void sendKeepAlive() override;
    void setConnMan(ZVConnMan* connMan, const boost::shared_ptr<ZVPeerConnListener>& owner);
    void logStats(bool final);
    ZVConnMan* getConnMan() override { return m_connMan; }
    ZVNetCore& getNetCore();
    // 4 for a super peer; the peer's "reqq" when it said one, else 100.
    uint32_t getMaxRequests() const override;
    const std::list<boost::shared_ptr<ZVRequest> >* activeRequests() const override;
    std::string banName() override;
    ZVPeerType peerType() const override { return m_peerType; }
    bool isSeed() override;
    bool localRatePossible() override;

    // ZVExtensionConn.
    ZVResult sendExtension(char extensionId, const ZVByteRange& payload) override;
    const std::string& getName() override { return m_name; }
    ZVPexConnMan* getPexConnMan() override;
    ZVExtensionManager& getExtensionManager() override { return *m_extensionManager; }

    // The connection manager's steps.
    // The dial's ladder step; the handshake offers its protocol string, and
    // the connection is named by the candidate whatever port the step dials.
    void setAttempt(const ZVPeerConnAttempt& attempt);
    const ZVPeerConnAttempt& getAttempt() const { return m_attempt; }
    void setSuppressConnectRetry(bool on) { m_suppressConnectRetry = on; }
    bool getSuppressConnectRetry() const override { return m_suppressConnectRetry; }
    ZVResult handlePartialHandshake();
    void sendHandShake();
    void setReadable();
    void validate();
    ZVResult checkState() const;
    // The protocol string our handshake answers with.
    const std::string& getProtocolChoice() const { return m_protocolChoice; }
    const ZVTorrentHash& getHash() const { return m_hash; }
    bool isValidated() const { return m_download != nullptr; }
    bool isDroppingSeed() const { return m_droppingSeed; }
    bool isDeletionScheduled() const { return m_state == State::Closing; }
    ZVDownload* getDownload() const { return m_download.get(); }
    ZVUpload* getUpload() const { return m_upload.get(); }
    // Tests move the creation time to age a connection.
    void setCreationTime(int64_t us) { m_creationTime = us; }
    // When piece payload last went either way (the creation time at first).
    int64_t getLastPayloadTime() const { return m_lastPayloadTime; }
    void setLastPayloadTime(int64_t us) { m_lastPayloadTime = us; }
    int64_t getLastSendTime() const override { return m_lastSendTime; }

    // The socket listener's calls.
    void onConnect() { m_didConnect = true; }
    void onClose();
    ZVResult onHandover();
    ZVResult onPartialHandshake(const ZVByteRange& protocol, const ZVByteRange& reserved, const ZVTorrentHash& hash,
                                ZVNetCore** handOverTo);
    ZVResult onPeerId(const char* pid);
    ZVResult onChoke();
    ZVResult onUnchoke();
    ZVResult onInterested();
    ZVResult onNotInterested();
    ZVResult onHave(unsigned int index);
    ZVResult onBitField(const char* bytes, unsigned int length);
    ZVResult onRequest(unsigned int piece, unsigned int begin, unsigned int length);
    ZVResult onPiece(unsigned int piece, unsigned int begin, const char* data, unsigned int length);
    // Where a block we asked for may be received: in its piece's buffer.
    boost::shared_ptr<ZVBuf> blockPlace(unsigned int piece, unsigned int begin, unsigned int length,
                                        uint32_t* offset);
    ZVResult onCancel(unsigned int piece, unsigned int begin, unsigned int length);
    ZVResult onMetaInfoRequest();
    ZVResult onPreferredBlockSize(unsigned int size);
    ZVResult onExtensionMessage(char id, const char* payload, unsigned int length);
    ZVResult onSpTokenRetry();
    void onBytesReceived(unsigned long n);
    void onBodyBytes(unsigned long n);
    void onBytesSent(unsigned long n);
    void* getWaitingId() const { return m_torrent; }

    ZVResult checkBlockValidity(const ZVRequest& request);

    // The transfer the connection serves: given at creation, else the connection manager's.
    ZVSwarmTransfer* torrent() const;
    // The live-stream side (the "ZV_livestream1" extension): the live
    // area's extension listener and layout filler reach it here.
    ZVSwarmConnLive& live() { return m_live; }
    void sendLost(unsigned int index) override;

private:
    // A choke and an unchoke once requests past the queue were dropped and
    // the accepted ones are served.
    void requeueIfDue();

    ZVSwarmConn(const boost::shared_ptr<ZVPeerSock>& sock, ZVSwarmServer& server, ZVDiskWork& diskWork,
                const ZVNetAddr& peer, ZVSwarmTransfer* torrent, const boost::shared_ptr<ZVPeerConnListener>& owner);
    void setState(State next);
    bool handshakeSent() const { return m_state == State::Handshaking || m_state == State::Open; }
    // The seed answer of a have or bitfield: a link between two seeds closes after its flush.
    ZVResult seedResult(ZVResult r);
    void sendBitField();
    bool snubbed() const;
    // The manager's clock when attached (tests move it), else the runtime's.
    int64_t payloadClock() const;

    boost::shared_ptr<ZVPeerSock> m_sock;
    std::vector<char> m_protocol;
    std::vector<char> m_reserved;
    ZVTorrentHash m_hash;
    ZVConnMan* m_connMan;
    boost::shared_ptr<ZVDownload> m_download;
    boost::shared_ptr<ZVUpload> m_upload;
    bool m_locallyInitiated;
    ZVSwarmServer& m_server;
    std::vector<char> m_pid;
    std::string m_pidStr;
    ZVPeerType m_peerType;
    std::string m_name;
    ZVNetAddr m_peerAddr;
    std::string m_protocolChoice;
    bool m_suppressConnectRetry;
    bool m_didConnect;
    ZVDiskWork& m_diskWork;
    int64_t m_creationTime;
    int64_t m_lastSendTime;
    int64_t m_lastPayloadTime;
    ZVSwarmTransfer* m_torrent;
    State m_state = State::Connecting;
    bool m_droppingSeed;
    // Counted in the connection manager's seed count.
    bool m_countedSeed;
    // The metainfo went out once; a peer gets no second copy.
    bool m_metaInfoSent = false;
    boost::shared_ptr<ZVExtensionManager> m_extensionManager;
    boost::shared_ptr<ZVPeerConnListener> m_owner;
    std::string m_banName;
    ZVPeerConnAttempt m_attempt = ZVPeerConnAttempt();
    // Last: it holds references to this and to the socket.
    ZVSwarmConnLive m_live;
};

// The socket's listener for one swarm connection: forwards, nothing more.
class ZVSwarmConnPeerSockListener : public ZVPeerSockListener {
public:
    explicit ZVSwarmConnPeerSockListener(ZVSwarmConn* conn) : m_conn(conn) {}

    void onClose() override { m_conn->onClose(); }
    void onConnect() override { m_conn->onConnect(); }
    ZVResult onInvalidMsg() override;
    ZVResult onKeepAlive() override;
    ZVResult onPartialHandshake(const ZVByteRange& protocol, const ZVByteRange& reserved, const ZVTorrentHash& hash,
                                const ZVNetAddr&, ZVNetCore** handOverTo) override
    {
        return m_conn->onPartialHandshake(protocol, reserved, hash, handOverTo);
    }
    ZVResult onHandover() override { return m_conn->onHandover(); }
    ZVResult onPeerId(const char* peerId) override { return m_conn->onPeerId(peerId); }
    ZVResult onChoke() override { return m_conn->onChoke(); }
    ZVResult onUnchoke() override { return m_conn->onUnchoke(); }
    ZVResult onInterested() override { return m_conn->onInterested(); }
    ZVResult onNotInterested() override { return m_conn->onNotInterested(); }
    ZVResult onHave(unsigned index) override { return m_conn->onHave(index); }
    ZVResult onBitField(const char* bytes, unsigned length) override { return m_conn->onBitField(bytes, length); }
    ZVResult onRequest(unsigned piece, unsigned begin, unsigned length) override
    {
        return m_conn->onRequest(piece, begin, length);
    }
    ZVResult onPiece(unsigned piece, unsigned begin, const char* data, unsigned length) override
    {
        return m_conn->onPiece(piece, begin, data, length);
    }
    boost::shared_ptr<ZVBuf> blockPlace(unsigned piece, unsigned begin, unsigned length, uint32_t* offset) override
    {
        return m_conn->blockPlace(piece, begin, length, offset);
    }
    ZVResult onCancel(unsigned piece, unsigned begin, unsigned length) override
    {
        return m_conn->onCancel(piece, begin, length);
    }
    ZVResult onMetaInfoRequest() override { return m_conn->onMetaInfoRequest(); }
    ZVResult onMetaInfoResponse(const char*, unsigned) override;
    ZVResult onPreferredBlockSize(unsigned size) override { return m_conn->onPreferredBlockSize(size); }
    ZVResult onExtensionMessage(char id, const char* payload, unsigned length) override
    {
        return m_conn->onExtensionMessage(id, payload, length);
    }
    void onBytesReceived(unsigned long n) override { m_conn->onBytesReceived(n); }
    void* getWaitingId() override { return m_conn->getWaitingId(); }
    void onBodyBytes(unsigned long n) override { m_conn->onBodyBytes(n); }
    ZVSocketStatus onBytesSent(unsigned long n) override;
    ZVResult onSpTokenRetry() override { return m_conn->onSpTokenRetry(); }

private:
    ZVSwarmConn* m_conn;
};
