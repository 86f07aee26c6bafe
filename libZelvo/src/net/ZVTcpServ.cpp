#include "ZVTcpServ.h"

#include <cstdint>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>

#include "ZVCloseOnExec.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVNullListener.h"
#include "ZVResultException.h"
#include "ZVTcpSock.h"

using boost::asio::ip::tcp;

ZVTcpServListener::~ZVTcpServListener() {}

ZVTcpServ::ZVTcpServ(ZVNetCore& core, const tcp::endpoint& endpoint, const boost::shared_ptr<ZVTcpServListener>& l,
                     int backlog)
    : netCore(core),
      acceptor(core.getIoContext()),
      listener(l),
      m_killFlag(new ZVKillFlag()),
      m_retryTimer(core.getIoContext()),
      m_state(State::Listening),
      m_held(false),
      m_accepting(false)
{
    try {
        ZVLOG_OBJ_DEBUG(this, "Binding to %s", ZVNetAddr(endpoint).to_string().c_str());
        acceptor.open(endpoint.protocol());
        ZVSetCloseOnExec(acceptor.native_handle());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(backlog);
    } catch (const ZVResultException&) {
        throw;
    } catch (const std::exception& e) {
        ZV_THROW(std::string("Failed to set up ZVTcpServ: boost error: ") + e.what(), ZV_FAILURE);
    } catch (...) {
        ZV_THROW("Failed to set up ZVTcpServ", ZV_FAILURE);
    }
    startAccept();
}

ZVTcpServ::ZVTcpServ(ZVNetCore& core, uint16_t portLow, uint16_t portHigh,
                     const boost::shared_ptr<ZVTcpServListener>& l)
    : netCore(core),
      acceptor(core.getIoContext()),
      listener(l),
      m_killFlag(new ZVKillFlag()),
      m_retryTimer(core.getIoContext()),
      m_state(State::Listening),
      m_held(false),
      m_accepting(false)
{
    // portHigh itself is never tried. An inverted range has no port to
    // try and fails like a range whose ports are all taken.
    bindInRange(boost::asio::ip::address_v4::any(), portLow, portHigh);
    startAccept();
}

ZVTcpServ::ZVTcpServ(ZVNetCore& core, const boost::asio::ip::address& bindAddress, uint16_t portFirst,
                     uint16_t portLast, const boost::shared_ptr<ZVTcpServListener>& l)
    : netCore(core),
      acceptor(core.getIoContext()),
      listener(l),
      m_killFlag(new ZVKillFlag()),
      m_retryTimer(core.getIoContext()),
      m_state(State::Listening),
      m_held(false),
      m_accepting(false)
{
    bindInRange(bindAddress, portFirst, static_cast<unsigned int>(portLast) + 1);
    startAccept();
}

void ZVTcpServ::bindInRange(const boost::asio::ip::address& bindAddress, unsigned int portLow, unsigned int portHigh)
{
    try {
        acceptor.open(bindAddress.is_v6() ? tcp::v6() : tcp::v4());
        ZVSetCloseOnExec(acceptor.native_handle());
        unsigned int p = portLow;
        for (; p < portHigh; ++p) {
            boost::system::error_code ec;
            acceptor.bind(tcp::endpoint(bindAddress, static_cast<uint16_t>(p)), ec);
            if (!ec)
                break;
        }
        if (p >= portHigh)
            ZV_THROW("could not bind to port in range", ZV_FAILURE);
        ZVLOG_OBJ_DEBUG(this, "Binding to port %d", (int)p);
        acceptor.listen(BACKLOG);
    } catch (const ZVResultException&) {
        throw;
    } catch (const std::exception& e) {
        ZV_THROW(std::string("Failed to set up ZVTcpServ: boost error: ") + e.what(), ZV_FAILURE);
    } catch (...) {
        ZV_THROW("Failed to set up ZVTcpServ", ZV_FAILURE);
    }
}

ZVTcpServ::~ZVTcpServ()
{
    m_killFlag->set();
    ZVLOG_OBJ_DEBUG(this, "Closing");
    stop();
}

uint16_t ZVTcpServ::getPort()
{
    boost::system::error_code ec;
    const tcp::endpoint ep = acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

const char* ZVTcpServ::stateName(State s)
{
    switch (s) {
    case State::Listening:
        return "listening";
    case State::Closing:
        return "closing";
    }
    return "?";
}

void ZVTcpServ::setState(State next)
{
    if (next == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(next));
    m_state = next;
}

void ZVTcpServ::close(ZVResult reason)
{
    if (m_state == State::Closing)
        return;
    stop();
    boost::shared_ptr<ZVTcpServListener> l(listener);
    if (l)
        l->onServerClose(reason);
}

void ZVTcpServ::release(boost::shared_ptr<ZVTcpServ>& holder)
{
    boost::shared_ptr<ZVTcpServ> serv;
    serv.swap(holder);
    // Another holder keeps it accepting.
    if (!serv || serv.use_count() > 1 || !serv->netCore.isCurrentThread())
        return;
    ZVLOG_OBJ_DEBUG(serv.get(), "released by its owner");
    serv->stop();
    // Every call out holds its own copy of the listener: dropping ours
    // inside onConn frees nothing under it.
    serv->listener.reset();
    // The port is free when release returns (an owner moving to another
    // port may come back to this one at once), not once the core has
    // turned; the cancelled accept still completes, and finds the server
    // closing.
    boost::system::error_code ec;
    serv->acceptor.close(ec);
    ZVNetCore& core = serv->netCore;
    void* tag = serv.get();
    core.deleteLater(serv, tag);
}

void ZVTcpServ::stop()
{
    ZVLOG_OBJ_DEBUG(this, "stopping");
    setState(State::Closing);
    boost::system::error_code ec;
    m_retryTimer.cancel(ec);
    // A released server's acceptor is closed already.
    if (!acceptor.is_open())
        return;
    acceptor.cancel(ec);
    if (ec)
        ZVLOG_OBJ_DEBUG(this, "got error %s during acceptor cancel", ec.message().c_str());
}

void ZVTcpServ::resumeAccepts()
{
    // Not held: whatever accept is due runs already, or follows the
    // completion now running.
    if (!m_held)
        return;
    m_held = false;
    if (m_state == State::Listening && !m_accepting)
        startAccept();
}

void ZVTcpServ::startAccept()
{
    m_accepting = true;
    boost::shared_ptr<ZVTcpSockListener> nullListener(new ZVNullListener());
    boost::shared_ptr<ZVTcpSock> sock(new ZVTcpSock(netCore, nullListener));
    acceptor.async_accept(sock->socket, ZVKillFlag_guard(m_killFlag, boost::bind(&ZVTcpServ::handleAccept, this, sock,
                                                                                 boost::asio::placeholders::error)));
}

bool ZVTcpServ::isTransient(const boost::system::error_code& error)
{
    // Out of descriptors or buffers, or the peer gave up before we took its
    // connection: the listener is fine and the next accept may succeed.
    return error == boost::asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
           error == boost::asio::error::connection_aborted || error == boost::asio::error::no_buffer_space ||
           error == boost::asio::error::no_memory;
}

void ZVTcpServ::handleAccept(const boost::shared_ptr<ZVTcpSock>& sock, const boost::system::error_code& error)
{
    // Asio accepts without close-on-exec: marked before anything else runs
    // here (a failed accept leaves no descriptor to mark).
    ZVSetCloseOnExec(sock->socket.native_handle());
    m_accepting = false;
    // Stopped or released: whatever the accept brought, failure or a
    // connection the kernel took just before, goes quietly (the socket
    // closes with the last reference, here).
    if (m_state == State::Closing)
        return;
    if (error) {
        m_lastAcceptError = error;
        ZVLOG_OBJ_ERROR(this, "accept failed, %s:%d %s", error.category().name(), error.value(),
                        error.message().c_str());
        if (!isTransient(error)) {
            close(ZV_FAILURE);
            return;
        }
        ZVLOG_OBJ_WARN(this, "accepts again in %u ms", ACCEPT_RETRY_MS);
        m_accepting = true;
        m_retryTimer.expires_from_now(boost::posix_time::milliseconds(ACCEPT_RETRY_MS));
        m_retryTimer.async_wait(
            ZVKillFlag_guard(m_killFlag, boost::bind(&ZVTcpServ::handleRetry, this, boost::asio::placeholders::error)));
        return;
    }
    if (ZVLog_logDebug) {
        boost::system::error_code ec;
        const tcp::endpoint peer = sock->socket.remote_endpoint(ec);
        ZVLOG_OBJ_DEBUG(this, "incoming socket %x, addr %s", ZVLog_ptrId(sock.get()),
                        ZVNetAddr(peer).to_string().c_str());
    }
    // Small messages that wait for an answer (a live piece's blocks, RTMP
    // commands) go at once, not after the peer's delayed acknowledgement.
    boost::system::error_code ignored;
    sock->socket.set_option(tcp::no_delay(true), ignored);
    boost::shared_ptr<ZVTcpServListener> l(listener);
    if (l)
        l->onConn(sock);
    sock->performIo();
    // The listener may have stopped or released the server (a released one
    // lives until this completion has returned), or held its accepts.
    if (m_state == State::Listening && !m_held && !m_accepting)
        startAccept();
}

void ZVTcpServ::handleRetry(const boost::system::error_code& error)
{
    m_accepting = false;
    if (error || m_state == State::Closing || m_held)
        return;
    startAccept();
}
