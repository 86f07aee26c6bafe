#include "pseudotcp/PseudoTcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

namespace cricket {

// Reaches the sequence counters so a test can start a connection just below
// the 2^32 wrap instead of sending 4 GiB first.
class PseudoTcpTestAccess {
public:
    static void startSequences(PseudoTcp& tcp, uint32_t sendSeq, uint32_t recvSeq)
    {
        tcp.m_snd_una = tcp.m_snd_nxt = tcp.m_recover = sendSeq;
        tcp.m_rcv_nxt = tcp.m_ts_lastack = recvSeq;
    }
    static uint32_t inFlight(const PseudoTcp& tcp) { return tcp.m_snd_nxt - tcp.m_snd_una; }
    static uint32_t sendUna(const PseudoTcp& tcp) { return tcp.m_snd_una; }
    static uint32_t sendWindow(const PseudoTcp& tcp) { return tcp.m_snd_wnd; }
    static uint32_t recvWindow(const PseudoTcp& tcp) { return tcp.m_rcv_wnd; }
    static uint32_t lastTraffic(const PseudoTcp& tcp) { return tcp.m_lasttraffic; }
};

} // namespace cricket

namespace ZV_UNIT_ID {

namespace {

using cricket::PseudoTcp;
using cricket::PseudoTcpTestAccess;
using cricket::IPseudoTcpNotify;

const uint32_t CONV = 9;

// The header fields a test looks at.
struct Wire {
    explicit Wire(const std::string& b) : bytes(b) {}
    uint32_t u32(size_t at) const
    {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    }
    uint32_t seq() const { return u32(4); }
    uint32_t ack() const { return u32(8); }
    uint8_t flags() const { return uint8_t(bytes[13]); }
    uint32_t wnd() const { return (uint32_t(uint8_t(bytes[14])) << 8) | uint8_t(bytes[15]); }
    uint32_t len() const { return uint32_t(bytes.size()) - 24; }
    bool ctl() const { return (flags() & 0x02) != 0; }
    std::string bytes;
};

std::string segment(uint32_t conv, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                    const std::string& data)
{
    std::string s(24, '\0');
    auto put32 = [&s](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[at + i] = char(v >> (24 - 8 * i));
    };
    put32(0, conv);
    put32(4, seq);
    put32(8, ack);
    s[13] = char(flags);
    s[14] = char(wnd >> 8);
    s[15] = char(wnd);
    return s + data;
}

std::string pattern(size_t n, unsigned int seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// What the scripted link does with one datagram.
struct Fate {
    bool drop = false;
    int copies = 1;
    uint32_t delayMs = 10;
};

class Twin;

// One engine and what it saw.
class Endpoint : public IPseudoTcpNotify {
public:
    Endpoint(Twin& twin, int index, const std::string& name, const PseudoTcp::Clock& clock)
        : tcp(this, CONV, clock), m_twin(twin), m_index(index), m_name(name) {}

    void OnTcpOpen(PseudoTcp*) override;
    void OnTcpReadable(PseudoTcp*) override { readable = true; ++readableEvents; }
    void OnTcpWriteable(PseudoTcp*) override { writeable = true; ++writeableEvents; }
    void OnTcpClosed(PseudoTcp*, unsigned int error) override;
    void OnBytesSent(unsigned int acked, unsigned int queued) override
    {
        acknowledged += acked;
        lastQueued = queued;
    }
    WriteResult TcpWritePacket(PseudoTcp*, const char* data, unsigned long len) override;
    bool IsFlushed() override { return true; }

    // Moves what the engine will take of `outgoing`.
    void pump()
    {
        while (sentUpTo < outgoing.size()) {
            const int n = tcp.Send(outgoing.data() + sentUpTo, outgoing.size() - sentUpTo);
            if (n < 0)
                break;
            sentUpTo += size_t(n);
        }
    }
    void drain()
    {
        char buf[1024];
        for (;;) {
            const int n = tcp.Recv(buf, sizeof buf);
            if (n < 0)
                break;
            received.append(buf, size_t(n));
        }
    }

    PseudoTcp tcp;
    std::string outgoing;
    size_t sentUpTo = 0;
    std::string received;
    bool autoRead = true;
    bool readable = false;
    bool writeable = false;
    int opens = 0;
    int readableEvents = 0;
    int writeableEvents = 0;
    int closes = 0;
    unsigned int closeError = 0;
    uint64_t closedAt = 0;
    uint64_t lastReceivedAt = 0;
    uint64_t acknowledged = 0;
    unsigned int lastQueued = 0;
    WriteResult writeResult = WR_SUCCESS;
    uint32_t refuseAbove = 0;  // datagrams longer than this are "too large"

private:
    Twin& m_twin;
    int m_index;
    std::string m_name;
};

struct Sent {
    int from;
    uint64_t at;
    Wire wire;
};

// Two engines joined by a scripted link, on a fake clock that only moves when
// nothing is due, so minutes of protocol time take milliseconds.
class Twin {
public:
    explicit Twin(uint32_t clockBase = 1000000)
        : base(clockBase),
          a(*this, 0, "A", [this] { return engineTime(); }),
          b(*this, 1, "B", [this] { return engineTime(); })
    {
        for (int i = 0; i < 2; ++i) {
            fate[i] = [](const Wire&, size_t) { return Fate(); };
            // The MTU the channel gives its engines.
            ep(i).tcp.NotifyMTU(512);
        }
    }

    uint32_t engineTime() const { return uint32_t(base + t); }
    Endpoint& ep(int i) { return i == 0 ? a : b; }

    void transmit(int from, const char* data, unsigned long len)
    {
        Wire w(std::string(data, len));
        sent.push_back(Sent{from, t, w});
        const Fate f = fate[from](w, countFrom[from]++);
        if (f.drop)
            return;
        for (int c = 0; c < f.copies; ++c)
            inFlight.insert(std::make_pair(std::make_pair(t + f.delayMs, order++), std::make_pair(1 - from, w.bytes)));
    }

    // Runs the link and both engines until done() or maxMs of protocol time.
    bool runUntil(const std::function<bool()>& done, uint64_t maxMs)
    {
        const uint64_t end = t + maxMs;
        for (long guard = 0; guard < 50000000; ++guard) {
            if (done())
                return true;
            bool acted = false;
            while (!inFlight.empty() && inFlight.begin()->first.first <= t) {
                const int to = inFlight.begin()->second.first;
                const std::string bytes = inFlight.begin()->second.second;
                inFlight.erase(inFlight.begin());
                ep(to).lastReceivedAt = t;
                if (!ep(to).tcp.NotifyPacket(bytes.data(), bytes.size()))
                    ++rejected[to];
                if (onDelivered)
                    onDelivered(to, Wire(bytes));
                acted = true;
            }
            for (int i = 0; i < 2; ++i) {
                Endpoint& e = ep(i);
                if (e.writeable || (e.tcp.State() == PseudoTcp::TCP_ESTABLISHED && e.sentUpTo < e.outgoing.size() && pumpAlways)) {
                    e.writeable = false;
                    e.pump();
                }
                if (e.readable && e.autoRead) {
                    e.readable = false;
                    e.drain();
                }
                long wait = 0;
                e.tcp.GetNextClock(engineTime(), wait);
                if (wait <= 0) {
                    e.tcp.NotifyClock(engineTime());
                    acted = true;
                }
            }
            if (acted)
                continue;
            uint64_t next = end;
            if (!inFlight.empty())
                next = std::min(next, inFlight.begin()->first.first);
            for (int i = 0; i < 2; ++i) {
                long wait = 0;
                ep(i).tcp.GetNextClock(engineTime(), wait);
                next = std::min(next, t + uint64_t(std::max(1L, wait)));
            }
            if (next >= end && t >= end)
                return done();
            t = std::max(next, t + 1);
        }
        return false;
    }

    bool established() const
    {
        return a.tcp.State() == PseudoTcp::TCP_ESTABLISHED && b.tcp.State() == PseudoTcp::TCP_ESTABLISHED;
    }

    void open()
    {
        ASSERT_EQ(0, a.tcp.Connect());
        ASSERT_TRUE(runUntil([this] { return established(); }, 10000));
    }

    // Bytes of b.received, in order, as many as a sent.
    bool deliveredAll(const Endpoint& to, const Endpoint& from) const
    {
        return to.received.size() == from.outgoing.size();
    }

    std::vector<const Sent*> from(int who, bool dataOnly) const
    {
        std::vector<const Sent*> out;
        for (const Sent& s : sent)
            if (s.from == who && (!dataOnly || (s.wire.len() > 0 && !s.wire.ctl())))
                out.push_back(&s);
        return out;
    }

    uint32_t base;
    uint64_t t = 0;
    std::vector<std::string> events;
    std::vector<Sent> sent;
    std::function<Fate(const Wire&, size_t)> fate[2];
    std::function<void(int, const Wire&)> onDelivered;
    size_t countFrom[2] = {0, 0};
    int rejected[2] = {0, 0};
    bool pumpAlways = true;
    Endpoint a;
    Endpoint b;

private:
    std::multimap<std::pair<uint64_t, uint64_t>, std::pair<int, std::string> > inFlight;
    uint64_t order = 0;
};

void Endpoint::OnTcpOpen(PseudoTcp*)
{
    ++opens;
    m_twin.events.push_back(m_name + " open");
}

void Endpoint::OnTcpClosed(PseudoTcp*, unsigned int error)
{
    ++closes;
    closeError = error;
    closedAt = m_twin.t;
    m_twin.events.push_back(m_name + " closed");
}

IPseudoTcpNotify::WriteResult Endpoint::TcpWritePacket(PseudoTcp*, const char* data, unsigned long len)
{
    if (refuseAbove && len > refuseAbove)
        return WR_TOO_LARGE;
    if (writeResult != WR_SUCCESS)
        return writeResult;
    m_twin.transmit(m_index, data, len);
    return WR_SUCCESS;
}

TEST(PseudoTcpTest, OpensConnectingSideFirstAndOnlyOnce)
{
    Twin twin;
    twin.open();
    // Nothing else happens on an idle pair for a while.
    twin.runUntil([] { return false; }, 5000);
    EXPECT_EQ((std::vector<std::string>{"A open", "B open"}), twin.events);
    EXPECT_EQ(1, twin.a.opens);
    EXPECT_EQ(1, twin.b.opens);
    EXPECT_EQ(396u, twin.a.tcp.Mss());

    const std::vector<const Sent*> fromA = twin.from(0, false);
    ASSERT_FALSE(fromA.empty());
    EXPECT_TRUE(fromA[0]->wire.ctl());
    EXPECT_EQ(1u, fromA[0]->wire.len());
    EXPECT_EQ(0, fromA[0]->wire.bytes[24]);
    EXPECT_EQ(CONV, fromA[0]->wire.u32(0));
    // A second Connect is refused.
    EXPECT_EQ(-1, twin.a.tcp.Connect());
    EXPECT_EQ(PseudoTcp::ERR_INVAL, twin.a.tcp.GetError());
}

TEST(PseudoTcpTest, RetriesALostConnectUntilItGetsThrough)
{
    Twin twin;
    int connectsSeen = 0;
    twin.fate[0] = [&connectsSeen](const Wire& w, size_t) {
        Fate f;
        if (w.ctl() && connectsSeen++ < 2)
            f.drop = true;
        return f;
    };
    ASSERT_EQ(0, twin.a.tcp.Connect());
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.established(); }, 30000));
    const std::vector<const Sent*> fromA = twin.from(0, false);
    ASSERT_GE(fromA.size(), 3u);
    // The retransmissions are an RTO apart, which stays at its 3 s cap while opening.
    EXPECT_EQ(3000u, fromA[1]->at - fromA[0]->at);
    EXPECT_EQ(3000u, fromA[2]->at - fromA[1]->at);
}

TEST(PseudoTcpTest, SendBufferFillsThenReportsWriteable)
{
    Twin twin;
    twin.open();
    twin.pumpAlways = false;
    const std::string data = pattern(200000, 1);
    const int n = twin.a.tcp.Send(data.data(), 100000);
    EXPECT_EQ(int(PseudoTcp::SND_BUF_SIZE), n);
    EXPECT_EQ(-1, twin.a.tcp.Send(data.data() + n, 10));
    EXPECT_EQ(PseudoTcp::ERR_WOULDBLOCK, twin.a.tcp.GetError());
    EXPECT_EQ(0, twin.a.writeableEvents);

    ASSERT_TRUE(twin.runUntil([&twin] { return twin.a.writeableEvents > 0; }, 60000));
    EXPECT_EQ(1, twin.a.writeableEvents);
    EXPECT_LT(twin.a.tcp.GetBytesBuffered(), PseudoTcp::WRITEABLE_BELOW);
    EXPECT_LT(twin.a.lastQueued, PseudoTcp::WRITEABLE_BELOW);
    // Everything queued arrives intact.
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.b.received.size() == PseudoTcp::SND_BUF_SIZE; }, 60000));
    EXPECT_EQ(data.substr(0, PseudoTcp::SND_BUF_SIZE), twin.b.received);
}

TEST(PseudoTcpTest, SendAndRecvNeedAnOpenConnection)
{
    Twin twin;
    char buf[8];
    EXPECT_EQ(-1, twin.a.tcp.Send("x", 1));
    EXPECT_EQ(PseudoTcp::ERR_NOTCONN, twin.a.tcp.GetError());
    EXPECT_EQ(-1, twin.a.tcp.Recv(buf, sizeof buf));
    EXPECT_EQ(PseudoTcp::ERR_NOTCONN, twin.a.tcp.GetError());
    twin.open();
    EXPECT_EQ(-1, twin.b.tcp.Recv(buf, sizeof buf));
    EXPECT_EQ(PseudoTcp::ERR_WOULDBLOCK, twin.b.tcp.GetError());
}

TEST(PseudoTcpTest, ReceiveWindowClosesAndReopens)
{
    Twin twin;
    twin.open();
    twin.b.autoRead = false;
    twin.a.outgoing = pattern(150000, 2);
    // The reader takes nothing: the sender fills exactly the receive buffer.
    twin.runUntil([] { return false; }, 20000);
    EXPECT_EQ(0u, PseudoTcpTestAccess::recvWindow(twin.b.tcp));
    EXPECT_EQ(0u, PseudoTcpTestAccess::sendWindow(twin.a.tcp));
    // The connect's code byte is acknowledged like data.
    EXPECT_EQ(PseudoTcp::RCV_BUF_SIZE + 1, twin.a.acknowledged);
    const std::vector<const Sent*> fromB = twin.from(1, false);
    ASSERT_FALSE(fromB.empty());
    EXPECT_EQ(0u, fromB.back()->wire.wnd());
    // While the window is shut the sender probes, one byte below SND.NXT.
    size_t probes = 0;
    for (const Sent* s : twin.from(0, false))
        if (s->wire.len() == 0 && s->wire.seq() == PseudoTcp::RCV_BUF_SIZE)
            ++probes;
    EXPECT_GT(probes, 0u);
    EXPECT_EQ(PseudoTcp::TCP_ESTABLISHED, twin.a.tcp.State());

    // Reading reopens the window at once and the rest follows.
    const size_t before = twin.sent.size();
    twin.b.autoRead = true;
    twin.b.drain();
    ASSERT_GT(twin.sent.size(), before);
    EXPECT_EQ(1, twin.sent[before].from);
    // The first 1024-byte read already frees more than an MSS.
    EXPECT_EQ(1024u, twin.sent[before].wire.wnd());
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.deliveredAll(twin.b, twin.a); }, 60000));
    EXPECT_EQ(twin.a.outgoing, twin.b.received);
}

TEST(PseudoTcpTest, WindowProbeGivesUpOnASilentPeer)
{
    Twin twin;
    twin.open();
    twin.b.autoRead = false;
    twin.a.outgoing = pattern(100000, 3);
    twin.runUntil([&twin] { return PseudoTcpTestAccess::sendWindow(twin.a.tcp) == 0; }, 20000);
    ASSERT_EQ(0u, PseudoTcpTestAccess::sendWindow(twin.a.tcp));
    twin.fate[1] = [](const Wire&, size_t) { Fate f; f.drop = true; return f; };
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.a.closes > 0; }, 120000));
    EXPECT_EQ(PseudoTcp::ERR_CONNABORTED, twin.a.closeError);
    EXPECT_GE(twin.a.closedAt - twin.a.lastReceivedAt, 15000u);
    EXPECT_EQ(PseudoTcp::TCP_CLOSED, twin.a.tcp.State());
    EXPECT_EQ(0u, twin.a.tcp.GetBytesBuffered());
}

TEST(PseudoTcpTest, ThreeDuplicateAcksRetransmitWithInflatedWindow)
{
    Twin twin;
    twin.open();
    const size_t dropIndex = 12;
    uint32_t droppedSeq = 0;
    uint64_t droppedAt = 0;
    size_t dataCount = 0;
    bool retransmitted = false;
    uint64_t retransmittedAt = 0;
    uint32_t inFlightThen = 0;
    twin.fate[0] = [&](const Wire& w, size_t) {
        Fate f;
        if (w.len() == 0 || w.ctl())
            return f;
        if (dataCount++ == dropIndex) {
            f.drop = true;
            droppedSeq = w.seq();
            droppedAt = twin.t;
        } else if (droppedAt != 0 && w.seq() == droppedSeq && !retransmitted) {
            retransmitted = true;
            retransmittedAt = twin.t;
            inFlightThen = PseudoTcpTestAccess::inFlight(twin.a.tcp);
        }
        return f;
    };
    // A's figures right after the datagram that made it retransmit.
    uint32_t cwnd = 0, ssthresh = 0;
    int dupAcks = 0;
    uint32_t unaBefore = 0;
    twin.onDelivered = [&](int to, const Wire& w) {
        if (to != 0)
            return;
        // A duplicate repeats the acknowledgement A already had.
        if (droppedAt != 0 && cwnd == 0 && w.ack() == droppedSeq && unaBefore == droppedSeq && w.len() == 0)
            ++dupAcks;
        unaBefore = PseudoTcpTestAccess::sendUna(twin.a.tcp);
        if (retransmitted && cwnd == 0) {
            cwnd = twin.a.tcp.CongestionWindow();
            ssthresh = twin.a.tcp.SlowStartThreshold();
        }
    };
    twin.a.outgoing = pattern(60000, 4);
    ASSERT_TRUE(twin.runUntil([&] { return cwnd != 0; }, 60000));
    // The third duplicate to arrive set it off.
    EXPECT_EQ(3, dupAcks);
    // Fast retransmit, long before the retransmission timer would fire.
    EXPECT_LT(retransmittedAt - droppedAt, 250u);
    const uint32_t mss = twin.a.tcp.Mss();
    EXPECT_GT(inFlightThen, 4 * mss);
    EXPECT_EQ(std::max(inFlightThen / 2, 2 * mss), ssthresh);
    EXPECT_EQ(ssthresh + 3 * mss, cwnd);
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.deliveredAll(twin.b, twin.a); }, 60000));
    EXPECT_EQ(twin.a.outgoing, twin.b.received);
}

TEST(PseudoTcpTest, OutOfOrderSegmentIsAckedAtOnceAndHeldUntilTheGapFills)
{
    Twin twin;
    twin.open();
    size_t dataCount = 0;
    // The third data segment is overtaken by the fourth.
    twin.fate[0] = [&dataCount](const Wire& w, size_t) {
        Fate f;
        if (w.len() > 0 && !w.ctl() && dataCount++ == 2)
            f.delayMs = 60;
        return f;
    };
    twin.a.outgoing = pattern(396 * 6, 5);
    size_t heldBack = 0;
    bool sawEarlyAck = false;
    ASSERT_TRUE(twin.runUntil([&] {
        const std::vector<const Sent*> data = twin.from(0, true);
        if (data.size() >= 4 && !sawEarlyAck) {
            const uint32_t gap = data[2]->wire.seq();
            // B has the fourth but not the third: it may deliver only what precedes the gap.
            for (const Sent* s : twin.from(1, false)) {
                if (s->wire.ack() == gap && s->at == data[3]->at + 10) {
                    sawEarlyAck = true;
                    heldBack = twin.b.received.size();
                }
            }
        }
        return twin.deliveredAll(twin.b, twin.a);
    }, 60000));
    EXPECT_TRUE(sawEarlyAck);
    EXPECT_EQ(2u * 396u, heldBack);
    EXPECT_EQ(twin.a.outgoing, twin.b.received);
}

TEST(PseudoTcpTest, KeepAliveAfterSilenceAndIdleTimeout)
{
    Twin twin;
    twin.open();
    twin.runUntil([] { return false; }, 1000);
    // From now on nothing from B gets through.
    const size_t mark = twin.sent.size();
    const uint64_t silentFrom = twin.t;
    twin.fate[1] = [](const Wire&, size_t) { Fate f; f.drop = true; return f; };
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.a.closes > 0; }, 400000));
    EXPECT_EQ(PseudoTcp::ERR_CONNABORTED, twin.a.closeError);
    const uint64_t silence = twin.a.closedAt - twin.a.lastReceivedAt;
    EXPECT_GE(silence, 180000u);
    EXPECT_LT(silence, 184001u);

    std::vector<uint64_t> keepAlives;
    for (size_t i = mark; i < twin.sent.size(); ++i)
        if (twin.sent[i].from == 0 && twin.sent[i].wire.len() == 0)
            keepAlives.push_back(twin.sent[i].at);
    ASSERT_GE(keepAlives.size(), 2u);
    // The first follows 20 or 30 s of silence (30 when A spoke last), then every 30 s.
    EXPECT_LE(keepAlives[0] - silentFrom, 30000u);
    EXPECT_GE(keepAlives[0] - silentFrom + 1000, 20000u);
    EXPECT_EQ(30000u, keepAlives[1] - keepAlives[0]);
    // Closed is final.
    long wait = 0;
    twin.a.tcp.GetNextClock(twin.engineTime(), wait);
    EXPECT_EQ(60000, wait);
    const std::string ack = segment(CONV, 0, 1, 0, 1000, "");
    EXPECT_FALSE(twin.a.tcp.NotifyPacket(ack.data(), ack.size()));
}

struct RejectCase {
    const char* name;
    std::string datagram;
    bool listening;         // deliver to a fresh engine rather than an open one
    bool closesWithReset;
};

TEST(PseudoTcpTest, RejectsMalformedAndForeignDatagrams)
{
    const RejectCase cases[] = {
        {"12 bytes, right conversation", segment(CONV, 0, 0, 0, 0, "").substr(0, 12), false, false},
        {"23 bytes", segment(CONV, 0, 0, 0, 0, "").substr(0, 23), false, false},
        {"longer than 65535", segment(CONV, 1, 1, 0, 1000, std::string(65535 - 23, 'x')), false, false},
        {"foreign conversation", segment(CONV + 1, 1, 1, 0, 1000, "abc"), false, false},
        {"control without data", segment(CONV, 1, 1, 0x02, 1000, ""), false, false},
        {"control with unknown code", segment(CONV, 1, 1, 0x02, 1000, std::string(1, '\x07')), false, false},
        {"data while listening", segment(CONV, 0, 0, 0, 1000, "abc"), true, false},
        {"reset", segment(CONV, 1, 1, 0x04, 1000, ""), false, true},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        Twin twin;
        if (!c.listening)
            twin.open();
        Endpoint& e = twin.b;
        const PseudoTcp::TcpState state = e.tcp.State();
        const size_t sentBefore = twin.sent.size();
        const uint32_t trafficBefore = PseudoTcpTestAccess::lastTraffic(e.tcp);
        twin.t += 7;  // would show up as changed traffic times
        EXPECT_FALSE(e.tcp.NotifyPacket(c.datagram.data(), c.datagram.size()));
        EXPECT_EQ(sentBefore, twin.sent.size());
        if (c.closesWithReset) {
            EXPECT_EQ(PseudoTcp::TCP_CLOSED, e.tcp.State());
            EXPECT_EQ(1, e.closes);
            EXPECT_EQ(unsigned(PseudoTcp::ERR_CONNRESET), e.closeError);
        } else {
            EXPECT_EQ(state, e.tcp.State());
            EXPECT_EQ(0, e.closes);
        }
        if (c.datagram.size() < 24 || c.datagram.size() > 65535 || Wire(c.datagram).u32(0) != CONV) {
            // Not even looked at: the silence timers still count from before.
            EXPECT_EQ(trafficBefore, PseudoTcpTestAccess::lastTraffic(e.tcp));
        } else {
            EXPECT_EQ(twin.engineTime(), PseudoTcpTestAccess::lastTraffic(e.tcp));
        }
    }
}

// Loss, duplication and reordering on both directions, with both the clock
// and the sequence numbers passing 2^32 during the transfer.
struct NoisyCase {
    const char* name;
    uint32_t clockBase;
    uint32_t seqA, seqB;
    int lossPct, dupPct, reorderPct;
    size_t bytes;
};

TEST(PseudoTcpTest, SurvivesLossDuplicationReorderingAndWrap)
{
    const NoisyCase cases[] = {
        {"clean", 1000, 0, 0, 0, 0, 0, 300000},
        {"lossy", 77, 0, 0, 5, 0, 0, 300000},
        {"duplicating and reordering", 5, 0, 0, 0, 5, 20, 300000},
        {"clock wraps", 0xFFFFFFFFu - 1500, 0, 0, 3, 2, 10, 300000},
        {"sequences wrap", 1000, 0xFFFFFFFFu - 100000, 0xFFFFFFFFu - 50, 3, 2, 10, 300000},
    };
    for (const NoisyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Twin twin(c.clockBase);
        PseudoTcpTestAccess::startSequences(twin.a.tcp, c.seqA, c.seqB);
        PseudoTcpTestAccess::startSequences(twin.b.tcp, c.seqB, c.seqA);
        boost::random::mt19937 rng(42);
        boost::random::uniform_int_distribution<int> pct(0, 99);
        boost::random::uniform_int_distribution<int> jitter(1, 40);
        for (int dir = 0; dir < 2; ++dir) {
            twin.fate[dir] = [&](const Wire&, size_t index) {
                Fate f;
                if (index < 2)
                    return f;  // let the handshake through; its loss is tested elsewhere
                f.drop = pct(rng) < c.lossPct;
                f.copies = pct(rng) < c.dupPct ? 2 : 1;
                f.delayMs = pct(rng) < c.reorderPct ? 10 + uint32_t(jitter(rng)) : 10;
                return f;
            };
        }
        twin.open();
        twin.a.outgoing = pattern(c.bytes, 6);
        twin.b.outgoing = pattern(c.bytes / 3, 7);
        ASSERT_TRUE(twin.runUntil([&twin] {
            return twin.deliveredAll(twin.b, twin.a) && twin.deliveredAll(twin.a, twin.b);
        }, 3600000));
        EXPECT_TRUE(twin.a.outgoing == twin.b.received);
        EXPECT_TRUE(twin.b.outgoing == twin.a.received);
        EXPECT_EQ(0, twin.a.closes);
        EXPECT_EQ(0, twin.b.closes);
        EXPECT_EQ(0, twin.rejected[0]);
        EXPECT_EQ(0, twin.rejected[1]);
        if (c.clockBase > 0xF0000000u) {
            EXPECT_LT(twin.engineTime(), c.clockBase);  // the transfer did run across the wrap
        }
    }
}

TEST(PseudoTcpTest, StepsTheMssDownWhenDatagramsAreTooLarge)
{
    Twin twin;
    twin.a.tcp.NotifyMTU(1500);
    twin.b.tcp.NotifyMTU(1500);
    twin.open();
    EXPECT_EQ(1500u - 116u, twin.a.tcp.Mss());
    twin.a.refuseAbove = 1100;  // the 1492 plateau is still too large, 1006 fits
    twin.a.outgoing = pattern(20000, 8);
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.deliveredAll(twin.b, twin.a); }, 60000));
    EXPECT_EQ(twin.a.outgoing, twin.b.received);
    EXPECT_EQ(1006u - 116u, twin.a.tcp.Mss());
    for (const Sent* s : twin.from(0, true))
        EXPECT_LE(s->wire.bytes.size(), 1100u);
}

TEST(PseudoTcpTest, FailingTransportAbortsAfterTheRetransmissionLimit)
{
    Twin twin;
    twin.open();
    twin.a.writeResult = IPseudoTcpNotify::WR_FAIL;
    ASSERT_EQ(100, twin.a.tcp.Send(pattern(100, 9).data(), 100));
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.a.closes > 0; }, 3600000));
    EXPECT_EQ(PseudoTcp::ERR_CONNABORTED, twin.a.closeError);
}

TEST(PseudoTcpTest, RoundTripTimingSetsTheRetransmissionTimeout)
{
    Twin twin;
    for (int dir = 0; dir < 2; ++dir)
        twin.fate[dir] = [](const Wire&, size_t) { Fate f; f.delayMs = 200; return f; };
    twin.open();
    twin.a.outgoing = pattern(50000, 10);
    ASSERT_TRUE(twin.runUntil([&twin] { return twin.deliveredAll(twin.b, twin.a); }, 60000));
    // A steady 400 ms round trip (plus up to a 100 ms delayed ack).
    EXPECT_GE(twin.a.tcp.RetransmitTimeout(), 400u);
    EXPECT_LE(twin.a.tcp.RetransmitTimeout(), 1500u);
}

TEST(PseudoTcpTest, MonotonicClockAdvances)
{
    const uint32_t t0 = PseudoTcp::Now();
    const uint32_t t1 = PseudoTcp::Now();
    EXPECT_GE(talk_base::TimeDiff(t1, t0), 0);
    EXPECT_EQ(5, talk_base::TimeDiff(2u, 0xFFFFFFFDu));
    EXPECT_EQ(-5, talk_base::TimeDiff(0xFFFFFFFDu, 2u));
}

} // namespace

}  // namespace ZV_UNIT_ID
