/*
 * Carries the desktop application from launch to quit. The check in initialize decides whether
 * this copy may run; the launch step then builds the bridge, the link actions and the link
 * handler, each on top of the one before. Quitting goes through terminate, which a question about
 * running transfers may turn back and which is entered again once the user agrees. Incoming
 * arguments are split in openFiles: links go to the handler, paths to the shell's windows.
 */
#include "AppDelegate.h"

#include <memory>

#include "Alert.h"
#include "NotificationCenter.h"
#include "Dialogs.h"
#include "LinkActions.h"
#include "LoginWndController.h"
#include "NoticeHandler.h"
#include "Paths.h"
#include "PreferencesWndController.h"
#include "RunLoop.h"
#include "Services.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "SingleInstance.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "ZelvoLinkHandler.h"
#include "libZelvoController.h"

namespace {

// Set once the user has agreed to quit, so that the second pass through terminate does not ask
// again.
bool g_applicationShouldTerminate = false;

// Changes ASCII letters only, whatever the locale: "ZELVO" becomes "zelvo", and other bytes stay
// as they are.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

bool AppDelegate::initialize(const std::vector<std::string>& arguments)
{
    g_applicationShouldTerminate = false;
    plat::SingleInstance* instance = plat::services().instance;
    // Evaluated left to right: anotherIsRunning is asked only after acquire failed, and a failed
    // acquire with no other copy running still lets this one start.
    if (instance == nullptr || instance->acquire() || !instance->anotherIsRunning())
        return true;
    // The running copy opens what this one was given; nothing more to say.
    if (instance->forward(arguments))
        return false;
    Dialogs::dialogsIsZelvoRunning();
    return false;
}

AppDelegate::AppDelegate(DesktopEngine& engine, std::function<void()> quit)
    : m_engine(engine), m_quit(std::move(quit)), m_terminated(false)
{
}

AppDelegate::~AppDelegate()
{
    // The callback captures this, so it is withdrawn before the members go.
    if (plat::SingleInstance* instance = plat::services().instance)
        instance->onArguments(nullptr);
    if (m_bridge)
        m_bridge->setUrlOpener(nullptr);
    // Reverse of construction: the handler was built on the link actions, and these on the bridge.
    m_links.reset();
    m_linkActions.reset();
    m_bridge.reset();
}


void AppDelegate::applicationWillFinishLaunching()
{
    // The Dock icon belongs to the menus' controller, installed with them.
    PreferencesWndController::registerDefaults();
    // Created before the engine starts, so that it sees the first
    // sign-in's failure.
    LoginWndController::instance();
    NoticeHandler::instance();
    m_bridge.reset(new libZelvoController(m_engine));
    m_linkActions.reset(new LinkActions(*m_bridge));
    m_bridge->setUrlOpener(&m_linkActions->urlOpener());
    m_links.reset(new ZelvoLinkHandler(*m_linkActions));
    m_bridge->setTerminateHandler([this] {
        // Asked from inside the pump (the REST shutdown): the stop runs
        // once the pump's run is over.
        if (plat::RunLoop* loop = plat::services().runLoop)
            loop->postToMain([this] { terminate(); });
    });
    if (plat::SingleInstance* instance = plat::services().instance)
        instance->onArguments([this](const std::vector<std::string>& files) {
            if (files.empty()) {
                applicationShouldHandleReopen();
                return;
            }
            openFiles(files);
        });
}

bool AppDelegate::applicationShouldHandleReopen()
{
    if (m_bridge && m_bridge->lists())
        m_bridge->lists()->bringMainWindowToFront();
    return true;
}

void AppDelegate::terminate()
{
    if (m_terminated)
        return;
    if (applicationShouldTerminate() != TerminateNow)
        return;
    m_terminated = true;
    applicationWillTerminate();
    if (m_quit)
        m_quit();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    plat::UserDefaults* d = plat::services().defaults;
    TransferListsView* lists = m_bridge ? m_bridge->lists() : nullptr;
    // The question needs all of these: no earlier consent, settings with the prompt switched on,
    // and a list view that reports transfers under way. If one is lacking, quitting goes ahead at
    // once.
    if (g_applicationShouldTerminate || !d || !d->boolForKey("kPromptBeforeQuitWithActiveUploads") || !lists ||
        !lists->isTransferring())
        return TerminateNow;
    if (ui::AlertPresenter* alerts = shellContext().alerts) {
        ui::AlertSpec a;
        a.messageText = "Do you really wish to quit?";
        a.informativeText = "Zelvo is actively transfering files. Quitting will suspend these transfers.";
        a.buttons = {"Quit", "Cancel"};
        // The answer goes to the callback and is not returned: this call gives TerminateCancel
        // even when the user picks Quit, and confirmationSheetDidEnd resumes the quit.
        alerts->beginSheet(a, nullptr, [this](int code) { confirmationSheetDidEnd(code); });
    }
    return TerminateCancel;
}

void AppDelegate::confirmationSheetDidEnd(int returnCode)
{
    if (returnCode != ui::AlertFirstButton)
        return;
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->after(0.7, [this] { terminateNow(); });
}

void AppDelegate::terminateNow()
{
    // Must come before terminate, or applicationShouldTerminate would put the question again while
    // transfers run.
    g_applicationShouldTerminate = true;
    terminate();
}

void AppDelegate::applicationWillTerminate()
{
    if (m_bridge && m_bridge->windows())
        m_bridge->windows()->updateDockIconWithOfflineStatus(false);
    // A package fetch still running uses the engine: it ends (and waiting
    // links are dropped) before the engine stops.
    if (m_bridge)
        m_bridge->setUrlOpener(nullptr);
    m_links.reset();
    m_linkActions.reset();
    plat::NotificationCenter::defaultCenter().post(libZelvoController::WillTerminate);
}

bool AppDelegate::isZelvoFile(const std::string& path) { return lower(plat::Paths::extension(path)) == "zelvo"; }

bool AppDelegate::openFiles(const std::vector<std::string>& files)
{
    // Links go to the link receiver, whatever else came with them; a link
    // is never a file for the composer.
    std::vector<std::string> paths;
    for (const std::string& f : files) {
        if (!ZelvoLinkHandler::isLink(f))
            paths.push_back(f);
        else if (m_links)
            m_links->receive(f);   // none once the application is quitting
    }
    return openPaths(paths);
}

bool AppDelegate::openPaths(const std::vector<std::string>& files)
{
    ShellWindows* windows = m_bridge ? m_bridge->windows() : nullptr;
    if (windows == nullptr || files.empty())
        return true;
    // Only a single package opens directly; two .zelvo files go to the composer together. Links
    // were taken out in openFiles, so a package that came with a link still counts as single.
    if (files.size() == 1 && isZelvoFile(files[0]))
        windows->openZelvoFile(files[0], "", "", true, false, "", nullptr, nullptr);
    else
        windows->showComposerWithFiles(files);
    return true;
}
