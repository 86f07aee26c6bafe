#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVBufChain.h"
#include "ZVHttpResponseHeaderListener.h"
#include "ZVProxySettings.h"
#include "ZVSockChannel.h"
#include "ZVSslSock.h"
#include "ZVTcpSockListener.h"

class ZVHttpResponseHeader;
class ZVKillFlag;
class ZVProxyChanListener;

// A channel to a destination through an HTTP proxy: it connects to the
// proxy, asks it with "CONNECT host:port HTTP/1.0" to open a tunnel, and then
// carries the channel's bytes through it, with or without TLS inside.
// Bytes the owner writes before the tunnel stands wait and follow the
// CONNECT request once the proxy has accepted it.
//
// The channel listener hears onConnect once the tunnel stands (with TLS
// inside: once the handshake through it succeeded). A proxy that refuses
// (any status but 2xx) or answers something that is not HTTP ends the
// channel with onClose(ZV_FAILURE, why), after onHttpError for a refusal.
//
// A socket channel whose socket (always a TLS one, its handshake on demand)
// reaches the proxy: writes, counters and reading are the socket channel's
// once the tunnel stands; before, what the owner writes waits here. The
// socket's address is never checked (ZVSockChannel::setEndpointCheck): it
// reaches the proxy, which reaches the destination for us.
class ZVHttpsProxyChan : public ZVSockChannel {
public:
    enum class State {
        Idle,          // nothing started
        Connecting,    // reaching the proxy
        Requesting,    // the CONNECT request is out, the proxy's answer awaited
        Handshaking,   // the tunnel stands, TLS inside is being set up
        Open,          // the owner's bytes flow through the tunnel
        Closed         // the listener has had its onClose; later events are dropped
    };

    ZVHttpsProxyChan(ZVNetCore& core, const ZVProxySettings& proxy, bool tlsInside,
                     const boost::shared_ptr<ZVProxyChanListener>& proxyListener);
    ~ZVHttpsProxyChan() override;

    // target is "host:port" of the destination.
    void resolveConnect(const std::string& target, const boost::posix_time::time_duration& timeout,
                        const boost::shared_ptr<ZVChannelListener>& listener);
    void resolveConnect(const std::string& host, uint16_t port, const boost::posix_time::time_duration& timeout,
                        const boost::shared_ptr<ZVChannelListener>& listener) override;
    void connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                 const boost::shared_ptr<ZVChannelListener>& listener) override;

    ZVNetAddr getPeerAddr() override { return ZVNetAddr(); }
    ZVNetAddr getMyAddr() override { return ZVNetAddr(); }
    // Before the tunnel stands the bytes wait behind the CONNECT request.
    ZVResult putn(const char* p, unsigned long n) override;
    ZVResult flush() override;
    ZVResult putSharedFlush(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n) override;
    void disconnectOnFlush() override;
    void setReadable(bool readable) override;
    // Sent and received include the CONNECT exchange; queued, what waits here.
    uint64_t bytesQueued() override;
    bool localRatePossible() const override { return false; }

    // "Proxy-Authorization: Basic " and the Base64 of "user:password", no line end.
    static std::string getProxyAuthHeader(const std::string& user, const std::string& password);
    std::string getProxyAuthHeader() const;

    // Asked of the destination's addresses before the tunnel is asked for
    // (set before resolveConnect): the destination's name is resolved here
    // and the CONNECT names the first address the check allows, never the
    // name, so the proxy cannot reach another address than the one judged
    // (the certificate inside is still checked against the name). When no
    // address is allowed, or the name does not resolve, the channel ends
    // with onClose(ZV_FAILURE) and the proxy is never contacted.
    void setTargetCheck(const ZVSockBase::EndpointCheck& check) { m_targetCheck = check; }

    // The proxy accepted the tunnel (it may have closed since).
    bool isTunnelled() const;
    State state() const { return m_state; }
    static const char* stateName(State s);

    // Socket events, from the channel's socket adapter.
    void onSockConnect();
    ZVSocketStatus onSockData(ZVBufChain& chain);
    ZVSocketStatus onSockBytesSent(unsigned long sent, unsigned long queued);
    void onSockClose(ZVBufChain& chain, ZVResult result, const std::string& text);
    void* getWaitingId();

private:
    // Ends the channel from inside a socket event: the listener may destroy
    // the channel, so nothing of it is touched afterwards.
    ZVSocketStatus failTunnel(ZVBufChain& chain, const std::string& why);
    void startConnect(const std::string& host, uint16_t port, const boost::posix_time::time_duration& timeout);
    void onTargetResolved(const boost::system::error_code& error,
                          const boost::asio::ip::tcp::resolver::results_type& found, uint16_t port,
                          const boost::posix_time::time_duration& timeout);
    void failAtStart(const std::string& why);
    void setState(State s);
    // The tunnel stands now: the owner's bytes go straight to the socket.
    bool tunnelStands() const { return m_state == State::Handshaking || m_state == State::Open; }
    ZVSslSock& sslSock() { return static_cast<ZVSslSock&>(*m_sock); }

    ZVProxySettings m_proxy;
    std::string m_target;
    std::string m_targetHost;
    ZVSockBase::EndpointCheck m_targetCheck;
    State m_state;
    boost::shared_ptr<ZVProxyChanListener> m_proxyListener;
    boost::shared_ptr<ZVHttpResponseHeader> m_header;
    ZVBufChain m_pending;
    bool m_tlsInside;
    // Held by the look-up of the destination, set when we go.
    boost::shared_ptr<ZVKillFlag> m_resolveFlag;
};

class ZVHttpsProxyChanSockListener : public ZVTcpSockListener {
public:
    explicit ZVHttpsProxyChanSockListener(ZVHttpsProxyChan& chan) : m_chan(chan) {}
    void onStartConnect() override {}
    void onConnect() override { m_chan.onSockConnect(); }
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override
        { return m_chan.onSockBytesSent(sent, queued); }
    ZVSocketStatus onData(ZVBufChain& chain) override { return m_chan.onSockData(chain); }
    void onClose(ZVBufChain& chain, ZVResult result, const std::string& text) override
        { m_chan.onSockClose(chain, result, text); }
    void* getWaitingId() override { return m_chan.getWaitingId(); }

private:
    ZVHttpsProxyChan& m_chan;
};

// The channel reads what it needs from the parser after the head is done.
class ZVHttpsProxyChanResponseHeaderListener : public ZVHttpResponseHeaderListener {
public:
    explicit ZVHttpsProxyChanResponseHeaderListener(ZVHttpsProxyChan& chan) : m_chan(chan) {}
    void onHeader(const std::string&, const std::string&) override {}

private:
    [[maybe_unused]] ZVHttpsProxyChan& m_chan;
};
