#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QListView>
#include <QSignalSpy>
#include <QWindow>

#include "QtTestHelpers.h"

#include "QtRowList.h"

namespace ZV_UNIT_ID {

class CountingRows : public ui::RowSource {
public:
    int rows = 1000;
    std::vector<int> drawn;
    int rowCount() const override { return rows; }
    double rowHeight() const override { return 40; }
    void drawRow(int row, ui::Painter& p, const ui::Rect& r, bool selected) override
    {
        drawn.push_back(row);
        p.fillRect(r, selected ? ui::Color(0, 0, 1) : ui::Color::white(1));
        p.drawText("<b>row</b> " + std::to_string(row), r, ui::Font(), ui::Color(0, 0, 0));
    }
};

TEST(QtRowListTest, ARefreshDrawsTheRowsInSightOnly)
{
    CountingRows rows;
    ui::QtRowList list(rows);
    QListView* view = list.widget();
    view->resize(400, 400);
    view->show();
    // A window paints once the X server has shown it.
    ASSERT_TRUE(zvtest::spinUntil([&] { return view->windowHandle() && view->windowHandle()->isExposed(); }));
    QApplication::processEvents();
    view->viewport()->repaint();
    rows.drawn.clear();

    list.reloadRows(0, 999);
    QApplication::processEvents();
    view->viewport()->repaint();
    ASSERT_FALSE(rows.drawn.empty());
    EXPECT_LE(rows.drawn.size(), 12u);   // 400 / 40 rows in sight, and a part row
    for (int r : rows.drawn)
        EXPECT_LT(r, 12);

    // Scrolled to the end, the last rows are drawn; out-of-range refreshes are ignored.
    view->scrollToBottom();
    QApplication::processEvents();
    rows.drawn.clear();
    view->viewport()->repaint();
    ASSERT_FALSE(rows.drawn.empty());
    EXPECT_EQ(999, *std::max_element(rows.drawn.begin(), rows.drawn.end()));
    list.reloadRows(-5, 5000);
    list.reloadRows(10, 3);

    list.selectRow(998);
    EXPECT_EQ(998, list.selectedRow());
    rows.rows = 3;
    list.reloadData();
    EXPECT_EQ(3, view->model()->rowCount());
    list.selectRow(7);
    EXPECT_EQ(-1, list.selectedRow());
}

// Rows that show things with identities (transfers), each with what it
// shows now.
class KeyedRows : public ui::RowSource {
public:
    struct Row {
        std::uint64_t key;
        std::uint64_t digest;
    };
    std::vector<Row> rows;
    int rowCount() const override { return static_cast<int>(rows.size()); }
    double rowHeight() const override { return 40; }
    void drawRow(int, ui::Painter&, const ui::Rect&, bool) override {}
    std::uint64_t rowKey(int row) const override { return rows[row].key; }
    std::uint64_t rowDigest(int row) const override { return rows[row].digest; }
    std::string rowText(int row) const override { return "Package " + std::to_string(rows[row].key); }
    int placeOf(std::uint64_t key) const
    {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].key == key)
                return static_cast<int>(i);
        return -1;
    }
};

// The rows' changes a reload told the view of: rows first..last changed.
std::vector<std::pair<int, int> > changedRuns(const QSignalSpy& spy)
{
    std::vector<std::pair<int, int> > out;
    for (const QList<QVariant>& args : spy)
        out.push_back({args[0].toModelIndex().row(), args[1].toModelIndex().row()});
    return out;
}

// What a transfer list does to its rows while packages download, arrive,
// move and go: the selection stays on its transfer through every reload,
// and only the rows whose content changed are repainted.
TEST(QtRowListTest, TheSelectionStaysWithItsRowAcrossReloads)
{
    KeyedRows rows;
    for (std::uint64_t k = 1; k <= 5; ++k)
        rows.rows.push_back({k * 10, 1});
    ui::QtRowList list(rows);
    QListView* view = list.widget();
    view->resize(400, 400);
    view->show();
    ASSERT_TRUE(zvtest::spinUntil([&] { return view->windowHandle() && view->windowHandle()->isExposed(); }));
    ASSERT_EQ(5, view->model()->rowCount());

    list.selectRow(2);   // transfer 30
    ASSERT_EQ(2, list.selectedRow());
    QSignalSpy changed(view->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(view->model(), &QAbstractItemModel::modelReset);

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<int, int> > repainted;
    };
    const std::vector<Step> steps = {
        {"progress of two rows", [&] { rows.rows[1].digest = 2, rows.rows[2].digest = 2; }, {{1, 2}}},
        {"progress of a row apart", [&] { rows.rows[4].digest = 3; }, {{4, 4}}},
        {"nothing changed", [] {}, {}},
        {"a new transfer at the top",
         [&] { rows.rows.insert(rows.rows.begin(), KeyedRows::Row{60, 1}); },
         {}},
        {"two new ones in the middle",
         [&] { rows.rows.insert(rows.rows.begin() + 2, {KeyedRows::Row{70, 1}, KeyedRows::Row{80, 1}}); },
         {}},
        {"a row above it cleared", [&] { rows.rows.erase(rows.rows.begin()); }, {}},
        {"the order turned round", [&] { std::reverse(rows.rows.begin(), rows.rows.end()); }, {}},
        {"rows after it gone and its own content changed",
         [&] {
             const int at = rows.placeOf(30);
             rows.rows.resize(at + 1);
             rows.rows[at].digest = 9;
         },
         {{-2, -2}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        changed.clear();
        step.change();
        list.reloadData();
        QApplication::processEvents();
        EXPECT_EQ(rows.rowCount(), view->model()->rowCount());
        EXPECT_EQ(rows.placeOf(30), list.selectedRow());
        std::vector<std::pair<int, int> > expected = step.repainted;
        for (auto& run : expected)
            if (run.first == -2)
                run = {rows.placeOf(30), rows.placeOf(30)};
        EXPECT_EQ(expected, changedRuns(changed));
        // Every row of the view shows the source's row at its place.
        for (int i = 0; i < rows.rowCount(); ++i)
            EXPECT_EQ(QString::fromStdString(rows.rowText(i)), view->model()->index(i, 0).data().toString());
    }
    EXPECT_EQ(0, reset.count());

    // The row the user selected goes: nothing is selected.
    rows.rows.erase(rows.rows.begin() + rows.placeOf(30));
    list.reloadData();
    EXPECT_EQ(-1, list.selectedRow());

    // Screen readers are given the rows' words.
    list.selectRow(0);
    EXPECT_EQ(QString::fromStdString(rows.rowText(0)),
              view->model()->index(0, 0).data(Qt::AccessibleTextRole).toString());
}

// A source that knows no identities keeps the old behaviour of a list by
// place: every row is repainted and the selection stays at its place.
TEST(QtRowListTest, RowsWithoutKeysAreKnownByTheirPlace)
{
    CountingRows rows;
    rows.rows = 4;
    ui::QtRowList list(rows);
    list.selectRow(1);
    QSignalSpy changed(list.widget()->model(), &QAbstractItemModel::dataChanged);
    list.reloadData();
    EXPECT_EQ(1, list.selectedRow());
    EXPECT_EQ((std::vector<std::pair<int, int> >{{0, 3}}), changedRuns(changed));
    rows.rows = 6;
    list.reloadData();
    EXPECT_EQ(6, list.widget()->model()->rowCount());
    rows.rows = 1;
    list.reloadData();
    EXPECT_EQ(1, list.widget()->model()->rowCount());
    EXPECT_EQ(-1, list.selectedRow());
}

} // namespace ZV_UNIT_ID
