// "/rest/transfer.statusList" of 100 transfers beside "/rest/version", each
// one request answered on a kept connection to the real local server: the
// model runs over the real facade and engine, pumped on a thread of its own
// as the shell pumps it, with 100 transfers the facade and the model both
// know. The figures to watch are the list's latency (goal: at most 10 ms)
// and its ratio to the version call's, the cheapest answer of the same
// road (engine thread, facade queue, main thread, back).
//
//   build/dev/ZVAppRestStatusListBench

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVAppCiForwarder.h"
#include "ZVAppCiRestOut.h"
#include "ZVAppRest.h"
#include "ZVAppRestHandler.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVSilentApp.h"
#include "ZVTorrentStatus.h"

namespace {

// Times two REST routes from the benchmark's thread against a server in the same process. runRoute
// gets the shared RestHost from host(), whose constructor waits until run() has filled the model,
// and then sends its requests through a Client. Meanwhile run() keeps pumping core messages into
// the model, without which no answer from it would come back. Each benchmark leaves its seconds
// per call in a global, and main compares the two once all runs are over.
const unsigned kListTransfers = 100;

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// result is 0 when either call fails.
uint16_t freeLoopbackPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// The model, its facade and the local server, all made and pumped on one
// thread: the model's thread, as the shell's main thread is.
class RestHost {
public:
    // dir and port are set before the thread starts because run() reads both. The wait on m_ready
    // means that ids and ok, which are plain members written by that thread, are final once the
    // constructor returns.
    RestHost()
    {
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvbench-rest-%%%%%%%%");
        boost::filesystem::create_directories(dir / "data");
        port = freeLoopbackPort();
        m_thread = std::thread([this] { run(); });
        while (!m_ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The join comes before remove_all so that run() has shut the facade down and destroyed it
    // before its data directory goes.
    ~RestHost()
    {
        m_stop = true;
        m_thread.join();
        boost::filesystem::remove_all(dir);
    }

    boost::filesystem::path dir;
    uint16_t port = 0;
    std::string ids;  // the list call's parameter
    bool ok = false;

private:
    void run()
    {
        ZVCi* ci = ZVCi_create();
        ci->setBaseAddress("https://127.0.0.1:9/soapservices/services/FindServices");
        ZVCoreOptions options;
        options.bindAddress = "127.0.0.1";
        ci->setCoreOptions(options);
        ci->setShutdownPauseMs(0);
        ok = ci->initialize((dir / "data").wstring(), 0, port, "0123456789ABCDEF0123456789ABCDEF") == ZV_OK;
        {
            // This inner scope ends before ZVCi_destroy, so the forwarder, the model and the REST
            // objects, which are built on ci, are gone while ci still exists.
            ZVAppCiForwarder forwarder(ci);
            ZVSilentApp app{boost::filesystem::wpath()};
            app.SetFacade(&forwarder);
            ZVAppCiRestOut out(*ci);
            ZVAppRest rest(app, out);
            // The handler holds a raw pointer to rest and shares this flag. The flag is cleared
            // after the last pumped message and before shutdown, while rest still exists; the
            // shared_ptr keeps it valid for a handler that lives longer than this scope.
            auto alive = std::make_shared<std::atomic<bool> >(true);
            if (ok) {
                ci->registerRestHandler(boost::shared_ptr<ZVRestHandler>(
                    new ZVAppRestHandler(&rest, alive, [ci](ZVCoreMessage* m) { ci->addCoreMessage(m); })));
                app.LoginSuccessful(false);
                for (unsigned i = 0; i < kListTransfers; ++i) {
                    boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*ci));
                    char hex[41];
                    // Forty hex digits and the terminating zero fill the 41 bytes. Counting from i
                    // + 1 gives each transfer its own hash and none of them all zeros: i = 0 ends
                    // in 01, i = 99 ends in 64.
                    std::snprintf(hex, sizeof hex, "%040X", i + 1);
                    ts->m_hash.fromHex(hex);
                    ts->m_totalLength = 1000000 + i;
                    ci->addTorrent(ts);
                    // The torrent number taken from the facade's status object ties the model's
                    // transfer to the torrent just added there.
                    app.AddTransfer(new ZVTransferState(L"a@b.c", L"pkg", L"/in", L"", 500, 0, 1, 100,
                                                        ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE,
                                                        true, ts->getTorrentNo(), 1),
                                    false, false);
                    ids += (i ? "," : "") + ts->m_hash.longHex();
                }
            }
            // Set even when initialize failed, or the constructor would wait forever; ok tells the
            // two cases apart.
            m_ready = true;
            while (!m_stop) {
                ZVCoreMsg* m = nullptr;
                // The 20 ms limit bounds how long an idle loop takes to notice m_stop.
                const ZVResult kind = forwarder.getCoreMessageTimeout(&m, 20);
                if (kind == ZV_ERR_TIMEOUT || m == nullptr)
                    continue;
                app.HandleCoreMessage(kind, m);
                forwarder.destroyCoreMessage(m);
            }
            alive->store(false);
            ci->shutdown();
        }
        ZVCi_destroy(ci);
    }

    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_stop{false};
};

// The first call builds the host and later ones reuse it, so both benchmarks, and the library's
// repeated calls of each, share one server and one set of transfers. It is destroyed after main
// returns.
RestHost& host()
{
    static RestHost h;
    return h;
}

// One kept connection; each get sends a request and reads its answer whole
// by its Content-Length.
class Client {
public:
    explicit Client(uint16_t port) : m_port(port)
    {
        // A failed connect is only remembered in m_ok, and get then returns an empty body.
        // TCP_NODELAY sends each small request at once instead of letting the kernel hold it back
        // to merge it with later data.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(m_fd); }
    // The answer's body; empty on any failure.
    std::string get(const std::string& path)
    {
        const std::string req =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n";
        if (!m_ok || ::send(m_fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
            return std::string();
        size_t headEnd;
        while ((headEnd = m_buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return std::string();
        size_t length = 0;
        // A match counts only inside the head, so the same words in a body are ignored. The name
        // and its blank take 16 characters, hence the offset to the digits. Without the header the
        // length stays 0 and the body is empty.
        const size_t cl = m_buf.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd)
            length = std::strtoul(m_buf.c_str() + cl + 16, nullptr, 10);
        // The 4 is the blank line's bytes: with headEnd = 120 and a length of 50, the answer is
        // whole at 174 bytes.
        while (m_buf.size() < headEnd + 4 + length)
            if (!fill())
                return std::string();
        std::string body = m_buf.substr(headEnd + 4, length);
        // Only this answer is dropped; bytes already read beyond it stay for the next call.
        m_buf.erase(0, headEnd + 4 + length);
        return body;
    }

private:
    bool fill()
    {
        char b[65536];
        const ssize_t n = ::recv(m_fd, b, sizeof b, 0);
        if (n <= 0)
            return false;
        m_buf.append(b, static_cast<size_t>(n));
        return true;
    }
    uint16_t m_port;
    int m_fd;
    bool m_ok = false;
    std::string m_buf;
};

// Zero means not measured, as when a filter left the benchmark out or it stopped with an error;
// main then prints no ratio.
double g_versionSeconds = 0;
double g_listSeconds = 0;

// The connection is opened before the clock starts, so its cost is not in the figure. The library
// may call this several times with growing iteration counts, and each full run overwrites perCall,
// so the last one stands. An error returns early and leaves perCall as it was.
void runRoute(benchmark::State& state, const std::string& path, const char* mustHold, double* perCall)
{
    RestHost& h = host();
    if (!h.ok) {
        state.SkipWithError("the facade did not start");
        return;
    }
    Client c(h.port);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::string body = c.get(path);
        if (body.find(mustHold) == std::string::npos) {
            state.SkipWithError(("unexpected answer: " + body.substr(0, 200)).c_str());
            return;
        }
        benchmark::DoNotOptimize(body.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *perCall = seconds / static_cast<double>(state.iterations());
}

void BM_RestVersion(benchmark::State& state)
{
    runRoute(state, "/rest/version", "\"version\": \"2.5.1.4\"", &g_versionSeconds);
}
// Real time is needed because the work happens on other threads, which this thread's processor
// time would not show.
BENCHMARK(BM_RestVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The size looked for is 1000000 + 99, which only the last of the 100 transfers has.
void BM_RestStatusList100(benchmark::State& state)
{
    // Every item a known transfer: status, counters and the facade's rate.
    runRoute(state, "/rest/transfer.statusList?torrentIds=" + host().ids, "\"torrentSize\": 1000099",
             &g_listSeconds);
}
BENCHMARK(BM_RestStatusList100)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_versionSeconds > 0 && g_listSeconds > 0)
        std::printf("statusList of %u: %.3f ms (goal <= 10 ms), %.2fx of /rest/version (%.3f ms)\n", kListTransfers,
                    g_listSeconds * 1e3, g_listSeconds / g_versionSeconds, g_versionSeconds * 1e3);
    benchmark::Shutdown();
    return 0;
}
