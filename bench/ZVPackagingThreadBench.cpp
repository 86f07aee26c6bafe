// A package composed through the facade and built on its packaging thread
// (files -> encrypted, hashed package file, copied into the data folder and
// read back), beside what the same bytes cost the standard tools in the same
// run: `sha1sum` of the file followed by `openssl enc -aes-256-ecb` of it
// (the cipher the stream-cipher benchmark compares with), one after the
// other. The packaging thread should reach at least 0.8 of the tools'
// combined rate; "vs_tools" is the tools' time over the packaging time
// (above 1: faster than both tools together).
//
//   build/dev/ZVPackagingThreadBench            1 GiB from the page cache
//   ZV_BENCH_SMALL=1 build/dev/ZVPackagingThreadBench     8 MiB

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "ZVCi.h"
#include "ZVCiPump.h"
#include "ZVCore.h"
#include "ZVCoreMsg.h"
#include "ZVBenchContent.h"
#include "ZVLog.h"
#include "ZVPackager.h"
#include "ZVTorrentStatus.h"

namespace ZV_UNIT_ID {

namespace {

namespace fs = boost::filesystem;

bool small() { return std::getenv("ZV_BENCH_SMALL") != nullptr; }

// The content, written once and read once so that it sits in the page cache.
class Content {
public:
    Content()
    {
        ZVLog_logToStdout(false);
        m_dir = fs::temp_directory_path() / fs::unique_path("zvpkgthread-%%%%%%");
        fs::create_directories(m_dir / "data");
        m_file = m_dir / "content.bin";
        m_size = small() ? (8ULL << 20) : (1ULL << 30);
        zvBenchWriteContent(m_file.string(), m_size);
    }
    ~Content()
    {
        boost::system::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path m_dir;
    fs::path m_file;
    unsigned long long m_size;
};

Content& content()
{
    static Content c;
    return c;
}

double g_toolSeconds = 0;

double timed(const std::string& command, bool* ok)
{
    const auto t0 = std::chrono::steady_clock::now();
    *ok = std::system(command.c_str()) == 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Sha1sumThenOpensslAes(benchmark::State& state)
{
    Content& c = content();
    const std::string file = "'" + c.m_file.string() + "'";
    const std::string sha = "sha1sum " + file + " >/dev/null";
    const std::string aes = "openssl enc -aes-256-ecb -nopad -K "
                            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f -in " +
                            file + " -out /dev/null";
    double best = 0;
    for (auto _ : state) {
        bool ok1 = false;
        bool ok2 = false;
        const double t = timed(sha, &ok1) + timed(aes, &ok2);
        if (!ok1 || !ok2) {
            state.SkipWithError("sha1sum or openssl failed (both must be installed)");
            return;
        }
        state.SetIterationTime(t);
        if (best == 0 || t < best)
            best = t;
    }
    g_toolSeconds = best;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.m_size));
}
BENCHMARK(BM_Sha1sumThenOpensslAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(small() ? 1 : 3);

// Argument: the packager's helper threads (0: everything on the packaging
// thread; -1: the default, one per core up to four).
void BM_PackagingThread(benchmark::State& state)
{
    Content& c = content();
    g_packagerHashThreads =
        state.range(0) < 0 ? ZV_PACKAGER_AUTO_THREADS : static_cast<unsigned int>(state.range(0));
    ZVCi* ci = ZVCi_create();
    ci->setBaseAddress("https://127.0.0.1:9/soapservices/services/FindServices");
    ZVCoreOptions options;
    options.bindAddress = "127.0.0.1";
    ci->setCoreOptions(options);
    ci->setShutdownPauseMs(0);
    ci->setTickPeriod(boost::posix_time::hours(24));
    if (ci->initialize((c.m_dir / "data").wstring(), 0, 0, "0123456789ABCDEF0123456789ABCDEF") != ZV_OK) {
        state.SkipWithError("the facade did not start");
        ZVCi_destroy(ci);
        return;
    }
    int32_t last = 0;
    uint32_t current = 0;
    ci->pump().setObserver([&](const char* handler, const ZVCoreMsg* m) {
        if (std::string(handler) == "handleMsgPackagingPercent" && m->torrent == current)
            last = static_cast<int32_t>(m->param);
    });
    double best = 0;
    int n = 0;
    for (auto _ : state) {
        const fs::path userFile = c.m_dir / ("sent" + std::to_string(n++) + ".zelvo");
        const auto t0 = std::chrono::steady_clock::now();
        uint32_t no = 0;
        ci->createZelvoFile(L"", userFile.wstring(), L"content", &no, "");
        ci->addToZelvoFile(c.m_file.wstring(), L"content.bin", no);
        current = no;
        last = 0;
        if (ci->uploadZelvoFile(no, nullptr) != ZV_OK) {
            state.SkipWithError("closing the package failed");
            break;
        }
        while (last != 100 && last != -1) {
            ZVCoreMsg* m = nullptr;
            if (ci->getCoreMessageTimeout(&m, 50) != ZV_ERR_TIMEOUT && m != nullptr)
                ZVCoreMsg_destroy(m);
        }
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (last != 100) {
            state.SkipWithError("packaging failed");
            break;
        }
        state.SetIterationTime(t);
        if (best == 0 || t < best)
            best = t;
        boost::system::error_code ec;
        fs::remove(userFile, ec);
    }
    ci->pump().setObserver(ZVCiPump::HandlerObserver());
    ci->shutdown();
    ZVCi_destroy(ci);
    g_packagerHashThreads = ZV_PACKAGER_AUTO_THREADS;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.m_size));
    if (g_toolSeconds > 0 && best > 0)
        state.counters["vs_tools"] = g_toolSeconds / best;
}
BENCHMARK(BM_PackagingThread)
    ->Arg(-1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(small() ? 1 : 3);

} // namespace

} // namespace ZV_UNIT_ID
