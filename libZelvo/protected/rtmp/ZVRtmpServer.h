#pragma once

#include <cstdint>

#include <boost/bimap.hpp>
#include <boost/bimap/unordered_set_of.hpp>
#include <boost/multi_index/global_fun.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVResult.h"
#include "ZVRtmpConn.h"
#include "ZVRtmpConnListener.h"
#include "ZVRtmpServerListener.h"
#include "ZVSocketStatus.h"
#include "ZVTorrentHash.h"

class ZVNetCore;
class ZVRtmpTorrentAccess;
class ZVTcpSock;
class ZVUrlParser;

// The RTMP endpoint of the local server: turns each socket whose first byte
// is 0x03 into an RTMP connection and keeps the connection until it is bound
// to its transfer, relays package-URL requests to the owner under 64-bit ids
// and looks up the transfer a connection asks to be bound to. Constructed,
// used and destroyed on the core thread; only sendRtmpResponse may come from
// another thread.
class ZVRtmpServer : private boost::noncopyable {
public:
    ZVRtmpServer(ZVNetCore& core, boost::shared_ptr<ZVRtmpServerListener>& listener,
                 const boost::shared_ptr<ZVRtmpTorrentAccess>& access,
                 const ZVRtmpConnTiming& timing = ZVRtmpConnTiming());
    // Connections still held are destroyed with the server.
    ~ZVRtmpServer();

    // Connections held at once before their transfer takes them; each may
    // hold up to ZV_RTMP_MAX_CLIENT_PARTIAL bytes of unfinished messages.
    static constexpr size_t MAX_UNBOUND_CONNS = 16;

    // The first-byte test: C0 of the RTMP handshake.
    static bool snifferFunc(char c);
    // Adopts an accepted socket whose first byte has arrived; the bytes it
    // has received are handled before this returns. Past MAX_UNBOUND_CONNS
    // the socket is not taken (and closes).
    ZVSocketStatus takeSocket(const boost::shared_ptr<ZVTcpSock>& sock);
    // Any thread: the owner's answer to package-URL request requestId. It is
    // handed to the connection on the core thread; an id that is not pending
    // (answered already, or its connection gone) is dropped.
    void sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash);

    static ZVRtmpConn* getConn(const boost::shared_ptr<ZVRtmpConn>& conn) { return conn.get(); }

    // The connections not yet bound, and the requests waiting for the owner.
    size_t connCount();
    // Connections whose transfer let go of them, writing their last words.
    size_t endingCount();
    // In place of MAX_UNBOUND_CONNS (core thread).
    void setMaxUnboundConns(size_t n) { m_maxUnboundConns = n; }
    size_t pendingRequestCount();

    // What the connections' adapter forwards (core thread).
    void connPackageUrl(ZVUrlParser& url, ZVRtmpConn& conn);
    int connAssignTorrent(ZVRtmpConn& conn, ZVTorrent** torrent);
    void connClose(ZVRtmpConn& conn);
    // A bound connection whose transfer stopped comes back to be held while
    // it writes the end of its stream; it goes once its socket closes.
    void connReturned(const boost::shared_ptr<ZVRtmpConn>& conn);

private:
    typedef boost::multi_index_container<
        boost::shared_ptr<ZVRtmpConn>,
        boost::multi_index::indexed_by<boost::multi_index::ordered_unique<boost::multi_index::global_fun<
            const boost::shared_ptr<ZVRtmpConn>&, ZVRtmpConn*, &ZVRtmpServer::getConn> > > >
        ConnSet;
    typedef boost::bimap<boost::bimaps::unordered_set_of<uint64_t>, boost::bimaps::unordered_set_of<ZVRtmpConn*> >
        RequestMap;

    void localSendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash);

    boost::mutex m_mutex;
    ZVNetCore& m_core;
    boost::shared_ptr<ZVRtmpServerListener> m_listener;
    boost::shared_ptr<ZVRtmpTorrentAccess> m_access;
    ZVRtmpConnTiming m_timing;
    ConnSet m_conns;
    // Not counted against the unbound connections: they take no new work.
    ConnSet m_ending;
    RequestMap m_requests;
    // Reset first by the destructor: the listeners of bound connections,
    // which their transfers keep for a return, find the server gone then.
    boost::shared_ptr<char> m_alive;
    uint64_t m_nextRequestId;
    size_t m_maxUnboundConns = MAX_UNBOUND_CONNS;
};

// The listener of the connections this server holds.
class ZVRtmpServerConnListener : public ZVRtmpConnListener {
public:
    ZVRtmpServerConnListener(ZVRtmpServer& server, const boost::weak_ptr<char>& alive)
        : m_server(server), m_alive(alive)
    {
    }
    void onPackageUrl(ZVUrlParser& url, ZVRtmpConn& conn) override { m_server.connPackageUrl(url, conn); }
    int onAssignTorrent(ZVRtmpConn& conn, ZVTorrent** torrent) override
    {
        return m_server.connAssignTorrent(conn, torrent);
    }
    void onClose(ZVRtmpConn& conn) override { m_server.connClose(conn); }
    void onClosing(ZVRtmpConn&) override {}
    bool takeBack(const boost::shared_ptr<ZVRtmpConn>& conn) override
    {
        if (m_alive.expired())
            return false;
        m_server.connReturned(conn);
        return true;
    }

private:
    ZVRtmpServer& m_server;
    boost::weak_ptr<char> m_alive;
};
