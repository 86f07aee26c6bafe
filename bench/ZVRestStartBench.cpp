// A page's "/rest/transfer.start" of a package the program already holds
// (the package URL loaded it before), answered with the transfer's status,
// beside "/rest/version" in the same run: both through the engine's local
// server on 127.0.0.1, one kept connection, the model's dispatcher pumped on
// a thread of its own as the desktop's main thread pumps it. Each request's
// latency (send to last byte of the answer) in microseconds; the figure to
// watch is HeldStart's p50 (goal: at most 5 ms) and its ratio to Version's,
// printed after the runs.
//
//   build/dev/ZVRestStartBench      (ZV_BENCH_SMALL=1: 200 requests each)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVAppTestSupport.h"
#include "ZVTestPorts.h"
#include "ZVAppCiRestOut.h"
#include "ZVAppRest.h"
#include "ZVAppRestHandler.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"

namespace {

using boost::asio::ip::tcp;

int requests() { return std::getenv("ZV_BENCH_SMALL") != nullptr ? 200 : 5000; }

// The facade's answers with one transfer the bench says is held.
class HeldOut : public ZVAppCiRestOut {
public:
    using ZVAppCiRestOut::ZVAppCiRestOut;
    bool heldTransfer(uint32_t torrent, HeldTransfer* out) override
    {
        // The number 5 ties the pieces together: the Rig gives it to the transfer, to the fake's
        // hash and to the package URL's entry. For other numbers `out` stays untouched.
        if (torrent != 5)
            return false;
        out->hash = hash;
        return true;
    }
    ZVTorrentHash hash;
};

// The engine, the model over it and a pump thread, for the whole program.
struct Rig {
    // Builds from the bottom up: engine, model, REST layer, then the pump, which starts last
    // because it uses the engine and the log at once.
    Rig()
        : dir(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvstartbench-%%%%%%%%"))
    {
        boost::filesystem::create_directories(dir / "certs");
        ZVCi_initApp(dir.wstring(), (dir / "certs").wstring());
        ci = ZVCi_create();
        ZVCoreOptions options;
        // Set before initialize so that the server comes up on the loopback address, where run()
        // connects.
        options.bindAddress = "127.0.0.1";
        ci->setCoreOptions(options);
        port = zvtest::freePort();
        // Without the engine there is nothing to measure, so the whole program ends here.
        if (ci->initialize(dir.wstring(), zvtest::freePort(100), port, ci->generateGuid()) != ZV_OK) {
            std::fprintf(stderr, "the engine did not start\n");
            std::exit(1);
        }
        app.reset(new zvtest::ZVAppRecorder(log));
        app->SetFacade(&fake);
        app->LoginSuccessful(false);
        out.reset(new HeldOut(*ci));
        unsigned char b[ZVTorrentHash::SIZE];
        for (unsigned i = 0; i < ZVTorrentHash::SIZE; ++i)
            b[i] = static_cast<unsigned char>(i * 13 + 1);
        out->hash = ZVTorrentHash(b);
        // The facade and the fake get the same hash, so both describe torrent 5 alike.
        fake.hashes[5] = out->hash;
        app->AddTransfer(new ZVTransferState(L"", L"", L"/in", L"", 500, 0, 1, 100, ZVTransferState::ZV_RECEIVED,
                                             ZVTransferState::ZV_ACTIVE, false, 5, 1),
                         false, false);
        // Links the URL to torrent 5, so that a start request for it meets a transfer already
        // present. HeldStart's encoded URL has to decode to this same key.
        app->GetPackageUrlMap()[packageUrl].torrentNumber = 5;
        rest.reset(new ZVAppRest(*app, *out));
        // Shared with the poster and the handler, so the flag itself stays valid for as long as
        // either keeps it, even past the Rig.
        alive = std::make_shared<std::atomic<bool> >(true);
        ZVCi* c = ci;
        rest->SetMessagePoster(alive, [c](ZVCoreMessage* m) { c->addCoreMessage(m); });
        ci->registerRestHandler(boost::shared_ptr<ZVRestHandler>(
            new ZVAppRestHandler(rest.get(), alive, [c](ZVCoreMessage* m) { c->addCoreMessage(m); })));
        pump = std::thread([this] {
            while (running) {
                ZVCoreMsg* m = nullptr;
                // The 20 ms limit bounds how long an idle pump takes to notice that `running` was
                // cleared.
                if (ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m != nullptr)
                    ZVCoreMsg_destroy(m);
                // Emptied on every turn so that what the recorder logs over thousands of requests
                // does not pile up.
                log.clear();
            }
        });
    }
    ~Rig()
    {
        // The pump has to end before the engine it polls is destroyed. `alive` is then cleared
        // before the shutdown, so whoever checks it sees that the model is going away.
        running = false;
        pump.join();
        alive->store(false);
        ci->shutdown();
        ZVCi_destroy(ci);
        ZVCi_endApp();
        boost::system::error_code ec;
        // The error code overload keeps a leftover file from throwing out of the destructor, which
        // would end the program.
        boost::filesystem::remove_all(dir, ec);
    }

    const std::string packageUrl = "http://93.184.216.34/held.zelvo";
    boost::filesystem::path dir;
    ZVCi* ci = nullptr;
    uint16_t port = 0;
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    std::unique_ptr<zvtest::ZVAppRecorder> app;
    std::unique_ptr<HeldOut> out;
    std::unique_ptr<ZVAppRest> rest;
    std::shared_ptr<std::atomic<bool> > alive;
    std::atomic<bool> running{true};
    // Declared last, so everything the thread touches is constructed before it.
    std::thread pump;
};

// Built on the first call and kept until the program exits, so all the runs share one engine and
// its start-up happens once.
Rig& rig()
{
    static Rig r;
    return r;
}

// Filled by run() and read by main(). Version runs twice under one name, so the later median
// replaces the earlier.
std::map<std::string, double>& medians()
{
    static std::map<std::string, double> m;
    return m;
}

// The answers on one kept connection; each request's microseconds.
void run(benchmark::State& state, const std::string& name, const std::string& path, const std::string& expect)
{
    // Called ahead of the timing loop, so the engine's start-up falls outside the first run's
    // figures.
    Rig& r = rig();
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), r.port));
    // Sends each small request at once; Nagle's algorithm could otherwise hold it back and add to
    // the latency.
    s.set_option(tcp::no_delay(true));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\n\r\n";
    std::vector<double> us;
    std::string buf;
    char chunk[8192];
    for (auto _ : state) {
        for (int i = 0; i < requests(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            boost::asio::write(s, boost::asio::buffer(request));
            // npos means the header is not complete yet. Once set, the end stays fixed for this
            // answer and only the body is awaited.
            size_t end = std::string::npos;
            size_t length = 0;
            for (;;) {
                const size_t head = buf.find("\r\n\r\n");
                if (head != std::string::npos && end == std::string::npos) {
                    const size_t at = buf.find("Content-Length: ");
                    // The header name with its colon and space is 16 characters. A match past the
                    // header's end is body text and is ignored; without the field the length is 0.
                    // With the blank line at 120 and a length of 300, the answer ends at 120 + 4 +
                    // 300 = 424.
                    length = at != std::string::npos && at < head ? std::strtoul(buf.c_str() + at + 16, nullptr, 10) : 0;
                    end = head + 4 + length;
                }
                if (end != std::string::npos && buf.size() >= end)
                    break;
                const size_t n = s.read_some(boost::asio::buffer(chunk));
                buf.append(chunk, n);
            }
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            // The text must start within this answer; a match in bytes beyond it does not count.
            if (buf.find(expect) == std::string::npos || buf.find(expect) > end) {
                state.SkipWithError(("unexpected answer: " + buf.substr(0, 200)).c_str());
                return;
            }
            // Removes just this answer, so the next one starts at offset 0 and any bytes already
            // read of it are kept.
            buf.erase(0, end);
        }
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    // With 5000 requests this is index 4950 and with 200 it is 198; the index stays below the size
    // for any non-empty run.
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    medians()[name] = us[us.size() / 2];
}

// The expected text includes the version number, so a new program version makes this run report an
// error until the text is changed too.
void Version(benchmark::State& state) { run(state, "version", "/rest/version", "\"version\": \"2.5.1.4\""); }

void HeldStart(benchmark::State& state)
{
    // The percent-encoded form of Rig::packageUrl (%3A is a colon, %2F a slash); change the two
    // together.
    const std::string url = "http%3A%2F%2F93.184.216.34%2Fheld.zelvo";
    run(state, "held", "/rest/transfer.start?packageUrl=" + url, "\"statusId\": 202");
}

// One iteration already makes all the requests. Version runs on both sides of HeldStart, so a
// drift in the machine's speed shows as a gap between its two results.
BENCHMARK(Version)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HeldStart)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Version)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // A run that was filtered out or failed leaves no entry. Looking it up with [] would insert a
    // 0 and print a meaningless ratio.
    if (medians().count("held") && medians().count("version"))
        std::printf("held-package start p50 %.1f us, /rest/version p50 %.1f us, ratio %.2f (goal: at most 5000 us)\n",
                    medians()["held"], medians()["version"], medians()["held"] / medians()["version"]);
    benchmark::Shutdown();
    return 0;
}
