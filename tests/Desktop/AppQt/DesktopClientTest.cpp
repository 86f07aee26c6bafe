// The desktop client over the Qt backends under an X server of its own: the
// sign-in window as it looks (its image kept as an artefact and compared
// with the reference), the guest's sign-in against the tests' service on
// real time, a second copy of the program handing its file to the first,
// and "Package Received" on the session bus's notification service with a
// click that reveals the package in the file manager.

#include <unistd.h>

#include <cstring>
#include <mutex>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include "App/AppFixture.h"
#include "AppDelegate.h"
#include "ZVServiceTestSupport.h"
#include "DBusNotifier.h"
#include "KeyChain.h"
#include "Qt/QtTestHelpers.h"
#include "QtLoginWindow.h"
#include "QtRunLoop.h"
#include "QtShell.h"
#include "QtSingleInstance.h"
#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiDesktopEngine.h"
#include "ZVProtocol.h"
#include "Paths.h"
#include "ZVServiceAddresses.h"
#include "ZVTestCommand.h"

// Outside the file's own namespace: moc names these classes.
// The desktop's notification service and file manager, as peers of their
// own on the session bus, each on a thread of its own (the client's calls
// wait for their answers).
class ZVTestNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    std::mutex mutex;
    QStringList summaries, bodies;
    uint next = 70;
public Q_SLOTS:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int)
    {
        std::lock_guard<std::mutex> lock(mutex);
        summaries << summary;
        bodies << body;
        return ++next;
    }
};

class ZVTestFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    std::mutex mutex;
    QStringList shown;
public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&)
    {
        std::lock_guard<std::mutex> lock(mutex);
        shown << uris;
    }
};

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

const char* const NS = "http://127.0.0.1/services/0.8.0";

using zvtest::differingShare;

// A bus service on a thread of its own, gone with the object.
template <class T>
class BusPeer {
public:
    BusPeer(const char* connection, const char* service, const char* path) : m_connection(connection)
    {
        m_bus.reset(new QDBusConnection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection)));
        object.moveToThread(&m_thread);
        m_thread.start();
        ok = m_bus->isConnected() && m_bus->registerObject(path, &object, QDBusConnection::ExportAllSlots) &&
             m_bus->registerService(service);
        m_service = service;
    }
    ~BusPeer()
    {
        m_bus->unregisterService(m_service);
        m_thread.quit();
        m_thread.wait();
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_connection);
    }
    QDBusConnection& bus() { return *m_bus; }

    T object;
    bool ok = false;

private:
    QString m_connection, m_service;
    QThread m_thread;
    std::unique_ptr<QDBusConnection> m_bus;
};

// The client's pieces on Qt: the real run loop, the notifier and the shell;
// the settings, credentials and facts stay the fixture's.
class DesktopClient : public zvtest::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        plat::Services& s = plat::services();
        s.runLoop = &qtLoop;
        s.notifier = &dbusNotifier;
        LoginWndController::setWindowFactory([this] {
            auto w = std::unique_ptr<ui::QtLoginWindow>(new ui::QtLoginWindow());
            qtWindow = w.get();
            return std::unique_ptr<ui::LoginWindow>(std::move(w));
        });
    }
    void TearDown() override
    {
        delegate.reset();
        bridge.reset();
        LoginWndController::release();
        QCoreApplication::processEvents();
        AppFixture::TearDown();
    }

    plat::QtRunLoop qtLoop;
    plat::DBusNotifier dbusNotifier{"Zelvo"};
    ui::QtLoginWindow* qtWindow = nullptr;
    std::unique_ptr<AppDelegate> delegate;

    // The tests' service answering a guest's sign-in: discovery names the
    // session messages at url, and SessionStart gives the guest a profile.
    static ::testing::AssertionResult scriptGuestSignIn(zvservicetest::TestService& service, const std::string& url)
    {
        if (!service.script("/services/FindServices",
                            "\"result\": \"FindServicesResult\", \"inner\": \"<Services xmlns='" + std::string(NS) +
                                "'><item xmlns=''><name>SessionStart</name><address>" + url +
                                "SessionStart</address></item><item xmlns=''><name>SessionEnd</name><address>" + url +
                                "SessionEnd</address></item></Services>\""))
            return ::testing::AssertionFailure() << "FindServices not scripted";
        if (!service.script("/services/SessionStart",
                            "\"result\": \"SessionStartResult\", \"inner\": \"<sessionId>s1</sessionId>"
                            "<userProfile><emails><item xmlns=''>guest@example.test</item></emails>"
                            "<fullName>Guest</fullName><userName>pebblyhut</userName></userProfile>\", "
                            "\"session\": \"h1\""))
            return ::testing::AssertionFailure() << "SessionStart not scripted";
        return ::testing::AssertionSuccess();
    }

    // A second copy of the shipped program beside this process as the first:
    // this test's HOME, and the runtime folder this process has, where the
    // first copy listens.
    QProcessEnvironment secondCopyEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home));
        env.insert("XDG_DATA_HOME", QString::fromStdString(home + "/.local/share"));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/.config"));
        return env;
    }

    // Where the shipped program runs as a new user would: this test's HOME
    // and a runtime folder of its own.
    QProcessEnvironment shippedEnvironment() const
    {
        const std::string runtime = home + "/run";
        QDir().mkpath(QString::fromStdString(runtime));
        QFile::setPermissions(QString::fromStdString(runtime),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home));
        env.insert("XDG_DATA_HOME", QString::fromStdString(home + "/.local/share"));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/.config"));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
        // The client's banner is a web view, which needs the display's GL;
        // this test program's own windows paint without it.
        env.remove("QT_XCB_GL_INTEGRATION");
        // Its web engine is Chromium, built without the sanitizer: as for the
        // web view's own test programs (run-under-xvfb.sh), the engine's type
        // mismatches and what it leaves at exit are not the client's.
        if (env.contains("ASAN_OPTIONS"))
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":new_delete_type_mismatch=0:detect_leaks=0");
        return env;
    }
};

TEST_F(DesktopClient, SignInWindowLooksAsItDid)
{
    defaults->setValue("kZelvoName", plat::SettingValue::text("ann@example.test"));
    KeyChain::putPasswordInKeychainForService("kZelvoClient", "ann@example.test", "s3cret");
    LoginWndController::instance().showWindow();
    ASSERT_NE(nullptr, qtWindow);
    QWidget* w = qtWindow->widget();
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, QColor(236, 236, 236));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
    ASSERT_TRUE(spinUntil([&] { return w->isVisible(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ("ann@example.test", qtWindow->userName());
    EXPECT_TRUE(qtWindow->button2Enabled());

    const QImage shot = w->grab().toImage();
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    ASSERT_TRUE(shot.save(artefacts + "/signin.png"));
    const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/signin.png"));
    ASSERT_FALSE(reference.isNull()) << "no reference image; the artefact is in " << artefacts.toStdString();
    EXPECT_EQ(reference.size(), shot.size());
    const double share = differingShare(shot, reference);
    EXPECT_LT(share, 0.02) << share;
    // The comparison tells a changed window: the fields gone differ by far more.
    QImage changed = shot;
    QPainter p(&changed);
    p.fillRect(QRect(0, 40, shot.width(), 90), Qt::black);
    p.end();
    EXPECT_GT(differingShare(changed, reference), 0.05);

    // Signing in: the entry view gives way to the status and the busy bar.
    qtWindow->trigger(ui::LoginWindow::Login);
    EXPECT_TRUE(qtWindow->loginViewHidden());
    EXPECT_TRUE(qtWindow->progressRunning());
    EXPECT_EQ("Please wait while we sign you in...", qtWindow->status());
    // Closing the window by hand lets the controller go.
    w->close();
    ASSERT_TRUE(spinUntil([&] { return !LoginWndController::exists(); }));
}

TEST_F(DesktopClient, GuestSignsInAgainstTheServiceOnRealTime)
{
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    ZVProtocol::setServiceNamespace(NS);
    const std::string url = service.https("/services/");
    ASSERT_TRUE(scriptGuestSignIn(service, url));
    defaults->setValue("kUseSSLPort", plat::SettingValue::flag(false));
    defaults->setValue("kDefaultPort", plat::SettingValue::integer(zvtest::freePort(100)));
    shellContext().localServerPort = zvtest::freePort();
    ZVCiDesktopEngine::Options o;
    o.bindAddress = "127.0.0.1";
    ZVCiDesktopEngine real(o);

    ASSERT_TRUE(AppDelegate::initialize({}));
    int quits = 0;
    delegate.reset(new AppDelegate(real, [&] { ++quits; }));
    delegate->applicationWillFinishLaunching();
    delegate->bridge()->setLists(&lists);
    delegate->bridge()->setWindows(&windows);
    real.facade()->getServiceAddresses().setAddressOf("FindServices", url + "FindServices", NS);
    const std::string savedCert = g_certFileName;
    g_certFileName = service.pki.cert("ca");

    // Offline until the service took the guest, online after.
    EXPECT_FALSE(libZelvoController::isLoggedIn());
    ASSERT_TRUE(spinUntil([&] { return libZelvoController::isLoggedIn(); }, 15000));
    EXPECT_TRUE(delegate->bridge()->coreReady());
    EXPECT_EQ("dock online", windows.log.back());
    EXPECT_EQ(1, std::count(posted.begin(), posted.end(), "ZVLoginComplete"));
    EXPECT_EQ("pebblyhut:pebblyhut", zvservicetest::field(service.received("/services/SessionStart").at(0), "auth"));
    // The pump keeps running on its own: a REST shutdown quits after its run.
    delegate->bridge()->zvApp()->OnRestShutdown();
    ASSERT_TRUE(spinUntil([&] { return quits == 1; }));
    EXPECT_EQ(nullptr, delegate->bridge()->zvApp());
    ASSERT_TRUE(service.waitReceived("/services/SessionEnd", 1));
    delegate.reset();
    g_certFileName = savedCert;
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

// Both the state file and the state before its last save are damaged: the
// user is told the lists begin empty and where the damaged file was kept,
// and the saves of the run leave both damaged files as they were.
TEST_F(DesktopClient, UnreadableSavedTransfersAreToldAndKept)
{
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    ZVProtocol::setServiceNamespace(NS);
    const std::string url = service.https("/services/");
    const std::string support = home + "/Support";
    plat::Paths::setApplicationSupport(support);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(support + "/dat")));
    zvtest::writeWholeFile(support + "/dat/zelvo.save", "<ZelvoState>\n  <FileVersion>1.");
    zvtest::writeWholeFile(support + "/dat/zelvo.save.prev", std::string("\0\0\0\0", 4));
    defaults->setValue("kUseSSLPort", plat::SettingValue::flag(false));
    defaults->setValue("kDefaultPort", plat::SettingValue::integer(zvtest::freePort(100)));
    shellContext().localServerPort = zvtest::freePort();
    ZVCiDesktopEngine::Options o;
    o.bindAddress = "127.0.0.1";
    ZVCiDesktopEngine real(o);
    ASSERT_TRUE(AppDelegate::initialize({}));
    delegate.reset(new AppDelegate(real, [] {}));
    delegate->applicationWillFinishLaunching();
    delegate->bridge()->setLists(&lists);
    delegate->bridge()->setWindows(&windows);
    real.facade()->getServiceAddresses().setAddressOf("FindServices", url + "FindServices", NS);
    const std::string savedCert = g_certFileName;
    g_certFileName = service.pki.cert("ca");

    auto told = [&] {
        for (const auto& s : alerts.shown)
            if (s.alert.messageText == "Your saved transfers could not be read.")
                return true;
        return false;
    };
    ASSERT_TRUE(spinUntil(told, 15000));
    for (const auto& s : alerts.shown) {
        if (s.alert.messageText == "Your saved transfers could not be read.") {
            EXPECT_NE(std::string::npos, s.alert.informativeText.find(support + "/dat/zelvo.save.bad."))
                << s.alert.informativeText;
        }
    }
    ASSERT_TRUE(delegate->bridge()->coreReady());
    delegate->bridge()->saveState();
    delegate->bridge()->saveState();
    EXPECT_EQ("<ZelvoState>\n  <FileVersion>1.", zvtest::readWholeFile(support + "/dat/zelvo.save.bad"));
    EXPECT_EQ(std::string("\0\0\0\0", 4), zvtest::readWholeFile(support + "/dat/zelvo.save.prev.bad"));
    delegate.reset();
    g_certFileName = savedCert;
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
    plat::Paths::setApplicationSupport("");
}

// The program as it ships, given the service, its namespace and CA, the
// local server's port and the data folder on its command line, as zelvod
// is: it signs the guest in there, serves on that port, keeps its files in
// that folder and nowhere else, and ends with its state saved on SIGTERM. Options it
// cannot use end it with its usage before anything starts.
TEST_F(DesktopClient, TheShippedProgramTakesTheServiceItIsGiven)
{
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    const std::string url = service.https("/services/");
    ASSERT_TRUE(scriptGuestSignIn(service, url));
    const QProcessEnvironment env = shippedEnvironment();
    auto run = [&env](const QStringList& args, int* exitCode) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(ZV_ZELVO_PROGRAM, args);
        if (!p.waitForStarted(5000) || !p.waitForFinished(20000))
            return false;
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return true;
    };
    const QString port = QString::number(zvtest::freePort());
    const QString data = QString::fromStdString(home + "/ZelvoData");
    const QString ca = QString::fromStdString(service.pki.cert("ca"));
    const QString discovery = QString::fromStdString(url + "FindServices");
    for (const QStringList& bad : {QStringList{"--port", "0"}, QStringList{"--port", "70000"},
                                   QStringList{"--service", discovery, "--service-ca", "/nonexistent/ca.pem"},
                                   QStringList{"--service-namespace", NS}, QStringList{"--data"},
                                   QStringList{"--banner", "ads.example.test"}}) {
        int code = 0;
        ASSERT_TRUE(run(bad, &code)) << bad.join(' ').toStdString();
        EXPECT_EQ(2, code) << bad.join(' ').toStdString();
    }
    EXPECT_FALSE(QDir(data).exists()) << "a refused command line started the client";

    QProcess client;
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(ZV_ZELVO_PROGRAM, {"--service", discovery, "--service-namespace", NS, "--service-ca", ca, "--port",
                                    port, "--data", data, "--banner", QString::fromStdString(service.http(""))});
    ASSERT_TRUE(client.waitForStarted(5000));
    ASSERT_TRUE(service.waitReceived("/services/SessionStart", 1, 30000)) << "the guest never signed in";
    EXPECT_EQ("pebblyhut:pebblyhut", zvservicetest::field(service.received("/services/SessionStart").at(0), "auth"));
    QTcpSocket local;
    local.connectToHost("127.0.0.1", port.toUShort());
    EXPECT_TRUE(local.waitForConnected(5000)) << "nothing serves on the port given";
    local.abort();
    EXPECT_TRUE(QDir(data + "/dat").exists());
    EXPECT_FALSE(QDir(QString::fromStdString(home + "/.local/share/Zelvo")).exists());
    client.terminate();
    ASSERT_TRUE(client.waitForFinished(30000));
    EXPECT_EQ(QProcess::NormalExit, client.exitStatus());
    EXPECT_EQ(0, client.exitCode());
    EXPECT_TRUE(QFileInfo::exists(data + "/dat/zelvo.save"));
}

// The program as it ships, with its own reachability and banner, signed in
// to the tests' service: its main window is drawn (the screen is kept as an
// artefact), and it stays signed in across the reachability checks of its
// first 25 seconds (every 10 s; with the web site's host asked, the first
// of them signed it out and in again): one session start, no session end.
TEST_F(DesktopClient, TheShippedClientStaysSignedInAndDrawsItsMainWindow)
{
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    const std::string url = service.https("/services/");
    ASSERT_TRUE(scriptGuestSignIn(service, url));
    const QProcessEnvironment env = shippedEnvironment();
    const QString data = QString::fromStdString(home + "/ZelvoData");
    QProcess client;
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(ZV_ZELVO_PROGRAM, {"--service", QString::fromStdString(url + "FindServices"), "--service-namespace",
                                    NS, "--service-ca", QString::fromStdString(service.pki.cert("ca")), "--port",
                                    QString::number(zvtest::freePort()), "--data", data, "--banner",
                                    QString::fromStdString(service.http(""))});
    ASSERT_TRUE(client.waitForStarted(5000));
    struct Stop {
        QProcess& p;
        ~Stop()
        {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(10000);
            }
        }
    } stop{client};
    ASSERT_TRUE(service.waitReceived("/services/SessionStart", 1, 30000)) << "the guest never signed in";

    // The main window on the screen this test shares with the client.
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(nullptr, screen);
    auto drawn = [&] {
        const QImage shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        // Xvfb's empty screen is black; a drawn window is mostly light.
        long long light = 0;
        for (int y = 0; y < shot.height(); y += 4)
            for (int x = 0; x < shot.width(); x += 4)
                if (qGray(shot.pixel(x, y)) > 160)
                    ++light;
        return light * 16 > static_cast<long long>(shot.width()) * shot.height() / 10;
    };
    EXPECT_TRUE(spinUntil(drawn, 15000)) << "no window drawn";
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    EXPECT_TRUE(screen->grabWindow(0).save(artefacts + "/shipped-main-window.png"));

    // Two reachability checks and more: still the first session.
    QElapsedTimer span;
    span.start();
    spinUntil([&] { return client.state() == QProcess::NotRunning || service.received("/services/SessionEnd").size() > 0 ||
                           service.received("/services/SessionStart").size() > 1; },
              25000);
    EXPECT_GE(span.elapsed(), 24000) << "the session ended early";
    EXPECT_EQ(QProcess::Running, client.state());
    EXPECT_EQ(1u, service.received("/services/SessionStart").size());
    EXPECT_EQ(0u, service.received("/services/SessionEnd").size());

    client.terminate();
    ASSERT_TRUE(client.waitForFinished(30000));
    EXPECT_EQ(0, client.exitCode());
    EXPECT_TRUE(service.waitReceived("/services/SessionEnd", 1));
}

// The shipped program started on a data folder whose state file and
// previous state are both damaged: within 5 s of its start an alert of its
// own says so, sized to its text (the box's own sizing wrapped it at the
// width of its title, some 40 characters a line), and the damaged file is
// kept. The screen is kept as an artefact.
TEST_F(DesktopClient, TheShippedClientTellsOfUnreadableSavedTransfersWithin5s)
{
    ASSERT_EQ(0, zvtest::runCommand("xwininfo -version").exitCode) << "xwininfo (x11-utils) is missing";
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    const std::string url = service.https("/services/");
    const std::string data = home + "/ZelvoData";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(data + "/dat")));
    zvtest::writeWholeFile(data + "/dat/zelvo.save", "<ZelvoState>\n  <FileVers");
    zvtest::writeWholeFile(data + "/dat/zelvo.save.prev", std::string("PK\3\4", 4));
    const QProcessEnvironment env = shippedEnvironment();
    QProcess client;
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer sinceStart;
    sinceStart.start();
    client.start(ZV_ZELVO_PROGRAM, {"--service", QString::fromStdString(url + "FindServices"), "--service-namespace",
                                    NS, "--service-ca", QString::fromStdString(service.pki.cert("ca")), "--port",
                                    QString::number(zvtest::freePort()), "--data", QString::fromStdString(data), "--banner",
                                    QString::fromStdString(service.http(""))});
    ASSERT_TRUE(client.waitForStarted(5000));
    struct Stop {
        QProcess& p;
        ~Stop()
        {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(10000);
            }
        }
    } stop{client};
    // The client's windows: the main one is titled "Zelvo", its alerts
    // carry the program's name.
    // Some 55 characters a line are 380 pixels here; the narrow box was 309.
    // The box is mapped for a moment at a default width before it takes its
    // text's, so the wait is for the box shown at its own width.
    const int wideEnough = 350;
    int alertWidth = 0;
    bool viewable = false;
    QRect alertRect;
    auto alertShown = [&] {
        QProcess list;
        list.start("xwininfo", {"-root", "-tree"});
        if (!list.waitForFinished(5000))
            return false;
        const QStringList lines = QString::fromUtf8(list.readAllStandardOutput()).split('\n');
        for (const QString& line : lines) {
            const int at = line.indexOf("\"zelvo\": (\"zelvo\" \"zelvo\")");
            if (at < 0)
                continue;
            const QStringList fields = line.mid(at).split(' ', Qt::SkipEmptyParts);
            if (fields.size() < 4)
                continue;
            alertWidth = fields[3].section('x', 0, 0).toInt();
            if (alertWidth <= 1)
                continue;
            // Listed once created; shown once mapped.
            QProcess one;
            one.start("xwininfo", {"-id", line.trimmed().section(' ', 0, 0)});
            if (!one.waitForFinished(5000))
                return false;
            const QString info = QString::fromUtf8(one.readAllStandardOutput());
            if (!info.contains("IsViewable"))
                continue;
            viewable = true;
            if (alertWidth < wideEnough)
                continue;
            auto number = [&info](const char* key) {
                const int k = info.indexOf(key);
                return k < 0 ? -1 : info.mid(k + int(std::strlen(key))).section('\n', 0, 0).trimmed().toInt();
            };
            alertRect = QRect(number("Absolute upper-left X:"), number("Absolute upper-left Y:"), alertWidth,
                              number("Height:"));
            return true;
        }
        return false;
    };
    ASSERT_TRUE(spinUntil(alertShown, 15000))
        << (viewable ? "the alert wraps its text narrowly: " + std::to_string(alertWidth) + " pixels wide"
                     : std::string("no alert"));
    EXPECT_LE(sinceStart.elapsed(), 5000);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(nullptr, screen);
    EXPECT_TRUE(screen->geometry().contains(alertRect)) << alertRect.x() << "," << alertRect.y();
    // Drawn: the box's light background where it stands.
    auto drawn = [&] {
        const QImage shot = screen->grabWindow(0).toImage().copy(alertRect).convertToFormat(QImage::Format_RGB32);
        long long light = 0;
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2)
                if (qGray(shot.pixel(x, y)) > 160)
                    ++light;
        return light * 4 > static_cast<long long>(shot.width()) * shot.height() / 2;
    };
    EXPECT_TRUE(spinUntil(drawn, 10000)) << "the alert was never drawn";
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    EXPECT_TRUE(screen->grabWindow(0).save(artefacts + "/shipped-unreadable-state-alert.png"));
    EXPECT_EQ("<ZelvoState>\n  <FileVers", zvtest::readWholeFile(data + "/dat/zelvo.save.bad"));
    EXPECT_EQ(std::string("PK\3\4", 4), zvtest::readWholeFile(data + "/dat/zelvo.save.prev.bad"));
    client.terminate();
    ASSERT_TRUE(client.waitForFinished(30000));
}

TEST_F(DesktopClient, ASecondCopyHandsItsFileToTheFirst)
{
    // The first copy: this process, under the client's own name in the
    // test's runtime folder.
    plat::QtSingleInstance first("zelvo");
    plat::services().instance = &first;
    ASSERT_TRUE(AppDelegate::initialize({}));
    delegate.reset(new AppDelegate(engine, [] {}));
    delegate->applicationWillFinishLaunching();
    delegate->bridge()->setLists(&lists);
    delegate->bridge()->setWindows(&windows);

    QProcess second;
    second.setProcessEnvironment(secondCopyEnvironment());
    second.start(ZV_ZELVO_PROGRAM, {"/home/ann/Holiday.zelvo"});
    ASSERT_TRUE(second.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(QProcess::NormalExit, second.exitStatus());
    EXPECT_EQ(0, second.exitCode());
    ASSERT_TRUE(spinUntil([&] { return !windows.log.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"open /home/ann/Holiday.zelvo type= p2p=1 stream=0 dest="}), windows.log);
    // The second copy started no engine of its own.
    EXPECT_FALSE(exists(home + "/.local/share/Zelvo/dat/zelvo.log"));

    // Thousands of files to send, far more than one message of the socket
    // holds: the composer gets every one, in order.
    QStringList many;
    std::string composer = "composer";
    for (int i = 0; i < 4000; ++i) {
        many << QString("/home/ann/Holiday pictures of the summer by the sea/Picture number %1.jpg").arg(i);
        composer += " " + many.back().toStdString();
    }
    windows.log.clear();
    QProcess third;
    third.setProcessEnvironment(secondCopyEnvironment());
    third.start(ZV_ZELVO_PROGRAM, many);
    ASSERT_TRUE(third.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return third.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(QProcess::NormalExit, third.exitStatus());
    EXPECT_EQ(0, third.exitCode());
    ASSERT_TRUE(spinUntil([&] { return !windows.log.empty(); }));
    ASSERT_EQ(1u, windows.log.size());
    EXPECT_TRUE(windows.log[0] == composer) << windows.log[0].size() << " bytes, not " << composer.size();
    delegate.reset();
    plat::services().instance = instance.get();
}

// "zelvo big.bin" typed in the file's folder: the running copy works in a
// folder of its own, and the engine seeds only files named in full, so the
// name reaches it whole, or the package is mailed and never served.
TEST_F(DesktopClient, ASecondCopyStartedInTheFilesFolderHandsItsFullName)
{
    plat::QtSingleInstance first("zelvo");
    plat::services().instance = &first;
    ASSERT_TRUE(AppDelegate::initialize({}));
    delegate.reset(new AppDelegate(engine, [] {}));
    delegate->applicationWillFinishLaunching();
    delegate->bridge()->setLists(&lists);
    delegate->bridge()->setWindows(&windows);

    const QString folder = QString::fromStdString(home + "/Films");
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        QFile big(folder + "/big.bin");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        big.write("the film's bytes");
    }
    QProcess second;
    second.setProcessEnvironment(secondCopyEnvironment());
    second.setWorkingDirectory(folder);
    second.start(ZV_ZELVO_PROGRAM, {"big.bin"});
    ASSERT_TRUE(second.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(QProcess::NormalExit, second.exitStatus());
    EXPECT_EQ(0, second.exitCode());
    ASSERT_TRUE(spinUntil([&] { return !windows.log.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"composer " + home + "/Films/big.bin"}), windows.log);
    delegate.reset();
    plat::services().instance = instance.get();
}

TEST_F(DesktopClient, PackageReceivedOnTheBusAndItsClickReveals)
{
    BusPeer<ZVTestNotificationServer> notifications("zvtest-notify", "org.freedesktop.Notifications",
                                                    "/org/freedesktop/Notifications");
    BusPeer<ZVTestFileManager> files("zvtest-files", "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
    ASSERT_TRUE(notifications.ok && files.ok);
    plat::QtShell qtShell;
    plat::services().shell = &qtShell;

    start();
    ASSERT_TRUE(spinUntil([&] { return bridge->coreReady(); }));
    const std::string dest = root + "/Holiday";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dest)));
    model().localAttributes[{6, "destination"}] = dest;
    ZVTransferState* r = addRecord(6, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_COMPLETE, L"Holiday");
    app().OnDownloadComplete(r);
    {
        std::lock_guard<std::mutex> lock(notifications.object.mutex);
        ASSERT_EQ(1, notifications.object.summaries.size());
        EXPECT_EQ("Package Received", notifications.object.summaries[0].toStdString());
        EXPECT_EQ("Holiday", notifications.object.bodies[0].toStdString());
    }
    lists.log.clear();
    QDBusMessage click = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                    "ActionInvoked");
    click << static_cast<uint>(71) << QString("default");
    ASSERT_TRUE(notifications.bus().send(click));
    ASSERT_TRUE(spinUntil([&] { return !lists.log.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"front"}), lists.log);
    std::lock_guard<std::mutex> lock(files.object.mutex);
    EXPECT_EQ(QStringList{QUrl::fromLocalFile(QString::fromStdString(dest)).toString()}, files.object.shown);
    plat::services().shell = &shell;
}

} // namespace ZV_UNIT_ID

#include "DesktopClientTest.moc"
