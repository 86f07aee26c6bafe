// Two pseudo-TCP engines joined in-process by a simulated link with a fixed
// one-way delay, on a simulated clock: the wall-clock rate is what the
// engine's own work costs; "sim_MB/s" is the rate the protocol reaches over
// that link, shown beside the window-per-round-trip bound ("bound_MB/s"),
// without loss and with 2 % of the datagrams lost in each direction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "pseudotcp/PseudoTcp.h"

namespace ZV_UNIT_ID {

namespace {

using cricket::IPseudoTcpNotify;
using cricket::PseudoTcp;

// A single loop plays both network and clock for two protocol engines. What an engine writes
// passes through its peer object into the link's time-ordered queue, and the loop hands it to the
// other engine once simulated time reaches its arrival. Time stands still while a pass still gets
// something done, then jumps towards the next arrival or timer, so no real waiting is measured.
// Each iteration builds a new link, and the simulated milliseconds are summed for the rates.
const uint64_t ZV_BENCH_DELAY_MS = 1;

class Link;

// Joins one engine to the link. The engine reports a close through a callback, which only sets a
// flag that Link::transfer() checks at the start of each pass.
class Peer : public IPseudoTcpNotify {
public:
    Peer(Link& link, int index);
    void OnTcpOpen(PseudoTcp*) override {}
    void OnTcpReadable(PseudoTcp*) override { readable = true; }
    void OnTcpWriteable(PseudoTcp*) override { writeable = true; }
    void OnTcpClosed(PseudoTcp*, unsigned int) override { closed = true; }
    void OnBytesSent(unsigned int, unsigned int) override {}
    WriteResult TcpWritePacket(PseudoTcp*, const char* data, unsigned long len) override;
    bool IsFlushed() override { return true; }

    PseudoTcp tcp;
    bool readable = false;
    bool writeable = false;
    bool closed = false;

private:
    Link& m_link;
    int m_index;
};

class Link {
public:
    // The fixed seed makes every link with the same loss setting draw the same sequence, so runs
    // are repeatable.
    explicit Link(int lossPct)
        : a(*this, 0), b(*this, 1), m_lossPct(lossPct), m_rng(7), m_pct(0, 99)
    {
        a.tcp.NotifyMTU(512);
        b.tcp.NotifyMTU(512);
    }

    uint32_t now() const { return uint32_t(t); }

    void send(int from, const char* data, unsigned long len)
    {
        // The draw is 0 to 99: a loss of 2 drops the values 0 and 1, a loss of 0 drops nothing.
        if (m_pct(m_rng) < m_lossPct)
            return;
        // The running number keeps datagrams of the same millisecond in sending order. Sent by
        // peer 0 at t = 5 as number 12, one is filed under (6, 12) for peer 1. The bytes are
        // copied because the entry outlives this call.
        m_queue.insert(std::make_pair(std::make_pair(t + ZV_BENCH_DELAY_MS, m_order++),
                                      std::make_pair(1 - from, std::string(data, len))));
    }

    // Moves `total` bytes from a to b; false if the connection broke.
    bool transfer(uint64_t total)
    {
        // Only a connects; b answers when the first datagram reaches it.
        if (a.tcp.Connect() != 0)
            return false;
        std::string chunk(64 * 1024, 'z');
        char sink[1024];
        uint64_t sent = 0, received = 0;
        while (received < total) {
            if (a.closed || b.closed)
                return false;
            bool acted = false;
            while (!m_queue.empty() && m_queue.begin()->first.first <= t) {
                Peer& to = m_queue.begin()->second.first == 0 ? a : b;
                // The bytes are copied out before the entry is erased. Answers sent during
                // NotifyPacket() arrive at t + 1 at the earliest, so this loop ends.
                const std::string bytes = m_queue.begin()->second.second;
                m_queue.erase(m_queue.begin());
                to.tcp.NotifyPacket(bytes.data(), bytes.size());
                acted = true;
            }
            if (a.tcp.State() == PseudoTcp::TCP_ESTABLISHED) {
                while (sent < total) {
                    const unsigned long want = std::min<uint64_t>(chunk.size(), total - sent);
                    const int n = a.tcp.Send(chunk.data(), want);
                    // The engine takes no more for now; the rest is offered again on the next
                    // pass, since sent counts only what it accepted.
                    if (n <= 0)
                        break;
                    sent += uint64_t(n);
                }
            }
            for (;;) {
                const int n = b.tcp.Recv(sink, sizeof sink);
                if (n <= 0)
                    break;
                received += uint64_t(n);
                acted = true;
            }
            // Without a nearer arrival or timer, time jumps by at most 4,000 ms.
            uint64_t next = t + 4000;
            if (!m_queue.empty())
                next = std::min(next, m_queue.begin()->first.first);
            for (Peer* p : {&a, &b}) {
                long wait = 0;
                p->tcp.GetNextClock(now(), wait);
                // A timer that is due runs at once and calls for another pass at the same time;
                // otherwise it limits the jump.
                if (wait <= 0) {
                    p->tcp.NotifyClock(now());
                    acted = true;
                } else {
                    next = std::min(next, t + uint64_t(wait));
                }
            }
            // At t = 10 with an arrival at 11 and a timer 250 ms away, t becomes 11. The step is
            // at least 1, so an idle pass cannot repeat at the same time.
            if (!acted)
                t = std::max(next, t + 1);
        }
        return true;
    }

    Peer a;
    Peer b;
    uint64_t t = 1;

private:
    int m_lossPct;
    boost::random::mt19937 m_rng;
    boost::random::uniform_int_distribution<int> m_pct;
    std::multimap<std::pair<uint64_t, uint64_t>, std::pair<int, std::string> > m_queue;
    uint64_t m_order = 0;
};

// The engine reads its time from the link through this function, so it runs on simulated time and
// not on the machine's clock.
Peer::Peer(Link& link, int index)
    : tcp(this, 9, [&link] { return link.now(); }), m_link(link), m_index(index) {}

IPseudoTcpNotify::WriteResult Peer::TcpWritePacket(PseudoTcp*, const char* data, unsigned long len)
{
    m_link.send(m_index, data, len);
    // A dropped datagram also counts as success, so the engine has to discover the loss through
    // the protocol itself.
    return WR_SUCCESS;
}

uint64_t transferSize()
{
    return getenv("ZV_BENCH_SMALL") ? 64 * 1024 : 8 * 1024 * 1024;
}

void BM_PseudoTcpEngine(benchmark::State& state)
{
    const uint64_t total = transferSize();
    double simMs = 0;
    for (auto _ : state) {
        Link link(int(state.range(0)));
        if (!link.transfer(total)) {
            state.SkipWithError("connection broke");
            return;
        }
        // The link's clock includes the connection setup, so sim_MB/s does too.
        simMs += double(link.t);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    const double seconds = simMs / 1000.0;
    // For example, 8,388,608 bytes in 500 simulated ms give about 16.8 MB/s.
    state.counters["sim_MB/s"] = double(total) * double(state.iterations()) / seconds / 1e6;
    // One receive buffer per round trip of 2 ms: every 1,000 bytes of buffer allow 0.5 MB/s.
    state.counters["bound_MB/s"] = double(PseudoTcp::RCV_BUF_SIZE) / (2.0 * ZV_BENCH_DELAY_MS / 1000.0) / 1e6;
    state.counters["loss_%"] = double(state.range(0));
}
BENCHMARK(BM_PseudoTcpEngine)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ZV_UNIT_ID
