#include "ZVHoleSocket.h"

#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>

#include "ZVCloseOnExec.h"
#include "ZVException.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVTcpServ.h"
#include "ZVTcpSock.h"

namespace {
std::string holeEndpointText(const boost::asio::ip::tcp::endpoint& ep)
{
    return ep.address().to_string() + ":" + boost::lexical_cast<std::string>(ep.port());
}
} // namespace

ZVHoleSocket::ZVHoleSocket(ZVNetCore& core, const boost::asio::ip::tcp::endpoint& peer,
                           const boost::asio::ip::tcp::endpoint& local)
    : m_core(core), m_peer(peer), m_local(local)
{
}

ZVHoleSocket::~ZVHoleSocket()
{
    // The posted bind is filed under us: it goes with us.
    m_core.unschedule(this, false);
    // The owner may drop us from inside the attempt's own report.
    ZVSockBase::release(m_sock);
    // So may the owner of the listener, from inside its onConn.
    ZVTcpServ::release(m_server);
}

ZVResult ZVHoleSocket::bind(const boost::shared_ptr<ZVTcpServListener>& serverListener,
                            const boost::shared_ptr<ZVHoleSocketListener>& holeListener)
{
    m_serverListener = serverListener;
    m_holeListener = holeListener;
    m_sock.reset(new ZVTcpSock(m_core, boost::shared_ptr<ZVTcpSockListener>(new ZVHoleSockTcpSocketListener(*this))));
    ZVLOG_OBJ_DEBUG(this, "Try to open hole from me (%s) to peer (%s)", holeEndpointText(m_local).c_str(),
                    holeEndpointText(m_peer).c_str());
    try {
        // The listener that follows takes the port with address reuse; so
        // must the attempt, or an earlier hole's closing connection on the
        // port would refuse it.
        m_sock->tcpSocket().open(boost::asio::ip::tcp::v4());
        ZVSetCloseOnExec(m_sock->tcpSocket().native_handle());
        m_sock->tcpSocket().set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        m_sock->connect(m_peer, boost::posix_time::milliseconds(ATTEMPT_TIMEOUT_MS), ZVConnQueue::TypeNormal, m_local);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_INFO(this, "hole attempt from port %u failed: %s", m_local.port(), e.toStr().c_str());
        m_sock.reset();
        return ZV_FAILURE;
    } catch (const boost::system::system_error& e) {
        ZVLOG_OBJ_INFO(this, "hole attempt from port %u failed: %s", m_local.port(), e.what());
        m_sock.reset();
        return ZV_FAILURE;
    }
    return ZV_OK;
}

void ZVHoleSocket::attemptStarted()
{
    // onStartConnect comes just before the connect itself is issued.
    m_core.sched(boost::bind(&ZVHoleSocket::completeBind, this), 0u, this);
}

void ZVHoleSocket::completeBind()
{
    // Abandoning the attempt frees the local port; the mapping it opened stays.
    m_sock.reset();
    try {
        m_server.reset(new ZVTcpServ(m_core, m_local, m_serverListener));
    } catch (const ZVException& e) {
        ZVLOG_OBJ_INFO(this, "could not listen on %s: %s", holeEndpointText(m_local).c_str(), e.toStr().c_str());
        boost::shared_ptr<ZVHoleSocketListener> l(m_holeListener);
        if (l)
            l->onBindFailed();
        return;
    }
    boost::shared_ptr<ZVHoleSocketListener> l(m_holeListener);
    if (l)
        l->onBound();
}
