// The state file with 10,000 transfer records: one whole save, the start
// that reads it back and restores every record from its package file, and
// one pump call whose 10,000 handlers each ask for a save (as 10,000 token
// answers at a login do). The last runs beside the same saves made one by
// one outside the pump, the cost it stands in for; the counters give the
// bytes written per save and per pump call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "ZVCi.h"
#include "ZVCiStateStore.h"
#include "ZVCoreMessage.h"
#include "ZVCoreMsg.h"
#include "ZVMetaInfo.h"
#include "ZVPackager.h"
#include "ZVResultException.h"
#include "ZVStreamEncrypter.h"
#include "ZVTorrentStatus.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

int records() { return std::getenv("ZV_BENCH_SMALL") != nullptr ? 500 : 10000; }

std::string readAll(const fs::path& p)
{
    FILE* f = std::fopen(p.string().c_str(), "rb");
    std::string s;
    if (f == nullptr)
        return s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

void writeAll(const fs::path& p, const std::string& s)
{
    FILE* f = std::fopen(p.string().c_str(), "wb");
    if (f == nullptr)
        return;
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}

// 10,000 package files of one plain package, each with a name and a hash
// of its own.
struct Packages {
    Packages() : root(fs::temp_directory_path() / fs::unique_path("zvstatebench-%%%%%%%%"))
    {
        fs::create_directories(root / "src");
        writeAll(root / "src" / "f.bin", std::string(5000, 'f'));
        ZVPackagerAttributes attributes;
        ZVBuf keyCheck(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
        ZVBuf pwdCheck(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
        attributes[ZV_KEYCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(keyCheck));
        bool cancel = false;
        const fs::path model = root / "model.zelvo";
        ZVPackager_packageFileList({(root / "src" / "f.bin").wstring()}, {L"P0000"}, L"P0000", model.wstring(),
                                   "http://127.0.0.1:1/announce", L"", std::wstring(), attributes,
                                   attributes[ZV_KEYCHECK_ATTRIBUTE].get(), &pwdCheck, nullptr, &cancel,
                                   ZVPackagerProgress(), std::wstring(), true);
        const std::string bytes = readAll(model);
        fs::create_directories(root / "pkg");
        for (int i = 0; i < records(); ++i) {
            std::string b = bytes;
            char name[8];
            std::snprintf(name, sizeof name, "P%04d", i);
            for (size_t at = b.find("5:P0000"); at != std::string::npos; at = b.find("5:P0000", at + 1))
                std::memcpy(&b[at + 2], name, 5);
            // The info hash covers the piece hashes: four of their bytes
            // made the record's own give each package a hash of its own
            // (the records never reach the engine, which would check them).
            const size_t pieces = b.find("6:pieces20:");
            if (pieces != std::string::npos)
                std::memcpy(&b[pieces + 11], &i, sizeof i);
            const fs::path file = root / "pkg" / (std::string(name) + ".zelvo");
            writeAll(file, b);
            files.push_back(file);
        }
    }
    ~Packages()
    {
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::vector<fs::path> files;
};

Packages& packages()
{
    static Packages p;
    return p;
}

// A running facade whose table holds a record per package, each in state 4
// with a token, counters and an attribute, as a busy node's would. They are
// suspended, so that a start measures the file and the records, not 10,000
// engine transfers made asleep.
struct Facade {
    // fresh: a folder without a state file, so that each run saves only
    // its own records.
    Facade(const fs::path& dir, bool fresh) : ci(ZVCi_create())
    {
        if (fresh) {
            boost::system::error_code ec;
            fs::remove_all(dir, ec);
        }
        ZVCoreOptions o;
        o.bindAddress = "127.0.0.1";
        ci->setCoreOptions(o);
        ci->setShutdownPauseMs(0);
        ci->setTickPeriod(boost::posix_time::hours(24));
        fs::create_directories(dir);
        ok = ci->initialize(dir.wstring(), 0, 0, "0123456789ABCDEF0123456789ABCDEF") == ZV_OK;
    }
    ~Facade()
    {
        if (ci->isRunning())
            ci->shutdown();
        ZVCi_destroy(ci);
    }
    void fill()
    {
        for (const fs::path& f : packages().files) {
            boost::shared_ptr<ZVTorrentStatus> ts;
            try {
                ts = ZVTorrentStatus::createFromFile(*ci, f.wstring(), (packages().root / "dest").wstring(), true, true);
            } catch (const ZVResultException&) {
                continue;
            }
            ts->m_token = "token-of-the-tracker";
            ts->m_gotToken = true;
            ts->m_validBytes[ZVPeerType::tcpOpen] = 123456;
            ts->m_rawBytes[ZVPeerType::tcpOpen] = 234567;
            ts->setLocalTorrentAttribute("transferAttributes", std::string(600, 'a').data(), 600);
            ci->addTorrent(ts);
        }
    }
    ZVCi* ci;
    bool ok = false;
};

class SaveAsker : public ZVCoreMessage {
public:
    explicit SaveAsker(ZVCi& ci) : m_ci(ci) {}
    void operator()() override { m_ci.saveState(); }

private:
    ZVCi& m_ci;
};

void report(benchmark::State& state, ZVCi& ci, uint64_t writes0, uint64_t bytes0)
{
    const double iterations = static_cast<double>(state.iterations());
    state.counters["records"] = static_cast<double>(ci.transfers().size());
    state.counters["writes_per_op"] = static_cast<double>(ci.stateStore().writes() - writes0) / iterations;
    state.counters["bytes_per_op"] = static_cast<double>(ci.stateStore().bytesWritten() - bytes0) / iterations;
}

void BM_SaveState(benchmark::State& state)
{
    Facade f(packages().root / "save", true);
    if (!f.ok) {
        state.SkipWithError("facade did not start");
        return;
    }
    f.fill();
    const uint64_t w = f.ci->stateStore().writes(), b = f.ci->stateStore().bytesWritten();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.ci->saveState());
    report(state, *f.ci, w, b);
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMillisecond);

void BM_StartAndLoadState(benchmark::State& state)
{
    const fs::path dir = packages().root / "load";
    {
        Facade f(dir, true);
        f.fill();
        f.ci->saveState();
    }
    for (auto _ : state) {
        Facade f(dir, false);
        f.ci->loadState();
        state.counters["records"] = static_cast<double>(f.ci->transfers().size());
        // The restored records leave the table unsaved: the next start
        // reads the same file.
        state.PauseTiming();
        ZVCoreMsg* m = nullptr;
        while (f.ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr)
            ZVCoreMsg_destroy(m);
        fs::copy_file(dir / "zelvo.save", dir / "keep", fs::copy_option::overwrite_if_exists);
        f.ci->shutdown();
        fs::copy_file(dir / "keep", dir / "zelvo.save", fs::copy_option::overwrite_if_exists);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartAndLoadState)->Unit(benchmark::kMillisecond)->Iterations(3);

// One turn of the application's pump over a save request per record, each
// followed by a record that goes on to the application (taken one pump call
// each, as the application takes them): one write.
void BM_PumpCallWithASaveRequestPerRecord(benchmark::State& state)
{
    Facade f(packages().root / "pump", true);
    f.fill();
    const uint64_t w = f.ci->stateStore().writes(), b = f.ci->stateStore().bytesWritten();
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < f.ci->transfers().size(); ++i) {
            f.ci->addCoreMessage(new SaveAsker(*f.ci));
            f.ci->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, 0, "x"));
        }
        state.ResumeTiming();
        ZVCoreMsg* m = nullptr;
        while (f.ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
            ZVCoreMsg_destroy(m);
            m = nullptr;
        }
    }
    report(state, *f.ci, w, b);
}
BENCHMARK(BM_PumpCallWithASaveRequestPerRecord)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: the same requests each writing at once, as they would
// outside the pump (a hundredth of them, the per-request cost times 100 is
// the whole).
void BM_ReferenceASaveWrittenPerRequest(benchmark::State& state)
{
    Facade f(packages().root / "each", true);
    f.fill();
    const uint64_t w = f.ci->stateStore().writes(), b = f.ci->stateStore().bytesWritten();
    const size_t n = f.ci->transfers().size() / 100;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            f.ci->saveState();
    }
    report(state, *f.ci, w, b);
    state.counters["scale_to_all_requests"] = 100;
}
BENCHMARK(BM_ReferenceASaveWrittenPerRequest)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

} // namespace ZV_UNIT_ID
