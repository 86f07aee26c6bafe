/*
 * Forwards a channel's calls to the socket it holds and the socket's events to the channel's
 * listener. Outgoing bytes enter the socket's write chain and leave on a flush; incoming bytes,
 * connects and closes come back through the socket listener defined at the end. Both sides may be
 * absent: without a socket, writes return an error and queries give empty values, and without a
 * listener, events are dropped or answered with a default status.
 */
#include "ZVSockChannel.h"

#include <exception>

#include <boost/bind/bind.hpp>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"

ZVSockChannel::ZVSockChannel(ZVNetCore& core) : m_core(core), m_killFlag(new ZVKillFlag()) {}

ZVSockChannel::~ZVSockChannel()
{
    // Set first, so that a failure report still scheduled cannot run on a channel being destroyed.
    m_killFlag->set();
    m_core.unschedule(this, true);
    ZVSockBase::release(m_sock);
}

// Needs m_sock to be set. Returning does not mean connected: with a connection queue in the core,
// the attempt first waits its turn there.
void ZVSockChannel::connectSock(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout)
{
    try {
        m_sock->connect(boost::asio::ip::tcp::endpoint(addr.address, addr.port), timeout, ZVConnQueue::TypeNormal,
                        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_WARN(this, "connect to %s failed: %s", addr.to_string().c_str(), e.toStr().c_str());
        failSoon();
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "connect to %s failed: %s", addr.to_string().c_str(), e.what());
        failSoon();
    }
}

// Scheduled rather than called directly, so a connect that throws does not run the listener's
// onClose inside connectSock.
void ZVSockChannel::failSoon()
{
    m_core.schedImmediate(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVSockChannel::reportFailure, this)), this);
}

void ZVSockChannel::reportFailure()
{
    ZVBufChain empty;
    boost::shared_ptr<ZVChannelListener> l(listener);
    if (l)
        l->onClose(empty, ZV_FAILURE, std::string());
}

ZVNetAddr ZVSockChannel::getMyAddr()
{
    return m_sock ? ZVNetAddr(m_sock->localEndpoint) : ZVNetAddr();
}

ZVNetAddr ZVSockChannel::getPeerAddr()
{
    return m_sock ? ZVNetAddr(m_sock->remoteEndpoint) : ZVNetAddr();
}

ZVResult ZVSockChannel::putn(const char* p, unsigned long n)
{
    if (!m_sock)
        return ZV_ERR_SOCKET_IS_CLOSED;
    // Only queued: the socket counts these bytes as sendable at the next flush. Putting 100 and
    // then 50 bytes into an empty chain makes that flush announce 150.
    m_sock->writeChain.put(ZVByteRange(p, static_cast<uint32_t>(n)));
    return ZV_OK;
}

ZVResult ZVSockChannel::flush()
{
    if (!m_sock)
        return ZV_ERR_SOCKET_IS_CLOSED;
    m_sock->flush();
    return ZV_OK;
}

ZVResult ZVSockChannel::putnFlush(const char* p, unsigned long n)
{
    const ZVResult r = putn(p, n);
    if (r != ZV_OK)
        return r;
    return flush();
}

ZVResult ZVSockChannel::putSharedFlush(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n)
{
    if (!m_sock)
        return ZV_ERR_SOCKET_IS_CLOSED;
    if (buf && n > 0)
        m_sock->writeChain.add(buf, begin, n);
    // Runs for an empty range too, so bytes queued earlier by putn still go out.
    m_sock->flush();
    return ZV_OK;
}

void ZVSockChannel::disconnectOnFlush()
{
    if (m_sock)
        m_sock->markDisconnectOnFlush();
}

void ZVSockChannel::setReadable(bool readable)
{
    if (m_sock)
        m_sock->setReadable(readable);
}

bool ZVSockChannel::setReadPlace(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n, uint32_t thenRead)
{
    return m_sock && m_sock->setReadPlace(buf, begin, n, thenRead);
}

uint64_t ZVSockChannel::bytesSent()
{
    return m_sock ? m_sock->bytesSent : 0;
}

uint64_t ZVSockChannel::bytesReceived()
{
    return m_sock ? m_sock->bytesReceived : 0;
}

uint64_t ZVSockChannel::bytesQueued()
{
    // Includes bytes of a write in flight, which leave the chain only when it completes, and bytes
    // not yet flushed.
    return m_sock ? m_sock->writeChain.size() : 0;
}

void ZVSockChannel::setEndpointCheck(const ZVSockBase::EndpointCheck& check)
{
    m_endpointCheck = check;
    // Consulted before each address is dialled, so an established connection is unaffected.
    if (m_sock)
        m_sock->endpointCheck = check;
}

void ZVSockChannelSockListener::onConnect()
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (l)
        l->onConnect();
}

ZVSocketStatus ZVSockChannelSockListener::onBytesSent(unsigned long sent, unsigned long queued)
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (!l)
        return ZV_SOCKET_CONTINUE;
    return l->onBytesSent(static_cast<uint32_t>(sent), static_cast<uint32_t>(queued));
}

ZVSocketStatus ZVSockChannelSockListener::onData(ZVBufChain& readChain)
{
    // Without a listener the bytes wait in the chain for the owner's setReadable.
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (!l)
        return ZV_SOCKET_STOP;
    unsigned long hint = 0;
    // Any result but ZV_OK stops reading until setReadable(true), which first offers again
    // whatever is left in the chain.
    return l->onData(readChain, &hint) == ZV_OK ? ZV_SOCKET_CONTINUE : ZV_SOCKET_STOP;
}

void ZVSockChannelSockListener::onClose(ZVBufChain& readChain, ZVResult result, const std::string& text)
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    if (l)
        l->onClose(readChain, result, text);
}

void* ZVSockChannelSockListener::getWaitingId()
{
    boost::shared_ptr<ZVChannelListener> l(m_channel.listener);
    return l ? l->getWaitingId() : nullptr;
}
