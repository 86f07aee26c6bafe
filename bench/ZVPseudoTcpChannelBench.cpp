// Loopback throughput of one channel, sender and receiver each on a net core
// of its own: a TCP channel, a pseudo-TCP channel straight to its peer, and
// pseudo-TCP through a relay thread without loss and with 2 % of the
// datagrams dropped each way. Beside each figure: the round trip of a bare
// UDP ping on the same loopback ("rtt_us") and the rate that one receive
// window per round trip allows ("bound_MB/s"), the ceiling of pseudo-TCP.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/array.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "ZVByteRange.h"
#include "ZVNetCore.h"
#include "ZVPseudoTcpBenchRig.h"
#include "ZVPseudoTcpChannel.h"
#include "ZVTcpChannel.h"
#include "ZVTcpServ.h"
#include "ZVTcpServListener.h"
#include "ZVTcpSock.h"
#include "ZVUdpSocket.h"

namespace ZV_UNIT_ID {

namespace {

using boost::asio::ip::udp;
using boost::posix_time::seconds;

using zvbench::Done;
using zvbench::small;

udp::endpoint loopback(unsigned short port)
{
    return udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// Median round trip of a bare UDP datagram on the loopback, in microseconds.
double udpRoundTripUs()
{
    // One thread plays both ends, so the figure holds the cost of the socket calls and the
    // loopback but no hand-over between threads.
    boost::asio::io_context io;
    udp::socket a(io, loopback(0)), b(io, loopback(0));
    char buf[64] = {0};
    std::vector<double> samples;
    for (int i = 0; i < 200; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        a.send_to(boost::asio::buffer(buf, 32), b.local_endpoint());
        udp::endpoint from;
        b.receive_from(boost::asio::buffer(buf), from);
        b.send_to(boost::asio::buffer(buf, 32), a.local_endpoint());
        a.receive_from(boost::asio::buffer(buf), from);
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    // With 200 samples this is index 100, the upper of the two middle values; a few slow outliers
    // do not move it.
    return samples[samples.size() / 2];
}

// Drops a share of the datagrams between the client and the server socket.
class Relay {
public:
    Relay(const udp::endpoint& server, int lossPct)
        : m_front(m_io, loopback(0)), m_back(m_io, loopback(0)), m_server(server), m_lossPct(lossPct), m_pct(0, 99)
    {
        // Both receives are pending before the thread starts; without work, run() would return at
        // once and nothing would be relayed.
        receive(0);
        receive(1);
        m_thread = boost::thread([this] { m_io.run(); });
    }
    ~Relay()
    {
        // The thread must have ended before the members go, since its handlers use the sockets,
        // buffers and generator.
        m_io.stop();
        m_thread.join();
    }
    udp::endpoint front() const { return m_front.local_endpoint(); }

private:
    // Keeps one receive pending per direction, each with its own buffer and sender endpoint: 0
    // carries client to server, 1 server to client. Every handler runs on the relay's one thread,
    // so m_client and m_rng need no lock.
    void receive(int dir)
    {
        udp::socket& s = dir == 0 ? m_front : m_back;
        s.async_receive_from(boost::asio::buffer(m_buf[dir]), m_from[dir], [this, dir](const boost::system::error_code& ec, size_t n) {
            if (ec)
                return;
            // The client's address is known only from its datagrams. The server answers what came
            // through m_back, so this is set before the first datagram has to go back.
            if (dir == 0)
                m_client = m_from[0];
            // m_pct draws 0 to 99: a loss of 2 drops the draws 0 and 1, a loss of 0 drops nothing.
            if (m_pct(m_rng) >= m_lossPct) {
                // Sent from the opposite socket, so each end sees the relay as its peer and
                // replies through it. A send error is ignored and amounts to one more lost
                // datagram.
                boost::system::error_code ignored;
                (dir == 0 ? m_back : m_front).send_to(boost::asio::buffer(m_buf[dir].data(), n), dir == 0 ? m_server : m_client, 0, ignored);
            }
            receive(dir);
        });
    }
    // Declared before the sockets, so it is destroyed after them.
    boost::asio::io_context m_io;
    udp::socket m_front, m_back;
    udp::endpoint m_server, m_client, m_from[2];
    boost::array<char, 2048> m_buf[2];
    int m_lossPct;
    // Default-seeded, so every relay draws the same sequence of numbers; how the two directions
    // share it still depends on the order of arrival.
    boost::random::mt19937 m_rng;
    boost::random::uniform_int_distribution<int> m_pct;
    boost::thread m_thread;
};

// The server end for either protocol: the first datagram or the first TCP connection creates the
// single channel, and later calls find it set and return. It must be used on the core it was
// given, where the channel lives.
class Accepter : public ZVUdpSocketListener, public ZVTcpServListener {
public:
    Accepter(ZVNetCore& core, boost::shared_ptr<ZVChannelListener> sink) : m_core(core), m_sink(sink) {}
    void onPacket(const ZVByteRange& data, const udp::endpoint& from) override
    {
        if (channel)
            return;
        channel.reset(new ZVPseudoTcpChannel(m_core, ZVNetAddr(from), udpSock, false, seconds(60), seconds(60)));
        channel->listener = m_sink;
        // The datagram that revealed the peer is passed on by hand, because the channel did not
        // exist when it arrived. The cast holds because a channel created here is always a
        // ZVPseudoTcpChannel.
        static_cast<ZVPseudoTcpChannel*>(channel.get())->notifyPacket(data);
    }
    void onClose() override {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override
    {
        if (channel)
            return;
        channel.reset(new ZVTcpChannel(m_core, sock));
        channel->listener = m_sink;
        // Reading is turned on only after the listener is set, so that the first bytes find the
        // sink.
        channel->setReadable(true);
    }
    boost::shared_ptr<ZVUdpSocket> udpSock;
    std::unique_ptr<ZVChannel> channel;

private:
    ZVNetCore& m_core;
    boost::shared_ptr<ZVChannelListener> m_sink;
};

// The values are the benchmark's "kind" argument, cast back in BM_ChannelLoopback.
enum Kind { KIND_TCP = 0, KIND_PTCP = 1, KIND_PTCP_RELAY = 2 };

// One transfer; returns its seconds, or a negative number when it failed.
double transfer(Kind kind, int lossPct, uint64_t total)
{
    boost::scoped_ptr<ZVNetCore> serverCore(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    boost::scoped_ptr<ZVNetCore> clientCore(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    Done done, failed;
    boost::shared_ptr<zvbench::Sink> sink(new zvbench::Sink(total, done));
    boost::shared_ptr<Accepter> accepter(new Accepter(*serverCore, sink));
    boost::shared_ptr<zvbench::Source> source(new zvbench::Source(total, &failed));
    boost::scoped_ptr<ZVTcpServ> serv;
    std::unique_ptr<Relay> relay;
    boost::shared_ptr<ZVChannel> client;
    ZVNetAddr to;

    // The block fills in `to` and captures locals by reference, so the code below relies on it
    // having run when schedBlock returns.
    serverCore->schedBlock([&] {
        if (kind == KIND_TCP) {
            serv.reset(new ZVTcpServ(*serverCore, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), accepter));
            to = ZVNetAddr(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), serv->getPort()));
        } else {
            const unsigned short port = zvbench::freeUdpPort();
            accepter->udpSock.reset(new ZVUdpSocket(*serverCore, accepter));
            accepter->udpSock->init(port);
            accepter->udpSock->receiveWhenReady();
            to = ZVNetAddr(loopback(port));
        }
    }, true);
    // The client is pointed at the relay's front and the server sees the relay's back socket as
    // its peer; neither end needs to know.
    if (kind == KIND_PTCP_RELAY) {
        relay.reset(new Relay(to.to_udp(), lossPct));
        to = ZVNetAddr(relay->front());
    }
    // The clock starts after the server and relay are up but before the client channel exists, so
    // the connection's set-up is part of the time.
    const auto t0 = std::chrono::steady_clock::now();
    clientCore->schedBlock([&] {
        if (kind == KIND_TCP)
            client.reset(new ZVTcpChannel(*clientCore, boost::shared_ptr<ZVTcpSock>()));
        else
            client = ZVPseudoTcpChannel::create(*clientCore, to, seconds(120), seconds(120));
        // Must come before connect: onConnect writes through this pointer.
        source->channel = client.get();
        client->connect(to, seconds(10), source);
    }, true);
    // Waits up to ten minutes. The sink also signals at a close, so a close seen by the source by
    // then makes the transfer count as failed.
    const bool ok = done.wait(600000) && !failed.isSet();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Each object is released on the core it worked on, so the destructors at the end of this
    // function have no channel or socket left to free from the wrong thread. The relay stops after
    // both ends are gone.
    clientCore->schedBlock([&] { client.reset(); }, true);
    serverCore->schedBlock([&] {
        accepter->channel.reset();
        accepter->udpSock.reset();
        serv.reset();
    }, true);
    relay.reset();
    return ok ? secs : -1;
}

void BM_ChannelLoopback(benchmark::State& state)
{
    const Kind kind = Kind(state.range(0));
    const int loss = int(state.range(1));
    // 4 MiB with loss, 256 MiB for TCP and 32 MiB for pseudo-TCP otherwise, which keeps the slower
    // cases short; 64 KiB each in a small run.
    const uint64_t total = small() ? 64 * 1024 : (loss > 0 ? 4 : (kind == KIND_TCP ? 256 : 32)) * 1024 * 1024;
    for (auto _ : state) {
        const double secs = transfer(kind, loss, total);
        if (secs < 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    const double rtt = udpRoundTripUs();
    state.counters["rtt_us"] = rtt;
    // Bytes per microsecond equal MB/s: a window of 60,000 bytes and a round trip of 20 us would
    // give 3,000. TCP shows 0 because this window does not apply to it.
    state.counters["bound_MB/s"] = kind == KIND_TCP ? 0.0 : double(cricket::PseudoTcp::RCV_BUF_SIZE) / rtt;
    state.counters["loss_%"] = loss;
}
// The relay without loss is the baseline for the 2 % case, since it separates the cost of the
// extra hop from the cost of the drops.
BENCHMARK(BM_ChannelLoopback)
    ->ArgNames({"kind", "loss"})
    ->Args({KIND_TCP, 0})
    ->Args({KIND_PTCP, 0})
    ->Args({KIND_PTCP_RELAY, 0})
    ->Args({KIND_PTCP_RELAY, 2})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ZV_UNIT_ID
