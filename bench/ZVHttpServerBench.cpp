// The local HTTP server beside nginx, in one run, both answering GET /x with
// the same 5-byte text body on 127.0.0.1 with one thread each:
//   Connections/zelvo, Connections/nginx
//       wrk with 64 connections for a few seconds, every request on a
//       connection of its own ("Connection: close"): requests per second and
//       the p50 / p99 latency in microseconds, as counters;
//   IdleSockets/zelvo, IdleSockets/nginx
//       the server's resident memory grown by 1000 connections that have
//       sent the first line of a request and then wait: bytes per socket.
// After the runs the ratios zelvo / nginx are printed. ZV_BENCH_SMALL=1 makes
// it 1 second with 8 connections and 50 idle sockets.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <boost/scoped_ptr.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ZVBenchServers.h"
#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVNetCore.h"
#include "ZVUtil.h"
#include "ZVBenchErrors.h"

namespace {

using boost::asio::ip::tcp;

bool small() { return getenv("ZV_BENCH_SMALL") != nullptr; }
int clients() { return small() ? 8 : 64; }
int seconds() { return small() ? 1 : 5; }
int idleSockets() { return small() ? 50 : 1000; }

std::map<std::string, double>& results()
{
    static std::map<std::string, double> r;
    return r;
}

// Resident memory of a process in bytes (VmRSS).
double rssOf(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atof(line.c_str() + 6) * 1024.0;
    return 0;
}

// Our server on its own net core, with one handler.
ZVBenchLocalServer& zelvo()
{
    static ZVBenchLocalServer z([](ZVHttpServer& server, ZVNetCore&) {
        server.addHandler([](boost::shared_ptr<ZVHttpReq>& req) {
            req->respond(200, "text/plain", ZVUtil_makeVector("hello"));
            return true;
        });
    });
    return z;
}

// nginx with one worker and no logs, answering /x with the same body.
ZVBenchNginx& nginx()
{
    static ZVBenchNginx n("worker_rlimit_nofile 8192;\n", "",
                          "    location /x { default_type text/plain; return 200 \"hello\"; }\n");
    return n;
}

double toMicros(const std::string& number, const std::string& unit)
{
    const double v = std::atof(number.c_str());
    if (unit == "ms")
        return v * 1000.0;
    if (unit == "s")
        return v * 1e6;
    return v;
}

// Runs wrk against the port; false when wrk is missing or its report is not
// understood.
bool runWrk(unsigned short port, double* rps, double* p50, double* p99, double* errors)
{
    const std::string cmd = "wrk -t2 -c" + std::to_string(clients()) + " -d" + std::to_string(seconds()) +
                            "s --latency -H 'Connection: close' http://127.0.0.1:" + std::to_string(port) + "/x";
    const zvtest::CommandResult r = zvtest::runCommand(cmd + " 2>&1");
    boost::smatch m;
    if (r.exitCode != 0 || !boost::regex_search(r.out, m, boost::regex("Requests/sec:\\s+([0-9.]+)"))) {
        fprintf(stderr, "wrk failed (%d): %s\n", r.exitCode, r.out.c_str());
        return false;
    }
    *rps = std::atof(m[1].str().c_str());
    if (!boost::regex_search(r.out, m, boost::regex("\\s50%\\s+([0-9.]+)(us|ms|s)")))
        return false;
    *p50 = toMicros(m[1], m[2]);
    if (!boost::regex_search(r.out, m, boost::regex("\\s99%\\s+([0-9.]+)(us|ms|s)")))
        return false;
    *p99 = toMicros(m[1], m[2]);
    *errors = 0;
    if (boost::regex_search(r.out, m, boost::regex("Non-2xx or 3xx responses:\\s+([0-9]+)")))
        *errors += std::atof(m[1].str().c_str());
    if (boost::regex_search(r.out, m, boost::regex("Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+)")))
        *errors += std::atof(m[1].str().c_str()) + std::atof(m[4].str().c_str());
    return true;
}

void connections(benchmark::State& state, const std::string& name, unsigned short port)
{
    double rps = 0, p50 = 0, p99 = 0, errors = 0;
    for (auto _ : state) {
        if (!runWrk(port, &rps, &p50, &p99, &errors)) {
            state.SkipWithError("wrk failed");
            return;
        }
    }
    state.counters["req_per_s"] = rps;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["errors"] = errors;
    results()[name + ".rps"] = rps;
    results()[name + ".p50"] = p50;
    results()[name + ".p99"] = p99;
}

void BM_Connections_zelvo(benchmark::State& state) { connections(state, "zelvo", zelvo().port()); }
void BM_Connections_nginx(benchmark::State& state) { connections(state, "nginx", nginx().port()); }

// Opens the idle connections, each with the first line of a request sent,
// and measures the server's memory before and after.
void idle(benchmark::State& state, const std::string& name, unsigned short port, const std::string& pid)
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 8192 && lim.rlim_max > lim.rlim_cur) {
        lim.rlim_cur = lim.rlim_max < 8192 ? lim.rlim_max : 8192;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    double perSocket = 0;
    for (auto _ : state) {
        boost::asio::io_context io;
        const double before = rssOf(pid);
        std::vector<boost::shared_ptr<tcp::socket> > socks;
        for (int i = 0; i < idleSockets(); ++i) {
            socks.push_back(boost::make_shared<tcp::socket>(io));
            socks.back()->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
            boost::asio::write(*socks.back(), boost::asio::buffer(std::string("GET /x HTTP/1.1\r\n")));
        }
        // One whole request after them: answered once the server has read
        // everything sent before it on the other connections' turns.
        tcp::socket last(io);
        last.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        boost::asio::write(last, boost::asio::buffer("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                     "\r\nConnection: close\r\n\r\n"));
        boost::system::error_code ec;
        char buf[512];
        while (last.read_some(boost::asio::buffer(buf), ec) > 0 && !ec) {
        }
        const double after = rssOf(pid);
        perSocket = (after - before) / idleSockets();
    }
    state.counters["rss_bytes_per_socket"] = perSocket;
    results()[name + ".idle"] = perSocket;
}

void BM_IdleSockets_zelvo(benchmark::State& state)
{
    zelvo();
    idle(state, "zelvo", zelvo().port(), "self");
}
void BM_IdleSockets_nginx(benchmark::State& state) { idle(state, "nginx", nginx().port(), nginx().pid()); }

BENCHMARK(BM_Connections_zelvo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connections_nginx)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSockets_zelvo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSockets_nginx)->Iterations(1)->Unit(benchmark::kMillisecond);

double ratio(const std::string& a, const std::string& b)
{
    const double d = results()[b];
    return d > 0 ? results()[a] / d : 0;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const int errors = zvRunBenchmarks();
    std::map<std::string, double>& r = results();
    if (r.count("zelvo.rps") && r.count("nginx.rps"))
        printf("zelvo / nginx: connections per second %.2f, p50 latency %.2f, p99 latency %.2f\n",
               ratio("zelvo.rps", "nginx.rps"), ratio("zelvo.p50", "nginx.p50"), ratio("zelvo.p99", "nginx.p99"));
    if (r.count("zelvo.idle") && r.count("nginx.idle"))
        printf("zelvo / nginx: resident bytes per idle socket %.0f / %.0f = %.2f\n", r["zelvo.idle"], r["nginx.idle"],
               ratio("zelvo.idle", "nginx.idle"));
    benchmark::Shutdown();
    return errors == 0 ? 0 : 1;
}
