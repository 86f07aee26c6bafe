// Pseudo-TCP peers on the STUN tester's socket, which lives on the net core
// while their channels live on another core (as in the engine):
//   - conversation-9 datagrams from 16 senders at 20,000 a second, and how
//     many reach their channels ("lost" counts those that did not);
//   - one transfer through the shared socket beside the same transfer to a
//     channel on a socket of its own (registered for its peer on its core);
//   - the same two in alternating pairs, and the shared socket with its
//     channels on the socket's own core beside a socket of its own: what
//     the shared socket costs with and without the hand-over between threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "ZVByteRange.h"
#include "ZVChannelListener.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVPseudoTcpAcceptor.h"
#include "ZVPseudoTcpBenchRig.h"
#include "ZVPseudoTcpChannel.h"
#include "ZVStunTester.h"
#include "ZVUdpSocket.h"

namespace ZV_UNIT_ID {

namespace {

using boost::asio::ip::udp;
using boost::posix_time::seconds;

using zvbench::at;
using zvbench::Done;
using zvbench::freeUdpPort;
using zvbench::small;

// The engine's arrangement: tester and socket on the net core, acceptor and
// channels on the channel core. With `hop` false the acceptor and channels
// live on the net core too (not the engine's arrangement): what the shared
// socket costs without the hand-over between threads.
struct Shared {
    explicit Shared(const boost::shared_ptr<ZVChannelListener>& sink, bool hop = true)
        : net(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          channels(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          port(freeUdpPort()),
          channelCore(hop ? channels.get() : net.get())
    {
        channelCore->schedBlock([&] {
            acceptor.reset(new ZVPseudoTcpAcceptor(
                *channelCore,
                [this, sink](const boost::shared_ptr<ZVPseudoTcpChannel>& ch) {
                    ch->listener = sink;
                    accepted.push_back(ch);
                },
                seconds(60), seconds(60)));
        }, true);
        net->schedBlock([&] {
            tester.reset(new ZVStunTester(*net, port));
            tester->registerListener(ZVPseudoTcpChannel::CONVERSATION, acceptor->datagramHandler());
            tester->InitStunTests();
        }, true);
    }
    ~Shared()
    {
        channelCore->schedBlock([&] {
            accepted.clear();
            acceptor.reset();
        }, true);
        // After the channels' deferred frees: the socket they share goes
        // with the tester, on its thread.
        channelCore->schedBlock([] {}, true);
        net->schedBlock([&] { tester.reset(); }, true);
    }
    boost::scoped_ptr<ZVNetCore> net, channels;
    uint16_t port;
    ZVNetCore* channelCore;
    std::unique_ptr<ZVStunTester> tester;
    std::unique_ptr<ZVPseudoTcpAcceptor> acceptor;
    std::vector<boost::shared_ptr<ZVPseudoTcpChannel>> accepted;
};

// A channel on a socket of its own, registered for its peer, on one core.
class OwnSocket : public ZVUdpSocketListener {
public:
    explicit OwnSocket(const boost::shared_ptr<ZVChannelListener>& sink)
        : core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())), port(freeUdpPort()), m_sink(sink)
    {
        core->schedBlock([&] {
            sock.reset(new ZVUdpSocket(*core, boost::shared_ptr<ZVUdpSocketListener>(this, [](void*) {})));
            sock->init(port);
            sock->receiveWhenReady();
        }, true);
    }
    ~OwnSocket()
    {
        core->schedBlock([&] {
            channel.reset();
            sock.reset();
        }, true);
    }
    void onPacket(const ZVByteRange& data, const udp::endpoint& from) override
    {
        if (channel)
            return;
        channel.reset(new ZVPseudoTcpChannel(*core, ZVNetAddr(from), sock, false, seconds(60), seconds(60)));
        channel->listener = m_sink;
        channel->notifyPacket(data);
    }
    void onClose() override {}

    boost::scoped_ptr<ZVNetCore> core;
    uint16_t port;
    boost::shared_ptr<ZVUdpSocket> sock;
    std::unique_ptr<ZVPseudoTcpChannel> channel;

private:
    boost::shared_ptr<ZVChannelListener> m_sink;
};

// The process's voluntary context switches so far: each is a thread going
// to sleep, and each sleep on the transfer's path is a wake-up it waits for.
long sleepsSoFar()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Seconds, or -1 when the transfer failed; sleeps, when given, gets the
// process's sleeps during the transfer.
double transfer(bool shared, uint64_t total, bool hop = true, long* sleeps = nullptr)
{
    Done done;
    boost::shared_ptr<zvbench::Sink> sink(new zvbench::Sink(total, done));
    std::unique_ptr<Shared> viaTester;
    std::unique_ptr<OwnSocket> own;
    uint16_t port;
    if (shared) {
        viaTester.reset(new Shared(sink, hop));
        port = viaTester->port;
    } else {
        own.reset(new OwnSocket(sink));
        port = own->port;
    }
    boost::scoped_ptr<ZVNetCore> client(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    boost::shared_ptr<zvbench::Source> source(new zvbench::Source(total));
    boost::shared_ptr<ZVPseudoTcpChannel> ch;
    const auto t0 = std::chrono::steady_clock::now();
    const long sleeps0 = sleepsSoFar();
    client->schedBlock([&] {
        ch = ZVPseudoTcpChannel::create(*client, ZVNetAddr(at("127.0.0.1", port)), seconds(60), seconds(60));
        source->channel = ch.get();
        ch->connect(ZVNetAddr(at("127.0.0.1", port)), seconds(10), source);
    }, true);
    const bool ok = done.wait(600000);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (sleeps)
        *sleeps = sleepsSoFar() - sleeps0;
    client->schedBlock([&] { ch.reset(); }, true);
    return ok ? secs : -1;
}

void BM_Throughput(benchmark::State& state)
{
    const bool shared = state.range(0) != 0;
    const uint64_t total = (small() ? 64 * 1024 : 32 * 1024 * 1024);
    for (auto _ : state) {
        const double secs = transfer(shared, total);
        if (secs < 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
}
BENCHMARK(BM_Throughput)->ArgName("shared")->Arg(0)->Arg(1)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The two transfers in turns, each pair's ratio on its own: on a shared
// machine the speed drifts within seconds by more than the gap measured,
// which neighbours in time cancel. Which of a pair goes first alternates.
// Reports the median ratio (shared / own) of the pairs, its spread, each
// case's median speed and its threads' sleeps per MiB (on this VM a sleeping
// thread's wake-up costs tens to hundreds of microseconds, and the hand-over
// puts one more thread on the path); ZV_BENCH_PAIRS prints every pair. hop:0
// is the shared socket with its channels on the socket's own core.
void BM_SharedOverOwnPaired(benchmark::State& state)
{
    const int pairs = int(state.range(0));
    const bool hop = state.range(1) != 0;
    const uint64_t total = (small() ? 64 * 1024 : 16 * 1024 * 1024);
    std::vector<double> ratios, own, shared, ownSleeps, sharedSleeps;
    const double mib = double(total) / (1024 * 1024);
    for (auto _ : state) {
        for (int i = 0; i < (small() ? 2 : pairs); ++i) {
            double secs[2];
            long sleeps[2];
            for (int k = 0; k < 2; ++k) {
                const bool viaShared = (k == 1) != (i % 2 == 1);
                secs[viaShared] = transfer(viaShared, total, hop, &sleeps[viaShared]);
                if (secs[viaShared] < 0) {
                    state.SkipWithError("transfer failed");
                    return;
                }
            }
            own.push_back(double(total) / secs[0] / 1e6);
            shared.push_back(double(total) / secs[1] / 1e6);
            ratios.push_back(secs[0] / secs[1]);
            ownSleeps.push_back(double(sleeps[0]) / mib);
            sharedSleeps.push_back(double(sleeps[1]) / mib);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["own_MBps"] = median(own);
    state.counters["shared_MBps"] = median(shared);
    state.counters["own_sleeps_per_MiB"] = median(ownSleeps);
    state.counters["shared_sleeps_per_MiB"] = median(sharedSleeps);
    if (getenv("ZV_BENCH_PAIRS"))
        for (size_t i = 0; i < ratios.size(); ++i)
            fprintf(stderr, "pair %zu own %.1f shared %.1f MB/s ratio %.3f sleeps/MiB own %.0f shared %.0f\n", i,
                    own[i], shared[i], ratios[i], ownSleeps[i], sharedSleeps[i]);
}
BENCHMARK(BM_SharedOverOwnPaired)
    ->ArgNames({"pairs", "hop"})
    ->Args({12, 1})
    ->Args({12, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 16 senders on two addresses; datagrams paced at `rate` a second. A
// non-zero `rmem_max` gives the STUN socket the kernel buffer its request
// gets where net.core.rmem_max is that (the kernel caps the request there
// and doubles it; Debian's default is 212992), without touching the
// machine's setting.
void BM_Conversation9Datagrams(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const int rmemMax = int(state.range(1));
    const unsigned total = small() ? rate / 50 : rate * 2;
    uint64_t delivered = 0, sent = 0;
    double secs = 0;
    int rcvbuf = 0;
    for (auto _ : state) {
        Shared s((boost::shared_ptr<ZVChannelListener>()));
        s.net->schedBlock([&] {
            boost::asio::ip::udp::socket& sock = s.tester->primarySocket()->getSocket();
            if (rmemMax > 0)
                sock.set_option(boost::asio::socket_base::receive_buffer_size(
                    std::min(ZVUdpSocket::KERNEL_RECEIVE_BUFFER, rmemMax)));
            // The kernel's own figure: asio halves what it reads back on Linux.
            socklen_t len = sizeof(rcvbuf);
            getsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
        }, true);
        boost::asio::io_context io;
        std::vector<std::unique_ptr<udp::socket>> senders;
        for (int i = 0; i < 16; ++i)
            senders.emplace_back(new udp::socket(io, at(i < 8 ? "127.0.0.1" : "127.0.0.2", 0)));
        const std::string segment = std::string("\x00\x00\x00\x09", 4) + std::string(60, '\x01');
        const udp::endpoint to = at("127.0.0.1", s.port);
        const uint64_t before = s.acceptor->datagramsDelivered();
        const auto t0 = std::chrono::steady_clock::now();
        // Bursts of rate / 1000 every millisecond.
        const unsigned burst = std::max(1u, rate / 1000);
        for (unsigned n = 0, b = 0; n < total; ++b) {
            for (unsigned k = 0; k < burst && n < total; ++k, ++n)
                senders[n % senders.size()]->send_to(boost::asio::buffer(segment), to);
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(b + 1));
        }
        // Done when every datagram has reached a channel, or when no more come.
        uint64_t last = 0;
        for (int quiet = 0; quiet < 50 && s.acceptor->datagramsDelivered() - before < total;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const uint64_t now = s.acceptor->datagramsDelivered();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        delivered += s.acceptor->datagramsDelivered() - before;
        sent += total;
        state.SetIterationTime(secs);
    }
    state.counters["sent"] = double(sent);
    state.counters["rcvbuf"] = double(rcvbuf);
    state.counters["lost"] = double(sent - delivered);
    state.counters["delivered/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Conversation9Datagrams)
    ->ArgNames({"rate", "rmem_max"})
    ->Args({20000, 0})
    ->Args({20000, 212992})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ZV_UNIT_ID
