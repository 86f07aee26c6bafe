#include "ZVHttpServer.h"

#include <boost/bind/bind.hpp>

#include "ZVHttpReq.h"
#include "ZVHttpServerConn.h"
#include "ZVHttpServerListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRuntime.h"
#include "ZVSnifferServer.h"
#include "ZVTcpSock.h"
#include "ZVUtil.h"

ZVHttpServerListener::~ZVHttpServerListener() {}
ZVHttpServerConnListener::~ZVHttpServerConnListener() {}

ZVHttpServer_ServerConnListener::~ZVHttpServer_ServerConnListener()
{
    // The connection's pending offers hold its request and this listener.
    m_server.getNetCore().unschedule(this, false);
}

ZVHttpServer::ZVHttpServer(ZVNetCore& core, boost::shared_ptr<ZVHttpServerListener>& listener,
                           ZVSnifferServer* snifferServer, unsigned int retryDelayMs, unsigned int requestTimeoutMs)
    : m_core(core),
      m_nextRequestId(1),
      m_listener(listener),
      m_sniffer(snifferServer),
      m_lastStreamClose(PR_Now()),
      m_retryDelayMs(retryDelayMs),
      m_requestTimeoutMs(requestTimeoutMs)
{
    if (m_sniffer)
        m_sniffer->registerSniffer(&ZVHttpServer::sniffer,
                                   boost::bind(&ZVHttpServer::takeSocket, this, boost::placeholders::_1));
}

ZVHttpServer::~ZVHttpServer()
{
    m_core.unschedule(this, false);
    std::unordered_map<ZVHttpServerConn*, boost::shared_ptr<ZVHttpServerConn> > conns;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        m_handlers.clear();
        conns.swap(m_conns);
    }
    // Closing a connection calls back into removeConn, which finds it gone.
    conns.clear();
    m_listener.reset();
}

bool ZVHttpServer::sniffer(char c)
{
    // HEAD too: players and download tools ask for the head alone first.
    return c == 'G' || c == 'P' || c == 'H';
}

void ZVHttpServer::addHandler(const Handler& handler)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_handlers.push_back(handler);
}

void ZVHttpServer::setRetryTest(const RetryTest& test)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_retryTest = test;
}

ZVSocketStatus ZVHttpServer::takeSocket(const boost::shared_ptr<ZVTcpSock>& socket)
{
    const boost::shared_ptr<ZVTcpSock> sock(socket);
    boost::shared_ptr<ZVHttpServerConnListener> l(new ZVHttpServer_ServerConnListener(*this));
    boost::shared_ptr<ZVHttpServerConn> conn(new ZVHttpServerConn(*this, sock, l));
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        m_conns[conn.get()] = conn;
    }
    return sock->pushData();
}

void ZVHttpServer::handleReq(boost::shared_ptr<ZVHttpReq> req, ZVHttpServerConnListener& connListener)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    for (std::size_t i = 0; i < m_handlers.size(); ++i) {
        Handler handler = m_handlers[i];
        // A handler may answer at once, add handlers or end the connection.
        lock.unlock();
        if (handler(req))
            return;
        lock.lock();
    }
    // A route nobody serves is answered now rather than holding its
    // connection for the whole retry time.
    const RetryTest retryTest = m_retryTest;
    lock.unlock();
    if (req->retries < MAX_RETRIES && (!retryTest || retryTest(*req))) {
        ++req->retries;
        m_core.sched(boost::bind(&ZVHttpServer::handleReq, this, req, boost::ref(connListener)), m_retryDelayMs,
                     &connListener);
        return;
    }
    ZVLOG_OBJ_INFO(this, "request %llu for %s was not handled", req->id, req->url.c_str());
    req->respond(404, "text/plain", ZVUtil_makeVector("ZVHttpServer::handleReq request was not handled"));
}

boost::shared_ptr<ZVHttpServerConn> ZVHttpServer::findByReqId(unsigned long long id)
{
    if (id == 0)
        return boost::shared_ptr<ZVHttpServerConn>();
    for (const auto& c : m_conns)
        if (c.second->getCurrentReqId() == id)
            return c.second;
    return boost::shared_ptr<ZVHttpServerConn>();
}

std::vector<boost::shared_ptr<ZVHttpServerConn> > ZVHttpServer::connections()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    std::vector<boost::shared_ptr<ZVHttpServerConn> > out;
    out.reserve(m_conns.size());
    for (const auto& c : m_conns)
        out.push_back(c.second);
    return out;
}

void ZVHttpServer::sendHttpResponse(unsigned long long id, unsigned int status, const std::string& contentType,
                                    const std::vector<char>& body)
{
    if (!m_core.isCurrentThread()) {
        m_core.sched(boost::bind(&ZVHttpServer::sendHttpResponse, this, id, status, contentType, body), 0u, this);
        return;
    }
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    boost::shared_ptr<ZVHttpServerConn> conn = findByReqId(id);
    if (conn)
        conn->sendHttpResponse(status, contentType, body);
}

void ZVHttpServer::sendHttpStream(unsigned long long id, const std::string& hash, const std::string& key)
{
    // Always posted: the stream is made on the connections' thread, and the
    // owner that calls this may hold its own lock, which the new stream's
    // transfer lookup takes again.
    m_core.sched(boost::bind(&ZVHttpServer::postedSendHttpStream, this, id, hash, key), 0u, this);
}

void ZVHttpServer::postedSendHttpStream(unsigned long long id, const std::string& hash, const std::string& key)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    boost::shared_ptr<ZVHttpServerConn> conn = findByReqId(id);
    if (conn)
        conn->sendHttpStream(hash, key);
}

void ZVHttpServer::sendStream(unsigned long long id, boost::shared_ptr<ZVStream>& stream)
{
    m_core.sched(boost::bind(&ZVHttpServer::postedSendStream, this, id, stream), 0u, this);
}

void ZVHttpServer::postedSendStream(unsigned long long id, boost::shared_ptr<ZVStream> stream)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    boost::shared_ptr<ZVHttpServerConn> conn = findByReqId(id);
    if (conn)
        conn->sendStream(stream);
}

bool ZVHttpServer::hasStreams(ZVTorrent* torrent)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    for (const auto& c : m_conns)
        if (c.second->hasStream(torrent))
            return true;
    return false;
}

void ZVHttpServer::notifyStreams(ZVTorrent& torrent, unsigned int piece)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    const std::vector<boost::shared_ptr<ZVHttpServerConn> > conns = connections();
    for (const auto& c : conns)
        c->notifyStream(torrent, piece);
}

void ZVHttpServer::closeStreams(ZVTorrent* torrent)
{
    std::vector<boost::shared_ptr<ZVHttpServerConn> > doomed;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        for (const auto& c : m_conns)
            if (c.second->hasStream(torrent))
                doomed.push_back(c.second);
    }
    // Each one's stream lets go of the transfer here, before it stops; the
    // connection closes through removeConn, which lets go of it later, as of
    // any other, and its socket closes then.
    for (const auto& c : doomed)
        c->closeForTransfer();
}

std::size_t ZVHttpServer::connectionCount()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    return m_conns.size();
}

void ZVHttpServer::removeConn(ZVHttpServerConn& conn)
{
    ZVLOG_OBJ_DEBUG(this, "killing ZVHttpServerConn 0x%08x", ZVLog_ptrId(&conn));
    boost::shared_ptr<ZVHttpServerConn> doomed;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        std::unordered_map<ZVHttpServerConn*, boost::shared_ptr<ZVHttpServerConn> >::iterator it = m_conns.find(&conn);
        if (it == m_conns.end())
            return;
        doomed = it->second;
        m_conns.erase(it);
    }
    // We are inside one of the connection's own calls (its socket's close,
    // its answer's last write): it goes once that call has returned.
    m_core.deleteLater(doomed, this);
}

void ZVHttpServer::updateLastStreamClose()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_lastStreamClose = PR_Now();
}

void ZVHttpServer::onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key)
{
    boost::shared_ptr<ZVHttpServerListener> l(m_listener);
    if (l)
        l->onSendHttpStream(req, hash, key);
}
