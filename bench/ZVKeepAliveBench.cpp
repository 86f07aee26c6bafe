// The facade's keep-alives over HTTPS against the tests' stand-in service:
// a session opened through discovery and SessionStart, then one keep-alive
// per second of an injected service clock (the interval is overridden to
// one second, the clock moved by one second per tick), 120 of them as two
// minutes would give. Threads, descriptors and resident size are read after
// the 10th keep-alive and after the last: they must stay flat.
//
//   build/dev/ZVKeepAliveBench

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "ZVBenchChild.h"
#include "ZVBenchData.h"
#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiSession.h"
#include "ZVCore.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceClock.h"
#include "ZVServices.h"

namespace ZV_UNIT_ID {

namespace {

const char* const NS = "http://127.0.0.1/services/0.8.0";
const int KEEPALIVES = 120;

// The value after the key on its line of /proc/self/status, or -1 when no line starts with key.
// atol skips the blanks before the number and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long statusValue(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

long openDescriptors()
{
    long n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    // The entries "." and ".." and the descriptor opendir itself holds are not counted: 11 entries
    // read mean 8 descriptors open.
    return n - 3;
}

// Lines of the service's log whose path is path.
size_t received(const std::string& log, const std::string& path)
{
    std::ifstream in(log);
    std::string line;
    size_t n = 0;
    // A line adds 0 or 1. The closing quote is part of the pattern, so a longer path with the same
    // beginning does not match. The log is read from its start at every call.
    while (std::getline(in, line))
        n += line.find("\"path\": \"" + path + "\"") != std::string::npos;
    return n;
}

// Polls f every 2 ms. f runs before the deadline is looked at, so it is tried at least once even
// with ms at 0, and a slow f can overrun the limit.
template <class F> bool waitFor(F f, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Owns a temporary directory with a throwaway CA, a server certificate signed by it and the child
// process that uses them. ok() is true only when the openssl steps succeeded and both ports were
// read; otherwise the benchmark gives up before using it.
class Service {
public:
    Service()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/zvkabenchXXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        const std::string d = m_dir + "/";
        const std::string quiet = " >/dev/null 2>&1";
        m_ok = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=benchca -keyout " + d + "ca.key -out " + d + "ca.pem" + quiet).c_str()) == 0;
        // Clients connect by address, so the certificate has to name the IP itself; the subject
        // CN=svc would not match it. The temporary stream is closed at the end of this statement,
        // so the file is complete before openssl reads it below.
        std::ofstream(d + "ext") << "subjectAltName=IP:127.0.0.1\n";
        m_ok = m_ok &&
               std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=svc "
                            "-keyout " + d + "svc.key -out " + d + "svc.csr" + quiet).c_str()) == 0 &&
               std::system(("openssl x509 -req -days 2 -in " + d + "svc.csr -CA " + d + "ca.pem -CAkey " + d +
                            "ca.key -CAcreateserial -extfile " + d + "ext -out " + d + "svc.pem" + quiet).c_str()) == 0;
        if (!m_ok)
            return;
        m_child.reset(new ZVBenchChild({"/usr/bin/python3", zvBenchDataDir("services") + "/service.py",
                                        d + "svc.pem", d + "svc.key", d + "log.jsonl"}));
        // The child's first two lines give its ports, plain HTTP first. The blank in the compared
        // prefix keeps the two apart: "HTTP 8080" gives 8080, while an "HTTPS" line here would
        // leave the port at 0.
        const std::string http = m_child->readLine(10000);
        const std::string https = m_child->readLine(10000);
        m_httpPort = http.compare(0, 5, "HTTP ") == 0 ? std::atoi(http.c_str() + 5) : 0;
        m_httpsPort = https.compare(0, 6, "HTTPS ") == 0 ? std::atoi(https.c_str() + 6) : 0;
        m_ok = m_httpsPort != 0 && m_httpPort != 0;
    }
    ~Service()
    {
        // The child goes before the directory that holds its key, certificate and log.
        m_child.reset();
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool ok() const { return m_ok; }
    std::string url(const std::string& name) const
    {
        return "https://127.0.0.1:" + std::to_string(m_httpsPort) + "/services/" + name;
    }
    // Scripts the answer of path with curl (POST /control).
    bool script(const std::string& json) const
    {
        // json stands between single quotes for the shell, so it must not contain one. Without -f
        // curl also exits with 0 on an HTTP error status, so true means only that an answer came.
        const std::string cmd = "curl -s -o /dev/null -X POST --data-binary '" + json + "' http://127.0.0.1:" +
                                std::to_string(m_httpPort) + "/control";
        return std::system(cmd.c_str()) == 0;
    }
    std::string ca() const { return m_dir + "/ca.pem"; }
    std::string log() const { return m_dir + "/log.jsonl"; }
    std::string dir() const { return m_dir; }

private:
    std::string m_dir;
    bool m_ok = false;
    int m_httpPort = 0;
    int m_httpsPort = 0;
    std::unique_ptr<ZVBenchChild> m_child;
};

std::string item(const Service& s, const char* name)
{
    // The text is placed inside a JSON string, so its quotes carry a backslash: this yields
    // xmlns=\"\" here and xmlns="" once the JSON is decoded.
    return "<item xmlns=\\\"\\\"><name>" + std::string(name) + "</name><address>" + s.url(name) +
           "</address></item>";
}

// Takes every record the application would see, waiting at most ms for kind.
bool pumpUntil(ZVCi* ci, int32_t kind, int ms)
{
    return waitFor(
        [&] {
            // A match does not end the inner loop: the queue is drained until a read times out, so
            // records behind the awaited one are taken and destroyed too.
            ZVCoreMsg* m = nullptr;
            bool hit = false;
            while (ci->getCoreMessageTimeout(&m, 5) != ZV_ERR_TIMEOUT && m) {
                hit = hit || m->type == kind;
                ZVCoreMsg_destroy(m);
            }
            return hit;
        },
        ms);
}

void BM_KeepAlivesEverySecond(benchmark::State& state)
{
    Service service;
    if (!service.ok()) {
        state.SkipWithError("the stand-in service did not start");
        return;
    }
    ZVLog_logLevels(true, false, false, false);
    ZVProtocol::setServiceNamespace(NS);
    g_certFileName = service.ca();
    ZVServices::setGuestLogin("guest");
    std::atomic<int64_t> now(1000000000LL);
    // The source refers to the local variable now, so it has to be replaced before this function
    // returns. The variable is atomic because the clock may be read from other threads.
    ZVServiceClock::setSource([&] { return now.load(); });
    const std::string inner = "<Services>" + item(service, "SessionStart") + item(service, "SessionEnd") +
                              item(service, "SessionKeepAlive") + "</Services>";
    service.script("{\"path\": \"/services/FindServices\", \"attempt\": \"*\", \"result\": \"FindServicesResult\", "
                   "\"inner\": \"" + inner + "\"}");
    service.script("{\"path\": \"/services/SessionStart\", \"attempt\": \"*\", \"result\": \"SessionStartResult\", "
                   "\"inner\": \"<sessionId>bench</sessionId>\", \"session\": \"bench\"}");
    for (auto _ : state) {
        boost::filesystem::create_directories(service.dir() + "/data");
        ZVCi* ci = ZVCi_create();
        ZVCoreOptions options;
        options.bindAddress = "127.0.0.1";
        ci->setCoreOptions(options);
        // With a period of a day the ticks that count are those the loop below adds by hand.
        ci->setTickPeriod(boost::posix_time::hours(24));
        ci->setShutdownPauseMs(0);
        ZVResult r = ci->initialize(boost::filesystem::wpath(service.dir() + "/data").wstring(), 0, 0,
                                    "0123456789ABCDEF0123456789ABCDEF");
        // Only the address of FindServices is given; its scripted answer carries those of the
        // three session services.
        ci->getServiceAddresses().setAddressOf("FindServices", service.url("FindServices"), NS);
        ci->login("user", "pw", nullptr);
        // When initialize failed, the wait of up to 20 seconds is skipped. The branch leaves by
        // break, not return, so that the global settings are still put back after the loop.
        if (r != ZV_OK || !pumpUntil(ci, ZV_MSG_LOGIN_RESULT, 20000)) {
            state.SkipWithError("no session");
            ci->shutdown();
            ZVCi_destroy(ci);
            break;
        }
        ci->session().setKeepAliveInterval(1);
        long threads = 0, fds = 0, rss = 0;
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (int i = 1; i <= KEEPALIVES && ok; ++i) {
            // The clock counts microseconds: this is one second, the interval set above, so one
            // keep-alive falls due per tick.
            now += 1000000;
            ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
            pumpUntil(ci, ZV_MSG_TICK, 2000);
            // The next tick waits until the service has logged this keep-alive, so the loop runs
            // as fast as the requests do, not in real time. The log decides, not the tick record
            // pumped before.
            ok = waitFor([&] { return received(service.log(), "/services/SessionKeepAlive") >= size_t(i); }, 10000);
            // The baseline is taken after ten rounds, when what is set up on first use already
            // exists.
            if (i == 10) {
                threads = statusValue("Threads:");
                fds = openDescriptors();
                rss = statusValue("VmRSS:");
            }
        }
        const double wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!ok)
            state.SkipWithError("a keep-alive did not arrive");
        // The closing values are read before shutdown, while the session still holds its threads
        // and descriptors, to compare with the baseline.
        state.counters["keepalives"] = static_cast<double>(received(service.log(), "/services/SessionKeepAlive"));
        state.counters["wall_ms"] = wallMs;
        state.counters["threads_10th"] = static_cast<double>(threads);
        state.counters["threads_end"] = static_cast<double>(statusValue("Threads:"));
        state.counters["fds_10th"] = static_cast<double>(fds);
        state.counters["fds_end"] = static_cast<double>(openDescriptors());
        state.counters["rss_kib_10th"] = static_cast<double>(rss);
        state.counters["rss_kib_end"] = static_cast<double>(statusValue("VmRSS:"));
        ci->shutdown();
        ZVCi_destroy(ci);
    }
    ZVServiceClock::setSource(ZVServiceClock::Source());
    ZVServices::setGuestLogin("");
    g_certFileName.clear();
    ZVLog_logLevels(true, true, false, true);
}
// One iteration only: the service and its log outlive an iteration, so a second would find 120
// keep-alives already logged and its waits would end at once.
BENCHMARK(BM_KeepAlivesEverySecond)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ZV_UNIT_ID
