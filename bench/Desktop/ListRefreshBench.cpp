// One refresh tick of a transfer list of 1,000 rows, every record's
// progress changed, then the list painted. Once as the lists refresh (one
// timer for the list; each row brought up to date, only the changed rows
// in sight repainted; rows sorted when their order changed) and once as
// the design the lists replace (every row on a timer of its own refreshing
// and redrawing itself, the table reloaded, and the rows sorted again on
// every lookup of a row while it is drawn), in the same run; the last line
// gives the ratio of the two. The goal of a tick is at most 5 ms. Beside
// them, the model's tick naming all 1,000 transfers as changed (the rows
// refreshed by identity), which is what a second of a busy client costs now
// that no timer re-reads the rows.
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "Application.h"
#include "FakeZVCiCalls.h"
#include "QtApplication.h"
#include "QtRowList.h"
#include "QtSegmentedControl.h"
#include "ReceiverController.h"
#include "ShellContext.h"
#include "Windows/FakeWindowBridge.h"

namespace {

const int kRows = 1000;

// The rows as the replaced design drew them: the whole list sorted on
// every lookup of a row.
class SortingOnEveryLookup : public ui::RowSource {
public:
    explicit SortingOnEveryLookup(ReceiverController& list) : m_list(list) {}
    int rowCount() const override { return m_list.numberOfRowsInTableView(); }
    double rowHeight() const override { return TransferSubviewController::kRowHeight; }
    void drawRow(int row, ui::Painter& p, const ui::Rect& r, bool selected) override
    {
        TransferListController::Rows& rows = m_list.subviewControllers();
        std::stable_sort(rows.begin(), rows.end(), [](const std::unique_ptr<TransferSubviewController>& a,
                                                      const std::unique_ptr<TransferSubviewController>& b) {
            ZVTransferState* ra = a->transfer();
            ZVTransferState* rb = b->transfer();
            return ra && rb && ra->m_created > rb->m_created;
        });
        m_list.tableViewController().drawRow(row, p, r, selected);
    }

private:
    ReceiverController& m_list;
};

// The 1,000 active records, installed as the rows find them; they outlive
// the list that shows them.
struct Records {
    zvtest::FakeWindowBridge bridge;
    FakeZVCiCalls ci;
    Records()
    {
        setWindowBridge(&bridge);
        shellContext().ci = &ci;
        for (int i = 0; i < kRows; ++i) {
            ZVTransferState& r = bridge.add(ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE, i + 1, 1,
                                            L"Holiday pictures, part " + std::to_wstring(i + 1), i);
            r.m_size = 10240 * (1 + i % 500);
        }
    }
    ~Records()
    {
        setWindowBridge(nullptr);
        shellContext().ci = nullptr;
    }
};

// The received list of those records in a Qt view in sight, drawn by the
// list itself or, for the replaced design, sorting on every lookup.
struct Fixture : Records {
    ReceiverController list;
    std::unique_ptr<SortingOnEveryLookup> sorting;
    ui::QtRowList rows;
    ui::QtSegmentedControl controls;
    QListView* view;

    explicit Fixture(bool sortOnLookup = false)
        : sorting(sortOnLookup ? new SortingOnEveryLookup(list) : nullptr),
          rows(sorting ? static_cast<ui::RowSource&>(*sorting) : list.tableViewController()), controls(4)
    {
        list.awakeFromNib(rows, controls);
        for (auto& e : bridge.records)
            list.addNewTransfer(e.second.get());
        view = rows.widget();
        view->resize(600, 400);
        view->show();
        QCoreApplication::processEvents();
    }
    void advance()
    {
        for (auto& e : bridge.records) {
            ZVTransferState& r = *e.second;
            r.m_downloadProgress = (r.m_downloadProgress + 3) % 1000;
        }
    }
    void paint()
    {
        QCoreApplication::processEvents();
        view->viewport()->repaint();
    }
};

void BM_ListRefreshTick(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state) {
        f.advance();
        f.list.refreshRows();
        f.paint();
    }
}

void BM_ListRefreshOfTheTransfersATickNames(benchmark::State& state)
{
    Fixture f;
    std::vector<uint32_t> changed;
    for (auto& e : f.bridge.records)
        changed.push_back(e.second->m_torrentNumber);
    for (auto _ : state) {
        f.advance();
        f.list.refreshTransfers(changed);
        f.paint();
    }
}

void BM_PerRowTimersSortingOnLookup(benchmark::State& state)
{
    Fixture f(true);
    for (auto _ : state) {
        f.advance();
        // Each row's own timer: it refreshes and asks to be redrawn.
        for (auto& row : f.list.subviewControllers()) {
            row->display();
            f.rows.reloadRows(0, kRows - 1);
        }
        f.paint();
    }
}

BENCHMARK(BM_ListRefreshTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRefreshOfTheTransfersATickNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerRowTimersSortingOnLookup)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ui::QtApplication application("");
    ui::setApplication(&application);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double tick = reporter.ms["BM_ListRefreshTick"], reference = reporter.ms["BM_PerRowTimersSortingOnLookup"];
    if (tick > 0 && reference > 0)
        std::printf("refresh tick over 1,000 rows: %.3f ms (goal 5 ms), per-row timers sorting on lookup %.3f ms, "
                    "ratio %.3f (%.0fx faster)\n",
                    tick, reference, tick / reference, reference / tick);
    ui::setApplication(nullptr);
    benchmark::Shutdown();
    return 0;
}
