#include "ZVHttpTrackerConn.h"

#include <boost/asio/ip/address_v4.hpp>

#include "ZVAnnounceRequest.h"
#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVTrackerConnListener.h"
#include "ZVTrackerResponse.h"
#include "ZVUrlEncoder.h"

namespace {

const char* eventKey(ZVTrackerEvent e)
{
    switch (e) {
    case ZV_TRACKER_EVENT_STARTED:
        return "&event=started";
    case ZV_TRACKER_EVENT_STOPPED:
        return "&event=stopped";
    case ZV_TRACKER_EVENT_COMPLETED:
        return "&event=completed";
    default:
        return "";
    }
}

} // namespace

ZVHttpTrackerConn::ZVHttpTrackerConn(ZVNetCore& core, const std::string& url, const ZVTorrentHash& hash,
                                     const std::vector<char>& peerId, bool extended,
                                     const boost::shared_ptr<ZVTrackerConnListener>& listener)
    : ZVTrackerConn(listener),
      m_state(State::Created),
      m_adapter(new HttpHandlerListener(*this)),
      m_client(new ZVHttpHandler(core, m_adapter, 0)),
      m_error(false),
      m_proxyStatus(0),
      m_proxyResult(ZV_OK),
      m_extended(extended),
      m_viaProxy(false)
{
    // Trackers refuse a second "?" (opentracker answers that the info hash is
    // missing), so a URL with a query of its own continues it.
    m_request = url;
    m_request += url.find('?') == std::string::npos ? "?info_hash=" : "&info_hash=";
    // opentracker answers 400 to a sub-delimiter such as "$" or "*" left in
    // the binary values, which about four info hashes in ten hold.
    m_request += ZVUrlEncoder_encodeUnreserved(
        ZVByteRange(reinterpret_cast<const char*>(hash.data()), ZVTorrentHash::SIZE), false);
    m_request += "&peer_id=" + ZVUrlEncoder_encodeUnreserved(ZVByteRange(peerId), false);
    m_request += "&compact=1";
}

ZVHttpTrackerConn::~ZVHttpTrackerConn()
{
    // The client abandons a request still under way.
    releaseClient();
}

void ZVHttpTrackerConn::releaseClient()
{
    if (!m_client)
        return;
    // We may be inside one of the client's own calls (its close, whose
    // listener releases us, as the final announce ends): it hears nothing
    // more and goes once that call has returned.
    m_adapter->detach();
    ZVHttpHandler::release(m_client);
}

ZVResult ZVHttpTrackerConn::HttpHandlerListener::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    if (m_conn)
        return m_conn->onContent(data, consumed);
    *consumed = 0;
    return ZV_FAILURE;
}

std::string ZVHttpTrackerConn::queryFor(const ZVAnnounceRequest& r, bool extended)
{
    std::string q = "&port=" + std::to_string(r.port);
    q += "&uploaded=" + std::to_string(r.uploaded);
    q += "&downloaded=" + std::to_string(r.downloaded);
    q += "&left=" + std::to_string(r.left);
    if (extended)
        q += "&numwant=" + std::to_string(r.numwant) + "&fw=" + std::to_string(r.fw);
    q += eventKey(r.event);
    if (!extended)
        return q;
    const ZVConnectivitySnapshot* c = r.connectivity.get();
    if (c && !ZVNatType_isBlocked(c->natType))
        q += "&udpVersion=1";
    if (c && c->accessible) {
        q += "&stun=1";
        if (!c->mappedAddress.is_unspecified() || c->mappedPort != 0)
            q += "&udpIp=" + c->mappedAddress.to_string();
        if (c->mappedPort != 0)
            q += "&udpPort=" + std::to_string(c->mappedPort);
        q += "&udpDownloaded=" + std::to_string(r.udpDownloaded);
        q += "&udpUploaded=" + std::to_string(r.udpUploaded);
    }
    // The token goes into the query as it stands, so anything but hex digits
    // could add keys of its own: such a token is not sent.
    std::string bytes;
    if (!r.token.empty() && r.tokenBytes(&bytes))
        q += "&token=" + r.token;
    q += r.showSeeds ? "&show_seeds=1" : "&show_seeds=0";
    q += r.bg ? "&bg=1" : "&bg=0";
    if (r.fw != 0 && !r.proxyCounts() && r.tcpVersion) {
        q += "&tcpVersion=1";
        if (r.stuntType != STUNT_NONE)
            q += "&stunt=1";
    }
    return q;
}

ZVResult ZVHttpTrackerConn::sendRequest(const ZVAnnounceRequest& request)
{
    if (m_state == State::Closing)
        return ZV_ERR_SOCKET_IS_CLOSED;
    if (m_state != State::Created)
        return ZV_ERR_IN_PROGRESS;
    m_request += queryFor(request, m_extended);
    m_viaProxy = request.proxyCounts();
    m_client->setProxySettings(m_viaProxy ? &*request.proxy : nullptr);
    ZVLOG_OBJ_DEBUG(this, "calling ZVHttpHandler::initDoGet on handler 0x%08x", ZVLog_ptrId(m_client.get()));
    setState(State::Starting);
    const ZVResult r = m_client->initDoGet(m_request);
    if (r == ZV_OK && m_state != State::Closing) {
        // A client may connect inside its start already.
        if (m_state == State::Starting)
            setState(State::Connecting);
        return r;
    }
    // The start failed, or the client closed inside it: the owner hears of
    // it from our result alone.
    close(ZV_ERR_ABORTED);
    return r != ZV_OK ? r : ZV_ERR_CONNECTION_FAILED;
}

void ZVHttpTrackerConn::onConnect()
{
    if (m_state != State::Starting && m_state != State::Connecting)
        return;
    setState(State::Awaiting);
    const ZVNetAddr mine = m_client->getMyAddr();
    ZVLOG_OBJ_DEBUG(this, "connected, myAddr is %s", mine.to_string().c_str());
    const bool v4 = mine.address.is_v4();
    // Only the system's own trackers take a private address from the query.
    std::string ip;
    if (m_extended && v4)
        ip = "&ip=" + mine.address.to_v4().to_string();
    m_client->flushDoGetn(ip.data(), static_cast<uint32_t>(ip.size()), nullptr);
    m_sendTime = std::chrono::steady_clock::now();
    boost::shared_ptr<ZVTrackerConnListener> l(m_listener);
    if (l && v4)
        l->onIpDiscovered(mine.address.to_v4().to_uint());
}

ZVResult ZVHttpTrackerConn::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    *consumed = 0;
    // The body stays with the client until the close; a tracker reply is small.
    if (data.length > MAX_BODY) {
        ZVLOG_OBJ_INFO(this, "reply body past %u bytes, giving up", MAX_BODY);
        m_error = true;
        return ZV_FAILURE;
    }
    return ZV_OK;
}

void ZVHttpTrackerConn::onInvalidResponse()
{
    ZVLOG_OBJ_DEBUG(this, "invalid response");
    m_error = true;
}

void ZVHttpTrackerConn::onInvalidRequest(uint32_t status)
{
    ZVLOG_OBJ_DEBUG(this, "invalid request, status %u", status);
    // A tracker behind a gateway answers 502 itself; without a proxy it is
    // the tracker's failure, not a proxy to ask the user about.
    if (status == 407 || (status == 502 && m_viaProxy))
        m_proxyStatus = status;
    else
        m_error = true;
}

void ZVHttpTrackerConn::onRedirectError()
{
    ZVLOG_OBJ_DEBUG(this, "redirect error");
    m_error = true;
}

void ZVHttpTrackerConn::onProxyHttpError(uint32_t status, ZVResult result)
{
    m_proxyStatus = status;
    m_proxyResult = result;
}

void ZVHttpTrackerConn::onClose(const ZVByteRange& body)
{
    ZVLOG_OBJ_DEBUG(this, "got onClose");
    if (m_state == State::Starting) {
        // The client failed to start: sendRequest reports it.
        setState(State::Closing);
        return;
    }
    if (m_error) {
        close(ZV_ERR_BAD_DATA);
        return;
    }
    if (m_proxyStatus != 0) {
        close(ZV_ERR_NETPROXY);
        return;
    }
    if (body.length == 0) {
        close(ZV_ERR_CONNECTION_FAILED);
        return;
    }
    // A gzip body arrives whole at the close, unseen by onContent.
    const boost::shared_ptr<ZVTrackerResponse> response =
        body.length > MAX_BODY ? boost::shared_ptr<ZVTrackerResponse>() : ZVTrackerResponse::createFromTcp(body);
    if (!response) {
        ZVLOG_OBJ_DEBUG(this, "%u bytes that are no announce reply", body.length);
        close(ZV_ERR_BAD_DATA);
        return;
    }
    close(ZV_OK, response);
}

const char* ZVHttpTrackerConn::stateName(State s)
{
    switch (s) {
    case State::Created:
        return "created";
    case State::Starting:
        return "starting";
    case State::Connecting:
        return "connecting";
    case State::Awaiting:
        return "awaiting reply";
    case State::Closing:
        return "closing";
    }
    return "?";
}

void ZVHttpTrackerConn::setState(State s)
{
    if (s == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(s));
    m_state = s;
}

void ZVHttpTrackerConn::close(ZVResult why, const boost::shared_ptr<ZVTrackerResponse>& response)
{
    if (m_state == State::Closing)
        return;
    setState(State::Closing);
    releaseClient();
    // The listener may release us at its first call: what the calls need is
    // copied first, and the second call goes to the copy.
    const boost::shared_ptr<ZVTrackerConnListener> l(m_listener);
    if (!l || why == ZV_ERR_ABORTED)
        return;
    switch (why) {
    case ZV_OK: {
        const boost::posix_time::time_duration rtt = boost::posix_time::microseconds(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_sendTime)
                .count());
        l->onResponse(response, rtt);
        return;
    }
    case ZV_ERR_NETPROXY:
        l->onProxyHttpError(m_proxyStatus, m_proxyResult);
        break;
    case ZV_ERR_CONNECTION_FAILED:
        l->onConnectFailure();
        break;
    default:
        l->onError();
        break;
    }
    l->onClose();
}
