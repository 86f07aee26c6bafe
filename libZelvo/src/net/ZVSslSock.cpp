/*
 * Runs a client TLS connection over a TCP socket and checks the peer's certificate against the
 * name asked for. A successful connect reaches connectHandler, which either starts the handshake
 * or opens the socket as plain TCP until handshake() is called. Reads and writes use the raw
 * socket before the handshake starts, are put off while it runs, and go through the TLS stream
 * once onHandshake has succeeded. The kill flag shares ownership of buffers, socket, context and
 * stream, so operations under way can outlive the object.
 */
#include "ZVSslSock.h"

#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ZVCertDb.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

using boost::asio::ip::tcp;

ZVSslSock::ZVSslSockKillFlag::ZVSslSockKillFlag(const boost::shared_ptr<IoBuf>& r, const boost::shared_ptr<IoBuf>& w,
                                                const boost::shared_ptr<tcp::socket>& s,
                                                const boost::shared_ptr<boost::asio::ssl::context>& c,
                                                const boost::shared_ptr<Stream>& st)
    : ZVSockKillFlag(r, w), socket(s), context(c), stream(st)
{
}

// Runs when the last holder lets go, which may be a completion handler long after the ZVSslSock
// itself.
ZVSslSock::ZVSslSockKillFlag::~ZVSslSockKillFlag()
{
    set();
    ZVLOG_OBJ_DEBUG(this, "Deleting killflag for %08x", ZVLog_ptrId(socket.get()));
    // The stream refers to the socket and uses the context: it goes first.
    stream.reset();
    context.reset();
    socket.reset();
}

ZVSslSock::ZVSslSock(ZVNetCore& core, const boost::shared_ptr<ZVTcpSockListener>& l, DelayHandshake delay)
    : ZVSockBase(core, l),
      socket(new tcp::socket(core.getIoContext())),
      context(new boost::asio::ssl::context(boost::asio::ssl::context::sslv23)),
      delayHandshake(delay),
      handshakeStarted(false),
      handshakeDone(false),
      m_readDeferred(false),
      m_writeDeferred(0)
{
    // The library's named workarounds for broken peers; the raw bit mask
    // older releases took as "all of them" switches on unrelated behaviour
    // (legacy renegotiation, a cut connection read as a clean close) today.
    context->set_options(boost::asio::ssl::context::default_workarounds);
    context->load_verify_file(g_certFileName);
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    // The stream takes its options and verify mode from the context at creation, so both must be
    // set before this line.
    stream.reset(new Stream(*socket, *context));
    // Comes last because it copies the shared pointers: made before the stream, it would hold an
    // empty one.
    m_killFlag.reset(new ZVSslSockKillFlag(readBuf, writeBuf, socket, context, stream));
}

ZVSslSock::~ZVSslSock()
{
    unscheduleAll();
    // Set before the shutdown or close below, so that handlers ended by it find the flag set.
    m_killFlag->set();
    // Only a finished handshake leaves a session that can send a close notification.
    if (handshakeDone) {
        // The flag keeps socket, context and stream alive until the close
        // notification has gone out; the TCP socket closes with the flag.
        stream->async_shutdown(boost::bind(&ZVSslSock::shutdownThunk, ZVLog_ptrId(this), m_killFlag,
                                           boost::asio::placeholders::error));
    } else {
        boost::system::error_code ec;
        socket->close(ec);
        if (ec)
            ZVLOG_OBJ_WARN(this, "got error closing lowest_layer socket");
    }
}

// Static and given the id as a plain number, because the socket object is gone by the time this
// runs.
void ZVSslSock::shutdownThunk(unsigned int sockId, boost::shared_ptr<ZVSockKillFlag>,
                              const boost::system::error_code& error)
{
    if (error)
        ZVLOG_DEBUG("got error %s on ZVSslSock async shutdown of sock %x", error.message().c_str(), sockId);
}

std::string ZVSslSock::serverName() const
{
    // An explicit name wins over the host being resolved; with neither, the connected address is
    // used, so remoteEndpoint must be set before the handshake.
    if (!m_serverName.empty())
        return m_serverName;
    if (!host.empty())
        return host;
    return remoteEndpoint.address().to_string();
}

void ZVSslSock::handshake()
{
    ZVLOG_OBJ_DEBUG(this, "starting handshake on sock %x", ZVLog_ptrId(stream.get()));
    // From here on asyncRead and asyncWrite leave the raw socket alone, whose bytes now belong to
    // the handshake.
    handshakeStarted = true;
    // On demand the handshake runs inside an open socket, which stays open.
    if (m_state == State::Idle || m_state == State::Connecting)
        setState(State::Handshaking);
    SSL* ssl = stream->native_handle();
    const std::string name = serverName();
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(name, notAddress);
    // The parse serves as a test: numeric address text parses and is matched as an IP, while
    // "localhost" fails to parse and is sent as the server name and matched as a host name. Server
    // name indication does not allow literal addresses.
    if (!notAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        // A wildcard must then cover a whole label: "*.test" can match, "w*.test" cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.c_str());
    }
    stream->async_handshake(boost::asio::ssl::stream_base::client,
                            ZVKillFlag_guard(m_killFlag, boost::bind(&ZVSslSock::onHandshake, this, m_killFlag,
                                                                     boost::asio::placeholders::error)));
}

void ZVSslSock::onHandshake(const boost::shared_ptr<ZVSockKillFlag>&, const boost::system::error_code& error)
{
    if (m_state == State::Closing)
        return;
    if (error) {
        std::string text = error.message();
        // The handshake error alone is generic; the verify result adds why the certificate was
        // refused.
        const long verify = SSL_get_verify_result(stream->native_handle());
        if (verify != X509_V_OK) {
            text += ": ";
            text += X509_verify_cert_error_string(verify);
        }
        ZVLOG_OBJ_INFO(this, "%s", text.c_str());
        close(ZV_CERT_FAILED, text);
        return;
    }
    // Set before the deferred operations start, so that later reads and writes go straight to the
    // stream.
    handshakeDone = true;
    ZVLOG_OBJ_DEBUG(this, "SSL handshake completed, starting reads, %d bytes to send", (int)bytesToSend);
    if (m_readDeferred) {
        m_readDeferred = false;
        startStreamRead();
    }
    if (m_writeDeferred) {
        // Cleared before the write starts, as zero means nothing is waiting. A 1200-byte write
        // asked for during the handshake is started here with n = 1200, its bytes still in
        // writeBuf.
        const unsigned long n = m_writeDeferred;
        m_writeDeferred = 0;
        startStreamWrite(n);
    }
    // Open before the listener hears of it, so that what it flushes from
    // onConnect goes out at once.
    setState(State::Open);
    boost::shared_ptr<ZVTcpSockListener> l(listener);
    if (l)
        l->onConnect();
    // The listener may have closed the socket from onConnect.
    if (m_state == State::Closing)
        return;
    performIo();
}

void ZVSslSock::connectHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error,
                               tcp::resolver::results_type::iterator next)
{
    // Only from the guarded connect completion, as the base's.
    if (m_state == State::Closing)
        return;
    onCoreThread();
    // Covers a single attempt, so it ends on failure too; resolveConnectTimeout runs on across the
    // attempts and is disarmed only after a success.
    disarm(connectTimeout);
    if (error) {
        connectNextOrClose(flag, next);
        return;
    }
    try {
        ZVLOG_OBJ_DEBUG(this, "connected to ssl server");
        // Throws if the peer has already gone; the catch below then closes the socket.
        remoteEndpoint = tcpSocket().remote_endpoint();
        localEndpoint = tcpSocket().local_endpoint();
        disarm(resolveConnectTimeout);
        if (connQueueId != 0) {
            if (netCore.getConnQueue())
                netCore.getConnQueue()->remove(connQueueId);
            connQueueId = 0;
        }
        // In this mode the socket is not yet open: onHandshake sets the state and calls onConnect.
        if (delayHandshake == HANDSHAKE_ON_CONNECT) {
            handshake();
            return;
        }
        setState(State::Open);
        boost::shared_ptr<ZVTcpSockListener> l(listener);
        if (l)
            l->onConnect();
        if (m_state == State::Closing)
            return;
        performIo();
    } catch (...) {
        ZVLOG_OBJ_WARN(this, "got exception in ZVSslSock::connectHandler, closing");
        close(ZV_FAILURE);
    }
}

void ZVSslSock::asyncRead()
{
    if (!handshakeStarted) {
        socket->async_read_some(boost::asio::buffer(readBuf->data(), readBuf->size()),
                                ZVKillFlag_guard(m_killFlag, boost::bind(&ZVSslSock::readHandler, this, m_killFlag, boost::asio::placeholders::error,
                                                              boost::asio::placeholders::bytes_transferred)));
        return;
    }
    if (!handshakeDone) {
        // A flag is enough, as the read always uses the whole of readBuf.
        m_readDeferred = true;
        return;
    }
    startStreamRead();
}

void ZVSslSock::asyncWrite(unsigned long n)
{
    if (!handshakeStarted) {
        socket->async_write_some(boost::asio::buffer(writeBuf->data(), n),
                                 ZVKillFlag_guard(m_killFlag, boost::bind(&ZVSslSock::writeHandler, this, m_killFlag, boost::asio::placeholders::error,
                                                              boost::asio::placeholders::bytes_transferred)));
        return;
    }
    if (!handshakeDone) {
        m_writeDeferred = n;
        return;
    }
    startStreamWrite(n);
}

void ZVSslSock::startStreamRead()
{
    stream->async_read_some(boost::asio::buffer(readBuf->data(), readBuf->size()),
                            ZVKillFlag_guard(m_killFlag, boost::bind(&ZVSslSock::readHandler, this, m_killFlag, boost::asio::placeholders::error,
                                                              boost::asio::placeholders::bytes_transferred)));
}

void ZVSslSock::startStreamWrite(unsigned long n)
{
    // May send fewer than n bytes; the handler learns the count from bytes_transferred.
    stream->async_write_some(boost::asio::buffer(writeBuf->data(), n),
                             ZVKillFlag_guard(m_killFlag, boost::bind(&ZVSslSock::writeHandler, this, m_killFlag, boost::asio::placeholders::error,
                                                              boost::asio::placeholders::bytes_transferred)));
}
