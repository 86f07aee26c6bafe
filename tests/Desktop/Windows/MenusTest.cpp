/*
 * Drives the main menu controller with fake menus, a fake pop-up button and a tray icon that
 * records its images, on a run loop whose time the tests advance themselves. SetUp fills the parts
 * with factories that hand each fake to the controller and leave a handle on it in the fixture. A
 * test then calls wake() to build the controller, changes the sign-in, settings or transfer state,
 * and lets the loop run where the change is picked up by a timer. Results are read from the fakes,
 * and quitting is merely counted, so the test process goes on.
 */
#include <gtest/gtest.h>

#include "App/AppFixture.h"
#include "DockController.h"
#include "FakeLoginWindow.h"
#include "FakePreferencesWindow.h"
#include "MainMenuController.h"
#include "MenuWindows.h"
#include "PopUpButton.h"

namespace ZV_UNIT_ID {

// A status item that keeps every image it was given, with the loop's time.
class RecordingTrayIcon : public ui::FakeTrayIcon {
public:
    // The image list is held by reference and belongs to the fixture, so the recorded images can
    // still be read after the controller has dropped its icon.
    RecordingTrayIcon(plat::RunLoop& loop, std::vector<std::pair<double, std::string> >& images)
        : m_loop(loop), m_images(images)
    {
    }
    // The base call keeps the fake's current image right; the recorded time lets a test measure
    // the gap between two frames.
    void setImage(const std::string& n) override
    {
        FakeTrayIcon::setImage(n);
        m_images.push_back(std::make_pair(m_loop.now(), n));
    }

private:
    plat::RunLoop& m_loop;
    std::vector<std::pair<double, std::string> >& m_images;
};

// Writes each call as one line with its type number, so a single comparison checks order and
// arguments together.
class RecordingMenuWindows : public MenuWindows {
public:
    std::vector<std::string> log;
    void showAboutWindow() override { log.push_back("about"); }
    void showBugReport(int type) override { log.push_back("bugReport " + std::to_string(type)); }
    void showComposer(int type) override { log.push_back("composer " + std::to_string(type)); }
};

class MenusTest : public zvtest::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        loop.advance(0.3);
        // Menus are filed under their titles, so a test reaches one as menus["File"]. A second
        // menu with the same title would replace the first here.
        parts.newMenu = [this](const std::string& title) {
            auto m = std::make_shared<ui::FakeMenu>();
            menus[title] = m;
            return m;
        };
        // The dock menu is shared with the fixture, and the same object is later expected as the
        // tray icon's menu.
        parts.dockMenu = dock;
        parts.onlineStatus = &popUp;
        // Ownership goes to the caller while tray keeps a plain pointer for the checks. The host
        // flag is set before the icon is returned, so the controller meets the right value on its
        // first look.
        parts.newStatusItem = [this]() -> std::unique_ptr<ui::TrayIcon> {
            ++created;
            auto* t = new RecordingTrayIcon(loop, images);
            t->available = trayHost;
            tray = t;
            return std::unique_ptr<ui::TrayIcon>(t);
        };
        parts.preferencesFile = home + "/.config/Zelvo/Zelvo.conf";
        parts.quit = [this] { ++quits; };
    }
    void TearDown() override
    {
        // The controller goes first, before the base fixture takes down what it set up.
        menu.reset();
        AppFixture::TearDown();
    }
    // The windows are set before awakeFromNib. Since reset() is given a finished object, a second
    // wake() would build the new controller while the old one still exists; a test that wakes
    // twice therefore empties menu first.
    void wake()
    {
        menu.reset(new MainMenuController());
        menu->setWindows(&menuWindows);
        menu->awakeFromNib(parts);
    }
    // Reports success directly instead of waiting for a reply. The user "pebblyhut" is the guest,
    // whose name also serves as the password.
    void signInAs(const std::string& user)
    {
        app().Login(user, user == "pebblyhut" ? user : "pw", false);
        app().LoginSuccessful(false);
    }
    // An empty menu title means the dock menu. Another title must belong to a menu already
    // created, because the map lookup would otherwise add a null entry. The result points into the
    // menu's own items, and is null if no title matches.
    ui::MenuItem* item(const std::string& menuTitle, const std::string& title)
    {
        std::shared_ptr<ui::FakeMenu> m = menuTitle.empty() ? dock : menus[menuTitle];
        for (ui::MenuItem& i : m->items)
            if (i.title == title)
                return &i;
        return nullptr;
    }

    MainMenuParts parts;
    std::map<std::string, std::shared_ptr<ui::FakeMenu> > menus;
    std::shared_ptr<ui::FakeMenu> dock = std::make_shared<ui::FakeMenu>();
    // Entry 0 signs in or out, 1 stands for offline and 2 for online.
    ui::FakePopUpButton popUp{3};
    // Not owned: it points to the newest icon and may be read only while the controller still
    // holds that icon.
    RecordingTrayIcon* tray = nullptr;
    // Read when an icon is created; for an existing icon a test changes tray->available instead.
    bool trayHost = true;
    int created = 0, quits = 0;
    std::vector<std::pair<double, std::string> > images;
    RecordingMenuWindows menuWindows;
    // Declared last, so it is destroyed before the fakes and lists it refers to.
    std::unique_ptr<MainMenuController> menu;
};

// While a package is being sent the item steps through its four frames,
// one every 0.4 s; within 3 s after sending stops it shows the normal image.
TEST_F(MenusTest, StatusItemAnimatesWhileSending)
{
    wake();
    ASSERT_NE(nullptr, tray);
    EXPECT_TRUE(tray->visible);
    EXPECT_EQ("menubar_normal", tray->image);
    EXPECT_EQ(dock, tray->menu);
    lists.transferring = true;
    // Three seconds cover one full tick, so the change is noticed wherever in the interval it was
    // made.
    loop.advance(3.0);
    EXPECT_TRUE(menu->sending());
    images.clear();
    // Four seconds hold about ten frames of 0.4 s. At most three pass before a frame 1, and five
    // more are compared, so eight are enough.
    loop.advance(4.0);
    // From the first frame 1 on: 1 2 3 4 1, one every 0.4 s.
    std::size_t at = 0;
    // The recording may begin in the middle of a cycle, so the comparison starts at the first
    // frame 1.
    while (at < images.size() && images[at].second != "menubar_upload1")
        ++at;
    // Also fails when frame 1 was not found, since at then equals the size; the indexes below stay
    // in range.
    ASSERT_LE(at + 5, images.size());
    const char* const want[] = {"menubar_upload1", "menubar_upload2", "menubar_upload3", "menubar_upload4",
                                "menubar_upload1"};
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(want[k], images[at + k].second);
        if (k > 0) {
            EXPECT_NEAR(0.4, images[at + k].first - images[at + k - 1].first, 1e-6);
        }
    }

    lists.transferring = false;
    const double stopped = loop.now();
    loop.advance(3.0);
    ASSERT_FALSE(images.empty());
    EXPECT_EQ("menubar_normal", images.back().second);
    EXPECT_LE(images.back().first - stopped, 3.0);
    // Nothing but the normal image after that.
    images.clear();
    // This is three frame intervals, long enough for an animation timer still running to show
    // itself. An empty list passes too.
    loop.advance(1.2);
    for (const auto& i : images)
        EXPECT_EQ("menubar_normal", i.second);
}

// kUseMenuBar off removes the item at the next 3 s tick; on brings it back
// with the normal image. A desktop without a tray host keeps it hidden.
TEST_F(MenusTest, StatusItemFollowsTheSettingAndTheTrayHost)
{
    wake();
    defaults->setValue("kUseMenuBar", plat::SettingValue::flag(false));
    loop.advance(3.0);
    EXPECT_EQ(nullptr, menu->statusItem());
    defaults->setValue("kUseMenuBar", plat::SettingValue::flag(true));
    loop.advance(3.0);
    ASSERT_NE(nullptr, menu->statusItem());
    // One icon came from wake() and one from switching the setting back on: the item is made anew,
    // not shown again.
    EXPECT_EQ(2, created);
    EXPECT_EQ("menubar_normal", tray->image);
    EXPECT_TRUE(tray->visible);

    // The flag is read by the icon factory, so the old controller is dropped and a new one woken
    // for it to count.
    menu.reset();
    trayHost = false;
    wake();
    ASSERT_NE(nullptr, menu->statusItem());
    EXPECT_FALSE(tray->visible);
    // A tray host that starts later shows it at the next tick.
    tray->available = true;
    loop.advance(3.0);
    EXPECT_TRUE(tray->visible);
}

// The enabling rules go by the item's title, in every menu that has it.
TEST_F(MenusTest, MenuEnablingByTitle)
{
    wake();
    struct Case {
        const char* state;
        bool signedIn, allPaused;
        bool send, pause, resume;
    } cases[] = {
        {"signed out", false, false, false, false, false},
        {"signed out, all paused", false, true, false, false, false},
        {"signed in, running", true, false, true, true, false},
        {"signed in, all paused", true, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The cases share one controller, so each sets both the sign-in and the pause state
        // itself.
        if (c.signedIn)
            signInAs("ann@example.test");
        else
            app().Logout(2000);
        ci.paused = c.allPaused;
        EXPECT_EQ(c.send, menu->validateMenuItem("Send New Package"));
        EXPECT_EQ(c.send, menu->validateMenuItem("New Package"));
        // Signed out, both pause and resume are off; signed in, exactly one of them is on,
        // depending on whether everything is paused.
        EXPECT_EQ(c.pause, menu->validateMenuItem("Pause All Transfers"));
        EXPECT_EQ(c.resume, menu->validateMenuItem("Resume All Transfers"));
        EXPECT_TRUE(menu->validateMenuItem("Sent"));
        EXPECT_TRUE(menu->validateMenuItem("Quit Zelvo"));
        // The calls above ask about a title; this one carries the answers over to the menu items,
        // which are checked next.
        menu->validateMenus();
        EXPECT_EQ(c.send, item("File", "Send New Package")->enabled);
        EXPECT_EQ(c.send, item("", "New Package")->enabled);
        EXPECT_EQ(c.pause, item("File", "Pause All Transfers")->enabled);
        EXPECT_EQ(c.resume, item("", "Resume All Transfers")->enabled);
        EXPECT_TRUE(item("Help", "Zelvo Help")->enabled);
    }
}

// The pop-up follows the sign-in: guest and account differ in item 0.
TEST_F(MenusTest, OnlineStatusTitlesForGuestAndAccount)
{
    wake();
    EXPECT_EQ((std::vector<std::string>{"StatusSignIn", "StatusOffline", "StatusAvailable"}), popUp.images);
    // The guest counts as online, yet item 0 still offers to sign in, because no account is in
    // use.
    signInAs("pebblyhut");
    EXPECT_EQ(2, popUp.selected);
    EXPECT_EQ("Premium Sign In", popUp.titles[0]);
    EXPECT_EQ("Online", popUp.titles[2]);
    signInAs("ann@example.test");
    EXPECT_EQ(2, popUp.selected);
    EXPECT_EQ("Premium Sign Out", popUp.titles[0]);
    app().OnLogout();
    EXPECT_EQ(1, popUp.selected);
    EXPECT_EQ("Premium Sign In", popUp.titles[0]);
    // A refused sign-in must undo the online state just reached, with the same result as a logout.
    signInAs("ann@example.test");
    app().OnLoginFailed(ZV_ERR_UNAUTHORIZED);
    EXPECT_EQ(1, popUp.selected);
    EXPECT_EQ("Premium Sign In", popUp.titles[0]);
}

// Signed in with an account, item 0 leaves the user signed in as the guest;
// as the guest it opens the sign-in window.
TEST_F(MenusTest, SignInSignOut)
{
    // Stays null until the controller asks for a sign-in window, which is why the check after the
    // sign-out accepts null as well as a window not shown.
    ui::FakeLoginWindow* w = nullptr;
    LoginWndController::setWindowFactory([&w] {
        w = new ui::FakeLoginWindow();
        return std::unique_ptr<ui::LoginWindow>(w);
    });
    wake();
    signInAs("ann@example.test");
    model().log.clear();
    popUp.choose(0);
    // Leaving the account starts a guest sign-in at once; it remains in progress until success is
    // reported below.
    EXPECT_EQ("pebblyhut", app().GetUserName());
    EXPECT_EQ(ZVApp::ZV_LOGGING_IN, app().GetLoginState());
    app().LoginSuccessful(false);
    EXPECT_TRUE(app().IsGuest());
    EXPECT_TRUE(w == nullptr || w->shown == 0);
    popUp.choose(0);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(1, w->shown);
}

// Walks through the menu commands and compares what reached the window, list and shell fakes. The
// composer call refused while signed out must leave no line in the window log.
TEST_F(MenusTest, CommandsOpenTheirWindowsAndLinks)
{
    wake();
    // Without a signed-in user the composer is refused with an alert.
    alerts.shown.clear();
    dock->choose("Preferences...");
    EXPECT_EQ(nullptr, menu->prefsWndController());   // no window factory: nothing shown
    menu->actionShowComposer();
    ASSERT_EQ(1u, alerts.shown.size());
    signInAs("ann@example.test");
    // The enabling rules are applied again after the sign-in, so the item can be chosen.
    menu->validateMenus();
    EXPECT_TRUE(dock->choose("New Package"));
    menu->actionShowComposerWithType(3);
    EXPECT_TRUE(item("Help", "Report a Bug...") != nullptr);
    menus["Help"]->choose("Report a Bug...");
    menus["Help"]->choose("Send Feedback...");
    menus["Zelvo"]->choose("About Zelvo");
    // A plain new package passes type -1, a bug report 0 and feedback 1.
    EXPECT_EQ((std::vector<std::string>{"composer -1", "composer 3", "bugReport 0", "bugReport 1", "about"}),
              menuWindows.log);

    lists.log.clear();
    menus["Window"]->choose("Sent");
    dock->choose("Show Zelvo");
    // Both commands bring the main window forward, hence two entries.
    EXPECT_EQ(2, std::count(lists.log.begin(), lists.log.end(), std::string("front")));
    menus["Account"]->choose("Proxy Sign In...");
    EXPECT_EQ(1, std::count(windows.log.begin(), windows.log.end(), std::string("proxyPanel")));
    menus["Zelvo"]->choose("Quit Zelvo");
    EXPECT_EQ(1, quits);

    shell.opened.clear();
    const std::pair<const char*, const char*> links[] = {
        {"actionShowUpgradeURL:", "url:http://www.zelvo.test/link/premium"},
        {"actionHelp:", "url:http://www.zelvo.test/link/help_linux"},
        {"actionShowEditInfo:", "url:https://www.zelvo.test/link/my_profile"},
        {"actionShowChannels:", "url:http://www.zelvo.test/link/podcasts"},
        {"actionShowFeature:", "url:http://www.zelvo.test/"},
        {"actionInviteFriends:", "url:http://www.zelvo.test/link/invite"},
    };
    for (const auto& l : links) {
        MainMenuController::Item i;
        i.command = l.first;
        // Stops at a command that is not handled, so back() is not compared with the link of the
        // previous round.
        ASSERT_TRUE(menu->perform(i)) << l.first;
        EXPECT_EQ(l.second, shell.opened.back()) << l.first;
    }
}

// With the latest build the alert shows and no link opens; with a newer
// one "Upgrade" opens the installer's page.
TEST_F(MenusTest, CheckForUpdate)
{
    wake();
    ci.latest = true;
    menus["Zelvo"]->choose("Check for Update...");
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("up to date"));
    EXPECT_TRUE(shell.opened.empty());
    ci.latest = false;
    // The answer 1001 leaves the page closed, and 1000 below opens it.
    alerts.answers = {1001};
    menu->actionCheckForUpdate();
    EXPECT_TRUE(shell.opened.empty());
    alerts.answers = {1000};
    menu->actionCheckForUpdate();
    EXPECT_EQ((std::vector<std::string>{"url:http://www.zelvo.test/link/download_linux"}), shell.opened);
}

// Reset moves the settings file and the engine's data to the trash,
// reverts every setting and ends the process; "Cancel" does nothing.
TEST_F(MenusTest, ResetTrashesSettingsAndDataAndExits)
{
    wake();
    // Stores a value first, so that the check after the reset can see it gone.
    defaults->setValue("kUseMenuBar", plat::SettingValue::flag(false));
    alerts.answers = {1001};
    menu->actionReset();
    EXPECT_TRUE(shell.trashed.empty());
    EXPECT_TRUE(exits.empty());
    alerts.answers = {1000};
    menus["Zelvo"]->choose("Reset Zelvo...");
    EXPECT_EQ((std::vector<std::string>{parts.preferencesFile, home + "/.local/share/Zelvo/dat"}), shell.trashed);
    EXPECT_FALSE(defaults->hasStoredValue("kUseMenuBar"));
    // The exit is recorded with its code, 0, instead of ending the test run.
    EXPECT_EQ((std::vector<int>{0}), exits);
}

TEST_F(MenusTest, DockIconFollowsTheSignIn)
{
    std::vector<std::string> shown;
    // Two updates follow but three names are expected: the first arrives when the sink is set.
    DockController::setIconSink([&](const std::string& n) { shown.push_back(n); });
    DockController::updateDockIconWithOfflineStatus(false);
    DockController::updateDockIconWithOfflineStatus(true);
    // The sink refers to a local list, so it is removed before that list goes out of scope.
    DockController::setIconSink(nullptr);
    EXPECT_EQ((std::vector<std::string>{"ZelvoOff", "Zelvo", "ZelvoOff"}), shown);
}

} // namespace ZV_UNIT_ID
