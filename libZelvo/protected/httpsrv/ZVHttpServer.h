#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "ZVHttpServerConnListener.h"
#include "ZVSocketStatus.h"

class ZVHttpReq;
class ZVHttpServerConn;
class ZVHttpServerListener;
class ZVNetCore;
class ZVSnifferServer;
class ZVStream;
class ZVTcpSock;
class ZVTorrent;

// The HTTP side of the local server: takes every connection whose first
// byte is "G" or "P" from the sniffer, runs one ZVHttpServerConn per
// connection and offers each parsed request to a chain of handlers. A
// handler answers at once or later by the request's id; a request that no
// handler takes is offered again every retry delay, up to MAX_RETRIES more
// times, then answered 404 (at once when the retry test, if set, says no
// handler will ever take it).
//
// Connections, requests and handlers live on the server's net core (the
// engine's core thread). The deferred answers may come from any thread: off
// the core they are posted to it, so every connection is touched on its own
// thread only, and the owner's lock is never taken here against the
// server's mutex in the other order. The recursive mutex guards the handler
// chain (handlers may be added from other threads), the connection set and
// the last stream end; it is not held while a handler runs.
class ZVHttpServer : private boost::noncopyable {
public:
    typedef boost::function<bool(boost::shared_ptr<ZVHttpReq>&)> Handler;
    // Whether a handler may still come to take a request none took yet.
    typedef boost::function<bool(const ZVHttpReq&)> RetryTest;

    static constexpr uint32_t MAX_RETRIES = 46;
    static constexpr unsigned int RETRY_DELAY_MS = 1000;
    // The first request of a connection, head and body, must arrive within this.
    static constexpr unsigned int REQUEST_TIMEOUT_MS = 30000;

    ZVHttpServer(ZVNetCore& core, boost::shared_ptr<ZVHttpServerListener>& listener, ZVSnifferServer* sniffer,
                 unsigned int retryDelayMs = RETRY_DELAY_MS, unsigned int requestTimeoutMs = REQUEST_TIMEOUT_MS);
    ~ZVHttpServer();

    // The first-byte test: "G" or "P".
    static bool sniffer(char c);
    void addHandler(const Handler& handler);
    // Without a test every request is retried.
    void setRetryTest(const RetryTest& test);
    ZVSocketStatus takeSocket(const boost::shared_ptr<ZVTcpSock>& socket);
    void handleReq(boost::shared_ptr<ZVHttpReq> req, ZVHttpServerConnListener& connListener);

    // By request id; an id that no connection's current request carries is
    // ignored. Any thread.
    void sendHttpResponse(unsigned long long id, unsigned int status, const std::string& contentType,
                          const std::vector<char>& body);
    void sendHttpStream(unsigned long long id, const std::string& hash, const std::string& key);
    void sendStream(unsigned long long id, boost::shared_ptr<ZVStream>& stream);

    // Core thread.
    bool hasStreams(ZVTorrent* torrent);
    void notifyStreams(ZVTorrent& torrent, unsigned int piece);
    void closeStreams(ZVTorrent* torrent);

    static ZVHttpServerConn* getPtr(const boost::shared_ptr<ZVHttpServerConn>& conn) { return conn.get(); }

    ZVNetCore& getNetCore() { return m_core; }
    unsigned long long nextRequestId() { return m_nextRequestId++; }
    unsigned int requestTimeoutMs() const { return m_requestTimeoutMs; }
    // Largest write of the connections accepted from now on (see
    // ZVSockBase::maxWriteSize); 8192 writes one copied I/O buffer at a time.
    static constexpr unsigned long WRITE_SIZE = 1024 * 1024;
    void setWriteSize(unsigned long bytes) { m_writeSize = bytes; }
    unsigned long writeSize() const { return m_writeSize; }
    std::size_t connectionCount();

    // From the connections' listeners.
    void removeConn(ZVHttpServerConn& conn);
    void updateLastStreamClose();
    void onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key);

private:
    boost::shared_ptr<ZVHttpServerConn> findByReqId(unsigned long long id);
    std::vector<boost::shared_ptr<ZVHttpServerConn> > connections();
    void postedSendHttpStream(unsigned long long id, const std::string& hash, const std::string& key);
    void postedSendStream(unsigned long long id, boost::shared_ptr<ZVStream> stream);

    ZVNetCore& m_core;
    boost::recursive_mutex m_mutex;
    std::unordered_map<ZVHttpServerConn*, boost::shared_ptr<ZVHttpServerConn> > m_conns;
    unsigned long long m_nextRequestId;
    std::vector<Handler> m_handlers;
    boost::shared_ptr<ZVHttpServerListener> m_listener;
    ZVSnifferServer* m_sniffer;
    int64_t m_lastStreamClose;
    unsigned int m_retryDelayMs;
    RetryTest m_retryTest;
    unsigned int m_requestTimeoutMs;
    unsigned long m_writeSize = WRITE_SIZE;
};

// The server's listener for one connection; the tag of that connection's
// pending offers, which its destruction removes.
class ZVHttpServer_ServerConnListener : public ZVHttpServerConnListener {
public:
    explicit ZVHttpServer_ServerConnListener(ZVHttpServer& server) : m_server(server) {}
    ~ZVHttpServer_ServerConnListener() override;
    void onRequest(boost::shared_ptr<ZVHttpReq> req) override { m_server.handleReq(req, *this); }
    void onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key) override
    {
        m_server.onSendHttpStream(req, hash, key);
    }
    void onClose(ZVHttpServerConn& conn) override { m_server.removeConn(conn); }
    void updateLastStreamClose() override { m_server.updateLastStreamClose(); }

private:
    ZVHttpServer& m_server;
};
