/*
 * Opens a channel to a destination through an HTTP proxy's CONNECT tunnel, with TLS inside it if
 * asked. A resolveConnect call may first look up and judge the destination, then startConnect
 * opens the socket to the proxy, onSockConnect sends the request and onSockData reads the answer.
 * With TLS, onSockConnect is reached a second time when the handshake ends, and only then does the
 * owner hear onConnect. Bytes the owner writes too early wait in m_pending. State::Closed is set
 * before the owner's onClose, so that a later socket event does not report the end again.
 */
#include "ZVHttpsProxyChan.h"

#include <cstdint>
#include <exception>

#include <boost/lexical_cast.hpp>

#include "ZVBase64.h"
#include "ZVByteRange.h"
#include "ZVHttpResponseHeader.h"
#include "ZVKillFlag.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVProxyChanListener.h"

ZVProxyChanListener::~ZVProxyChanListener() {}

namespace {

// Meant for statuses outside 200 to 299; the listener gets the raw status beside this code, so a
// 403, which becomes the generic error, can still be told apart.
ZVResult proxyErrorCode(uint32_t status)
{
    if (status == 407)
        return ZV_PROXYERR_AUTHTYPE;
    if (status == 502)
        return ZV_PROXYERR_MISCONFIGURED;
    return ZV_PROXYERR_GENERIC;
}

// The host part of "host:port" (an IPv6 literal keeps its brackets off).
std::string hostOf(const std::string& target)
{
    // The last colon is taken because a bracketed IPv6 literal has colons of its own; text without
    // a colon is all host.
    const std::string::size_type colon = target.rfind(':');
    std::string h = colon == std::string::npos ? target : target.substr(0, colon);
    // The size test keeps size() - 2 from wrapping on a lone bracket. An empty pair of brackets
    // yields an empty host, which resolveConnect refuses when a target check is set.
    if (h.size() >= 2 && h[0] == '[' && h[h.size() - 1] == ']')
        h = h.substr(1, h.size() - 2);
    return h;
}

} // namespace

ZVHttpsProxyChan::ZVHttpsProxyChan(ZVNetCore& core, const ZVProxySettings& proxy, bool tlsInside,
                                   const boost::shared_ptr<ZVProxyChanListener>& proxyListener)
    : ZVSockChannel(core),
      m_proxy(proxy),
      m_state(State::Idle),
      m_proxyListener(proxyListener),
      m_tlsInside(tlsInside),
      m_resolveFlag(new ZVKillFlag())
{
    m_header.reset(new ZVHttpResponseHeader(
        boost::shared_ptr<ZVHttpResponseHeaderListener>(new ZVHttpsProxyChanResponseHeaderListener(*this))));
}

ZVHttpsProxyChan::~ZVHttpsProxyChan()
{
    // A look-up of the destination still under way finds us gone.
    m_resolveFlag->set();
    ZVLOG_OBJ_DEBUG(this, "destroying");
}

const char* ZVHttpsProxyChan::stateName(State s)
{
    // With no default label a compiler can warn about a state that lacks a name; the return after
    // the switch covers a value outside the enum.
    switch (s) {
    case State::Idle:
        return "idle";
    case State::Connecting:
        return "connecting";
    case State::Requesting:
        return "requesting";
    case State::Handshaking:
        return "handshaking";
    case State::Open:
        return "open";
    case State::Closed:
        return "closed";
    }
    return "?";
}

void ZVHttpsProxyChan::setState(State s)
{
    if (s == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(s));
    m_state = s;
}

void ZVHttpsProxyChan::resolveConnect(const std::string& target, const boost::posix_time::time_duration& timeout,
                                      const boost::shared_ptr<ZVChannelListener>& l)
{
    // Without a target check the proxy gets the name as given and looks it up itself. Either way
    // m_targetHost keeps the host as the caller wrote it, for the TLS server name.
    listener = l;
    m_target = target;
    m_targetHost = hostOf(target);
    if (!m_targetCheck) {
        startConnect(m_proxy.host, m_proxy.port, timeout);
        return;
    }
    // The destination is judged by its addresses, which we resolve, and the
    // one judged is the one the proxy is asked for.
    const std::string::size_type colon = target.rfind(':');
    uint16_t port = 0;
    try {
        port = colon == std::string::npos ? 0 : boost::lexical_cast<uint16_t>(target.substr(colon + 1));
    } catch (const boost::bad_lexical_cast&) {
        // A port that is no number, or is too large, such as 70000, is treated like a missing one
        // and refused below.
        port = 0;
    }
    if (port == 0 || m_targetHost.empty()) {
        // This reports onClose before resolveConnect has returned, so the owner must be ready for
        // it inside its own call.
        failAtStart("unusable destination");
        return;
    }
    // Set before the look-up starts, since onTargetResolved drops a result that arrives in any
    // other state.
    setState(State::Connecting);
    namespace ip = boost::asio::ip;
    // The handler holds a bare this, so it depends on the guard and on the destructor setting
    // m_resolveFlag. Only IPv4 addresses are asked for.
    m_core.getResolver().async_resolve(
        ip::tcp::v4(), m_targetHost, std::to_string(port), ip::tcp::resolver::address_configured,
        ZVKillFlag_guard(m_resolveFlag, [this, port, timeout](const boost::system::error_code& error,
                                                           const ip::tcp::resolver::results_type& found) {
            onTargetResolved(error, found, port, timeout);
        }));
}

void ZVHttpsProxyChan::onTargetResolved(const boost::system::error_code& error,
                                        const boost::asio::ip::tcp::resolver::results_type& found, uint16_t port,
                                        const boost::posix_time::time_duration& timeout)
{
    if (m_state != State::Connecting)
        return;
    if (error) {
        ZVLOG_OBJ_INFO(this, "the destination did not resolve: %s", error.message().c_str());
        failAtStart("the destination did not resolve");
        return;
    }
    // The first address the check accepts is used and the rest are not tried. The check sees the
    // port as well as the address.
    for (const auto& entry : found) {
        const boost::asio::ip::tcp::endpoint ep(entry.endpoint().address(), port);
        if (m_targetCheck(ep)) {
            // An IPv4 address needs no brackets before the port, so plain joining gives a valid
            // CONNECT target.
            m_target = ep.address().to_string() + ":" + std::to_string(port);
            ZVLOG_OBJ_DEBUG(this, "tunnel to %s", m_target.c_str());
            // The timeout is passed on whole; time spent on the look-up is not taken off it.
            startConnect(m_proxy.host, m_proxy.port, timeout);
            return;
        }
    }
    ZVLOG_OBJ_INFO(this, "no address of the destination may be reached");
    failAtStart("address refused");
}

void ZVHttpsProxyChan::failAtStart(const std::string& why)
{
    setState(State::Closed);
    ZVBufChain empty;
    // The local pointer keeps the listener alive through the call, even if the owner clears the
    // member meanwhile.
    boost::shared_ptr<ZVChannelListener> keep(listener);
    if (keep)
        keep->onClose(empty, ZV_FAILURE, why);
}

void ZVHttpsProxyChan::resolveConnect(const std::string& host, uint16_t port,
                                      const boost::posix_time::time_duration& timeout,
                                      const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_OBJ_DEBUG(this, "resolveConnect to host %s, port %u", host.c_str(), (unsigned int)port);
    resolveConnect(host + ":" + boost::lexical_cast<std::string>(port), timeout, l);
}

void ZVHttpsProxyChan::connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                               const boost::shared_ptr<ZVChannelListener>& l)
{
    const std::string target = addr.to_string();
    ZVLOG_OBJ_DEBUG(this, "connecting to %s", target.c_str());
    resolveConnect(target, timeout, l);
}

void ZVHttpsProxyChan::startConnect(const std::string& host, uint16_t port,
                                    const boost::posix_time::time_duration& timeout)
{
    ZVSockBase::release(m_sock);
    try {
        boost::shared_ptr<ZVTcpSockListener> forward(new ZVHttpsProxyChanSockListener(*this));
        // The socket starts in plain text, as the CONNECT exchange must come before any TLS.
        // Without TLS inside, handshake() is simply never called and the same socket type serves.
        m_sock.reset(new ZVSslSock(m_core, forward, ZVSslSock::HANDSHAKE_ON_DEMAND));
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "Error creating SSL socket");
        ZVLOG_OBJ_DEBUG(this, "%s", e.what());
        // Told at once, as the TLS channel tells it: the HTTP client's start
        // finds the close already heard.
        setState(State::Closed);
        ZVBufChain empty;
        boost::shared_ptr<ZVChannelListener> keep(listener);
        if (keep)
            keep->onClose(empty, ZV_FAILURE, std::string());
        return;
    }
    setState(State::Connecting);
    // The certificate inside the tunnel must name the destination, not the proxy.
    sslSock().setServerName(m_targetHost);
    m_sock->resolveConnect(host, port, ZVConnQueue::TypeNormal, timeout, boost::posix_time::time_duration(0, 0, 0));
}

std::string ZVHttpsProxyChan::getProxyAuthHeader(const std::string& user, const std::string& password)
{
    const std::string credentials = user + ":" + password;
    // For user "a" and password "b" the encoded part is "YTpi". The line end is left to the
    // caller.
    return "Proxy-Authorization: Basic " + ZVBase64::Encode(ZVByteRange(credentials), false);
}

bool ZVHttpsProxyChan::isTunnelled() const
{
    // This is already true while the inner handshake runs: it says that the proxy agreed, not that
    // the channel is open.
    return m_header->isDone() && m_header->m_status >= 200 && m_header->m_status <= 299;
}

std::string ZVHttpsProxyChan::getProxyAuthHeader() const
{
    return getProxyAuthHeader(m_proxy.user, m_proxy.password);
}

ZVResult ZVHttpsProxyChan::putn(const char* p, unsigned long n)
{
    if (tunnelStands())
        return ZVSockChannel::putn(p, n);
    // onSockData moves these bytes to the socket once the proxy has accepted.
    m_pending.put(ZVByteRange(p, static_cast<uint32_t>(n)));
    return ZV_OK;
}

ZVResult ZVHttpsProxyChan::flush()
{
    // During the destination look-up there may be no socket yet; the error then does not mean that
    // bytes already put were lost.
    if (!m_sock)
        return ZV_ERR_SOCKET_IS_CLOSED;
    // Before the tunnel stands only the CONNECT request may go out; what
    // the owner flushed meanwhile follows the proxy's answer.
    if (tunnelStands())
        m_sock->flush();
    return ZV_OK;
}

ZVResult ZVHttpsProxyChan::putSharedFlush(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n)
{
    if (tunnelStands())
        return ZVSockChannel::putSharedFlush(buf, begin, n);
    // Copied behind the CONNECT request until the tunnel stands.
    return ZVChannel::putSharedFlush(buf, begin, n);
}

void ZVHttpsProxyChan::disconnectOnFlush()
{
    // A call before the tunnel stands is not remembered.
    if (tunnelStands())
        ZVSockChannel::disconnectOnFlush();
}

void ZVHttpsProxyChan::setReadable(bool readable)
{
    // Pausing reads earlier would hold back the proxy's answer, on which the tunnel depends.
    if (tunnelStands())
        ZVSockChannel::setReadable(readable);
}

uint64_t ZVHttpsProxyChan::bytesQueued()
{
    // Held bytes are unknown to the socket. They leave m_pending when they are moved to it, so
    // none is counted twice.
    return ZVSockChannel::bytesQueued() + m_pending.size();
}

void* ZVHttpsProxyChan::getWaitingId()
{
    boost::shared_ptr<ZVChannelListener> l(listener);
    return l ? l->getWaitingId() : nullptr;
}

void ZVHttpsProxyChan::onSockConnect()
{
    if (m_state == State::Connecting) {
        // As HTTP/1.0 the request needs no Host field; the empty line added last ends it.
        std::string request = "CONNECT " + m_target + " HTTP/1.0\r\n";
        if (m_proxy.hasPassword())
            request += getProxyAuthHeader() + "\r\n";
        request += "\r\n";
        setState(State::Requesting);
        // Written straight to the socket, past putn, which would hold it in m_pending.
        m_sock->putFlush(ZVByteRange(request));
        return;
    }
    if (m_state != State::Handshaking)
        return;
    // The handshake inside the tunnel completed.
    setState(State::Open);
    boost::shared_ptr<ZVChannelListener> l(listener);
    if (l)
        l->onConnect();
    // The owner may have dropped the socket in onConnect, hence the test. This flush sends what
    // onSockData queued before the handshake ended.
    if (m_sock)
        m_sock->flush();
}

ZVSocketStatus ZVHttpsProxyChan::failTunnel(ZVBufChain& chain, const std::string& why)
{
    setState(State::Closed);
    boost::shared_ptr<ZVChannelListener> l(listener);
    if (l)
        l->onClose(chain, ZV_FAILURE, why);
    return ZV_SOCKET_STOP;
}

ZVSocketStatus ZVHttpsProxyChan::onSockData(ZVBufChain& chain)
{
    if (m_state == State::Closed)
        return ZV_SOCKET_STOP;
    if (tunnelStands()) {
        boost::shared_ptr<ZVChannelListener> l(listener);
        if (!l)
            return ZV_SOCKET_STOP;
        unsigned long hint = 0;
        return l->onData(chain, &hint) == ZV_OK ? ZV_SOCKET_CONTINUE : ZV_SOCKET_STOP;
    }
    if (ZVLog_logDebug.load(std::memory_order_relaxed))
        ZVLOG_OBJ_DEBUG(this, "proxy response header: %s", chain.str(0).c_str());
    unsigned long consumed = 0;
    // The header may arrive in pieces, so the parser is called again as more comes. After
    // ZV_PARSE_DONE, whatever remains in the chain is taken as following the header.
    switch (m_header->parse(chain, &consumed)) {
    case ZV_PARSE_MORE:
        return ZV_SOCKET_CONTINUE;
    case ZV_PARSE_BAD:
        ZVLOG_OBJ_WARN(this, "Failed to parse response from proxy");
        return failTunnel(chain, "Failed to parse response from proxy");
    case ZV_PARSE_DONE:
        break;
    }
    const uint32_t status = m_header->m_status;
    if (status < 200 || status > 299) {
        ZVLOG_OBJ_WARN(this, "proxy returned an error code: %i", (int)status);
        // The owner may drop the channel from here: keep what is needed.
        boost::shared_ptr<ZVProxyChanListener> pl(m_proxyListener);
        boost::shared_ptr<ZVSockKillFlag> flag(m_sock->killFlag());
        if (pl)
            pl->onHttpError(status, proxyErrorCode(status));
        // The order matters: if the socket was killed this object may be gone too, so m_state is
        // read only when the flag is clear.
        if (flag->killed || m_state == State::Closed)
            return ZV_SOCKET_STOP;
        return failTunnel(chain, "proxy returned an error code: " + boost::lexical_cast<std::string>(status));
    }
    const std::string& agent = m_header->get("Proxy-agent");
    if (m_proxyListener && !agent.empty()) {
        boost::shared_ptr<ZVProxyChanListener> pl(m_proxyListener);
        boost::shared_ptr<ZVSockKillFlag> flag(m_sock->killFlag());
        pl->onProxyAgentDiscovered(agent);
        if (flag->killed || m_state == State::Closed)
            return ZV_SOCKET_STOP;
    }
    // Set before handshake(), because onSockConnect accepts the handshake's end only in the
    // Handshaking state.
    setState(m_tlsInside ? State::Handshaking : State::Open);
    if (m_tlsInside)
        sslSock().handshake();
    // Queued before onConnect runs, so what the owner writes in that callback follows its earlier
    // bytes.
    m_sock->writeChain.add(m_pending);
    m_pending.clear();
    if (m_tlsInside)
        return ZV_SOCKET_CONTINUE;
    // Without TLS the tunnel stands now: the owner hears it, what it wrote
    // meanwhile goes out, and bytes the destination already sent are its.
    boost::shared_ptr<ZVChannelListener> l(listener);
    boost::shared_ptr<ZVSockKillFlag> flag(m_sock->killFlag());
    if (l)
        l->onConnect();
    if (flag->killed || m_state == State::Closed)
        return ZV_SOCKET_STOP;
    m_sock->flush();
    if (chain.size() == 0 || !l)
        return ZV_SOCKET_CONTINUE;
    unsigned long hint = 0;
    return l->onData(chain, &hint) == ZV_OK ? ZV_SOCKET_CONTINUE : ZV_SOCKET_STOP;
}

ZVSocketStatus ZVHttpsProxyChan::onSockBytesSent(unsigned long sent, unsigned long queued)
{
    // The queued count is the socket's own and leaves out m_pending, so zero before the tunnel
    // stands does not mean that everything the owner wrote has gone.
    boost::shared_ptr<ZVChannelListener> l(listener);
    if (!l || m_state == State::Closed)
        return ZV_SOCKET_CONTINUE;
    return l->onBytesSent(static_cast<uint32_t>(sent), static_cast<uint32_t>(queued));
}

void ZVHttpsProxyChan::onSockClose(ZVBufChain& chain, ZVResult result, const std::string& text)
{
    // The owner has already been told, for instance by failTunnel.
    if (m_state == State::Closed)
        return;
    setState(State::Closed);
    boost::shared_ptr<ZVChannelListener> l(listener);
    if (l)
        l->onClose(chain, result, text);
}
