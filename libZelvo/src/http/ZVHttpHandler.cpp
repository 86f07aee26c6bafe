/*
 * Speaks HTTP/1.0 over a channel for GET and POST, follows redirects and unpacks gzip. doConnect
 * resets the exchange, opens the channel and sends the start of the request; a flush or the POST
 * code completes the head. Incoming bytes go from onChannelData to the head parser and then to the
 * body buffer, and onChannelClose either starts the next hop or delivers what remains. The
 * listener may let go of the handler inside a callback, so calls out use a local copy of the
 * listener, and m_closed is what stops the work afterwards. That flag also limits an exchange to
 * one onClose.
 */
#include "ZVHttpHandler.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>

#include "ZVBase64.h"
#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVException.h"
#include "ZVHttpHandlerListener.h"
#include "ZVHttpResponseHeader.h"
#include "ZVHttpClient.h"
#include "ZVHttpsProxyChan.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVProxySettings.h"
#include "ZVResultException.h"
#include "ZVSslChannel.h"
#include "ZVTcpChannel.h"
#include "ZVUtil.h"
#include "ZVUrl.h"
#include "ZVZStream.h"

ZVHttpHandlerListener::~ZVHttpHandlerListener() {}

namespace {

const char USER_AGENT[] = "Mozilla/4.0 (Macintosh; U) Zelvo/2.5.1.4";

// Body bytes already consumed are dropped from the front once they are the
// larger part of the buffer, so the copy they cost stays linear overall.
const size_t BODY_COMPACT_MIN = 64 * 1024;

} // namespace

// A URL as a log line may show it: a CR LF from a package's author must not
// forge lines of its own.
std::string loggable(const std::string& url)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : url) {
        // Unsigned, so that bytes from 0x80 up pass unchanged instead of comparing as negative. A
        // CR, 0x0D, becomes "%0D": the high half gives '0', the low half 'D'.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

boost::shared_ptr<ZVUrl> getUrl(const std::string& url, bool* https)
{
    *https = false;
    boost::shared_ptr<ZVUrl> parsed;
    if (url.size() <= 10)
        return parsed;
    if (url.compare(0, 8, "https://") == 0)
        *https = true;
    else if (url.compare(0, 7, "http://") != 0)
        return parsed;
    try {
        parsed.reset(new ZVUrl(url, 0));
        if (parsed->port == 0)
            parsed->port = ZVHttpClient_defaultPort(*https);
    } catch (const ZVException& e) {
        ZVLOG_WARN("\"%s\" is a bad url: %s", ZVHttpHandler::loggableUrl(url).c_str(), e.toStr().c_str());
        parsed.reset();
    }
    return parsed;
}

ZVHttpHandlerChannelListener::~ZVHttpHandlerChannelListener()
{
    ZVLOG_OBJ_DEBUG(this, "Deleting ZVHttpHandlerChannelListener");
}

ZVHttpHandler::ZVHttpHandler(ZVNetCore& core, const boost::shared_ptr<ZVHttpHandlerListener>& listener,
                             ZVConnQueue::Priority priority)
    : m_core(core),
      m_listener(listener),
      m_state(State::idle),
      m_inflater(new ZVZStream()),
      m_gzipped(false),
      m_useGzip(true),
      m_maxBody(MAX_GZIP_BODY),
      m_connectTimeout(PR_SecondsToInterval(20)),
      m_idleTimeout(PR_SecondsToInterval(20)),
      m_keepHost(false),
      m_redirects(0),
      m_lastWas300(false),
      m_priority(priority),
      m_closed(false),
      m_urlPort(0),
      m_redirecting(false),
      m_bodyStart(0),
      m_bodyReceived(0),
      m_lastActivity(0)
{
    ZVLOG_OBJ_DEBUG(this, "creating");
}

ZVHttpHandler::~ZVHttpHandler()
{
    ZVLOG_OBJ_DEBUG(this, "deleting, with channel %x", ZVLog_ptrId(m_channel.get()));
    disarmIdle();
    // A channel left from a redirect and not yet freed goes now.
    m_core.unschedule(this, false);
    m_channel.reset();
}

void ZVHttpHandler::setProxySettings(const ZVProxySettings* proxy)
{
    if (proxy)
        m_proxy.reset(new ZVProxySettings(*proxy));
    else
        m_proxy.reset();
}

ZVResult ZVHttpHandler::doGet(const std::string& url)
{
    return doGet(url, std::string());
}

ZVResult ZVHttpHandler::doGet(const std::string& url, const std::string& query)
{
    const ZVResult r = initDoGetn(url, query);
    if (r == ZV_OK)
        return flushDoGetn(nullptr);
    return r;
}

ZVResult ZVHttpHandler::initDoGet(const std::string& url)
{
    return initDoGetn(url, std::string());
}

// Writes the start line only up to the query. The caller must finish with a flushDoGetn, which
// adds the version and the headers.
ZVResult ZVHttpHandler::initDoGetn(const std::string& url, const std::string& query)
{
    return doConnect(url, query, "GET ");
}

// The leading space ends the request target, and the closing blank line is left out so that
// callers can add headers. HTTP/1.0 lets the server mark the end of the body by closing, which is
// what onChannelClose waits for.
std::string ZVHttpHandler::requestHead() const
{
    std::string s = " HTTP/1.0\r\n";
    if (m_useGzip)
        s += "Accept-Encoding: gzip\r\n";
    if (!m_host.empty())
        s += "Host: " + m_host + "\r\n";
    if (!m_user.empty() && !m_password.empty()) {
        const std::string credentials = m_user + ":" + m_password;
        s += "Authorization: Basic " + ZVBase64::Encode(ZVByteRange(credentials), false) + "\r\n";
    }
    s += "User-agent: ";
    s += USER_AGENT;
    s += "\r\n";
    s += "Pragma: no-cache\r\n";
    return s;
}

// extra must hold whole header lines, each with its CR LF, since the blank line follows directly.
// The state changes before the flush because onChannelData leaves bytes unparsed while the state
// is idle.
ZVResult ZVHttpHandler::flushDoGetn(char* extra)
{
    std::string s = requestHead();
    if (extra)
        s += extra;
    put(ZVByteRange(s));
    m_state = State::requestSent;
    putFlush(ZVByteRange(std::string("\r\n")));
    return ZV_OK;
}

ZVResult ZVHttpHandler::flushDoGetn(const char* data, uint32_t length, char* extra)
{
    if (data && length)
        put(ZVByteRange(data, length));
    return flushDoGetn(extra);
}

// extraHeaders goes in verbatim, so each line in it needs its own CR LF. A redirect of the POST is
// followed with doGet, without the body.
ZVResult ZVHttpHandler::doPostWithHeaders(const std::string& url, const ZVByteRange& body,
                                          const std::string& boundary, const std::string& extraHeaders)
{
    const ZVResult r = doConnect(url, std::string(), "POST ");
    if (r != ZV_OK)
        return r;
    std::string s = requestHead();
    if (!boundary.empty())
        s += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    s += extraHeaders;
    s += "Content-Length: " + boost::lexical_cast<std::string>(body.length) + "\r\n";
    s += "\r\n";
    put(ZVByteRange(s));
    m_state = State::requestSent;
    putFlush(body);
    return r;
}

std::string ZVHttpHandler::shownUrl(const std::string& url) const
{
    return m_logUrl ? loggable(m_logUrl(url)) : loggableUrl(url);
}

std::string ZVHttpHandler::loggableUrl(const std::string& url)
{
    // A tracker's query holds the user's passkey, a page's its tokens, and
    // user info a password: the log gets neither.
    std::string shown = url;
    const std::string::size_type query = shown.find_first_of("?#");
    if (query != std::string::npos)
        shown = shown.substr(0, query) + "?[" + std::to_string(url.size() - query) + " bytes]";
    const std::string::size_type scheme = shown.find("://");
    const std::string::size_type from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::string::size_type at = shown.find('@', from);
    // A '@' after the first slash belongs to the path and stays. With no slash, find returns npos,
    // which is larger than any position.
    if (at != std::string::npos && at < shown.find('/', from))
        shown.replace(from, at + 1 - from, "***@");
    return loggable(shown);
}

ZVResult ZVHttpHandler::doConnect(const std::string& urlText, const std::string& query, const std::string& method)
{
    if (m_state != State::idle) {
        ZVLOG_OBJ_DEBUG(this, "already connected");
        return ZV_ERR_ALREADY_CONNECTED;
    }
    try {
        ZVLOG_OBJ_DEBUG(this, "Connecting to url %s", shownUrl(urlText).c_str());
        bool https = false;
        boost::shared_ptr<ZVUrl> url = getUrl(urlText, &https);
        if (!url) {
            ZVLOG_OBJ_WARN(this, "Couldn't parse URL: <%s>", shownUrl(urlText).c_str());
            return ZV_ERR_INVALID_URL;
        }
        const uint16_t defaultPort = ZVHttpClient_defaultPort(https);
        if (!m_keepHost) {
            // The port joins the Host value only when it is not the scheme's default: "host" for
            // http on port 80, "host:8080" for port 8080.
            m_host = url->port == defaultPort ? url->host : url->host + ":" + boost::lexical_cast<std::string>(url->port);
            m_user = url->user;
            m_password = url->password;
        } else if (url->host != m_urlHost || url->port != m_urlPort) {
            // The "Host" value stays, but credentials meant for one server
            // are never handed to another.
            m_user.clear();
            m_password.clear();
        }
        m_urlHost = url->host;
        m_urlPort = url->port;
        // A query passed in replaces the URL's own. It enters the start line verbatim, where a
        // space or line break would end the target early.
        if (!query.empty()) {
            if (!ZVUrl::isWireSafe(query)) {
                ZVLOG_OBJ_WARN(this, "Couldn't use the query of <%s>: it holds a control character or space",
                               shownUrl(urlText).c_str());
                return ZV_ERR_INVALID_URL;
            }
            url->query = query;
        }

        m_channel.reset();
        m_responseHeader.reset(new ZVHttpResponseHeader(
            boost::shared_ptr<ZVHttpResponseHeaderListener>(new ZVHttpHandlerHttpResponseHeaderListener(*this))));
        boost::shared_ptr<ZVChannelListener> channelListener(new ZVHttpHandlerChannelListener(*this));
        m_inflater.reset(new ZVZStream(m_maxBody));
        m_gzipped = false;
        m_redirecting = false;
        m_body.clear();
        m_bodyStart = 0;
        m_bodyReceived = 0;
        m_closed = false;

        const bool viaProxy = m_proxy && !m_proxy->host.empty();
        m_channel = ZVHttpClient_makeChannel(
            m_core, https, viaProxy ? m_proxy.get() : nullptr,
            boost::shared_ptr<ZVProxyChanListener>(new ZVHttpHandlerProxyChanListener(*this)));
        if (m_addressCheck) {
            // Whatever socket connects is asked, so the address judged is
            // the one reached; a proxy's tunnel connects to the proxy, which
            // is asked for the address we judged, never for the name.
            const AddressCheck check(m_addressCheck);
            if (ZVHttpsProxyChan* tunnel = dynamic_cast<ZVHttpsProxyChan*>(m_channel.get())) {
                tunnel->setTargetCheck(
                    [check](const boost::asio::ip::tcp::endpoint& ep) { return check(ZVNetAddr(ep)); });
            } else if (ZVSockChannel* direct = dynamic_cast<ZVSockChannel*>(m_channel.get())) {
                direct->setEndpointCheck(
                    [check](const boost::asio::ip::tcp::endpoint& ep) { return check(ZVNetAddr(ep)); });
            } else if (!viaProxy) {
                // A direct channel of another kind could reach anything.
                return ZV_FAILURE;
            }
        }
        // Until the connection stands the idle limit runs on top of the connect limit.
        armIdle(m_connectTimeout);
        // The local copy keeps the channel alive through resolveConnect even if a callback made
        // from inside it drops m_channel.
        boost::shared_ptr<ZVChannel> channel(m_channel);
        channel->resolveConnect(url->host, url->port, ZVUtil_IntervalToDuration(m_connectTimeout), channelListener);
        // A channel that failed at once has told the listener, which may
        // have let go of us (we live on until this call returns).
        if (m_closed)
            return ZV_FAILURE;

        std::string start = method;
        if (viaProxy && !https)
            start += url->scheme + url->host + ":" + boost::lexical_cast<std::string>(url->port);
        if (url->path.empty() && !(viaProxy && !https))
            start += "/";
        else
            start += url->path;
        if (!url->query.empty())
            start += "?" + url->query;
        m_channel->put(ZVByteRange(start));
        if (!m_pending.empty()) {
            m_channel->put(ZVByteRange(m_pending));
            m_pending.clear();
        }
        m_channel->flush();
        return ZV_OK;
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_ERROR(this, "got exception: %s", e.toStr().c_str());
        return e.result;
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "got exception: %s", e.toStr().c_str());
        return ZV_FAILURE;
    }
}

// Without a channel the bytes wait in m_pending, and the next doConnect sends them right behind
// the target.
void ZVHttpHandler::put(const ZVByteRange& bytes)
{
    if (m_channel)
        m_channel->put(bytes);
    else
        m_pending.append(bytes.data ? bytes.data : "", bytes.length);
}

void ZVHttpHandler::putnFlush(const char* p, uint32_t n)
{
    if (m_channel)
        m_channel->putnFlush(p, n);
    else if (n)
        m_pending.append(p, n);
}

void ZVHttpHandler::putFlush(const ZVByteRange& bytes)
{
    putnFlush(bytes.data, bytes.length);
}

ZVNetAddr ZVHttpHandler::getMyAddr()
{
    return m_channel ? m_channel->getMyAddr() : ZVNetAddr();
}

// The flag is set before the call out, so a listener that calls back into the handler cannot cause
// a second onClose. rest may point into a local of the caller and is good only during the call.
void ZVHttpHandler::listenerOnClose(const ZVByteRange& rest, ZVResult result, const std::string& text)
{
    if (m_closed)
        return;
    m_closed = true;
    disarmIdle();
    boost::shared_ptr<ZVHttpHandlerListener> l(m_listener);
    if (l)
        l->onClose(rest, result, text);
}

// Can be called from inside one of the handler's own callbacks: the owner's pointer is emptied and
// the handler detached at once, while the object itself is freed later by the core. An empty
// pointer is accepted.
void ZVHttpHandler::release(boost::shared_ptr<ZVHttpHandler>& handler)
{
    if (!handler)
        return;
    boost::shared_ptr<ZVHttpHandler> doomed;
    doomed.swap(handler);
    doomed->detach();
    // Filed under its own address, which nobody else unschedules: an
    // owner's own unschedule must not free the client early.
    doomed->m_core.deleteLater(doomed, doomed.get());
}

void ZVHttpHandler::detach()
{
    ZVLOG_OBJ_DEBUG(this, "released by its owner");
    m_closed = true;
    disarmIdle();
    // Every call out holds its own copy of the listener: resetting ours
    // inside one of them frees nothing under it.
    m_listener.reset();
}

// Closes with ZV_OK, so a listener that stopped the body by its own choice sees no error. The
// channel stays in place; data arriving later is turned away by the m_closed test in
// onChannelData.
void ZVHttpHandler::killme()
{
    listenerOnClose(ZVByteRange(), ZV_OK, std::string());
}

// The address of m_idleTimeout serves as the key that sets this op apart from those filed under
// the handler itself. With the initial values the op armed by doConnect is due after 20 + 20 = 40
// seconds; onChannelConnect replaces it with one of 20. A zero limit schedules nothing.
void ZVHttpHandler::armIdle(PRIntervalTime extra)
{
    disarmIdle();
    m_lastActivity = PR_IntervalNow();
    if (m_idleTimeout == 0)
        return;
    m_core.sched(boost::bind(&ZVHttpHandler::onIdleTimeout, this),
                 ZVUtil_IntervalToDuration(m_idleTimeout) + ZVUtil_IntervalToDuration(extra), &m_idleTimeout);
}

void ZVHttpHandler::noteActivity()
{
    // Only the time is noted: the op, when it runs, waits on for what is
    // left, so a busy exchange does not reschedule it on every read.
    m_lastActivity = PR_IntervalNow();
}

void ZVHttpHandler::disarmIdle()
{
    m_core.unschedule(&m_idleTimeout, false);
}

void ZVHttpHandler::onIdleTimeout()
{
    // Runs as an op on the client's core; the destructor removed it if the
    // client is gone.
    if (m_closed || !m_channel)
        return;
    // Unsigned subtraction stays right when the interval counter wraps. With a limit of 20 seconds
    // and the last activity 15 seconds ago, the op is scheduled again for the remaining 5.
    const PRIntervalTime quiet = PR_IntervalNow() - m_lastActivity;
    if (quiet < m_idleTimeout) {
        m_core.sched(boost::bind(&ZVHttpHandler::onIdleTimeout, this), ZVUtil_IntervalToDuration(m_idleTimeout - quiet),
                     &m_idleTimeout);
        return;
    }
    ZVLOG_OBJ_INFO(this, "nothing heard for %u ms, giving up", (unsigned int)m_idleTimeout);
    // The channel can go at once, since this op does not run inside one of its calls. State and
    // channel are cleared before the listener hears of it, so a new request started from onClose
    // finds the handler idle.
    m_state = State::idle;
    m_channel.reset();
    listenerOnClose(ZVByteRange(), ZV_ERR_TIMEOUT, std::string());
}

void ZVHttpHandler::onChannelConnect()
{
    armIdle(0);
    boost::shared_ptr<ZVHttpHandlerListener> l(m_listener);
    if (l)
        l->onConnect();
}

// Sending counts as activity too, so a long upload is not given up for want of an answer while its
// bytes still move.
ZVSocketStatus ZVHttpHandler::onChannelBytesSent()
{
    if (m_channel)
        m_channel->resetPeerTimeout();
    noteActivity();
    return ZV_SOCKET_CONTINUE;
}

void ZVHttpHandler::onHeader(const std::string& name, const std::string& value)
{
    boost::shared_ptr<ZVHttpHandlerListener> l(m_listener);
    if (l)
        l->onHeader(name, value);
}

void ZVHttpHandler::onProxyAgentDiscovered(const std::string& agent)
{
    if (m_responseHeader)
        m_responseHeader->set("Proxy-agent", agent);
}

void ZVHttpHandler::onProxyHttpError(uint32_t status, ZVResult code)
{
    boost::shared_ptr<ZVHttpHandlerListener> l(m_listener);
    if (l)
        l->onProxyHttpError(status, code);
}

// Reports the bad response first and the close second; if the listener lets go during the first
// call, the second does nothing. The fixed ZV_FAILURE lets a caller return it straight to the
// channel.
ZVResult ZVHttpHandler::invalidResponse(const std::string& why)
{
    boost::shared_ptr<ZVHttpHandlerListener> l(m_listener);
    if (l)
        l->onInvalidResponse();
    listenerOnClose(ZVByteRange(), ZV_FAILURE, why);
    return ZV_FAILURE;
}

bool ZVHttpHandler::takeBody(ZVBufChain& chain)
{
    const uint32_t n = chain.size();
    if (n == 0)
        return true;
    // Deflate never grows data by more than a few bytes per 16 KiB block: a
    // member larger than this cannot inflate to within the cap.
    const uint64_t compressedCap = static_cast<uint64_t>(m_maxBody) + m_maxBody / 256 + 1024;
    // Only a gzip body is capped here, as it is held whole until the close. For an m_maxBody of 1
    // MiB the compressed limit is 1048576 + 4096 + 1024 = 1053696 bytes, unless MAX_GZIP_BODY is
    // lower.
    if (m_gzipped && m_body.size() - m_bodyStart + n > std::min<uint64_t>(compressedCap, MAX_GZIP_BODY))
        return false;
    // With 100 KiB consumed out of 150 KiB both tests hold, and the remaining 50 KiB move to the
    // front.
    if (m_bodyStart > BODY_COMPACT_MIN && m_bodyStart * 2 > m_body.size()) {
        m_body.erase(0, m_bodyStart);
        m_bodyStart = 0;
    }
    for (const ZVBufChain::Piece& piece : chain.buffers())
        m_body.append(piece.bytes(), piece.length);
    chain.consume(n);
    m_bodyReceived += n;
    return true;
}

bool ZVHttpHandler::contentLength(uint64_t* length) const
{
    const std::string& v = m_responseHeader ? m_responseHeader->get("Content-Length") : std::string();
    // Nineteen digits always fit into 64 unsigned bits, so no value that reaches the parser can
    // overflow; a longer one counts as no length at all.
    return v.size() <= 19 && ZVUtil_parseDecimal(v, length);
}

ZVResult ZVHttpHandler::onChannelData(ZVBufChain& chain, unsigned long* hint)
{
    if (m_closed)
        return ZV_FAILURE;
    if (chain.size() == 0)
        return ZV_OK;
    const uint32_t before = chain.size();
    noteActivity();
    // One read may hold the end of the head and the start of the body: onHeadData moves the state
    // on, and what the parser left in the chain goes to the body step below.
    if ((m_state == State::requestSent || m_state == State::readingHead) && onHeadData(chain, before) != ZV_OK)
        return ZV_FAILURE;
    if (m_state == State::readingBody && chain.size() > 0 && onBodyData(chain) != ZV_OK)
        return ZV_FAILURE;
    if (hint)
        *hint = before - chain.size();
    return ZV_OK;
}

ZVResult ZVHttpHandler::onHeadData(ZVBufChain& chain, uint32_t before)
{
    boost::shared_ptr<ZVHttpHandlerListener> l(m_listener);
    m_state = State::readingHead;
    if (ZVLog_logDebug.load(std::memory_order_relaxed))
        ZVLOG_OBJ_DEBUG(this, "data was %s",
                        (m_logData ? m_logData(chain.str(0)) : chain.str(0)).c_str());
    unsigned long consumed = 0;
    // A head may take several reads: on ZV_PARSE_MORE the state stays readingHead, and the next
    // data comes back here.
    const ZVParseResult r = m_responseHeader->parse(chain, &consumed);
    // The header lines went to the listener, which may have let go of us.
    if (m_closed)
        return ZV_FAILURE;
    if (r == ZV_PARSE_BAD) {
        ZVLOG_OBJ_INFO(this, "Invalid HTTP response, length %d, result %d", (int)before, (int)ZV_FAILURE);
        return invalidResponse("Invalid HTTP response");
    }
    if (r == ZV_PARSE_MORE)
        return ZV_OK;
    m_state = State::readingBody;
    const uint32_t status = m_responseHeader->m_status;
    if (status < 300) {
        m_gzipped = m_responseHeader->get("Content-Encoding") == "gzip";
    } else if (status < 400) {
        // Only an exact 300 makes the next hop keep the Host value. Any 3xx without a Location is
        // treated as invalid, 304 included.
        m_lastWas300 = status == 300;
        const std::string location = m_responseHeader->get("Location");
        if (location.empty()) {
            ZVLOG_OBJ_INFO(this, "Invalid HTTP response");
            return invalidResponse("redirect without Location");
        }
        try {
            ZVUrl check(location, 80);
        } catch (const ZVException& e) {
            ZVLOG_OBJ_INFO(this, "Invalid HTTP response: %s", e.toStr().c_str());
            return invalidResponse("redirect to a bad Location");
        }
        // doConnect does not reset this count, so it adds up from hop to hop and ends a redirect
        // loop.
        if (++m_redirects > MAX_REDIRECTS) {
            if (l)
                l->onRedirectError();
            listenerOnClose(ZVByteRange(), ZV_ERR_REDIRECTS, std::string());
            return ZV_FAILURE;
        }
        m_redirecting = true;
    } else {
        // The exchange goes on after an error status: its body is still read and offered, and
        // onClose comes at the end.
        if (l)
            l->onInvalidRequest(status);
        if (m_closed)
            return ZV_FAILURE;
    }
    return ZV_OK;
}

ZVResult ZVHttpHandler::onBodyData(ZVBufChain& chain)
{
    if (m_redirecting) {
        // The redirect is followed at the close; its body is nobody's.
        chain.consume(chain.size());
        return ZV_OK;
    }
    if (!takeBody(chain)) {
        ZVLOG_OBJ_WARN(this, "gzip body past %u bytes, giving up", m_maxBody);
        listenerOnClose(ZVByteRange(), ZV_FAILURE, "gzip body too large");
        return ZV_FAILURE;
    }
    boost::shared_ptr<ZVHttpHandlerListener> l(m_listener);
    if (m_gzipped || !l)
        return ZV_OK;
    // Offers everything not yet consumed, old and new: if 100 bytes were offered and 60 taken, 50
    // more make the next offer 90. The range points into m_body and must not be kept after the
    // call.
    const ZVByteRange offer(m_body.data() + m_bodyStart, static_cast<uint32_t>(m_body.size() - m_bodyStart));
    uint32_t consumed = 0;
    const ZVResult r = l->onContent(offer, &consumed);
    if (m_closed)
        return ZV_FAILURE;
    // A count beyond the offer is clamped, so m_bodyStart cannot pass the end of m_body.
    m_bodyStart += std::min<size_t>(consumed, offer.length);
    if (r != ZV_OK) {
        killme();
        return ZV_FAILURE;
    }
    return m_closed ? ZV_FAILURE : ZV_OK;
}

void ZVHttpHandler::onChannelClose(ZVBufChain& chain, ZVResult result, const std::string& text)
{
    ZVLOG_OBJ_DEBUG(this, "got onClose");
    // Must come before the redirect below, as doConnect refuses any state but idle.
    m_state = State::idle;
    if (m_closed)
        return;
    disarmIdle();
    boost::shared_ptr<ZVHttpHandlerListener> l(m_listener);
    const bool headDone = m_responseHeader && m_responseHeader->isDone();
    // Copied out, because doConnect replaces the response header while the redirect starts.
    const std::string location = headDone && m_redirecting ? m_responseHeader->get("Location") : std::string();
    if (!location.empty()) {
        ZVLOG_OBJ_DEBUG(this, "redirecting to %s", shownUrl(location).c_str());
        if (m_lastWas300)
            m_keepHost = true;
        // We are inside the channel's own close call: it is freed once that
        // call has returned, and nothing of it (the chain included) is used below.
        m_core.deleteLater(m_channel, this);
        m_channel.reset();
        const ZVResult r = doGet(location);
        // A connect that failed at once has already reported its close and set m_closed. A doGet
        // that returned early, for a bad URL say, has told the listener nothing, so that is done
        // here.
        if (r != ZV_OK && !m_closed) {
            ZVLOG_OBJ_DEBUG(this, "redirect failed, closing");
            if (l)
                l->onRedirectError();
            listenerOnClose(ZVByteRange(), ZV_ERR_REDIRECTS, std::string());
        }
        m_keepHost = false;
        return;
    }
    // An orderly close at this point becomes an invalid response; a broken one keeps its own
    // result and text.
    if (!headDone) {
        // A connection that ends before a whole head arrived carries no answer.
        if (result == ZV_OK) {
            ZVLOG_OBJ_INFO(this, "connection closed before the response head was complete");
            invalidResponse("connection closed before the response head was complete");
        } else {
            listenerOnClose(ZVByteRange(), result, text);
        }
        return;
    }
    if (chain.size() > 0 && !takeBody(chain)) {
        listenerOnClose(ZVByteRange(), ZV_FAILURE, "gzip body too large");
        return;
    }
    // The rest is handed over in storage of its own: the listener may release
    // the client inside onClose.
    std::string rest = m_body.substr(m_bodyStart);
    m_body.clear();
    m_bodyStart = 0;
    ZVResult closeResult = result;
    std::string closeText = text;
    uint64_t length = 0;
    // Compares all bytes received, not the size of rest, since the listener may have consumed some
    // on the way. With 600 of 1000 bytes, ZV_OK turns into ZV_FAILURE.
    if (contentLength(&length)) {
        if (m_bodyReceived < length && closeResult == ZV_OK) {
            ZVLOG_OBJ_INFO(this, "body of %llu bytes, Content-Length %llu",
                       (unsigned long long)m_bodyReceived, (unsigned long long)length);
            closeResult = ZV_FAILURE;
            closeText = "body shorter than Content-Length";
        } else if (m_bodyReceived >= length && closeResult == ZV_FAILURE && closeText.empty()) {
            // Every byte the server announced has arrived; a connection then
            // cut without a TLS close notification lost nothing.
            closeResult = ZV_OK;
        }
    }
    // For a listener that consumed bytes along the way this is only the size of the remainder.
    if (l)
        l->actualContentLength(static_cast<uint32_t>(rest.size()));
    if (m_closed)
        return;
    if (!m_gzipped) {
        listenerOnClose(ZVByteRange(rest), closeResult, closeText);
        return;
    }
    // rest is the whole gzip body, because onBodyData does not offer compressed bytes to the
    // listener, so a single call can inflate it.
    boost::shared_ptr<ZVBuf> inflated = m_inflater->inflate(rest.data(), static_cast<unsigned>(rest.size()));
    if (inflated) {
        listenerOnClose(ZVByteRange(*inflated), closeResult, closeText);
        return;
    }
    if (m_inflater->exceeded()) {
        ZVLOG_OBJ_WARN(this, "gzip body of %u bytes inflates past %u bytes, giving up", (unsigned int)rest.size(),
                       m_maxBody);
        listenerOnClose(ZVByteRange(), ZV_FAILURE, "gzip body too large");
        return;
    }
    ZVLOG_OBJ_INFO(this, "gzip body of %u bytes does not inflate", (unsigned int)rest.size());
    // Reached when the data does not inflate for a reason other than its size. An error from the
    // connection outranks this one and keeps its text.
    if (l)
        l->onInvalidResponse();
    listenerOnClose(ZVByteRange(), closeResult == ZV_OK ? ZV_FAILURE : closeResult,
                        closeResult == ZV_OK ? std::string("gzip body does not inflate") : closeText);
}
