#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVSockBase.h"

// The TLS client socket: the TCP socket's connect path, queues, time-outs
// and kill-flag rules, with an OpenSSL stream between the buffers and the
// TCP connection. The server's chain must verify against the CA file
// (g_certFileName) and its certificate must name the host we meant to reach
// (sent as SNI too); anything else fails the handshake with ZV_CERT_FAILED.
//
// The handshake follows the TCP connect at once (HANDSHAKE_ON_CONNECT), or
// waits for handshake() so that plain bytes can be exchanged first
// (HANDSHAKE_ON_DEMAND: the proxy tunnel talks to the proxy in clear).
class ZVSslSock : public ZVSockBase {
public:
    enum DelayHandshake {
        HANDSHAKE_ON_DEMAND = 0,
        HANDSHAKE_ON_CONNECT = 1
    };
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> Stream;

    // Owns, besides the I/O buffers, the TCP socket, the TLS context and the
    // stream, so that completions still running after the socket is gone
    // (the close notification among them) use live objects.
    class ZVSslSockKillFlag : public ZVSockKillFlag {
    public:
        ZVSslSockKillFlag(const boost::shared_ptr<IoBuf>& readBuf, const boost::shared_ptr<IoBuf>& writeBuf,
                          const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                          const boost::shared_ptr<boost::asio::ssl::context>& context,
                          const boost::shared_ptr<Stream>& stream);
        ~ZVSslSockKillFlag() override;

        boost::shared_ptr<boost::asio::ip::tcp::socket> socket;
        boost::shared_ptr<boost::asio::ssl::context> context;
        boost::shared_ptr<Stream> stream;
    };

    // Throws the I/O library's error when the CA file cannot be loaded.
    ZVSslSock(ZVNetCore& core, const boost::shared_ptr<ZVTcpSockListener>& listener, DelayHandshake delay);
    ~ZVSslSock() override;

    // The name the server's certificate must carry and that SNI sends (an
    // IPv4 or IPv6 literal is checked against the certificate's addresses
    // and sends no SNI). When never set, the host given to resolveConnect,
    // else the peer's address. Set it before the handshake starts.
    void setServerName(const std::string& name) { m_serverName = name; }

    // Starts the client handshake on the connected socket; the listener's
    // onConnect follows its success, onClose(ZV_CERT_FAILED, why) its failure.
    // No plain read may be in flight: call it from onData (as the proxy
    // tunnel does, on the proxy's answer), where the last read has completed.
    void handshake();

    void asyncRead() override;
    void asyncWrite(unsigned long n) override;
    boost::asio::ip::tcp::socket& tcpSocket() override { return *socket; }
    void connectHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error,
                        boost::asio::ip::tcp::resolver::results_type::iterator next) override;
    boost::shared_ptr<ZVSockKillFlag>& killFlag() override { return m_killFlag; }

    boost::shared_ptr<boost::asio::ip::tcp::socket> socket;
    boost::shared_ptr<boost::asio::ssl::context> context;
    boost::shared_ptr<Stream> stream;
    DelayHandshake delayHandshake;
    // From handshake() on, reads and writes go through the stream.
    bool handshakeStarted;
    bool handshakeDone;

private:
    static void shutdownThunk(unsigned int sockId, boost::shared_ptr<ZVSockKillFlag> flag,
                              const boost::system::error_code& error);
    void onHandshake(const boost::shared_ptr<ZVSockKillFlag>& flag, const boost::system::error_code& error);
    void startStreamRead();
    void startStreamWrite(unsigned long n);
    std::string serverName() const;

    boost::shared_ptr<ZVSockKillFlag> m_killFlag;
    std::string m_serverName;
    // A read or write asked for while the handshake runs waits for its end:
    // the stream must not be read or written under a running handshake.
    bool m_readDeferred;
    unsigned long m_writeDeferred;
};
