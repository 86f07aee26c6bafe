#include "ZVServerLocal.h"

#include <boost/bind/bind.hpp>

#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVHttpStreamBudget.h"
#include "ZVHttpStreamOut.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRestHandler.h"
#include "ZVResultException.h"
#include "ZVRtmpServer.h"
#include "ZVServer.h"
#include "ZVServerListener.h"
#include "ZVServerRoutes.h"
#include "ZVSnifferServer.h"
#include "ZVTorrent.h"
#include "ZVTorrentRtmpAccess.h"
#include "ZVTransferRegistry.h"
#include "ZVUtil.h"

// The local media server: the sniffer on the loopback port, the HTTP server
// with its fixed routes and the RTMP server. Any of them may fail to start;
// the engine then runs without what is missing, and every answer meant for
// it is dropped.
void ZVServer::startLocalServer()
{
    try {
        const boost::asio::ip::tcp::endpoint local(boost::asio::ip::address_v4::loopback(), m_localPort);
        m_sniffer.reset(new ZVSnifferServer(m_core, local));
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_ERROR(this, "Result %d: %s", static_cast<int>(e.result), e.toStr().c_str());
        m_sniffer.reset();
        return;
    }
    boost::shared_ptr<ZVHttpServerListener> httpListener(new ZVServerHttpServerListener(this));
    m_httpServer.reset(new ZVHttpServer(m_core, httpListener, m_sniffer.get(), m_httpRetryDelayMs));
    ZVServer_addRoutes(*this);

    m_rtmpAccess.reset(new ZVTorrentRtmpAccess());
    m_streamBudget.reset(new ZVHttpStreamBudget());
    try {
        boost::shared_ptr<ZVRtmpServerListener> rtmpListener(new ZVServerRtmpServerListener(this));
        boost::shared_ptr<ZVRtmpServer> rtmp(new ZVRtmpServer(m_core, rtmpListener, m_rtmpAccess));
        m_sniffer->registerSniffer(&ZVRtmpServer::snifferFunc,
                                   boost::bind(&ZVRtmpServer::takeSocket, rtmp.get(), boost::placeholders::_1));
        m_rtmpServer = rtmp;
    } catch (const std::exception&) {
        ZVLOG_OBJ_ERROR(this, "failed to startup RTMP server");
        m_rtmpServer.reset();
    }
}

void ZVServer::registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler)
{
    // The routes read the handler on the core thread.
    if (!m_core.isCurrentThread()) {
        m_core.schedBlock(boost::bind(&ZVServer::registerRestHandler, this, handler), true);
        return;
    }
    if (!m_httpServer)
        return;
    m_restHandler = handler;
    m_httpServer->addHandler(ZVServerRestHandler(this));
}

void ZVServer::proxyHttpStream(uint64_t requestId, const std::string& url)
{
    if (!m_httpServer)
        return;
    // Nothing relays a proxied stream yet; a player told so at once does not
    // wait on an open connection that never brings a byte.
    ZVLOG_OBJ_WARN(this, "no relay for proxied stream %s", url.c_str());
    m_httpServer->sendHttpResponse(requestId, 502, "text/plain",
                                   ZVUtil_makeVector("ZVServer: proxied streams are not relayed"));
}

void ZVServer::startingRtmpConn(ZVRtmpConn& conn)
{
    m_rtmpConns.insert(&conn);
    if (m_listener)
        m_listener->onIdle(false);
}

void ZVServer::stoppingRtmpConn(ZVRtmpConn& conn)
{
    if (m_rtmpConns.erase(&conn) > 0)
        idleCheck();
}

void ZVServer::streamAssigned(ZVHttpStreamOut* stream, ZVTorrent* torrent)
{
    if (torrent != nullptr)
        torrent->streamStarted();
    m_streams.insert(stream);
    if (m_listener)
        m_listener->onIdle(false);
}

void ZVServer::streamClosing(ZVHttpStreamOut* stream, ZVTorrent* torrent)
{
    if (torrent != nullptr)
        torrent->streamClosed();
    // A stream that never found its transfer never made us busy, so its end
    // tells nobody that we are idle again.
    if (m_streams.erase(stream) > 0)
        idleCheck();
}

void ZVServer::idleCheck()
{
    if (m_streams.empty() && m_rtmpConns.empty() && m_listener)
        m_listener->onIdle(true);
}

void ZVServer::forEachStartedTorrent(const boost::function<void(ZVTorrent&)>& f) const
{
    m_registry.forEachStarted([&f](ZVTorrent* t) { f(*t); });
}

boost::shared_ptr<ZVHttpStreamServices> ZVServer::createStreamServices()
{
    return boost::shared_ptr<ZVHttpStreamServices>(new ZVServerHttpStreamServices(this));
}

void ZVServerHttpServerListener::onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key)
{
    req->startStream(m_server->getNetCore(), m_server->createStreamServices(), ZVHttpTransferStream::ZV_STREAM_FILE,
                     hash, key);
}

ZVTorrent* ZVServerHttpStreamServices::onTorrentLookup(const ZVTorrentHash& hash)
{
    return m_server->getTorrent(hash);
}

void ZVServerHttpStreamServices::onAssignTorrent(ZVHttpTransferStream* stream, ZVTorrent* torrent)
{
    m_server->streamAssigned(static_cast<ZVHttpStreamOut*>(stream), torrent);
}

void ZVServerHttpStreamServices::onClosingStream(ZVHttpTransferStream& stream, ZVTorrent* torrent)
{
    m_server->streamClosing(static_cast<ZVHttpStreamOut*>(&stream), torrent);
}

boost::shared_ptr<ZVHttpTransferStream> ZVServerHttpStreamServices::createStream(
    int type, const std::string& url, const std::map<std::string, std::string>& params,
    const std::map<std::string, std::string>& headers, ZVNetCore& core,
    const boost::shared_ptr<ZVHttpStreamOutListener>& listener, const std::string& hash, const std::string& key)
{
    ZVHttpStreamOutContext context;
    context.budget = m_server->getStreamBudget();
    return ZVHttpStreamOut::create(type, url, params, headers, core, listener, hash, key, context);
}

void ZVServerRtmpServerListener::onTorrentLookup(const ZVTorrentHash& hash, ZVTorrent** torrent, bool* active)
{
    m_server->getTorrentInfo(hash, active, nullptr, torrent);
}

void ZVServerRtmpServerListener::onPackageUrl(uint64_t requestId, ZVUrlParser& url)
{
    const boost::shared_ptr<ZVRestHandler>& rest = m_server->getRestHandler();
    if (rest) {
        rest->onRtmpPackageUrl(requestId, url);
        return;
    }
    // Nobody can open the package: the viewer hears so now rather than
    // waiting for an answer that never comes.
    ZVLOG_OBJ_WARN(this, "no REST handler for an RTMP package URL");
    m_server->sendRtmpResponse(requestId, ZV_FAILURE, ZVTorrentHash());
}
