#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "ZVChannelListener.h"
#include "ZVNetAddr.h"
#include "ZVProxyChanListener.h"
#include "ZVProxySettings.h"
#include "ZVResult.h"

class ZVBufChain;
class ZVChannel;
class ZVDnsResolver;
class ZVHttpPacket;
class ZVHttpRequestStreamListener;
class ZVNetCore;
class ZVTimeSeries;
class ZVUrl;

// One kept-alive HTTP/1.1 connection to one server carrying a queue of
// requests, at most two of them outstanding at a time. Owners queue
// ZVHttpPackets and hear each answer through the packet's listener and the
// connection's fate through the stream's listener. The server's name is
// looked up with the engine's resolver; redirects move every waiting request
// to the new location; a request queued while no connection stands opens a
// new one. Bodies are framed by Content-Length only.
//
// Lives on its net core and is used on that thread only; only the name
// look-up's answer arrives on the resolver's thread, which takes the mutex
// and posts the rest. An owner lets go of the stream only through release,
// from inside a listener call too: the stream lives until that call has
// returned, and looks at its state after every call out.
class ZVHttpRequestStream : private boost::noncopyable {
public:
    static const unsigned int ZV_HTTP_STREAM_MAX_OUTSTANDING = 2;
    static const uint32_t ZV_HTTP_STREAM_MAX_REDIRECTS = 10;

    ZVHttpRequestStream(ZVNetCore& core, ZVDnsResolver& resolver,
                        const boost::shared_ptr<ZVHttpRequestStreamListener>& listener);
    ~ZVHttpRequestStream();

    // Where the stream stands.
    enum class State {
        Idle,        // no connection and none under way: before the first request, after a redirect
        Resolving,   // the server's name is being looked up
        Connecting,  // a channel is being opened
        Open,        // a channel takes the requests (it sends them once connected)
        Closing      // closed (the listener was told) or released: nothing more happens
    };

    // How an owner lets go, on the core's thread: the listener and the
    // waiting requests hear nothing more, the look-up is cancelled, and the
    // stream is freed through the core's deleteLater once the call under
    // way has returned. Leaves stream empty.
    static void release(boost::shared_ptr<ZVHttpRequestStream>& stream);

    void setConnectTimeout(const boost::posix_time::time_duration& timeout) { m_connectTimeout = timeout; }
    // Only announced to the server, in "Keep-Alive".
    void setIdleTimeout(const boost::posix_time::time_duration& timeout) { m_idleTimeout = timeout; }
    void setProxySettings(const ZVProxySettings& proxy);

    // The first packet fixes the server: ZV_FAILURE (nothing queued) when its
    // URL is not a usable http or https URL; ZV_ERR_SOCKET_IS_CLOSED once the
    // stream has closed.
    ZVResult queueRequest(const boost::shared_ptr<ZVHttpPacket>& packet);
    ZVResult setBaseUrl(const std::string& url);

    ZVNetAddr getNetAddr() const { return m_server; }
    uint64_t getBytesReceived() const { return m_bytesReceived; }
    // Bytes per second over the last 20 s.
    int64_t getDownRate();

    // Channel and proxy events, from the adapters.
    ZVResult onChannelData(ZVBufChain& chain, unsigned long* hint);
    void onChannelClose(ZVBufChain& chain, ZVResult result, const std::string& text);
    ZVSocketStatus onChannelBytesSent();
    void onProxyHttpError(uint32_t status, ZVResult code);
    // Moves to Closing, once: releases the channel, fails every request
    // still waiting with reason and tells the listener onClose() (unless a
    // failure's listener released the stream).
    void close(ZVResult reason);
    State state() const { return m_state; }

private:
    typedef std::list<boost::shared_ptr<ZVHttpPacket> > Packets;

    void setState(State next);
    // Cancels a look-up under way; the resolver is not used after.
    void cancelLookup();
    // False when the stream closed (or was released) meanwhile.
    bool maybeSend();
    ZVResult startConnection();
    bool sendNextPacket();
    void onLookup(ZVResult result, const std::vector<ZVNetAddr>& addrs);
    void lookupDone(bool ok, std::vector<ZVNetAddr> addrs);
    void connectTo(ZVNetAddr addr);
    // False when the stream closed (or was released) meanwhile.
    bool redirect(const boost::shared_ptr<ZVHttpPacket>& response);
    bool redirectFailed(const char* why);
    // Takes every waiting request out and fails it, each of them even when
    // an earlier failure released the stream.
    void failAll(const boost::shared_ptr<ZVHttpPacket>& partial, ZVResult code);

    ZVNetCore& m_core;
    ZVDnsResolver& m_resolver;
    boost::shared_ptr<ZVChannel> m_channel;
    boost::shared_ptr<ZVHttpRequestStreamListener> m_listener;
    State m_state;
    boost::shared_ptr<ZVProxySettings> m_proxy;
    boost::posix_time::time_duration m_connectTimeout;
    boost::posix_time::time_duration m_idleTimeout;
    boost::shared_ptr<ZVUrl> m_baseUrl;
    boost::shared_ptr<ZVUrl> m_hostUrl;
    boost::shared_ptr<ZVUrl> m_currentUrl;
    uint32_t m_redirects;
    Packets m_queued;
    Packets m_sent;
    boost::shared_ptr<ZVHttpPacket> m_response;
    ZVNetAddr m_server;
    boost::shared_ptr<ZVTimeSeries> m_rate;
    uint64_t m_bytesReceived;
    uint32_t m_unparsed;
    uint64_t m_lookupId;
    // Set by the look-up's answer; with m_lookupId, under m_mutex.
    bool m_lookupAnswered;
    boost::recursive_mutex m_mutex;
    bool m_proxied;
    bool m_secure;
};

// Adapters holding a plain reference to the stream; the channel (or the
// tunnel) they are handed to owns them.
class ZVHttpRequestStreamChannelListener : public ZVChannelListener {
public:
    explicit ZVHttpRequestStreamChannelListener(ZVHttpRequestStream& s) : m_stream(s) {}
    ZVResult onData(ZVBufChain& data, unsigned long* hint) override { return m_stream.onChannelData(data, hint); }
    void onClose(ZVBufChain& data, ZVResult why, const std::string& text) override
        { m_stream.onChannelClose(data, why, text); }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return m_stream.onChannelBytesSent(); }

private:
    ZVHttpRequestStream& m_stream;
};

class ZVHttpRequestStreamProxySockListener : public ZVProxyChanListener {
public:
    explicit ZVHttpRequestStreamProxySockListener(ZVHttpRequestStream& s) : m_stream(s) {}
    void onProxyAgentDiscovered(const std::string&) override {}
    void onHttpError(uint32_t status, ZVResult code) override { m_stream.onProxyHttpError(status, code); }

private:
    ZVHttpRequestStream& m_stream;
};
