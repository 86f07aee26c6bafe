/*
 * Calls the lists and the main window through one object, MainWindowLists, which picks the list by
 * a TransferListsView value and passes the call on to the controllers behind it. The fixture wires
 * real controllers to fake tables, tabs, banner and window. Records are created in the bridge
 * first and reach a list only through the calls under test, after which the tests look at the
 * rows, the window and the pages loaded. Rows are addressed by index here, so the tests also cover
 * indexes past the end and rows without a record.
 */
#include <gtest/gtest.h>

#include "MainWindow.h"
#include "MainWindowLists.h"
#include "MainWndController.h"
#include "ReceiverController.h"
#include "RssController.h"
#include "SenderController.h"
#include "Widgets.h"
#include "Windows/WindowsFixture.h"

namespace ZV_UNIT_ID {

typedef ZVTransferState S;

// The lists and the window as the desktop callbacks reach them.
class MainWindowListsTest : public zvtest::WindowsFixture {
protected:
    // The object under test is given the controllers and the window wrapper, so it is declared
    // after them and built last.
    MainWindowListsTest()
        : receivedRows(received.tableViewController()), sentRows(sent.tableViewController()),
          channelRows(channels.tableViewController()), b1(4), b2(4), b3(4), tabs(3), main(window),
          lists(received, sent, channels, controller, main)
    {
    }
    void SetUp() override
    {
        WindowsFixture::SetUp();
        received.awakeFromNib(receivedRows, b1);
        sent.awakeFromNib(sentRows, b2);
        channels.awakeFromNib(channelRows, b3);
        // Only the window, tabs and banner are given. The controller has to wake without a
        // toolbar, control groups or logo.
        MainWindowParts parts;
        parts.window = &window;
        parts.tabs = &tabs;
        parts.banner = &banner;
        controller.awakeFromNib(parts);
    }
    ReceiverController received;
    SenderController sent;
    RssController channels;
    ui::FakeRowList receivedRows, sentRows, channelRows;
    ui::FakeSegmentedControl b1, b2, b3;
    ui::FakeWindow window;
    ui::FakeTabView tabs;
    ui::FakeWebView banner;
    MainWndController controller;
    MainWindow main;
    MainWindowLists lists;
};

TEST_F(MainWindowListsTest, TheCallbacksRebuildRefreshAndDropRows)
{
    ZVTransferState& a = bridge.add(S::ZV_CHANNEL, S::ZV_WAITING, 1, 1, L"a", 1);
    ZVTransferState& b = bridge.add(S::ZV_CHANNEL, S::ZV_WAITING, 2, 1, L"b", 2);
    lists.addNewTransfer(TransferListsView::Channels, &a);
    lists.addNewTransfer(TransferListsView::Channels, &b);
    ASSERT_EQ(2u, lists.rowCount(TransferListsView::Channels));
    EXPECT_EQ(&b, lists.rowTransfer(TransferListsView::Channels, 0));
    // An index past the end gives null, and removeRow() further down ignores one.
    EXPECT_EQ(nullptr, lists.rowTransfer(TransferListsView::Channels, 5));
    EXPECT_EQ(0u, lists.rowCount(TransferListsView::Received));

    // A row may lose its record and still count as a row until it is removed. After that only the
    // row of record a is left.
    lists.setRowTransfer(TransferListsView::Channels, 0, nullptr);
    EXPECT_EQ(nullptr, lists.rowTransfer(TransferListsView::Channels, 0));
    lists.removeRow(TransferListsView::Channels, 0);
    lists.removeRow(TransferListsView::Channels, 9);
    EXPECT_EQ(1u, lists.rowCount(TransferListsView::Channels));
    a.m_state = S::ZV_PAUSED;
    lists.updateTransferStateForContext(TransferListsView::Channels, 1);
    EXPECT_EQ("Paused", channels.subviewControllers()[0]->fields().transferPercentage.text);
    lists.deleteItem(TransferListsView::Channels, &a);
    EXPECT_EQ(0u, lists.rowCount(TransferListsView::Channels));
    lists.addNewTransfer(TransferListsView::Channels, &a);
    lists.clearSubViews(TransferListsView::Channels);
    EXPECT_EQ(0u, lists.rowCount(TransferListsView::Channels));

    // A rebuilt list hands its rows other records: they show them at once,
    // and the order follows at the reload.
    lists.addNewTransfer(TransferListsView::Channels, &b);
    lists.addNewTransfer(TransferListsView::Channels, &a);
    // Created at 0.5, this record is older than a, which has 1. It takes over row 0 from b and
    // stays there until the reload sorts it behind a.
    ZVTransferState& c = bridge.add(S::ZV_CHANNEL, S::ZV_COMPLETE, 4, 1, L"c", 0.5);
    lists.setRowTransfer(TransferListsView::Channels, 0, &c);
    EXPECT_EQ("c", channels.subviewControllers()[0]->fields().packageName.text);
    lists.reloadTableView(TransferListsView::Channels);
    EXPECT_EQ(&a, lists.rowTransfer(TransferListsView::Channels, 0));
    EXPECT_EQ(&c, lists.rowTransfer(TransferListsView::Channels, 1));

    ZVTransferState& up = bridge.add(S::ZV_SENT, S::ZV_ACTIVE, 3);
    // An active record in the bridge does not count yet: the answer depends on the rows of the
    // sent list.
    EXPECT_FALSE(lists.isTransferring());
    lists.addNewTransfer(TransferListsView::Sent, &up);
    EXPECT_TRUE(lists.isTransferring());
}

TEST_F(MainWindowListsTest, TheWindowAndBannerCalls)
{
    bridge.okToShow = false;
    lists.bringMainWindowToFront();
    EXPECT_FALSE(window.visible);
    // The test changes nothing between the two calls: the one that was held back opens the way for
    // the next.
    lists.bringMainWindowToFront();
    EXPECT_TRUE(window.visible);

    lists.setBannerUrl("http://ads.zelvo.test/for-this-download");
    lists.refreshAdBanner();
    EXPECT_EQ("http://ads.zelvo.test/for-this-download", banner.loaded.back());
    lists.loadOfflineAdBanner();
    EXPECT_NE(std::string::npos, banner.loaded.back().find("defaultAdBanner.html"));
    lists.showRss();
    EXPECT_EQ(2, tabs.selected);
}

} // namespace ZV_UNIT_ID
