// "/data" for 500 transfers of 50 peers each (ZV_BENCH_SMALL: 5 x 5): the
// document built from a snapshot of the engine's state, and built and sent
// by our local HTTP server to a client that reads the whole answer. Beside
// it in the same run, nginx sends the same bytes as a static file, so the
// report gives what building costs over a plain send. The goal is a whole
// build and send under 20 ms; the ratio to that goal is reported too.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ZVBenchServers.h"
#include "ZVBuf.h"
#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVNetCore.h"
#include "ZVServerGoodies.h"

namespace ZV_UNIT_ID {

using boost::asio::ip::tcp;

namespace {

bool small() { return getenv("ZV_BENCH_SMALL") != nullptr; }

// Values as a busy engine has them: full peer ids, addresses with ports,
// rates of several digits.
ZVGoodiesState busyState()
{
    const unsigned transfers = small() ? 5 : 500;
    const unsigned peers = small() ? 5 : 50;
    ZVGoodiesState s;
    s.torrents.resize(transfers);
    for (unsigned i = 0; i < transfers; ++i) {
        ZVGoodiesTorrent& t = s.torrents[i];
        char hash[41];
        snprintf(hash, sizeof hash, "%08X%032X", i, 0xABCDu * (i + 1));
        t.infohash = hash;
        t.hasMetaInfo = true;
        t.name = "Package number " + std::to_string(i) + " \xC3\xA9t\xC3\xA9 <2024>";
        t.size = 700ull * 1024 * 1024 + i;
        t.downloaded = t.size / 3;
        t.totalPieces = 2800;
        t.availablePieces = 2800;
        t.peers.resize(peers);
        for (unsigned j = 0; j < peers; ++j) {
            ZVGoodiesPeer& p = t.peers[j];
            p.pid = "2D5A56323531342D" + std::string(24, "0123456789ABCDEF"[j % 16]);
            p.ip = "10." + std::to_string(i % 250) + "." + std::to_string(j) + ".7:" + std::to_string(50000 + j);
            p.protocolType = "TCP";
            p.upRate = 12345 * (j + 1);
            p.downRate = 54321 * (j + 1);
            p.have = 1000 + j;
            p.peerInterested = j % 2 == 0;
            p.choked = j % 3 == 0;
        }
    }
    s.proxySettings = "No proxy";
    s.firewalled = "no";
    s.stunStatus = "INDEPENDENT";
    s.stuntStatus = "STUNT_NONE";
    return s;
}

const ZVGoodiesState& state()
{
    static const ZVGoodiesState s = busyState();
    return s;
}

// Our HTTP server answering "/data" as the route does: rendered per request.
struct Zelvo : ZVBenchLocalServer {
    Zelvo()
        : ZVBenchLocalServer([](ZVHttpServer& server, ZVNetCore&) {
              server.addHandler([](boost::shared_ptr<ZVHttpReq>& req) {
                  req->respond(200, "application/json", ZVServerGoodies_renderBuf(state(), 1));
                  return true;
              });
          })
    {
    }
};

// nginx with one worker serving the rendered document as a file.
struct Nginx : ZVBenchNginx {
    Nginx() : ZVBenchNginx("", "", "    default_type application/json;\n")
    {
        const std::vector<char> doc = ZVServerGoodies_render(state(), 1);
        zvtest::writeWholeFile(root() + "/data", std::string(doc.begin(), doc.end()));
    }
};

// One GET on a connection of its own, read to the server's close; the bytes.
size_t fetch(unsigned short port, const char* path)
{
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    std::vector<char> buf(1 << 16);
    size_t total = 0;
    boost::system::error_code ec;
    for (;;) {
        const size_t n = s.read_some(boost::asio::buffer(buf), ec);
        total += n;
        if (ec)
            break;
    }
    return total;
}

const double GOAL_MS = 20.0;

void BM_DataBuilt(benchmark::State& st)
{
    state();  // made once, outside the timing
    size_t bytes = 0;
    for (auto _ : st) {
        const boost::shared_ptr<ZVBuf> doc = ZVServerGoodies_renderBuf(state(), 1);
        bytes = doc->length;
        benchmark::DoNotOptimize(doc->data);
    }
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DataBuilt)->Unit(benchmark::kMillisecond)->UseRealTime();

double g_oursMs = 0;
double g_nginxMs = 0;

void BM_DataBuiltAndSent_Zelvo(benchmark::State& st)
{
    static Zelvo z;
    size_t bytes = 0;
    for (auto _ : st)
        bytes = fetch(z.port(), "/data");
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DataBuiltAndSent_Zelvo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameBytesSent_Nginx(benchmark::State& st)
{
    static Nginx n;
    size_t bytes = 0;
    for (auto _ : st)
        bytes = fetch(n.port(), "/data");
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SameBytesSent_Nginx)->Unit(benchmark::kMillisecond)->UseRealTime();

// Side by side in one run: the same number of fetches from each, timed here.
void BM_Ratios(benchmark::State& st)
{
    static Zelvo z;
    static Nginx n;
    const int rounds = small() ? 2 : 30;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            fetch(z.port(), "/data");
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            fetch(n.port(), "/data");
        const auto t2 = std::chrono::steady_clock::now();
        g_oursMs = std::chrono::duration<double, std::milli>(t1 - t0).count() / rounds;
        g_nginxMs = std::chrono::duration<double, std::milli>(t2 - t1).count() / rounds;
    }
    st.counters["zelvo_ms"] = g_oursMs;
    st.counters["nginx_ms"] = g_nginxMs;
    st.counters["zelvo_over_nginx"] = g_nginxMs > 0 ? g_oursMs / g_nginxMs : 0;
    st.counters["zelvo_over_goal"] = g_oursMs / GOAL_MS;
}
BENCHMARK(BM_Ratios)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

} // namespace ZV_UNIT_ID
