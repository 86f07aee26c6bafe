#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVHttpStreamOutListener.h"
#include "ZVHttpTransferStream.h"
#include "ZVSocketStatus.h"
#include "ZVStreamListener.h"

class ZVBuf;
class ZVHttpReqListener;
class ZVHttpStreamServices;
class ZVNetCore;
class ZVStream;
class ZVTorrent;

// One parsed request of the local HTTP server and the ways to answer it:
// a whole answer (respond), a transfer's file bytes (startStream) or a
// relayed stream (sendStream). Handlers read the public fields. A transfer
// stream's answer to a client that keeps its connection (keepAlive) leaves
// the connection open for the next request, so a player fetching range after
// range pays no new connection each time; so does a whole answer to a request
// whose handler asked for it (keepAfterAnswer: the REST calls, which pages
// make by the hundred). Every other answer closes the connection once it has
// been sent.
//
// Lives on the server's net core with its connection, always held by a
// shared pointer. A request ends once (close): its connection hears
// onReqDone then, and nothing is sent for it afterwards. A handler may keep
// the request after its connection has gone: answering it then does nothing. A stream may likewise outlive its
// request in someone else's hands; its adapter holds the request weakly and
// then does nothing.
class ZVHttpReq : public boost::enable_shared_from_this<ZVHttpReq>, private boost::noncopyable {
public:
    typedef ZVHttpTransferStream::StreamType StreamType;

    enum class State {
        Waiting,    // with the handlers: nothing answered yet
        Streaming,  // a transfer stream or a relayed stream answers it
        Answered,   // the whole answer is queued; it ends once the socket has written it
        Closing     // its connection has been told it ended; nothing more goes out
    };

    ZVHttpReq(const std::string& method, const std::string& url, const std::map<std::string, std::string>& params,
              const std::map<std::string, std::string>& headers, const std::vector<char>& body,
              const boost::asio::ip::tcp::endpoint& peer, unsigned long long id,
              boost::shared_ptr<ZVHttpReqListener>& listener);
    ~ZVHttpReq();

    // Whether the query parameter exists, and its value.
    std::pair<bool, std::string> lookupParam(const std::string& name) const;
    // Its value; empty when absent.
    std::string lookupParamStr(const std::string& name) const;

    void respond(unsigned int status, const std::string& contentType, const std::vector<char>& body);
    // The same with the body queued as it is: the caller hands it over and
    // never changes it again.
    void respond(unsigned int status, const std::string& contentType, const boost::shared_ptr<ZVBuf>& body);
    void put(const std::vector<char>& bytes);
    void putFlush(const boost::shared_ptr<ZVBuf>& buf);
    // A stream that cannot be made answers 404, an unknown kind 500.
    void startStream(ZVNetCore& core, const boost::shared_ptr<ZVHttpStreamServices>& services, StreamType type,
                     const std::string& hash, const std::string& key);
    void sendStream(boost::shared_ptr<ZVStream>& stream);
    // The attached transfer stream gave up after its head went out: the
    // stream is released and the connection closed at once.
    void abortStream();
    // The attached transfer stream's transfer stops: the stream lets go of
    // it now, and the request ends with its connection.
    void endStream();

    // Every write completion of the connection's socket while this request
    // is current; ZV_SOCKET_STOP once the request is done and has told its
    // connection (which may then be gone).
    ZVSocketStatus onBytesSent(unsigned int sent, unsigned int queued);
    // A transfer stream is attached and serves torrent (any, for null).
    bool hasStream(ZVTorrent* torrent) const;
    void notifyStream(ZVTorrent& torrent, unsigned int piece);

    // From the relayed stream's adapter.
    void onRelayData(const boost::shared_ptr<ZVBuf>& buf);
    void onRelayClose();

    State state() const { return m_state; }
    static const char* stateName(State s);
    // A whole answer has been given (or the request has ended): a second
    // one would reach a kept connection's client as its next answer.
    bool answered() const { return m_state == State::Answered || m_state == State::Closing; }

    boost::asio::ip::tcp::endpoint peer;
    std::string method;
    std::string url;
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> headers;
    std::vector<char> body;
    boost::shared_ptr<ZVHttpReqListener> listener;
    boost::shared_ptr<ZVHttpTransferStream> streamOut;
    boost::shared_ptr<ZVStream> stream;
    bool closeWhenDone;
    // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "Connection:
    // keep-alive": the client expects the connection to persist. Set by the
    // connection before handlers run.
    bool keepAlive;
    // Set by a handler before it answers: a whole answer (respond) then
    // keeps the connection when the client does, says so in "Connection"
    // and always carries its length.
    bool keepAfterAnswer;
    uint32_t retries;
    unsigned long long id;

private:
    void setState(State s);
    // Moves to Closing and tells the connection, once, whether the
    // connection ends (closeWhenDone); why is for the log. The connection
    // may let go of us inside that call: callers hold a reference.
    void close(const char* why);

    State m_state;
};

// Between an attached transfer stream and its request (which owns the
// stream, which owns this adapter) and the owner's services.
class ZVHttpReqStreamOutListener : public ZVHttpStreamOutListener {
public:
    ZVHttpReqStreamOutListener(const boost::shared_ptr<ZVHttpReq>& req,
                               const boost::shared_ptr<ZVHttpStreamServices>& services, bool keepConnection = false)
        : m_req(req), m_services(services), m_keep(keepConnection), m_headOnly(req->method == "HEAD")
    {
    }
    ZVTorrent* onTorrentLookup(const ZVTorrentHash& hash) override;
    void onAssignTorrent(ZVHttpTransferStream* stream, ZVTorrent* torrent) override;
    void onClosing(ZVHttpTransferStream& stream, ZVTorrent* torrent) override;
    void onRespond(unsigned int status, const std::string& contentType, const std::vector<char>& body) override
    {
        if (boost::shared_ptr<ZVHttpReq> req = m_req.lock())
            req->respond(status, contentType, body);
    }
    void onPutFlush(const boost::shared_ptr<ZVBuf>& buf) override
    {
        if (boost::shared_ptr<ZVHttpReq> req = m_req.lock())
            req->putFlush(buf);
    }
    void onPut(const std::vector<char>& bytes) override
    {
        if (boost::shared_ptr<ZVHttpReq> req = m_req.lock())
            req->put(bytes);
    }
    void onAbort() override
    {
        if (boost::shared_ptr<ZVHttpReq> req = m_req.lock())
            req->abortStream();
    }
    bool keepsConnection() const override { return m_keep; }
    bool headOnly() const override { return m_headOnly; }
    using ZVHttpStreamOutListener::onPutFlush;

private:
    boost::weak_ptr<ZVHttpReq> m_req;
    boost::shared_ptr<ZVHttpStreamServices> m_services;
    // Fixed when the stream is made: the stream may read them on another
    // thread than the one that made it.
    const bool m_keep;
    const bool m_headOnly;
};

// Between a relayed stream and its request (which owns the stream).
class ZVHttpReqStreamListener : public ZVStreamListener {
public:
    explicit ZVHttpReqStreamListener(const boost::shared_ptr<ZVHttpReq>& req) : m_req(req) {}
    void onSendData(const boost::shared_ptr<ZVBuf>& data) override
    {
        if (boost::shared_ptr<ZVHttpReq> req = m_req.lock())
            req->onRelayData(data);
    }
    // The relay asks nothing back here: the request's write completions
    // already report what is queued (notifyBytesSent).
    void onDataQueued() override {}
    void onClose() override
    {
        if (boost::shared_ptr<ZVHttpReq> req = m_req.lock())
            req->onRelayClose();
    }

private:
    boost::weak_ptr<ZVHttpReq> m_req;
};
