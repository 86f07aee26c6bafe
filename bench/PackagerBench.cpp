// Packaging a file from the page cache beside its anchor, `mktorrent -t 1
// -l 18` of the same file (SHA-1 only, one hashing thread). Packaging also
// encrypts every piece; with one helper thread it should stay within 1.3
// times the anchor, and spread over several threads it should beat it.
// BM_Sha1Pieces gives the bare SHA-1 rate over 1,024,000-byte pieces.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <openssl/sha.h>

#include "ZVBenchContent.h"
#include "ZVLog.h"
#include "ZVPackager.h"

namespace ZV_UNIT_ID {

namespace {

bool small()
{
    return std::getenv("ZV_BENCH_SMALL") != nullptr;
}

// The content file, made once and read once so that it sits in the page cache.
class Content {
public:
    Content()
    {
        ZVLog_logToStdout(false);
        m_dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvpkgbench-%%%%%%");
        boost::filesystem::create_directories(m_dir);
        m_file = m_dir / "content.bin";
        m_size = small() ? (1u << 20) : (1ULL << 30);
        zvBenchWriteContent(m_file.string(), m_size);
    }
    ~Content()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_dir, ec);
    }

    boost::filesystem::path m_dir;
    boost::filesystem::path m_file;
    unsigned long long m_size;
};

Content& content()
{
    static Content c;
    return c;
}

void BM_Sha1Pieces(benchmark::State& state)
{
    std::vector<unsigned char> piece(small() ? 16384 : 1024000, 0x5a);
    unsigned char digest[SHA_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA1(piece.data(), piece.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(piece.size()));
}
BENCHMARK(BM_Sha1Pieces);

void BM_MktorrentAnchor(benchmark::State& state)
{
    Content& c = content();
    if (std::system("command -v mktorrent >/dev/null 2>&1") != 0) {
        state.SkipWithError("mktorrent is not installed");
        return;
    }
    const std::string out = (c.m_dir / "anchor.torrent").string();
    const std::string cmd = "mktorrent -t 1 -l 18 -o " + out + " " + c.m_file.string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        std::remove(out.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("mktorrent failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.m_size));
}
BENCHMARK(BM_MktorrentAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(small() ? 1 : 3);

// Argument: helper threads that encrypt and hash (0: all on the packaging thread).
void BM_PackageFile(benchmark::State& state)
{
    Content& c = content();
    g_packagerHashThreads = static_cast<unsigned int>(state.range(0));
    const ZVPackagerFileList sources{c.m_file.wstring()};
    const ZVPackagerFileList names{L"content.bin"};
    const boost::filesystem::wpath out = (c.m_dir / "bench.zelvo").wstring();
    for (auto _ : state) {
        bool cancel = false;
        ZVBuf keyCheck(std::string(32, 'k').data(), 32);
        const ZVResult r = ZVPackager_packageFileList(sources, names, L"content", out, nullptr, L"", boost::filesystem::wpath(),
                                                      ZVPackagerAttributes(), &keyCheck, nullptr, nullptr, &cancel,
                                                      ZVPackagerProgress(), boost::filesystem::wpath(), false);
        if (r != ZV_OK) {
            state.SkipWithError("packaging failed");
            break;
        }
    }
    g_packagerHashThreads = ZV_PACKAGER_AUTO_THREADS;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.m_size));
}
BENCHMARK(BM_PackageFile)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(small() ? 1 : 3);

}  // namespace

} // namespace ZV_UNIT_ID
