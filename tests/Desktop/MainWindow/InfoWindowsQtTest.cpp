// The package information window and the interstitial ad on the Qt
// backend under Xvfb: screenshots of the information window in three of its
// modes (kept as artefacts, compared with references under a tolerance),
// and an ad served by a python server on 127.0.0.1, counted down on
// virtual time.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QWebEngineView>
#include <QWindow>

#include "Application.h"
#include "DesktopFixture.h"
#include "AboutWndController.h"
#include "DesktopSheets.h"
#include "FakeAlertPresenter.h"
#include "HtmlAdWndController.h"
#include "PackageInfoWndController.h"
#include "ProxyAuthPanelController.h"
#include "Qt/QtTestHelpers.h"
#include "QtForm.h"
#include "QtFormFactory.h"
#include "QtPainter.h"
#include "UserDefaults.h"
#include "Windows/FakeWindowBridge.h"
#include "ZVFileName.h"
#include "ZVHttpTestServers.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;
typedef ZVTransferState S;

// Runs the real controllers against Qt windows, while the application object, the transfer list,
// the alerts and the clock remain fakes that the test steers.
class InfoWindowsQtTest : public zvtest::DesktopFixture {
protected:
    InfoWindowsQtTest() : images(""), app(images) {}
    void SetUp() override
    {
        DesktopFixture::SetUp();
        // These hooks are global and point at members of this fixture, so TearDown() has to take
        // them back before the members are destroyed.
        ui::setApplication(&app);
        setWindowBridge(&bridge);
        shellContext().alerts = &alerts;
        shellContext().resourcesFolder = ZV_SOURCE_DIR "/Desktop/resources";
        ui::QtFormFactory::install(&images);
    }
    void TearDown() override
    {
        // The sheets go first, and the tasks they posted run while the hooks still lead to live
        // fakes. Only then are the factory, the bridge and the application taken away, and the
        // base class, which was set up first, comes last.
        DesktopSheets::releaseAll();
        loop.runPosted();
        ui::setFormFactory(ui::FormFactory());
        setWindowBridge(nullptr);
        ui::setApplication(nullptr);
        QApplication::processEvents();
        DesktopFixture::TearDown();
    }
    // The cast holds because SetUp() installs the Qt factory, so the forms here are QtForm
    // objects.
    QWidget* windowOf(ui::Form* f) { return f ? static_cast<ui::QtForm*>(f)->root() : nullptr; }
    // Gives null both for an outlet that is missing and for one of another widget class, so a null
    // check on the result tests the two together.
    template <class W>
    W* control(ui::Form* f, const char* outlet)
    {
        return f ? qobject_cast<W*>(static_cast<ui::QtForm*>(f)->widget(outlet)) : nullptr;
    }

    // Declared before app, which is constructed from it; members are initialized in the order of
    // declaration.
    ui::QtImageLoader images;
    ui::FakeApplication app;
    zvtest::FakeWindowBridge bridge;
    ui::FakeAlertPresenter alerts;
};

// Kept as an artefact and compared with its reference.
void compareWithReference(const QImage& shot, const QString& name)
{
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    // Saved before the reference is looked for, so a new window without one still leaves a picture
    // behind. A failed ASSERT ends only this helper, and the calling test goes on with its next
    // case.
    ASSERT_TRUE(shot.save(artefacts + "/" + name));
    const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/") + name);
    ASSERT_FALSE(reference.isNull()) << "no reference image; the artefact is in " << artefacts.toStdString();
    EXPECT_EQ(reference.size(), shot.size());
    // Font rendering may differ a little between machines, so up to 2 per cent of difference
    // passes, while a different size is reported on its own above.
    const double share = zvtest::differingShare(shot, reference);
    EXPECT_LT(share, 0.02) << name.toStdString() << " differs by " << share;
}

// Shows one transfer of each kind in the shared information window and checks the mode chosen, the
// buttons that go with it, the file table and the picture.
TEST_F(InfoWindowsQtTest, PackageInfoInItsModesLooksAsItDid)
{
    defaults->setValue("kDownloadPath", plat::SettingValue::text(home + "/Zelvo Packages"));
    // This reference is still used after two more records are added, so the bridge has to keep its
    // records in place as it grows.
    ZVTransferState& waiting = bridge.add(S::ZV_RECEIVED, S::ZV_WAITING, 1, 1, L"Holiday pictures");
    waiting.m_packageName = L"Holiday pictures";
    waiting.m_description = L"Pictures of our summer at the lake";
    waiting.m_size = 3 * 1024 + 512;
    for (const wchar_t* f : {L"/in/Holiday pictures/lake.jpg", L"/in/Holiday pictures/boat.jpg",
                             L"/in/Holiday pictures/notes.txt"})
        waiting.m_files.push_back(ZVFileInfo(boost::filesystem::wpath(f), 1024 + 170));
    ZVTransferState& complete = bridge.add(S::ZV_RECEIVED, S::ZV_COMPLETE, 2, 1, L"Band rehearsal");
    complete.m_packageName = L"Band rehearsal";
    complete.m_path = boost::filesystem::wpath(L"/home/ann/Zelvo Packages");
    complete.m_size = 5u * 1024 * 1024;
    // Sizes are counted in kilobytes: 5 * 1024 * 1024 of them make the 5.0GB expected at the end
    // of the test.
    complete.m_files.push_back(ZVFileInfo(boost::filesystem::wpath(L"/in/Band rehearsal/take1.wav"), 5u * 1024 * 1024));
    ZVTransferState& sent = bridge.add(S::ZV_SENT, S::ZV_COMPLETE, 3, 1, L"Quarterly report");
    sent.m_packageName = L"Quarterly report";
    sent.m_counterpart = L"carl@example.test, dora@example.test";
    sent.m_size = 800;
    sent.m_files.push_back(ZVFileInfo(boost::filesystem::wpath(L"/out/report.pdf"), 800));
    // The key is the number the sent record was added with.
    ci.attributes[3]["packageId"] = "PKG-3";

    const struct {
        ZVTransferState* record;
        int mode;
        const char* image;
        const char* visible;   // a control only this mode of the three shows
    } cases[] = {{&waiting, 1, "package-info-mode1.png", "_downloadAllButton"},
                 {&complete, 2, "package-info-mode2.png", "_openButton"},
                 {&sent, 4, "package-info-mode4.png", "_sendToWebButton"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // The window is the same object in all three passes, so a button left over from the
        // previous mode would be caught by the check of the other cases below.
        DesktopSheets::showPackageInfoForTransfer(c.record);
        PackageInfoWndController& info = PackageInfoWndController::shared();
        EXPECT_EQ(c.mode, info.infoMode());
        QWidget* w = windowOf(info.form());
        ASSERT_NE(nullptr, w);
        // A fixed size, since the picture is compared with a reference of the same size.
        w->resize(540, 470);
        // Showing a window is asynchronous under X; a picture taken before it is exposed might
        // miss its final layout.
        ASSERT_TRUE(spinUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
        QApplication::processEvents();
        EXPECT_TRUE(control<QPushButton>(info.form(), c.visible)->isVisible());
        for (const auto& other : cases) {
            if (other.mode != c.mode && std::string(other.visible) != c.visible) {
                EXPECT_FALSE(control<QPushButton>(info.form(), other.visible)->isVisible()) << other.visible;
            }
        }
        // The table lists the files; the double click reaches the controller.
        auto* table = control<QTableWidget>(info.form(), "_tableView");
        ASSERT_NE(nullptr, table);
        // One row for a file: three for the waiting package, one for each of the others.
        EXPECT_EQ(static_cast<int>(c.record->m_files.size()), table->rowCount());
        compareWithReference(w->grab().toImage(), QString::fromUtf8(c.image));
    }
    // A 5 GB file reads as such in the table.
    DesktopSheets::showPackageInfoForTransfer(&complete);
    auto* table = control<QTableWidget>(PackageInfoWndController::shared().form(), "_tableView");
    // Column 2 holds the size and column 1 the name, which is the last part of the path without
    // its folders.
    EXPECT_EQ("5.0GB", table->item(0, 2)->text().toStdString());
    EXPECT_EQ("take1.wav", table->item(0, 1)->text().toStdString());
}

// The button becomes available only when both fields are filled: it is tried with neither, with
// the name alone and then with both.
TEST_F(InfoWindowsQtTest, ProxyPasswordIsNeverShown)
{
    ProxyAuthPanelController::shared().showSheet();
    auto* password = control<QLineEdit>(ProxyAuthPanelController::shared().form(), "userPassword");
    ASSERT_NE(nullptr, password);
    EXPECT_EQ(QLineEdit::Password, password->echoMode());
    auto* button = control<QPushButton>(ProxyAuthPanelController::shared().form(), "_authenticateButton");
    EXPECT_FALSE(button->isEnabled());
    control<QLineEdit>(ProxyAuthPanelController::shared().form(), "userName")->setText("ann");
    EXPECT_FALSE(button->isEnabled());
    password->setText("s3cret");
    EXPECT_TRUE(button->isEnabled());
    // The panel is shared, so it is closed here and not left open for the next test.
    ProxyAuthPanelController::shared().actionCancel();
}

// The tests' banner server; it writes each request it answers to a file.
class AdServer {
public:
    // The server reports its port on the first line of its output: "PORT 8123" gives 8123, read
    // from the sixth character on. If the process doesn't start or says something else, port stays
    // 0, which the tests check before going on.
    explicit AdServer(const std::string& folder) : m_log(folder + "/ad-requests.txt")
    {
        if (!m_proc.start({"/usr/bin/python3", ZV_SOURCE_DIR "/tests/data/desktop/ad_server.py", m_log}))
            return;
        const std::string line = m_proc.readLine();
        if (line.compare(0, 5, "PORT ") == 0)
            port = std::atoi(line.c_str() + 5);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Runs the event loop until the server has answered a request whose
    // line begins with prefix; the whole line, or empty when none came.
    std::string waitRequest(const std::string& prefix)
    {
        // The log is read from its start on every try. m_seen counts how often a line has come up
        // in this pass and m_taken how often it was returned before, so equal requests are told
        // apart: with one already taken, the first occurrence gives 1 > 1 and is passed over, the
        // second gives 2 > 1 and is returned.
        std::string found;
        spinUntil([&] {
            std::istringstream lines(zvtest::readWholeFile(m_log));
            for (std::string l; std::getline(lines, l);)
                if (l.compare(0, prefix.size(), prefix) == 0 && ++m_seen[l] > m_taken[l]) {
                    ++m_taken[l];
                    found = l;
                    return true;
                }
            // The next try reads the file from the top again, so its count has to start from
            // nothing; m_taken stays, as it remembers earlier calls.
            m_seen.clear();
            return false;
        }, 30000);
        m_seen.clear();
        return found;
    }
    int port = 0;

private:
    std::string m_log;
    std::map<std::string, int> m_seen, m_taken;
    zvtest::ChildProcess m_proc;
};

// Takes the ad through its normal course: the request to the server, the page, three seconds of
// countdown and the click that closes it.
TEST_F(InfoWindowsQtTest, AnAdFromTheBannerServerCanBeSkippedAfterThreeSeconds)
{
    AdServer server(root);
    ASSERT_GT(server.port, 0) << "python3 did not start the ad server";
    // Set before the ad is shown, because the request is built from it.
    shellContext().bannerServerAddress = server.address();
    ZVTransferState& download = bridge.add(S::ZV_RECEIVED, S::ZV_ACTIVE, 4);
    DesktopSheets::showInterstitialAd(&download);
    HtmlAdWndController* ad = HtmlAdWndController::existing();
    ASSERT_NE(nullptr, ad);
    EXPECT_EQ("GET /banner?build=MG2.5.1.4&adlevel=0&adsize=300x250", server.waitRequest("GET /banner"));
    QWidget* w = windowOf(ad->form());
    auto* view = static_cast<QWebEngineView*>(static_cast<ui::QtForm*>(ad->form())->widget("_htmlWnd"));
    // The title tells that the page has arrived in the view. This wait takes real time, but the
    // countdown doesn't move meanwhile, since it runs on the virtual clock that only
    // loop.advance() turns.
    ASSERT_TRUE(spinUntil([&] { return view->title() == "Zelvo ad"; }, 30000)) << view->title().toStdString();
    auto* skip = control<QPushButton>(ad->form(), "_cancelButton");
    auto* label = control<QLabel>(ad->form(), "_countdownLabel");
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(skip->isEnabled());
    // After one second the label says 2, after two it says 1, and the button stays disabled. The
    // third second, below, enables the button and hides the label.
    for (int second = 2; second >= 1; --second) {
        loop.advance(1.0);
        EXPECT_EQ("Skip this ad in " + std::to_string(second) + " seconds...", label->text().toStdString());
        EXPECT_FALSE(skip->isEnabled());
    }
    loop.advance(1.0);
    EXPECT_TRUE(skip->isEnabled());
    EXPECT_TRUE(label->isHidden());
    QTest::mouseClick(skip, Qt::LeftButton);
    // The window is looked at before the posted tasks run, since they may be what finally frees
    // it.
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(nullptr, HtmlAdWndController::existing());
    loop.runPosted();
}

// Covers the two ways an ad ends early: cancelled by its controller in the middle of the
// countdown, and closed by itself when its page can't be loaded.
TEST_F(InfoWindowsQtTest, CancelStopsTheCountdownAndAFailedLoadClosesTheAd)
{
    AdServer server(root);
    ASSERT_GT(server.port, 0) << "python3 did not start the ad server";
    shellContext().bannerServerAddress = server.address();
    ZVTransferState& download = bridge.add(S::ZV_RECEIVED, S::ZV_ACTIVE, 4);
    DesktopSheets::showInterstitialAd(&download);
    HtmlAdWndController* ad = HtmlAdWndController::existing();
    ASSERT_NE(nullptr, ad);
    // Position 0 means that the line begins so; the empty answer of a wait that timed out gives
    // npos and fails.
    EXPECT_EQ(0u, server.waitRequest("GET /banner?").find("GET /banner?"));
    loop.advance(1.0);
    EXPECT_TRUE(ad->counting());
    ad->actionCancel();
    // A timer left behind would later fire into a controller that is gone.
    EXPECT_EQ(0u, loop.pendingTimers());
    loop.runPosted();
    EXPECT_EQ(nullptr, HtmlAdWndController::existing());

    // The package's own ad, which the server does not have: the ad closes
    // as soon as the answer is in.
    ci.transfers[4].bannerType = 2;
    ci.transfers[4].bannerUrl = server.address() + "/missing";
    DesktopSheets::showInterstitialAd(&download);
    // The first controller no longer exists, so the pointer has to be fetched again.
    ad = HtmlAdWndController::existing();
    ASSERT_NE(nullptr, ad);
    QWidget* w = windowOf(ad->form());
    EXPECT_EQ("GET /missing", server.waitRequest("GET /missing"));
    // Nothing is clicked and the clock isn't advanced: the failed answer alone has to close the
    // ad.
    ASSERT_TRUE(spinUntil([&] { return HtmlAdWndController::existing() == nullptr; }, 30000));
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(0u, loop.pendingTimers());
    loop.runPosted();
}

// Every outlet a controller drives is in its window's definition, so no
// call of a controller falls on a control that is not there.
TEST_F(InfoWindowsQtTest, EachDefinitionHasTheOutletsItsControllerUses)
{
    // Pairs a window's definition with the outlet names its controller uses. An outlet newly used
    // by a controller belongs here too, because a form ignores calls on a name it lacks and the
    // mistake would otherwise go unnoticed.
    const std::vector<std::pair<const char*, std::vector<const char*> > > definitions = {
        {"PackageInfoWnd",
         {"_imageView", "_titleField", "_authorField", "_descriptionButton", "_totalSizeField", "_tableView",
          "_sendingToField", "_fromField", "_pathButton", "_downView", "_upView", "_closeButton", "_openButton",
          "_okButton", "_downloadToButton", "_downloadAllButton", "_shareButton", "_sendToWebButton",
          "_sendToWebIcon", "_rssIcon", "_subscribeButton"}},
        {"HtmlAdWnd", {"_htmlWnd", "_countdownLabel", "_cancelButton", "_whatButton"}},
        {"AboutWnd",
         {"_versionField", "_buildVersionDateField", "_tabView", "_aboutView", "_scrollingTextView", "mCreditsButton"}},
        {"BugReportWnd",
         {"_titleField", "_descriptionField", "_sysInfoCheck", "_categoryButton", "_okButton", "_cancelButton"}},
        {"HtmlInfoWnd", {"_htmlWnd", "_okButton"}},
        {"SendToWebWnd", {"_web", "_okButton"}},
        {"AddRssWnd",
         {"_automaticDownload", "_rssUrlField", "_autoDelete", "_fifoSize", "_testButton", "_subscribeButton",
          "_cancelButton", "_howLink", "_podcastLink"}},
        {"LogLevels",
         {"_buttonInfo", "_buttonWarn", "_buttonDebug", "_buttonError", "_buttonFlush", "_fieldSize", "_okButton",
          "_cancelButton"}},
        {"ProxyAuthPanel", {"userName", "userPassword", "_authenticateButton", "_cancelButton"}},
    };
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    for (const auto& d : definitions) {
        // Loaded without its controller, so this tests the definition alone.
        std::unique_ptr<ui::Form> f = ui::loadForm(d.first);
        ASSERT_NE(nullptr, f) << d.first;
        for (const char* outlet : d.second)
            EXPECT_NE(nullptr, static_cast<ui::QtForm*>(f.get())->widget(outlet)) << d.first << " " << outlet;
        // Each window as it first shows, kept for a look (no reference).
        f->showKey();
        QApplication::processEvents();
        windowOf(f.get())->grab().toImage().save(artefacts + "/window-" + d.first + ".png");
    }
    // An unknown name gives no form at all, rather than an empty window.
    EXPECT_EQ(nullptr, ui::loadForm("NoSuchWnd"));
}

// The controls answer as their kind does, and the window's close reaches
// its handler however it closes.
TEST_F(InfoWindowsQtTest, ControlsOfADefinitionAnswerByKind)
{
    std::unique_ptr<ui::Form> f = ui::loadForm("BugReportWnd");
    ASSERT_NE(nullptr, f);
    f->setText("_titleField", "A & B");
    EXPECT_EQ("A & B", f->text("_titleField"));
    // In the text of a Qt button an ampersand marks the shortcut letter, so the form has to escape
    // it on the way in and undo that on the way out for the text to read back unchanged.
    f->setText("_okButton", "Send & close");
    EXPECT_EQ("Send & close", f->text("_okButton"));
    // The description has to be a control of several lines, or the line break would be lost.
    f->setText("_descriptionField", "line one\nline two");
    EXPECT_EQ("line one\nline two", f->text("_descriptionField"));
    f->setChecked("_sysInfoCheck", true);
    EXPECT_TRUE(f->isChecked("_sysInfoCheck"));
    f->selectItem("_categoryButton", 2);
    EXPECT_EQ(2, f->selectedItem("_categoryButton"));
    EXPECT_EQ(2, f->selectedTag("_categoryButton"));
    f->selectItem("_categoryButton", 7);   // no such item: unchanged
    EXPECT_EQ(2, f->selectedItem("_categoryButton"));
    // Outlets the definition lacks read as empty and take nothing.
    f->setText("_nothing", "x");
    EXPECT_EQ("", f->text("_nothing"));
    EXPECT_TRUE(f->isHidden("_nothing"));
    EXPECT_EQ(nullptr, f->webView("_nothing"));

    int clicks = 0, closes = 0;
    f->onAction("_okButton", [&] { ++clicks; });
    // One handler serves both closings below: the first as the user's close box does it, the
    // second through the form's own window. The count rises to 1 and then to 2, so neither way is
    // missed or reported twice.
    f->onClose([&] { ++closes; });
    f->showKey();
    QTest::mouseClick(control<QPushButton>(f.get(), "_okButton"), Qt::LeftButton);
    EXPECT_EQ(1, clicks);
    // The close box.
    windowOf(f.get())->close();
    EXPECT_EQ(1, closes);
    // A closed form is only hidden and can be shown again with its handlers still attached.
    f->showKey();
    f->window().close();
    EXPECT_EQ(2, closes);

    std::unique_ptr<ui::Form> logs = ui::loadForm("LogLevels");
    logs->setNumber("_fieldSize", 4096);
    EXPECT_EQ(4096, logs->number("_fieldSize"));
    logs->setNumber("_fieldSize", -5);   // below the range: its floor
    EXPECT_EQ(0, logs->number("_fieldSize"));
}

// The credits of the application's own page scroll in the Qt view while
// the about window shows, and stand still once it is closed.
TEST_F(InfoWindowsQtTest, TheCreditsScrollInTheAboutWindow)
{
    AboutWndController& about = AboutWndController::shared();
    about.showWindow();
    QWidget* w = windowOf(about.form());
    ASSERT_NE(nullptr, w);
    // How far the text can scroll depends on the height of its view, which is settled only once
    // the window is really shown.
    ASSERT_TRUE(spinUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
    auto* credits = control<QTextBrowser>(about.form(), "_scrollingTextView");
    ASSERT_NE(nullptr, credits);
    // Proves that the credits page was found and loaded; an empty view would have nothing to
    // scroll.
    EXPECT_NE(std::string::npos, credits->toPlainText().toStdString().find("Built with"));
    about.actionCredits();
    QApplication::processEvents();
    // One second moves the text by 20 pixels; the extra hundredth leaves room for a step due right
    // at the end of that second.
    loop.advance(1.01);
    EXPECT_GT(about.maxScroll(), 0);
    EXPECT_FLOAT_EQ(20, about.scrollLocation());
    // The controller's own position is checked above; this one shows that it has reached the real
    // scroll bar.
    EXPECT_EQ(20, credits->verticalScrollBar()->value());
    // Closes the widget and not the controller, so the scrolling has to stop through the window's
    // close handler.
    w->close();
    EXPECT_FALSE(about.scrolling());
}

} // namespace ZV_UNIT_ID
