#include "ZVSnifferServer.h"

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ZVBufChain.h"
#include "ZVKillFlag.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVTcpServ.h"
#include "ZVTcpSock.h"

ZVSnifferServer::ZVSnifferServer(ZVNetCore& core, const boost::asio::ip::tcp::endpoint& endpoint,
                                 unsigned int firstByteTimeoutMs, std::size_t maxPending, unsigned int silentFloorMs)
    : m_core(core),
      m_firstByteTimeoutMs(firstByteTimeoutMs),
      m_maxPending(maxPending),
      m_silentFloor(std::chrono::milliseconds(silentFloorMs)),
      m_nextId(1),
      m_killFlag(new ZVKillFlag()),
      m_floorArmed(false)
{
    boost::shared_ptr<ZVTcpServListener> l(new ZVSnifferServerTcpServerListener(*this));
    m_serv.reset(new ZVTcpServ(core, endpoint, l, LISTEN_BACKLOG));
}

ZVSnifferServer::~ZVSnifferServer()
{
    ZVLOG_OBJ_DEBUG(this, "closing ZVSnifferServer");
    m_killFlag->set();
    // Accept nothing more before the pending sockets go.
    ZVTcpServ::release(m_serv);
    m_core.unschedule(&m_floorArmed, false);
    m_core.unschedule(this, false);
    m_pending.clear();
    m_sniffers.clear();
}

void ZVSnifferServer::registerSniffer(const Test& test, const Taker& take)
{
    m_sniffers.push_back(std::make_pair(test, take));
}

uint16_t ZVSnifferServer::getPort()
{
    return m_serv ? m_serv->getPort() : 0;
}

void ZVSnifferServer::onConn(const boost::shared_ptr<ZVTcpSock>& sock)
{
    const uint64_t id = m_nextId++;
    sock->listener.reset(new ZVSnifferTcpSocketListener(*this, id));
    // The socket's own read limit closes a silent connection; it is armed
    // with the first read, which starts after this call.
    sock->readTimeout = boost::posix_time::milliseconds(m_firstByteTimeoutMs);
    const Waiting waiting = {sock, Clock::now()};
    m_pending[id] = waiting;
    // Past the bound only when accepts went on because the oldest had
    // waited the floor: it is silent, and gives way.
    while (m_maxPending > 0 && m_pending.size() > m_maxPending) {
        ZVLOG_OBJ_DEBUG(this, "%u sockets wait for a first byte, dropping the oldest",
                        (unsigned int)m_pending.size() - 1);
        m_pending.erase(m_pending.begin());
    }
    reviewAccepts();
}

void ZVSnifferServer::reviewAccepts()
{
    if (!m_serv || m_maxPending == 0)
        return;
    if (m_pending.size() < m_maxPending) {
        if (m_serv->acceptsHeld()) {
            ZVLOG_OBJ_DEBUG(this, "room for a connection again");
            m_serv->resumeAccepts();
        }
        return;
    }
    const Clock::duration waited = Clock::now() - m_pending.begin()->second.since;
    if (waited >= m_silentFloor) {
        // The next newcomer takes the place of the one that waited longest.
        m_serv->resumeAccepts();
        return;
    }
    // Those that look silent may only not have been read yet: newcomers
    // wait in the backlog rather than close a socket whose bytes are there.
    if (!m_serv->acceptsHeld())
        ZVLOG_OBJ_DEBUG(this, "%u sockets wait for a first byte, holding new connections",
                        (unsigned int)m_pending.size());
    m_serv->holdAccepts();
    if (m_floorArmed)
        return;
    m_floorArmed = true;
    // Rounded up: a wake-up before the floor would only arm another.
    const std::chrono::milliseconds left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_silentFloor - waited) + std::chrono::milliseconds(1);
    m_core.sched(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVSnifferServer::onFloor, this)),
                 static_cast<unsigned int>(left.count()), &m_floorArmed);
}

void ZVSnifferServer::onFloor()
{
    m_floorArmed = false;
    reviewAccepts();
}

ZVSocketStatus ZVSnifferServer::onSockData(uint64_t id, ZVBufChain& chain)
{
    if (chain.size() == 0)
        return ZV_SOCKET_CONTINUE;
    std::map<uint64_t, Waiting>::iterator it = m_pending.find(id);
    if (it == m_pending.end())
        return ZV_SOCKET_STOP;
    // Our reference keeps the socket alive through the hand-over, whatever
    // the taker does with the socket's listener (this adapter among it).
    boost::shared_ptr<ZVTcpSock> sock = it->second.sock;
    m_pending.erase(it);
    reviewAccepts();
    const char first = chain.at(0);
    // The first-byte limit is ours; the protocol sets its own.
    sock->readTimeout = boost::posix_time::time_duration(0, 0, 0);
    for (std::size_t i = 0; i < m_sniffers.size(); ++i) {
        if (!m_sniffers[i].first(first))
            continue;
        const Taker take = m_sniffers[i].second;
        const ZVSocketStatus status = take(sock);
        if (sock.use_count() > 1)
            return status;
        // The taker kept nothing: the socket closes once this read
        // completion has returned into it.
        m_core.deleteLater(sock, this);
        return ZV_SOCKET_STOP;
    }
    ZVLOG_OBJ_DEBUG(this, "no protocol for first byte 0x%02x, dropping socket 0x%08x",
                    (unsigned int)(unsigned char)first, ZVLog_ptrId(sock.get()));
    m_core.deleteLater(sock, this);
    return ZV_SOCKET_STOP;
}

void ZVSnifferServer::onSockClose(uint64_t id)
{
    // Closed, failed or silent past the limit before its first byte; we
    // are inside the socket's own close.
    std::map<uint64_t, Waiting>::iterator it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    m_core.deleteLater(it->second.sock, this);
    m_pending.erase(it);
    reviewAccepts();
}
