#include "ZVTcpChannel.h"

#include "ZVLog.h"

namespace {

// Largest write: one send takes as many queued blocks as fit, gathered
// straight from the write queue, instead of copying them out 8 KiB at a time.
const unsigned long ZV_TCP_CHANNEL_WRITE_SIZE = 256 * 1024;

}  // namespace

ZVTcpChannel::ZVTcpChannel(ZVNetCore& core, const boost::shared_ptr<ZVTcpSock>& sock)
    : ZVSockChannel(core), m_outgoing(false)
{
    ZVLOG_OBJ_DEBUG(this, "created");
    m_sock = sock;
    if (m_sock) {
        m_sock->listener.reset(new ZVSockChannelSockListener(*this));
        m_sock->maxWriteSize = ZV_TCP_CHANNEL_WRITE_SIZE;
    }
}

ZVTcpChannel::~ZVTcpChannel()
{
    ZVLOG_OBJ_DEBUG(this, "destroyed");
}

void ZVTcpChannel::newSock()
{
    boost::shared_ptr<ZVTcpSockListener> forward(new ZVSockChannelSockListener(*this));
    ZVSockBase::release(m_sock);
    m_sock.reset(new ZVTcpSock(m_core, forward));
    m_sock->maxWriteSize = ZV_TCP_CHANNEL_WRITE_SIZE;
    m_sock->endpointCheck = m_endpointCheck;
    getSock()->quickAck = m_quickAck;
    m_outgoing = true;
}

void ZVTcpChannel::setQuickAck(bool on)
{
    m_quickAck = on;
    if (m_sock)
        getSock()->quickAck = on;
}

void ZVTcpChannel::resolveConnect(const std::string& host, uint16_t port,
                                  const boost::posix_time::time_duration& timeout,
                                  const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_OBJ_DEBUG(this, "resolveConnect to host %s, port %u", host.c_str(), (unsigned int)port);
    listener = l;
    newSock();
    m_sock->resolveConnect(host, port, ZVConnQueue::TypeNormal, timeout, boost::posix_time::time_duration(0, 0, 0));
}

void ZVTcpChannel::connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                           const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_OBJ_DEBUG(this, "connecting to %s", addr.to_string().c_str());
    listener = l;
    newSock();
    connectSock(addr, timeout);
}

void ZVTcpChannel::setReadable(bool readable)
{
    if (!m_sock)
        return;
    // An accepted socket starts its I/O here, whatever the flag; one of our
    // own starts it once its connect succeeds.
    if (m_sock->state() == ZVSockBase::State::Idle && !m_outgoing)
        m_sock->performIo();
    m_sock->setReadable(readable);
}
