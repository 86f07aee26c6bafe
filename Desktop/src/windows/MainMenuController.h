#pragma once

// The target of the application's menus: it opens the windows, pauses and
// resumes every transfer, signs the user in and out, resets the client,
// checks for a newer version and opens the product's web pages. It owns the
// status item (a tray icon, animated while packages are being sent; hidden
// where the desktop shows no tray) with its menu and the online-status
// pop-up, whose items follow the sign-in state. One for the run; its timers
// run as long as it does. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Menu.h"
#include "NotificationCenter.h"
#include "PopUpButton.h"
#include "RunLoop.h"

class MenuWindows;
class PreferencesWndController;
class ZVTransferState;

// What the menus' definitions are built into (not owned unless shared).
struct MainMenuParts {
    // A new top-level menu of the application's menu bar with that title.
    std::function<std::shared_ptr<ui::Menu>(const std::string& title)> newMenu;
    // The status item's menu.
    std::shared_ptr<ui::Menu> dockMenu;
    // The online-status pop-up: item 0 sign in or out, 1 offline, 2 online.
    ui::PopUpButton* onlineStatus = nullptr;
    // A new status item; none where the desktop has no tray.
    std::function<std::unique_ptr<ui::TrayIcon>()> newStatusItem;
    // The settings store's file, which the reset moves to the trash.
    std::string preferencesFile;
    // Quits through the application's normal path.
    std::function<void()> quit;
};

class MainMenuController {
public:
    // One item of a menu's definition: the title (the enabling rules and
    // actionShowZelvo go by it), a key equivalent, the command, its tag.
    struct Item {
        std::string title, key, command;
        int tag = 0;
    };
    struct MenuDefinition {
        std::string title;
        std::vector<Item> items;   // an item without a title is a separator
    };

    static const char* const StatusNormalImage;   // "menubar_normal"

    MainMenuController();
    ~MainMenuController();
    MainMenuController(const MainMenuController&) = delete;
    MainMenuController& operator=(const MainMenuController&) = delete;

    // The shared controller: the one that woke up, else one created now.
    static MainMenuController& instance();
    static bool exists();
    // Forgets the created one (the tests' and the launch's end).
    static void release();

    // Builds the menus, observes the sign-in, adds the status item and
    // starts the two timers; registers this controller as the shared one.
    void awakeFromNib(const MainMenuParts& parts);
    void setWindows(MenuWindows* windows) { m_windows = windows; }

    // The definitions of the application's menus and of the status menu.
    static std::vector<MenuDefinition> mainMenuDefinition();
    static std::vector<Item> dockMenuDefinition();
    // Runs a command of the definitions; false for an unknown one.
    bool perform(const Item& item);

    // The status item.
    void addStatusMenu();
    void removeStatusMenu();
    ui::TrayIcon* statusItem() const { return _statusItem.get(); }
    void menuBarTimer();
    void menuBarAnimationTimer();
    int frame() const { return m_frame; }
    bool sending() const { return m_sending; }

    // The enabling rules, by the item's title; and every built item
    // enabled or disabled by them (run before a menu opens).
    bool validateMenuItem(const std::string& title);
    void validateMenus();

    // The online-status pop-up.
    void loggedOut();
    void loginComplete();
    void loginFailed();

    // The commands (sender: the item's title or tag where it matters).
    void actionShowZelvo(const std::string& senderTitle);
    void actionShowAbout();
    void actionShowPrefs();
    void actionShowGeneralPrefs();
    void actionShowComposer();
    void actionShowComposerWithType(int tag);
    void actionShowLogin();
    void actionSignInSignOut();
    void actionSetStatusToOnline();
    void actionSetStatusToOffline();
    void actionPauseAllTransfers();
    void actionResumeAllTransfers();
    void actionShowPackageInfo();
    void showPackageInfoForTransfer(ZVTransferState* record);
    void actionShowProxyAuthPanel();
    void actionShowBugReport();
    void actionShowFeedback();
    void actionCheckForUpdate();
    void actionReset();
    void actionShowUpgradeURL();
    void actionHelp();
    void actionShowEditInfo();
    void actionShowChannels();
    void actionShowFeature();
    void actionInviteFriends();
    void actionQuit();

    PreferencesWndController* prefsWndController() const { return _prefsWndController.get(); }

private:
    void buildMenu(const std::shared_ptr<ui::Menu>& menu, const std::vector<Item>& items);
    static void openWebLink(const std::string& scheme, const std::string& path);
    // Signed in with an account of the user, not the guest's.
    static bool accountSignedIn();

    MainMenuParts m_parts;
    std::unique_ptr<ui::TrayIcon> _statusItem;
    std::shared_ptr<ui::Menu> dockMenu;
    ui::PopUpButton* mOnlineStatusButton = nullptr;
    std::unique_ptr<PreferencesWndController> _prefsWndController;
    MenuWindows* m_windows = nullptr;
    std::vector<std::shared_ptr<ui::Menu> > m_menus;
    // Every built item: its menu, its tag there and its title.
    struct Built {
        std::shared_ptr<ui::Menu> menu;
        int tag;
        std::string title;
    };
    std::vector<Built> m_built;
    int m_nextTag = 1;
    int m_frame = 1;
    bool m_sending = false;
    std::vector<plat::RunLoop::TimerId> m_timers;
    std::vector<plat::NotificationCenter::Token> m_tokens;
    bool m_awake = false;
};
