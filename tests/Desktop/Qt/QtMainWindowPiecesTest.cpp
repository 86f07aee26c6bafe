/*
 * Checks small pieces of the main window as real widgets: which clicks and tab selections reach
 * their handlers, and which window flags the floating windows carry.
 */
#include <gtest/gtest.h>

#include <QTabWidget>
#include <QTest>

#include "QtSegmentedControl.h"
#include "QtWidgets.h"
#include "ShuttingDownPanel.h"
#include "SplashWindow.h"

namespace ZV_UNIT_ID {

TEST(QtMainWindowPiecesTest, SegmentsKeepTheirOwnStateTextsAndClicks)
{
    // Segments count from 0, so four of them are 0 to 3 and button(4) is null.
    ui::QtSegmentedControl c(4);
    c.setLabel(1, "Pause & go");
    c.setToolTip(2, "Clear <b>this</b>");
    EXPECT_EQ("Pause & go", c.label(1));
    EXPECT_EQ("Clear <b>this</b>", c.toolTip(2));
    EXPECT_EQ("Clear &lt;b&gt;this&lt;/b&gt;", c.button(2)->toolTip().toStdString());   // never markup
    std::vector<int> clicked;
    c.onClick([&](int s) { clicked.push_back(s); });
    c.widget()->show();
    c.setSegmentEnabled(1, false);
    c.setEnabled(false);
    EXPECT_FALSE(c.isSegmentEnabled(1));
    EXPECT_TRUE(c.isSegmentEnabled(2));   // its own state, though the control is off
    // Lands while the whole control is off. The next click hits segment 1, which is off by itself
    // even with the control on, so only the click on 3 is reported.
    QTest::mouseClick(c.button(2), Qt::LeftButton);
    c.setEnabled(true);
    QTest::mouseClick(c.button(1), Qt::LeftButton);
    QTest::mouseClick(c.button(3), Qt::LeftButton);
    EXPECT_EQ(std::vector<int>{3}, clicked);
    EXPECT_EQ(nullptr, c.button(4));
}

TEST(QtMainWindowPiecesTest, SelectingTheTabInFrontIsReportedToo)
{
    QTabWidget w;
    w.addTab(new QWidget, "1");
    w.addTab(new QWidget, "2");
    ui::QtTabView tabs(&w);
    std::vector<int> selected;
    tabs.onSelect([&](int i) { selected.push_back(i); });
    // Tab 0 is already in front, and QTabWidget signals only a change, so the report cannot rest
    // on its signal alone.
    tabs.selectTab(0);
    tabs.selectTab(1);
    // No such tab: nothing is reported and tab 1 stays selected.
    tabs.selectTab(5);
    EXPECT_EQ((std::vector<int>{0, 1}), selected);
    EXPECT_EQ(1, tabs.selectedTab());
}

TEST(QtMainWindowPiecesTest, PanelAndSplashFloatAboveTheOtherWindows)
{
    ui::ShuttingDownPanel panel(QRect(10, 20, 300, 80));
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowTitleHint);
    EXPECT_EQ(QRect(10, 20, 300, 80), panel.geometry());
    ui::SplashWindow splash(QRect(0, 0, 200, 100));
    EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(splash.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(splash.canBecomeKeyWindow());
}

} // namespace ZV_UNIT_ID
