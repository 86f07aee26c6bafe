// The desktop client as it runs, under Xvfb: the main window, the Qt alerts
// and sheets and the installed windows over a real engine on the loopback
// interface, signed in as the guest at the tests' service. A second copy of
// the program hands it a "zelvo:" link, which asks, fetches the package
// from nginx and shows a downloading row; a password package brings its
// sheet, a wrong password its alert. With a second engine seeding through
// opentracker, a package file dropped on the received list downloads with
// its progress bar, is selected, deleted through its alert, and the list
// is cleared.

#include <gtest/gtest.h>

#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDropEvent>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "App/AppFixture.h"
#include "AppDelegate.h"
#include "ZVCiTestSupport.h"
#include "ZVServiceTestSupport.h"
#include "DesktopMainWindow.h"
#include "DesktopShellWindows.h"
#include "PackagePasswordWndController.h"
#include "PackageUrlOpener.h"
#include "Qt/QtTestHelpers.h"
#include "QtAlertPresenter.h"
#include "QtApplication.h"
#include "QtExpiredWindow.h"
#include "QtPackagePasswordWindow.h"
#include "QtRunLoop.h"
#include "QtSingleInstance.h"
#include "ReceiverSubviewController.h"
#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiDesktopEngine.h"
#include "ZVCoreMsg.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVCoreTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;
namespace fs = boost::filesystem;

const char* const kRunningNs = "http://127.0.0.1/services/0.8.0";

std::string runningItem(const zvservicetest::TestService& s, const char* name)
{
    return std::string("<item xmlns=''><name>") + name + "</name><address>" + s.https(std::string("/services/") + name) +
           "</address></item>";
}

std::string runningScript(const std::string& name, const std::string& inner, const std::string& session = "")
{
    std::string a = "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
    if (!session.empty())
        a += ", \"session\": \"" + session + "\"";
    return a;
}

// The info hash as opentracker's whitelist lists it.
std::string runningHex(const ZVTorrentHash& h)
{
    std::string s = h.shortHex();
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The visible message box whose text holds `text`, or null.
QMessageBox* shownBox(const QString& text)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w))
            if (box->isVisible() && (box->text() + "\n" + box->informativeText()).contains(text))
                return box;
    return nullptr;
}

// Presses a box's button once the box shows, from a timer: also a box
// that waits in an event loop of its own (a modal alert) is answered.
void pressWhenShown(const QString& text, const QString& button, bool* pressed)
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, text, button, pressed] {
        QMessageBox* box = shownBox(text);
        if (box == nullptr)
            return;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) {
                timer->stop();
                timer->deleteLater();
                *pressed = true;
                b->click();
                return;
            }
    });
    timer->start(20);
}

// An alert the test does not answer waits in an event loop of its own, and
// the test with it, with nothing in the log. Every visible box is watched:
// one still showing after ten seconds fails the test with its text and is
// closed, so the test goes on to its own verdicts.
class UnansweredAlertWatch {
public:
    UnansweredAlertWatch()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
        m_timer.start(250);
    }

private:
    void look()
    {
        const QDateTime now = QDateTime::currentDateTime();
        std::map<QMessageBox*, QDateTime> seen;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible())
                continue;
            const auto it = m_since.find(box);
            const QDateTime since = it == m_since.end() ? now : it->second;
            if (since.msecsTo(now) < 10000) {
                seen[box] = since;
                continue;
            }
            ADD_FAILURE() << "an alert nobody answered: \"" << box->text().toStdString() << "\" "
                          << box->informativeText().toStdString();
            box->reject();
        }
        m_since.swap(seen);
    }

    QTimer m_timer;
    std::map<QMessageBox*, QDateTime> m_since;
};

class RunningClient : public zvtest::AppFixture {
protected:
    RunningClient() : application("") {}
    void SetUp() override
    {
        AppFixture::SetUp();
        alertWatch.reset(new UnansweredAlertWatch());
        plat::Services& s = plat::services();
        s.runLoop = &qtLoop;
        s.instance = &first;
        ui::setApplication(&application);
        shellContext().application = &application;
        shellContext().alerts = &qtAlerts;
        shellContext().resourcesFolder = ZV_SOURCE_DIR "/Desktop/resources";
        // Nothing of the client reaches past this machine.
        shellContext().bannerServerAddress = "http://127.0.0.1:1";
        shellContext().localServerPort = zvtest::freePort();
        defaults->setValue("kUseSSLPort", plat::SettingValue::flag(false));
        defaults->setValue("kDefaultPort", plat::SettingValue::integer(zvtest::freePort(100)));
        downloads = home + "/Downloads/Zelvo";
        defaults->setValue("kDownloadPath", plat::SettingValue::text(downloads));
        facts.freeSpace[downloads] = 1ull << 34;
        PackagePasswordWndController::setWindowFactory(
            [] { return std::unique_ptr<ui::PackagePasswordWindow>(new ui::QtPackagePasswordWindow()); });
        // The tests' package servers listen on the loopback interface.
        PackageUrlOpener::setAllowLoopback(true);

        ASSERT_TRUE(service.up());
        ZVProtocol::setServiceNamespace(kRunningNs);
        savedCert = g_certFileName;
        g_certFileName = service.pki.cert("ca");
    }
    void TearDown() override
    {
        if (delegate && delegate->bridge() && delegate->bridge()->zvApp())
            delegate->applicationWillTerminate();
        shellWindows.reset();
        mainWindow.reset();
        delegate.reset();
        PackagePasswordWndController::release();
        PackagePasswordWndController::setWindowFactory(nullptr);
        PackageUrlOpener::setAllowLoopback(false);
        QApplication::processEvents();
        ui::setApplication(nullptr);
        g_certFileName = savedCert;
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
        alertWatch.reset();
        AppFixture::TearDown();
    }
    // The guest's session, and the receive calls a download makes.
    void scriptService(const std::string& dstartInner)
    {
        std::string items;
        for (const char* n : {"SessionStart", "SessionEnd", "SessionKeepAlive", "DStart", "ReqToken", "DComplete",
                              "DInProgress"})
            items += runningItem(service, n);
        ASSERT_TRUE(service.script("/services/FindServices",
                                   runningScript("FindServicesResult", "<Services>" + items + "</Services>")));
        ASSERT_TRUE(service.script(
            "/services/SessionStart",
            runningScript("SessionStartResult",
                          "<sessionId>s1</sessionId><userProfile><emails><item xmlns=''>guest@example.test</item>"
                          "</emails><fullName>Guest</fullName><userName>pebblyhut</userName></userProfile>",
                          "h1")));
        if (!dstartInner.empty()) {
            ASSERT_TRUE(service.script("/services/DStart", runningScript("DStartResult", dstartInner)));
            // A completion counts once the service took its report.
            const size_t id = dstartInner.find("</torrentId>");
            if (id != std::string::npos) {
                ASSERT_TRUE(service.script("/services/DComplete",
                                           runningScript("DCompleteResult", dstartInner.substr(0, id + 12))));
            }
        }
    }
    // The client starts as zelvo's main starts it, and signs in.
    void launch()
    {
        ZVCiDesktopEngine::Options o;
        o.bindAddress = "127.0.0.1";
        o.shutdownPauseMs = 0;
        engine.reset(new ZVCiDesktopEngine(o));
        ASSERT_TRUE(AppDelegate::initialize({}));
        delegate.reset(new AppDelegate(*engine, [] {}));
        delegate->applicationWillFinishLaunching();
        ASSERT_NE(nullptr, engine->facade());
        engine->facade()->getServiceAddresses().setAddressOf("FindServices", service.https("/services/FindServices"),
                                                             kRunningNs);
        mainWindow.reset(new DesktopMainWindow(&application.images()));
        mainWindow->install(*delegate->bridge());
        shellWindows.reset(new DesktopShellWindows(*delegate->bridge()));
        shellWindows->setExpiredWindowFactory(
            [] { return std::unique_ptr<ui::ExpiredWindow>(new ui::QtExpiredWindow()); });
        mainWindow->qt().widget()->resize(760, 620);
        ASSERT_TRUE(spinUntil([&] { return libZelvoController::isLoggedIn(); }, 20000)) << "no sign-in";
        QMainWindow* w = mainWindow->qt().widget();
        ASSERT_TRUE(spinUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
    }
    // A second copy of the program, started with args, hands them over and ends.
    void secondCopy(const QStringList& args)
    {
        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home));
        env.insert("XDG_DATA_HOME", QString::fromStdString(home + "/.local/share"));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/.config"));
        second.setProcessEnvironment(env);
        second.start(ZV_ZELVO_PROGRAM, args);
        ASSERT_TRUE(second.waitForStarted(5000));
        ASSERT_TRUE(spinUntil([&] { return second.state() == QProcess::NotRunning; }, 20000));
        EXPECT_EQ(QProcess::NormalExit, second.exitStatus());
        EXPECT_EQ(0, second.exitCode());
    }
    std::vector<TransferSubviewController*> receivedRows()
    {
        std::vector<TransferSubviewController*> out;
        for (auto& row : mainWindow->received().subviewControllers())
            out.push_back(row.get());
        return out;
    }
    // The received row of the package of that name, or null.
    TransferSubviewController* rowNamed(const std::string& name)
    {
        for (TransferSubviewController* row : receivedRows())
            if (row->transfer() && ZVDesktopApp::ToUtf8(row->transfer()->m_packageName) == name)
                return row;
        return nullptr;
    }
    std::string rowNames()
    {
        std::string out;
        for (TransferSubviewController* row : receivedRows())
            out += "[" + (row->transfer() ? ZVDesktopApp::ToUtf8(row->transfer()->m_packageName) : "-") + "]";
        return out;
    }
    void saveArtefact(const QString& name)
    {
        const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
        QDir().mkpath(artefacts);
        QApplication::processEvents();
        EXPECT_TRUE(mainWindow->qt().widget()->grab().toImage().save(artefacts + "/" + name));
    }

    plat::QtRunLoop qtLoop;
    plat::QtSingleInstance first{"zelvo"};
    ui::QtApplication application;
    ui::QtAlertPresenter qtAlerts;
    zvservicetest::TestService service;
    std::string savedCert, downloads;
    std::unique_ptr<ZVCiDesktopEngine> engine;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<DesktopMainWindow> mainWindow;
    std::unique_ptr<DesktopShellWindows> shellWindows;
    std::unique_ptr<UnansweredAlertWatch> alertWatch;
};

// A second user's copy holds the local server's port: the client still
// signs in and shows its window, and the user is told which port and what
// is off.
TEST_F(RunningClient, ALocalServerPortHeldByAnotherProgramIsToldAndTheRestWorks)
{
    scriptService("");
    const unsigned short port = shellContext().localServerPort;
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_LE(0, holder);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(holder, 4));
    bool told = false;
    pressWhenShown(QString("port %1").arg(port), "OK", &told);
    launch();
    EXPECT_TRUE(spinUntil([&] { return told; }, 10000)) << "no alert of the taken port";
    EXPECT_TRUE(libZelvoController::isLoggedIn());
    EXPECT_TRUE(mainWindow->qt().widget()->isVisible());
    ::close(holder);
}

TEST_F(RunningClient, ALinkFromASecondCopyAsksThenDownloadsAndAPasswordPackageAsksForItsPassword)
{
    ASSERT_EQ(0, zvtest::runCommand("nginx -v").exitCode) << "nginx is missing";
    zvtest::NginxServer nginx;
    nginx.address = "127.0.0.1";
    ASSERT_TRUE(nginx.start());
    const zvtest::MadePackage plain = zvtest::makePackageOf(fs::path(root) / "src", L"Holiday", {{L"a.txt", "abc"}});
    ASSERT_FALSE(plain.packageFile.empty());
    nginx.addFile("Holiday.zelvo", zvtest::readWholeFile(plain.packageFile.string()));
    const fs::path secret = zvtest::makeProtectedPackage(fs::path(root) / "secret", "pw");
    ASSERT_FALSE(secret.empty());
    nginx.addFile("Secret.zelvo", zvtest::readWholeFile(secret.string()));
    boost::shared_ptr<ZVMetaInfo> secretInfo;
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile(secret.wstring(), &secretInfo));
    // Each download gets its token and a tracker that knows it, so that it
    // stays running while the test looks.
    zvtrackertest::Opentracker tracker({runningHex(plain.hash), runningHex(secretInfo->m_info.m_infoHash)});
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    scriptService("");
    int attempt = 0;
    for (const ZVTorrentHash* h : {&plain.hash, static_cast<const ZVTorrentHash*>(&secretInfo->m_info.m_infoHash)}) {
        char id[65];
        TorrentIDToJSrv(*h, id);
        ASSERT_TRUE(service.script("/services/DStart",
                                   runningScript("DStartResult", std::string("<torrentId>") + id +
                                                                     "</torrentId><tracker>" + tracker.announceUrl() +
                                                                     "</tracker><token>tk</token>"),
                                   std::to_string(attempt++)));
    }
    launch();

    const std::string link = "zelvo:download?" + nginx.url("/Holiday.zelvo");
    secondCopy({QString::fromStdString(link)});
    // Nothing is fetched before the user says so.
    ASSERT_TRUE(spinUntil([&] { return shownBox("Download this package?") != nullptr; }));
    EXPECT_TRUE(shownBox(QString::fromStdString(nginx.url("/Holiday.zelvo"))) != nullptr);
    EXPECT_EQ(std::string::npos, nginx.accessLog().find("/Holiday.zelvo"));
    bool pressed = false;
    pressWhenShown("Download this package?", "Download", &pressed);
    ASSERT_TRUE(spinUntil([&] { return rowNamed("Holiday") != nullptr; }, 20000));
    EXPECT_TRUE(pressed);
    TransferSubviewController* row = rowNamed("Holiday");
    ASSERT_NE(nullptr, row->transfer());
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, row->transfer()->m_state);
    EXPECT_EQ(downloads, row->transfer()->m_path.string());
    // The engine holds it, running, in the download folder.
    ZVTorrentStatus* ts = engine->facade()->findTorrent(row->transfer()->m_torrentNumber);
    ASSERT_NE(nullptr, ts);
    EXPECT_EQ(downloads, fs::path(ts->m_dstDir.wstring()).string());
    EXPECT_FALSE(ts->m_suspend);
    saveArtefact("client-link-download.png");

    // A password package: its sheet, then a wrong password's alert.
    secondCopy({QString::fromStdString("zelvo:download?" + nginx.url("/Secret.zelvo"))});
    pressed = false;
    pressWhenShown("Download this package?", "Download", &pressed);
    ASSERT_TRUE(spinUntil([&] {
        return PackagePasswordWndController::exists() && PackagePasswordWndController::instance().window() &&
               static_cast<ui::QtPackagePasswordWindow*>(PackagePasswordWndController::instance().window())
                   ->dialog()
                   ->isVisible();
    }, 20000));
    auto* sheet = static_cast<ui::QtPackagePasswordWindow*>(PackagePasswordWndController::instance().window());
    ASSERT_NE(nullptr, rowNamed("Secret")) << rowNames();
    EXPECT_EQ(ZVTransferState::ZV_WAITING, rowNamed("Secret")->transfer()->m_state);
    QTest::keyClicks(sheet->field(), QStringLiteral("wrong"));
    bool told = false;
    pressWhenShown("Password is incorrect", "OK", &told);
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return told; }));
    EXPECT_TRUE(sheet->dialog()->isVisible());
    EXPECT_TRUE(sheet->field()->text().isEmpty());
    EXPECT_EQ(ZVTransferState::ZV_WAITING, rowNamed("Secret")->transfer()->m_state);
    QTest::keyClicks(sheet->field(), QStringLiteral("pw"));
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !PackagePasswordWndController::exists(); }));
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, rowNamed("Secret")->transfer()->m_state);
}

TEST_F(RunningClient, ADroppedPackageDownloadsFromASecondEngineAndIsDeletedAndCleared)
{
    zvtest::ScratchDir work;
    const zvtest::MadePackage made = zvtest::makePackage(work.path() / "src", L"Holiday", {3000000, 1000}, 64);
    ASSERT_FALSE(made.packageFile.empty());
    zvtrackertest::Opentracker tracker({runningHex(made.hash)});
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    char id[65];
    TorrentIDToJSrv(made.hash, id);
    scriptService(std::string("<torrentId>") + id + "</torrentId><tracker>" + tracker.announceUrl() +
                  "</tracker><token>tk</token>");

    // The second engine seeds the files, slowly enough for the bar to show.
    ZVCi* seed = zvtest::makeTestCi();
    ZVCoreOptions seedOptions = zvtest::seedingOptions();
    // Its upload cap holds for the client on 127.0.0.1 too.
    seedOptions.loopbackIsInternet = true;
    seed->setCoreOptions(seedOptions);
    zvtest::ScratchDir seedDir;
    fs::create_directories(seedDir.path() / "data");
    ASSERT_EQ(ZV_OK, seed->initialize((seedDir.path() / "data").wstring(), zvtest::freePort(100), 0,
                                      zvtest::testGuid()));
    seed->getServiceAddresses().setAddressOf("FindServices", service.https("/services/FindServices"), kRunningNs);
    seed->login("seed", "pw", nullptr);
    const auto pumpSeed = [seed] {
        ZVCoreMsg* m = nullptr;
        while (seed->getCoreMessageTimeout(&m, 1) != ZV_ERR_TIMEOUT && m)
            ZVCoreMsg_destroy(m);
    };
    ASSERT_TRUE(spinUntil([&] { return pumpSeed(), seed->isLoggedIn(); }, 20000));
    zvtest::placeFiles(made, seedDir.path() / "files");
    uint32_t seedNo = 0;
    ASSERT_EQ(ZV_OK, seed->startDownload(made.packageFile.wstring(), (seedDir.path() / "files").wstring(), &seedNo,
                                         false, "", true));
    seed->findTorrent(seedNo)->m_startedOnce = true;
    ASSERT_TRUE(spinUntil([&] { return pumpSeed(), seed->findTorrent(seedNo)->m_completed; }, 30000));
    // Some ten seconds of download: progress to watch a selection through.
    seed->setMaxUlRate(300 * 1024);

    launch();
    QListView* list = mainWindow->qt().list(ui::QtMainWindow::Received).widget();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(made.packageFile.string()))});
    const QPoint at = list->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &drop);
    ASSERT_EQ(1, list->model()->rowCount());

    // Downloading: the bar shows part of the package.
    ASSERT_EQ(1u, receivedRows().size());
    TransferSubviewController* row = receivedRows()[0];
    ASSERT_NE(nullptr, row->transfer());
    EXPECT_EQ("[Holiday]", rowNames());
    ASSERT_TRUE(spinUntil([&] {
        pumpSeed();
        const RowProgress& p = row->fields().progress;
        return !p.hidden && p.value >= 100 && p.value < 1000;
    }, 30000)) << "no progress shown: " << row->fields().progress.value << " per mille, state "
               << row->transfer()->m_state;
    saveArtefact("client-downloading.png");
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, row->transfer()->m_state);

    // Selected, it keeps its selection while its progress moves (each
    // progress event refreshes the list), and Pause then Resume act on it
    // with no new click.
    const QRect row0 = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row0.center() - QPoint(100, 0));
    ui::QtRowList& rows = mainWindow->qt().list(ui::QtMainWindow::Received);
    ASSERT_TRUE(spinUntil([&] { return rows.selectedRow() == 0; }));
    int moves = 0, lost = 0;
    for (int last = row->fields().progress.value; moves < 3 && row->transfer()->m_state == ZVTransferState::ZV_ACTIVE;) {
        if (!spinUntil([&] { return pumpSeed(), row->fields().progress.value != last; }, 10000))
            break;
        last = row->fields().progress.value;
        ++moves;
        if (rows.selectedRow() != 0 || !list->selectionModel()->isRowSelected(0, QModelIndex()))
            ++lost;
    }
    EXPECT_EQ(3, moves) << "the download ended or stalled first";
    EXPECT_EQ(0, lost);
    QAbstractButton* pause = mainWindow->qt().controls(ui::QtMainWindow::Received).button(1);
    ASSERT_TRUE(pause->isEnabled());
    QTest::mouseClick(pause, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return pumpSeed(), row->transfer()->m_state == ZVTransferState::ZV_PAUSED; }));
    EXPECT_EQ(0, rows.selectedRow()) << "pausing the row lost its selection";
    ASSERT_TRUE(pause->isEnabled());
    QTest::mouseClick(pause, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return pumpSeed(), row->transfer()->m_state != ZVTransferState::ZV_PAUSED; }));
    EXPECT_EQ(0, rows.selectedRow());
    saveArtefact("client-resumed-selected.png");

    // Selected still, it is deleted through the alert.
    const unsigned torNo = row->transfer()->m_torrentNumber;
    bool pressed = false;
    pressWhenShown("Clear Received Package?", "Clear", &pressed);
    QTest::mouseClick(mainWindow->qt().controls(ui::QtMainWindow::Received).button(2), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() == 0; }));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(nullptr, engine->facade()->findTorrent(torNo));

    // Opened again and cleared with the whole list.
    QApplication::sendEvent(list->viewport(), &enter);
    QDropEvent again(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &again);
    ASSERT_EQ(1, list->model()->rowCount());
    pressed = false;
    pressWhenShown("Clear Received History?", "Clear", &pressed);
    mainWindow->received().actionClearHistory();
    ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() == 0; }));
    EXPECT_TRUE(pressed);

    seed->shutdown();
    ZVCi_destroy(seed);
}

} // namespace ZV_UNIT_ID
