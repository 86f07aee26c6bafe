#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBlock.h"
#include "ZVHttpPacketListener.h"
#include "ZVHttpRequestStreamListener.h"
#include "ZVPeerConn.h"

class ZVCDNProfile;
class ZVDnsResolver;
class ZVDownload;
class ZVHttpDownload;
class ZVHttpPacket;
class ZVHttpRequestStream;
class ZVNetCore;
class ZVPeerConnListener;
class ZVRequest;
class ZVSwarmTransfer;

// A transfer's content fetched from a plain HTTP server or CDN that holds it
// as one resource laid out like the transfer's pieces. A HEAD first checks
// the size; then each block is one ranged GET on one kept-alive HTTP/1.1
// connection, accepted only as a 206 whose Content-Range and length are the
// ones asked for. Plain content is encrypted on arrival with the package's
// stream cipher, so what reaches storage is what swarm peers would send.
//
// Created, driven and dropped by the transfer's connection manager, on the
// transfer's core thread; every callback of its stream, its packets and its
// timers runs there. It ends only through scheduleDeletion, which moves it
// to closing and tells the owner at once, exactly once; the owner takes it
// out of its tables and frees it through the core's deleteLater, so the call
// that closed it returns into a live (closing) connection. The destructor
// hands the reconnect delay back.
class ZVHttpPeerConn : public ZVPeerConn {
public:
    // Starting until the source answered its first request well (HEAD, or
    // a live stream's first step), Open while it serves blocks, Closing once
    // its owner has been told; a closing source asks for and delivers nothing.
    enum class State { Starting, Open, Closing };

    static constexpr uint64_t ZV_HTTP_PEER_RECONNECT_DELAY_US = 300000000ULL;
    static constexpr uint32_t ZV_HTTP_PEER_CONNECT_TIMEOUT_S = 20;
    static constexpr uint32_t ZV_HTTP_PEER_IDLE_TIMEOUT_S = 60;
    // A source with work in flight that sends nothing for this long is dropped.
    static constexpr uint32_t ZV_HTTP_PEER_STALL_MS = 12000;
    static constexpr int64_t ZV_HTTP_PEER_MIN_LIFE_US = 60000000;
    static const char ZV_HTTP_PEER_BAN_NAME[];
    static const char ZV_HTTP_PEER_USER_AGENT[];

    ZVHttpPeerConn(ZVDnsResolver& resolver, ZVSwarmTransfer& torrent, const boost::shared_ptr<ZVPeerConnListener>& listener,
                   ZVCDNProfile& profile);
    virtual ~ZVHttpPeerConn();

    void setConnMan(ZVConnMan* man, const boost::shared_ptr<ZVPeerConnListener>& listener);
    virtual ZVResult initiate();
    ZVResult sendRequestBlock(const ZVRequest& request) override;
    virtual void logStats(bool final);
    virtual bool shouldDisconnect();
    // The wait before the next source: the full one unless a block came.
    virtual uint64_t reconnectDelay(bool noGoodBlock) const;
    virtual ZVDownload* createDownload();

    // The request value of a block: inclusive first and last byte.
    static std::string rangeValue(uint64_t pieceOffset, uint32_t begin, uint32_t length);
    // Whether an answer to a ranged GET is exactly the bytes asked for;
    // otherwise why not.
    static bool rangeAnswerMatches(const ZVHttpPacket& response, uint64_t first, uint32_t length,
                                   std::string* why);
    // Whether a HEAD answer's Content-Length allows the source; an absent
    // one does, one that is not a plain number does not.
    static bool headSizeMatches(const std::string& contentLength, uint64_t publishedSize, long long* advertised);

    // Tests shorten the stall time.
    void setStallTimeout(uint32_t ms) { m_stallMs = ms; }

    // ZVPeerConn.
    ZVNetAddr getPeerAddr() const override;
    unsigned int uploadRate() override { return 0; }
    unsigned int downloadRate() override;
    bool peerIsInterested() override { return false; }
    bool wantsUnchoke() override { return false; }
    unsigned int peerUnchokeTime() override { return 0; }
    void startSendBlock(const ZVRequest&, unsigned int) override {}
    void continueSendBlock(const ZVByteRange&) override {}
    void finishSendBlock() override {}
    unsigned int bytesQueued() override { return 0; }
    void sendChoke() override {}
    void sendUnChoke(unsigned int) override {}
    ZVConnMan* getConnMan() override { return m_connMan; }
    std::string banName() override { return ZV_HTTP_PEER_BAN_NAME; }
    bool localRatePossible() override { return false; }
    std::string getName() const override { return m_name; }
    std::string getPidStr() const override { return "httpConnection"; }
    ZVPeerType peerType() const override { return ZVPeerType::peerHttp; }
    bool getLocallyInitiated() const override { return true; }
    uint64_t getBytesReceived() const override;
    void scheduleDeletion() override;
    void wakeUp() override;
    const std::vector<char>& getPid() const override { return m_pid; }
    ZVProtocolType getProtocolType() const override { return PROTOCOL_TYPE_TCP; }
    bool mayBeDisconnected() override;
    bool amBetterDisconnect(ZVPeerConn* other) override;
    bool isSeed() override { return true; }
    void sendKeepAlive() override {}
    void sendHave(unsigned int) override {}
    void sendSpToken(const std::string&) override {}
    ZVResult updatePreferredBlockSize() override { return ZV_OK; }

    uint32_t getMaxRequests() const override { return 3; }
    bool isAwake() const override { return m_awake; }
    bool getDidConnect() const { return m_didConnect; }
    State getState() const { return m_state; }
    bool isClosing() const { return m_state == State::Closing; }
    bool getGotGoodBlock() const { return m_gotGoodBlock; }
    uint64_t getReconnectDelay() const { return m_reconnectDelay; }
    const std::string& getUrl() const { return m_url; }
    uint32_t getIp() const;
    ZVNetCore* getNetCore() const;
    ZVSwarmTransfer& getTorrent() const { return m_torrent; }
    ZVDownload* getDownload() const { return m_download.get(); }
    unsigned int getNumHave() const;
    std::string getInfoHashStr() const;
    void startNewRequests();
    void forgetRate();
    std::size_t activeCount() const { return m_active.size(); }

    // Stream and packet events, from the adapters below; a kind of source
    // that answers them otherwise replaces the virtual ones.
    virtual void onStreamClose();
    virtual void onStreamError(const char* what);
    void onBodyBytes(uint32_t count);
    virtual void onRedirect(const std::string& location);
    void onHeadResponse(const boost::shared_ptr<ZVHttpPacket>& response, uint64_t publishedSize);
    void onHeadFailure(const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code);
    virtual void onGetResponse(ZVHttpPacket& request, const boost::shared_ptr<ZVHttpPacket>& response);
    virtual void onGetFailure(ZVHttpPacket& request, const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code);

protected:
    void connected();
    // The checks and the kept-alive stream every kind of source starts with;
    // the stream's core, or null (nothing opened) when the source cannot start.
    ZVNetCore* openStream(const char* kind, ZVHttpRequestStreamListener* listener);
    // A source that broke the protocol waits the full delay before the
    // manager tries it again, whatever it delivered before.
    void dropMisbehaving(const char* why);
    // The ranged download of a package source; null for other kinds.
    ZVHttpDownload* httpDownload() const;
    // The statistics lines, under the kind of source's name.
    void logStatsAs(const char* kind, bool final);
    void logFailure(const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code);

    std::string m_url;
    std::string m_name;
    std::vector<char> m_pid;
    ZVSwarmTransfer& m_torrent;
    boost::shared_ptr<ZVHttpRequestStream> m_stream;
    bool m_awake;
    ZVDnsResolver& m_resolver;
    ZVConnMan* m_connMan;
    bool m_didConnect;
    int64_t m_created;
    boost::shared_ptr<ZVDownload> m_download;
    std::map<ZVHttpPacket*, boost::shared_ptr<ZVRequest> > m_active;
    bool m_gotGoodBlock;
    uint64_t m_reconnectDelay;
    boost::shared_ptr<ZVPeerConnListener> m_listener;
    ZVCDNProfile& m_profile;
    bool m_cdnEncrypted;
    bool m_headPending;
    State m_state;
    uint32_t m_stallMs;
    uint32_t m_lastProgress;

private:
    void watch();
};

class ZVHttpPeerConnStreamListener : public ZVHttpRequestStreamListener {
public:
    explicit ZVHttpPeerConnStreamListener(ZVHttpPeerConn& c) : m_conn(c) {}
    void onClose() override { m_conn.onStreamClose(); }
    void onParseError() override { m_conn.onStreamError("Error parsing data"); }
    void onRedirectError() override { m_conn.onStreamError("Redirect error"); }
    void onProxyHttpError(uint32_t, ZVResult) override { m_conn.onStreamError("Proxy error"); }
    void onBodyBytes(uint32_t n) override { m_conn.onBodyBytes(n); }
    void onRedirect(const std::string& location) override { m_conn.onRedirect(location); }

private:
    ZVHttpPeerConn& m_conn;  // the connection owns the stream, the stream owns this
};

class ZVHttpPeerConnHeadPacketListener : public ZVHttpPacketListener {
public:
    ZVHttpPeerConnHeadPacketListener(ZVHttpPeerConn& c, uint64_t publishedSize) : m_conn(c), m_size(publishedSize) {}
    void onFailure(ZVHttpPacket&, const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code) override
    {
        m_conn.onHeadFailure(response, code);
    }
    void onResponse(ZVHttpPacket&, const boost::shared_ptr<ZVHttpPacket>& response) override
    {
        m_conn.onHeadResponse(response, m_size);
    }

private:
    ZVHttpPeerConn& m_conn;
    uint64_t m_size;
};

class ZVHttpPeerConnGetPacketListener : public ZVHttpPacketListener {
public:
    explicit ZVHttpPeerConnGetPacketListener(ZVHttpPeerConn& c) : m_conn(c) {}
    void onFailure(ZVHttpPacket& request, const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code) override
    {
        m_conn.onGetFailure(request, response, code);
    }
    void onResponse(ZVHttpPacket& request, const boost::shared_ptr<ZVHttpPacket>& response) override
    {
        m_conn.onGetResponse(request, response);
    }

private:
    ZVHttpPeerConn& m_conn;
};
