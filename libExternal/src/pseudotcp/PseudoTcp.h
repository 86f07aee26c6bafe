#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include "pseudotcp/IPseudoTcpNotify.h"
#include "pseudotcp/TimeUtils.h"

namespace cricket {

// A reliable, ordered byte stream over an unreliable datagram path: one
// segment per datagram, byte sequence numbers with cumulative acknowledgement,
// a receive window, RTT timing by timestamps, retransmission with back-off,
// slow start, congestion avoidance, fast retransmit/recovery, Nagle, delayed
// acknowledgements, window probes and keep-alives.
//
// The engine owns no socket, thread or timer. Its owner feeds it every
// received datagram (NotifyPacket), calls NotifyClock when the time named by
// GetNextClock has come, and gets outgoing datagrams and events through
// IPseudoTcpNotify. Single-threaded: the owner serialises every call.
//
// Segment layout (big-endian): conversation u32, seq u32, ack u32, 0 u8,
// flags u8 (0x02 control, 0x04 reset), window u16, timestamp u32, timestamp
// echo u32, then data. A control segment's first data byte is its code
// (0 = connect).
class PseudoTcp : private boost::noncopyable {
public:
    // Milliseconds of the engine's clock; only differences (TimeDiff) mean
    // anything, so the value may wrap.
    typedef boost::function<uint32_t()> Clock;

    enum TcpState {
        TCP_LISTEN = 0,
        TCP_SYN_SENT = 1,
        TCP_SYN_RECEIVED = 2,
        TCP_ESTABLISHED = 3,
        TCP_CLOSED = 4
    };

    // GetError codes.
    static constexpr int ERR_WOULDBLOCK = 100;  // send buffer full, or nothing to read
    static constexpr int ERR_INVAL = 103;       // Connect outside LISTEN
    static constexpr int ERR_CONNABORTED = 119; // retransmissions exhausted, probe or idle time-out
    static constexpr int ERR_CONNRESET = 120;   // the peer sent a reset
    static constexpr int ERR_NOTCONN = 123;     // Send or Recv while not established

    static constexpr uint32_t HEADER_SIZE = 24;
    static constexpr uint32_t PACKET_OVERHEAD = 116;  // subtracted from an MTU to give the MSS
    static constexpr uint32_t MAX_PACKET = 65535;
    static constexpr uint32_t RCV_BUF_SIZE = 61440;
    static constexpr uint32_t SND_BUF_SIZE = 92160;
    static constexpr uint32_t WRITEABLE_BELOW = 76800;

    // Milliseconds of a monotonic clock: a step of the wall clock neither
    // fires nor stalls the engine's timers.
    static uint32_t Now();

    // clock empty: Now().
    PseudoTcp(IPseudoTcpNotify* notify, uint32_t conversation, const Clock& clock = Clock());
    virtual ~PseudoTcp();

    int Connect();
    int Recv(char* buffer, unsigned long len);
    int Send(const char* buffer, unsigned long len);

    // false: the datagram was rejected (too short or long, a foreign
    // conversation, a reset, a malformed control segment, ...).
    bool NotifyPacket(const char* buffer, unsigned long len);
    void NotifyClock(uint32_t now);
    // Milliseconds until NotifyClock is next due; may be negative (overdue).
    bool GetNextClock(uint32_t now, long& timeout);
    void NotifyMTU(uint16_t mtu);

    int GetError() const { return m_error; }
    TcpState State() const { return m_state; }
    // The engine's current time, by the clock it was built with.
    uint32_t CurrentTime() const;
    // Bytes written by Send and not yet acknowledged by the peer.
    uint32_t GetBytesBuffered() const { return m_slen; }
    // Bytes received in order and not yet taken by Recv.
    uint32_t GetBytesReadable() const { return m_rlen; }
    // Figures of the sending side, for diagnostics and tests.
    uint32_t Mss() const { return m_mss; }
    uint32_t CongestionWindow() const { return m_cwnd; }
    uint32_t SlowStartThreshold() const { return m_ssthresh; }
    uint32_t RetransmitTimeout() const { return m_rx_rto; }

private:
    friend class PseudoTcpTestAccess;

    enum SendFlags { sfNone = 0, sfDelayedAck = 1, sfImmediateAck = 2 };

    struct Segment {
        uint32_t conv;
        uint32_t seq;
        uint32_t ack;
        uint8_t flags;
        uint16_t wnd;
        const char* data;
        uint32_t len;
        uint32_t tsval;
        uint32_t tsecr;
    };

    struct SSegment {
        SSegment(uint32_t s, uint32_t l, bool c) : seq(s), len(l), xmit(0), bCtrl(c) {}
        uint32_t seq;
        uint32_t len;
        unsigned int xmit;
        bool bCtrl;
    };
    typedef std::list<SSegment> SList;

    struct RSegment {
        uint32_t seq;
        uint32_t len;
    };
    typedef std::list<RSegment> RList;

    uint32_t queue(const char* data, uint32_t len, bool bCtrl);
    IPseudoTcpNotify::WriteResult packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len);
    bool parse(const char* buffer, uint32_t size);
    bool process(Segment& seg);
    bool transmit(const SList::iterator& seg, uint32_t now);
    void attemptSend(SendFlags sflags = sfNone);
    void closedown(int err);
    void adjustMTU();
    void startRto(uint32_t now);
    uint32_t keepAliveDelay() const;

    // Ring storage of the two buffers: a logical offset counts from the first
    // byte held (SND.UNA for the send side, the first unread byte for the
    // receive side).
    void sendBufRead(uint32_t offset, char* out, uint32_t n) const;
    void sendBufWrite(uint32_t offset, const char* in, uint32_t n);
    void recvBufRead(char* out, uint32_t n);
    void recvBufWrite(uint32_t offset, const char* in, uint32_t n);

    IPseudoTcpNotify* m_notify;
    Clock m_clock;
    int m_error;
    TcpState m_state;
    uint32_t m_conv;
    bool m_bReadEnable;
    bool m_bWriteEnable;
    bool m_bOutgoing;
    uint32_t m_lasttraffic;

    // Receive side.
    RList m_rlist;
    std::vector<char> m_rbuf;
    uint32_t m_rbufStart;
    uint32_t m_rlen;
    uint32_t m_rcv_nxt;
    uint32_t m_rcv_wnd;
    uint32_t m_lastrecv;

    // Send side.
    SList m_slist;
    // No segment before it is unsent (end: none may be); saves walking the
    // whole window of sent segments for each one sent.
    SList::iterator m_firstUnsent;
    std::vector<char> m_sbuf;
    uint32_t m_sbufStart;
    uint32_t m_slen;
    uint32_t m_snd_nxt;
    uint32_t m_snd_una;
    uint32_t m_snd_wnd;
    uint32_t m_lastsend;

    uint32_t m_mss;
    uint32_t m_msslevel;
    uint32_t m_mtu_advise;

    // Retransmission timer; its start time is meaningful only while running.
    bool m_rtoRunning;
    uint32_t m_rto_base;

    uint32_t m_ts_recent;
    uint32_t m_ts_lastack;

    bool m_rttSampled;
    uint32_t m_rx_srtt;
    uint32_t m_rx_rttvar;
    uint32_t m_rx_rto;

    uint32_t m_ssthresh;
    uint32_t m_cwnd;
    unsigned int m_dup_acks;
    uint32_t m_recover;

    // Delayed acknowledgement; its time is meaningful only while pending.
    bool m_ackPending;
    uint32_t m_t_ack;

    std::vector<char> m_packetBuf;
};

} // namespace cricket
