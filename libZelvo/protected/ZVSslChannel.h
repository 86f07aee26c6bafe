#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVChannel.h"
#include "ZVSslSock.h"
#include "ZVTcpSockListener.h"

// A channel over a TLS client socket that makes its handshake as soon as the
// TCP connection stands; the channel listener hears onConnect only after a
// successful handshake and sees plain bytes both ways.
class ZVSslChannel : public ZVChannel {
public:
    explicit ZVSslChannel(ZVNetCore& core);
    ~ZVSslChannel() override;

    // When the TLS socket cannot be made (no CA file), the listener gets
    // onClose(empty chain, ZV_FAILURE, "") before this returns.
    void resolveConnect(const std::string& host, uint16_t port, const boost::posix_time::time_duration& timeout,
                        const boost::shared_ptr<ZVChannelListener>& listener) override;
    // The server's certificate must then carry the address.
    void connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                 const boost::shared_ptr<ZVChannelListener>& listener) override;

    ZVNetAddr getPeerAddr() override;
    ZVNetAddr getMyAddr() override;
    ZVResult putn(const char* p, unsigned long n) override;
    ZVResult flush() override;
    ZVResult putnFlush(const char* p, unsigned long n) override;
    ZVNetCore& getNetCore() override { return m_core; }
    void disconnectOnFlush() override;
    void setReadable(bool readable) override;
    ZVProtocolType getProtocolType() override { return PROTOCOL_TYPE_TCP; }
    uint64_t bytesSent() override;
    uint64_t bytesReceived() override;
    uint64_t bytesQueued() override;
    bool localRatePossible() const override { return false; }

    const boost::shared_ptr<ZVSslSock>& getSock() const { return m_sock; }

private:
    // False (after telling the listener) when the socket cannot be made.
    bool newSock();

    ZVNetCore& m_core;
    boost::shared_ptr<ZVSslSock> m_sock;
};

// Forwards the TLS socket's events to the channel's listener. The channel
// owns the socket, the socket owns this adapter.
class ZVSslChannelSockListener : public ZVTcpSockListener {
public:
    explicit ZVSslChannelSockListener(ZVSslChannel& channel) : m_channel(channel) {}

    void onStartConnect() override {}
    void onConnect() override;
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override;
    ZVSocketStatus onData(ZVBufChain& readChain) override;
    void onClose(ZVBufChain& readChain, ZVResult result, const std::string& text) override;
    void* getWaitingId() override;

private:
    ZVSslChannel& m_channel;
};
