#pragma once

// GCC 12 warns that ThreadSanitizer cannot see the fences inside Boost.Asio,
// which -Werror turns into a failed sanitizer build; asio's own locking is
// what orders our handlers, so the warning is silenced for every user.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/shared_ptr.hpp>

#include "ZVChannel.h"
#include "ZVTcpSock.h"
#include "ZVTcpSockListener.h"

// A channel over a plain TCP socket: either an accepted socket handed in, or
// a socket of its own made when it connects.
class ZVTcpChannel : public ZVChannel {
public:
    // With a socket (an accepted connection) the channel takes over its
    // events at once; the channel listener is set later by its owner.
    ZVTcpChannel(ZVNetCore& core, const boost::shared_ptr<ZVTcpSock>& sock);
    ~ZVTcpChannel() override;

    ZVNetAddr getPeerAddr() override;
    ZVResult putnFlush(const char* p, unsigned long n) override;
    ZVNetCore& getNetCore() override { return m_core; }
    void disconnectOnFlush() override;
    ZVProtocolType getProtocolType() override { return PROTOCOL_TYPE_TCP; }
    uint64_t bytesSent() override;
    uint64_t bytesReceived() override;
    uint64_t bytesQueued() override;
    void resolveConnect(const std::string& host, uint16_t port, const boost::posix_time::time_duration& timeout,
                        const boost::shared_ptr<ZVChannelListener>& listener) override;
    void connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                 const boost::shared_ptr<ZVChannelListener>& listener) override;
    ZVResult putn(const char* p, unsigned long n) override;
    ZVResult flush() override;
    // Starts the socket's input and output if they have not started (an
    // accepted socket), then passes the flag on: true delivers what waits
    // and reads on, false pauses delivery.
    void setReadable(bool readable) override;
    ZVNetAddr getMyAddr() override;
    bool localRatePossible() const override { return true; }

    const boost::shared_ptr<ZVTcpSock>& getSock() const { return m_sock; }

private:
    void newSock();

    ZVNetCore& m_core;
    boost::shared_ptr<ZVTcpSock> m_sock;
    // The socket is ours and its connect may still be under way.
    bool m_outgoing;
};

// Forwards the socket's events to the channel's listener. The channel owns
// the socket, the socket owns this adapter.
class ZVTcpChannelSockListener : public ZVTcpSockListener {
public:
    explicit ZVTcpChannelSockListener(ZVTcpChannel& channel) : m_channel(channel) {}

    void onConnect() override;
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override;
    ZVSocketStatus onData(ZVBufChain& readChain) override;
    void onClose(ZVBufChain& readChain, ZVResult result, const std::string& text) override;
    void* getWaitingId() override;

private:
    ZVTcpChannel& m_channel;
};
