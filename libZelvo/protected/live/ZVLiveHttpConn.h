#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVBlock.h"
#include "ZVHttpPacketListener.h"
#include "ZVHttpPeerConn.h"
#include "ZVHttpRequestStreamListener.h"
#include "ZVPropBlock.h"

// The HTTP source of a live stream: every piece is a file of its own under
// the source URL, fetched whole while its size is unknown (the piece's own
// header tells it, and places the piece in the stream) and by byte range
// once it is known. Its download paces the requests to the publication of
// the pieces. Only a 200 with the whole piece or a 206 with the range asked
// for is data; any other answer, an early end or a piece that does not fit
// the stream releases what was asked and ends the connection, and the next
// one waits longer each time (up to MAX_RECONNECT_DELAY_US), so a dead or
// broken source is not hammered. Core thread only, like its base.
class ZVLiveHttpConn : public ZVHttpPeerConn {
public:
    static constexpr uint64_t RECONNECT_DELAY_US = 500000;
    static constexpr uint64_t MAX_RECONNECT_DELAY_US = 30000000;

    ZVLiveHttpConn(ZVDnsResolver& resolver, ZVSwarmTransfer& torrent, const boost::shared_ptr<ZVPeerConnListener>& listener,
                   ZVCDNProfile& profile);
    ~ZVLiveHttpConn() override;

    ZVResult initiate() override;
    ZVResult sendRequestBlock(const ZVRequest& request) override;
    void logStats(bool final) override;
    ZVPeerType peerType() const override { return ZVPeerType::peerHttpLive; }
    std::string getPidStr() const override { return "liveConnection"; }
    bool shouldDisconnect() override { return false; }
    // The wait before the next connection after failures in a row.
    uint64_t reconnectDelay(bool noGoodBlock) const override;
    ZVDownload* createDownload() override;

    // The piece's path below the source URL; empty without a live layout.
    std::string fileForPiece(uint32_t piece) const;
    // base and suffix with exactly one "/" between them.
    static std::string joinUrl(const std::string& base, const std::string& suffix);
    // The wait after `failures` failed connections in a row.
    static uint64_t backoffFor(uint32_t failures);
    // The block a request asks the source for; false when it cannot be
    // asked (part of a piece of unknown size).
    static bool blockFor(const ZVPropBlock& prop, uint32_t pieceSize, ZVBlock* out);

    // Stream and packet events (from the adapters below) that a live source
    // answers otherwise than its base; body bytes go the base's way.
    void onStreamClose() override;
    void onStreamError(const char* what) override;
    void onRedirect(const std::string& url) override;
    void onGetResponse(ZVHttpPacket& packet, const boost::shared_ptr<ZVHttpPacket>& response) override;
    void onGetFailure(ZVHttpPacket& packet, const boost::shared_ptr<ZVHttpPacket>& response, ZVResult result) override;

private:
    struct InFlight {
        InFlight(const ZVBlock& b, const ZVPropBlock& p, const boost::shared_ptr<ZVHttpPacket>& packet, uint64_t n)
            : block(b), prop(p), packet(packet), seq(n)
        {
        }
        ZVBlock block;
        ZVPropBlock prop;
        boost::shared_ptr<ZVHttpPacket> packet;
        uint64_t seq;
    };
    typedef std::map<ZVHttpPacket*, InFlight> Requests;

    // Ends the connection after a bad answer: the requests go back to the
    // piece manager with the connection, and the next one backs off.
    void failed(const char* why);
    void deliver(const InFlight& asked, char* data, uint32_t length);
    // Whole piece of unknown size: checked and placed in the stream.
    bool placeWholePiece(const InFlight& asked, const ZVHttpPacket& response);
    void startStep();

    Requests m_requests;
    uint64_t m_nextSeq;
};

class ZVLiveHttpConnStreamListener : public ZVHttpRequestStreamListener {
public:
    explicit ZVLiveHttpConnStreamListener(ZVLiveHttpConn& c) : m_conn(c) {}
    void onClose() override { m_conn.onStreamClose(); }
    void onParseError() override { m_conn.onStreamError("Error parsing data from"); }
    void onRedirectError() override { m_conn.onStreamError("Redirect error for"); }
    void onProxyHttpError(uint32_t, ZVResult) override { m_conn.onStreamError("Proxy error for"); }
    void onBodyBytes(uint32_t n) override { m_conn.onBodyBytes(n); }
    void onRedirect(const std::string& url) override { m_conn.onRedirect(url); }

private:
    ZVLiveHttpConn& m_conn;  // the connection owns the stream, the stream owns this
};

class ZVLiveHttpConnGetPacketListener : public ZVHttpPacketListener {
public:
    explicit ZVLiveHttpConnGetPacketListener(ZVLiveHttpConn& c) : m_conn(c) {}
    void onFailure(ZVHttpPacket& packet, const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code) override
    {
        m_conn.onGetFailure(packet, response, code);
    }
    void onResponse(ZVHttpPacket& packet, const boost::shared_ptr<ZVHttpPacket>& response) override
    {
        m_conn.onGetResponse(packet, response);
    }

private:
    ZVLiveHttpConn& m_conn;
};
