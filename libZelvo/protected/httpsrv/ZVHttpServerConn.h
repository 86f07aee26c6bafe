#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVHttpReqListener.h"
#include "ZVHttpRequestParser.h"
#include "ZVResult.h"
#include "ZVSocketStatus.h"
#include "ZVTcpSockListener.h"

class ZVBuf;
class ZVBufChain;
class ZVByteRange;
class ZVHttpReq;
class ZVHttpServer;
class ZVHttpServerConnListener;
class ZVStream;
class ZVTcpSock;
class ZVTorrent;

// One connection of the local HTTP server: parses what the client sends,
// serves its requests one at a time, in the order they came, and closes once
// an answer has been sent, except after an answer that keeps a connection the
// client keeps (ZVHttpReq::keepAlive: a transfer stream's, or a whole answer
// whose handler asked for it): the next request is then read from the same
// connection, with the same limits and time as a first one.
//
// Before a request reaches the handlers it must name this server in "Host"
// (127.0.0.1 or localhost with the port it connected to): a page that a
// browser loaded from elsewhere and pointed at us through DNS rebinding
// names its own host, and gets 403. The first request must arrive whole
// within the server's request limit; after a malformed one the connection
// reads no more and closes once the 400 has been sent.
//
// An answer that ends the connection is not followed by a close at once:
// the client may still be sending (the rest of a head we refused, a body we
// did not read), and closing a socket with unread input makes the kernel
// answer with a reset, which throws away our answer on the client's side
// before it has read it. So the connection ends its sending side (the client
// sees the answer's end), reads and drops what still comes, and closes once
// the client closes, or after LINGER_MS or LINGER_BYTES, whichever comes
// first, so that lingering cannot be used to hold connections open.
//
// Lives on the server's net core; owned (through a shared pointer) by the
// server's connection set, which lets go of it with ZVNetCore::deleteLater
// once close has told it; requests that outlive it hold it weakly.
class ZVHttpServerConn : public boost::enable_shared_from_this<ZVHttpServerConn>, private boost::noncopyable {
public:
    enum class State {
        AwaitingRequest,   // this round's request has not begun; its time runs
        Serving,           // a request has arrived: read, queued or answered
        Refusing,          // the input was malformed: nothing more is read, the 400 closes
        Lingering,         // the closing answer is out; what still comes is dropped until the client closes
        Closing            // the owner has been told; deleted once its call returns
    };

    // The bounds of lingering after a closing answer.
    static constexpr unsigned int LINGER_MS = 2000;
    static constexpr uint64_t LINGER_BYTES = 1024 * 1024;

    ZVHttpServerConn(ZVHttpServer& server, const boost::shared_ptr<ZVTcpSock>& socket,
                     const boost::shared_ptr<ZVHttpServerConnListener>& listener);
    ~ZVHttpServerConn();

    void processReqs();
    // The id of the current request; 0 when there is none.
    unsigned long long getCurrentReqId() const;
    // A request is being answered; what the client sent after it waits.
    bool isAnswering() const { return m_current != nullptr; }

    void sendHttpResponse(unsigned int status, const std::string& contentType, const std::vector<char>& body);
    void sendHttpStream(const std::string& hash, const std::string& key);
    void sendStream(boost::shared_ptr<ZVStream>& stream);
    bool hasStream(ZVTorrent* torrent) const;
    void notifyStream(ZVTorrent& torrent, unsigned int piece);
    // The transfer the current request streams stops: the stream lets go of
    // it at once, and the connection closes (the owner is told as always).
    void closeForTransfer();

    void put(const ZVByteRange& bytes);
    void put(const boost::shared_ptr<ZVBuf>& buf);
    void flush();
    unsigned long queued() const;

    // From the adapters.
    ZVSocketStatus onSockData(ZVBufChain& chain);
    ZVSocketStatus onSockBytesSent(unsigned long sent, unsigned long queued);
    void onSockClose(ZVBufChain& chain);
    void onParsedRequest(const std::string& method, const std::string& url,
                         const std::map<std::string, std::string>& params,
                         const std::map<std::string, std::string>& headers, const std::vector<char>& body);
    void onParserFailure();
    void onReqDone(bool close);
    void updateLastStreamClose();
    State state() const { return m_state; }
    static const char* stateName(State s);

    // Whether a Host header value names this server.
    static bool isLocalHost(const std::string& host, unsigned short port);

private:
    // Parses m_input; ZV_SOCKET_STOP when the connection is gone or failed.
    ZVSocketStatus parseInput();
    // Queues a request behind those waiting; the queued request.
    ZVHttpReq* queueRequest(const std::string& method, const std::string& url,
                            const std::map<std::string, std::string>& params,
                            const std::map<std::string, std::string>& headers, const std::vector<char>& body);
    void resumeInput();
    void onRequestTimeout();
    void setState(State s);
    // The answer that ends the connection is out: half-closes and lingers
    // (see above); why is for the log.
    void linger(const char* why);
    void onLingerEnd();
    // Moves to Closing and tells the owner, once; why is for the log.
    void close(const char* why);

    boost::asio::ip::tcp::endpoint m_peer;
    ZVHttpServer& m_server;
    boost::shared_ptr<ZVTcpSock> m_socket;
    boost::shared_ptr<ZVHttpRequestParser> m_parser;
    boost::shared_ptr<ZVHttpServerConnListener> m_listener;
    std::list<boost::shared_ptr<ZVHttpReq> > m_queue;
    boost::shared_ptr<ZVHttpReq> m_current;
    // The unconsumed input in one piece, so each arrival costs only its own
    // bytes however slowly a request trickles in.
    std::string m_input;
    unsigned short m_localPort;
    State m_state;
    // The request queued for the parser's BAD, answered 400 in its turn;
    // only compared, never dereferenced.
    const ZVHttpReq* m_badRequest;
    unsigned int m_badStatus;  // its answer: 400, or 431 for a head past the limit
    // A kept connection's client sent more than a request's limit while an
    // answer was under way: the socket holds the rest back until the next
    // request is read.
    bool m_inputPaused;
    uint64_t m_lingerBytes;    // dropped while lingering
};

class ZVHttpServerConnSocketListener : public ZVTcpSockListener {
public:
    explicit ZVHttpServerConnSocketListener(ZVHttpServerConn& conn) : m_conn(conn) {}
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override
    {
        return m_conn.onSockBytesSent(sent, queued);
    }
    ZVSocketStatus onData(ZVBufChain& chain) override { return m_conn.onSockData(chain); }
    void onClose(ZVBufChain& chain, ZVResult, const std::string&) override { m_conn.onSockClose(chain); }

private:
    ZVHttpServerConn& m_conn;
};

class ZVHttpServerConnParserListener : public ZVHttpRequestParserListener {
public:
    explicit ZVHttpServerConnParserListener(ZVHttpServerConn& conn) : m_conn(conn) {}
    ZVFlow onRequest(const std::string& method, const std::string& url,
                     const std::map<std::string, std::string>& params,
                     const std::map<std::string, std::string>& headers, const std::vector<char>& body) override
    {
        m_conn.onParsedRequest(method, url, params, headers, body);
        // While this answer is under way the parser stops here: the rest of
        // the input, a next request perhaps only begun, is parsed whole by
        // the next request's parser.
        return m_conn.isAnswering() ? ZV_STOP : ZV_GO_ON;
    }
    void onFailure() override { m_conn.onParserFailure(); }

private:
    ZVHttpServerConn& m_conn;
};

// Owned by a request, which a handler may hold past the connection's end:
// it holds the connection weakly, and every slot does nothing once the
// connection has gone.
class ZVHttpServerConnReqListener : public ZVHttpReqListener {
public:
    explicit ZVHttpServerConnReqListener(const boost::shared_ptr<ZVHttpServerConn>& conn) : m_conn(conn) {}
    void onReqDone(bool close) override
    {
        if (boost::shared_ptr<ZVHttpServerConn> c = m_conn.lock())
            c->onReqDone(close);
    }
    void onSendData(const std::vector<char>& bytes) override;
    void onSendData(const boost::shared_ptr<ZVBuf>& buf) override
    {
        if (boost::shared_ptr<ZVHttpServerConn> c = m_conn.lock())
            c->put(buf);
    }
    void onFlushData() override
    {
        if (boost::shared_ptr<ZVHttpServerConn> c = m_conn.lock())
            c->flush();
    }
    unsigned long onDataQueued() override
    {
        boost::shared_ptr<ZVHttpServerConn> c = m_conn.lock();
        return c ? c->queued() : 0;
    }
    boost::shared_ptr<ZVHttpReqListener> clone() const override
    {
        return boost::shared_ptr<ZVHttpReqListener>(new ZVHttpServerConnReqListener(*this));
    }
    void updateLastStreamClose() override
    {
        if (boost::shared_ptr<ZVHttpServerConn> c = m_conn.lock())
            c->updateLastStreamClose();
    }

private:
    boost::weak_ptr<ZVHttpServerConn> m_conn;
};
