#include "ZVHttpReq.h"

#include <cstring>
#include <exception>

#include "ZVBuf.h"
#include "ZVHttpReqListener.h"
#include "ZVHttpStreamServices.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVStream.h"
#include "ZVUtil.h"

ZVHttpTransferStream::~ZVHttpTransferStream() {}
ZVHttpStreamServices::~ZVHttpStreamServices() {}
ZVHttpReqListener::~ZVHttpReqListener() {}
ZVHttpStreamOutListener::~ZVHttpStreamOutListener() {}

void ZVHttpStreamOutListener::onPutFlush(const char* text)
{
    boost::shared_ptr<ZVBuf> buf(text ? new ZVBuf(text, std::strlen(text)) : new ZVBuf());
    onPutFlush(buf);
}

void ZVHttpStreamOutListener::onPutFlush(const std::vector<char>& bytes)
{
    boost::shared_ptr<ZVBuf> buf(bytes.empty() ? new ZVBuf() : new ZVBuf(bytes.data(), bytes.size()));
    onPutFlush(buf);
}

ZVTorrent* ZVHttpReqStreamOutListener::onTorrentLookup(const ZVTorrentHash& hash)
{
    return m_services->onTorrentLookup(hash);
}

void ZVHttpReqStreamOutListener::onAssignTorrent(ZVHttpTransferStream* stream, ZVTorrent* torrent)
{
    m_services->onAssignTorrent(stream, torrent);
}

void ZVHttpReqStreamOutListener::onClosing(ZVHttpTransferStream& stream, ZVTorrent* torrent)
{
    m_services->onClosingStream(stream, torrent);
}

ZVHttpReq::ZVHttpReq(const std::string& m, const std::string& u, const std::map<std::string, std::string>& p,
                     const std::map<std::string, std::string>& h, const std::vector<char>& b,
                     const boost::asio::ip::tcp::endpoint& peerEndpoint, unsigned long long requestId,
                     boost::shared_ptr<ZVHttpReqListener>& l)
    : peer(peerEndpoint),
      method(m),
      url(u),
      params(p),
      headers(h),
      body(b),
      listener(l),
      closeWhenDone(true),
      keepAlive(false),
      keepAfterAnswer(false),
      retries(0),
      id(requestId),
      m_state(State::Waiting)
{
    // The URL stays out: its query may carry a token or a stream key.
    ZVLOG_OBJ_DEBUG(this, "created, request %llu %s", id, method.c_str());
}

ZVHttpReq::~ZVHttpReq()
{
    ZVLOG_OBJ_DEBUG(this, "destroyed, request %llu", id);
    if (streamOut && listener)
        listener->updateLastStreamClose();
}

std::pair<bool, std::string> ZVHttpReq::lookupParam(const std::string& name) const
{
    std::map<std::string, std::string>::const_iterator it = params.find(name);
    if (it == params.end())
        return std::make_pair(false, std::string());
    return std::make_pair(true, it->second);
}

std::string ZVHttpReq::lookupParamStr(const std::string& name) const
{
    return lookupParam(name).second;
}

void ZVHttpReq::respond(unsigned int status, const std::string& contentType, const std::vector<char>& responseBody)
{
    // The body may belong to the stream that is answering (its error text),
    // which goes inside respond: it is taken into a buffer of its own first.
    boost::shared_ptr<ZVBuf> buf(responseBody.empty() ? new ZVBuf()
                                                      : new ZVBuf(responseBody.data(), responseBody.size()));
    respond(status, contentType, buf);
}

void ZVHttpReq::respond(unsigned int status, const std::string& contentType, const boost::shared_ptr<ZVBuf>& body)
{
    // Released here: a stream that is the caller touches nothing of itself
    // afterwards.
    streamOut.reset();
    if (m_state == State::Closing)
        return;   // ended: the connection may be serving the next request
    const bool keep = keepAlive && keepAfterAnswer;
    closeWhenDone = !keep;
    setState(State::Answered);
    const uint32_t length = body ? body->length : 0;
    // The head in one buffer; the body is queued as it is, never copied:
    // a status document runs to megabytes.
    std::vector<char> head = ZVHttpUtil_formatStatusLine(status);
    std::map<std::string, std::string> h;
    h["Cache-Control"] = "max-age=0";
    h["Connection"] = keep ? "keep-alive" : "close";
    h["Content-Type"] = contentType;
    // A script answer (JSONP) must never be taken for another type.
    if (contentType == "text/javascript")
        h["X-Content-Type-Options"] = "nosniff";
    const std::vector<char> fields = ZVHttpUtil_formatHeaders(h);
    // On a kept connection the length is the answer's only end.
    std::string tail =
        length > 0 || keep ? "Content-Length: " + std::to_string(length) + "\r\n" : std::string();
    tail += "\r\n";
    head.insert(head.end(), fields.begin(), fields.end());
    head.insert(head.end(), tail.begin(), tail.end());
    listener->onSendData(head);
    // A HEAD gets the head a GET would, length included, and nothing after it.
    if (length > 0 && method != "HEAD")
        listener->onSendData(body);
    listener->onFlushData();
}

void ZVHttpReq::put(const std::vector<char>& bytes)
{
    if (m_state != State::Closing)
        listener->onSendData(bytes);
}

void ZVHttpReq::putFlush(const boost::shared_ptr<ZVBuf>& buf)
{
    if (m_state == State::Closing)
        return;
    listener->onSendData(buf);
    listener->onFlushData();
}

void ZVHttpReq::startStream(ZVNetCore& core, const boost::shared_ptr<ZVHttpStreamServices>& services,
                            StreamType type, const std::string& hash, const std::string& key)
{
    if (type != ZVHttpTransferStream::ZV_STREAM_FILE && type != ZVHttpTransferStream::ZV_STREAM_FLV) {
        // A handler asked for a kind of answer that does not exist; the
        // client hears of it rather than waiting for nothing.
        ZVLOG_OBJ_ERROR(this, "unknown stream type %d", (int)type);
        respond(500, "text/plain", ZVUtil_makeVector("ZVHttpReq: unknown stream type"));
        return;
    }
    // Only the file stream keeps the connection: its answers carry their
    // length, and players come back for the next range.
    const bool keep = keepAlive && type == ZVHttpTransferStream::ZV_STREAM_FILE;
    boost::shared_ptr<ZVHttpStreamOutListener> adapter(new ZVHttpReqStreamOutListener(shared_from_this(), services, keep));
    boost::shared_ptr<ZVHttpTransferStream> created;
    try {
        created = services->createStream(type, url, params, headers, core, adapter, hash, key);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "%s", e.toStr().c_str());
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "stream not made: %s", e.what());
    }
    if (!created) {
        respond(404, "text/plain", ZVUtil_makeVector("ZVHttpStreamOut: bad request"));
        return;
    }
    streamOut = created;
    closeWhenDone = !keep;
    // The stream may have answered inside its creation already.
    if (m_state == State::Waiting)
        setState(State::Streaming);
}

void ZVHttpReq::sendStream(boost::shared_ptr<ZVStream>& s)
{
    stream = s;
    boost::shared_ptr<ZVStreamListener> adapter(new ZVHttpReqStreamListener(shared_from_this()));
    stream->registerListener(adapter);
    closeWhenDone = true;
    if (m_state == State::Waiting)
        setState(State::Streaming);
    stream->start(headers);
}

void ZVHttpReq::abortStream()
{
    // The stream is the caller: it is released here and touches nothing of
    // itself afterwards.
    streamOut.reset();
    listener->updateLastStreamClose();
    closeWhenDone = true;
    close("the stream gave up");
}

void ZVHttpReq::endStream()
{
    // Not inside the stream's own calls: it goes here, and tells its
    // transfer before the transfer stops.
    streamOut.reset();
    closeWhenDone = true;
    close("its transfer stops");
}

void ZVHttpReq::onRelayData(const boost::shared_ptr<ZVBuf>& buf)
{
    if (m_state == State::Closing)
        return;
    listener->onSendData(buf);
    listener->onFlushData();
}

void ZVHttpReq::onRelayClose()
{
    ZVLOG_OBJ_DEBUG(this, "Closing ProxyStream");
    // Released after the call that brought us here has returned into it.
    boost::shared_ptr<ZVStream> ending;
    ending.swap(stream);
    closeWhenDone = true;
    close("the relayed stream closed");
}

ZVSocketStatus ZVHttpReq::onBytesSent(unsigned int, unsigned int queued)
{
    if (m_state == State::Closing)
        return closeWhenDone && queued == 0 ? ZV_SOCKET_STOP : ZV_SOCKET_CONTINUE;
    if (streamOut) {
        if (streamOut->onBytesSent(queued))
            setState(State::Answered);
    } else if (stream) {
        if (stream->notifyBytesSent(queued) == ZVStream::ZV_STREAM_ENDED)
            setState(State::Answered);
    }
    if (m_state != State::Answered || queued != 0)
        return ZV_SOCKET_CONTINUE;
    const bool closeConn = closeWhenDone;
    close("the answer has been sent");
    return closeConn ? ZV_SOCKET_STOP : ZV_SOCKET_CONTINUE;
}

const char* ZVHttpReq::stateName(State s)
{
    switch (s) {
    case State::Waiting:
        return "waiting";
    case State::Streaming:
        return "streaming";
    case State::Answered:
        return "answered";
    case State::Closing:
        return "closing";
    }
    return "?";
}

void ZVHttpReq::setState(State s)
{
    if (s == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(s));
    m_state = s;
}

void ZVHttpReq::close(const char* why)
{
    if (m_state == State::Closing)
        return;
    ZVLOG_OBJ_DEBUG(this, "closing: %s", why);
    setState(State::Closing);
    boost::shared_ptr<ZVHttpReqListener> l(listener);
    l->onReqDone(closeWhenDone);
}

bool ZVHttpReq::hasStream(ZVTorrent* torrent) const
{
    return streamOut && (!torrent || streamOut->getTorrent() == torrent);
}

void ZVHttpReq::notifyStream(ZVTorrent& torrent, unsigned int piece)
{
    if (streamOut && streamOut->getTorrent() == &torrent)
        streamOut->notifyPieceSaved(piece);
}
