/*
 * Sends one announce to a tracker as a single UDP datagram and hands the reply, with its
 * round-trip time, to the listener. sendRequest starts the name lookup, onConnected builds and
 * sends the datagram, and parse matches what comes back by sequence number. m_state only moves
 * forward, from Created through Resolving and Awaiting to Closing, so an object serves one
 * request. A matching reply and the socket's end both pass through close, which reports to the
 * listener at most once and gives up the socket.
 */
#include "ZVUdpTrackerConn.h"

#include <boost/bind/bind.hpp>

#include "ZVByteRange.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVTrackerConnListener.h"
#include "ZVTrackerResponse.h"
#include "ZVUdpSocket.h"
#include "ZVUrlParser.h"

namespace {

const uint32_t PEER_ID_SIZE = 20;
// A datagram larger than this cannot be sent at all.
const uint32_t MAX_DATAGRAM = 65507;

enum RequestFlag {
    FLAG_BG = 0x01,
    FLAG_FW_BIT = 0x02,
    FLAG_FW_UNKNOWN = 0x04,
    FLAG_SHOW_SEEDS = 0x10,
};

void putUint8(ZVBuf& b, uint32_t v)
{
    const char c = static_cast<char>(v & 0xFF);
    b.putn(&c, 1);
}

// High half first: 0x0000000100000002 goes out as the words 1 and 2.
void putUint64(ZVBuf& b, uint64_t v)
{
    b.putUint32(static_cast<uint32_t>(v >> 32));
    b.putUint32(static_cast<uint32_t>(v));
}

std::string endpointText(const boost::asio::ip::address_v4& a, uint16_t port)
{
    return a.to_string() + ":" + std::to_string(port);
}

} // namespace

std::atomic<uint32_t> ZVUdpTrackerConn::s_seq(0);

// The counter is shared by all connections of the process and its first value is 1, which leaves 0
// to mean that nothing was sent yet; parse relies on that.
uint32_t ZVUdpTrackerConn::nextSeqNum()
{
    return ++s_seq;
}

ZVUdpTrackerConn::ZVUdpTrackerConn(ZVNetCore& core, const std::string& url, uint16_t udpPort,
                                   const ZVTorrentHash& hash, const std::vector<char>& peerId,
                                   const boost::shared_ptr<ZVTrackerConnListener>& listener)
    : ZVTrackerConn(listener),
      m_core(core),
      m_state(State::Created),
      m_killFlag(new ZVKillFlag()),
      m_hash(hash),
      m_peerId(peerId),
      m_sentSeq(0),
      m_udpPort(udpPort)
{
    // Throws before anything is opened for a URL the parser rejects.
    m_host = ZVUrlParser(ZVByteRange(url), nullptr).host;
    m_socket.reset(new ZVUdpSocket(core, boost::shared_ptr<ZVUdpSocketListener>(new ZVUdpTrackerSockListener(this))));
    m_socket->init(0);
}

ZVUdpTrackerConn::~ZVUdpTrackerConn()
{
    // A connect callback still queued in the socket finds the flag set.
    m_killFlag->set();
    releaseSocket();
}

void ZVUdpTrackerConn::releaseSocket()
{
    if (!m_socket)
        return;
    // We may be inside one of the socket's own calls (its close, a reply
    // whose listener releases us): it goes once that call has returned, and
    // hears nothing of us meanwhile.
    m_socket->listener.reset();
    m_core.deleteLater(m_socket, nullptr);
    m_socket.reset();
}

// ZV_OK only means that the lookup has begun; the outcome arrives through the listener. A refused
// call leaves the state as it was, so after a zero port the object is still in Created.
ZVResult ZVUdpTrackerConn::sendRequest(const ZVAnnounceRequest& request)
{
    if (m_state == State::Closing)
        return ZV_ERR_SOCKET_IS_CLOSED;
    if (m_state != State::Created)
        return ZV_ERR_IN_PROGRESS;
    // Port 0 names no tracker; the datagram would go nowhere.
    if (m_udpPort == 0)
        return ZV_FAILURE;
    // Set before the lookup starts, because onConnected drops a callback that finds another state.
    // The bind keeps its own copy of the request, so the caller's may go.
    setState(State::Resolving);
    m_socket->resolveConnect(
        m_host, m_udpPort,
        ZVKillFlag_guard(m_killFlag, boost::bind(&ZVUdpTrackerConn::onConnected, this, request)));
    return ZV_OK;
}

void ZVUdpTrackerConn::onConnected(const ZVAnnounceRequest& request)
{
    if (m_state != State::Resolving)
        return;
    setState(State::Awaiting);
    boost::system::error_code ec;
    const boost::asio::ip::udp::endpoint remote = m_socket->getSocket().remote_endpoint(ec);
    if (!ec)
        m_trackerAddr = ZVNetAddr(remote);
    continueRequest(request);
}

// Lays out the fields in a fixed order, with the token of variable length at the end. With a
// 20-byte hash the fields before udpVersion take 4+1+4+4+20+20+4+2+24 = 83 bytes, which is the
// offset continueRequest reads for its log line; a field added or resized ahead of it moves that
// byte.
ZVBuf ZVUdpTrackerConn::buildRequest(uint32_t seq, const ZVTorrentHash& hash, const std::vector<char>& peerId,
                                     const boost::asio::ip::address_v4& localAddr, const ZVAnnounceRequest& r)
{
    uint32_t flags = 0;
    if (r.bg)
        flags |= FLAG_BG;
    // A negative fw can set both bits: -1 has its lowest bit set, so it gives 0x02 | 0x04 = 0x06,
    // while 1 gives 0x02 and 0 gives neither.
    if (r.fw & 1)
        flags |= FLAG_FW_BIT;
    if (r.fw < 0)
        flags |= FLAG_FW_UNKNOWN;
    if (r.showSeeds)
        flags |= FLAG_SHOW_SEEDS;

    const ZVConnectivitySnapshot* c = r.connectivity.get();
    const uint32_t udpVersion = c && !ZVNatType_isBlocked(c->natType) ? 1 : 0;
    uint32_t mappedAddr = 0;
    uint16_t mappedPort = 0;
    if (c && c->accessible) {
        mappedAddr = c->mappedAddress.to_uint();
        mappedPort = c->mappedPort;
    }
    const bool tcpVersion = r.fw != 0 && !r.proxyCounts() && r.tcpVersion;

    // A token that cannot be had, or that would push the datagram past the limit, is left out and
    // its length goes out as 0. What remains fits the 16-bit length field, since 65507 is below
    // 65535.
    std::string token;
    if (!r.tokenBytes(&token) || token.size() > MAX_DATAGRAM - HEADER_SIZE)
        token.clear();

    ZVBuf b(HEADER_SIZE + static_cast<uint32_t>(token.size()), ZVBuf::RESERVE_ONLY);
    b.putn("UDPA", 4);
    putUint8(b, VERSION);
    b.putUint32(seq);
    b.putUint32(flags);
    b.putn(reinterpret_cast<const char*>(hash.data()), ZVTorrentHash::SIZE);
    // Exactly 20 bytes whatever the id's length: a shorter id is padded with zeros, a longer one
    // is cut.
    for (uint32_t i = 0; i < PEER_ID_SIZE; ++i)
        putUint8(b, i < peerId.size() ? static_cast<unsigned char>(peerId[i]) : 0);
    b.putUint32(localAddr.to_uint());
    b.putUint16(r.port);
    putUint64(b, r.downloaded);
    putUint64(b, r.uploaded);
    putUint64(b, static_cast<uint64_t>(r.left));
    putUint8(b, udpVersion);
    putUint8(b, mappedAddr != 0 ? 1 : 0);
    putUint8(b, tcpVersion ? 1 : 0);
    putUint8(b, tcpVersion && r.stuntType != STUNT_NONE ? 1 : 0);
    b.putUint32(mappedAddr);
    b.putUint16(mappedPort);
    b.putUint16(static_cast<uint16_t>(token.size()));
    b.put(token);
    return b;
}

ZVResult ZVUdpTrackerConn::continueRequest(const ZVAnnounceRequest& request)
{
    boost::system::error_code ec;
    const boost::asio::ip::udp::endpoint local = m_socket->getSocket().local_endpoint(ec);
    const boost::asio::ip::address_v4 localAddr =
        !ec && local.address().is_v4() ? local.address().to_v4() : boost::asio::ip::address_v4();
    const uint32_t seq = nextSeqNum();
    const ZVBuf datagram = buildRequest(seq, m_hash, m_peerId, localAddr, request);

    const ZVConnectivitySnapshot* c = request.connectivity.get();
    const bool mapped = c && c->accessible && !c->mappedAddress.is_unspecified();
    ZVLOG_OBJ_DEBUG(this, "sending udp announce to %s - udpVersion %d, bg %d, fw %d, stunAddr %s", m_trackerAddr.to_string().c_str(), (int)static_cast<unsigned char>(datagram.data[83]),
                (int)request.bg, request.fw,
                mapped ? endpointText(c->mappedAddress, c->mappedPort).c_str() : "");
    // Recorded before the send, so that a reply finds the number it must match. The clock starts
    // here too, which keeps the name lookup out of the round-trip time.
    m_sentSeq = seq;
    m_sendTime = std::chrono::steady_clock::now();
    m_socket->send(ZVByteRange(datagram));
    return ZV_OK;
}

void ZVUdpTrackerConn::parse(const char* data, unsigned length)
{
    if (length == 0 || m_state == State::Closing)
        return;
    boost::shared_ptr<ZVTrackerConnListener> l(m_listener);
    const boost::shared_ptr<ZVTrackerResponse> response = ZVTrackerResponse::createFromUdp(data, length);
    // Bytes that do not parse are reported but leave the state alone, so the real reply can still
    // be taken afterwards.
    if (!response) {
        ZVLOG_OBJ_DEBUG(this, "%u bytes that are no announce reply", length);
        if (l)
            l->onError();
        return;
    }
    // A reply to an earlier request (or to none) says nothing about this one.
    if (response->seq != m_sentSeq || m_sentSeq == 0) {
        ZVLOG_OBJ_DEBUG(this, "dropping a reply with sequence number %u, sent %u", response->seq,
                    m_sentSeq);
        return;
    }
    // A refusal by the tracker is still a reply: it reaches onResponse like a success, and the
    // listener has to look at response->success.
    if (!response->success) {
        const std::string text = response->failureReason
                                     ? std::string(response->failureReason->begin(), response->failureReason->end())
                                     : std::string();
        ZVLOG_OBJ_DEBUG(this, "Got udp tracker error response, errorCode = %d, failureCause = \"%s\"",
                    response->failureCode, text.c_str());
    } else {
        ZVLOG_OBJ_DEBUG(this, "Got successful udp tracker response");
    }
    const boost::posix_time::time_duration rtt = boost::posix_time::microseconds(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_sendTime)
            .count());
    close(ZV_OK, response, rtt);
}

void ZVUdpTrackerConn::notifyClose()
{
    ZVLOG_OBJ_DEBUG(this, "socket closed");
    close(ZV_ERR_SOCKET_IS_CLOSED, boost::shared_ptr<ZVTrackerResponse>(), boost::posix_time::time_duration());
}

const char* ZVUdpTrackerConn::stateName(State s)
{
    switch (s) {
    case State::Created:
        return "created";
    case State::Resolving:
        return "resolving";
    case State::Awaiting:
        return "awaiting reply";
    case State::Closing:
        return "closing";
    }
    return "?";
}

void ZVUdpTrackerConn::setState(State s)
{
    if (s == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(s));
    m_state = s;
}

void ZVUdpTrackerConn::close(ZVResult why, const boost::shared_ptr<ZVTrackerResponse>& response,
                             const boost::posix_time::time_duration& rtt)
{
    if (m_state == State::Closing)
        return;
    // Closing is set before the socket is released, so a notifyClose or a packet arriving out of
    // that step returns at once.
    setState(State::Closing);
    releaseSocket();
    // The listener may release this object, so it is called last and through a local pointer; no
    // member is touched afterwards.
    const boost::shared_ptr<ZVTrackerConnListener> l(m_listener);
    if (!l)
        return;
    if (why == ZV_OK)
        l->onResponse(response, rtt);
    else
        l->onClose();
}

void ZVUdpTrackerConn::ZVUdpTrackerSockListener::onPacket(const ZVByteRange& data,
                                                         const boost::asio::ip::udp::endpoint&)
{
    m_conn->parse(data.data, data.length);
}
