#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVNetAddr.h"
#include "ZVResult.h"
#include "ZVStuntType.h"
#include "ZVTcpServListener.h"
#include "ZVTcpSockListener.h"
#include "ZVUdpSocketListener.h"
#include "ZVHoleSocket.h"

class ZVDnsResolver;
class ZVNetCore;
class ZVTcpSock;
class ZVUdpSocket;

// The token the STUNT check server sends first on its connection back; it
// must be the server's, so it is a build setting.
#ifndef ZV_STUNT_TOKEN
#define ZV_STUNT_TOKEN "ZVSTUNT01"
#endif

class ZVStuntTestListener {
public:
    virtual ~ZVStuntTestListener() {}
    virtual void onSuccess(ZVStuntType type) = 0;
    virtual void onFailure() = 0;
};

// Finds how the NAT filters incoming TCP: for each of up to three cases it
// opens a hole from a fresh local port, listens there and asks the check
// server (one UDP datagram) to connect back. The first case whose
// connection presents the token gives the type; none gives STUNT_NONE.
// Everything runs on the core's thread.
class ZVStuntTest : private boost::noncopyable {
public:
    static const unsigned int CASE_MS = 5000;
    static const uint16_t FIRST_PORT = 12456;
    static const unsigned int PORTS = 10000;
    // Local ports tried in one case before the case is given up.
    static const unsigned int BIND_ATTEMPTS = 8;

    // Throws ZVResultException "Bad stunt check server list" or "Bad stunt
    // check server port". Names are resolved with resolver, which must
    // outlive the test.
    ZVStuntTest(ZVNetCore& core, const std::string& serverList, const std::string& externalAddress,
                const boost::shared_ptr<ZVStuntTestListener>& listener, ZVDnsResolver& resolver);
    ~ZVStuntTest();

    void run();
    ZVResult testCase(bool sameAddress, bool bindSamePort);
    void finishTestCase(const boost::asio::ip::udp::endpoint& server, uint16_t port, bool bindSamePort);

    // Tests shorten the case's time.
    void setCaseMs(unsigned int ms) { m_caseMs = ms; }
    // The check request for port, as it goes out.
    static std::string checkRequest(uint16_t port, bool bindSamePort, const std::string& token);

    const std::string& host() const { return m_host; }
    uint16_t port() const { return m_port; }
    int currentCase() const { return m_case; }

    // From the adapters.
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock);
    void onConnData(int testCase, ZVBufChain& chain);
    void onConnClose(int testCase, ZVTcpSock* sock);
    void onUdpClose();
    void onHoleBindFailed();

private:
    void onResolved(ZVResult result, const std::vector<ZVNetAddr>& addresses);
    void scheduleRun(unsigned int delayMs);
    void reportSuccess(ZVStuntType type);
    void reportFailure();
    // Opens the hole of the current case from a fresh port.
    ZVResult openHole();

    std::string m_host;
    uint16_t m_port;
    std::string m_externalAddress;
    boost::shared_ptr<ZVStuntTestListener> m_listener;
    boost::shared_ptr<ZVUdpSocket> m_udpSocket;
    ZVNetCore* m_core;
    boost::shared_ptr<ZVHoleSocket> m_hole;
    std::string m_token;
    int m_case;
    bool m_passed;

    ZVDnsResolver& m_resolver;
    uint64_t m_resolveId;
    bool m_resolved;
    boost::asio::ip::address m_serverAddress;
    bool m_sameAddress;
    bool m_bindSamePort;
    unsigned int m_bindAttempts;
    unsigned int m_caseMs;
    bool m_reported;
    // Connections from outside, owned here until they close.
    std::set<boost::shared_ptr<ZVTcpSock>> m_accepted;
};

class ZVStuntTestTcpServerListener : public ZVTcpServListener {
public:
    explicit ZVStuntTestTcpServerListener(ZVStuntTest& test) : m_test(test) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override { m_test.onConn(sock); }

private:
    ZVStuntTest& m_test;
};

// Knows its case: a connection left over from an earlier case decides nothing.
class ZVStuntTestSocketListener : public ZVTcpSockListener {
public:
    ZVStuntTestSocketListener(ZVStuntTest& test, int testCase) : m_test(test), m_case(testCase), m_sock(nullptr) {}
    void setSocket(ZVTcpSock* sock) { m_sock = sock; }
    ZVSocketStatus onBytesSent(unsigned long, unsigned long) override { return ZV_SOCKET_CONTINUE; }
    ZVSocketStatus onData(ZVBufChain& chain) override
    {
        m_test.onConnData(m_case, chain);
        return ZV_SOCKET_CONTINUE;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override { m_test.onConnClose(m_case, m_sock); }

private:
    ZVStuntTest& m_test;
    int m_case;
    ZVTcpSock* m_sock;
};

class ZVStuntTestHoleSocketListener : public ZVHoleSocketListener {
public:
    ZVStuntTestHoleSocketListener(ZVStuntTest& test, const boost::asio::ip::udp::endpoint& server, uint16_t port,
                                  bool bindSamePort)
        : m_test(test), m_server(server), m_port(port), m_bindSamePort(bindSamePort)
    {
    }
    void onBound() override { m_test.finishTestCase(m_server, m_port, m_bindSamePort); }
    void onBindFailed() override { m_test.onHoleBindFailed(); }

private:
    ZVStuntTest& m_test;
    boost::asio::ip::udp::endpoint m_server;
    uint16_t m_port;
    bool m_bindSamePort;
};

class ZVStuntTestUdpSockListener : public ZVUdpSocketListener {
public:
    explicit ZVStuntTestUdpSockListener(ZVStuntTest& test) : m_test(test) {}
    void onPacket(const ZVByteRange&, const boost::asio::ip::udp::endpoint&) override {}
    void onClose() override { m_test.onUdpClose(); }

private:
    ZVStuntTest& m_test;
};
