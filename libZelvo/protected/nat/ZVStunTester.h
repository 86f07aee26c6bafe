#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVKillFlag.h"
#include "ZVNatType.h"
#include "ZVResult.h"
#include "ZVStunMessage.h"
#include "ZVUdpSocketListener.h"

class ZVByteRange;
class ZVConnectivityPublisher;
class ZVNetCore;
class ZVStunTesterListener;
class ZVUdpSocket;

// The engine's STUN client (RFC 3489 tests 1, 2, 3, 10 and 11 with
// CHANGE-REQUEST). From one server's answers it classifies the NAT, learns
// the mapping under which the primary socket (bound to the engine's UDP
// port) is seen from outside and, while the host is firewalled behind an
// accessible NAT, keeps that mapping alive and tests again when it moves.
//
// The primary socket is the engine's UDP endpoint for other protocols too:
// a datagram whose first 32-bit word has a registered handler goes to that
// handler instead of the STUN parser.
//
// Everything runs on the network core's thread, construction and
// destruction included.
class ZVStunTester : private boost::noncopyable {
public:
    typedef boost::function<void(const std::vector<char>&, const boost::asio::ip::udp::endpoint&,
                                 boost::shared_ptr<ZVUdpSocket>&)>
        Handler;
    // Says whether a mapped endpoint is one of this host's own addresses.
    typedef boost::function<bool(const boost::asio::ip::udp::endpoint&)> AddressProbe;

    static const uint16_t DEFAULT_PORT = 3478;
    static const unsigned int CYCLES = 10;
    static const unsigned int CYCLE_MS = 300;
    static const unsigned int KEEP_ALIVE_MS = 59000;
    // Unanswered keep-alives after which the mapping counts as lost.
    static const unsigned int KEEP_ALIVES_MISSED = 3;
    static const unsigned int TESTS = 5;

    ZVStunTester(ZVNetCore& core, uint16_t udpPort);
    ~ZVStunTester();

    // Chooses a server from the ";"-separated list (numeric addresses with an
    // optional ":port") once; later calls return ZV_OK and change nothing.
    ZVResult init(const char* serverList, const boost::shared_ptr<ZVStunTesterListener>& listener);
    // A run: always InitStunTests, then RunStunTests once.
    void InitStunTests();
    void RunStunTests();

    void setIsFirewalled(bool firewalled);
    // Peers outside may reach the recorded mapping unasked.
    bool isAccessible() const;
    void StartKeepAlive(unsigned int intervalMs);
    void keepAlive();

    // The first handler of an identifier stays.
    void registerListener(uint32_t id, const Handler& handler);
    bool hasListener(uint32_t id) const { return m_handlers.count(id) != 0; }
    // Takes effect while no primary socket exists.
    void setUdpPort(uint16_t port) { m_udpPort = port; }
    uint16_t udpPort() const { return m_udpPort; }
    // Each result (and each change of what isAccessible says) is published
    // here for the announces, which run on another thread.
    void setPublisher(const boost::shared_ptr<ZVConnectivityPublisher>& publisher) { m_publisher = publisher; }
    // Tests shorten the run's cycle and the keep-alive interval.
    void setTimings(unsigned int cycleMs, unsigned int keepAliveMs);
    // Tests on loopback stand in for a NAT, whose mapped address no local bind could refuse.
    void setAddressProbe(const AddressProbe& probe) { m_addressProbe = probe; }
    // The default probe (RFC 3489 10.1): the mapped address binds here, or
    // is taken (by our own primary socket, most likely).
    static bool isOwnAddress(const boost::asio::ip::udp::endpoint& mapped);

    // Datagrams of both sockets.
    void RecvPacket(const char* data, unsigned int length, const boost::asio::ip::udp::endpoint& from);

    const std::string& server() const { return m_server; }
    const boost::asio::ip::udp::endpoint& serverEndpoint() const { return m_serverEndpoint; }
    // Any thread: the status document reads it from the engine's core thread.
    ZVNatType natType() const { return m_natType.load(); }
    bool preservePort() const { return m_preservePort; }
    bool hairpin() const { return m_hairpin; }
    const boost::asio::ip::udp::endpoint& recordedMapping() const { return m_recordedMapping; }
    unsigned int keepAliveInterval() const { return m_keepAliveInterval; }
    unsigned int unansweredKeepAlives() const { return m_unansweredKeepAlives; }
    const boost::shared_ptr<ZVUdpSocket>& primarySocket() const { return m_primarySocket; }
    // Null outside a run.
    ZVUdpSocket* secondSocket() const { return m_secondSocket; }

private:
    class StunUdpListener;

    void DeliverResult();
    void sendTest(int test);
    // Whether an answer's sender is where the test's answer must come from.
    bool expectedSender(int test, const boost::asio::ip::udp::endpoint& from) const;
    bool knownId(int test, const uint8_t* id) const;
    void onAnswer(int test, const StunMessage& msg, const boost::asio::ip::udp::endpoint& from);
    // Moves to another usable entry of the list after a run found no answer.
    void chooseOtherServer();
    void publish();
    void deleteSecondSocket();

    std::string m_server;
    boost::asio::ip::udp::endpoint m_serverEndpoint;
    std::atomic<ZVNatType> m_natType;
    bool m_preservePort;
    bool m_hairpin;

public:
    ZVNetCore& m_core;
    // The connectivity object sets it before a new run; it takes effect
    // only while no primary socket exists.
    uint16_t m_udpPort;

private:
    boost::asio::ip::udp::endpoint m_recordedMapping;
    bool m_firewalled;
    boost::shared_ptr<ZVUdpSocket> m_primarySocket;
    unsigned int m_keepAliveInterval;
    unsigned int m_unansweredKeepAlives;
    boost::shared_ptr<ZVStunTesterListener> m_listener;
    unsigned int m_cycleCount;
    bool m_answered[TESTS];
    bool m_sameMapping;
    ZVUdpSocket* m_secondSocket;
    std::map<uint32_t, Handler> m_handlers;
    boost::asio::ip::udp::endpoint m_mappedEndpoint;
    boost::asio::ip::udp::endpoint m_test10Destination;

    // The transaction id of each test of this run, and of the latest keep-alive.
    StunMsgHdr m_requests[TESTS];
    StunMsgHdr m_keepAliveRequest;
    bool m_keepAliveSent;
    // Where CHANGED-ADDRESS said the server's other address is (unset: 0.0.0.0:0).
    boost::asio::ip::udp::endpoint m_changedAddress;
    // The keep-alives stopped coming back: nothing is advertised until a run says otherwise.
    bool m_mappingLost;
    std::string m_serverList;
    std::set<std::string> m_blockedServers;
    unsigned int m_cycleMs;
    unsigned int m_keepAliveMs;
    boost::shared_ptr<ZVConnectivityPublisher> m_publisher;
    AddressProbe m_addressProbe;
    boost::shared_ptr<StunUdpListener> m_sockListener;
    boost::shared_ptr<ZVKillFlag> m_killFlag;
};

// Splits the list at ";" and picks one entry that parses, uniformly at
// random; empty when none does.
std::string chooseServer(const char* list);
// "a.b.c.d" or "a.b.c.d:port" (port 1024 or more); no names are resolved.
bool stunParseHostName(const std::string& text, boost::asio::ip::udp::endpoint* endpoint, uint16_t defaultPort);
// Sends the binding request of a test (header from the tester's run).
void stunSendTest(ZVUdpSocket& socket, const boost::asio::ip::udp::endpoint& destination, int test,
                  const StunMsgHdr& request);
