#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include "DesktopFixture.h"
#include "FakeAlertPresenter.h"
#include "GeneralPreferences.h"
#include "PreferencesHost.h"
#include "PreferencesWndController.h"
#include "QtGeneralPane.h"
#include "QtPainter.h"
#include "QtPreferencesWindow.h"
#include "QtRssPane.h"
#include "QtTestHelpers.h"
#include "QtTransfersPane.h"

namespace ZV_UNIT_ID {

class QtPrefsHost : public PreferencesHost {
public:
    bool isGuest() override { return true; }
    void throttleUpload(long long) override {}
    long long managedCacheKBytes() override { return 256000; }
    void clearManagedCache() override {}
    void clearHistory(History) override {}
    void showAddChannelWindow() override {}
};

class QtPreferencesTest : public zvtest::DesktopFixture {
protected:
    void SetUp() override
    {
        DesktopFixture::SetUp();
        shellContext().alerts = &alerts;
        PreferencesWndController::registerDefaults();
        // What the panes show is the same at every run.
        defaults->setValue("kDefaultPort", plat::SettingValue::integer(51234));
        defaults->setValue("kCountry", plat::SettingValue::text("CA"));
        defaults->setValue("kAge", plat::SettingValue::text("1980"));
        defaults->setValue("kSex", plat::SettingValue::text("F"));
        ci.subscriptionParams["productName"] = "Zelvo Basic";
        ci.subscriptionParams["productDescription"] = "Send packages of up to 2 GB.";
        ZVCiFeedRecord a;
        a.url = "http://feeds.example.test/news";
        a.title = L"Example News";
        a.subscribed = true;
        a.keep = 5;
        ZVCiFeedRecord b;
        b.url = "http://feeds.example.test/films";
        b.autoDownload = true;
        ci.feedRecords = {a, b};
        PreferencesWndController::setFactory(&factory);
        PreferencesWndController::setHost(&host);
    }
    void TearDown() override
    {
        controller.reset();
        PreferencesWndController::setFactory(nullptr);
        PreferencesWndController::setHost(nullptr);
        DesktopFixture::TearDown();
    }
    ui::QtPreferencesWindow& window() { return *static_cast<ui::QtPreferencesWindow*>(controller->window()); }
    // The window as the user sees it, kept as an artefact and compared with
    // its reference under a tolerance.
    void compareShot(const QImage& shot, const std::string& name)
    {
        const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
        QDir().mkpath(artefacts);
        const QString file = QString::fromStdString(name) + QStringLiteral(".png");
        ASSERT_TRUE(shot.save(artefacts + "/" + file));
        const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/") + file);
        ASSERT_FALSE(reference.isNull()) << "no reference image; the artefact is in " << artefacts.toStdString();
        const double share = zvtest::differingShare(shot, reference);
        EXPECT_LT(share, 0.03) << name << ": " << share;
    }

    ui::FakeAlertPresenter alerts;
    ui::QtImageLoader images{""};
    ui::QtPreferencesFactory factory{&images};
    QtPrefsHost host;
    std::unique_ptr<PreferencesWndController> controller;
};

// The four panes, each in the window sized to it, look as they did.
TEST_F(QtPreferencesTest, FourPanesLookAsTheyDid)
{
    PreferencesWndController::showWindow(controller, false);
    QMainWindow* w = window().widget();
    ASSERT_TRUE(zvtest::spinUntil([&] { return w->isVisible(); }));
    const std::pair<const char*, const char*> panes[] = {
        {"general", "prefs-general"}, {"transfers", "prefs-transfers"}, {"storage", "prefs-storage"},
        {"rss", "prefs-channels"}};
    for (const auto& p : panes) {
        SCOPED_TRACE(p.first);
        window().toolbarAction(p.first)->trigger();
        ui::PreferencePaneView* v = window().contentView();
        ASSERT_NE(nullptr, v);
        // The window fits the pane under the toolbar.
        ASSERT_TRUE(zvtest::spinUntil([&] { return window().contentHeight() == v->height(); }));
        EXPECT_EQ(p.first, window().selectedToolbarItem());
        // The X server confirms each resize later: on a loaded machine the
        // confirmation of the pane before can still arrive and size the
        // window back for a moment, so the shot waits for the size the
        // window takes for this pane.
        const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/") + p.second + ".png");
        EXPECT_TRUE(zvtest::spinUntil([&] { return w->size() == reference.size(); }))
            << p.second << ": the window is " << w->width() << "x" << w->height() << ", the reference "
            << reference.width() << "x" << reference.height();
        QApplication::processEvents();
        compareShot(w->grab().toImage(), p.second);
    }
}

// The advanced sheet's password field never shows the password; Cancel
// puts back the port the sheet opened with, after the user typed another.
TEST_F(QtPreferencesTest, AdvancedSheetMasksThePasswordAndCancelRestoresThePort)
{
    PreferencesWndController::showWindow(controller, false);
    window().toolbarAction("transfers")->trigger();
    auto* pane = dynamic_cast<ui::QtTransfersPane*>(window().contentView());
    ASSERT_NE(nullptr, pane);
    QTest::mouseClick(pane->advancedButton(), Qt::LeftButton);
    ASSERT_TRUE(zvtest::spinUntil([&] { return pane->advancedSheet()->isVisible(); }));
    EXPECT_EQ(QLineEdit::Password, pane->passwordField()->echoMode());
    EXPECT_EQ(51234, pane->portField()->value());
    pane->portField()->selectAll();
    QTest::keyClicks(pane->portField(), QStringLiteral("50001"));
    EXPECT_EQ(50001, defaults->integerForKey("kDefaultPort"));
    QTest::keyClicks(pane->passwordField(), QStringLiteral("s3cret"));
    QTest::mouseClick(pane->sheetCancelButton(), Qt::LeftButton);
    EXPECT_FALSE(pane->advancedSheet()->isVisible());
    EXPECT_EQ(51234, defaults->integerForKey("kDefaultPort"));
    EXPECT_EQ(51234, pane->portField()->value());
    std::string pw;
    EXPECT_FALSE(credentials.get("kProxyPwd", "", pw));
}

// The start-at-login box writes and removes the autostart entry.
TEST_F(QtPreferencesTest, StartAtLoginBoxWritesTheAutostartEntry)
{
    PreferencesWndController::showWindow(controller, false);
    auto* pane = dynamic_cast<ui::QtGeneralPane*>(window().contentView());
    ASSERT_NE(nullptr, pane);
    const std::string entry = home + "/.config/autostart/zelvo.desktop";
    EXPECT_FALSE(pane->autoLaunchBox()->isChecked());
    // On the box itself, not in the empty width of its row.
    const QPoint box(6, pane->autoLaunchBox()->height() / 2);
    QTest::mouseClick(pane->autoLaunchBox(), Qt::LeftButton, Qt::KeyboardModifiers(), box);
    EXPECT_TRUE(exists(entry));
    QTest::mouseClick(pane->autoLaunchBox(), Qt::LeftButton, Qt::KeyboardModifiers(), box);
    EXPECT_FALSE(exists(entry));
    QTest::mouseClick(pane->revertButton(), Qt::LeftButton);
    EXPECT_TRUE(exists(entry));
    EXPECT_TRUE(pane->autoLaunchBox()->isChecked());
    GeneralPreferences::setStartOnStart(false);
}

// Backspace in the channel table removes the selected channel.
TEST_F(QtPreferencesTest, DeleteKeyInTheChannelTable)
{
    PreferencesWndController::showWindow(controller, false);
    window().toolbarAction("rss")->trigger();
    auto* pane = dynamic_cast<ui::QtRssPane*>(window().contentView());
    ASSERT_NE(nullptr, pane);
    ASSERT_EQ(2, pane->table()->rowCount());
    EXPECT_EQ(QStringLiteral("http://feeds.example.test/films"), pane->table()->item(0, 0)->text());
    pane->table()->selectRow(0);
    QTest::keyClick(pane->table(), Qt::Key_Backspace);
    ASSERT_EQ(1u, ci.feedRecords.size());
    EXPECT_EQ("http://feeds.example.test/news", ci.feedRecords[0].url);
    EXPECT_EQ(1, pane->table()->rowCount());
}

} // namespace ZV_UNIT_ID
