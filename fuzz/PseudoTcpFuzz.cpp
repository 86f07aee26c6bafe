// Datagrams reach the pseudo-TCP engine straight from the network. Two
// engines are joined by an in-process link and opened; the input then
// interleaves forged datagrams for one of them with clock steps and
// application reads and writes. Nothing may crash, and the buffer figures
// must stay within their limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "pseudotcp/PseudoTcp.h"

namespace {

using cricket::IPseudoTcpNotify;
using cricket::PseudoTcp;

// Both engines read this one simulated clock through the lambda each Peer passes in, so time moves
// only when the input says so.
uint32_t g_now = 1000;

// One end of the link. Outgoing datagrams go onto the shared queue instead of straight into the
// other engine, so neither engine is entered from inside the other's send callback.
class Peer : public IPseudoTcpNotify {
public:
    Peer(std::deque<std::pair<int, std::string> >& wire, int index)
        : tcp(this, 9, [] { return g_now; }), m_wire(wire), m_index(index) {}
    void OnTcpOpen(PseudoTcp*) override {}
    void OnTcpReadable(PseudoTcp*) override {}
    void OnTcpWriteable(PseudoTcp*) override {}
    void OnTcpClosed(PseudoTcp*, unsigned int) override {}
    void OnBytesSent(unsigned int, unsigned int queued) override
    {
        if (queued > PseudoTcp::SND_BUF_SIZE)
            abort();
    }
    WriteResult TcpWritePacket(PseudoTcp*, const char* data, unsigned long len) override
    {
        if (len < PseudoTcp::HEADER_SIZE || len > PseudoTcp::MAX_PACKET)
            abort();
        // Beyond 256 queued datagrams new ones are dropped yet still reported as sent, as a lossy
        // network would do; this also bounds memory.
        if (m_wire.size() < 256)
            m_wire.push_back(std::make_pair(1 - m_index, std::string(data, len)));
        return WR_SUCCESS;
    }
    bool IsFlushed() override { return true; }

    PseudoTcp tcp;

private:
    std::deque<std::pair<int, std::string> >& m_wire;
    int m_index;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Reset for each input, so a result does not depend on the inputs run before it.
    g_now = 1000;
    std::deque<std::pair<int, std::string> > wire;
    Peer a(wire, 0), b(wire, 1);
    Peer* peers[2] = {&a, &b};
    a.tcp.NotifyMTU(512);
    b.tcp.NotifyMTU(512);
    a.tcp.Connect();
    auto deliver = [&]() {
        // Engines may answer each datagram with another, so a round stops after 64; the rest stay
        // queued for the next round.
        for (int i = 0; i < 64 && !wire.empty(); ++i) {
            // Copied and popped first, because NotifyPacket can push replies onto the same queue.
            std::pair<int, std::string> d = wire.front();
            wire.pop_front();
            peers[d.first]->tcp.NotifyPacket(d.second.data(), d.second.size());
        }
    };
    deliver();

    static char scratch[PseudoTcp::MAX_PACKET + 16];
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t op = data[pos];
        // A record is an op byte, a big-endian length and a body, with the length cut to what
        // remains. Bytes 04 00 02 01 05 give op 4, so case 2, and a step of 1 * 100 + 5 = 105.
        const size_t len = std::min<size_t>((size_t(data[pos + 1]) << 8) | data[pos + 2], size - pos - 3);
        const uint8_t* body = data + pos + 3;
        pos += 3 + len;
        Peer& target = *peers[op & 1];
        switch ((op >> 1) % 5) {
        case 0:  // a forged datagram, usually with the right conversation
        case 1: {
            memcpy(scratch, body, len);
            // With the top bit clear, the first four bytes become 9 in big-endian order, the
            // conversation number both peers were built with.
            if ((op & 0x80) == 0 && len >= 4) {
                scratch[0] = scratch[1] = scratch[2] = 0;
                scratch[3] = 9;
            }
            target.tcp.NotifyPacket(scratch, len);
            break;
        }
        case 2: {  // time passes
            const uint32_t step = len ? uint32_t(body[0]) * 100u + (len > 1 ? body[1] : 0) : 1;
            g_now += step;
            for (Peer* p : peers)
                p->tcp.NotifyClock(g_now);
            break;
        }
        case 3:
            target.tcp.Send(reinterpret_cast<const char*>(body), len);
            break;
        case 4: {
            char buf[2048];
            // The extra 1 keeps the requested size above zero even for an empty body.
            target.tcp.Recv(buf, std::min<size_t>(len + 1, sizeof buf));
            break;
        }
        }
        deliver();
        for (Peer* p : peers) {
            if (p->tcp.GetBytesBuffered() > PseudoTcp::SND_BUF_SIZE)
                abort();
            long wait = 0;
            p->tcp.GetNextClock(g_now, wait);
        }
    }
    return 0;
}
