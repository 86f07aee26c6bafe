#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVTcpSockListener.h"

class ZVNetCore;
class ZVTcpServ;
class ZVTcpServListener;
class ZVTcpSock;

class ZVHoleSocketListener {
public:
    virtual ~ZVHoleSocketListener() {}
    // The hole is open and its local port listens.
    virtual void onBound() = 0;
    // The local port could not be bound for the attempt or for listening.
    virtual void onBindFailed() {}
};

// A TCP hole through the NAT: an outgoing attempt from the local endpoint
// to the peer opens a mapping, then the attempt is given up and the same
// local endpoint listens for a connection from outside. Lives on the
// core's thread.
class ZVHoleSocket : private boost::noncopyable {
public:
    static constexpr unsigned int ATTEMPT_TIMEOUT_MS = 20000;

    ZVHoleSocket(ZVNetCore& core, const boost::asio::ip::tcp::endpoint& peer,
                 const boost::asio::ip::tcp::endpoint& local);
    ~ZVHoleSocket();

    // ZV_OK when the attempt started; ZV_FAILURE when the local endpoint
    // would not bind.
    ZVResult bind(const boost::shared_ptr<ZVTcpServListener>& serverListener,
                  const boost::shared_ptr<ZVHoleSocketListener>& holeListener);
    // From the attempt's start: its first packet must be out before the
    // attempt is dropped, so this runs as an op of its own.
    void attemptStarted();
    void completeBind();

    const boost::asio::ip::tcp::endpoint& local() const { return m_local; }
    const boost::asio::ip::tcp::endpoint& peer() const { return m_peer; }
    bool listening() const { return static_cast<bool>(m_server); }

private:
    ZVNetCore& m_core;
    boost::asio::ip::tcp::endpoint m_peer;
    boost::asio::ip::tcp::endpoint m_local;
    boost::shared_ptr<ZVTcpServ> m_server;
    boost::shared_ptr<ZVTcpServListener> m_serverListener;
    boost::shared_ptr<ZVHoleSocketListener> m_holeListener;
    boost::shared_ptr<ZVTcpSock> m_sock;
};

class ZVHoleSockTcpSocketListener : public ZVTcpSockListener {
public:
    explicit ZVHoleSockTcpSocketListener(ZVHoleSocket& hole) : m_hole(hole) {}
    void onStartConnect() override { m_hole.attemptStarted(); }
    void onConnect() override {}
    ZVSocketStatus onBytesSent(unsigned long, unsigned long) override { return ZV_SOCKET_CONTINUE; }
    ZVSocketStatus onData(ZVBufChain&) override { return ZV_SOCKET_CONTINUE; }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override {}
    void* getWaitingId() override { return nullptr; }

private:
    ZVHoleSocket& m_hole;
};
