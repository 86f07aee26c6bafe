#include "ZVHttpServerConn.h"

#include <algorithm>
#include <cctype>

#include <boost/bind/bind.hpp>

#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVHttpServerConnListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVTcpSock.h"
#include "ZVUtil.h"

namespace {

std::string lowerCase(const std::string& s)
{
    std::string out(s);
    for (std::string::iterator it = out.begin(); it != out.end(); ++it)
        *it = static_cast<char>(std::tolower(static_cast<unsigned char>(*it)));
    return out;
}

// Whether a comma-separated "Connection" value holds the token.
bool hasToken(const std::string& value, const char* token)
{
    const std::string v = lowerCase(value);
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = v.find(',', start);
        const std::string::size_type end = comma == std::string::npos ? v.size() : comma;
        const std::string::size_type a = v.find_first_not_of(" \t", start);
        if (a != std::string::npos && a < end) {
            const std::string::size_type b = v.find_last_not_of(" \t", end - 1);
            if (v.compare(a, b - a + 1, token) == 0)
                return true;
        }
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

} // namespace

void ZVHttpServerConnReqListener::onSendData(const std::vector<char>& bytes)
{
    if (bytes.empty())
        return;
    if (boost::shared_ptr<ZVHttpServerConn> c = m_conn.lock())
        c->put(ZVByteRange(bytes));
}

ZVHttpServerConn::ZVHttpServerConn(ZVHttpServer& server, const boost::shared_ptr<ZVTcpSock>& socket,
                                   const boost::shared_ptr<ZVHttpServerConnListener>& listener)
    : m_peer(socket->remoteEndpoint),
      m_server(server),
      m_socket(socket),
      m_listener(listener),
      m_localPort(socket->localEndpoint.port()),
      m_state(State::AwaitingRequest),
      m_badRequest(nullptr),
      m_badStatus(400),
      m_inputPaused(false),
      m_lingerBytes(0)
{
    m_socket->listener.reset(new ZVHttpServerConnSocketListener(*this));
    // Stream answers are bulk data to a local player: large gathered writes
    // cost a fraction of the system calls and completions of 8 KiB ones.
    m_socket->maxWriteSize = m_server.writeSize();
    boost::shared_ptr<ZVHttpRequestParserListener> pl(new ZVHttpServerConnParserListener(*this));
    m_parser.reset(new ZVHttpRequestParser(pl));
    // The op dies with us (unscheduled in the destructor), so it may hold `this`.
    m_server.getNetCore().sched(boost::bind(&ZVHttpServerConn::onRequestTimeout, this), m_server.requestTimeoutMs(),
                                this);
}

ZVHttpServerConn::~ZVHttpServerConn()
{
    ZVLOG_OBJ_DEBUG(this, "Destroying ZVHttpServerConn");
    m_server.getNetCore().unschedule(this, false);
    // Requests may outlive us in a handler's hands; the socket goes with us.
    m_queue.clear();
    m_current.reset();
    // The server drops us from inside the socket's own report.
    ZVSockBase::release(m_socket);
}

bool ZVHttpServerConn::isLocalHost(const std::string& host, unsigned short port)
{
    const std::string p = ":" + std::to_string(port);
    const std::string h = lowerCase(host);
    return h == "127.0.0.1" + p || h == "localhost" + p;
}

void ZVHttpServerConn::processReqs()
{
    if (m_current || m_queue.empty())
        return;
    m_current = m_queue.front();
    m_queue.pop_front();
    if (m_current.get() == m_badRequest) {
        m_current->respond(m_badStatus, "text/plain", std::vector<char>());
        return;
    }
    std::map<std::string, std::string>::const_iterator host = m_current->headers.find("Host");
    if (host == m_current->headers.end() || !isLocalHost(host->second, m_localPort)) {
        ZVLOG_OBJ_WARN(this, "refusing a request for host \"%s\"",
                       host == m_current->headers.end() ? "" : host->second.c_str());
        m_current->respond(403, "text/plain", ZVUtil_makeVector("ZVHttpServer: request for another host"));
        return;
    }
    boost::shared_ptr<ZVHttpServerConnListener> l(m_listener);
    l->onRequest(m_current);
}

unsigned long long ZVHttpServerConn::getCurrentReqId() const
{
    return m_current ? m_current->id : 0;
}

void ZVHttpServerConn::sendHttpResponse(unsigned int status, const std::string& contentType,
                                        const std::vector<char>& body)
{
    // An answer already given stands: a second one for its id would reach
    // the client as the answer to its next request on a kept connection.
    if (m_current && !m_current->answered())
        m_current->respond(status, contentType, body);
}

void ZVHttpServerConn::sendHttpStream(const std::string& hash, const std::string& key)
{
    if (m_current) {
        boost::shared_ptr<ZVHttpServerConnListener> l(m_listener);
        l->onSendHttpStream(m_current.get(), hash, key);
    }
}

void ZVHttpServerConn::sendStream(boost::shared_ptr<ZVStream>& stream)
{
    if (m_current)
        m_current->sendStream(stream);
}

bool ZVHttpServerConn::hasStream(ZVTorrent* torrent) const
{
    return m_current && m_current->hasStream(torrent);
}

void ZVHttpServerConn::notifyStream(ZVTorrent& torrent, unsigned int piece)
{
    if (m_current)
        m_current->notifyStream(torrent, piece);
}

void ZVHttpServerConn::closeForTransfer()
{
    if (m_current) {
        // Its end reaches onReqDone, which closes us and lets it go.
        const boost::shared_ptr<ZVHttpReq> current(m_current);
        current->endStream();
    }
    close("its transfer stops");
}

void ZVHttpServerConn::put(const ZVByteRange& bytes)
{
    m_socket->writeChain.put(bytes);
}

void ZVHttpServerConn::put(const boost::shared_ptr<ZVBuf>& buf)
{
    // Shared, not copied: what reaches here (stream reads, relayed buffers)
    // is handed over and never changed afterwards.
    if (buf && buf->length > 0)
        m_socket->writeChain.add(buf);
}

void ZVHttpServerConn::flush()
{
    m_socket->flush();
}

unsigned long ZVHttpServerConn::queued() const
{
    return m_socket->writeChain.size();
}

ZVSocketStatus ZVHttpServerConn::onSockData(ZVBufChain& chain)
{
    if (chain.size() == 0)
        return ZV_SOCKET_CONTINUE;
    if (m_state == State::Lingering) {
        m_lingerBytes += chain.size();
        chain.consume(chain.size());
        if (m_lingerBytes < LINGER_BYTES)
            return ZV_SOCKET_CONTINUE;
        close("the client sent too much after the answer");
        return ZV_SOCKET_STOP;
    }
    if (m_state == State::Refusing || m_state == State::Closing) {
        chain.consume(chain.size());
        return ZV_SOCKET_STOP;
    }
    const uint32_t n = chain.size();
    if (m_current) {
        // Served one at a time. A client that keeps its connection may send
        // (pipeline) its next requests before this answer has gone: they
        // wait. Once a request's limit of them waits, the rest stays with
        // the socket, whose delivery pauses until the answer is out, so a
        // client that sends faster than we answer loses nothing. Otherwise
        // this answer closes the connection and what the client sends is
        // dropped; reading goes on, so that a client who gives up is
        // noticed at once.
        if (m_current->keepAlive) {
            if (m_input.size() >= ZVHttpRequestParser::MAX_INPUT_BYTES) {
                m_inputPaused = true;
                return ZV_SOCKET_STOP;
            }
            const std::string::size_type before = m_input.size();
            m_input.resize(before + n);
            chain.copy(n, &m_input[before]);
        }
        chain.consume(n);
        return ZV_SOCKET_CONTINUE;
    }
    // Bounded by the parse: a request that cannot end within its limit is
    // refused there, so what waits here stays within one limit and a read.
    const std::string::size_type before = m_input.size();
    m_input.resize(before + n);
    chain.copy(n, &m_input[before]);
    chain.consume(n);
    return parseInput();
}

ZVSocketStatus ZVHttpServerConn::parseInput()
{
    // The handlers the parse reaches may end the connection; the server
    // lets go of it later (deleteLater), so it lives through the parse.
    unsigned long consumed = 0;
    // Pipelined requests may have piled up beyond one request's limit: the
    // parser sees at most that much, and the first request must fit in it.
    const uint32_t room = ZVHttpRequestParser::MAX_INPUT_BYTES - std::min(m_parser->consumedTotal(),
                                                                          ZVHttpRequestParser::MAX_INPUT_BYTES);
    const uint32_t offered = static_cast<uint32_t>(std::min<std::string::size_type>(m_input.size(), room));
    const ZVParseResult result = m_parser->streamParse(ZVByteRange(m_input.data(), offered), &consumed);
    if (m_state == State::Closing)
        return ZV_SOCKET_STOP;
    m_input.erase(0, consumed);
    unsigned int refusal = 400;
    if (result == ZV_PARSE_MORE && !m_current && m_queue.empty() &&
        static_cast<uint64_t>(m_parser->consumedTotal()) + m_input.size() >= ZVHttpRequestParser::MAX_INPUT_BYTES) {
        // The request being read has used up its limit and still wants
        // more: refused now, not when the client gives up or the time-out
        // comes, and nothing more of it is buffered.
        refusal = m_parser->inHeaders() ? 431 : 400;
        ZVLOG_OBJ_DEBUG(this, "request past %u bytes, answering %u", ZVHttpRequestParser::MAX_INPUT_BYTES, refusal);
    } else if (result == ZV_PARSE_BAD) {
        ZVLOG_OBJ_DEBUG(this, "malformed request (%s), answering 400", ZVParseReason_name(m_parser->badReason()));
    } else {
        return ZV_SOCKET_CONTINUE;
    }
    {
        // Nothing the client sends now is read; the 400 is answered after
        // the requests before it, in their order.
        m_input.clear();
        m_input.shrink_to_fit();
        const std::map<std::string, std::string> none;
        m_badStatus = refusal;
        m_badRequest = queueRequest(std::string(), std::string(), none, none, std::vector<char>());
        setState(State::Refusing);
        processReqs();
        return ZV_SOCKET_STOP;
    }
}

ZVSocketStatus ZVHttpServerConn::onSockBytesSent(unsigned long sent, unsigned long queuedBytes)
{
    if (!m_current)
        return ZV_SOCKET_CONTINUE;
    boost::shared_ptr<ZVHttpReq> current(m_current);
    return current->onBytesSent(static_cast<unsigned int>(sent), static_cast<unsigned int>(queuedBytes));
}

void ZVHttpServerConn::onSockClose(ZVBufChain& chain)
{
    ZVLOG_OBJ_DEBUG(this, "Got onClose, numBytes %d", (int)chain.size());
    m_current.reset();
    close("the socket closed");
}

void ZVHttpServerConn::onParsedRequest(const std::string& method, const std::string& url,
                                       const std::map<std::string, std::string>& params,
                                       const std::map<std::string, std::string>& headers,
                                       const std::vector<char>& body)
{
    (void)queueRequest(method, url, params, headers, body);
    processReqs();
}

ZVHttpReq* ZVHttpServerConn::queueRequest(const std::string& method, const std::string& url,
                                          const std::map<std::string, std::string>& params,
                                          const std::map<std::string, std::string>& headers,
                                          const std::vector<char>& body)
{
    if (m_state == State::AwaitingRequest) {
        setState(State::Serving);
        m_server.getNetCore().unschedule(this, false);
    }
    const unsigned long long id = m_server.nextRequestId();
    boost::shared_ptr<ZVHttpReqListener> rl(new ZVHttpServerConnReqListener(shared_from_this()));
    boost::shared_ptr<ZVHttpReq> req(new ZVHttpReq(method, url, params, headers, body, m_peer, id, rl));
    // The parser gives header names one canonical case.
    const std::string connection = ZVUtil_sdLookup(headers, "Connection");
    req->keepAlive = m_parser->isHttp11() ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
    m_queue.push_back(req);
    return req.get();
}

void ZVHttpServerConn::onParserFailure()
{
    close("the parser failed");
}

void ZVHttpServerConn::onReqDone(bool closeConn)
{
    m_current.reset();
    if (m_state == State::Closing)
        return;
    if (closeConn) {
        linger("the answer ends the connection");
        return;
    }
    if (!m_queue.empty()) {
        processReqs();
        return;
    }
    // The connection persists: the next request gets a limit of its own
    // and, like the first, a time to arrive in. What came meanwhile is
    // parsed from a posted step, outside the write completion that got us
    // here.
    boost::shared_ptr<ZVHttpRequestParserListener> pl(new ZVHttpServerConnParserListener(*this));
    m_parser.reset(new ZVHttpRequestParser(pl));
    setState(State::AwaitingRequest);
    ZVNetCore& core = m_server.getNetCore();
    core.sched(boost::bind(&ZVHttpServerConn::onRequestTimeout, this), m_server.requestTimeoutMs(), this);
    if (!m_input.empty() || m_inputPaused)
        core.sched(boost::bind(&ZVHttpServerConn::resumeInput, this), 0, this);
}

void ZVHttpServerConn::resumeInput()
{
    if (m_current || m_state == State::Refusing || m_state == State::Lingering || m_state == State::Closing)
        return;
    if (m_inputPaused) {
        // What the socket held back reaches onSockData, which parses it
        // behind what already waits here.
        m_inputPaused = false;
        m_socket->setReadable(true);
        return;
    }
    if (!m_input.empty())
        parseInput();
}

void ZVHttpServerConn::updateLastStreamClose()
{
    boost::shared_ptr<ZVHttpServerConnListener> l(m_listener);
    l->updateLastStreamClose();
}

void ZVHttpServerConn::onRequestTimeout()
{
    ZVLOG_OBJ_INFO(this, "no complete request within %u ms, closing", m_server.requestTimeoutMs());
    close("no complete request in time");
}

const char* ZVHttpServerConn::stateName(State s)
{
    switch (s) {
    case State::AwaitingRequest:
        return "awaiting request";
    case State::Serving:
        return "serving";
    case State::Refusing:
        return "refusing";
    case State::Lingering:
        return "lingering";
    case State::Closing:
        return "closing";
    }
    return "?";
}

void ZVHttpServerConn::setState(State s)
{
    if (s == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(s));
    m_state = s;
}

void ZVHttpServerConn::linger(const char* why)
{
    if (m_state == State::Lingering || m_state == State::Closing)
        return;
    ZVLOG_OBJ_DEBUG(this, "lingering: %s", why);
    setState(State::Lingering);
    m_input.clear();
    m_input.shrink_to_fit();
    ZVNetCore& core = m_server.getNetCore();
    core.unschedule(this, false);
    // Every byte of the answer has been written (its request ends only
    // then), so the FIN goes after it.
    boost::system::error_code ec;
    m_socket->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        close("the client is gone");
        return;
    }
    // The op dies with us (unscheduled in the destructor), so it may hold `this`.
    core.sched(boost::bind(&ZVHttpServerConn::onLingerEnd, this), LINGER_MS, this);
    // A refusal stopped reading; what waits is dropped from now on.
    m_inputPaused = false;
    m_socket->setReadable(true);
}

void ZVHttpServerConn::onLingerEnd()
{
    ZVLOG_OBJ_DEBUG(this, "the client still had not closed after %u ms (%llu bytes dropped)", LINGER_MS,
                    static_cast<unsigned long long>(m_lingerBytes));
    close("lingered long enough");
}

void ZVHttpServerConn::close(const char* why)
{
    if (m_state == State::Closing)
        return;
    ZVLOG_OBJ_DEBUG(this, "closing: %s", why);
    setState(State::Closing);
    // Nothing more runs on its own: a request time-out or a posted resume.
    m_server.getNetCore().unschedule(this, false);
    // The owner lets go of us once its call has returned (deleteLater).
    boost::shared_ptr<ZVHttpServerConnListener> l(m_listener);
    l->onClose(*this);
}
