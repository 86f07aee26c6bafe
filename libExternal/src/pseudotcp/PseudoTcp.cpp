/*
 * Moves bytes between two rings and the datagrams, with two lists describing pieces of those
 * rings. Outgoing bytes pass through queue into the send ring and segment list; attemptSend
 * decides how much may leave, transmit sends one segment and packet writes the datagram. Incoming
 * datagrams pass through parse into process, which handles the acknowledgement before the data and
 * then calls attemptSend to answer. A segment's place in the send ring is its sequence number
 * minus m_snd_una, so m_snd_una, m_slen, m_sbufStart and the list must advance by the same amount.
 * Send and Recv work only once both connect bytes have been exchanged.
 */
#include "pseudotcp/PseudoTcp.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>

namespace cricket {

namespace {

const uint8_t FLAG_CTL = 0x02;
const uint8_t FLAG_RST = 0x04;
const uint8_t CTL_CONNECT = 0;

// MTU plateaus, largest first; 0 ends the list.
const uint32_t PACKET_MAXIMUMS[] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1006, 508, 296, 0};

// Gives the MSS used before an MTU is applied: 296 - 116 = 180 bytes, with a first congestion
// window of 360.
const uint32_t MIN_PACKET = 296;
const uint32_t DEFAULT_MTU_ADVICE = 65535;

const uint32_t DEF_RTO = 3000;       // also the cap before the connection stands
const uint32_t MIN_RTO = 250;
const uint32_t MAX_RTO = 60000;
const uint32_t ACK_DELAY = 100;
const uint32_t DEFAULT_TIMEOUT = 4000;
const uint32_t CLOSED_TIMEOUT = 60000;
const uint32_t IDLE_PING = 20000;
const uint32_t IDLE_PING_OUTGOING = 30000;
const uint32_t IDLE_TIMEOUT = 180000;
const uint32_t PROBE_GIVE_UP = 15000;
// Transmissions allowed for one segment before transmit refuses and the connection is given up.
const unsigned int MAX_XMIT_ESTABLISHED = 15;
const unsigned int MAX_XMIT_OPENING = 30;

// A peer could make us remember any number of tiny out-of-order pieces; a
// full window of minimum-size segments needs far fewer than this.
const size_t MAX_OUT_OF_ORDER = 2048;

// Sequence numbers count bytes modulo 2^32; a long connection wraps them.
inline bool seqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// The signed difference orders numbers across the wrap: 0xFFFFFFF0 against 0x10 gives -32, so the
// first is earlier. This holds only while the two are less than 2^31 apart.
inline bool seqLessEq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// Copies through memcpy because p need not be aligned for a 32-bit access.
inline void put32(char* p, uint32_t v)
{
    const uint32_t n = talk_base::HostToNetwork32(v);
    memcpy(p, &n, 4);
}

inline void put16(char* p, uint16_t v)
{
    const uint16_t n = talk_base::HostToNetwork16(v);
    memcpy(p, &n, 2);
}

inline uint32_t get32(const char* p)
{
    uint32_t n;
    memcpy(&n, p, 4);
    return talk_base::NetworkToHost32(n);
}

inline uint16_t get16(const char* p)
{
    uint16_t n;
    memcpy(&n, p, 2);
    return talk_base::NetworkToHost16(n);
}

} // namespace

// The cut to 32 bits wraps after about 49.7 days, so times may be compared only through TimeDiff.
uint32_t PseudoTcp::Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

// The peer's window starts at 1, just enough for the one-byte connect segment; real data waits
// until a segment from the peer names its window. m_slist must stay declared before m_firstUnsent,
// whose initial value is that list's end.
PseudoTcp::PseudoTcp(IPseudoTcpNotify* notify, uint32_t conversation, const Clock& clock)
    : m_notify(notify),
      m_clock(clock),
      m_error(0),
      m_state(TCP_LISTEN),
      m_conv(conversation),
      m_bReadEnable(true),
      m_bWriteEnable(false),
      m_bOutgoing(false),
      m_lasttraffic(0),
      m_rbuf(RCV_BUF_SIZE),
      m_rbufStart(0),
      m_rlen(0),
      m_rcv_nxt(0),
      m_rcv_wnd(RCV_BUF_SIZE),
      m_lastrecv(0),
      m_firstUnsent(m_slist.end()),
      m_sbuf(SND_BUF_SIZE),
      m_sbufStart(0),
      m_slen(0),
      m_snd_nxt(0),
      m_snd_una(0),
      m_snd_wnd(1),
      m_lastsend(0),
      m_mss(MIN_PACKET - PACKET_OVERHEAD),
      m_msslevel(0),
      m_mtu_advise(DEFAULT_MTU_ADVICE),
      m_rtoRunning(false),
      m_rto_base(0),
      m_ts_recent(0),
      m_ts_lastack(0),
      m_rttSampled(false),
      m_rx_srtt(0),
      m_rx_rttvar(0),
      m_rx_rto(DEF_RTO),
      m_ssthresh(RCV_BUF_SIZE),
      m_cwnd(2 * (MIN_PACKET - PACKET_OVERHEAD)),
      m_dup_acks(0),
      m_recover(0),
      m_ackPending(false),
      m_t_ack(0),
      m_packetBuf(MAX_PACKET)
{
    // Starting from the current time keeps the idle and probe checks from measuring silence since
    // clock zero.
    const uint32_t now = CurrentTime();
    m_lasttraffic = m_lastrecv = m_lastsend = now;
}

PseudoTcp::~PseudoTcp() {}

uint32_t PseudoTcp::CurrentTime() const
{
    return m_clock ? m_clock() : Now();
}

// The connect code is queued as an ordinary byte with sequence number 0, so acknowledgement and
// retransmission cover it like data. A return of 0 means only that the attempt has begun;
// OnTcpOpen reports success.
int PseudoTcp::Connect()
{
    if (m_state != TCP_LISTEN) {
        m_error = ERR_INVAL;
        return -1;
    }
    m_state = TCP_SYN_SENT;
    const char ctl = static_cast<char>(CTL_CONNECT);
    queue(&ctl, 1, true);
    attemptSend();
    return 0;
}

void PseudoTcp::NotifyMTU(uint16_t mtu)
{
    // Kept even before the connection stands, because process calls adjustMTU on opening.
    m_mtu_advise = mtu;
    if (m_state == TCP_ESTABLISHED)
        adjustMTU();
}

void PseudoTcp::NotifyClock(uint32_t now)
{
    if (m_state == TCP_CLOSED)
        return;

    // The timer covers the oldest unacknowledged segment, which is the front of the list.
    if (m_rtoRunning && talk_base::TimeDiff(m_rto_base + m_rx_rto, now) <= 0 && !m_slist.empty()) {
        if (!transmit(m_slist.begin(), now)) {
            closedown(ERR_CONNABORTED);
            return;
        }
        // Computed after transmit, which may have lowered m_mss. With 14600 bytes in flight and an
        // MSS of 1384, the threshold becomes 7300 and the window falls to one segment, so slow
        // start begins again.
        const uint32_t nInFlight = m_snd_nxt - m_snd_una;
        m_ssthresh = std::max(nInFlight / 2, 2 * m_mss);
        m_cwnd = m_mss;
        // Before establishment the time-out therefore stays at 3000 ms; afterwards it doubles up
        // to 60000 until a new RTT sample recomputes it.
        const uint32_t rtoLimit = m_state < TCP_ESTABLISHED ? DEF_RTO : MAX_RTO;
        m_rx_rto = std::min(rtoLimit, m_rx_rto * 2);
        m_rto_base = now;
    }

    // With a closed window no data may go, so an empty segment is sent to learn whether it has
    // opened. Probing stops when nothing at all has arrived for 15 seconds.
    if (m_snd_wnd == 0 && talk_base::TimeDiff(m_lastsend + m_rx_rto, now) <= 0) {
        if (talk_base::TimeDiff(now, m_lastrecv) >= static_cast<int32_t>(PROBE_GIVE_UP)) {
            closedown(ERR_CONNABORTED);
            return;
        }
        // The number is one too low on purpose: process answers an unexpected sequence number at
        // once, while an empty segment at the expected number gets no reply.
        packet(m_snd_nxt - 1, 0, 0, 0);
        // packet updates m_lastsend only for data, so without this line the probe would be due
        // again on the next call.
        m_lastsend = now;
        m_rx_rto = std::min(MAX_RTO, m_rx_rto * 2);
    }

    if (m_ackPending && talk_base::TimeDiff(m_t_ack + ACK_DELAY, now) <= 0)
        packet(m_snd_nxt, 0, 0, 0);

    if (m_state == TCP_ESTABLISHED) {
        if (talk_base::TimeDiff(now, m_lastrecv) >= static_cast<int32_t>(IDLE_TIMEOUT)) {
            closedown(ERR_CONNABORTED);
            return;
        }
        if (talk_base::TimeDiff(now, m_lasttraffic) >= static_cast<int32_t>(keepAliveDelay()))
            packet(m_snd_nxt, 0, 0, 0);
    }
}

bool PseudoTcp::NotifyPacket(const char* buffer, unsigned long len)
{
    if (len > MAX_PACKET || len < HEADER_SIZE)
        return false;
    return parse(buffer, static_cast<uint32_t>(len));
}

// Takes the earliest pending deadline, never more than 4000 ms ahead while the connection is not
// closed. The idle time-out has no entry of its own; these regular wake-ups let NotifyClock notice
// it.
bool PseudoTcp::GetNextClock(uint32_t now, long& timeout)
{
    if (m_state == TCP_CLOSED) {
        timeout = CLOSED_TIMEOUT;
        return true;
    }
    timeout = DEFAULT_TIMEOUT;
    if (m_ackPending)
        timeout = std::min<long>(timeout, talk_base::TimeDiff(m_t_ack + ACK_DELAY, now));
    if (m_rtoRunning)
        timeout = std::min<long>(timeout, talk_base::TimeDiff(m_rto_base + m_rx_rto, now));
    if (m_snd_wnd == 0)
        timeout = std::min<long>(timeout, talk_base::TimeDiff(m_lastsend + m_rx_rto, now));
    if (m_state == TCP_ESTABLISHED)
        timeout = std::min<long>(timeout, talk_base::TimeDiff(m_lasttraffic + keepAliveDelay(), now));
    return true;
}

// May return fewer bytes than asked for. Data still unread when the connection closes can no
// longer be fetched, since only the established state is served.
int PseudoTcp::Recv(char* buffer, unsigned long len)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = ERR_NOTCONN;
        return -1;
    }
    if (m_rlen == 0) {
        // OnTcpReadable fires once and is armed again only here, so an owner must read until this
        // would-block result to hear of later data.
        m_bReadEnable = true;
        m_error = ERR_WOULDBLOCK;
        return -1;
    }
    const uint32_t read = static_cast<uint32_t>(std::min<unsigned long>(len, m_rlen));
    recvBufRead(buffer, read);
    m_rlen -= read;

    // The advertised window grows only in worthwhile steps, so the peer is not drawn into sending
    // tiny segments. With an MSS of 1384 and a window of 0, reading 1000 bytes leaves it closed;
    // reading 500 more opens it to 1500.
    const uint32_t freeSpace = RCV_BUF_SIZE - m_rlen;
    if (freeSpace > m_rcv_wnd && freeSpace - m_rcv_wnd >= std::min(m_mss, RCV_BUF_SIZE / 2)) {
        const bool wasClosed = m_rcv_wnd == 0;
        m_rcv_wnd = freeSpace;
        // A peer stopped by a zero window sends nothing but probes, so it is told at once.
        if (wasClosed)
            attemptSend(sfImmediateAck);
    }
    return static_cast<int>(read);
}

// May accept fewer bytes than offered, and a short write does not arm OnTcpWriteable. Only a call
// that finds the buffer full does so.
int PseudoTcp::Send(const char* buffer, unsigned long len)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = ERR_NOTCONN;
        return -1;
    }
    if (m_slen == SND_BUF_SIZE) {
        m_bWriteEnable = true;
        m_error = ERR_WOULDBLOCK;
        return -1;
    }
    // Limited before the cast, so a length above 32 bits is not cut to a wrong small number.
    const uint32_t n = static_cast<uint32_t>(std::min<unsigned long>(len, SND_BUF_SIZE));
    const uint32_t written = queue(buffer, n, false);
    attemptSend();
    return static_cast<int>(written);
}

// Extends the last segment when it is of the same kind and was never sent, otherwise appends a new
// one. Sent segments are not extended, because m_snd_nxt has already counted their length. Returns
// the bytes that fitted, possibly 0.
uint32_t PseudoTcp::queue(const char* data, uint32_t len, bool bCtrl)
{
    len = std::min(len, SND_BUF_SIZE - m_slen);
    if (len == 0)
        return 0;
    if (!m_slist.empty() && m_slist.back().bCtrl == bCtrl && m_slist.back().xmit == 0)
        m_slist.back().len += len;
    else {
        m_slist.push_back(SSegment(m_snd_una + m_slen, len, bCtrl));
        if (m_firstUnsent == m_slist.end())
            m_firstUnsent = std::prev(m_slist.end());
    }
    // Must precede the increase of m_slen, which is still the offset of the first free byte.
    sendBufWrite(m_slen, data, len);
    m_slen += len;
    return len;
}

// Sends one datagram; len 0 makes a pure acknowledgement, and offset counts from m_snd_una. Each
// datagram carries the current acknowledgement and window, which is why a pending delayed
// acknowledgement is cleared on success.
IPseudoTcpNotify::WriteResult PseudoTcp::packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len)
{
    const uint32_t now = CurrentTime();
    char* p = &m_packetBuf[0];
    put32(p, m_conv);
    put32(p + 4, seq);
    put32(p + 8, m_rcv_nxt);
    p[12] = 0;
    p[13] = static_cast<char>(flags);
    // The window fits 16 bits because the receive buffer, 61440 bytes, is below 65536. A larger
    // buffer would need another encoding.
    put16(p + 14, static_cast<uint16_t>(m_rcv_wnd));
    put32(p + 16, now);
    put32(p + 20, m_ts_recent);
    m_ts_lastack = m_rcv_nxt;
    if (len > 0)
        sendBufRead(offset, p + HEADER_SIZE, len);

    const IPseudoTcpNotify::WriteResult wres = m_notify->TcpWritePacket(this, p, len + HEADER_SIZE);
    // A lost pure acknowledgement is as good as a sent one: the peer asks again.
    if (wres != IPseudoTcpNotify::WR_SUCCESS && len > 0)
        return wres;

    m_ackPending = false;
    if (len > 0)
        m_lastsend = now;
    m_lasttraffic = now;
    m_bOutgoing = true;
    return IPseudoTcpNotify::WR_SUCCESS;
}

// Relies on NotifyPacket for at least HEADER_SIZE bytes. seg.data points into the caller's buffer,
// so it must not be kept beyond this call.
bool PseudoTcp::parse(const char* buffer, uint32_t size)
{
    Segment seg;
    seg.conv = get32(buffer);
    seg.seq = get32(buffer + 4);
    seg.ack = get32(buffer + 8);
    seg.flags = static_cast<uint8_t>(buffer[13]);
    seg.wnd = get16(buffer + 14);
    seg.tsval = get32(buffer + 16);
    seg.tsecr = get32(buffer + 20);
    seg.data = buffer + HEADER_SIZE;
    seg.len = size - HEADER_SIZE;
    return process(seg);
}

// Order matters: acknowledgement handling frees send space and updates the windows, data handling
// advances m_rcv_nxt, and the closing attemptSend uses both results. A false return can come after
// state has changed, as with a reset.
bool PseudoTcp::process(Segment& seg)
{
    // Checked before the times are refreshed, so foreign datagrams do not keep a dead connection
    // alive.
    if (seg.conv != m_conv)
        return false;

    const uint32_t now = CurrentTime();
    m_lasttraffic = m_lastrecv = now;
    m_bOutgoing = false;

    if (m_state == TCP_CLOSED)
        return false;

    if (seg.flags & FLAG_RST) {
        closedown(ERR_CONNRESET);
        return false;
    }

    bool bConnect = false;
    if (seg.flags & FLAG_CTL) {
        if (seg.len == 0 || static_cast<uint8_t>(seg.data[0]) != CTL_CONNECT)
            return false;
        bConnect = true;
        // The listening side queues its own connect byte, which leaves with the attemptSend at the
        // end. A repeated connect in a later state changes no state here but still has its
        // acknowledgement and sequence number handled.
        if (m_state == TCP_LISTEN) {
            m_state = TCP_SYN_RECEIVED;
            const char ctl = static_cast<char>(CTL_CONNECT);
            queue(&ctl, 1, true);
        } else if (m_state == TCP_SYN_SENT) {
            m_state = TCP_ESTABLISHED;
            adjustMTU();
            // If the owner calls Send from here while the connect byte is in flight, the data is
            // only queued: the window is still 1 and that byte fills it.
            m_notify->OnTcpOpen(this);
        }
    }

    if (m_state == TCP_LISTEN)
        return false;

    // The timestamp to echo is taken only from a segment covering the byte last acknowledged. With
    // 1000 as the last acknowledgement, a segment of 900 to 1099 counts, while one starting at
    // 1100 does not; nor does an empty one.
    if (seqLessEq(seg.seq, m_ts_lastack) && seqLess(m_ts_lastack, seg.seq + seg.len))
        m_ts_recent = seg.tsval;

    // Accepts only acknowledgements of something new that was really sent.
    if (seqLess(m_snd_una, seg.ack) && seqLessEq(seg.ack, m_snd_nxt)) {
        if (seg.tsecr != 0) {
            const int32_t rtt = talk_base::TimeDiff(now, seg.tsecr);
            if (rtt >= 0) {
                const uint32_t urtt = static_cast<uint32_t>(rtt);
                // The first sample sets both averages. A sample of 100 ms gives 100 + 4 * 50 =
                // 300; a second of 140 gives a deviation of 47, an average of 105 and a time-out
                // of 293.
                if (!m_rttSampled) {
                    m_rttSampled = true;
                    m_rx_srtt = urtt;
                    m_rx_rttvar = urtt / 2;
                } else {
                    const uint32_t dev = urtt > m_rx_srtt ? urtt - m_rx_srtt : m_rx_srtt - urtt;
                    m_rx_rttvar = (3 * m_rx_rttvar + dev) / 4;
                    m_rx_srtt = (7 * m_rx_srtt + urtt) / 8;
                }
                m_rx_rto = bound(MIN_RTO, m_rx_srtt + std::max<uint32_t>(1, 4 * m_rx_rttvar), MAX_RTO);
            }
        }

        m_snd_wnd = seg.wnd;
        uint32_t nAcked = seg.ack - m_snd_una;
        m_snd_una = seg.ack;
        if (m_snd_una == m_snd_nxt)
            m_rtoRunning = false;
        else
            startRto(now);
        // The ack lies within what was sent, and all of that is still held.
        const uint32_t dropped = std::min(nAcked, m_slen);
        m_slen -= dropped;
        m_sbufStart = (m_sbufStart + dropped) % SND_BUF_SIZE;
        m_notify->OnBytesSent(nAcked, m_slen);

        for (uint32_t left = nAcked; left > 0 && !m_slist.empty();) {
            SSegment& front = m_slist.front();
            if (front.len <= left) {
                left -= front.len;
                // The hint must leave the node before pop_front destroys it.
                if (m_firstUnsent == m_slist.begin())
                    ++m_firstUnsent;
                m_slist.pop_front();
            } else {
                // A segment acknowledged in part keeps its tail, now starting exactly at
                // m_snd_una.
                front.seq += left;
                front.len -= left;
                left = 0;
            }
        }

        // Three or more duplicates mean fast recovery is under way. It ends once everything sent
        // before it began, up to m_recover, is acknowledged.
        if (m_dup_acks >= 3) {
            if (seqLessEq(m_recover, m_snd_una)) {
                const uint32_t nInFlight = m_snd_nxt - m_snd_una;
                m_cwnd = std::min(m_ssthresh, nInFlight + m_mss);
                m_dup_acks = 0;
            } else {
                // A partial acknowledgement shows that the next segment is missing too, so it is
                // resent without waiting for more duplicates. The window shrinks by what was
                // acknowledged and regains one segment.
                if (!m_slist.empty() && !transmit(m_slist.begin(), now)) {
                    closedown(ERR_CONNABORTED);
                    return false;
                }
                m_cwnd = m_cwnd - std::min(nAcked, m_cwnd) + m_mss;
            }
        } else {
            m_dup_acks = 0;
            // Below the threshold each acknowledgement adds a full segment; above it, about one
            // per window: 1384 * 1384 / 13840 = 138 bytes. The largest MSS, 65419, squared still
            // fits 32 bits.
            if (m_cwnd < m_ssthresh)
                m_cwnd += m_mss;
            else
                m_cwnd += std::max<uint32_t>(1, m_mss * m_mss / m_cwnd);
        }

        // The listening side opens when its own connect byte is acknowledged, and not on a segment
        // that is itself a connect.
        if (m_state == TCP_SYN_RECEIVED && !bConnect) {
            m_state = TCP_ESTABLISHED;
            adjustMTU();
            m_notify->OnTcpOpen(this);
        }

        if (m_bWriteEnable && m_slen < WRITEABLE_BELOW) {
            // Cleared before the callback, since a Send made there may fill the buffer and arm it
            // again.
            m_bWriteEnable = false;
            m_notify->OnTcpWriteable(this);
        }
    } else if (seg.ack == m_snd_una) {
        // Taken even when nothing new is acknowledged; this is how a closed window reopens.
        m_snd_wnd = seg.wnd;
        if (seg.len == 0) {
            if (m_snd_una != m_snd_nxt) {
                ++m_dup_acks;
                // The third duplicate is taken as a loss, and the front segment is resent before
                // its timer runs out. With 13840 bytes in flight and an MSS of 1384, the threshold
                // becomes 6920 and the window 6920 + 4152 = 11072, the extra three standing for
                // segments that have left the network.
                if (m_dup_acks == 3) {
                    if (!m_slist.empty() && !transmit(m_slist.begin(), now)) {
                        closedown(ERR_CONNABORTED);
                        return false;
                    }
                    m_recover = m_snd_nxt;
                    const uint32_t nInFlight = m_snd_nxt - m_snd_una;
                    m_ssthresh = std::max(nInFlight / 2, 2 * m_mss);
                    m_cwnd = m_ssthresh + 3 * m_mss;
                } else if (m_dup_acks > 3) {
                    m_cwnd += m_mss;
                }
            } else {
                m_dup_acks = 0;
            }
        }
    }

    SendFlags sflags = sfNone;
    // A gap or a repeat is answered at once, which supplies the duplicates that the peer's fast
    // retransmit counts and also answers its window probes.
    if (seg.seq != m_rcv_nxt)
        sflags = sfImmediateAck;
    else if (seg.len != 0)
        sflags = sfDelayedAck;

    // Keep only the part of the data that is new and fits the buffer.
    if (seqLess(seg.seq, m_rcv_nxt)) {
        // With 1000 expected, a segment at 900 of 300 bytes keeps its last 200, now starting at
        // 1000.
        const uint32_t nAdjust = m_rcv_nxt - seg.seq;
        if (nAdjust < seg.len) {
            seg.seq += nAdjust;
            seg.data += nAdjust;
            seg.len -= nAdjust;
        } else {
            seg.len = 0;
        }
    }
    if (seg.len > 0) {
        // Uses 64 bits so that offset plus length cannot wrap. With room for 1000 bytes, 500 bytes
        // at offset 800 end at 1300 and lose their last 300.
        const uint64_t end = static_cast<uint64_t>(seg.seq - m_rcv_nxt) + seg.len;
        const uint64_t room = RCV_BUF_SIZE - m_rlen;
        if (end > room) {
            const uint64_t nAdjust = end - room;
            seg.len = nAdjust < seg.len ? seg.len - static_cast<uint32_t>(nAdjust) : 0;
        }
    }

    bool bNewData = false;
    if (seg.len > 0) {
        // Control bytes use up sequence numbers but never enter the ring, so Recv does not see
        // them.
        if (seg.flags & FLAG_CTL) {
            if (seg.seq == m_rcv_nxt)
                m_rcv_nxt += seg.len;
        } else {
            // Early data is written straight to its final place beyond the readable part, so
            // m_rlist needs only numbers and lengths. With 500 bytes readable and 1000 expected, a
            // segment at 1200 goes to offset 700.
            const uint32_t nOffset = seg.seq - m_rcv_nxt;
            recvBufWrite(m_rlen + nOffset, seg.data, seg.len);
            if (seg.seq == m_rcv_nxt) {
                m_rlen += seg.len;
                m_rcv_nxt += seg.len;
                m_rcv_wnd -= std::min(seg.len, m_rcv_wnd);
                bNewData = true;

                // Absorbs held pieces that the new data has reached. If 1000 to 1199 arrives and
                // 1200 to 1299 is held, the bytes already lie in the ring and only the counters
                // move on, to 1300. Pieces wholly covered are just erased.
                RList::iterator it = m_rlist.begin();
                while (it != m_rlist.end() && seqLessEq(it->seq, m_rcv_nxt)) {
                    if (seqLess(m_rcv_nxt, it->seq + it->len)) {
                        sflags = sfImmediateAck;
                        const uint32_t nAdjust = (it->seq + it->len) - m_rcv_nxt;
                        m_rlen += nAdjust;
                        m_rcv_nxt += nAdjust;
                        m_rcv_wnd -= std::min(nAdjust, m_rcv_wnd);
                    }
                    it = m_rlist.erase(it);
                }
            } else {
                RSegment rseg;
                rseg.seq = seg.seq;
                rseg.len = seg.len;
                RList::iterator it = m_rlist.begin();
                while (it != m_rlist.end() && seqLess(it->seq, rseg.seq))
                    ++it;
                // A repeat of a piece already held adds nothing.
                const bool repeat = it != m_rlist.end() && it->seq == rseg.seq && it->len >= rseg.len;
                // When the list is full the piece is not recorded; it stays unacknowledged, so the
                // peer has to send it again.
                if (!repeat && m_rlist.size() < MAX_OUT_OF_ORDER)
                    m_rlist.insert(it, rseg);
            }
        }
    }

    attemptSend(sflags);

    if (bNewData && m_bReadEnable) {
        // Cleared before the callback, because a Recv there that empties the buffer arms it again;
        // clearing afterwards would lose that.
        m_bReadEnable = false;
        m_notify->OnTcpReadable(this);
    }
    return true;
}

// Sends the start of one segment, as much as the MSS allows, and splits off the rest. On false the
// callers in NotifyClock and process close the connection, while attemptSend leaves the segment
// queued.
bool PseudoTcp::transmit(const SList::iterator& seg, uint32_t now)
{
    if (seg->xmit >= (m_state == TCP_ESTABLISHED ? MAX_XMIT_ESTABLISHED : MAX_XMIT_OPENING))
        return false;

    uint32_t nTransmit = std::min(seg->len, m_mss);
    for (;;) {
        const uint8_t flags = seg->bCtrl ? FLAG_CTL : 0;
        const IPseudoTcpNotify::WriteResult wres = packet(seg->seq, flags, seg->seq - m_snd_una, nTransmit);
        if (wres == IPseudoTcpNotify::WR_SUCCESS)
            break;
        if (wres == IPseudoTcpNotify::WR_FAIL)
            return false;
        // Too large for the path: step down the plateaus until it fits.
        for (;;) {
            // Plateaus that would not shorten this segment are skipped. After 5000 bytes prove too
            // large at the top level, the steps run down to 4352, whose MSS of 4236 is the first
            // below 5000.
            if (PACKET_MAXIMUMS[m_msslevel + 1] == 0)
                return false;
            ++m_msslevel;
            m_mss = PACKET_MAXIMUMS[m_msslevel] - PACKET_OVERHEAD;
            m_cwnd = 2 * m_mss;
            if (m_mss < nTransmit) {
                nTransmit = m_mss;
                break;
            }
        }
    }

    if (nTransmit < seg->len) {
        SSegment rest(seg->seq + nTransmit, seg->len - nTransmit, seg->bCtrl);
        // The remainder inherits the count, so bytes already sent once are not taken for new and
        // added to m_snd_nxt again.
        rest.xmit = seg->xmit;
        seg->len = nTransmit;
        SList::iterator next = seg;
        m_slist.insert(++next, rest);
    }

    // Only a first transmission advances m_snd_nxt.
    if (seg->xmit == 0)
        m_snd_nxt += seg->len;
    seg->xmit += 1;
    if (!m_rtoRunning)
        startRto(now);
    return true;
}

// Sends as many segments as the windows allow. sflags says which acknowledgement is wanted if no
// data can carry it.
void PseudoTcp::attemptSend(SendFlags sflags)
{
    const uint32_t now = CurrentTime();
    // After a silence longer than the time-out, the old congestion window says little about the
    // path, so sending restarts with one segment.
    if (talk_base::TimeDiff(now, m_lastsend) > static_cast<int32_t>(m_rx_rto))
        m_cwnd = m_mss;

    for (;;) {
        uint32_t cwnd = m_cwnd;
        // The first two duplicates each allow one extra segment, which can bring out the third
        // duplicate when few are in flight.
        if (m_dup_acks == 1 || m_dup_acks == 2)
            cwnd += m_dup_acks * m_mss;
        const uint32_t nWindow = std::min(m_snd_wnd, cwnd);
        const uint32_t nInFlight = m_snd_nxt - m_snd_una;
        const uint32_t nUseable = nInFlight < nWindow ? nWindow - nInFlight : 0;
        const uint32_t nUnsent = m_slen > nInFlight ? m_slen - nInFlight : 0;
        uint32_t nAvailable = std::min(nUnsent, m_mss);

        if (nAvailable > nUseable) {
            // With a window of 4000 and 3200 in flight, the usable 800 is under a quarter, so
            // nothing is sent yet.
            if (nUseable * 4 < nWindow)
                nAvailable = 0;  // wait for a worthwhile window
            else
                nAvailable = nUseable;
        }

        if (nAvailable == 0) {
            if (sflags == sfNone)
                return;
            // A second request for a delayed acknowledgement while one is pending sends it
            // immediately instead of prolonging the wait.
            if (sflags == sfImmediateAck || m_ackPending) {
                packet(m_snd_nxt, 0, 0, 0);
            } else {
                m_ackPending = true;
                m_t_ack = now;
            }
            return;
        }

        if (m_snd_nxt != m_snd_una && nAvailable < m_mss)
            return;  // Nagle: a small segment waits while data is in flight

        // A retransmission may have sent the hinted segment meanwhile.
        SList::iterator it = m_firstUnsent;
        while (it != m_slist.end() && it->xmit > 0)
            ++it;
        m_firstUnsent = it;
        if (it == m_slist.end())
            return;
        if (it->len > nAvailable) {
            SSegment rest(it->seq + nAvailable, it->len - nAvailable, it->bCtrl);
            it->len = nAvailable;
            SList::iterator next = it;
            m_slist.insert(++next, rest);
        }
        if (!transmit(it, now))
            return;
        // Taken after transmit, which may have inserted an unsent remainder right behind this
        // segment.
        m_firstUnsent = std::next(it);
        sflags = sfNone;
    }
}

// Drops all unacknowledged data and sends nothing to the peer. State, error and lists are settled
// before the callback, so the owner sees a closed engine there.
void PseudoTcp::closedown(int err)
{
    m_slen = 0;
    m_sbufStart = 0;
    m_slist.clear();
    m_firstUnsent = m_slist.end();
    m_rtoRunning = false;
    m_ackPending = false;
    m_state = TCP_CLOSED;
    m_error = err;
    m_notify->OnTcpClosed(this, static_cast<unsigned int>(err));
}

// The MSS follows the advice exactly, while the level marks the plateau from which transmit steps
// down. An advice of 1500 gives 1384 and level 1492, so the next step is 1006.
void PseudoTcp::adjustMTU()
{
    for (m_msslevel = 0; PACKET_MAXIMUMS[m_msslevel + 1] > 0; ++m_msslevel) {
        if (PACKET_MAXIMUMS[m_msslevel] <= m_mtu_advise)
            break;
    }
    // An advice below the overhead would leave no room for data at all.
    m_mss = m_mtu_advise > PACKET_OVERHEAD ? m_mtu_advise - PACKET_OVERHEAD : MIN_PACKET - PACKET_OVERHEAD;
    m_ssthresh = std::max(m_ssthresh, 2 * m_mss);
    m_cwnd = std::max(m_cwnd, m_mss);
}

void PseudoTcp::startRto(uint32_t now)
{
    m_rtoRunning = true;
    m_rto_base = now;
}

// The side that received last pings after 20 seconds, the one that sent last after 30, so on a
// quiet connection the two take turns.
uint32_t PseudoTcp::keepAliveDelay() const
{
    return m_bOutgoing ? IDLE_PING_OUTGOING : IDLE_PING;
}

void PseudoTcp::sendBufRead(uint32_t offset, char* out, uint32_t n) const
{
    // A range may run past the end of the ring: 300 bytes from position 92000 are copied as 160 up
    // to the end and 140 from the start.
    const uint32_t pos = (m_sbufStart + offset) % SND_BUF_SIZE;
    const uint32_t first = std::min(n, SND_BUF_SIZE - pos);
    memcpy(out, &m_sbuf[pos], first);
    if (first < n)
        memcpy(out + first, &m_sbuf[0], n - first);
}

// Does not check for space; queue limits the length, or unacknowledged bytes would be overwritten.
void PseudoTcp::sendBufWrite(uint32_t offset, const char* in, uint32_t n)
{
    const uint32_t pos = (m_sbufStart + offset) % SND_BUF_SIZE;
    const uint32_t first = std::min(n, SND_BUF_SIZE - pos);
    memcpy(&m_sbuf[pos], in, first);
    if (first < n)
        memcpy(&m_sbuf[0], in + first, n - first);
}

// Also releases the bytes by moving the ring's start; the caller must lower m_rlen by the same
// amount.
void PseudoTcp::recvBufRead(char* out, uint32_t n)
{
    const uint32_t first = std::min(n, RCV_BUF_SIZE - m_rbufStart);
    memcpy(out, &m_rbuf[m_rbufStart], first);
    if (first < n)
        memcpy(out + first, &m_rbuf[0], n - first);
    m_rbufStart = (m_rbufStart + n) % RCV_BUF_SIZE;
}

// Relies on process having cut the segment to the free room, so unread bytes are not overwritten.
void PseudoTcp::recvBufWrite(uint32_t offset, const char* in, uint32_t n)
{
    const uint32_t pos = (m_rbufStart + offset) % RCV_BUF_SIZE;
    const uint32_t first = std::min(n, RCV_BUF_SIZE - pos);
    memcpy(&m_rbuf[pos], in, first);
    if (first < n)
        memcpy(&m_rbuf[0], in + first, n - first);
}

} // namespace cricket
