/*
 * Carries a byte channel over a TLS socket. connect or resolveConnect stores the listener, newSock
 * builds a ZVSslSock, and the socket's events come back through ZVSslChannelSockListener to
 * whichever listener the channel holds at that moment. putn adds outgoing bytes to the socket's
 * writeChain, and flush tells the socket to send them. While there is no socket, sends return
 * ZV_ERR_SOCKET_IS_CLOSED, counters read 0 and the other controls do nothing.
 */
#include "ZVSslChannel.h"

#include <cstdint>
#include <exception>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

ZVSslChannel::ZVSslChannel(ZVNetCore& core) : m_core(core) {}

ZVSslChannel::~ZVSslChannel()
{
    ZVLOG_DEBUG("destroying ZVSslChannel %x", ZVLog_ptrId(this));
    m_sock.reset();
}

// Replaces any earlier socket. On failure m_sock stays empty and the listener has already been
// told through onClose, so a caller that gets false just returns and must not report again.
// Callers store the listener first, or the report would go to the previous one.
bool ZVSslChannel::newSock()
{
    m_sock.reset();
    try {
        boost::shared_ptr<ZVTcpSockListener> forward(new ZVSslChannelSockListener(*this));
        m_sock.reset(new ZVSslSock(m_core, forward, ZVSslSock::HANDSHAKE_ON_CONNECT));
        return true;
    } catch (const std::exception& e) {
        ZVLOG_WARN("Error creating SSL socket");
        ZVLOG_OBJ_DEBUG(this, "%s", e.what());
    }
    ZVBufChain empty;
    // The local shared_ptr keeps the listener alive through the callback, even if the callback
    // replaces the channel's own.
    boost::shared_ptr<ZVChannelListener> l(listener);
    if (l)
        l->onClose(empty, ZV_FAILURE, std::string());
    return false;
}

void ZVSslChannel::resolveConnect(const std::string& host, uint16_t port,
                                  const boost::posix_time::time_duration& timeout,
                                  const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_DEBUG("resolveConnect to host %s, port %u, on channel %x", host.c_str(), (unsigned int)port, ZVLog_ptrId(this));
    listener = l;
    if (!newSock())
        return;
    // The name must be in place before connecting, because the socket is created to handshake on
    // connect.
    m_sock->setServerName(host);
    m_sock->resolveConnect(host, port, ZVConnQueue::TypeNormal, timeout, boost::posix_time::time_duration(0, 0, 0));
}

void ZVSslChannel::connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                           const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_DEBUG("connecting to %s on channel %x", addr.to_string().c_str(), ZVLog_ptrId(this));
    listener = l;
    if (!newSock())
        return;
    m_sock->setServerName(addr.address.to_string());
    try {
        m_sock->connect(boost::asio::ip::tcp::endpoint(addr.address, addr.port), timeout, ZVConnQueue::TypeNormal,
                        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    } catch (const std::exception& e) {
        // A connect that throws ends in onClose, just as a failed newSock does, so the owner has
        // one failure path to handle.
        ZVLOG_OBJ_WARN(this, "connect failed: %s", e.what());
        ZVBufChain empty;
        boost::shared_ptr<ZVChannelListener> keep(listener);
        if (keep)
            keep->onClose(empty, ZV_FAILURE, std::string());
    }
}

ZVNetAddr ZVSslChannel::getPeerAddr()
{
    return ZVNetAddr();
}

ZVNetAddr ZVSslChannel::getMyAddr()
{
    return ZVNetAddr();
}

ZVResult ZVSslChannel::putn(const char* p, unsigned long n)
{
    if (!m_sock)
        return ZV_ERR_SOCKET_IS_CLOSED;
    m_sock->writeChain.put(ZVByteRange(p, static_cast<uint32_t>(n)));
    return ZV_OK;
}

ZVResult ZVSslChannel::flush()
{
    if (!m_sock)
        return ZV_ERR_SOCKET_IS_CLOSED;
    m_sock->flush();
    return ZV_OK;
}

ZVResult ZVSslChannel::putnFlush(const char* p, unsigned long n)
{
    const ZVResult r = putn(p, n);
    if (r != ZV_OK)
        return r;
    return flush();
}

void ZVSslChannel::disconnectOnFlush()
{
    if (m_sock)
        m_sock->markDisconnectOnFlush();
}

void ZVSslChannel::setReadable(bool readable)
{
    if (m_sock)
        m_sock->setReadable(readable);
}

uint64_t ZVSslChannel::bytesSent()
{
    return m_sock ? m_sock->bytesSent : 0;
}

uint64_t ZVSslChannel::bytesReceived()
{
    return m_sock ? m_sock->bytesReceived : 0;
}

uint64_t ZVSslChannel::bytesQueued()
{
    return m_sock ? m_sock->writeChain.size() : 0;
}

void ZVSslChannelSockListener::onConnect()
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (l)
        l->onConnect();
}

ZVSocketStatus ZVSslChannelSockListener::onBytesSent(unsigned long sent, unsigned long queued)
{
    // With no listener, sending carries on, whereas onData below stops reading.
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (!l)
        return ZV_SOCKET_CONTINUE;
    return l->onBytesSent(static_cast<uint32_t>(sent), static_cast<uint32_t>(queued));
}

ZVSocketStatus ZVSslChannelSockListener::onData(ZVBufChain& readChain)
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (!l)
        return ZV_SOCKET_STOP;
    // The listener's signature needs hint, but its value is not used here. Any result other than
    // ZV_OK becomes ZV_SOCKET_STOP.
    unsigned long hint = 0;
    return l->onData(readChain, &hint) == ZV_OK ? ZV_SOCKET_CONTINUE : ZV_SOCKET_STOP;
}

void ZVSslChannelSockListener::onClose(ZVBufChain& readChain, ZVResult result, const std::string& text)
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (l)
        l->onClose(readChain, result, text);
}

void* ZVSslChannelSockListener::getWaitingId()
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    return l ? l->getWaitingId() : nullptr;
}
