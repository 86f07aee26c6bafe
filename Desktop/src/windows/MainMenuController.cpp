/*
 * Describes the menu bar and the dock menu as data, builds them through the parts given to
 * awakeFromNib(), and runs their commands. A click passes its item to perform(), which maps the
 * command string to a method, and that method hands the work on, for example to the bridge or the
 * shell. Login notifications and a three-second timer keep the enabled states and the status item
 * current. The shared instance is either one that registered itself in awakeFromNib() or one
 * created on demand, and one mutex guards both pointers.
 */
#include "MainMenuController.h"

#include <cstdio>
#include <mutex>

#include "Dialogs.h"
#include "LoginWndController.h"
#include "MainWndController.h"
#include "MenuWindows.h"
#include "Paths.h"
#include "PreferencesWndController.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "WindowBridge.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "libZelvoController.h"

const char* const MainMenuController::StatusNormalImage = "menubar_normal";

namespace {

std::mutex g_menuLock;
// Not owned: it points at the instance that ran awakeFromNib(). The pointer below owns the
// instance made on demand, and both may refer to the same object.
MainMenuController* g_menuShared = nullptr;
std::unique_ptr<MainMenuController> g_menuCreated;

// Null while there is no bridge, so callers test the result before use.
ZVDesktopApp* menuApp()
{
    libZelvoController* b = libZelvoController::instance();
    return b ? b->zvApp() : nullptr;
}

} // namespace

MainMenuController::MainMenuController() {}

MainMenuController::~MainMenuController()
{
    // Timers, observers and the button's handler all capture this object, so each is withdrawn
    // before the members are destroyed.
    plat::RunLoop* loop = plat::services().runLoop;
    for (plat::RunLoop::TimerId t : m_timers)
        if (loop)
            loop->cancel(t);
    for (plat::NotificationCenter::Token t : m_tokens)
        plat::NotificationCenter::defaultCenter().removeObserver(t);
    if (mOnlineStatusButton)
        mOnlineStatusButton->onChoose(nullptr);
    removeStatusMenu();
    std::lock_guard<std::mutex> lock(g_menuLock);
    // Cleared only when it refers to this object; destroying another instance must not unregister
    // the one in use.
    if (g_menuShared == this)
        g_menuShared = nullptr;
}

MainMenuController& MainMenuController::instance()
{
    std::lock_guard<std::mutex> lock(g_menuLock);
    // A registered controller wins over one made on demand, so callers reach the one whose menus
    // were built.
    if (g_menuShared)
        return *g_menuShared;
    if (!g_menuCreated)
        g_menuCreated.reset(new MainMenuController());
    return *g_menuCreated;
}

bool MainMenuController::exists()
{
    std::lock_guard<std::mutex> lock(g_menuLock);
    return g_menuShared != nullptr || g_menuCreated != nullptr;
}

void MainMenuController::release()
{
    // Declared outside the locked block so that the object dies after the mutex is free. The
    // destructor takes g_menuLock itself, and the mutex is not recursive, so destroying the object
    // under the lock would deadlock. A registered instance that was not created here is left
    // alone.
    std::unique_ptr<MainMenuController> gone;
    {
        std::lock_guard<std::mutex> lock(g_menuLock);
        gone = std::move(g_menuCreated);
    }
}

std::vector<MainMenuController::MenuDefinition> MainMenuController::mainMenuDefinition()
{
    // Each entry holds a title, a shortcut key and a command; an empty entry becomes a separator.
    // Titles are more than display text: validateMenuItem() and actionShowZelvo() compare them, so
    // a changed wording must be changed there too.
    return {
        {"Zelvo",
         {{"About Zelvo", "", "actionShowAbout:"},
          {"Preferences...", ",", "actionShowPrefs:"},
          {"Check for Update...", "", "actionCheckForUpdate:"},
          {},
          {"Reset Zelvo...", "", "actionReset:"},
          {},
          {"Quit Zelvo", "q", "actionQuit:"}}},
        {"File",
         {{"Send New Package", "n", "actionShowComposer:"},
          {"Get Package Info", "i", "actionShowPackageInfo:"},
          {},
          {"Pause All Transfers", "", "actionPauseAllTransfers:"},
          {"Resume All Transfers", "", "actionResumeAllTransfers:"}}},
        {"Account",
         {{"Sign In...", "", "actionShowLogin:"},
          {"Edit My Profile", "", "actionShowEditInfo:"},
          {"Upgrade to Premium", "", "actionShowUpgradeURL:"},
          {"Proxy Sign In...", "", "actionShowProxyAuthPanel:"}}},
        {"Window",
         {{"Zelvo", "1", "actionShowZelvo:"},
          {"Received", "", "actionShowZelvo:"},
          {"Sent", "", "actionShowZelvo:"},
          {"Channels", "", "actionShowZelvo:"}}},
        {"Help",
         {{"Zelvo Help", "?", "actionHelp:"},
          {"Zelvo Features", "", "actionShowFeature:"},
          {"Channel Directory", "", "actionShowChannels:"},
          {"Invite Friends", "", "actionInviteFriends:"},
          {},
          {"Report a Bug...", "", "actionShowBugReport:"},
          {"Send Feedback...", "", "actionShowFeedback:"}}},
    };
}

std::vector<MainMenuController::Item> MainMenuController::dockMenuDefinition()
{
    // Also serves as the status item's menu. "New Package" is the same command as "Send New
    // Package" in the File menu, and validateMenuItem() knows both titles.
    return {{"Show Zelvo", "", "actionShowZelvo:"},
            {"Received", "", "actionShowZelvo:"},
            {"Sent", "", "actionShowZelvo:"},
            {"Channels", "", "actionShowZelvo:"},
            {},
            {"New Package", "", "actionShowComposer:"},
            {"Pause All Transfers", "", "actionPauseAllTransfers:"},
            {"Resume All Transfers", "", "actionResumeAllTransfers:"},
            {},
            {"Preferences...", "", "actionShowPrefs:"},
            {"Quit Zelvo", "", "actionQuit:"}};
}

bool MainMenuController::perform(const Item& item)
{
    typedef void (MainMenuController::*Plain)();
    static const struct {
        const char* command;
        Plain action;
    } plain[] = {
        {"actionShowAbout:", &MainMenuController::actionShowAbout},
        {"actionShowPrefs:", &MainMenuController::actionShowPrefs},
        {"actionShowGeneralPrefs:", &MainMenuController::actionShowGeneralPrefs},
        {"actionShowComposer:", &MainMenuController::actionShowComposer},
        {"actionShowLogin:", &MainMenuController::actionShowLogin},
        {"actionSignInSignOut:", &MainMenuController::actionSignInSignOut},
        {"actionSetStatusToOnline:", &MainMenuController::actionSetStatusToOnline},
        {"actionSetStatusToOffline:", &MainMenuController::actionSetStatusToOffline},
        {"actionPauseAllTransfers:", &MainMenuController::actionPauseAllTransfers},
        {"actionResumeAllTransfers:", &MainMenuController::actionResumeAllTransfers},
        {"actionShowPackageInfo:", &MainMenuController::actionShowPackageInfo},
        {"actionShowProxyAuthPanel:", &MainMenuController::actionShowProxyAuthPanel},
        {"actionShowBugReport:", &MainMenuController::actionShowBugReport},
        {"actionShowFeedback:", &MainMenuController::actionShowFeedback},
        {"actionCheckForUpdate:", &MainMenuController::actionCheckForUpdate},
        {"actionReset:", &MainMenuController::actionReset},
        {"actionShowUpgradeURL:", &MainMenuController::actionShowUpgradeURL},
        {"actionHelp:", &MainMenuController::actionHelp},
        {"actionShowEditInfo:", &MainMenuController::actionShowEditInfo},
        {"actionShowChannels:", &MainMenuController::actionShowChannels},
        {"actionShowFeature:", &MainMenuController::actionShowFeature},
        {"actionInviteFriends:", &MainMenuController::actionInviteFriends},
        {"actionQuit:", &MainMenuController::actionQuit},
    };
    // This command and the next need more than their name: one takes the item's title, the other
    // its tag, so they cannot stand in the table of methods without arguments.
    if (item.command == "actionShowZelvo:") {
        actionShowZelvo(item.title);
        return true;
    }
    if (item.command == "actionShowComposerWithType:") {
        actionShowComposerWithType(item.tag);
        return true;
    }
    // The command must match exactly, including the final colon; an unknown one runs nothing and
    // gives false.
    for (const auto& p : plain)
        if (item.command == p.command) {
            (this->*p.action)();
            return true;
        }
    return false;
}

void MainMenuController::buildMenu(const std::shared_ptr<ui::Menu>& menu, const std::vector<Item>& items)
{
    if (!menu)
        return;
    for (const Item& i : items) {
        // Separators use up no tag and are not remembered for validation.
        if (i.title.empty()) {
            menu->addSeparator();
            continue;
        }
        ui::MenuItem m;
        m.title = i.title;
        m.keyEquivalent = i.key;
        // The counter runs on from menu to menu, so items of different menus get different tags.
        m.tag = m_nextTag++;
        m.enabled = validateMenuItem(i.title);
        // The action needs its own copy, because the item list may be a temporary, as it is for
        // the dock menu, and is gone by the time of a click.
        const Item copy = i;
        m.action = [this, copy] { perform(copy); };
        menu->addItem(m);
        // Remembered so that validateMenus() can find the item again by its menu and tag and judge
        // it by its title.
        m_built.push_back(Built{menu, m.tag, i.title});
    }
}

void MainMenuController::awakeFromNib(const MainMenuParts& parts)
{
    // A second call would add the observers, timers and menu items twice.
    if (m_awake)
        return;
    m_awake = true;
    m_parts = parts;
    {
        std::lock_guard<std::mutex> lock(g_menuLock);
        // From here on instance() returns this object, even if another was created on demand
        // before.
        g_menuShared = this;
    }
    mOnlineStatusButton = parts.onlineStatus;
    // The three positions are fixed: 0 signs in or out, 1 is offline, 2 is online. The handler
    // below and the login notifications rely on the same numbers.
    if (mOnlineStatusButton && mOnlineStatusButton->count() >= 3) {
        mOnlineStatusButton->setItemImage(0, "StatusSignIn");
        mOnlineStatusButton->setItemImage(1, "StatusOffline");
        mOnlineStatusButton->setItemImage(2, "StatusAvailable");
        mOnlineStatusButton->setItemTitle(0, "Premium Sign In");
        mOnlineStatusButton->setItemTitle(1, "Offline");
        mOnlineStatusButton->setItemTitle(2, "Online");
        // Selected before the handler is attached, so setting the starting state cannot trigger a
        // sign-out.
        mOnlineStatusButton->selectItem(1);
        mOnlineStatusButton->onChoose([this](int index) {
            if (index == 0)
                actionSignInSignOut();
            else if (index == 1)
                actionSetStatusToOffline();
            else if (index == 2)
                actionSetStatusToOnline();
        });
    }
    if (parts.newMenu)
        for (const MenuDefinition& d : mainMenuDefinition()) {
            std::shared_ptr<ui::Menu> menu = parts.newMenu(d.title);
            m_menus.push_back(menu);
            buildMenu(menu, d.items);
        }
    dockMenu = parts.dockMenu;
    buildMenu(dockMenu, dockMenuDefinition());

    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    // The tokens are kept because the destructor needs them to remove the observers.
    m_tokens.push_back(c.addObserver(ZVDesktopApp::LoggedOut, [this](const plat::SettingValue&) { loggedOut(); }));
    m_tokens.push_back(c.addObserver(ZVDesktopApp::LoginFailed, [this](const plat::SettingValue&) { loginFailed(); }));
    m_tokens.push_back(
        c.addObserver(ZVDesktopApp::LoginComplete, [this](const plat::SettingValue&) { loginComplete(); }));

    // Must follow the building of the dock menu, which the status item takes as its own.
    addStatusMenu();
    if (plat::RunLoop* loop = plat::services().runLoop) {
        m_timers.push_back(loop->every(3.0, [this] { menuBarTimer(); }));
        m_timers.push_back(loop->every(0.4, [this] { menuBarAnimationTimer(); }));
    }
}

// ---- Status item ----

void MainMenuController::addStatusMenu()
{
    // Does nothing when the item exists, so menuBarTimer() can call it on each tick.
    if (_statusItem || !m_parts.newStatusItem)
        return;
    _statusItem = m_parts.newStatusItem();
    if (!_statusItem)
        return;
    _statusItem->setImage(StatusNormalImage);
    _statusItem->setToolTip("Zelvo");
    _statusItem->setMenu(dockMenu);
    // A desktop without a tray shows none (Xvfb has no tray host).
    _statusItem->setVisible(_statusItem->isAvailable());
}

void MainMenuController::removeStatusMenu()
{
    if (!_statusItem)
        return;
    _statusItem->setVisible(false);
    _statusItem.reset();
}

void MainMenuController::menuBarTimer()
{
    // The setting is read again on each tick, so a change shows within about three seconds.
    // Without user defaults the item is removed.
    plat::UserDefaults* d = plat::services().defaults;
    if (d && d->boolForKey("kUseMenuBar"))
        addStatusMenu();
    else
        removeStatusMenu();
    // A tray host that started after us shows the item from now on.
    if (_statusItem && !_statusItem->isVisible() && _statusItem->isAvailable())
        _statusItem->setVisible(true);
    libZelvoController* b = libZelvoController::instance();
    // Kept for menuBarAnimationTimer(), which runs every 0.4 seconds and then need not ask the
    // lists itself.
    m_sending = b && b->lists() && b->lists()->isTransferring();
    // Puts the plain image back once sending has ended; otherwise the last animation frame would
    // stay.
    if (!m_sending && _statusItem)
        _statusItem->setImage(StatusNormalImage);
    validateMenus();
}

void MainMenuController::menuBarAnimationTimer()
{
    // Cycles through 1 to 4: 1 % 4 + 1 is 2, and 4 % 4 + 1 is 1 again. The count goes on while
    // nothing is sent, so an animation may begin at any frame.
    m_frame = m_frame % 4 + 1;
    if (_statusItem && m_sending) {
        char name[32];
        std::snprintf(name, sizeof(name), "menubar_upload%d", m_frame);
        _statusItem->setImage(name);
    }
}

// ---- Enabling ----

bool MainMenuController::validateMenuItem(const std::string& title)
{
    if (title == "Send New Package" || title == "New Package")
        return libZelvoController::isLoggedIn();
    if (title == "Pause All Transfers" || title == "Resume All Transfers") {
        ZVDesktopApp* app = menuApp();
        libZelvoController* b = libZelvoController::instance();
        ZVCiCalls* ci = b ? b->zvci() : nullptr;
        // Both items stay disabled unless the app is logged in, since only then is the paused
        // state asked for.
        if (!app || !ci || app->GetLoginState() != ZVApp::ZV_LOGGED_IN)
            return false;
        // Exactly one of the two is enabled. With everything paused, Resume gives true == true and
        // Pause gives false == true; otherwise the results swap.
        return (title == "Resume All Transfers") == ci->allTorrentsPaused();
    }
    return true;
}

void MainMenuController::validateMenus()
{
    for (const Built& b : m_built)
        b.menu->setItemEnabled(b.tag, validateMenuItem(b.title));
}

// ---- Online status ----

bool MainMenuController::accountSignedIn()
{
    ZVDesktopApp* app = menuApp();
    // A guest login does not count as signed in here, unlike in the checks that look at the login
    // state alone.
    return app && app->GetLoginState() == ZVApp::ZV_LOGGED_IN && !app->IsGuest();
}

void MainMenuController::loggedOut()
{
    if (mOnlineStatusButton) {
        mOnlineStatusButton->selectItem(1);
        // Undoes the "Premium Sign Out" that loginComplete() may have set.
        mOnlineStatusButton->setItemTitle(0, "Premium Sign In");
        mOnlineStatusButton->setItemTitle(2, "Online");
    }
    validateMenus();
}

void MainMenuController::loginFailed() { loggedOut(); }

void MainMenuController::loginComplete()
{
    if (mOnlineStatusButton) {
        ZVDesktopApp* app = menuApp();
        // With no app to ask, the session is treated as a guest's, so the item offers signing in.
        const bool guest = !app || app->IsGuest();
        mOnlineStatusButton->selectItem(2);
        mOnlineStatusButton->setItemTitle(0, guest ? "Premium Sign In" : "Premium Sign Out");
        mOnlineStatusButton->setItemTitle(2, "Online");
    }
    validateMenus();
}

// ---- Commands ----

void MainMenuController::actionShowZelvo(const std::string& senderTitle)
{
    // The window comes to the front first, then the title picks the list. "Zelvo" and "Show Zelvo"
    // match none of the titles below and leave the current list as it is.
    libZelvoController* b = libZelvoController::instance();
    if (b && b->lists())
        b->lists()->bringMainWindowToFront();
    MainWndController* main = MainWndController::instance();
    if (!main)
        return;
    if (senderTitle == "Sent")
        main->showSending();
    else if (senderTitle == "Received")
        main->showReceiving();
    else if (senderTitle == "Channels")
        main->showRss();
}

void MainMenuController::actionShowAbout()
{
    if (m_windows)
        m_windows->showAboutWindow();
}

// This command and the next share one controller pointer and differ only in the flag.
void MainMenuController::actionShowPrefs() { PreferencesWndController::showWindow(_prefsWndController, false); }

void MainMenuController::actionShowGeneralPrefs() { PreferencesWndController::showWindow(_prefsWndController, true); }

void MainMenuController::actionShowComposer()
{
    // Asked again at the click, because the item's enabled state is only as fresh as the last
    // validateMenus().
    if (!libZelvoController::isLoggedIn()) {
        Dialogs::mustBeOnline();
        return;
    }
    if (m_windows)
        m_windows->showComposer(-1);
}

void MainMenuController::actionShowComposerWithType(int tag)
{
    if (!libZelvoController::isLoggedIn()) {
        Dialogs::mustBeOnline();
        return;
    }
    if (m_windows)
        m_windows->showComposer(tag);
}

void MainMenuController::actionShowLogin()
{
    if (libZelvoController* b = libZelvoController::instance())
        b->signIn();
}

void MainMenuController::actionSignInSignOut()
{
    ZVDesktopApp* app = menuApp();
    // Signing out of an account does not end offline: the app logs out and at once logs in again
    // with the guest word. A guest, or a user who is offline, gets the login window instead.
    if (app && accountSignedIn()) {
        const std::string guest = shellContext().guestWord;
        app->Logout(2000);
        app->Login(guest, guest, false);
        return;
    }
    LoginWndController::instance().showWindow();
}

void MainMenuController::actionSetStatusToOnline()
{
    libZelvoController* b = libZelvoController::instance();
    ZVDesktopApp* app = menuApp();
    // Any login is enough, a guest's included; signIn() is called only when there is none.
    if (b && !(app && app->GetLoginState() == ZVApp::ZV_LOGGED_IN))
        b->signIn();
}

void MainMenuController::actionSetStatusToOffline()
{
    if (libZelvoController* b = libZelvoController::instance())
        b->signOut();
}

void MainMenuController::actionPauseAllTransfers()
{
    if (libZelvoController* b = libZelvoController::instance())
        b->pauseAllTransfers();
    // Refreshed at once, so Pause and Resume trade places without waiting for the next timer tick.
    validateMenus();
}

void MainMenuController::actionResumeAllTransfers()
{
    if (libZelvoController* b = libZelvoController::instance())
        b->resumeAllTransfers();
    validateMenus();
}

void MainMenuController::actionShowPackageInfo()
{
    // The selected row of the list in front; the windows' bridge knows the lists.
    if (WindowBridge* w = windowBridge())
        w->showPackageInfo();
}

void MainMenuController::showPackageInfoForTransfer(ZVTransferState* record)
{
    // Does nothing for a null record, or while the bridge or its windows are absent.
    libZelvoController* b = libZelvoController::instance();
    if (record && b && b->windows())
        b->windows()->showPackageInfoForTransfer(record);
}

void MainMenuController::actionShowProxyAuthPanel()
{
    libZelvoController* b = libZelvoController::instance();
    if (b && b->windows())
        b->windows()->showProxyAuthPanel();
}

void MainMenuController::actionShowBugReport()
{
    // The same window serves both commands: 0 here, 1 for feedback.
    if (m_windows)
        m_windows->showBugReport(0);
}

void MainMenuController::actionShowFeedback()
{
    if (m_windows)
        m_windows->showBugReport(1);
}

void MainMenuController::actionCheckForUpdate()
{
    libZelvoController* b = libZelvoController::instance();
    ZVCiCalls* ci = b ? b->zvci() : nullptr;
    // Without the engine's answer no newer build is assumed. The dialog appears either way, but
    // the download page opens only when it returns 1000 and there is a newer build.
    const bool newer = ci && !ci->isLatestBuild();
    if (Dialogs::checkForUpdate(newer) == 1000 && newer)
        openWebLink("http", "/link/download_linux");
}

void MainMenuController::actionReset()
{
    // Declining leaves before anything is touched.
    if (!Dialogs::dialogsResetZelvo())
        return;
    // The process ends at once, without the normal shutdown: nothing of the
    // engine saves its state again into the folders just moved away.
    if (plat::Shell* shell = plat::services().shell) {
        // The preferences file is moved only when its path was supplied; the data folder is moved
        // whenever there is a shell.
        if (!m_parts.preferencesFile.empty())
            shell->trash(m_parts.preferencesFile);
        shell->trash(plat::Paths::join(plat::Paths::applicationSupport(), "dat"));
    }
    // Comes before the exit because exitProcess() is expected to end the process, so nothing may
    // depend on code after it.
    if (plat::UserDefaults* d = plat::services().defaults)
        d->revertToInitialValues();
    if (shellContext().exitProcess)
        shellContext().exitProcess(0);
}

void MainMenuController::openWebLink(const std::string& scheme, const std::string& path)
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellSiteLink(scheme, path));
}

void MainMenuController::actionShowUpgradeURL() { openWebLink("http", "/link/premium"); }
void MainMenuController::actionHelp() { openWebLink("http", "/link/help_linux"); }
void MainMenuController::actionShowEditInfo() { openWebLink("https", "/link/my_profile"); }
void MainMenuController::actionShowChannels() { openWebLink("http", "/link/podcasts"); }
void MainMenuController::actionShowFeature() { openWebLink("http", "/"); }
void MainMenuController::actionInviteFriends() { openWebLink("http", "/link/invite"); }

void MainMenuController::actionQuit()
{
    // Quitting is left to the function supplied with the parts; when none was given the command
    // has no effect.
    if (m_parts.quit)
        m_parts.quit();
}
