#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/array.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ZVBuf.h"
#include "ZVKillFlag.h"
#include "ZVUdpSocketListener.h"
#include "ZVUdpSocketPeerListener.h"

class ZVByteRange;
class ZVNetCore;

// The engine's IPv4 datagram socket on one net core. Datagrams go out from a
// first-in first-out queue, one send in flight; each received datagram goes
// to the peer listener registered for its exact sender endpoint, or else to
// the socket's listener. The payload is never looked into.
//
// send, sendTo, isFlushed, holdSends and releaseSends may be called from any
// thread; everything else on the core's thread. Lock order: the kill flag's
// mutex, then the socket's.
class ZVUdpSocket : private boost::noncopyable {
public:
    static constexpr unsigned int RECEIVE_BUF_SIZE = 1600;
    // Datagrams read in one round after a completed receive.
    static constexpr unsigned int RECEIVE_BATCH = 64;
    // Datagrams taken from the kernel by one system call.
    static constexpr unsigned int RECEIVE_GULP = 16;
    // The kernel's receive buffer asked for at init (it caps and doubles it).
    // The default holds about one pseudo-TCP window of full segments, so a
    // thread that reads a little late drops datagrams, each one costing the
    // sender a retransmission time-out.
    static constexpr int KERNEL_RECEIVE_BUFFER = 1 << 20;
    typedef boost::array<char, RECEIVE_BUF_SIZE> ReceiveBuf;

    struct Datagram {
        Datagram(const ZVByteRange& bytes, const boost::asio::ip::udp::endpoint& to);
        ZVBuf payload;
        boost::asio::ip::udp::endpoint to;   // unspecified for send()
    };

    // Owns what pending operations touch: the datagram in flight and the
    // receive buffer.
    class UdpKillFlag : public ZVKillFlag {
    public:
        explicit UdpKillFlag(const boost::shared_ptr<ReceiveBuf>& buf) : receiveBuf(buf) {}
        boost::shared_ptr<Datagram> inFlight;
        boost::shared_ptr<ReceiveBuf> receiveBuf;
        // RECEIVE_GULP buffers for the reads after a completed receive; made at the first.
        std::vector<ReceiveBuf> gulp;
    };

    typedef boost::function<void()> ConnectCallback;

    // Where the socket is in its life. A failure (onClose) is a report, not a
    // state: the socket keeps working after it. Sends in flight, receives
    // asked for and held sends are flags of their own.
    enum class State {
        Unbound,            // open without a port: the first send gets one, receives wait for it
        Bound,              // has its port: sends and receives go
        ConnectingUnbound,  // resolving or connecting its one peer, no port yet: sends and receives wait
        ConnectingBound     // the same with a port already: receives go, sends wait
    };
    static const char* stateName(State s);

    ZVUdpSocket(ZVNetCore& core, const boost::shared_ptr<ZVUdpSocketListener>& listener);
    virtual ~ZVUdpSocket();

    // Opens the socket; a non-zero port is bound on all local addresses.
    // With 0 the system picks the port at the first send. Throws the
    // platform's system error (a receive buffer refused is no error).
    void init(uint16_t port);
    // Receives now when the socket has a local port, else once it has one.
    void receiveWhenReady();
    // Connects to one endpoint; callback runs on success, onClose on failure.
    void connect(const boost::asio::ip::udp::endpoint& to, const ConnectCallback& callback);
    // Resolves host and connects to the first address that works; from then
    // on send() is used and receives report no sender.
    void resolveConnect(const std::string& host, uint16_t port, const ConnectCallback& callback);
    void send(const ZVByteRange& bytes);
    void sendTo(const ZVByteRange& bytes, const boost::asio::ip::udp::endpoint& to);
    // The first listener registered for an endpoint stays.
    void addPeer(const boost::asio::ip::udp::endpoint& from, const boost::shared_ptr<ZVUdpSocketPeerListener>& peer);
    void removePeer(const boost::asio::ip::udp::endpoint& from);
    // False while a datagram to the endpoint waits or is in flight.
    bool isFlushed(const boost::asio::ip::udp::endpoint& to);
    // Set when the socket is destroyed; pending work of its users may join it.
    boost::shared_ptr<ZVKillFlag> killFlag() const { return m_killFlag; }
    // With nothing queued or in flight, a datagram goes straight to the
    // kernel from the calling thread, and onPacketSent is not heard for it;
    // what the kernel cannot take at once is queued as before. For sockets
    // whose every send would otherwise cross threads or wait a round of the
    // core (pseudo-TCP segments). Any thread.
    void setSendInline(bool on);
    // While one thread other than the core's hands the socket's listeners
    // a batch of datagrams (the channels of a shared socket, fed by posted
    // batches), what that thread sends is held as during the core's own
    // receive rounds, and leaves in one system call at releaseSends. One
    // such thread at a time; another one's sends go as usual.
    void holdSends();
    void releaseSends();
    static void noop() {}

    boost::asio::ip::udp::socket& getSocket() { return m_socket; }
    boost::shared_ptr<ZVUdpSocketListener> listener;

private:
    typedef std::list<boost::shared_ptr<Datagram>> SendQueue;
    typedef std::vector<boost::asio::ip::udp::endpoint> Candidates;

    void queue(const ZVByteRange& bytes, const boost::asio::ip::udp::endpoint& to);
    // Under both mutexes; true when the kernel took the whole datagram.
    bool trySendNow(const ZVByteRange& bytes, const boost::asio::ip::udp::endpoint& to);
    // Under both mutexes: whether a datagram may leave at once, nothing being ahead of it.
    bool mayGoNow(const boost::asio::ip::udp::endpoint& to) const;
    // Under both mutexes: what was held back while received datagrams were
    // handed on goes to the kernel in one call, or joins the queue.
    void flushHeld();
    // Under the mutex: whether what the calling thread sends now is held.
    bool holdsForCaller() const;
    void doSend();
    void sendHandler(boost::shared_ptr<UdpKillFlag> flag, const boost::system::error_code& error, size_t n);
    void postedSend();
    // Under the mutex. Logs old -> new with the socket.
    void setState(State next);
    // Under the mutex.
    bool hasPort() const { return m_state == State::Bound || m_state == State::ConnectingBound; }
    bool connecting() const { return m_state == State::ConnectingUnbound || m_state == State::ConnectingBound; }
    // Under the mutex: the socket has its port now; a receive asked for starts.
    void becomeReady();
    // Under the mutex: a connect starts, or ends (the socket then has its port when it worked).
    void startConnecting();
    void stopConnecting(bool connected);
    void doReceive();
    // Entered with the flag's mutex held through flagLock; releases it
    // around the listener call.
    void receiveHandler(boost::shared_ptr<UdpKillFlag> flag, boost::recursive_mutex::scoped_lock& flagLock,
                        const boost::system::error_code& error, size_t n);
    // Hands one received datagram on; false when the listener destroyed the socket.
    bool deliver(const boost::shared_ptr<UdpKillFlag>& flag, boost::recursive_mutex::scoped_lock& flagLock,
                 const boost::asio::ip::udp::endpoint& from, const char* data, size_t n);
    // Reads and hands on what else the kernel holds; false when the socket is gone.
    bool deliverWaiting(const boost::shared_ptr<UdpKillFlag>& flag, boost::recursive_mutex::scoped_lock& flagLock);
    void resolveHandler(boost::shared_ptr<UdpKillFlag> flag, ConnectCallback callback,
                        const boost::system::error_code& error, const boost::asio::ip::udp::resolver::results_type& results);
    void doConnect(const boost::shared_ptr<UdpKillFlag>& flag, const boost::shared_ptr<Candidates>& candidates,
                   size_t index, const ConnectCallback& callback);
    void connectHandler(boost::shared_ptr<UdpKillFlag> flag, boost::shared_ptr<Candidates> candidates, size_t index,
                        ConnectCallback callback, const boost::system::error_code& error);

    // Receives complete here first: unlike the other completions (which run
    // through the kill-flag guard) the handler gets the flag's lock itself,
    // to let go of it around each listener call.
    static void receiveThunk(ZVUdpSocket* sock, boost::shared_ptr<UdpKillFlag> flag,
                             const boost::system::error_code& error, size_t n);

    ZVNetCore& m_core;
    boost::asio::ip::udp::resolver m_resolver;
    boost::asio::ip::udp::socket m_socket;
    boost::recursive_mutex m_mutex;
    SendQueue m_queue;
    // Under the mutex (the sending threads read it).
    State m_state;
    bool m_resolved;
    bool m_sending;
    bool m_receiveRequested;
    bool m_receiving;
    bool m_sendInline;
    // While received datagrams are handed on, what the listeners send from
    // this thread is held and leaves in one system call afterwards.
    struct Held {
        uint32_t offset;
        uint32_t length;
        boost::asio::ip::udp::endpoint to;
    };
    bool m_holding;
    // The other thread whose sends are held (not-a-thread: none).
    boost::thread::id m_foreignHolder;
    std::vector<Held> m_held;
    std::string m_heldBytes;
    boost::shared_ptr<ReceiveBuf> m_receiveBuf;
    boost::asio::ip::udp::endpoint m_sender;
    std::map<boost::asio::ip::udp::endpoint, boost::shared_ptr<ZVUdpSocketPeerListener>> m_peers;
    boost::shared_ptr<UdpKillFlag> m_killFlag;
};
