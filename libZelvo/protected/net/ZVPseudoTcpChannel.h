#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "ZVBufChain.h"
#include "ZVChannel.h"
#include "ZVKillFlag.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVResult.h"
#include "ZVUdpSocketListener.h"
#include "ZVUdpSocketPeerListener.h"
#include "pseudotcp/PseudoTcp.h"

class ZVByteRange;
class ZVNetCore;
class ZVUdpSocket;

// A channel that carries a peer connection over UDP: one pseudo-TCP engine
// per connection, its segments travelling as datagrams of a ZVUdpSocket.
// An outgoing connection gets a socket of its own (create); an incoming one
// shares the engine server's socket and registers for its peer's endpoint.
//
// Lives on its net core's thread. Every posted operation holds the kill flag,
// never the channel, and runs through the kill-flag guard; the flag also
// keeps the engine alive until the last such operation has run. The channel
// closes itself (through the listener's onClose, once) after its connect,
// open and idle time-outs; the owner then lets go of it.
//
// Owners hold a channel only as create or own hands it out: whoever drops
// the last reference, wherever (even inside one of the channel's own calls
// to its listener), the channel goes quiet at once and its core frees it on
// the next turn, so no call of its own returns into freed memory.
//
// The flag's mutex is the only lock the channel takes: the datagram socket
// (shared, perhaps on another thread) takes its own locks inside the sends
// the engine makes, and calls into a channel only with those released or
// through a posted operation, so the order is always the channel's, then
// the socket's.
class ZVPseudoTcpChannel : public ZVChannel {
public:
    static constexpr uint32_t CONVERSATION = 9;
    static constexpr uint16_t MTU = 512;
    // Bytes of one read from the engine; each read becomes one buffer of the read queue.
    static constexpr uint32_t READ_CHUNK = 1024;
    // Bytes of one buffer of the write queue: the engine takes buffers
    // piecemeal, and a part taken leaves the rest to be copied once more.
    static constexpr uint32_t WRITE_CHUNK = 16 * 1024;
    // Unread bytes in the engine at which a delivered datagram takes them at
    // once instead of leaving them to the posted read, and the read queue
    // beyond which it leaves them. A batch of datagrams handled before the
    // read would fill the engine: its window shrinks to a sliver, no ack
    // widens it again, and the sender waits out the peer's delayed ack.
    static constexpr uint32_t EARLY_READ_AT = cricket::PseudoTcp::RCV_BUF_SIZE / 2;
    static constexpr uint32_t EARLY_READ_LIMIT = 4 * cricket::PseudoTcp::RCV_BUF_SIZE;

    // The channel's flag, which also owns the engine.
    class PtcKillFlag : public ZVKillFlag {
    public:
        boost::shared_ptr<cricket::PseudoTcp> tcp;
    };

    enum class State {
        Idle,        // made; an incoming channel waits for its peer's first segments here
        Connecting,  // our connect is under way
        Open,        // the engine is established
        Closing      // the listener has had its onClose; nothing more is reported
    };

    // The engine's event sink. Engine calls arrive under the channel's lock.
    class PseudoTcpNotify : public cricket::IPseudoTcpNotify {
    public:
        explicit PseudoTcpNotify(ZVPseudoTcpChannel* channel) : m_channel(channel) {}
        void OnTcpOpen(cricket::PseudoTcp* tcp) override;
        void OnTcpReadable(cricket::PseudoTcp* tcp) override;
        void OnTcpWriteable(cricket::PseudoTcp* tcp) override;
        void OnTcpClosed(cricket::PseudoTcp* tcp, unsigned int error) override;
        void OnBytesSent(unsigned int acked, unsigned int queued) override;
        WriteResult TcpWritePacket(cricket::PseudoTcp* tcp, const char* data, unsigned long len) override;
        bool IsFlushed() override;

    private:
        ZVPseudoTcpChannel* m_channel;
    };

    // ownsSocket: the channel becomes the socket's listener; otherwise it
    // registers for datagrams from peer on the (shared) socket, unless
    // registerPeer is false: then the socket lives on another thread and the
    // channel's owner feeds it the peer's datagrams (notifyPacket) on the
    // channel's own thread.
    ZVPseudoTcpChannel(ZVNetCore& core, const ZVNetAddr& peer, const boost::shared_ptr<ZVUdpSocket>& socket,
                       bool ownsSocket, const boost::posix_time::time_duration& openTimeout,
                       const boost::posix_time::time_duration& idleTimeout, bool registerPeer = true);
    // A channel on a new socket of its own (ephemeral port), held as own
    // holds it. Null, after logging, when no socket could be opened.
    static boost::shared_ptr<ZVPseudoTcpChannel> create(ZVNetCore& core, const ZVNetAddr& peer,
                                                        const boost::posix_time::time_duration& openTimeout,
                                                        const boost::posix_time::time_duration& idleTimeout);
    // Takes a channel just constructed into the holder every owner keeps.
    // When the last reference goes on the channel's thread, the channel
    // stops at once as its destruction would (nothing more reaches the
    // listener or the engine, the peer's registration goes) and its memory
    // waits for the core's next turn; afterFree, when given, runs once it is
    // freed. Off that thread (a core already stopped) it is freed at once.
    static boost::shared_ptr<ZVPseudoTcpChannel> own(ZVPseudoTcpChannel* channel,
                                                     const boost::function<void()>& afterFree = boost::function<void()>());
    ~ZVPseudoTcpChannel() override;

    ZVNetAddr getPeerAddr() override { return m_peer; }
    ZVResult putnFlush(const char* p, unsigned long n) override;
    ZVNetCore& getNetCore() override { return m_core; }
    void disconnectOnFlush() override;
    ZVProtocolType getProtocolType() override { return PROTOCOL_TYPE_PSEUDOTCP; }
    uint64_t bytesSent() override { return m_bytesSent; }
    uint64_t bytesReceived() override { return m_bytesReceived; }
    // The write queue only; what the engine holds is not counted.
    uint64_t bytesQueued() override { return m_writeQueue.size(); }
    // Pseudo-TCP peers are reached by address only: nothing to resolve.
    void resolveConnect(const std::string& host, uint16_t port, const boost::posix_time::time_duration& timeout,
                        const boost::shared_ptr<ZVChannelListener>& listener) override;
    // Connects to the peer given at construction (addr names the same one).
    void connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                 const boost::shared_ptr<ZVChannelListener>& listener) override;
    ZVResult putn(const char* p, unsigned long n) override;
    ZVResult flush() override;
    void setReadable(bool readable) override;
    ZVNetAddr getMyAddr() override;
    bool localRatePossible() const override { return false; }

    // Feeds one datagram from the peer to the engine: 1 accepted, 2 killed
    // or rejected (a rejection closes the channel).
    int notifyPacket(const ZVByteRange& data);
    const boost::shared_ptr<cricket::PseudoTcp>& tcp() const { return m_killFlag->tcp; }
    // Ends the channel: the listener hears onClose(read queue, reason, text),
    // once in the channel's life; datagrams still reach the engine.
    void close(ZVResult reason, const std::string& text);
    State state() const { return m_state; }
    static const char* stateName(State s);

    // From the own socket's listener.
    void onSocketClose();

private:
    // Posted operations and the timer's completion, through the kill-flag
    // guard: when they run the channel lives, under its flag's mutex.
    void handleReadableOp();
    void handleBytesSentOp();
    void closeOp(ZVResult why, const std::string& text);
    void notifyClockOp(uint32_t generation);
    void timeoutOp(uint32_t generation, const boost::system::error_code& error);
    // The socket's connect callback, under the socket's own lock: it only
    // posts the connect, which then takes the channel's lock. It touches
    // nothing of the channel, which may be gone.
    static void postConnectOp(boost::shared_ptr<PtcKillFlag> flag, ZVPseudoTcpChannel* ch, ZVNetCore* core);

    // Posts f, through the guard, under the channel's tag.
    template <class F> void post(F f);
    void setState(State next);
    void handleReadable(bool resuming);
    // Moves what the engine holds into the read queue while the queue is
    // below limit bytes.
    void takeFromEngine(uint64_t limit);
    // Returns false when the listener refused the data.
    bool pushData();
    void handleWriteable();
    void handleBytesSent(uint32_t acked, uint32_t queued);
    void checkDisconnect();
    void connectHandler();
    void setPseudoTcpTimeout();
    // Moves the time-out's deadline to d from now.
    void armTimer(const boost::posix_time::time_duration& d);
    void startTimer();
    void onTcpOpen();
    void onTcpClosed(unsigned int error);
    // The last reference went: quiet now, freed on the next turn.
    static void releaseLast(ZVPseudoTcpChannel* channel, const boost::function<void()>& afterFree);
    // What the destruction ends, done once: the flag, the timer, the posted
    // operations and the peer's registration.
    void stopAll();
    unsigned int id() const { return ZVLog_ptrId(this); }

    friend class PseudoTcpNotify;
    friend class ZVPseudoTcpSendFunc;
    struct Releaser;

    ZVNetCore& m_core;
    ZVNetAddr m_peer;
    boost::shared_ptr<PtcKillFlag> m_killFlag;
    State m_state;
    boost::shared_ptr<PseudoTcpNotify> m_notify;
    bool m_ownsSocket;
    bool m_registeredPeer;
    bool m_writable;
    bool m_disconnectRequested;
    boost::shared_ptr<ZVUdpSocket> m_socket;
    ZVBufChain m_readQueue;
    ZVBufChain m_writeQueue;
    boost::posix_time::time_duration m_openTimeout;
    boost::posix_time::time_duration m_idleTimeout;
    boost::asio::deadline_timer m_timer;
    uint32_t m_timerGeneration;
    // When the time-out falls due, and when the armed wait ends (not a date: none armed).
    boost::posix_time::ptime m_timerDeadline;
    boost::posix_time::ptime m_timerArmedFor;
    uint32_t m_clockGeneration;
    // At most one clock op waits at a time; a later due time than the one
    // queued needs none, the queued op re-arms when it fires.
    bool m_clockPending;
    uint32_t m_clockDue;
    // onData asked to stop: the engine keeps what arrives until setReadable.
    bool m_readStopped;
    // The read queue got bytes the listener has not been offered yet.
    bool m_readUnoffered;
    // One read and one sent-bytes report wait at most; what comes meanwhile joins them.
    bool m_readablePending;
    bool m_bytesSentPending;
    uint32_t m_ackedPending;
    uint32_t m_queuedPending;
    uint64_t m_bytesSent;
    uint64_t m_bytesReceived;
};

// The own socket's listener.
class ZVPTCUdpSockListener : public ZVUdpSocketListener {
public:
    explicit ZVPTCUdpSockListener(ZVPseudoTcpChannel& channel) : m_channel(channel) {}
    // The sender is not compared with the peer: the socket is the channel's own.
    void onPacket(const ZVByteRange& data, const boost::asio::ip::udp::endpoint&) override
        { m_channel.notifyPacket(data); }
    void onClose() override { m_channel.onSocketClose(); }

private:
    ZVPseudoTcpChannel& m_channel;  // the channel owns the socket, the socket owns this
};

// The registration on a shared socket for the peer's endpoint.
class ZVPTCUdpPeerListener : public ZVUdpSocketPeerListener {
public:
    explicit ZVPTCUdpPeerListener(ZVPseudoTcpChannel& channel) : m_channel(channel) {}
    void onPeerPacket(const ZVByteRange& data) override { m_channel.notifyPacket(data); }

private:
    ZVPseudoTcpChannel& m_channel;  // removed from the socket by the channel's destructor
};

// Hands the front buffers of the write queue to the engine (ZVBufChain::consume).
class ZVPseudoTcpSendFunc {
public:
    ZVPseudoTcpSendFunc(const boost::shared_ptr<ZVPseudoTcpChannel::PtcKillFlag>& flag,
                        ZVPseudoTcpChannel* channel, ZVResult* status)
        : m_flag(flag), m_channel(channel), m_status(status) {}
    unsigned long operator()(const boost::shared_ptr<ZVBuf>& buf) const;

private:
    boost::shared_ptr<ZVPseudoTcpChannel::PtcKillFlag> m_flag;
    ZVPseudoTcpChannel* m_channel;
    ZVResult* m_status;
};
