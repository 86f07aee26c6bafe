// A list of 1,000 transfer rows refreshed, as the lists refresh every second:
// every row's texts and progress change, then the window is painted. Once
// through the row list (a list view, a model and one delegate that draws the
// rows in sight) and once with one widget per row (two labels and a progress
// bar each, in a scrolled column), in the same run; the last line gives the
// ratio of the two.
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another, so it
// needs no X server.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "QtApplication.h"
#include "QtRowList.h"
#include "QtViewHost.h"
#include "ReceiverProgressIndicator.h"
#include "StringFormatter.h"

namespace {

// Two benchmarks move identical synthetic transfers forward one step per iteration, hand the new
// values to Qt and force an immediate paint. The row list has a row source draw with one shared
// progress bar, while the other variant updates widgets kept for every row. Data and status texts
// come from the same helpers, so the times differ by the way of display. The reporter stores times
// under the benchmark names, and main reads them once the runs have ended.
const int kRows = 1000;
const int kRowHeight = 40;

struct Transfer {
    std::string name;
    float size = 0;
    float done = 0;
};

// Sizes run from 10 MiB (i = 0) to 509 MiB (i = 499) and start again at 10 MiB for i = 500;
// nothing is done yet.
std::vector<Transfer> makeTransfers()
{
    std::vector<Transfer> t(kRows);
    for (int i = 0; i < kRows; ++i) {
        t[i].name = "Holiday pictures, part " + std::to_string(i + 1);
        t[i].size = 1048576.0f * (10 + i % 500);
    }
    return t;
}

// The time left assumes a fixed 65,536 bytes per second: 10 MiB untouched gives 160 s. The cast to
// unsigned needs done <= size, which advance() keeps.
std::string statusOf(const Transfer& t)
{
    return StringFormatter::formatBytes(t.done) + " of " + StringFormatter::formatBytes(t.size) + " - " +
           StringFormatter::formatDuration(static_cast<unsigned>((t.size - t.done) / 65536));
}

void advance(std::vector<Transfer>& transfers)
{
    for (Transfer& t : transfers) {
        // One step is about a thousandth of the size, so a bar on the 0 to 1000 scale moves by
        // about 1.003 each time. Passing the end starts the transfer over at 0, which lets the
        // benchmark run for any number of iterations.
        t.done += t.size / 997;
        if (t.done > t.size)
            t.done = 0;
    }
}

// Keeps a reference to the transfers, not a copy: the vector must outlive this object, and changes
// made by advance() show at the next draw.
class TransferRows : public ui::RowSource {
public:
    explicit TransferRows(std::vector<Transfer>& t) : m_t(t) { m_bar.awakeFromNib(); }
    int rowCount() const override { return static_cast<int>(m_t.size()); }
    double rowHeight() const override { return kRowHeight; }
    void drawRow(int row, ui::Painter& p, const ui::Rect& r, bool) override
    {
        const Transfer& t = m_t[row];
        // The background goes first because it covers the whole row; texts and bar are painted
        // over it.
        p.fillRect(r, row % 2 ? ui::Color::white(0.96) : ui::Color::white(1));
        ui::Font bold;
        bold.bold = true;
        p.drawText(t.name, ui::Rect(r.x + 8, r.y + 2, r.width - 16, 18), bold, ui::Color(0, 0, 0));
        ui::Font small;
        small.size = 11;
        p.drawText(statusOf(t), ui::Rect(r.x + 8, r.y + 20, 220, 18), small, ui::Color::white(0.3));
        // The one bar serves every row, so bounds and value must both be set before each draw or
        // it would show the previous row's. In a row 600 wide it spans 240 to 590, clear of the
        // status text that ends at 228.
        m_bar.setBounds(ui::Rect(r.x + 240, r.y + 24, r.width - 250, 10));
        m_bar.setDoubleValue(t.size > 0 ? 1000.0 * t.done / t.size : 0);
        m_bar.drawRect(p, m_bar.bounds());
    }

private:
    std::vector<Transfer>& m_t;
    ReceiverProgressIndicator m_bar;
};

void BM_RowListRefresh(benchmark::State& state)
{
    std::vector<Transfer> transfers = makeTransfers();
    TransferRows rows(transfers);
    // The list draws from rows, which reads transfers; this order of declaration destroys the list
    // first.
    ui::QtRowList list(rows);
    QListView* view = list.widget();
    view->resize(600, 400);
    view->show();
    // Handles the events of the first show before timing starts, so that the loop measures
    // refreshes only.
    QCoreApplication::processEvents();
    for (auto _ : state) {
        advance(transfers);
        list.reloadRows(0, kRows - 1);
        QCoreApplication::processEvents();
        // repaint() paints before it returns, which puts the painting inside the measured
        // iteration instead of leaving it queued.
        view->viewport()->repaint();
    }
}

// The labels and the host are plain pointers because their Qt parents delete them; only the bar is
// owned here.
struct RowWidgets {
    QLabel* name;
    QLabel* status;
    std::unique_ptr<ReceiverProgressIndicator> bar;
    ui::QtViewHost* host;
};

void BM_WidgetPerRowRefresh(benchmark::State& state)
{
    std::vector<Transfer> transfers = makeTransfers();
    std::vector<RowWidgets> rows(kRows);   // the bars outlive the widgets that draw them
    QScrollArea scroll;
    QWidget* column = new QWidget;
    QVBoxLayout* layout = new QVBoxLayout(column);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < kRows; ++i) {
        QWidget* row = new QWidget;
        row->setFixedHeight(kRowHeight);
        QHBoxLayout* h = new QHBoxLayout(row);
        QVBoxLayout* texts = new QVBoxLayout;
        RowWidgets& w = rows[i];
        w.name = new QLabel;
        w.status = new QLabel;
        // Plain text spares the label the check for rich text that its default format makes on new
        // text.
        w.name->setTextFormat(Qt::PlainText);
        w.status->setTextFormat(Qt::PlainText);
        texts->addWidget(w.name);
        texts->addWidget(w.status);
        h->addLayout(texts);
        w.bar.reset(new ReceiverProgressIndicator);
        w.bar->awakeFromNib();
        // The host draws the bar through a reference, so the bar must exist first and stay at the
        // same address; the unique_ptr provides that.
        w.host = new ui::QtViewHost(*w.bar);
        w.host->setFixedHeight(10);
        h->addWidget(w.host, 1);
        layout->addWidget(row);
    }
    // The scroll area takes over the column, and with it the rows, labels and hosts below it.
    scroll.setWidget(column);
    // The column follows the viewport's width, while its fixed-height rows keep it 40,000 pixels
    // tall and thus scrolled.
    scroll.setWidgetResizable(true);
    scroll.resize(600, 400);
    scroll.show();
    QCoreApplication::processEvents();
    for (auto _ : state) {
        advance(transfers);
        // All 1,000 rows are updated, although a 400-pixel window shows only about ten of them.
        for (int i = 0; i < kRows; ++i) {
            const Transfer& t = transfers[i];
            rows[i].name->setText(QString::fromStdString(t.name));
            rows[i].status->setText(QString::fromStdString(statusOf(t)));
            rows[i].bar->setDoubleValue(t.size > 0 ? 1000.0 * t.done / t.size : 0);
            rows[i].bar->setNeedsDisplay();
        }
        QCoreApplication::processEvents();
        scroll.viewport()->repaint();
    }
}

BENCHMARK(BM_RowListRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WidgetPerRowRefresh)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Only measured runs count, not aggregates such as a mean; with repetitions the last one
        // overwrites the earlier ones. The times are in milliseconds because both benchmarks are
        // registered with that unit.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Must happen before QApplication is constructed, which is when Qt picks its platform.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ui::QtApplication application("");
    ui::setApplication(&application);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark left out by a filter has no entry, so the lookup yields 0 and the ratio line is
    // not printed. With 2 ms against 50 ms the ratio is 0.040, or 25x faster.
    const double list = reporter.ms["BM_RowListRefresh"], widgets = reporter.ms["BM_WidgetPerRowRefresh"];
    if (list > 0 && widgets > 0)
        std::printf("1,000 rows refreshed: row list %.2f ms, one widget per row %.2f ms, ratio %.3f (%.0fx faster)\n",
                    list, widgets, list / widgets, widgets / list);
    // Withdraws the pointer while the local object it refers to is still alive.
    ui::setApplication(nullptr);
    benchmark::Shutdown();
    return 0;
}
