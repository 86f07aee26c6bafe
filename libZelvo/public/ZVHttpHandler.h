#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVChannelListener.h"
#include "ZVConnQueue.h"
#include "ZVHttpResponseHeaderListener.h"
#include "ZVNetAddr.h"
#include "ZVProxyChanListener.h"
#include "ZVResult.h"
#include "ZVRuntime.h"

class ZVBufChain;
class ZVByteRange;
class ZVChannel;
class ZVHttpHandlerListener;
class ZVHttpResponseHeader;
class ZVNetCore;
class ZVProxySettings;
class ZVUrl;
class ZVZStream;

// One HTTP/1.0 exchange at a time over a channel: GET or POST to an http or
// https URL, Basic authorization from the URL, gzip answers, redirects, and
// https through a proxy tunnel. The server ends every exchange by closing
// the connection; a connection is never reused. Lives on one net core and is
// used only on its thread; every listener call arrives there.
//
// Limits on what servers send: the response head is capped by the parser,
// a gzip body (kept whole until the close) and its inflated form by the
// owner's cap (setMaxBody, at most MAX_GZIP_BODY), checked while inflating. A server that stays silent for the idle time-out ends
// the exchange with ZV_ERR_TIMEOUT.
class ZVHttpHandler : private boost::noncopyable {
public:
    static constexpr uint32_t MAX_REDIRECTS = 9;
    // Compressed bodies are collected in memory until the close.
    static constexpr uint32_t MAX_GZIP_BODY = 64u * 1024 * 1024;

    ZVHttpHandler(ZVNetCore& core, const boost::shared_ptr<ZVHttpHandlerListener>& listener,
                  ZVConnQueue::Priority priority);
    ~ZVHttpHandler();

    // How an owner lets go of its client, on the core's thread, from inside
    // one of the client's listener calls too: the listener hears nothing
    // more, and the client (its channel with it) is freed through the
    // core's deleteLater once the call under way has returned. Leaves
    // handler empty.
    static void release(boost::shared_ptr<ZVHttpHandler>& handler);

    void setUseGzip(bool useGzip) { m_useGzip = useGzip; }
    // The most body bytes the owner takes: a gzip answer is refused as soon
    // as its compressed or its inflated bytes pass it, so an answer that
    // would inflate far past it never takes more memory than the cap.
    // Identity bodies are the owner's to count. Set before the request.
    void setMaxBody(uint32_t bytes) { m_maxBody = bytes == 0 || bytes > MAX_GZIP_BODY ? MAX_GZIP_BODY : bytes; }
    void setConnectionTimeout(PRIntervalTime interval) { m_connectTimeout = interval; }
    // 0: no idle limit.
    void setIdleTimeout(PRIntervalTime interval) { m_idleTimeout = interval; }
    // A copy is kept; null means no proxy.
    void setProxySettings(const ZVProxySettings* proxy);
    // Asked before every address a socket of the exchange (redirects
    // included) would connect to; a refused address is never connected.
    // An https tunnel connects to its proxy, which is asked for the first
    // address of the destination the check allows, never for its name.
    typedef boost::function<bool(const ZVNetAddr&)> AddressCheck;
    void setAddressCheck(const AddressCheck& check) { m_addressCheck = check; }
    // What the debug log may show of this exchange: every URL it connects
    // or is redirected to, and the answer's bytes as they arrive, pass
    // through these first. An owner whose exchanges carry secrets (the
    // central service's sessions and tokens, a tracker's passkey) sets
    // them; without them a URL is shown without its query and user info,
    // and the answer's bytes as they came.
    typedef boost::function<std::string(const std::string&)> LogFilter;
    // A URL as the engine's logs show it: without its query, fragment and
    // user info, control characters escaped.
    static std::string loggableUrl(const std::string& url);
    void setLogFilters(const LogFilter& url, const LogFilter& data)
    {
        m_logUrl = url;
        m_logData = data;
    }

    ZVResult doGet(const std::string& url);
    ZVResult doGet(const std::string& url, const std::string& query);
    // Starts a GET whose request target the owner may extend with put; the
    // owner ends the request with flushDoGetn.
    ZVResult initDoGet(const std::string& url);
    ZVResult initDoGetn(const std::string& url, const std::string& query);
    // Ends the request line and writes the headers; extra (may be null) is
    // header text written unchanged.
    ZVResult flushDoGetn(char* extra);
    ZVResult flushDoGetn(const char* data, uint32_t length, char* extra);
    ZVResult doPostWithHeaders(const std::string& url, const ZVByteRange& body, const std::string& boundary,
                               const std::string& extraHeaders);
    // ZV_OK, ZV_ERR_ALREADY_CONNECTED, ZV_ERR_INVALID_URL, or ZV_FAILURE when
    // the channel closed during the start (the listener has had onClose).
    ZVResult doConnect(const std::string& url, const std::string& query, const std::string& method);

    void put(const ZVByteRange& bytes);
    void putnFlush(const char* p, uint32_t n);
    void putFlush(const ZVByteRange& bytes);
    // Only while a channel exists.
    ZVNetAddr getMyAddr();

    void listenerOnClose(const ZVByteRange& rest, ZVResult result, const std::string& text);

    // The parser of the current answer, new for every request; owners read
    // headers from it (such as the proxy's "Proxy-agent") after the answer.
    boost::shared_ptr<ZVHttpResponseHeader> m_responseHeader;

    // From the adapters.
    void onChannelConnect();
    ZVSocketStatus onChannelBytesSent();
    ZVResult onChannelData(ZVBufChain& chain, unsigned long* hint);
    void onChannelClose(ZVBufChain& chain, ZVResult result, const std::string& text);
    void* getWaitingId() const { return m_priority != 0 ? reinterpret_cast<void*>(1) : nullptr; }
    void killme();
    void onHeader(const std::string& name, const std::string& value);
    void onProxyAgentDiscovered(const std::string& agent);
    void onProxyHttpError(uint32_t status, ZVResult code);

private:
    // Where the current request stands.
    enum class State {
        idle,          // no request under way
        requestSent,   // the request is written, nothing of the answer read
        readingHead,   // part of the answer's head has arrived
        readingBody    // the head is read; what arrives is body
    };

    // The header lines every request carries, from the end of its request
    // line on, without the empty line.
    std::string requestHead() const;
    // The steps of onChannelData: ZV_OK to go on, ZV_FAILURE when the
    // answer ended (the handler may be gone then).
    ZVResult onHeadData(ZVBufChain& chain, uint32_t before);
    ZVResult onBodyData(ZVBufChain& chain);
    ZVResult invalidResponse(const std::string& why);
    void armIdle(PRIntervalTime extra);
    void noteActivity();
    void disarmIdle();
    void onIdleTimeout();
    // Ends the exchange for release: closed, no idle limit, no listener.
    void detach();
    // Moves the chain's bytes behind the body bytes not yet consumed.
    bool takeBody(ZVBufChain& chain);
    // Content-Length of the answer; false when absent or not a number.
    bool contentLength(uint64_t* length) const;

    ZVNetCore& m_core;
    boost::shared_ptr<ZVHttpHandlerListener> m_listener;
    boost::shared_ptr<ZVChannel> m_channel;
    State m_state;
    boost::shared_ptr<ZVZStream> m_inflater;
    bool m_gzipped;
    bool m_useGzip;
    uint32_t m_maxBody;
    PRIntervalTime m_connectTimeout;
    PRIntervalTime m_idleTimeout;
    boost::shared_ptr<ZVProxySettings> m_proxy;
    std::string m_host;
    std::string m_user;
    std::string m_password;
    bool m_keepHost;
    uint32_t m_redirects;
    bool m_lastWas300;
    std::string m_pending;
    ZVConnQueue::Priority m_priority;
    // The listener has had its onClose, or the owner let go (release): no
    // listener call follows. Every call out is followed by a look at it.
    bool m_closed;

    // Host and port the current request went to: credentials never follow
    // a redirect elsewhere.
    std::string m_urlHost;
    uint16_t m_urlPort;
    // The answer is a redirect: its body is dropped.
    bool m_redirecting;
    // Body bytes received and not yet consumed are m_body[m_bodyStart..]:
    // held contiguously so that each offer costs only the new bytes.
    std::string m_body;
    size_t m_bodyStart;
    uint64_t m_bodyReceived;
    // Last time the channel connected, received or sent.
    PRIntervalTime m_lastActivity;
    AddressCheck m_addressCheck;
    LogFilter m_logUrl;
    LogFilter m_logData;
    std::string shownUrl(const std::string& url) const;
};

// Adapters, each holding a plain reference to the client; the channel (or
// parser) they are handed to owns them.
class ZVHttpHandlerChannelListener : public ZVChannelListener {
public:
    explicit ZVHttpHandlerChannelListener(ZVHttpHandler& h) : m_handler(h) {}
    ~ZVHttpHandlerChannelListener() override;
    void onConnect() override { m_handler.onChannelConnect(); }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return m_handler.onChannelBytesSent(); }
    ZVResult onData(ZVBufChain& chain, unsigned long* hint) override { return m_handler.onChannelData(chain, hint); }
    void onClose(ZVBufChain& chain, ZVResult result, const std::string& text) override
        { m_handler.onChannelClose(chain, result, text); }
    void* getWaitingId() override { return m_handler.getWaitingId(); }
    void killme() { m_handler.killme(); }

private:
    ZVHttpHandler& m_handler;
};

class ZVHttpHandlerHttpResponseHeaderListener : public ZVHttpResponseHeaderListener {
public:
    explicit ZVHttpHandlerHttpResponseHeaderListener(ZVHttpHandler& h) : m_handler(h) {}
    void onHeader(const std::string& name, const std::string& value) override { m_handler.onHeader(name, value); }

private:
    ZVHttpHandler& m_handler;
};

class ZVHttpHandlerProxyChanListener : public ZVProxyChanListener {
public:
    explicit ZVHttpHandlerProxyChanListener(ZVHttpHandler& h) : m_handler(h) {}
    void onProxyAgentDiscovered(const std::string& agent) override { m_handler.onProxyAgentDiscovered(agent); }
    void onHttpError(uint32_t status, ZVResult code) override { m_handler.onProxyHttpError(status, code); }

private:
    ZVHttpHandler& m_handler;
};

// An http or https URL longer than 10 characters, parsed, with the scheme's
// port when it names none; empty (after a warning for an unparsable one)
// otherwise. *https tells which scheme it was.
boost::shared_ptr<ZVUrl> getUrl(const std::string& url, bool* https);
