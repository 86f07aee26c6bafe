#include "ZVRtmpServer.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRtmpTorrentAccess.h"
#include "ZVRuntime.h"
#include "ZVTcpSock.h"

ZVRtmpServer::ZVRtmpServer(ZVNetCore& core, boost::shared_ptr<ZVRtmpServerListener>& listener,
                           const boost::shared_ptr<ZVRtmpTorrentAccess>& access, const ZVRtmpConnTiming& timing)
    : m_core(core), m_listener(listener), m_access(access), m_timing(timing), m_alive(new char(0)),
      m_nextRequestId(1)
{
}

ZVRtmpServer::~ZVRtmpServer()
{
    // Answers posted from the application must not reach a dead server;
    // connections that closed and wait to be let go go now.
    m_alive.reset();
    m_core.unschedule(this, false);
    m_core.unschedule(&m_conns, false);
    ConnSet conns, ending;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_requests.clear();
        conns.swap(m_conns);
        ending.swap(m_ending);
    }
    // Destroyed outside the lock: each tells its listener (this server) that
    // it is closing.
    conns.clear();
    ending.clear();
}

bool ZVRtmpServer::snifferFunc(char c)
{
    return c == 0x03;
}

ZVSocketStatus ZVRtmpServer::takeSocket(const boost::shared_ptr<ZVTcpSock>& sock)
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        if (m_conns.size() >= m_maxUnboundConns) {
            ZVLOG_OBJ_WARN(this, "refusing an RTMP connection: %u are waiting for their transfer already",
                           static_cast<unsigned int>(m_conns.size()));
            return ZV_SOCKET_STOP;
        }
    }
    boost::shared_ptr<ZVRtmpConnListener> listener = boost::make_shared<ZVRtmpServerConnListener>(*this, m_alive);
    boost::shared_ptr<ZVRtmpConn> conn = boost::make_shared<ZVRtmpConn>(m_core, sock, listener, m_access, m_timing);
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_conns.insert(conn);
    }
    conn->start();
    return sock->pushData();
}

void ZVRtmpServer::connPackageUrl(ZVUrlParser& url, ZVRtmpConn& conn)
{
    uint64_t id = 0;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // A second connect before the first was answered asks nothing more.
        if (m_requests.right.find(&conn) != m_requests.right.end())
            return;
        id = m_nextRequestId++;
        m_requests.insert(RequestMap::value_type(id, &conn));
    }
    m_listener->onPackageUrl(id, url);
}

void ZVRtmpServer::sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash)
{
    // Connections and their sockets live on the core thread: the answer is
    // carried there rather than run on the application's thread.
    m_core.sched(boost::bind(&ZVRtmpServer::localSendRtmpResponse, this, requestId, result, hash), 0, this);
}

void ZVRtmpServer::localSendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash)
{
    boost::shared_ptr<ZVRtmpConn> conn;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        RequestMap::left_iterator it = m_requests.left.find(requestId);
        if (it == m_requests.left.end())
            return;
        ConnSet::iterator found = m_conns.find(it->second);
        m_requests.left.erase(it);
        if (found == m_conns.end())
            return;
        conn = *found;
    }
    conn->sendPackageUrlResponse(result, hash);
}

int ZVRtmpServer::connAssignTorrent(ZVRtmpConn& conn, ZVTorrent** torrent)
{
    boost::shared_ptr<ZVRtmpConn> held;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        ConnSet::iterator found = m_conns.find(&conn);
        if (found == m_conns.end())
            return -1;
        held = *found;
    }
    if (!conn.getHash())
        return 2;
    ZVTorrent* found = 0;
    bool active = false;
    m_listener->onTorrentLookup(*conn.getHash(), &found, &active);
    if (!active) {
        ZVLOG_OBJ_DEBUG(this, "Torrent is not active");
        return 2;
    }
    *torrent = found;
    const int64_t lastPlay = m_access->getLastPlayTime(found);
    if (lastPlay > 0 && lastPlay < PR_Now()) {
        ZVLOG_OBJ_WARN(this, "torrent is expired, will not rtmp stream");
        return 2;
    }
    // Nothing will come to play: the player hears so now, not after the
    // binding's whole wait of silence.
    if (m_access->liveStreamEnded(found)) {
        ZVLOG_OBJ_WARN(this, "the live stream has ended, will not rtmp stream");
        return -1;
    }
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_conns.erase(&conn);
    }
    if (m_access->addConn(found, held) != ZV_OK) {
        // The transfer did not take it: it stays here, to be refused.
        ZVLOG_OBJ_WARN(this, "the transfer refused connection 0x%08x", ZVLog_ptrId(&conn));
        boost::mutex::scoped_lock lock(m_mutex);
        m_conns.insert(held);
        return -1;
    }
    return 1;
}

void ZVRtmpServer::connClose(ZVRtmpConn& conn)
{
    boost::shared_ptr<ZVRtmpConn> dead;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_requests.right.erase(&conn);
        ConnSet::iterator found = m_conns.find(&conn);
        if (found != m_conns.end()) {
            dead = *found;
            m_conns.erase(found);
        } else {
            found = m_ending.find(&conn);
            if (found == m_ending.end())
                return;
            dead = *found;
            m_ending.erase(found);
        }
    }
    // We are inside the connection's own close: it goes once that call has
    // returned, outside the lock (its destructor calls back here).
    m_core.deleteLater(dead, &m_conns);
}

size_t ZVRtmpServer::connCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_conns.size();
}

void ZVRtmpServer::connReturned(const boost::shared_ptr<ZVRtmpConn>& conn)
{
    conn->setListener(boost::make_shared<ZVRtmpServerConnListener>(*this, m_alive));
    boost::mutex::scoped_lock lock(m_mutex);
    m_ending.insert(conn);
}

size_t ZVRtmpServer::endingCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_ending.size();
}

size_t ZVRtmpServer::pendingRequestCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_requests.size();
}
