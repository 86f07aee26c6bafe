// One encrypted package's content fetched from nginx on 127.0.0.2, two ways
// in one run:
//   EngineFromNginx  a transfer with no peers filled by one HTTP/CDN source:
//                    HEAD, ranged GETs on one kept-alive connection, each
//                    block encrypted on arrival, hash-checked and written
//   CurlFromNginx    curl -o of the same file
// Both report bytes per second and, as the counter cpu_s, the CPU seconds
// used per run (the engine's process, curl's child). 1 GiB; ZV_BENCH_SMALL=1
// makes it 8 MiB.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ZVCoreTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVCDNProfile.h"
#include "ZVCore.h"
#include "ZVCoreThread.h"
#include "ZVDnsResolver.h"
#include "ZVHttpPeerConn.h"
#include "ZVNetCore.h"
#include "ZVPackager.h"
#include "ZVPeerConnListener.h"
#include "ZVStorage.h"
#include "ZVTorrent.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// Only the presence of the variable counts: ZV_BENCH_SMALL=0 also selects the small run.
bool small() { return getenv("ZV_BENCH_SMALL") != nullptr; }
uint64_t contentBytes() { return small() ? 8ULL << 20 : 1ULL << 30; }

// User plus system time: 1 s 250000 us and 0 s 500000 us give 1.75. RUSAGE_SELF covers all threads
// of this process; RUSAGE_CHILDREN covers only children that have ended and been waited for.
double cpuSeconds(int who)
{
    rusage u;
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The content file, its package and nginx serving the file; made once.
struct Fixture {
    // Holds the package file, so it must live as long as package is used.
    zvtest::ScratchDir dir;
    zvtest::NginxServer nginx;
    fs::path package;

    Fixture()
    {
        if (!nginx.start())
            abort();
        // Adds the name first; the shell command below then writes the real content to that path,
        // so the gigabyte never passes through a string in this process.
        nginx.addFile("content.bin", "");
        const std::string file = nginx.filePath("content.bin");
        // Keystream bytes: random enough, and far quicker than /dev/urandom.
        zvtest::runCommand("openssl enc -aes-128-ctr -nosalt -pass pass:x -pbkdf2 </dev/zero 2>/dev/null | head -c " +
                           std::to_string(contentBytes()) + " > '" + file + "'");
        // The two lists run in parallel: where the file lies on disk, and the name it gets inside
        // the package.
        ZVPackagerFileList sources{fs::path(file).wstring()};
        ZVPackagerFileList inPackage{L"content.bin"};
        package = dir.path() / "content.zelvo";
        ZVPackagerAttributes attributes;
        ZVBuf keyCheck(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
        ZVBuf pwdCheck(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
        attributes[ZV_KEYCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(keyCheck));
        bool cancel = false;
        if (ZVPackager_packageFileList(sources, inPackage, L"content.bin", package.wstring(),
                                       "http://127.0.0.1:1/announce", L"", std::wstring(), attributes,
                                       attributes[ZV_KEYCHECK_ATTRIBUTE].get(), &pwdCheck, nullptr, &cancel,
                                       ZVPackagerProgress(), std::wstring(), false) != ZV_OK)
            abort();
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Ignores the close, because the benchmark learns of the end by asking the storage how much is
// left.
class NullConnListener : public ZVPeerConnListener {
public:
    void onClose(ZVPeerConn*) override {}
};

void BM_EngineFromNginx(benchmark::State& state)
{
    // The first call makes the content, the package and nginx, before the loop starts the clock.
    Fixture& f = fixture();
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass gets its own directories and engine; with reused ones the content would
        // already be there and nothing would be fetched.
        zvtest::ScratchDir run;
        fs::create_directories(run / "dest");
        zvtest::RecordingCoreListener* listener = new zvtest::RecordingCoreListener();
        std::unique_ptr<ZVCore> core(ZVCore::create(listener, nullptr, (run / "data").wstring(),
                                                    zvtest::freePort(100), 0, false, std::vector<char>(),
                                                    zvtest::loopbackOptions()));
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = f.package;
        args.destDir = run / "dest";
        core->createTorrent(args, &id);
        core->startTorrent(id, false, true);
        // The transfer must have started before it is looked up and given a source.
        listener->waitFor("started", id);
        core->setTargetRates(id, 2000000000u, 2000000000u);
        ZVTorrent* t = core->lookupTorrent(id);
        ZVNetCore& net = core->getCoreThread()->getNetCore();
        // Declared before conn, so that resolver and profile outlive the connection built with
        // them.
        ZVDnsResolver resolver;
        ZVCDNProfile profile;
        boost::shared_ptr<ZVHttpPeerConn> conn;
        // Read just before the clock resumes, so cpu_s and the measured time cover the same
        // stretch without the setup.
        const double before = cpuSeconds(RUSAGE_SELF);
        state.ResumeTiming();
        // The source URL is set before the connection is made and initiated, all in one call on
        // the core thread.
        net.schedBlock([&] {
            t->setSourceUrl(f.nginx.url("/content.bin"));
            conn.reset(new ZVHttpPeerConn(resolver, *t, boost::shared_ptr<ZVPeerConnListener>(new NullConnListener()),
                                          profile));
            conn->initiate();
        }, false);
        // Starts at 1 only to enter the loop. The storage is then asked on the core thread about
        // every 2 ms, so the end is noticed up to that much late, and the polling itself counts in
        // both time and CPU.
        uint64_t left = 1;
        while (left != 0) {
            usleep(2000);
            net.schedBlock([&] { left = t->getStorage()->getAmountLeft(); }, false);
        }
        state.PauseTiming();
        cpu += cpuSeconds(RUSAGE_SELF) - before;
        // Teardown goes from user to used: the connection, on the core thread where it was made,
        // then the transfer it refers to, then the engine.
        net.schedBlock([&] { conn.reset(); }, false);
        core->destroyTorrent(id, nullptr, nullptr, nullptr);
        core.reset();
        // The clock must run again before the pass ends, because the next one begins by pausing
        // it.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * contentBytes()));
    state.counters["cpu_s"] = benchmark::Counter(cpu / state.iterations());
}

void BM_CurlFromNginx(benchmark::State& state)
{
    Fixture& f = fixture();
    double cpu = 0;
    for (auto _ : state) {
        zvtest::ScratchDir run;
        // curl's time appears in this figure once it has ended and been waited for, so the
        // difference is that one run. An nginx that is still running adds nothing to it.
        const double before = cpuSeconds(RUSAGE_CHILDREN);
        zvtest::runCommand("curl -s -o '" + (run / "content.bin").string() + "' '" + f.nginx.url("/content.bin") +
                           "'");
        cpu += cpuSeconds(RUSAGE_CHILDREN) - before;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * contentBytes()));
    state.counters["cpu_s"] = benchmark::Counter(cpu / state.iterations());
}

} // namespace

// The pass count is fixed, as each one moves the whole content: 3 GiB in all for a full run, 8 MiB
// for a small one. Real time is used because the work happens off the benchmark's thread.
BENCHMARK(BM_EngineFromNginx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(small() ? 1 : 3);
BENCHMARK(BM_CurlFromNginx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(small() ? 1 : 3);

} // namespace ZV_UNIT_ID
