#include "ZVSockBase.h"

#include <cstdint>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCloseOnExec.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVTcpSockConnectable.h"

using boost::asio::ip::tcp;

namespace {

// "category:value", as the socket's debug lines show error codes.
std::string codeText(const boost::system::error_code& error)
{
    return std::string(error.category().name()) + ":" + boost::lexical_cast<std::string>(error.value());
}

bool isUnspecified(const tcp::endpoint& ep)
{
    return ep == tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

} // namespace

ZVTcpSockListener::~ZVTcpSockListener() {}

ZVSockBase::ZVSockBase(ZVNetCore& core, const boost::shared_ptr<ZVTcpSockListener>& l)
    : netCore(core),
      resolver(core.getResolver()),
      listener(l),
      connectTimeout(boost::posix_time::seconds(5)),
      resolveConnectTimeout(0, 0, 0),
      readTimeout(0, 0, 0),
      writeTimeout(0, 0, 0),
      readBuf(boost::make_shared<IoBuf>()),
      writeBuf(boost::make_shared<IoBuf>()),
      bytesSent(0),
      bytesReceived(0),
      connQueueId(0),
      bytesToSend(0),
      maxWriteSize(IO_BUF_SIZE),
      readable(true),
      cancelPending(false),
      restartPending(false),
      reading(false),
      writing(false),
      closeWhenFlushed(false),
      startConnectReported(false),
      remoteEndpoint(boost::asio::ip::address_v4::any(), 0),
      localEndpoint(boost::asio::ip::address_v4::any(), 0),
      port(0),
      m_state(State::Idle),
      deliveryStopped(false),
      freshlyBound(false)
{
}

ZVSockBase::~ZVSockBase()
{
    unscheduleAll();
    if (!netCore.isCurrentThread())
        ZVLOG_OBJ_WARN(this, "~ZVSockBase called from the wrong thread. This is an error if we're not shutting down the core");
    if (connQueueId != 0 && netCore.getConnQueue())
        netCore.getConnQueue()->remove(connQueueId);
    ZVLOG_OBJ_DEBUG(this, "killing");
}

bool ZVSockBase::onCoreThread(const char* what) const
{
    if (netCore.isCurrentThread())
        return true;
    ZVLOG_OBJ_ERROR(this, "%s", what);
    return false;
}

void ZVSockBase::arm(boost::posix_time::time_duration& limit)
{
    // Arming again replaces the running limit (the resolution's connect
    // limit is replaced by each connect attempt's).
    netCore.unschedule(&limit, false);
    netCore.sched(ZVKillFlag_guard(killFlag(), boost::bind(&ZVSockBase::onLimit, this)), limit, &limit);
}

void ZVSockBase::onLimit()
{
    close(ZV_ERR_TIMEOUT);
}

void ZVSockBase::disarm(boost::posix_time::time_duration& limit)
{
    netCore.unschedule(&limit, false);
}

void ZVSockBase::unscheduleAll()
{
    netCore.unschedule(this, false);
    netCore.unschedule(&connectTimeout, false);
    netCore.unschedule(&resolveConnectTimeout, false);
    netCore.unschedule(&readTimeout, false);
    netCore.unschedule(&writeTimeout, false);
}

const char* ZVSockBase::stateName(State s)
{
    switch (s) {
    case State::Idle:
        return "idle";
    case State::Resolving:
        return "resolving";
    case State::Connecting:
        return "connecting";
    case State::Handshaking:
        return "handshaking";
    case State::Open:
        return "open";
    case State::Closing:
        return "closing";
    }
    return "?";
}

void ZVSockBase::setState(State next)
{
    if (next == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(next));
    m_state = next;
}

void ZVSockBase::close(ZVResult result, const std::string& text)
{
    // A time-out op, a late completion or a second error must not report a
    // socket whose owner already heard of its end (and may be destroying it).
    if (m_state == State::Closing)
        return;
    setState(State::Closing);
    unscheduleAll();
    if (connQueueId != 0 && netCore.getConnQueue()) {
        netCore.getConnQueue()->remove(connQueueId);
        connQueueId = 0;
    }
    boost::shared_ptr<ZVTcpSockListener> l(listener);
    if (l)
        l->onClose(readChain, result, text);
}

void ZVSockBase::releaseLast(boost::shared_ptr<ZVSockBase>& sock)
{
    // Another holder (an owner the socket was handed to) keeps it working.
    if (!sock || sock.use_count() > 1 || !sock->netCore.isCurrentThread())
        return;
    ZVLOG_OBJ_DEBUG(sock.get(), "released by its owner");
    // Every call out holds its own copy of the listener: dropping ours
    // inside one of them frees nothing under it, and the close that follows
    // tells nobody.
    sock->listener.reset();
    sock->close(ZV_OK);
    // Filed under a tag of its own: the socket's own unschedules must not
    // free it early.
    ZVNetCore& core = sock->netCore;
    void* tag = sock->readBuf.get();
    core.deleteLater(sock, tag);
    sock.reset();
}

void ZVSockBase::queueAttempt(ZVConnQueue::Type type)
{
    void* owner = listener ? listener->getWaitingId() : nullptr;
    ZVLOG_OBJ_DEBUG(this, "queueing connect");
    boost::shared_ptr<ZVConnQueue::Connectable> connectable(new ZVTcpSockConnectable(*this));
    // The queue keeps the callback with the attempt and never calls it; the
    // connectable is what starts the connect.
    boost::function<void(ZVResult)> callback;
    connQueueId = netCore.getConnQueue()->add(owner, connectable, type, callback);
}

void ZVSockBase::connect(const tcp::endpoint& remote, const boost::posix_time::time_duration& timeout,
                         ZVConnQueue::Type type, const tcp::endpoint& local)
{
    onCoreThread();
    connectTimeout = timeout;
    if (!isUnspecified(local)) {
        if (!tcpSocket().is_open())
            tcpSocket().open(tcp::v4());
        ZVSetCloseOnExec(tcpSocket().native_handle());
        boost::system::error_code ec;
        tcpSocket().bind(local, ec);
        if (ec)
            ZV_THROW("could not bind to address", ZV_FAILURE);
        freshlyBound = true;
    }
    if (type == ZVConnQueue::TypeDirect || !netCore.getConnQueue()) {
        localEndpoint = local;
        remoteEndpoint = remote;
        freshlyBound = false;
        doConnect(killFlag(), remote, tcp::resolver::results_type::iterator());
        return;
    }
    localEndpoint = local;
    remoteEndpoint = remote;
    host.clear();
    queueAttempt(type);
}

void ZVSockBase::resolveConnect(const std::string& h, uint16_t p, ZVConnQueue::Type type,
                                const boost::posix_time::time_duration& connTimeout,
                                const boost::posix_time::time_duration& resolveTimeout)
{
    onCoreThread();
    connectTimeout = connTimeout;
    resolveConnectTimeout = resolveTimeout;
    if (netCore.getConnQueue()) {
        host = h;
        port = p;
        localEndpoint = tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
        queueAttempt(type);
        return;
    }
    doResolve(h, p);
}

void ZVSockBase::connectableConnect(const boost::shared_ptr<ZVSockKillFlag>& flag)
{
    ZVLOG_OBJ_DEBUG(this, "starting connect process");
    onCoreThread("connectableConnect called from the wrong thread");
    if (m_state == State::Closing)
        return;
    if (cancelPending) {
        ZVLOG_OBJ_DEBUG(this, "still cancelling previous connect attempt, wait for handler to execute");
        restartPending = true;
        return;
    }
    restartPending = false;
    try {
        // A socket that an earlier (cancelled) attempt used is opened afresh;
        // one that connect() just bound keeps its binding.
        if (!freshlyBound) {
            boost::system::error_code ignored;
            if (tcpSocket().is_open())
                tcpSocket().close(ignored);
            if (host.empty()) {
                tcpSocket().open(tcp::v4());
                ZVSetCloseOnExec(tcpSocket().native_handle());
                if (!isUnspecified(localEndpoint)) {
                    boost::system::error_code ec;
                    tcpSocket().bind(localEndpoint, ec);
                    if (ec) {
                        ZVLOG_OBJ_WARN(this, "Could not bind to address");
                        close(ZV_FAILURE);
                        return;
                    }
                }
            }
        }
        freshlyBound = false;
        if (host.empty())
            doConnect(flag, remoteEndpoint, tcp::resolver::results_type::iterator());
        else
            doResolve(host, port);
    } catch (...) {
        ZVLOG_OBJ_WARN(this, "got exception in ZVTcpSock::localConnect, closing");
        close(ZV_FAILURE);
    }
}

void ZVSockBase::connectableCancel()
{
    if (m_state == State::Closing)
        return;
    if (restartPending) {
        restartPending = false;
        return;
    }
    if (m_state == State::Connecting) {
        // Aborts the connect in flight; its completion then reports nothing.
        cancelPending = true;
        boost::system::error_code ec;
        tcpSocket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            ZVLOG_OBJ_WARN(this, "shutdown failed during cancel, message: %s", ec.message().c_str());
            close(ZV_FAILURE);
        }
    } else if (m_state == State::Resolving) {
        // Nothing is open yet: the resolve completion sees the cancel and
        // starts nothing, so the attempt can wait and start again.
        cancelPending = true;
    }
}

void ZVSockBase::doResolve(const std::string& h, uint16_t p)
{
    onCoreThread();
    ZVLOG_OBJ_DEBUG(this, "resolving, host %s, port %u", h.c_str(), (unsigned int)p);
    boost::shared_ptr<ZVSockKillFlag> flag(killFlag());
    boost::recursive_mutex::scoped_lock lock(flag->mutex);
    if (resolveConnectTimeout > boost::posix_time::time_duration(0, 0, 0))
        arm(resolveConnectTimeout);
    arm(connectTimeout);
    setState(State::Resolving);
    // A dotted address is its own answer: it skips the resolver's thread (a
    // round trip and a look at the machine's interfaces for every tracker
    // announce) and comes back the way a resolve's answer does, later on this
    // thread, so that a cancel or close meanwhile is handled alike. Anything
    // else, short forms of an address included, goes to the resolver.
    boost::system::error_code notDotted;
    const boost::asio::ip::address_v4 dotted = boost::asio::ip::make_address_v4(h, notDotted);
    const std::string service = boost::lexical_cast<std::string>(p);
    if (!notDotted) {
        const tcp::resolver::results_type found =
            tcp::resolver::results_type::create(tcp::endpoint(dotted, p), h, service);
        boost::asio::post(resolver.get_executor(),
                          ZVKillFlag_guard(flag, boost::bind(&ZVSockBase::resolveHandler, this, flag,
                                                             boost::system::error_code(), found)));
        return;
    }
    resolver.async_resolve(tcp::v4(), h, service, tcp::resolver::address_configured,
                           ZVKillFlag_guard(flag, boost::bind(&ZVSockBase::resolveHandler, this, flag,
                                                              boost::asio::placeholders::error,
                                                              boost::asio::placeholders::results)));
}

void ZVSockBase::resolveHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error,
                                tcp::resolver::results_type found)
{
    // An empty list becomes the end iterator the connect steps compare with.
    tcp::resolver::results_type::iterator results =
        found.empty() ? tcp::resolver::results_type::iterator() : found.begin();
    ZVLOG_OBJ_DEBUG(this, "ec %s", codeText(error).c_str());
    if (m_state == State::Closing)
        return;
    onCoreThread();
    if (m_state == State::Resolving)
        setState(State::Idle);
    if (cancelPending) {
        if (m_state == State::Connecting)
            return;
        // The attempt waits in the queue again: its connect limit starts anew
        // when the queue restarts it.
        disarm(connectTimeout);
        cancelPending = false;
        if (restartPending)
            connectableConnect(flag);
        return;
    }
    if (error || results == tcp::resolver::results_type::iterator()) {
        close(ZV_FAILURE);
        return;
    }
    const tcp::endpoint first = results->endpoint();
    ++results;
    doConnect(flag, first, results);
}

void ZVSockBase::doConnect(boost::shared_ptr<ZVSockKillFlag> flag, const tcp::endpoint& endpoint,
                           tcp::resolver::results_type::iterator next)
{
    boost::recursive_mutex::scoped_lock lock(flag->mutex);
    if (m_state == State::Closing)
        return;
    onCoreThread();
    ZVLOG_OBJ_DEBUG(this, "connecting");
    if (!startConnectReported) {
        startConnectReported = true;
        boost::shared_ptr<ZVTcpSockListener> l(listener);
        if (l)
            l->onStartConnect();
        // The owner lets go only through release, which closes us: the
        // state alone says whether to go on.
        if (m_state == State::Closing)
            return;
    }
    if (endpointCheck && !endpointCheck(endpoint)) {
        ZVLOG_OBJ_DEBUG(this, "refused to connect to %s", endpoint.address().to_string().c_str());
        connectNextOrClose(flag, next);
        return;
    }
    arm(connectTimeout);
    setState(State::Connecting);
    try {
        tcpSocket().async_connect(endpoint,
                                  ZVKillFlag_guard(flag, boost::bind(&ZVSockBase::nonVirtualConnectHandler, this, flag,
                                                                     boost::asio::placeholders::error, next)));
        // A socket that was not open yet was opened inside that call, before
        // it returned: marked here, on this thread, with nothing else about
        // the dial changed.
        ZVSetCloseOnExec(tcpSocket().native_handle());
    } catch (const boost::system::system_error& e) {
        ZVLOG_OBJ_WARN(this, "async_connect threw error %s", e.what());
        setState(State::Idle);
        connectNextOrClose(flag, next);
    } catch (...) {
        ZVLOG_OBJ_WARN(this, "asyn_connect threw an error");
        setState(State::Idle);
        connectNextOrClose(flag, next);
    }
}

void ZVSockBase::connectNextOrClose(const boost::shared_ptr<ZVSockKillFlag>& flag, tcp::resolver::results_type::iterator next)
{
    if (next == tcp::resolver::results_type::iterator()) {
        close(ZV_FAILURE);
        return;
    }
    boost::system::error_code ignored;
    tcpSocket().close(ignored);
    const tcp::endpoint ep = next->endpoint();
    ++next;
    doConnect(flag, ep, next);
}

void ZVSockBase::nonVirtualConnectHandler(boost::shared_ptr<ZVSockKillFlag> flag,
                                          const boost::system::error_code& error, tcp::resolver::results_type::iterator next)
{
    ZVLOG_OBJ_DEBUG(this, "ec %s", codeText(error).c_str());
    if (m_state == State::Closing)
        return;
    setState(State::Idle);
    if (!cancelPending) {
        connectHandler(flag, error, next);
        return;
    }
    // A cancelled attempt reports nothing; the queue may have started it again meanwhile.
    if (m_state != State::Resolving) {
        disarm(connectTimeout);
        cancelPending = false;
        if (restartPending)
            connectableConnect(flag);
    }
}

void ZVSockBase::connectHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error,
                                tcp::resolver::results_type::iterator next)
{
    // Only from the guarded connect completion: the socket lives and the
    // connect was not cancelled.
    if (m_state == State::Closing)
        return;
    ZVLOG_OBJ_DEBUG(this, "ec %s", codeText(error).c_str());
    onCoreThread();
    disarm(connectTimeout);
    if (error) {
        connectNextOrClose(flag, next);
        return;
    }
    try {
        remoteEndpoint = tcpSocket().remote_endpoint();
        localEndpoint = tcpSocket().local_endpoint();
        // A request that waits for its answer goes at once, not after the
        // peer's delayed acknowledgement of the one before (40 ms a round).
        boost::system::error_code ignored;
        tcpSocket().set_option(tcp::no_delay(true), ignored);
        disarm(resolveConnectTimeout);
        boost::shared_ptr<ZVTcpSockListener> l(listener);
        if (l)
            l->onConnect();
        if (m_state == State::Closing)
            return;
        if (connQueueId != 0) {
            if (netCore.getConnQueue())
                netCore.getConnQueue()->remove(connQueueId);
            connQueueId = 0;
        }
        performIo();
    } catch (...) {
        ZVLOG_OBJ_WARN(this, "got exception in ZVSockBase::connectHandler, closing");
        close(ZV_FAILURE);
    }
}

void ZVSockBase::performIo()
{
    onCoreThread();
    if (m_state == State::Closing)
        return;
    setState(State::Open);
    try {
        localEndpoint = tcpSocket().local_endpoint();
        remoteEndpoint = tcpSocket().remote_endpoint();
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "remote_endpoint error: %s", e.what());
    }
    doWrite();
    doRead();
}

void ZVSockBase::doRead()
{
    if (reading || m_state == State::Closing || !readable || deliveryStopped)
        return;
    if (readTimeout > boost::posix_time::time_duration(0, 0, 0))
        arm(readTimeout);
    asyncRead();
    reading = true;
}

void ZVSockBase::heldReadHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::shared_ptr<void>&,
                                 const boost::system::error_code& error, size_t n)
{
    readHandler(flag, error, n);
}

void ZVSockBase::heldWriteHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::shared_ptr<void>&,
                                  const boost::system::error_code& error, size_t n)
{
    writeHandler(flag, error, n);
}

// Reached through the kill-flag guard only: the socket lives and the read
// was not cancelled.
void ZVSockBase::readHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error, size_t n)
{
    if (m_state == State::Closing)
        return;
    reading = false;
    if (error) {
        ZVLOG_OBJ_DEBUG(this, "got read error %s, closing", error.message().c_str());
        const bool orderly = error == boost::asio::error::eof || error == boost::asio::error::shut_down;
        close(orderly ? ZV_OK : ZV_FAILURE);
        return;
    }
    takeRead(flag, n);
    bytesReceived += n;
    if (readTimeout > boost::posix_time::time_duration(0, 0, 0))
        disarm(readTimeout);
    if (readable && !deliveryStopped)
        doNextRead();
}

void ZVSockBase::takeRead(const boost::shared_ptr<ZVSockKillFlag>& flag, size_t n)
{
    readChain.put(ZVByteRange(flag->readBuf->data(), static_cast<uint32_t>(n)));
}

void ZVSockBase::doNextRead()
{
    // An owner that lets go of us inside onData closes us through release;
    // we are freed only once this call has returned.
    boost::shared_ptr<ZVTcpSockListener> l(listener);
    const ZVSocketStatus status = l ? l->onData(readChain) : ZV_SOCKET_STOP;
    if (m_state == State::Closing)
        return;
    if (status == ZV_SOCKET_STOP) {
        deliveryStopped = true;
        return;
    }
    doRead();
}

void ZVSockBase::setReadable(bool r)
{
    onCoreThread();
    if (!r) {
        readable = false;
        return;
    }
    if (readable && !deliveryStopped)
        return;
    readable = true;
    deliveryStopped = false;
    if (m_state != State::Open)
        return;
    if (readChain.size() > 0)
        doNextRead();
    else
        doRead();
}

bool ZVSockBase::setReadPlace(const boost::shared_ptr<ZVBuf>&, uint32_t, uint32_t, uint32_t)
{
    return false;
}

ZVSocketStatus ZVSockBase::pushData()
{
    boost::shared_ptr<ZVTcpSockListener> l(listener);
    return l ? l->onData(readChain) : ZV_SOCKET_STOP;
}

void ZVSockBase::put(const boost::shared_ptr<ZVBuf>& buf)
{
    if (buf)
        writeChain.put(ZVByteRange(*buf));
}

void ZVSockBase::putFlush(const ZVByteRange& bytes)
{
    writeChain.put(bytes);
    flush();
}

void ZVSockBase::flush()
{
    onCoreThread();
    bytesToSend = writeChain.size();
    ZVLOG_OBJ_DEBUG(this, "Calling flush, %u bytesToSend", bytesToSend);
    // A write in flight goes on with the new count.
    if (m_state == State::Open)
        doWrite();
}

void ZVSockBase::doWrite()
{
    if (writing || bytesToSend == 0 || m_state == State::Closing)
        return;
    const unsigned long n = bytesToSend < IO_BUF_SIZE ? bytesToSend : IO_BUF_SIZE;
    writeChain.copy(static_cast<uint32_t>(n), writeBuf->data());
    ZVLOG_OBJ_DEBUG(this, "write with %u bytes to send", (unsigned int)n);
    asyncWrite(n);
    writing = true;
    if (writeTimeout > boost::posix_time::time_duration(0, 0, 0))
        arm(writeTimeout);
}

void ZVSockBase::writeHandler(boost::shared_ptr<ZVSockKillFlag>, const boost::system::error_code& error, size_t n)
{
    if (m_state == State::Closing)
        return;
    if (error) {
        ZVLOG_OBJ_DEBUG(this, "write error, error %s", error.message().c_str());
        close(ZV_FAILURE);
        return;
    }
    writing = false;
    ZVLOG_OBJ_DEBUG(this, "write completed, had %u bytes to send, sent %u bytes", bytesToSend, (unsigned int)n);
    // An owner may have taken bytes off the write chain meanwhile.
    const uint32_t sent = static_cast<uint32_t>(n);
    bytesToSend = bytesToSend > sent ? bytesToSend - sent : 0;
    writeChain.consume(sent);
    if (bytesToSend > writeChain.size())
        bytesToSend = writeChain.size();
    if (writeTimeout > boost::posix_time::time_duration(0, 0, 0))
        disarm(writeTimeout);
    bytesSent += n;
    boost::shared_ptr<ZVTcpSockListener> l(listener);
    const ZVSocketStatus status = l ? l->onBytesSent(n, writeChain.size()) : ZV_SOCKET_CONTINUE;
    if (status == ZV_SOCKET_STOP || m_state == State::Closing)
        return;
    if (bytesToSend > 0)
        doWrite();
    else if (closeWhenFlushed && writeChain.size() == 0)
        close(ZV_OK);
}

void ZVSockBase::markDisconnectOnFlush()
{
    onCoreThread();
    if (closeWhenFlushed)
        return;
    closeWhenFlushed = true;
    if (writeChain.size() == 0)
        netCore.sched(ZVKillFlag_guard(killFlag(), boost::bind(&ZVSockBase::onLimit, this)),
                      boost::posix_time::milliseconds(0), this);
}

tcp::resolver::results_type::iterator ZVSockBase::resolve(tcp::resolver& resolver, const std::string& host, uint16_t port)
{
    boost::system::error_code ec;
    const tcp::resolver::results_type results = resolver.resolve(
        tcp::v4(), host, boost::lexical_cast<std::string>(port), tcp::resolver::address_configured, ec);
    if (ec || results.empty()) {
        ZVLOG_DEBUG("Couldn't resolve %s port %d: %s", host.c_str(), (int)port, ec.message().c_str());
        return tcp::resolver::results_type::iterator();
    }
    return results.begin();
}
