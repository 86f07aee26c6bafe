/*
 * Opens client TLS connections for a channel: each connect call stores the listener, replaces any
 * earlier socket, gives the new one the name to verify and only then starts it. The listener must
 * be stored first, because a socket that cannot be created is reported through it before the call
 * returns.
 */
#include "ZVSslChannel.h"

#include <exception>
#include <string>

#include "ZVBufChain.h"
#include "ZVLog.h"

ZVSslChannel::ZVSslChannel(ZVNetCore& core) : ZVSockChannel(core) {}

ZVSslChannel::~ZVSslChannel()
{
    ZVLOG_OBJ_DEBUG(this, "destroyed");
}

bool ZVSslChannel::newSock()
{
    ZVSockBase::release(m_sock);
    // Constructing the socket can throw, for one when the certificate file does not load.
    try {
        boost::shared_ptr<ZVTcpSockListener> forward(new ZVSockChannelSockListener(*this));
        m_sock.reset(new ZVSslSock(m_core, forward, ZVSslSock::HANDSHAKE_ON_CONNECT));
        m_sock->endpointCheck = m_endpointCheck;
        return true;
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "Error creating SSL socket");
        ZVLOG_OBJ_DEBUG(this, "%s", e.what());
    }
    // Reported at once: the HTTP client's start tells its caller of the
    // failure by finding its close already heard.
    ZVBufChain empty;
    boost::shared_ptr<ZVChannelListener> l(listener);
    if (l)
        l->onClose(empty, ZV_FAILURE, std::string());
    return false;
}

void ZVSslChannel::resolveConnect(const std::string& host, uint16_t port,
                                  const boost::posix_time::time_duration& timeout,
                                  const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_OBJ_DEBUG(this, "resolveConnect to host %s, port %u", host.c_str(), (unsigned int)port);
    listener = l;
    if (!newSock())
        return;
    // Set before connecting, since the handshake starts straight from the connect completion and
    // reads the name there.
    getSock()->setServerName(host);
    m_sock->resolveConnect(host, port, ZVConnQueue::TypeNormal, timeout, boost::posix_time::time_duration(0, 0, 0));
}

void ZVSslChannel::connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                           const boost::shared_ptr<ZVChannelListener>& l)
{
    ZVLOG_OBJ_DEBUG(this, "connecting to %s", addr.to_string().c_str());
    listener = l;
    if (!newSock())
        return;
    // The address text stands in for a name: the handshake recognises it and checks the
    // certificate's IP entries.
    getSock()->setServerName(addr.address.to_string());
    connectSock(addr, timeout);
}

ZVNetAddr ZVSslChannel::getPeerAddr()
{
    return ZVNetAddr();
}

ZVNetAddr ZVSslChannel::getMyAddr()
{
    return ZVNetAddr();
}
