// The desktop client's event pump: one run of the bridge's pump draining
// 1,000 queued download-progress records through the running facade into
// the desktop application model (its lists installed), the pump's goal
// being a tenth of its 0.05 s cadence (5 ms); beside it, in the same run,
// the headless host's model draining the same records from the same facade.
// The last lines give the time per run against the goal and the ratio of
// the two.
//
// Then the same with the real lists, the Qt main window of the client
// installed on the bridge: 1,000 transfers restored in one pump run (each
// restored transfer asks the model for a rebuild of every list, as a
// restart from the state file does) until the main window is drawn and
// the main thread has nothing left to do (goals 1 s and 2 s), and a
// progress tick of those 1,000 rows: the records pumped, the lists'
// refresh and the window painted (goal 5 ms).
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>

#include <boost/filesystem.hpp>

#include "DesktopMainWindow.h"
#include "MainWindowLists.h"
#include "QtApplication.h"
#include "QtMainWindow.h"
#include "QtRowList.h"
#include "ReceiverController.h"
#include "ZVCoreMessage.h"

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
double g_drawnMs = -1, g_idleMs = -1, g_tickMs = -1;

// A transfer coming back from the state file as the model restarts it: its
// record added, then every list asked to rebuild.
class RestoreOne : public ZVCoreMessage {
public:
    RestoreOne(ZVApp& app, unsigned n) : m_app(app), m_n(n) {}
    void operator()() override
    {
        ZVTransferState* r = new ZVTransferState(L"ann@example.test", L"Holiday pictures, part " + std::to_wstring(m_n),
                                                 L"/in/p", L"", (m_n * 7) % 1000, 0, 10240 * (1 + m_n % 500), 100,
                                                 ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE, false,
                                                 m_n, 1);
        r->m_created = 1000000.0 + m_n;
        m_app.AddTransfer(r, false, false);
        m_app.OnUpdateViews(0, ZVApp::ZV_VIEW_ALL);
    }

private:
    ZVApp& m_app;
    unsigned m_n;
};

// Everything the main thread has queued, run until a pass finds nothing.
void drain()
{
    for (int i = 0; i < 100; ++i) {
        QElapsedTimer t;
        t.start();
        QApplication::processEvents(QEventLoop::AllEvents);
        QApplication::sendPostedEvents();
        if (t.nsecsElapsed() < 200000)
            return;
    }
}

// The client's bridge with the real main window and its Qt lists.
struct QtRig {
    QtRig() : application("")
    {
        char tmpl[] = "/tmp/zvpumpbenchqtXXXXXX";
        root = mkdtemp(tmpl);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/share").c_str(), 1);
        defaults.reset(new plat::UserDefaults(store));
        plat::Services& s = plat::services();
        s.runLoop = &loop;
        s.defaults = defaults.get();
        s.credentials = &credentials;
        ui::setApplication(&application);
        shellContext().application = &application;
        PreferencesWndController::registerDefaults();
        shellContext().localServerPort = 0;
        // The banner's page is the offline one: nothing leaves the machine.
        shellContext().bannerServerAddress = "http://127.0.0.1:1";
        ZVCiDesktopEngine::Options o;
        o.bindAddress = "127.0.0.1";
        o.shutdownPauseMs = 0;
        engine.reset(new ZVCiDesktopEngine(o));
        bridge.reset(new libZelvoController(*engine));
        window.reset(new DesktopMainWindow(&application.images()));
        window->install(*bridge);
        window->qt().widget()->resize(760, 620);
        window->qt().widget()->show();
        drain();
    }
    ~QtRig()
    {
        window.reset();
        bridge.reset();
        engine.reset();
        ui::setApplication(nullptr);
        plat::services() = plat::Services();
        boost::system::error_code ec;
        boost::filesystem::remove_all(root, ec);
    }
    ZVCi* ci() { return engine->facade(); }

    std::string root;
    plat::FakeRunLoop loop;
    plat::MemorySettingsStore store;
    std::unique_ptr<plat::UserDefaults> defaults;
    plat::SessionCredentialStore credentials;
    ui::QtApplication application;
    std::unique_ptr<ZVCiDesktopEngine> engine;
    std::unique_ptr<libZelvoController> bridge;
    std::unique_ptr<DesktopMainWindow> window;
};

// Once: the restore is a start's, not a steady state.
void BM_RestoreIntoTheQtLists(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<QtRig> r(new QtRig());
        for (unsigned n = 1; n <= kRecords; ++n)
            r->ci()->addCoreMessage(new RestoreOne(*r->bridge->zvApp(), n));
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        r->bridge->processCoreMessages();
        QApplication::processEvents(QEventLoop::AllEvents);
        r->window->qt().widget()->repaint();
        g_drawnMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        drain();
        g_idleMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        state.PauseTiming();
        const int rows = r->window->qt().list(ui::QtMainWindow::Received).widget()->model()->rowCount();
        if (rows != static_cast<int>(kRecords))
            state.SkipWithError(("rows shown: " + std::to_string(rows)).c_str());
        r.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RestoreIntoTheQtLists)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A tick of progress for the 1,000 rows: the records pumped, the received
// list's 1 s refresh, the window painted.
void BM_ProgressTickOfTheQtLists(benchmark::State& state)
{
    std::unique_ptr<QtRig> r(new QtRig());
    for (unsigned n = 1; n <= kRecords; ++n)
        r->ci()->addCoreMessage(new RestoreOne(*r->bridge->zvApp(), n));
    r->bridge->processCoreMessages();
    drain();
    unsigned step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++step;
        for (unsigned n = 1; n <= kRecords; ++n)
            r->ci()->addCoreMessage(ZVCoreMsg_createDownloadPct(n, (n * 7 + step) % 1000));
        state.ResumeTiming();
        r->bridge->processCoreMessages();
        r->window->received().refreshRows();
        r->window->qt().widget()->repaint();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_ProgressTickOfTheQtLists)->Unit(benchmark::kMillisecond)->UseRealTime();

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
            if (run.benchmark_name().find("ProgressTick") != std::string::npos)
                g_tickMs = ns / 1e6;
            else if (run.benchmark_name().find("Restore") != std::string::npos)
                continue;
            else if (run.benchmark_name().find("Desktop") != std::string::npos)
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
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qtApp(argc, argv);
    benchmark::Initialize(&argc, argv);
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_desktopNs > 0 && g_headlessNs > 0) {
        std::printf("desktop pump: %.3f ms per run of %u records (goal 5 ms: %.2f of it)\n", g_desktopNs / 1e6,
                    kRecords, g_desktopNs / 5e6);
        std::printf("desktop / headless pump: %.2f\n", g_desktopNs / g_headlessNs);
    }
    if (g_drawnMs >= 0)
        std::printf("restore of %u transfers into the Qt lists: drawn after %.1f ms (goal 1000 ms), idle after %.1f ms "
                    "(goal 2000 ms)\n",
                    kRecords, g_drawnMs, g_idleMs);
    if (g_tickMs >= 0)
        std::printf("progress tick of %u rows in the Qt lists: %.3f ms (goal 5 ms: %.2f of it)\n", kRecords, g_tickMs,
                    g_tickMs / 5);
    benchmark::Shutdown();
    return 0;
}
