/*
 * Lets the connect of a socket be started, cancelled and timed by an object that may outlive the
 * socket. Each of these calls locks the mutex of the kill flag it shares with the socket and goes
 * on only while the flag is unset.
 */
#include "ZVTcpSockConnectable.h"

#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVSockBase.h"

// m_timer is built from m_ioContext, so the class must declare m_ioContext first.
ZVTcpSockConnectable::ZVTcpSockConnectable(ZVSockBase& sock)
    : m_sock(sock),
      m_core(sock.netCore),
      m_ioContext(sock.netCore.getIoContextPtr()),
      m_timer(*m_ioContext),
      m_killFlag(sock.killFlag())
{
}

ZVTcpSockConnectable::~ZVTcpSockConnectable()
{
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
}

void ZVTcpSockConnectable::connect()
{
    ZVLOG_OBJ_DEBUG(this, "firing connect for sock %x", ZVLog_ptrId(&m_sock));
    boost::recursive_mutex::scoped_lock lock(m_killFlag->mutex);
    if (!m_killFlag->killed)
        m_sock.connectableConnect(m_killFlag);
}

void ZVTcpSockConnectable::cancel()
{
    ZVLOG_OBJ_DEBUG(this, "cancelling socket %x", ZVLog_ptrId(&m_sock));
    boost::recursive_mutex::scoped_lock lock(m_killFlag->mutex);
    if (!m_killFlag->killed)
        m_sock.connectableCancel();
}

void ZVTcpSockConnectable::setTimer(const boost::posix_time::time_duration& delay, boost::function<void()> fn)
{
    ZVLOG_OBJ_DEBUG(this, "setting timer for sock %x", ZVLog_ptrId(&m_sock));
    boost::recursive_mutex::scoped_lock lock(m_killFlag->mutex);
    if (m_killFlag->killed)
        return;
    // A new expiry aborts a wait still pending, so a second call replaces the first unless that
    // handler was already queued.
    m_timer.expires_from_now(delay);
    // Guarded by the socket's flag and holding nothing of the connectable,
    // which the queue may drop before the timer fires.
    m_timer.async_wait(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVTcpSockConnectable::timerFired, (void*)&m_sock, fn)));
}

// Bound without the connectable, so it can run after that is gone; the socket's address serves
// only the log line.
void ZVTcpSockConnectable::timerFired(void* sock, boost::function<void()> fn)
{
    ZVLOG_DEBUG("timer fired for sock %x", ZVLog_ptrId(sock));
    if (fn)
        fn();
}

ZVNetCore& ZVTcpSockConnectable::getNetCore()
{
    return m_core;
}
