// zelvo: the desktop client. One copy per user: a later copy hands the
// files and links it was given to the running one and ends. The client
// starts the engine at once, signs in (the stored account or the guest),
// and runs until it is asked to quit (SIGTERM, SIGINT or the REST shutdown).
//
//   zelvo [--site ADDRESS] [--banner ADDRESS] [--data DIR] [--port LOCAL_PORT]
//         [--service URL [--service-namespace NS] [--service-ca FILE]] [FILE ...]
//
// --site gives the product web site's address, to which the "/link/" pages
// are appended (a build setting otherwise), --banner the banner server's
// (scheme and host, for the main window's banner and the interstitial ad).
// The other options are zelvod's:
// --data is the folder of the saved transfers and the engine's files,
// --port the local server's port on the loopback interface, --service the
// central service's discovery address, with the namespace of its messages
// and the certificate its TLS is checked against when they are not the
// built-in ones.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include "AddRssWndController.h"
#include "AppDelegate.h"
#include "DBusNotifier.h"
#include "DesktopShellWindows.h"
#include "DesktopComposer.h"
#include "DesktopMainWindow.h"
#include "DesktopMenus.h"
#include "DockController.h"
#include "DesktopSheets.h"
#include "Dialogs.h"
#include "IniSettingsStore.h"
#include "LoginWndController.h"
#include "MainMenuController.h"
#include "NoticeHandler.h"
#include "PackagePasswordWndController.h"
#include "Paths.h"
#include "PosixSystemFacts.h"
#include "QtAlertPresenter.h"
#include "QtAppShortcuts.h"
#include "QtApplication.h"
#include "QtClipboard.h"
#include "QtExpiredWindow.h"
#include "QtFormFactory.h"
#include "QtLoginWindow.h"
#include "QtPackagePasswordWindow.h"
#include "QtReachability.h"
#include "QtRunLoop.h"
#include "QtShell.h"
#include "QtSingleInstance.h"
#include "SecretCredentialStore.h"
#include "Services.h"
#include "ShellContext.h"
#include "UserDefaults.h"
#include "ZVCiDesktopEngine.h"
#include "libZelvoController.h"

#ifndef ZV_WEB_SITE
#define ZV_WEB_SITE "http://www.zelvo.test"
#endif
#ifndef ZV_RESOURCES_DIR
#define ZV_RESOURCES_DIR ""
#endif

namespace {

volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int) { g_signalled = 1; }

int usage()
{
    std::fprintf(stderr, "usage: zelvo [--site ADDRESS] [--banner ADDRESS] [--data DIR] [--port LOCAL_PORT]\n"
                         "             [--service URL [--service-namespace NS] [--service-ca FILE]] [FILE ...]\n");
    return 2;
}

struct Options {
    std::string site = ZV_WEB_SITE;
    std::string banner; // empty: the built-in banner server
    std::string data, service, serviceNamespace, serviceCa;
    unsigned short port = 0;
    std::vector<std::string> files;
};

// False (after saying why) when the command line cannot be used. Anything
// after "--", and every argument that is not an option, is a file or link.
bool parseOptions(int argc, char** argv, Options& o)
{
    bool onlyFiles = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (onlyFiles || a.compare(0, 2, "--") != 0) {
            o.files.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyFiles = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string v = argv[++i];
        if (a == "--site") {
            o.site = v;
        } else if (a == "--banner") {
            // Paths are appended to it: scheme and host, no trailing "/".
            if (v.compare(0, 7, "http://") != 0 && v.compare(0, 8, "https://") != 0) {
                std::fprintf(stderr, "zelvo: the banner server %s is no http:// or https:// address\n", v.c_str());
                return false;
            }
            o.banner = v;
            while (o.banner.size() > 1 && o.banner.back() == '/')
                o.banner.pop_back();
        } else if (a == "--data") {
            o.data = v;
        } else if (a == "--service") {
            o.service = v;
        } else if (a == "--service-namespace") {
            o.serviceNamespace = v;
        } else if (a == "--service-ca") {
            // A certificate that cannot be read would only show as a sign-in
            // that fails for no reason the user can see.
            if (!std::ifstream(v).good()) {
                std::fprintf(stderr, "zelvo: cannot read the certificate file %s\n", v.c_str());
                return false;
            }
            o.serviceCa = v;
        } else if (a == "--port") {
            // The local server's port is given to pages: it is chosen,
            // never left to the system.
            char* end = nullptr;
            const unsigned long p = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || p == 0 || p > 65535)
                return false;
            o.port = static_cast<unsigned short>(p);
        } else {
            return false;
        }
    }
    if (o.service.empty() && (!o.serviceNamespace.empty() || !o.serviceCa.empty()))
        return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The banner's web engine shares its GL contexts; set before the
    // application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qtApp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // From the start: a SIGTERM while the engine starts must not end the
    // client before it has saved its state.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    Options options;
    if (!parseOptions(argc, argv, options))
        return usage();
    const std::string site = options.site;
    // Absolute here: the copy already running, to which a second start
    // hands its files, works in a folder of its own, and the engine seeds
    // only files named by their full paths.
    std::vector<std::string> files;
    for (const std::string& f : options.files)
        files.push_back(plat::Paths::isLink(f) ? f : plat::Paths::absolute(f));
    if (!options.data.empty()) {
        // Relative to where the client was started, as the user typed it.
        std::string data = options.data;
        if (data[0] != '/')
            data = plat::Paths::join(QDir::currentPath().toStdString(), data);
        plat::Paths::setApplicationSupport(data);
    }

    plat::QtRunLoop loop;
    plat::IniSettingsStore store(plat::IniSettingsStore::defaultPath());
    plat::UserDefaults defaults(store);
    plat::SecretCredentialStore credentials;
    plat::PosixSystemFacts facts;
    plat::QtShell shell;
    plat::QtSingleInstance instance("zelvo");
    plat::DBusNotifier notifier("Zelvo");
    auto reachability = std::make_shared<plat::QtReachability>();
    plat::QtClipboard clipboard;
    // A locked or missing keyring is told once, after the main window had
    // its start; nothing waits on the keyring meanwhile.
    credentials.setNoticeHandler([&loop](const std::string& text) {
        loop.after(1.0, [text] { Dialogs::dialogKeyringUnavailable(text); });
    });
    plat::Services& s = plat::services();
    s.runLoop = &loop;
    s.defaults = &defaults;
    s.credentials = &credentials;
    s.facts = &facts;
    s.shell = &shell;
    s.instance = &instance;
    s.notifier = &notifier;
    s.reachability = reachability;
    s.clipboard = &clipboard;

    ui::QtApplication application("");
    ui::setApplication(&application);
    ui::QtAlertPresenter alerts;
    ShellContext& context = shellContext();
    context.alerts = &alerts;
    context.application = &application;
    context.webSiteAddress = site;
    if (!options.banner.empty())
        context.bannerServerAddress = options.banner;
    if (options.port != 0)
        context.localServerPort = options.port;
    context.serviceAddress = options.service;
    context.serviceNamespace = options.serviceNamespace;
    context.serviceCa = options.serviceCa;
    // The application's pages: installed beside the program, else the tree's.
    {
        const std::string installed =
            QCoreApplication::applicationDirPath().toStdString() + "/../share/zelvo/defaultAdBanner.html";
        context.resourcesFolder = QFileInfo::exists(QString::fromStdString(installed))
                                      ? QCoreApplication::applicationDirPath().toStdString() + "/../share/zelvo"
                                      : std::string(ZV_RESOURCES_DIR);
    }
    // The small windows' definitions.
    ui::QtFormFactory::install(&application.images());

    if (!AppDelegate::initialize(files))
        return 0;

    LoginWndController::setWindowFactory([] { return std::unique_ptr<ui::LoginWindow>(new ui::QtLoginWindow()); });
    PackagePasswordWndController::setWindowFactory(
        [] { return std::unique_ptr<ui::PackagePasswordWindow>(new ui::QtPackagePasswordWindow()); });
    ZVCiDesktopEngine engine;
    int status = 0;
    {
        AppDelegate delegate(engine, [] { QCoreApplication::quit(); });
        delegate.applicationWillFinishLaunching();
        // The main window with its lists; it comes to the front once the
        // engine's second start step has run. It goes before the bridge.
        DesktopMainWindow mainWindow(&application.images());
        mainWindow.install(*delegate.bridge());
        // Packages, links and channel items reach the model through these;
        // the composer's, menus' and small windows' hooks are filled by
        // their owners. They go before the main window and the bridge.
        DesktopShellWindows shellWindows(*delegate.bridge());
        shellWindows.setExpiredWindowFactory(
            [] { return std::unique_ptr<ui::ExpiredWindow>(new ui::QtExpiredWindow()); });
        // The composer: the lists' forwards open in it, and the windows'
        // composer entry reaches it through DesktopComposer::instance().
        DesktopComposer composer;
        composer.install(*mainWindow.windowBridge());
        shellWindows.hooks().composer = [&composer](const std::vector<std::string>& files) {
            composer.showComposerWithFiles(files);
        };
        shellWindows.hooks().composeLink = [&composer](const std::string& address, const std::string& subject,
                                                       const std::string& message) {
            composer.composeFromLink(address, subject, message);
        };
        shellWindows.hooks().composeChannelLink = [&composer](const std::string& channel, const std::string& token,
                                                              const std::string& title,
                                                              const std::string& description) {
            composer.composeForChannelFromLink(channel, token, title, description);
        };
        // The menus, the status item and the preferences; they go before
        // the main window whose menu bar holds them.
        DesktopMenus menus(mainWindow, *delegate.bridge(), application.images(), store.path(),
                           [&delegate] { delegate.terminate(); });
        shellWindows.hooks().dockIcon = [](bool offline) { DockController::updateDockIconWithOfflineStatus(offline); };
        // The small windows, opened from the lists, the menus and links.
        shellWindows.hooks().sendToWeb = [](const std::string& url) { DesktopSheets::showSendToWeb(url); };
        shellWindows.hooks().interstitialAd = [](ZVTransferState* record) { DesktopSheets::showInterstitialAd(record); };
        shellWindows.hooks().information = [](const std::string& resource, const std::wstring& title) {
            DesktopSheets::showInformation(resource, title);
        };
        shellWindows.hooks().packageInfo = [](ZVTransferState* record) {
            DesktopSheets::showPackageInfoForTransfer(record);
        };
        shellWindows.hooks().proxyPanel = [] { DesktopSheets::showProxyAuthPanel(); };
        menus.setAboutHandler([] { DesktopSheets::showAbout(); });
        menus.setBugReportHandler([](int reportType) { DesktopSheets::showBugReport(reportType); });
        menus.setAddChannelHandler([] { AddRssWndController::instance().showWindow(); });
        // Ctrl+Q, Ctrl+W, Esc and Ctrl+, in every window, not only the main one.
        ui::QtAppShortcuts::Actions keys;
        keys.quit = [&delegate] { delegate.terminate(); };
        keys.preferences = [&menus] { menus.controller().actionShowGeneralPrefs(); };
        keys.mainWindow = [&mainWindow]() -> QWidget* { return mainWindow.qt().widget(); };
        ui::QtAppShortcuts shortcuts(keys);
        AddRssWndController::setShowGeneralPrefs([&menus] { menus.controller().actionShowGeneralPrefs(); });
        if (!files.empty())
            delegate.openFiles(files);

        // A signal asks to quit without the question of the quit menu; one
        // that came while the client started is acted on once the loop runs.
        QTimer signals;
        QObject::connect(&signals, &QTimer::timeout, [&delegate] {
            if (g_signalled)
                delegate.terminateNow();
        });
        signals.start(100);

        status = qtApp.exec();
        // However the loop ended, the engine stops in order.
        if (delegate.bridge() && delegate.bridge()->zvApp())
            delegate.applicationWillTerminate();
        AddRssWndController::setShowGeneralPrefs(nullptr);
    }
    LoginWndController::release();
    PackagePasswordWndController::release();
    DesktopSheets::releaseAll();
    ui::setFormFactory(ui::FormFactory());
    NoticeHandler::reset();
    ui::setApplication(nullptr);
    plat::services() = plat::Services();
    return status;
}
