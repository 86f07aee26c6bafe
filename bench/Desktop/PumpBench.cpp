// The desktop client's event pump: one run of the bridge's pump draining
// 1,000 queued download-progress records through the running facade into
// the desktop application model (its lists installed), the pump's goal
// being a tenth of its 0.05 s cadence (5 ms); beside it, in the same run,
// the headless host's model draining the same records from the same facade.
// The last lines give the time per run against the goal and the ratio of
// the two.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "FakeRunLoop.h"
#include "MemorySettingsStore.h"
#include "PreferencesWndController.h"
#include "Services.h"
#include "SessionCredentialStore.h"
#include "ShellContext.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "ZVAppCiForwarder.h"
#include "ZVCi.h"
#include "ZVCiDesktopEngine.h"
#include "ZVCoreMsg.h"
#include "ZVDesktopApp.h"
#include "ZVSilentApp.h"
#include "ZVTransferState.h"
#include "libZelvoController.h"

namespace {

const unsigned kRecords = 1000;

// Lists that take every refresh and keep nothing, as fast as lists can be.
class QuietLists : public TransferListsView {
public:
    std::size_t rowCount(List) override { return 0; }
    ZVTransferState* rowTransfer(List, std::size_t) override { return nullptr; }
    void setRowTransfer(List, std::size_t, ZVTransferState*) override {}
    void addNewTransfer(List, ZVTransferState*) override {}
    void removeRow(List, std::size_t) override {}
    void clearSubViews(List) override {}
    void deleteItem(List, ZVTransferState*) override {}
    void reloadTableView(List) override {}
    void validateButtons(List) override {}
    void updateTransferStateForContext(List, unsigned) override { ++refreshes; }
    bool isTransferring() override { return false; }
    void bringMainWindowToFront() override {}
    void setBannerUrl(const std::string&) override {}
    void refreshAdBanner() override {}
    void loadOfflineAdBanner() override {}
    void showRss() override {}
    unsigned long refreshes = 0;
};

// The client's bridge over a running facade, its folders in a temporary
// home, the platform's fakes around it (the pump never waits for them).
struct Rig {
    Rig()
    {
        char tmpl[] = "/tmp/zvpumpbenchXXXXXX";
        root = mkdtemp(tmpl);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/share").c_str(), 1);
        defaults.reset(new plat::UserDefaults(store));
        plat::Services& s = plat::services();
        s.runLoop = &loop;
        s.defaults = defaults.get();
        s.credentials = &credentials;
        PreferencesWndController::registerDefaults();
        shellContext().localServerPort = 0;
        ZVCiDesktopEngine::Options o;
        o.bindAddress = "127.0.0.1";
        o.shutdownPauseMs = 0;
        engine.reset(new ZVCiDesktopEngine(o));
        bridge.reset(new libZelvoController(*engine));
        bridge->setLists(&lists);
        // The received records whose progress arrives.
        for (unsigned n = 1; n <= kRecords; ++n)
            bridge->zvApp()->AddTransfer(new ZVTransferState(L"ann@example.test", L"Package", L"/in/p", L"", 0, 0,
                                                             1000, 0, ZVTransferState::ZV_RECEIVED,
                                                             ZVTransferState::ZV_ACTIVE, false, n, 1),
                                         false, false);
    }
    ~Rig()
    {
        bridge.reset();
        engine.reset();
        plat::services() = plat::Services();
        boost::system::error_code ec;
        boost::filesystem::remove_all(root, ec);
    }
    ZVCi* ci() { return engine->facade(); }
    void queue()
    {
        for (unsigned n = 1; n <= kRecords; ++n)
            ci()->addCoreMessage(ZVCoreMsg_createDownloadPct(n % 1000, n));
    }

    std::string root;
    plat::FakeRunLoop loop;
    plat::MemorySettingsStore store;
    std::unique_ptr<plat::UserDefaults> defaults;
    plat::SessionCredentialStore credentials;
    QuietLists lists;
    std::unique_ptr<ZVCiDesktopEngine> engine;
    std::unique_ptr<libZelvoController> bridge;
};

Rig& rig()
{
    static Rig r;
    return r;
}

double g_desktopNs = 0, g_headlessNs = 0;

void BM_DesktopPump(benchmark::State& state)
{
    Rig& r = rig();
    for (auto _ : state) {
        state.PauseTiming();
        r.queue();
        state.ResumeTiming();
        r.bridge->processCoreMessages();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_DesktopPump)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the headless host's model on the same facade.
void BM_HeadlessPump(benchmark::State& state)
{
    Rig& r = rig();
    ZVAppCiForwarder forwarder(r.ci());
    ZVSilentApp app{boost::filesystem::wpath()};
    app.SetFacade(&forwarder);
    for (unsigned n = 1; n <= kRecords; ++n)
        app.AddTransfer(new ZVTransferState(L"ann@example.test", L"Package", L"/in/p", L"", 0, 0, 1000, 0,
                                            ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE, false, n, 1),
                        false, false);
    for (auto _ : state) {
        state.PauseTiming();
        r.queue();
        state.ResumeTiming();
        app.ProcessCoreMessages();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_HeadlessPump)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the real time of each benchmark (the median with repetitions) for
// the summary.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // With repetitions: the medians only.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const double ns = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
            if (run.benchmark_name().find("Desktop") != std::string::npos)
                g_desktopNs = ns;
            else
                g_headlessNs = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_desktopNs > 0 && g_headlessNs > 0) {
        std::printf("desktop pump: %.3f ms per run of %u records (goal 5 ms: %.2f of it)\n", g_desktopNs / 1e6,
                    kRecords, g_desktopNs / 5e6);
        std::printf("desktop / headless pump: %.2f\n", g_desktopNs / g_headlessNs);
    }
    benchmark::Shutdown();
    return 0;
}
