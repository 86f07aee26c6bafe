/*
 * Drives the Qt main window as a user would, against a fake window bridge. A test puts transfer
 * records into the bridge, builds a DesktopMainWindow, hands the records to its lists, then sends
 * clicks, keys or refreshes and reads back the widgets, the row fields and the bridge's call log.
 * The fixture registers its application, bridge and alert presenter globally in SetUp, so the
 * window must be built after that, in the test body, and be gone before TearDown.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QImage>
#include <QListView>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QWebEngineView>
#include <QWindow>

#include "Application.h"
#include "DesktopFixture.h"
#include "DesktopMainWindow.h"
#include "FakeAlertPresenter.h"
#include "Qt/QtTestHelpers.h"
#include "QtPainter.h"
#include "Windows/FakeWindowBridge.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;
typedef ZVTransferState S;

// The share of pixels whose colour differs by more than 64 in a channel,
// within the rectangle.
double differingShare(const QImage& a, const QImage& b, const QRect& area)
{
    // Images of different sizes count as wholly different, which also keeps the loops below from
    // reading past the smaller one. The rectangle itself must lie inside the images and must not
    // be empty, as the share is divided by its area.
    if (a.size() != b.size())
        return 1.0;
    // RGB32 stores a pixel as one 32-bit QRgb, which is what the cast of the scan lines below
    // relies on.
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    long long differing = 0;
    // QRect's bottom() and right() are the last row and column inside it, so both loops include
    // them: a height of 60 from top 0 ends at row 59.
    for (int row = area.top(); row <= area.bottom(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = area.left(); col <= area.right(); ++col) {
            const int d = std::max({std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                                    std::abs(qBlue(p[col]) - qBlue(q[col]))});
            if (d > 64)
                ++differing;
        }
    }
    return double(differing) / (double(area.width()) * area.height());
}

// The bridge of the test: opening a package file adds its record to the
// received list, as the client's opening of packages does.
class OpeningBridge : public zvtest::FakeWindowBridge {
public:
    std::function<void(const std::string&)> opened;
    void openZelvoFile(const std::string& path, const std::string& type, bool p2p) override
    {
        FakeWindowBridge::openZelvoFile(path, type, p2p);
        if (opened)
            opened(path);
    }
};

class MainWindowQtTest : public zvtest::DesktopFixture {
protected:
    MainWindowQtTest() : images(""), app(images) {}
    void SetUp() override
    {
        DesktopFixture::SetUp();
        saveEnv("TZ", "UTC");
        // The C library keeps the zone it last read, so tzset() must follow the change of TZ;
        // local times then come out the same on any machine.
        tzset();
        ui::setApplication(&app);
        setWindowBridge(&bridge);
        shellContext().alerts = &alerts;
        shellContext().resourcesFolder = ZV_SOURCE_DIR "/Desktop/resources";
    }
    void TearDown() override
    {
        setWindowBridge(nullptr);
        ui::setApplication(nullptr);
        DesktopFixture::TearDown();
        // Run after the base class's TearDown, so that the C library takes up the TZ the
        // environment holds by then.
        tzset();
    }
    // Returns a reference to the bridge's new record, so a test can set progress, error text or
    // flags before the record goes to a list.
    ZVTransferState& record(S::ZVTransferDirection dir, S::ZVTransferStates state, uint32_t tor,
                            const std::wstring& name, double created)
    {
        ZVTransferState& r = bridge.add(dir, state, tor, 1, name, created);
        r.m_completed = 1700000000;
        r.m_size = 48000;
        return r;
    }

    // Must stay declared before app, which takes it in its constructor: members are built in
    // declaration order.
    ui::QtImageLoader images;
    ui::FakeApplication app;
    OpeningBridge bridge;
    ui::FakeAlertPresenter alerts;
};

// One continuous session in which each step starts from the rows the last one left: five rows,
// four after Clear, three after the delete key, none after clearing the history, one after the
// drop.
TEST_F(MainWindowQtTest, TheReceivedListShowsItsRowsAndIsManagedWithTheMouseAndDrops)
{
    ZVTransferState& downloading = record(S::ZV_RECEIVED, S::ZV_ACTIVE, 1, L"Holiday pictures", 50);
    downloading.m_downloadProgress = 620;
    record(S::ZV_RECEIVED, S::ZV_PAUSED, 2, L"Band rehearsal", 40).m_downloadProgress = 250;
    record(S::ZV_RECEIVED, S::ZV_WAITING, 3, L"Quarterly report", 30);
    record(S::ZV_RECEIVED, S::ZV_COMPLETE, 4, L"Garden plans", 20);
    ZVTransferState& failed = record(S::ZV_RECEIVED, S::ZV_FAILED, 5, L"Old film scans", 10);
    failed.m_downloadProgress = 100;
    failed.m_errorText = L"Not enough disk space";

    DesktopMainWindow main(&images);
    for (uint32_t t = 5; t >= 1; --t)
        main.lists().addNewTransfer(TransferListsView::Received, bridge.transferByID(t, 1));
    ASSERT_EQ(5u, main.received().subviewControllers().size());
    QMainWindow* window = main.qt().widget();
    window->resize(760, 620);
    ASSERT_TRUE(main.mainWindow().makeKeyAndOrderFront());
    ASSERT_TRUE(spinUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    // The banner shows the offline page until a sign-in.
    QWebEngineView* banner = main.qt().bannerView().widget();
    ASSERT_TRUE(spinUntil([&] { return banner->url().toString().endsWith("defaultAdBanner.html"); }, 30000));

    // The downloading row, first (newest), shows its bar at 62 %.
    const RowFields& f = main.received().subviewControllers()[0]->fields();
    EXPECT_EQ("Holiday pictures", f.packageName.text);
    EXPECT_FALSE(f.progress.hidden);
    // Progress is held in thousandths: 620 is shown as 62%.
    EXPECT_EQ(620, f.progress.value);
    EXPECT_NE(std::string::npos, f.transferPercentage.text.find("(62%)"));

    QListView* list = main.qt().list(ui::QtMainWindow::Received).widget();
    list->setFocus();
    QApplication::processEvents();
    const QImage shot = window->grab().toImage();
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    // Saved before the reference is loaded, so a missing or outdated reference still leaves a
    // picture to look at.
    ASSERT_TRUE(shot.save(artefacts + "/mainwindow.png"));
    const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/mainwindow.png"));
    ASSERT_FALSE(reference.isNull()) << "no reference image; the artefact is in " << artefacts.toStdString();
    EXPECT_EQ(reference.size(), shot.size());
    // The banner's page is drawn by the web engine, whose output under Xvfb
    // varies: the comparison covers the window above it.
    const QRect above(0, 0, shot.width(), banner->mapTo(window, QPoint(0, 0)).y());
    const double share = differingShare(shot, reference, above);
    EXPECT_LT(share, 0.02) << share;
    // The counter-check that the comparison can fail: in an area at most 620 pixels high, a black
    // band of 60 covers at least 9.6 % of the pixels, so the share passes 5 % even if part of the
    // band was dark already.
    QImage changed = shot;
    QPainter p(&changed);
    p.fillRect(QRect(0, above.height() / 3, shot.width(), 60), Qt::black);
    p.end();
    EXPECT_GT(differingShare(changed, reference, above), 0.05);

    // A click on the downloading row selects it; Clear asks and removes it.
    const QRect row0 = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row0.center() - QPoint(100, 0));
    ASSERT_TRUE(spinUntil([&] { return main.qt().list(ui::QtMainWindow::Received).selectedRow() == 0; }));
    ui::QtSegmentedControl& controls = main.qt().controls(ui::QtMainWindow::Received);
    ASSERT_TRUE(controls.isEnabled());
    EXPECT_EQ("Pause", controls.label(1));
    // Queued before the click because the alert is asked while the click is handled; 1000 is the
    // answer that lets the removal go ahead.
    alerts.answers.push_back(1000);
    QTest::mouseClick(controls.button(2), Qt::LeftButton);
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Clear Received Package?", alerts.shown[0].alert.messageText);
    EXPECT_TRUE(bridge.called("deleteTorrent 1 refresh"));
    EXPECT_EQ(4, list->model()->rowCount());

    // The delete key clears the selected one too.
    list->setFocus();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row0.center());
    alerts.answers.push_back(1000);
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_EQ(2u, alerts.shown.size());
    EXPECT_EQ(3, list->model()->rowCount());

    // Clearing the history empties the list.
    alerts.answers.push_back(1000);
    main.received().actionClearHistory();
    EXPECT_EQ(0, list->model()->rowCount());
    EXPECT_TRUE(bridge.called("deleteAllTransfers 1"));

    // A package file dropped on the list is opened and appears as a row.
    bridge.opened = [&](const std::string& path) {
        ZVTransferState& r = record(S::ZV_RECEIVED, S::ZV_WAITING, 9, L"Dropped package", 60);
        r.m_path = path;
        main.lists().addNewTransfer(TransferListsView::Received, &r);
    };
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/dropped.zelvo")});
    const QPoint at = list->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_TRUE(bridge.called("openZelvoFile /tmp/dropped.zelvo '' p2p"));
    EXPECT_EQ(1, list->model()->rowCount());
    EXPECT_EQ(0, main.qt().list(ui::QtMainWindow::Received).selectedRow());
}

// A tick that changed some transfers repaints their rows in the real list by
// identity: one dataChanged per changed row, no reset, the selection where
// the user put it.
TEST_F(MainWindowQtTest, ATickChangesOnlyTheRowsOfTheTransfersItNamesAndKeepsTheSelection)
{
    // Creation times rise with t and the list shows the newest first, so transfer t sits in row 4
    // - t.
    for (uint32_t t = 1; t <= 4; ++t)
        record(S::ZV_RECEIVED, S::ZV_ACTIVE, t, L"Package " + std::to_wstring(t), 10.0 * t).m_downloadProgress = 100;
    DesktopMainWindow main(&images);
    for (uint32_t t = 1; t <= 4; ++t)
        main.lists().addNewTransfer(TransferListsView::Received, bridge.transferByID(t, 1));
    QListView* list = main.qt().list(ui::QtMainWindow::Received).widget();
    ASSERT_EQ(4, list->model()->rowCount());
    main.qt().list(ui::QtMainWindow::Received).selectRow(2); // newest first: transfer 2
    ASSERT_EQ(2u, main.received().selectedTransfer()->m_torrentNumber);
    // The spies start after the list is filled and the row selected, so they count only what the
    // refresh does.
    QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(list->model(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);
    bridge.transferByID(3, 1)->m_downloadProgress = 400;
    bridge.transferByID(2, 1)->m_downloadProgress = 500;
    bridge.transferByID(1, 1)->m_downloadProgress = 600; // changed, but not named
    // Names 3 and 2, which changed, and 4, which did not. Row 0 (transfer 4) must therefore stay
    // out of the signal, and row 3 (transfer 1) must go on showing 100 although its record says
    // 600.
    main.lists().refreshTransfers(TransferListsView::Received, {3, 2, 4});
    ASSERT_EQ(1, changed.count()); // rows 1 and 2 in one run
    EXPECT_EQ(1, changed.at(0).at(0).value<QModelIndex>().row());
    EXPECT_EQ(2, changed.at(0).at(1).value<QModelIndex>().row());
    EXPECT_EQ(0, reset.count());
    EXPECT_EQ(0, removed.count());
    EXPECT_EQ(2, main.qt().list(ui::QtMainWindow::Received).selectedRow());
    EXPECT_EQ(2u, main.received().selectedTransfer()->m_torrentNumber);
    EXPECT_EQ(500, main.received().subviewControllers()[2]->fields().progress.value);
    EXPECT_EQ(100, main.received().subviewControllers()[3]->fields().progress.value);
}

TEST_F(MainWindowQtTest, TheTabsShowTheirListAndControlsAndTheHiddenKeysReachTheBridge)
{
    // The creation times 1, 2 and 3 put this record last among the sent ones, in row 2, where its
    // download count is read further down.
    ZVTransferState& sent = record(S::ZV_SENT, S::ZV_COMPLETE, 1, L"Sent pictures", 1);
    sent.m_counterpart = L"bob@example.test, eve@example.test";
    // As the ticks raised it in the model.
    sent.m_downloadCount = 4;
    ZVTransferState& sending = record(S::ZV_SENT, S::ZV_ACTIVE, 3, L"Sending video", 2);
    sending.m_uploadProgress = 400;
    record(S::ZV_SENT, S::ZV_PACKAGING, 4, L"Packaging folder", 3).m_packagingPercent = 70;
    record(S::ZV_CHANNEL, S::ZV_COMPLETE, 2, L"Channel film", 1).m_keep = true;
    ZVTransferState& queued = record(S::ZV_CHANNEL, S::ZV_WAITING, 5, L"Next episode", 2);
    queued.m_queued = true;
    DesktopMainWindow main(&images);
    for (uint32_t t : {1, 3, 4})
        main.lists().addNewTransfer(TransferListsView::Sent, bridge.transferByID(t, 1));
    for (uint32_t t : {2, 5})
        main.lists().addNewTransfer(TransferListsView::Channels, bridge.transferByID(t, 1));
    QMainWindow* window = main.qt().widget();
    window->resize(760, 620);
    window->show();
    ASSERT_TRUE(spinUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    // The other two lists, kept as artefacts to look at.
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    main.controller().showSending();
    QApplication::processEvents();
    EXPECT_TRUE(window->grab().toImage().save(artefacts + "/mainwindow-sent.png"));
    EXPECT_EQ("Downloads: 4", main.sent().subviewControllers()[2]->fields().downloads.text);

    main.controller().showRss();
    QApplication::processEvents();
    EXPECT_TRUE(window->grab().toImage().save(artefacts + "/mainwindow-channels.png"));
    EXPECT_FALSE(main.qt().controlGroup(ui::QtMainWindow::Channels).isHidden());
    EXPECT_TRUE(main.qt().controlGroup(ui::QtMainWindow::Received).isHidden());
    // Row 0, the newer of the two channel items, is the current one without a click. Segment 3
    // follows the selection: off for that item, on for the kept, complete one in row 1, whose keep
    // flag the click then clears.
    EXPECT_FALSE(main.qt().controls(ui::QtMainWindow::Channels).isSegmentEnabled(3));   // the queued item
    main.qt().list(ui::QtMainWindow::Channels).selectRow(1);
    EXPECT_TRUE(main.qt().controls(ui::QtMainWindow::Channels).isSegmentEnabled(3));
    QTest::mouseClick(main.qt().controls(ui::QtMainWindow::Channels).button(3), Qt::LeftButton);
    EXPECT_FALSE(bridge.transferByID(2, 1)->m_keep);

    QTest::keyClick(window, Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(window, Qt::Key_L, Qt::ControlModifier);
    // The whole log is compared, so both key presses together make this one call, and switching
    // tabs and clearing the keep flag made none.
    EXPECT_EQ(std::vector<std::string>{"showSignInWindow"}, bridge.calls);
}

} // namespace ZV_UNIT_ID
