// Service exchanges over HTTPS against the tests' stand-in service, beside
// curl POSTing the same envelope to the same address in one run. Each of
// our exchanges is one envelope, one TLS connection and one request object
// on a slot's network core; the threads, descriptors and resident size
// after the run are reported beside those after the first tenth, which
// must match (nothing grows per exchange). Also the build and the elided
// log line of a package envelope of 5 MiB.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>

#include "ZVBenchChild.h"
#include "ZVBenchData.h"
#include "ZVCertDb.h"
#include "ZVCommand.h"
#include "ZVCoreMsg.h"
#include "ZVHttpProtocolHandler.h"
#include "ZVLog.h"
#include "ZVProtocolThread.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceLog.h"
#include "ZVSingleIqProtocol.h"
#include "ZVSoapEnvelope.h"
#include "ZVTSQueue.h"

namespace ZV_UNIT_ID {

namespace {

// Used for our exchanges and for curl's envelope alike, so both sides post under one namespace.
// Requests go to service().url(), not to this address.
const char* const NS = "http://127.0.0.1/services/0.8.0";

// The count must stay at 10 or more: runOurs takes its first sample when n / 10 exchanges are
// done, and a count of 0 is never reported.
size_t exchanges()
{
    return std::getenv("ZV_BENCH_SMALL") ? 20 : 1000;
}

// The key is matched as a prefix of the line, so it has to carry its colon. The number after it is
// read past the blanks and up to the unit; -1 means that no line matched.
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
        // The directory's own descriptor is still open while the entries are counted, so it is
        // part of both samples and cancels out when they are compared.
        closedir(d);
    }
    // Two of the entries are "." and "..". If the directory could not be opened the result is -2.
    return n - 2;
}

// The stand-in service with a CA and certificate of its own.
class Service {
public:
    Service()
    {
        // mkdtemp writes the chosen name into this array, so it has to be writable and not a
        // string literal.
        char tmpl[] = "/tmp/zvsvcbenchXXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        const std::string d = m_dir + "/";
        const std::string quiet = " >/dev/null 2>&1";
        m_ok = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=benchca -keyout " + d + "ca.key -out " + d + "ca.pem" + quiet).c_str()) == 0;
        // The client connects by IP address, so the certificate has to name that address as an IP
        // entry. The temporary stream closes at the end of this statement, which puts the file on
        // disk before openssl reads it below.
        std::ofstream(d + "ext") << "subjectAltName=IP:127.0.0.1\n";
        // Each step needs the files of the one before: the CA signs the request made from the
        // service's key. The && chain stops at the first failure, and no child is started then.
        m_ok = m_ok &&
               std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=svc "
                            "-keyout " + d + "svc.key -out " + d + "svc.csr" + quiet).c_str()) == 0 &&
               std::system(("openssl x509 -req -days 2 -in " + d + "svc.csr -CA " + d + "ca.pem -CAkey " + d +
                            "ca.key -CAcreateserial -extfile " + d + "ext -out " + d + "svc.pem" + quiet).c_str()) == 0;
        if (!m_ok)
            return;
        m_child.reset(new ZVBenchChild({"/usr/bin/python3", zvBenchDataDir("services") + "/service.py",
                                        d + "svc.pem", d + "svc.key", d + "log.jsonl"}));
        // The child has to print its HTTP line first and its HTTPS line second. From "HTTPS 8443"
        // the port is read at offset 6, giving 8443; a missing or different line leaves 0, which
        // counts as not started.
        const std::string http = m_child->readLine(10000);
        const std::string https = m_child->readLine(10000);
        m_httpsPort = https.compare(0, 6, "HTTPS ") == 0 ? std::atoi(https.c_str() + 6) : 0;
        m_ok = m_httpsPort != 0 && http.compare(0, 5, "HTTP ") == 0;
    }
    ~Service()
    {
        // The child goes first, as it was given its certificate, key and log inside the directory
        // removed next. Left to the member's own destruction, it would outlive the files.
        m_child.reset();
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool ok() const { return m_ok; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_httpsPort) + "/services/Bench"; }
    std::string ca() const { return m_dir + "/ca.pem"; }
    std::string dir() const { return m_dir; }

private:
    std::string m_dir;
    bool m_ok = false;
    int m_httpsPort = 0;
    std::unique_ptr<ZVBenchChild> m_child;
};

// Started on first use and shared by the HTTPS benchmarks, ours and curl's, so they talk to the
// same process. Callers must check ok() before using url() or ca().
Service& service()
{
    static Service s;
    return s;
}

// One request and its answer. Every way to end sets m_done, while ok becomes true only for a
// matching answer of style 0, so Driver::run can tell an ended exchange from a successful one.
class BenchExchange : public ZVSingleIqProtocol {
public:
    void kickoff(ZVProtocolHandler& h, ZVTSQueue& events) override
    {
        ZVSingleIqProtocol::kickoff(h, events);
        // If the send fails at once, the exchange is marked finished here, so that run() does not
        // go on waiting for an answer.
        if (h.wrapAndSend(this, "<Bench/>", h.serviceAddresses().addressOf("Bench"), ZVAuthNone, NS,
                          getRetryCount(), static_cast<int>(id()), 0) != ZV_OK)
            m_done = true;
    }
    bool msgAndWrapper(const char*, const ZVStanza*, ZVProtocolHandler&, ZVTSQueue&, const std::string&,
                       const std::string& messageId, int style, ZVResult, const ZVStanza*, bool) override
    {
        // With several exchanges in flight, an answer may belong to another one. Returning false
        // leaves this exchange waiting and the answer unclaimed.
        if (!idMatches(messageId))
            return false;
        ok = style == 0;
        m_done = true;
        return true;
    }
    void failedOnTimeout(ZVProtocolHandler&, ZVTSQueue*) override { m_done = true; }
    bool finished() const override { return m_done; }
    // login() does nothing in this driver, so there is no session id to wait for.
    bool requiresSessionId() const override { return false; }
    bool ok = false;

private:
    bool m_done = false;
};

// The service thread's part, on the benchmark's thread.
class Driver : public ZVProtocolThread {
public:
    Driver() : handler(*this, commands, events, nullptr, nullptr)
    {
        addresses.setAddressOf("Bench", service().url(), "");
    }
    // run() takes nothing from events, so what the exchanges post there stays until now. The
    // queues hold bare void pointers, so each leftover is cast back to its type and released in
    // that type's own way.
    ~Driver() override
    {
        while (void* p = commands.dequeueNoWait())
            delete static_cast<ZVCommand*>(p);
        while (void* p = events.dequeueNoWait())
            ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(p));
    }
    // Runs n exchanges, at most `parallel` at once; how many succeeded.
    size_t run(size_t n, size_t parallel, const std::function<void(size_t)>& progress)
    {
        size_t started = 0, done = 0, good = 0;
        std::vector<boost::shared_ptr<BenchExchange> > running;
        // Failed exchanges count as done but not as good, so the loop also ends when some fail.
        // With n = 1000 and parallel = 4, the first turn starts four, and later turns refill only
        // the places of those that finished.
        while (done < n) {
            while (started < n && running.size() < parallel) {
                running.push_back(boost::make_shared<BenchExchange>());
                handler.kickoffProtocol(running.back());
                ++started;
            }
            // Commands run here, on the caller's thread. The wait is bounded so that tick() below
            // still gets its turn when no command arrives.
            if (void* p = commands.dequeueWaitTimed(boost::posix_time::milliseconds(100))) {
                ZVCommand* c = static_cast<ZVCommand*>(p);
                c->Execute(*this);
                delete c;
            }
            for (size_t i = 0; i < running.size();) {
                if (running[i]->finished()) {
                    good += running[i]->ok ? 1 : 0;
                    // Erasing moves the next exchange into place i, so i advances only in the
                    // other branch; otherwise that exchange would be passed over in this turn.
                    running.erase(running.begin() + static_cast<long>(i));
                    ++done;
                    // Called once for each value from 1 to n, even when several exchanges finish
                    // in one turn, so a caller may test for an exact count.
                    progress(done);
                } else {
                    ++i;
                }
            }
            handler.tick();
        }
        return good;
    }

    void finish() override {}
    void login(const std::string&, const std::string&, void*) override {}
    void disconnect() override {}
    void kickoffProtocol(const boost::shared_ptr<ZVProtocol>& p) override { handler.kickoffProtocol(p); }
    void iqSuccessResult(const char*, int, void*) override {}
    void iqErrorResult(int, const char*, int, void*) override {}
    void httpResult(ZVHttpRequest* r, uint64_t s, ZVResult result, const std::string& t, ZVResult p) override
    {
        handler.httpResultIn(r, s, result, t, p);
    }
    ZVServiceAddresses& serviceAddresses() override { return addresses; }
    void notifyProxyError(int, ZVResult) override {}
    void relogin(const std::string&, const std::string&, void*) override {}

    // The handler is built from the two queues, so it is declared after them: members are
    // constructed in this order and destroyed in reverse.
    ZVServiceAddresses addresses;
    ZVTSQueue commands;
    ZVTSQueue events;
    ZVHttpProtocolHandler handler;
};

void runOurs(benchmark::State& state, size_t parallel)
{
    if (!service().ok()) {
        state.SkipWithError("the stand-in service did not start");
        return;
    }
    ZVLog_logLevels(true, false, false, false);
    ZVProtocol::setServiceNamespace(NS);
    g_certFileName = service().ca();
    const size_t n = exchanges();
    for (auto _ : state) {
        Driver driver;
        long threads = 0, fds = 0, rss = 0;
        const size_t good = driver.run(n, parallel, [&](size_t done) {
            // For 1000 exchanges this samples at the 100th, for 20 at the 2nd. By then the first
            // connections have been made, so their one-time costs are in the baseline.
            if (done == n / 10) {
                threads = statusValue("Threads:");
                fds = openDescriptors();
                rss = statusValue("VmRSS:");
            }
        });
        if (good != n)
            state.SkipWithError("an exchange failed");
        state.counters["threads_tenth"] = static_cast<double>(threads);
        // The end values are read while the driver still exists, as the earlier ones were, so both
        // samples include what its handler holds.
        state.counters["threads_end"] = static_cast<double>(statusValue("Threads:"));
        state.counters["fds_tenth"] = static_cast<double>(fds);
        state.counters["fds_end"] = static_cast<double>(openDescriptors());
        state.counters["rss_kib_tenth"] = static_cast<double>(rss);
        state.counters["rss_kib_end"] = static_cast<double>(statusValue("VmRSS:"));
    }
    // kIsRate divides by the elapsed time: 1000 exchanges in 2 seconds are reported as 500 per
    // second.
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
    ZVLog_logLevels(true, true, false, true);
}

void BM_ServiceExchangesHttps(benchmark::State& state)
{
    runOurs(state, 1);
}

void BM_ServiceExchangesHttpsFourSlots(benchmark::State& state)
{
    runOurs(state, 4);
}

// The same envelope POSTed by one curl, one URL after the other; with
// state.range(0) 0 curl resumes its TLS sessions (as it does by default),
// with 1 it makes a full handshake each time, as our client does.
void BM_CurlPostsHttps(benchmark::State& state)
{
    if (!service().ok()) {
        state.SkipWithError("the stand-in service did not start");
        return;
    }
    const size_t n = exchanges();
    const std::string body = service().dir() + "/envelope.xml";
    std::ofstream(body) << ZVSoapEnvelope::build(NS, "", 0, 1, "zv1", "<Bench/>");
    std::ostringstream cmd;
    // The empty Content-Type makes curl leave out the form type it would add to posted data.
    cmd << "curl -s " << (state.range(0) ? "--no-sessionid " : "") << "--cacert " << service().ca() << " -H 'SOAPAction: \"\"' -H 'Content-Type:' "
        << "--data-binary @" << body;
    // One process gets the URL n times, so curl's start is paid once. At about 39 bytes each, 1000
    // URLs make some 39 KB; Linux limits a single argument, which is how the shell receives this
    // line, to 128 KB.
    for (size_t i = 0; i < n; ++i)
        cmd << " " << service().url();
    cmd << " >/dev/null";
    const std::string line = cmd.str();
    for (auto _ : state) {
        if (std::system(line.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

// A package envelope of 5 MiB: built once around the body, and logged with
// the package elided, so the log line is small and costs one pass.
void BM_PackageEnvelopeBuildAndLog(benchmark::State& state)
{
    const std::string package(5u << 20, 'Q');
    const std::string body = "<Publish><name>p</name><packageFile>\r\n" + package + "\r\n</packageFile></Publish>";
    size_t logged = 0;
    for (auto _ : state) {
        const std::string envelope = ZVSoapEnvelope::build(NS, "S-0123456789", 0, 1, "zv1", body);
        const std::string line = ZVServiceLog::redactXml(envelope);
        logged = line.size();
        benchmark::DoNotOptimize(envelope.data());
    }
    state.counters["log_line_bytes"] = static_cast<double>(logged);
    // The rate counts the bytes of the body, not those of the envelope or the log line, though the
    // time covers both steps.
    state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}

} // namespace

// One iteration already holds all n exchanges. Real time is used because much of the work is done
// by other threads and by the service process, which this thread's CPU time would miss.
BENCHMARK(BM_ServiceExchangesHttps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ServiceExchangesHttpsFourSlots)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlPostsHttps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PackageEnvelopeBuildAndLog)->Unit(benchmark::kMillisecond);

} // namespace ZV_UNIT_ID
