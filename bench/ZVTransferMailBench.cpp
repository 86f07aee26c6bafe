// A publish message carrying a 2 MiB package file by mail, end to end over
// HTTPS against the tests' stand-in service: the package read and encoded
// again with its mail attributes (readToB64), deflated, Base64-encoded, put
// into the message body and the SOAP envelope and POSTed on the service
// thread. The resident size's peak is read around it (reset before each
// message, measured from the resident size after a first publish without a
// mail): its growth over the package's size is the figure to watch (goal:
// below 10). Beside it, in the same run, the same package through
// gzip -9, base64 and curl to the same address, with the peak of the
// largest of those processes.
//
//   build/dev/ZVTransferMailBench

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "ZVBenchChild.h"
#include "ZVBenchData.h"
#include "ZVBuf.h"
#include "ZVCertDb.h"
#include "ZVConnectCommand.h"
#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVHttpThread.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVPackager.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVSessionBoundaryCommand.h"
#include "ZVTSQueue.h"
#include "ZVTorrentMessageCommand.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"

namespace ZV_UNIT_ID {

namespace {

// Runs a local HTTPS service as a child process and measures the memory and time of sending it a
// generated package. The three benchmarks share one Service, started at first use, whose temporary
// directory holds the certificates, the package and the reference's peak file. The publish
// benchmark scripts the service's answers, queues commands on a ZVHttpThread and waits for the
// resulting events on a shared queue. Memory figures come from /proc/self/status in KiB, so the
// peak has to be reset before the work and read after it.
const char* const NS = "http://127.0.0.1/services/0.8.0";
// Size of the added attribute's text, 2,097,152 bytes. The package file is slightly larger, as it
// holds the rest of the metadata too.
const size_t PACKAGE_BYTES = 2u << 20;

// Returns the number after the first line that starts with key, or -1 if there is none. The key
// must include the colon: for "VmRSS:" and a line "VmRSS:   51200 kB", atol skips the blanks,
// stops at the unit and gives 51200.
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

// Starts the peak resident size afresh from the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Owns the temporary directory and the child process. Construction stops at the first step that
// fails and leaves ok() false, so callers that need the network check ok() before using the
// addresses.
class Service {
public:
    Service()
    {
        // A writable array, since mkdtemp puts the final name in place of the X characters. If it
        // fails, m_dir stays empty and the destructor removes nothing.
        char tmpl[] = "/tmp/zvmailbenchXXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        const std::string d = m_dir + "/";
        const std::string quiet = " >/dev/null 2>&1";
        // Makes a short-lived certificate authority. Its key has no passphrase (-nodes), so
        // openssl doesn't stop to ask for one.
        m_ok = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=benchca -keyout " + d + "ca.key -out " + d + "ca.pem" + quiet).c_str()) == 0;
        // url() addresses the service by IP, and a client that checks the host needs that address
        // as an IP entry in the certificate; the name svc would not match. The signing command
        // below reads this file, so it is written first.
        std::ofstream(d + "ext") << "subjectAltName=IP:127.0.0.1\n";
        // The order matters: the request and its key are made first, then signed with the
        // authority's key. The chain ends at the first command that fails.
        m_ok = m_ok &&
               std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=svc "
                            "-keyout " + d + "svc.key -out " + d + "svc.csr" + quiet).c_str()) == 0 &&
               std::system(("openssl x509 -req -days 2 -in " + d + "svc.csr -CA " + d + "ca.pem -CAkey " + d +
                            "ca.key -CAcreateserial -extfile " + d + "ext -out " + d + "svc.pem" + quiet).c_str()) == 0;
        if (!m_ok)
            return;
        m_child.reset(new ZVBenchChild({"/usr/bin/python3", zvBenchDataDir("services") + "/service.py",
                                        d + "svc.pem", d + "svc.key", d + "log.jsonl"}));
        // The child reports the plain port first and the TLS port second. "HTTP 8080" gives 8080.
        // The blank in the compared prefix keeps an "HTTPS ..." line from passing as the plain
        // one, and any other text gives 0, which counts as a failed start.
        const std::string http = m_child->readLine(10000);
        const std::string https = m_child->readLine(10000);
        m_httpPort = http.compare(0, 5, "HTTP ") == 0 ? std::atoi(http.c_str() + 5) : 0;
        m_httpsPort = https.compare(0, 6, "HTTPS ") == 0 ? std::atoi(https.c_str() + 6) : 0;
        m_ok = m_httpsPort != 0 && m_httpPort != 0;
    }
    ~Service()
    {
        // The child goes before the directory, because its certificate, key and log paths lie in
        // there.
        m_child.reset();
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool ok() const { return m_ok; }
    std::string url(const std::string& name) const
    {
        return "https://127.0.0.1:" + std::to_string(m_httpsPort) + "/services/" + name;
    }
    // Sends one scripted answer to the service's control path over the plain port. The JSON is put
    // between single quotes on a shell command line, so it must not contain a single quote.
    bool script(const std::string& json) const
    {
        const std::string cmd = "curl -s -o /dev/null -X POST --data-binary '" + json + "' http://127.0.0.1:" +
                                std::to_string(m_httpPort) + "/control";
        return std::system(cmd.c_str()) == 0;
    }
    std::string ca() const { return m_dir + "/ca.pem"; }
    std::string dir() const { return m_dir; }

private:
    std::string m_dir;
    bool m_ok = false;
    int m_httpPort = 0;
    int m_httpsPort = 0;
    std::unique_ptr<ZVBenchChild> m_child;
};

// The static is built by the first call, so certificates and child are made once for all
// benchmarks, and it is torn down at program exit.
Service& service()
{
    static Service s;
    return s;
}

// A package of one small file whose package file carries a 2 MiB
// attribute of hexadecimal text (about half of it deflates away): the
// package file is 2 MiB.
std::string makeBigPackage(const std::string& dir, ZVTorrentHash* hash)
{
    const std::string src = dir + "/a.txt";
    std::ofstream(src) << "content";
    const std::string out = dir + "/Big.zelvo";
    ZVPackagerAttributes attributes;
    // The same buffer is passed twice below, in the map and as a raw pointer, so the map has to
    // live until the packaging call returns.
    attributes[ZV_KEYCHECK_ATTRIBUTE].reset(new ZVBuf(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE));
    bool cancel = false;
    // Widens byte by byte, which is right only for ASCII paths such as those under the temporary
    // directory.
    const std::wstring wsrc(src.begin(), src.end());
    const std::wstring wout(out.begin(), out.end());
    if (ZVPackager_packageFileList({wsrc}, {L"a.txt"}, L"Big", wout, "http://127.0.0.1:1/announce", L"",
                                   std::wstring(), attributes, attributes[ZV_KEYCHECK_ATTRIBUTE].get(), nullptr,
                                   nullptr, &cancel, ZVPackagerProgress(), std::wstring(), false) != ZV_OK)
        return std::string();
    // The small package is read back so that the large attribute can be added to its metadata. The
    // result then replaces the file under the same name.
    boost::shared_ptr<ZVMetaInfo> mi;
    if (ZVMetaInfo::createFromFile(wout, &mi) != ZV_OK)
        return std::string();
    std::string text(PACKAGE_BYTES, '0');
    // A fixed start value makes the text the same in every run. The low four bits pick the digit,
    // so 10 gives 'a': four random bits in each eight-bit character.
    uint64_t x = 88172645463325252ULL;
    for (char& c : text) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = "0123456789abcdef"[x & 15];
    }
    ZVMetaInfo::Attributes big;
    big["thumbnail"].reset(new ZVBuf(text.data(), static_cast<uint32_t>(text.size())));
    mi->addAttributes(big);
    ZVBuf encoded;
    mi->bencode(&encoded);
    std::ofstream(out, std::ios::binary).write(encoded.data, encoded.length);
    *hash = mi->m_info.m_infoHash;
    return out;
}

// Waits in steps of 20 ms until an event arrives or ms have passed, and returns nullptr on
// timeout. The caller owns the message and has to destroy it.
ZVCoreMsg* nextEvent(ZVTSQueue& q, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (void* p = q.dequeueWaitTimed(boost::posix_time::milliseconds(20)))
            return static_cast<ZVCoreMsg*>(p);
    }
    return nullptr;
}

void BM_PublishWithA2MiBPackage(benchmark::State& state)
{
    if (!service().ok()) {
        state.SkipWithError("the stand-in service did not start");
        return;
    }
    ZVLog_logLevels(true, false, false, false);
    ZVProtocol::setServiceNamespace(NS);
    // Names the authority that signed the service's certificate. It is set before the service
    // thread exists, so that its first connection can already use it.
    g_certFileName = service().ca();
    ZVTorrentHash hash;
    const std::string package = makeBigPackage(service().dir(), &hash);
    if (package.empty()) {
        state.SkipWithError("no package");
        return;
    }
    char id[65];
    TorrentIDToJSrv(hash, id);
    service().script("{\"path\": \"/services/SessionStart\", \"attempt\": \"*\", \"result\": \"SessionStartResult\", "
                     "\"inner\": \"<sessionId>b</sessionId>\", \"session\": \"b\"}");
    // The Publish answer carries the id of this very package, so it can be scripted only after the
    // package has been made.
    service().script(std::string("{\"path\": \"/services/Publish\", \"attempt\": \"*\", \"result\": \"PublishResult\", "
                                 "\"inner\": \"<torrentId>") + id + "</torrentId><tracker>t</tracker><token>k</token>\"}");
    boost::shared_ptr<ZVTSQueue> events(new ZVTSQueue(ZVCoreMsg_destroyPayload));
    ZVServiceAddresses addresses;
    addresses.setAddressOf("SessionStart", service().url("SessionStart"), NS);
    addresses.setAddressOf("Publish", service().url("Publish"), NS);
    boost::shared_ptr<ZVHttpThread> thread(new ZVHttpThread(events, addresses, nullptr, nullptr));
    // Connect and session start are queued before any publish, and the wait below takes one event
    // off the queue before going on.
    thread->addCommand(new ZVConnectCommand("user", "pw", nullptr));
    thread->addCommand(new ZVSessionBoundaryCommand("NODE", "PEER", nullptr));
    ZVCoreMsg_destroy(nextEvent(*events, 20000));
    boost::shared_ptr<ZVTorrentStatusService> record(new ZVTorrentStatusService());
    record->m_hash = hash;
    const std::wstring wpackage(package.begin(), package.end());
    // One publish without a mail first: the slot's network thread, the TLS
    // context and the certificate are made once per service thread, not per
    // message; the growth is measured from what stands after it.
    thread->addCommand(
        new ZVTorrentMessageCommand(0, 1, record, "PEER", 0, 0, "starting", 0, nullptr, "", {}, nullptr, 0, ""));
    ZVCoreMsg_destroy(nextEvent(*events, 60000));
    const long before = statusValue("VmRSS:");
    long growth = 0;
    bool ok = true;
    for (auto _ : state) {
        boost::shared_ptr<ZVEmailTransaction> mail(new ZVEmailTransaction(
            L"me@x", L"you@x", L"Big", L"Body", wpackage, wpackage, false, false, ZVEmailTransaction::Fields()));
        // Done before the command is queued, as the service thread may start on it at once.
        resetPeak();
        thread->addCommand(new ZVTorrentMessageCommand(0, 1, record, "PEER", 0, 0, "starting", 0, nullptr, "", mail,
                                                       nullptr, 0, ""));
        // Drops the benchmark's own reference, so the mail and its buffers are not kept alive from
        // here while the message is processed.
        mail.reset();
        // The token answer, then the mail's result.
        for (int i = 0; i < 2; ++i) {
            ZVCoreMsg* m = nextEvent(*events, 60000);
            // The mail's result is compared with ZV_OK, any other event's value with 0. A timeout,
            // seen as a null message, counts as a failure.
            const bool good = m != nullptr && (m->type == ZV_XMPP_PUBLISHMAILRESULT ? m->value == ZV_OK : m->value == 0);
            if (!good)
                std::fprintf(stderr, "unexpected event %d value %d %s\n", m ? m->type : 0, m ? m->value : 0,
                             m && m->detail ? m->detail : "");
            // A failure is remembered instead of ending the loop, so the second event is still
            // awaited and doesn't get mistaken for one of the next iteration.
            ok = ok && good;
            ZVCoreMsg_destroy(m);
        }
        const long g = statusValue("VmHWM:") - before;
        if (std::getenv("ZV_BENCH_VERBOSE"))
            std::fprintf(stderr, "peak growth %ld KiB\n", g);
        // Keeps the worst iteration. As it starts at 0, a peak below the baseline is reported as
        // 0.
        growth = std::max(growth, g);
    }
    if (!ok)
        state.SkipWithError("the publish did not succeed");
    // The thread is released before the certificate name it depends on is cleared.
    thread.reset();
    // Converted to KiB to match the growth: 10240 KiB over a package of 2048 KiB would give a
    // ratio of 5.
    const double packageKiB = static_cast<double>(boost::filesystem::file_size(package)) / 1024.0;
    state.counters["package_kib"] = packageKiB;
    state.counters["peak_growth_kib"] = static_cast<double>(growth);
    state.counters["peak_over_package"] = static_cast<double>(growth) / packageKiB;
    state.counters["rss_kib_before"] = static_cast<double>(before);
    g_certFileName.clear();
    ZVLog_logLevels(true, true, false, true);
}
BENCHMARK(BM_PublishWithA2MiBPackage)->Iterations(5)->Unit(benchmark::kMillisecond);

// The package's part alone: read, encoded again, deflated and Base64-encoded.
void BM_ReadToB64Only(benchmark::State& state)
{
    // Filled because makeBigPackage requires it, not used afterwards.
    ZVTorrentHash hash;
    const std::string package = makeBigPackage(service().dir(), &hash);
    const std::wstring wpackage(package.begin(), package.end());
    long growth = 0;
    for (auto _ : state) {
        ZVEmailTransaction mail(L"me@x", L"you@x", L"Big", L"Body", wpackage, wpackage, false, false,
                                ZVEmailTransaction::Fields());
        resetPeak();
        // The baseline is taken anew for each message, so memory kept from earlier iterations
        // doesn't count. The publish benchmark holds on to one baseline and does count it.
        const long before = statusValue("VmRSS:");
        if (mail.readFileNow(true) != ZV_OK)
            state.SkipWithError("the package could not be read");
        growth = std::max(growth, statusValue("VmHWM:") - before);
        // Read after the peak, so nothing done here can raise the measured growth.
        state.counters["encoded_kib"] = static_cast<double>(mail.encodedPackage().size()) / 1024.0;
    }
    state.counters["peak_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_ReadToB64Only)->Iterations(5)->Unit(benchmark::kMillisecond);

// The reference: the same package deflated by gzip -9, Base64-encoded by
// base64 and POSTed by curl to the same address.
void BM_GzipBase64CurlReference(benchmark::State& state)
{
    if (!service().ok()) {
        state.SkipWithError("the stand-in service did not start");
        return;
    }
    ZVTorrentHash hash;
    const std::string package = makeBigPackage(service().dir(), &hash);
    const std::string peak = service().dir() + "/peak";
    // GNU time writes the peak in KiB to its own file, apart from the pipeline's output. The
    // header's quotes pass through C++ and two shells: the outer shell sees \"\" within double
    // quotes, the inner one gets "" within single quotes, and curl sends an empty quoted
    // SOAPAction.
    const std::string cmd = "/usr/bin/time -o " + peak + " -f %M sh -c \"gzip -9 -c " + package +
                            " | base64 -w 76 | curl -s --cacert " + service().ca() +
                            " -H 'SOAPAction: \\\"\\\"' --data-binary @- " + service().url("Publish") +
                            " -o /dev/null\"";
    long worst = 0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("the pipeline failed");
        long kib = 0;
        // Opened again in each iteration, because every run of the pipeline writes the file anew.
        std::ifstream(peak) >> kib;
        worst = std::max(worst, kib);
    }
    state.counters["largest_process_peak_kib"] = static_cast<double>(worst);
}
BENCHMARK(BM_GzipBase64CurlReference)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ZV_UNIT_ID
