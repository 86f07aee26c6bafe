/*
 * Carries HTTP requests over one kept-alive connection and pairs each answer with the oldest
 * request still unanswered. queueRequest files a packet and, when idle, starts a look-up; its
 * answer is passed from the resolver's thread to the core's loop, which opens the channel and lets
 * maybeSend write packets, moving them from m_queued to m_sent. onChannelData parses answers,
 * delivers them and sends more, or on a redirect puts the waiting packets back and starts over at
 * the new address. Closing is final. Callbacks may release the stream, so the state is checked
 * again after them.
 */
#include "ZVHttpRequestStream.h"

#include <cstdio>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVChannel.h"
#include "ZVDnsResolver.h"
#include "ZVException.h"
#include "ZVHttpPacket.h"
#include "ZVHttpRequestStreamListener.h"
#include "ZVHttpClient.h"
#include "ZVHttpHandler.h"
#include "ZVHttpsProxyChan.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRuntime.h"
#include "ZVSslChannel.h"
#include "ZVTcpChannel.h"
#include "ZVTcpSock.h"
#include "ZVTimeSeries.h"
#include "ZVUrl.h"

namespace {

bool isScheme(const ZVUrl& url, const char* scheme)
{
    return boost::algorithm::iequals(url.scheme, scheme);
}

const uint16_t ZV_HTTP_STREAM_NO_PORT = 65535;

const char* requestStreamStateName(ZVHttpRequestStream::State s)
{
    switch (s) {
    case ZVHttpRequestStream::State::Idle: return "Idle";
    case ZVHttpRequestStream::State::Resolving: return "Resolving";
    case ZVHttpRequestStream::State::Connecting: return "Connecting";
    case ZVHttpRequestStream::State::Open: return "Open";
    case ZVHttpRequestStream::State::Closing: return "Closing";
    }
    return "?";
}

} // namespace

// m_proxy starts as empty settings instead of null, since startConnection reads its host
// unchecked. The 300 second idle timeout is what the Keep-Alive header announces.
ZVHttpRequestStream::ZVHttpRequestStream(ZVNetCore& core, ZVDnsResolver& resolver,
                                         const boost::shared_ptr<ZVHttpRequestStreamListener>& listener)
    : m_core(core),
      m_resolver(resolver),
      m_listener(listener),
      m_state(State::Idle),
      m_proxy(new ZVProxySettings),
      m_connectTimeout(boost::posix_time::seconds(30)),
      m_idleTimeout(boost::posix_time::seconds(300)),
      m_redirects(0),
      m_rate(new ZVTimeSeries(PR_SecondsToInterval(20), PR_SecondsToInterval(1), false, PR_IntervalNow())),
      m_bytesReceived(0),
      m_unparsed(0),
      m_lookupId(0),
      m_lookupAnswered(false),
      m_proxied(false),
      m_secure(false)
{
}

ZVHttpRequestStream::~ZVHttpRequestStream()
{
    // The look-up goes first: its answer could still schedule a call on this object after the
    // unscheduling. Both hold a bare pointer to it.
    cancelLookup();
    m_core.unschedule(this, false);
    m_channel.reset();
}

// Ends the stream without failing its requests or calling onClose, unlike close. The caller's
// pointer is emptied at once, while the object lives until the deferred delete, so a listener may
// call this from inside a callback.
void ZVHttpRequestStream::release(boost::shared_ptr<ZVHttpRequestStream>& stream)
{
    if (!stream)
        return;
    boost::shared_ptr<ZVHttpRequestStream> doomed;
    doomed.swap(stream);
    if (doomed->m_state != State::Closing)
        doomed->setState(State::Closing);
    // Every call out holds its own copy of the listener: resetting ours
    // inside one of them frees nothing under it.
    doomed->m_listener.reset();
    // The owner's resolver may go before the deferred delete runs.
    doomed->cancelLookup();
    // Filed under its own address, which nobody else unschedules.
    doomed->m_core.deleteLater(doomed, doomed.get());
}

void ZVHttpRequestStream::setState(State next)
{
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", requestStreamStateName(m_state), requestStreamStateName(next));
    m_state = next;
}

void ZVHttpRequestStream::cancelLookup()
{
    uint64_t id;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        id = m_lookupId;
        m_lookupId = 0;
    }
    // Not under our mutex: a look-up answer in progress holds the resolver's
    // mutex and waits for ours, and cancel waits for that answer to finish.
    if (id)
        m_resolver.cancel(id);
}

void ZVHttpRequestStream::setProxySettings(const ZVProxySettings& proxy)
{
    m_proxy.reset(new ZVProxySettings(proxy));
}

// Works once: with a base URL in place it fails, while a refused URL leaves m_baseUrl empty so
// another can be tried. Three copies serve different ends: m_baseUrl marks the stream as set up,
// m_hostUrl gives the Host header, m_currentUrl is where to connect and moves with redirects.
ZVResult ZVHttpRequestStream::setBaseUrl(const std::string& url)
{
    if (m_baseUrl)
        return ZV_FAILURE;
    try {
        m_baseUrl.reset(new ZVUrl(url, ZV_HTTP_STREAM_NO_PORT));
        uint16_t port = m_baseUrl->port;
        if (isScheme(*m_baseUrl, "http://")) {
            if (port == ZV_HTTP_STREAM_NO_PORT)
                port = ZVHttpClient_defaultPort(false);
        } else if (isScheme(*m_baseUrl, "https://")) {
            if (port == ZV_HTTP_STREAM_NO_PORT)
                port = ZVHttpClient_defaultPort(true);
        } else {
            ZVLOG_OBJ_WARN(this, "not an http URL: %s", ZVHttpHandler::loggableUrl(url).c_str());
            m_baseUrl.reset();
            return ZV_FAILURE;
        }
        m_hostUrl.reset(new ZVUrl(*m_baseUrl));
        m_currentUrl.reset(new ZVUrl(*m_baseUrl));
        m_currentUrl->port = port;
        return ZV_OK;
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        m_baseUrl.reset();
        return ZV_FAILURE;
    }
}

// ZV_OK means the packet was taken, not sent: later trouble reaches it through deliverFailure,
// which can run before this returns if a write fails at once. The first packet's URL sets the
// target when none was set.
ZVResult ZVHttpRequestStream::queueRequest(const boost::shared_ptr<ZVHttpPacket>& packet)
{
    if (m_state == State::Closing)
        return ZV_ERR_SOCKET_IS_CLOSED;
    if (!m_baseUrl) {
        const ZVResult r = setBaseUrl(packet->getUrl());
        if (r != ZV_OK)
            return r;
    }
    m_queued.push_back(packet);
    maybeSend();
    return ZV_OK;
}

int64_t ZVHttpRequestStream::getDownRate()
{
    return m_rate->getTotalPerTime(PR_IntervalNow());
}

// False means the stream is no longer usable and the caller must stop; true says nothing about
// whether a packet went out, as a look-up may still be running.
bool ZVHttpRequestStream::maybeSend()
{
    if (m_state == State::Closing)
        return false;
    if (m_state == State::Idle) {
        const ZVResult r = startConnection();
        if (r != ZV_OK) {
            if (r != ZV_ERR_ALREADY_CONNECTED) {
                // Failing the requests here would call the owner back from
                // inside its own queueRequest; do it from the loop instead.
                m_core.sched(boost::bind(&ZVHttpRequestStream::close, this, r), 0u, this);
            }
            return true;
        }
    }
    if (m_state != State::Open || !m_channel)
        return true;
    // Requests beyond the limit stay queued until onChannelData removes an answered one and calls
    // this again.
    while (m_sent.size() < ZV_HTTP_STREAM_MAX_OUTSTANDING && !m_queued.empty()) {
        if (!sendNextPacket())
            return false;
    }
    return true;
}

ZVResult ZVHttpRequestStream::startConnection()
{
    if (!m_currentUrl)
        return ZV_ERR_INVALID_URL;
    if (m_channel)
        return ZV_ERR_ALREADY_CONNECTED;
    m_proxied = !m_proxy->host.empty();
    m_secure = isScheme(*m_currentUrl, "https://");
    setState(State::Resolving);
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        // Cleared before the request, as the answer can come on the other thread before request
        // returns. Clearing it later would erase that answer's mark and store an id already used
        // up.
        m_lookupAnswered = false;
    }
    uint64_t id = 0;
    try {
        // Not under our mutex: the resolver answers with its own mutex held,
        // and the answer takes ours.
        id = m_resolver.request(m_currentUrl->host, m_currentUrl->port,
                                boost::bind(&ZVHttpRequestStream::onLookup, this, boost::placeholders::_1,
                                            boost::placeholders::_2));
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        setState(State::Idle);
        return ZV_FAILURE;
    }
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    // An answer that came first leaves nothing to cancel.
    if (!m_lookupAnswered)
        m_lookupId = id;
    return ZV_OK;
}

// Resolver thread, with the resolver's mutex held: hand over and return.
void ZVHttpRequestStream::onLookup(ZVResult result, const std::vector<ZVNetAddr>& addrs)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_lookupId = 0;
    m_lookupAnswered = true;
    // A successful look-up without addresses counts as failed, so lookupDone may take the front
    // one. bind copies the list, which therefore outlives this call.
    m_core.sched(boost::bind(&ZVHttpRequestStream::lookupDone, this, result == ZV_OK && !addrs.empty(), addrs), 0u,
                 this);
}

void ZVHttpRequestStream::lookupDone(bool ok, std::vector<ZVNetAddr> addrs)
{
    if (m_state != State::Resolving)
        return;   // released while the answer was on its way
    // Only the first address is used. It stays in m_server for later connections, where port 0
    // means that no look-up has succeeded yet.
    if (ok)
        m_server = addrs.front();
    // Through a proxy the last address that resolved will do; without one
    // there is nowhere to go.
    if (!ok && (!m_proxied || m_server.port == 0)) {
        ZVLOG_OBJ_INFO(this, "could not resolve %s", m_currentUrl->host.c_str());
        close(ZV_FAILURE);
        return;
    }
    m_core.sched(boost::bind(&ZVHttpRequestStream::connectTo, this, m_server), 0u, this);
}

void ZVHttpRequestStream::connectTo(ZVNetAddr addr)
{
    if (m_state != State::Resolving)
        return;
    if (addr.address == boost::asio::ip::address_v4::loopback()) {
        ZVLOG_OBJ_WARN(this, "should not try to connect to loopback");
        close(ZV_FAILURE);
        return;
    }
    boost::shared_ptr<ZVChannelListener> listener(new ZVHttpRequestStreamChannelListener(*this));
    m_channel = ZVHttpClient_makeChannel(
        m_core, m_secure, m_proxied ? m_proxy.get() : nullptr,
        boost::shared_ptr<ZVProxyChanListener>(new ZVHttpRequestStreamProxySockListener(*this)));
    m_unparsed = 0;
    ZVLOG_OBJ_DEBUG(this, "connecting to %s", addr.to_string().c_str());
    setState(State::Connecting);
    // The copy keeps the channel alive if connect fails at once and close resets m_channel, and
    // lets the check below see that the stream still holds the same one.
    const boost::shared_ptr<ZVChannel> channel(m_channel);
    channel->connect(addr, m_connectTimeout, listener);
    // A connect that failed at once has closed the stream already.
    if (m_state != State::Connecting || m_channel != channel)
        return;
    setState(State::Open);
    maybeSend();
}

// Needs a queued packet and a channel; maybeSend checks both. The packet leaves the queue before
// the write, so one that fails is told at once and not tried again. After a failure the result
// says whether the stream is still open, since the packet's listener may have ended it.
bool ZVHttpRequestStream::sendNextPacket()
{
    const boost::shared_ptr<ZVHttpPacket> packet = m_queued.front();
    m_queued.pop_front();
    packet->setHeader("Host", m_hostUrl->host);
    char seconds[16];
    snprintf(seconds, sizeof seconds, "%u", (unsigned int)m_idleTimeout.total_seconds());
    packet->setHeader("Keep-Alive", seconds);
    packet->setHeader("Connection", "Keep-Alive");
    if (m_proxied)
        packet->setHeader("Proxy-Connection", "Keep-Alive");
    // A proxy needs the full URL in the request line to know where to go. The headers must be set
    // before this, since setting one clears the text that head refers to.
    const std::string& head = packet->formatRequestHeader(m_proxied);
    ZVResult r;
    if (packet->body.length > 0) {
        // Not flushed yet, so that head and body go out together.
        r = m_channel->put(ZVByteRange(head));
        if (r == ZV_OK)
            r = m_channel->putnFlush(packet->body.data, packet->body.length);
    } else {
        r = m_channel->putFlush(ZVByteRange(head));
    }
    if (r == ZV_OK) {
        m_sent.push_back(packet);
        return true;
    }
    ZVLOG_OBJ_INFO(this, "request not written: %s", ZVResult_name(r));
    packet->deliverFailure(boost::shared_ptr<ZVHttpPacket>(), r);
    return m_state == State::Open;
}

ZVResult ZVHttpRequestStream::onChannelData(ZVBufChain& chain, unsigned long* hint)
{
    *hint = 0;
    if (m_state == State::Closing)
        return ZV_FAILURE;
    // chain holds the unparsed rest of the last call with new bytes behind it: with 100 left over
    // and 250 now, 150 arrived. The count passed to onBodyBytes takes in heads as well as bodies.
    const uint32_t arrived = chain.size() > m_unparsed ? chain.size() - m_unparsed : 0;
    m_unparsed = chain.size();
    if (arrived > 0) {
        const boost::shared_ptr<ZVHttpRequestStreamListener> l(m_listener);
        l->onBodyBytes(arrived);
        if (m_state == State::Closing)
            return ZV_FAILURE;
    }
    // Every complete answer in the chain is handled now: a second one that
    // came in the same segment must not wait for bytes that may never come.
    for (;;) {
        if (!m_response) {
            if (chain.size() == 0)
                return ZV_OK;
            m_response.reset(new ZVHttpPacket(boost::shared_ptr<ZVHttpPacketListener>(), false));
            if (!m_sent.empty() && m_sent.front()->expectsNoContent())
                m_response->dontParseContent();
        }
        uint32_t consumed = 0;
        const ZVParseResult r = m_response->parseStream(chain, &consumed);
        *hint += consumed;
        m_unparsed = chain.size();
        if (consumed > 0) {
            m_rate->add(consumed, PR_IntervalNow());
            m_bytesReceived += consumed;
        }
        if (r == ZV_PARSE_MORE)
            return ZV_OK;
        if (r == ZV_PARSE_BAD) {
            ZVLOG_OBJ_INFO(this, "unparsable answer from %s (%s)", m_server.to_string().c_str(),
                           ZVParseReason_name(m_response->badReason()));
            const boost::shared_ptr<ZVHttpRequestStreamListener> l(m_listener);
            l->onParseError();
            close(ZV_ERR_PARSING_CONTENT);
            return ZV_FAILURE;
        }
        boost::shared_ptr<ZVHttpPacket> response;
        // Moved out before any callback, so that close can't hand a finished answer on as a
        // partial one.
        response.swap(m_response);
        const uint32_t status = response->getResultCode();
        if (m_sent.empty()) {
            ZVLOG_OBJ_ERROR(this, "Got an incoming packet with no request");
            continue;
        }
        if (status >= 300 && status < 400) {
            redirect(response);
            return ZV_ERR_SOCKET_IS_CLOSED;
        }
        const boost::shared_ptr<ZVHttpPacket> request = m_sent.front();
        m_sent.pop_front();
        if (!maybeSend())
            return ZV_FAILURE;
        // From 400 up the listener gets the answer with ZV_OK, which tells an error status from a
        // broken connection.
        if (status < 300)
            request->deliverSuccess(response);
        else
            request->deliverFailure(response, ZV_OK);
        if (m_state == State::Closing)
            return ZV_FAILURE;
        if (!m_channel)
            return ZV_ERR_SOCKET_IS_CLOSED;
    }
}

void ZVHttpRequestStream::onChannelClose(ZVBufChain& chain, ZVResult result, const std::string& text)
{
    ZVLOG_OBJ_DEBUG(this, "connection closed, %s %s", ZVResult_name(result), text.c_str());
    if (m_state == State::Closing)
        return;
    // Holding the old channel also keeps a new one from getting the same address, which would fool
    // the comparison below.
    const boost::shared_ptr<ZVChannel> closing(m_channel);
    unsigned long hint = 0;
    onChannelData(chain, &hint);
    // Parsing the rest may have ended the stream, failed it, or redirected it
    // to a new connection; only a close of the connection we still hold is ours.
    if (m_state == State::Closing || !closing || m_channel != closing)
        return;
    close(result == ZV_OK ? ZV_ERR_SOCKET_IS_CLOSED : result);
}

ZVSocketStatus ZVHttpRequestStream::onChannelBytesSent()
{
    if (m_channel)
        m_channel->resetPeerTimeout();
    return ZV_SOCKET_CONTINUE;
}

void ZVHttpRequestStream::onProxyHttpError(uint32_t status, ZVResult code)
{
    const boost::shared_ptr<ZVHttpRequestStreamListener> l(m_listener);
    if (l)
        l->onProxyHttpError(status, code);
}

void ZVHttpRequestStream::close(ZVResult reason)
{
    if (m_state == State::Closing)
        return;
    // Set before any callback, so a listener that queues a request gets an error instead of a new
    // connection, and a nested close returns at once.
    setState(State::Closing);
    m_channel.reset();
    m_unparsed = 0;
    boost::shared_ptr<ZVHttpPacket> partial;
    partial.swap(m_response);
    failAll(partial, reason);
    // A failure's listener may have released us: then nobody is told.
    const boost::shared_ptr<ZVHttpRequestStreamListener> l(m_listener);
    if (l)
        l->onClose();
}

void ZVHttpRequestStream::failAll(const boost::shared_ptr<ZVHttpPacket>& partial, ZVResult code)
{
    Packets waiting;
    // Emptied into a local list first: requests queued from a callback are not failed with these.
    // Sent ones come before queued ones, the order they were handed in; only the first, whose
    // answer was arriving, gets the partial answer.
    waiting.swap(m_sent);
    waiting.splice(waiting.end(), m_queued);
    if (!waiting.empty())
        ZVLOG_OBJ_INFO(this, "%u requests failed: %s", (unsigned int)waiting.size(), ZVResult_name(code));
    bool first = true;
    // A failure may release the stream; the requests after it are still
    // owed their answer.
    for (Packets::const_iterator it = waiting.begin(); it != waiting.end(); ++it) {
        (*it)->deliverFailure(first ? partial : boost::shared_ptr<ZVHttpPacket>(), code);
        first = false;
    }
}

bool ZVHttpRequestStream::redirect(const boost::shared_ptr<ZVHttpPacket>& response)
{
    // With A and B sent and C queued, the queue becomes A, B, C: sent packets go back in front, in
    // their order, to be written again.
    m_queued.splice(m_queued.begin(), m_sent);
    m_channel.reset();
    m_unparsed = 0;
    setState(State::Idle);

    // No method here sets the count back, so the limit spans all requests of the stream.
    if (++m_redirects > ZV_HTTP_STREAM_MAX_REDIRECTS) {
        ZVLOG_OBJ_ERROR(this, "Redirect count exceeded");
        return redirectFailed("too many redirects");
    }
    const std::string location = response->getHeader("Location");
    if (location.empty()) {
        ZVLOG_OBJ_ERROR(this, "No redirect location");
        return redirectFailed("no location");
    }
    std::string url;
    try {
        ZVUrl next(*m_currentUrl);
        next.mergeRedirect(location);
        if (!isScheme(next, "http://") && !isScheme(next, "https://")) {
            ZVLOG_OBJ_ERROR(this, "redirect to a scheme we cannot fetch: %s", location.c_str());
            return redirectFailed("not http");
        }
        url = next.getUrl();
        for (Packets::const_iterator it = m_queued.begin(); it != m_queued.end(); ++it)
            (*it)->setUrl(url);
        *m_currentUrl = next;
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "bad redirect location %s: %s", location.c_str(), e.toStr().c_str());
        return redirectFailed("bad location");
    }
    const uint32_t status = response->getResultCode();
    // m_hostUrl supplies the Host header. It moves to the new URL for 301 and 302; other 3xx
    // answers keep the host used before.
    if (status == 301 || status == 302)
        m_hostUrl.reset(new ZVUrl(*m_currentUrl));
    ZVLOG_OBJ_DEBUG(this, "redirected (%u) to %s", status, ZVHttpHandler::loggableUrl(url).c_str());
    const boost::shared_ptr<ZVHttpRequestStreamListener> l(m_listener);
    l->onRedirect(url);
    return maybeSend();
}

// Fails the waiting requests but leaves the stream idle, so one queued later starts a fresh
// look-up of m_currentUrl. Returns false when a listener released the stream.
bool ZVHttpRequestStream::redirectFailed(const char* why)
{
    ZVLOG_OBJ_DEBUG(this, "redirect failed: %s", why);
    const boost::shared_ptr<ZVHttpRequestStreamListener> l(m_listener);
    l->onRedirectError();
    if (m_state == State::Closing)
        return false;
    // No connection will carry them any more: they are owed an answer.
    failAll(boost::shared_ptr<ZVHttpPacket>(), ZV_ERR_REDIRECTS);
    return m_state != State::Closing;
}
