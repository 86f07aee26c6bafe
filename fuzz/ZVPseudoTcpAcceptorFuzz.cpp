// Datagrams for the pseudo-TCP conversation from a dozen senders, as the
// STUN tester hands them to the acceptor, with the owner letting channels
// go in between: each datagram has one outcome (delivered to its channel or
// refused, counted once), one sender never holds more channels than the
// per-address cap, a sender has one channel at a time, every channel is
// closed at most once and hears nothing after, and once the owner has let
// every channel go the acceptor holds none.
//
// The senders are UDP sockets of this process on 127.0.0.1, made once, so
// what the channels answer goes nowhere else; the engine's socket they
// answer on is made once too.
//
// Input: records of an op byte. Below 0xF0: a datagram from sender op % 12,
// its length in the next byte, its bytes after. 0xF0-0xF7: a step on the
// core (what was handed over runs). 0xF8 and up: the owner lets channel
// op - 0xF8 go, then a step.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "ZVBufChain.h"
#include "ZVChannelListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPseudoTcpAcceptor.h"
#include "ZVPseudoTcpChannel.h"
#include "ZVUdpSocket.h"

namespace {

using boost::asio::ip::udp;

constexpr unsigned SENDERS = 12;

class Owner : public ZVChannelListener {
public:
    ZVResult onData(ZVBufChain& chain, unsigned long*) override
    {
        if (closes != 0)
            __builtin_trap();
        chain.consume(static_cast<uint32_t>(chain.size()));
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override
    {
        if (++closes > 1)
            __builtin_trap();
    }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return ZV_SOCKET_CONTINUE; }
    void onConnect() override
    {
        if (closes != 0)
            __builtin_trap();
    }
    unsigned closes = 0;
};

struct Held {
    boost::shared_ptr<ZVPseudoTcpChannel> channel;
    boost::shared_ptr<Owner> owner;
    udp::endpoint from;
};

struct Process {
    ZVNetCore* core = nullptr;
    boost::shared_ptr<ZVUdpSocket> socket;
    boost::asio::io_context io;
    std::vector<boost::shared_ptr<udp::socket> > senders;
};

Process& process()
{
    static Process* p = [] {
        Process* made = new Process();
        made->core = ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>());
        made->core->schedBlock(
            [made] {
                made->socket = boost::make_shared<ZVUdpSocket>(*made->core, boost::shared_ptr<ZVUdpSocketListener>());
                made->socket->init(0);
            },
            false);
        for (unsigned i = 0; i < SENDERS; ++i) {
            boost::shared_ptr<udp::socket> s = boost::make_shared<udp::socket>(made->io);
            s->open(udp::v4());
            s->bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
            s->non_blocking(true);
            made->senders.push_back(s);
        }
        return made;
    }();
    return *p;
}

// What the channels answered is read off and dropped.
void drainSenders(Process& p)
{
    char buf[2048];
    for (const boost::shared_ptr<udp::socket>& s : p.senders) {
        boost::system::error_code ec;
        while (s->receive(boost::asio::buffer(buf), 0, ec) > 0 && !ec) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    Process& p = process();
    std::vector<Held> held;
    unsigned accepted = 0;
    bool released = false;
    ZVPseudoTcpAcceptor* acceptor = nullptr;
    p.core->schedBlock(
        [&] {
            acceptor = new ZVPseudoTcpAcceptor(
                *p.core,
                [&](const boost::shared_ptr<ZVPseudoTcpChannel>& channel) {
                    const udp::endpoint from = channel->getPeerAddr().to_udp();
                    for (const Held& h : held)
                        if (h.from == from)
                            __builtin_trap();  // a second channel for one sender
                    Held h;
                    h.channel = channel;
                    h.owner = boost::make_shared<Owner>();
                    h.from = from;
                    channel->listener = h.owner;
                    held.push_back(h);
                    ++accepted;
                    if (held.size() > ZVPseudoTcpAcceptor::MAX_CHANNELS_PER_ADDRESS)
                        __builtin_trap();
                },
                boost::posix_time::seconds(60), boost::posix_time::seconds(60));
        },
        false);

    auto step = [&] {
        p.core->schedBlock(
            [&] {
                if (acceptor->channelCount() > ZVPseudoTcpAcceptor::MAX_CHANNELS_PER_ADDRESS)
                    __builtin_trap();
            },
            false);
    };

    uint64_t fed = 0;
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op < 0xF0) {
            if (i >= size)
                break;
            const size_t n = data[i++];
            const size_t take = n < size - i ? n : size - i;
            const std::vector<char> datagram(data + i, data + i + take);
            i += take;
            boost::system::error_code ec;
            const udp::endpoint from = p.senders[op % SENDERS]->local_endpoint(ec);
            boost::shared_ptr<ZVUdpSocket> socket = p.socket;
            acceptor->onDatagram(datagram, from, socket);
            ++fed;
        } else if (op < 0xF8) {
            step();
        } else {
            const size_t k = op - 0xF8;
            p.core->schedBlock(
                [&] {
                    if (k < held.size()) {
                        held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
                        released = true;
                    }
                },
                false);
            step();
        }
    }
    step();
    // Without a channel let go, every datagram was delivered or refused, once.
    const uint64_t outcomes = acceptor->datagramsDelivered() + acceptor->datagramsRefused();
    if (outcomes > fed || (!released && outcomes != fed))
        __builtin_trap();
    if (accepted > fed)
        __builtin_trap();

    // The owner lets every channel go: their slots are freed.
    p.core->schedBlock([&] { held.clear(); }, false);
    step();
    step();
    p.core->schedBlock(
        [&] {
            if (acceptor->channelCount() != 0)
                __builtin_trap();
            delete acceptor;
        },
        false);
    drainSenders(p);
    return 0;
}
