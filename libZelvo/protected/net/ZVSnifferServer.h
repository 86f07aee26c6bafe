#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVSocketStatus.h"
#include "ZVTcpServListener.h"
#include "ZVTcpSockListener.h"

class ZVBufChain;
class ZVKillFlag;
class ZVNetCore;
class ZVTcpServ;
class ZVTcpSock;

// The one listener of the local server: it accepts every connection, waits
// for its first byte and hands the socket to the first registered protocol
// whose test accepts that byte (HTTP for "G"/"P", RTMP for 0x03). A first
// byte that no protocol claims drops the connection without an answer.
//
// The hand-over contract, for every protocol server that registers:
// - the test sees the first byte only, has no side effects and may be asked
//   about connections that another protocol then takes;
// - the taker is called at most once per connection, on the core's thread,
//   after the socket has left the sniffer. It keeps its own shared pointer
//   to the socket and installs its own ZVTcpSockListener. The byte the test
//   saw is not consumed: everything received so far is still in the socket's
//   readChain, and the taker offers it to its listener with pushData();
// - what the taker returns becomes the answer to the read completion that
//   brought the first byte (ZV_SOCKET_STOP: the socket reads no more from
//   it). A taker that keeps no pointer to the socket leaves it to be closed.
//
// A socket that sends nothing for the first-byte limit is closed, and at
// most maxPending sockets wait at once, so silent sockets cannot starve real
// clients. At that bound a socket counts as silent only once it has waited
// the silent floor: until the longest waiting one has, further connections
// wait in the kernel's backlog (a burst whose bytes are there, but not yet
// read by a busy core, loses nothing); from then on a newcomer closes the
// one that has waited longest.
//
// Lives on one net core (the engine's core thread) with its sockets; built,
// registered with and destroyed there.
class ZVSnifferServer : private boost::noncopyable {
public:
    typedef boost::function<bool(char)> Test;
    typedef boost::function<ZVSocketStatus(const boost::shared_ptr<ZVTcpSock>&)> Taker;

    static constexpr unsigned int FIRST_BYTE_TIMEOUT_MS = 10000;
    static constexpr std::size_t MAX_PENDING = 256;
    static constexpr unsigned int SILENT_FLOOR_MS = 500;
    // Room in the kernel for connections we have not accepted: a burst
    // beyond it would meet the system's overflow handling, which resets
    // connections whose bytes were already on their way.
    static constexpr int LISTEN_BACKLOG = 1024;

    // Listens on the endpoint; throws the ZVResultException of ZVTcpServ
    // when it cannot.
    ZVSnifferServer(ZVNetCore& core, const boost::asio::ip::tcp::endpoint& endpoint,
                    unsigned int firstByteTimeoutMs = FIRST_BYTE_TIMEOUT_MS, std::size_t maxPending = MAX_PENDING,
                    unsigned int silentFloorMs = SILENT_FLOOR_MS);
    ~ZVSnifferServer();

    // Appended after the protocols registered before; there is no removal.
    void registerSniffer(const Test& test, const Taker& take);

    // The listening port; 0 when it cannot be read.
    uint16_t getPort();
    std::size_t pendingCount() const { return m_pending.size(); }

    // From the adapters.
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock);
    ZVSocketStatus onSockData(uint64_t id, ZVBufChain& chain);
    void onSockClose(uint64_t id);

private:
    typedef std::chrono::steady_clock Clock;
    struct Waiting {
        boost::shared_ptr<ZVTcpSock> sock;
        Clock::time_point since;
    };

    // After every change of the pending set: holds accepts while the set is
    // at its bound and its oldest has not waited the floor, and wakes up
    // when it will have.
    void reviewAccepts();
    void onFloor();

    ZVNetCore& m_core;
    unsigned int m_firstByteTimeoutMs;
    std::size_t m_maxPending;
    Clock::duration m_silentFloor;
    std::vector<std::pair<Test, Taker> > m_sniffers;
    // Keyed by acceptance order, so the first entry has waited longest. The
    // map owns the sockets; a socket that leaves it untaken is closed.
    std::map<uint64_t, Waiting> m_pending;
    uint64_t m_nextId;
    boost::shared_ptr<ZVKillFlag> m_killFlag;
    // A wake-up for the floor is scheduled; it is filed under this flag's
    // address (the sockets handed to deleteLater go under ours).
    bool m_floorArmed;
    boost::shared_ptr<ZVTcpServ> m_serv;
};

class ZVSnifferServerTcpServerListener : public ZVTcpServListener {
public:
    explicit ZVSnifferServerTcpServerListener(ZVSnifferServer& sniffer) : m_sniffer(sniffer) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override { m_sniffer.onConn(sock); }

private:
    ZVSnifferServer& m_sniffer;
};

// One per pending socket, owned by it; knows the socket by its key in the
// sniffer's pending map, never by a pointer that could outlive it.
class ZVSnifferTcpSocketListener : public ZVTcpSockListener {
public:
    ZVSnifferTcpSocketListener(ZVSnifferServer& sniffer, uint64_t id) : m_sniffer(sniffer), m_id(id) {}
    ZVSocketStatus onBytesSent(unsigned long, unsigned long) override { return ZV_SOCKET_CONTINUE; }
    ZVSocketStatus onData(ZVBufChain& chain) override { return m_sniffer.onSockData(m_id, chain); }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override { m_sniffer.onSockClose(m_id); }

private:
    ZVSnifferServer& m_sniffer;
    uint64_t m_id;
};
