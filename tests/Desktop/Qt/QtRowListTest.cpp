#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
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

} // namespace ZV_UNIT_ID
