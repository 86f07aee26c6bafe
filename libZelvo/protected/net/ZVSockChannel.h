#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVChannel.h"
#include "ZVSockBase.h"
#include "ZVTcpSockListener.h"

class ZVKillFlag;

// What the channels over one of our TCP sockets (plain or TLS) share: the
// socket, the writes and counters passed straight to it, and the report of a
// connect that failed before it started. That report comes from a posted op,
// so the caller of connect has finished its own wiring first and may even
// have dropped the channel, which the kill flag then tells the op.
class ZVSockChannel : public ZVChannel {
public:
    ~ZVSockChannel() override;

    ZVNetAddr getPeerAddr() override;
    ZVNetAddr getMyAddr() override;
    ZVResult putn(const char* p, unsigned long n) override;
    ZVResult flush() override;
    ZVResult putnFlush(const char* p, unsigned long n) override;
    // The socket writes the buffer's bytes from where they are.
    ZVResult putSharedFlush(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n) override;
    ZVNetCore& getNetCore() override { return m_core; }
    void disconnectOnFlush() override;
    void setReadable(bool readable) override;
    bool setReadPlace(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n, uint32_t thenRead) override;
    bool canReadInPlace() const override { return m_sock && m_sock->canReadInPlace(); }
    ZVProtocolType getProtocolType() override { return PROTOCOL_TYPE_TCP; }
    uint64_t bytesSent() override;
    uint64_t bytesReceived() override;
    uint64_t bytesQueued() override;
    // Every socket the channel connects asks check before each address.
    void setEndpointCheck(const ZVSockBase::EndpointCheck& check);

protected:
    explicit ZVSockChannel(ZVNetCore& core);

    // Connects the socket to the address; a socket that cannot even start
    // (a bad address, no descriptor) reports a failure, posted.
    void connectSock(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout);
    // The listener hears onClose(empty chain, ZV_FAILURE, "") from a posted
    // op, unless the channel is gone by then.
    void failSoon();

    ZVNetCore& m_core;
    boost::shared_ptr<ZVSockBase> m_sock;
    ZVSockBase::EndpointCheck m_endpointCheck;

private:
    void reportFailure();

    boost::shared_ptr<ZVKillFlag> m_killFlag;
};

// Forwards a socket's events to its channel's listener. The channel owns the
// socket, the socket owns this adapter.
class ZVSockChannelSockListener : public ZVTcpSockListener {
public:
    explicit ZVSockChannelSockListener(ZVChannel& channel) : m_channel(channel) {}

    void onConnect() override;
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override;
    ZVSocketStatus onData(ZVBufChain& readChain) override;
    void onClose(ZVBufChain& readChain, ZVResult result, const std::string& text) override;
    void* getWaitingId() override;

private:
    ZVChannel& m_channel;
};
