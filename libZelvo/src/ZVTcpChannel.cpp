/*
 * Carries a byte channel over a plain TCP socket, which is either handed in already accepted or
 * created by connect and resolveConnect. Socket events pass through ZVTcpChannelSockListener,
 * which looks up the channel's current listener at each event, so the owner can change listeners
 * between events. An accepted socket stays idle until the first setReadable, while an outgoing one
 * begins with its connect. Without a socket, sends return ZV_ERR_SOCKET_IS_CLOSED and queries give
 * empty addresses or 0.
 */
#include "ZVTcpChannel.h"

#include <cstdint>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"

// Takes over the socket's events by replacing its listener. sock may be null when the channel is
// going to connect by itself. m_outgoing false leaves it to setReadable to start the I/O.
ZVTcpChannel::ZVTcpChannel(ZVNetCore& core, const boost::shared_ptr<ZVTcpSock>& sock)
    : m_core(core), m_sock(sock), m_outgoing(false)
{
    ZVLOG_DEBUG("Creating ZVTcpChannel %x", ZVLog_ptrId(this));
    if (m_sock)
        m_sock->listener.reset(new ZVTcpChannelSockListener(*this));
}

ZVTcpChannel::~ZVTcpChannel()
{
    ZVLOG_DEBUG("Destroying ZVTcpChannel %x", ZVLog_ptrId(this));
    m_sock.reset();
}

// Drops any earlier socket. m_outgoing must be set here, or a setReadable before the connect
// finishes would call performIo on an unconnected socket.
void ZVTcpChannel::newSock()
{
    boost::shared_ptr<ZVTcpSockListener> forward(new ZVTcpChannelSockListener(*this));
    m_sock.reset(new ZVTcpSock(m_core, forward));
    m_outgoing = true;
}

void ZVTcpChannel::resolveConnect(const std::string& host, uint16_t port,
                                  const boost::posix_time::time_duration& timeout,
                                  const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_DEBUG("resolveConnect to host %s, port %u, on channel %x", host.c_str(), (unsigned int)port, ZVLog_ptrId(this));
    listener = l;
    newSock();
    m_sock->resolveConnect(host, port, ZVConnQueue::TypeNormal, timeout, boost::posix_time::time_duration(0, 0, 0));
}

void ZVTcpChannel::connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                           const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_DEBUG("resolveConnect to host %s, port %u, on channel %x", addr.address.to_string().c_str(),
                (unsigned int)addr.port, ZVLog_ptrId(this));
    // Stored before the connect attempt, because a connect that throws is reported through this
    // listener.
    listener = l;
    newSock();
    try {
        m_sock->connect(boost::asio::ip::tcp::endpoint(addr.address, addr.port), timeout, ZVConnQueue::TypeNormal,
                        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_WARN(this, "%s", e.toStr().c_str());
        ZVBufChain empty;
        // Holding a local reference keeps the listener alive even if its onClose makes the channel
        // let go of it.
        boost::shared_ptr<ZVChannelListener> keep(listener);
        if (keep)
            keep->onClose(empty, ZV_FAILURE, std::string());
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "connect failed: %s", e.what());
        ZVBufChain empty;
        boost::shared_ptr<ZVChannelListener> keep(listener);
        if (keep)
            keep->onClose(empty, ZV_FAILURE, std::string());
    }
}

ZVNetAddr ZVTcpChannel::getMyAddr()
{
    return m_sock ? ZVNetAddr(m_sock->localEndpoint) : ZVNetAddr();
}

ZVNetAddr ZVTcpChannel::getPeerAddr()
{
    return m_sock ? ZVNetAddr(m_sock->remoteEndpoint) : ZVNetAddr();
}

// Adds to writeChain without asking the socket to send; call flush after the last piece, or use
// putnFlush for a single one. The waiting bytes show up in bytesQueued.
ZVResult ZVTcpChannel::putn(const char* p, unsigned long n)
{
    if (!m_sock)
        return ZV_ERR_SOCKET_IS_CLOSED;
    m_sock->writeChain.put(ZVByteRange(p, static_cast<uint32_t>(n)));
    return ZV_OK;
}

ZVResult ZVTcpChannel::flush()
{
    if (!m_sock)
        return ZV_ERR_SOCKET_IS_CLOSED;
    m_sock->flush();
    return ZV_OK;
}

ZVResult ZVTcpChannel::putnFlush(const char* p, unsigned long n)
{
    const ZVResult r = putn(p, n);
    // Returns the putn error as it is and skips the flush.
    if (r != ZV_OK)
        return r;
    return flush();
}

void ZVTcpChannel::disconnectOnFlush()
{
    if (m_sock)
        m_sock->markDisconnectOnFlush();
}

void ZVTcpChannel::setReadable(bool readable)
{
    if (!m_sock)
        return;
    // An accepted socket starts its I/O here, whatever the flag; one of our
    // own starts it once its connect succeeds.
    if (!m_sock->ioStarted && !m_outgoing)
        m_sock->performIo();
    m_sock->setReadable(readable);
}

// The counters belong to the current socket, so totals do not carry over when a new connect
// replaces it.
uint64_t ZVTcpChannel::bytesSent()
{
    return m_sock ? m_sock->bytesSent : 0;
}

uint64_t ZVTcpChannel::bytesReceived()
{
    return m_sock ? m_sock->bytesReceived : 0;
}

uint64_t ZVTcpChannel::bytesQueued()
{
    return m_sock ? m_sock->writeChain.size() : 0;
}

void ZVTcpChannelSockListener::onConnect()
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (l)
        l->onConnect();
}

ZVSocketStatus ZVTcpChannelSockListener::onBytesSent(unsigned long sent, unsigned long queued)
{
    // A missing listener does not hold up sending, unlike onData, which stops.
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (!l)
        return ZV_SOCKET_CONTINUE;
    return l->onBytesSent(static_cast<uint32_t>(sent), static_cast<uint32_t>(queued));
}

ZVSocketStatus ZVTcpChannelSockListener::onData(ZVBufChain& readChain)
{
    // Without a listener the bytes wait in the chain for the owner's setReadable.
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (!l)
        return ZV_SOCKET_STOP;
    unsigned long hint = 0;
    // Only ZV_OK keeps the reading going; other results, errors included, become a stop and their
    // value is not passed on to the socket.
    return l->onData(readChain, &hint) == ZV_OK ? ZV_SOCKET_CONTINUE : ZV_SOCKET_STOP;
}

void ZVTcpChannelSockListener::onClose(ZVBufChain& readChain, ZVResult result, const std::string& text)
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (l)
        l->onClose(readChain, result, text);
}

void* ZVTcpChannelSockListener::getWaitingId()
{
    // Without a listener there is no id to report, so the socket gets null.
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    return l ? l->getWaitingId() : nullptr;
}
