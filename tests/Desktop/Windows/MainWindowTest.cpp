/*
 * Tests the main window's controller with its banner, tabs and toolbar, then the window's hidden
 * keys, its delayed showing and its fade. Most tests call awake(), which hands the fake parts to
 * the controller, and then post notifications or act through a fake part. The results are read
 * from the fakes: pages loaded, addresses opened, bridge calls and the window's frame. Time passes
 * only when a test advances the fake loop.
 */
#include <gtest/gtest.h>

#include "MainWindow.h"
#include "MainWndController.h"
#include "Widgets.h"
#include "Windows/WindowsFixture.h"
#include "ZVWindow.h"

namespace ZV_UNIT_ID {

class MainWindowTest : public zvtest::WindowsFixture {
protected:
    MainWindowTest() : tabs(3) {}
    void SetUp() override
    {
        WindowsFixture::SetUp();
        // Both addresses have to be set before awake(), which loads the offline page at once.
        shellContext().resourcesFolder = "/opt/zelvo/resources";
        shellContext().bannerServerAddress = "http://ads.zelvo.test";
        parts.window = &window;
        parts.tabs = &tabs;
        parts.toolbar = &toolbar;
        parts.receiverControls = &receiverControls;
        parts.senderControls = &senderControls;
        parts.rssControls = &rssControls;
        parts.banner = &banner;
        parts.logo = &logo;
        // The window counts as shown from the start, because a hidden one blocks the usual banner
        // pages.
        window.visible = true;
    }
    // Not part of SetUp(), so that a test can first check the state before waking or store a frame
    // to be restored.
    void awake() { controller.awakeFromNib(parts); }

    const std::string offline = "file:///opt/zelvo/resources/defaultAdBanner.html";
    // Expected address when the service has given no level: the server set above, with level 0.
    const std::string defaultBanner = "http://ads.zelvo.test/banner/?build=MG2.5.1.4&adlevel=0";
    ui::FakeWindow window;
    ui::FakeTabView tabs;
    ui::FakeToolbar toolbar;
    ui::FakeWidget receiverControls, senderControls, rssControls;
    ui::FakeWebView banner;
    ui::FakeImageView logo;
    MainWindowParts parts;
    MainWndController controller;
};

TEST_F(MainWindowTest, TheBannerGoesFromTheOfflinePageToTheEditionsBannerAndBack)
{
    EXPECT_EQ(nullptr, MainWndController::instance());
    awake();
    EXPECT_EQ(&controller, MainWndController::instance());
    EXPECT_EQ(std::vector<std::string>{offline}, banner.loaded);
    EXPECT_FALSE(controller.sendNewEnabled());

    post("ZVLoginComplete");
    EXPECT_EQ((std::vector<std::string>{offline, defaultBanner}), banner.loaded);
    EXPECT_EQ("logo_free.png", logo.name);
    EXPECT_TRUE(controller.sendNewEnabled());
    // The same edition again reloads the page in place.
    post("ZVLoginComplete");
    EXPECT_EQ(2u, banner.loaded.size());
    // Two loads and one reload: an address equal to the one shown is not loaded anew.
    EXPECT_EQ(1, banner.reloads);

    // The service's level goes into the query, encoded.
    ci.subscriptionParams["brandLevel"] = "2";
    controller.refreshAdBanner();
    EXPECT_EQ("http://ads.zelvo.test/banner/?build=MG2.5.1.4&adlevel=2", banner.loaded.back());
    // The characters &, =, < and > have to be encoded, or the value would add a parameter x of its
    // own to the query.
    ci.subscriptionParams["brandLevel"] = "1&x=<y>";
    controller.refreshAdBanner();
    EXPECT_EQ("http://ads.zelvo.test/banner/?build=MG2.5.1.4&adlevel=1%26x%3D%3Cy%3E", banner.loaded.back());

    // A transfer's own banner is loaded as it stands, and goes with it.
    controller.setBannerUrl("http://ads.zelvo.test/special?id=7");
    controller.refreshAdBanner();
    EXPECT_EQ("http://ads.zelvo.test/special?id=7", banner.loaded.back());
    controller.setBannerUrl("");
    ci.subscriptionParams.clear();
    controller.refreshAdBanner();
    EXPECT_EQ(defaultBanner, banner.loaded.back());

    // A load that fails with a code of 400 or more shows the offline page;
    // a load stopped before its end leaves the view as it is.
    const std::size_t loads = banner.loaded.size();
    // The arguments are success and code. Code 0 stands for the stopped load and changes nothing,
    // while 503 and, further down, -1 bring the offline page.
    banner.finish(false, 0);
    EXPECT_EQ(loads, banner.loaded.size());
    banner.finish(true, 200);
    EXPECT_EQ(loads, banner.loaded.size());
    banner.finish(false, 503);
    EXPECT_EQ(offline, banner.loaded.back());
    controller.loadOfflineAdBanner();
    EXPECT_EQ(offline, banner.loaded.back());
    // A banner server that never answered (its host unknown): the offline
    // page, not the engine's error page; the offline page failing so is
    // not loaded again and again.
    controller.setBannerUrl("http://ads.zelvo.test/special?id=8");
    controller.refreshAdBanner();
    ASSERT_EQ("http://ads.zelvo.test/special?id=8", banner.loaded.back());
    banner.finish(false, -1);
    EXPECT_EQ(offline, banner.loaded.back());
    const std::size_t offlineLoads = banner.loaded.size();
    // The page that fails now is the offline page itself. Loading it again would fail again and go
    // on without end.
    banner.finish(false, -1);
    EXPECT_EQ(offlineLoads, banner.loaded.size());
    controller.setBannerUrl("");

    post("ZVLoggedOut");
    EXPECT_FALSE(controller.sendNewEnabled());
    // Signing in again enables the button first, so that the failed sign-in has something to turn
    // off.
    post("ZVLoginComplete");
    plat::NotificationCenter::defaultCenter().post("ZVLoginFailed", plat::SettingValue::integer(-5));
    EXPECT_FALSE(controller.sendNewEnabled());
}

TEST_F(MainWindowTest, TheBannerLoadsOnlyWebPagesAndNothingWhileTheWindowIsHidden)
{
    awake();
    // The scheme is compared without regard to case, and other schemes are refused even in a
    // visible window. While it is hidden, only a page with the offline page's name passes, and as
    // a file only from the resources folder: the one in /tmp is refused.
    const struct {
        const char* url;
        bool visible, allowed;
    } cases[] = {
        {"http://ads.zelvo.test/banner/?x=1", true, true},
        {"https://ads.zelvo.test/next", true, true},
        {"HTTPS://ads.zelvo.test/next", true, true},
        {"file:///etc/passwd", true, false},
        {"javascript:alert(1)", true, false},
        {"zelvo:download?http://x.test/a.zelvo", true, false},
        {"http://ads.zelvo.test/banner/?x=1", false, false},
        {"file:///opt/zelvo/resources/defaultAdBanner.html", false, true},
        {"http://ads.zelvo.test/defaultAdBanner.html", false, true},
        {"file:///tmp/defaultAdBanner.html", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.visible ? " shown" : " hidden"));
        window.visible = c.visible;
        EXPECT_EQ(c.allowed, banner.allows(c.url, true));
    }

    // A page's new window goes to the browser, and only a web page does.
    banner.newWindow("http://www.zelvo.test/offer");
    banner.newWindow("file:///etc/passwd");
    EXPECT_EQ(std::vector<std::string>{"url:http://www.zelvo.test/offer"}, shell.opened);
}

// Three conditions come before the question: a user's click, the package type and a web address.
// The first three downloads each miss one of them and are dropped without an alert.
TEST_F(MainWindowTest, APackageFromTheBannerOpensOnlyAfterAClickAndAConfirmation)
{
    awake();
    const std::string pkg = "http://ads.zelvo.test/p/offer.zelvo";
    banner.download(pkg, "application/x-zelvo", false);   // a page that started it itself
    banner.download(pkg, "application/octet-stream", true);
    banner.download("file:///tmp/a.zelvo", "application/x-zelvo", true);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(bridge.calls.empty());

    alerts.answers.push_back(1001);   // Later
    // The type is matched without regard to case, so the alert appears here too. Only the answer
    // 1000 opens the package.
    banner.download(pkg, "Application/X-Zelvo", true);
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_TRUE(bridge.calls.empty());
    alerts.answers.push_back(1000);
    banner.download(pkg, "application/x-zelvo", true);
    EXPECT_EQ(std::vector<std::string>{"openZelvoFromURL " + pkg}, bridge.calls);
}

// Checks that one control group is shown at a time, and what the toolbar items do.
TEST_F(MainWindowTest, TabsShowTheirControlGroupAndTheToolbarItsThreeItems)
{
    awake();
    EXPECT_FALSE(receiverControls.hidden);
    EXPECT_TRUE(senderControls.hidden);
    controller.showRss();
    EXPECT_TRUE(receiverControls.hidden);
    EXPECT_TRUE(senderControls.hidden);
    EXPECT_FALSE(rssControls.hidden);
    controller.showSending();
    EXPECT_EQ(1, controller.mainTabView()->selectedTab());
    EXPECT_FALSE(senderControls.hidden);
    EXPECT_TRUE(rssControls.hidden);
    controller.showReceiving();
    EXPECT_FALSE(receiverControls.hidden);

    EXPECT_EQ((std::vector<std::string>{"sendnew", "betafeedback", "help"}), toolbar.order);
    EXPECT_EQ("Send New", toolbar.items["sendnew"].label);
    // The default list has a flexible space after the first item, which is not among the three
    // items filled in above.
    EXPECT_EQ((std::vector<std::string>{"sendnew", "NSToolbarFlexibleSpaceItem", "betafeedback", "help"}),
              MainWndController::toolbarDefaultItemIdentifiers());
    EXPECT_EQ(5u, MainWndController::toolbarAllowedItemIdentifiers().size());
    const MainWndController::ToolbarItem fb = MainWndController::itemForItemIdentifier("betafeedback");
    EXPECT_EQ("click to send feedback", fb.toolTip);
    EXPECT_EQ(90, fb.width);
    // An unknown identifier gives a disabled item without a label, not an error.
    const MainWndController::ToolbarItem other = MainWndController::itemForItemIdentifier("print");
    EXPECT_FALSE(other.enabled);
    EXPECT_EQ("", other.label);

    toolbar.click("sendnew");   // disabled until signed in
    toolbar.click("help");
    toolbar.click("betafeedback");
    post("ZVLoginComplete");
    toolbar.click("sendnew");
    // The first click on sendnew left no trace, so the composer comes last, after the sign-in.
    EXPECT_EQ((std::vector<std::string>{"showHelp", "showFeedback", "showComposer"}), bridge.calls);
}

TEST_F(MainWindowTest, TheFrameIsRestoredAtLoadAndSavedAtTermination)
{
    // Stored before awake(), since the frame is read only there.
    defaults->setValue("kMainWnd", plat::SettingValue::text(ui::Window::frameToText(ui::Rect(10, 20, 900, 700))));
    awake();
    EXPECT_EQ(ui::Rect(10, 20, 900, 700), window.rect);
    // Moving the window saves nothing by itself. The new frame is written when the termination is
    // announced.
    window.rect = ui::Rect(30, 40, 1000, 800);
    post(ui::Application::WillTerminate);
    ui::Rect saved;
    ASSERT_TRUE(ui::Window::frameFromText(defaults->stringForKey("kMainWnd"), saved));
    EXPECT_EQ(window.rect, saved);
}

TEST_F(MainWindowTest, HiddenKeysAndTheGateBeforeTheEngineStarted)
{
    MainWindow main(window);
    // The local server's page is on the port this client serves.
    shellContext().localServerPort = 61234;
    // Both modifiers and one of four characters are needed. The effect is null for a key passed
    // on, "file" for the log file, an address after "url:", or otherwise the name of a bridge
    // call.
    const struct {
        bool control, shift;
        std::string chars;
        bool taken;
        const char* effect;
    } keys[] = {
        {true, true, "\x0c", true, "showLogLevelWindow"},
        {true, true, "\x0b", true, "file"},
        {true, true, "\x0a", true, "showSignInWindow"},
        {true, true, "\x13", true, "url:http://localhost:61234"},
        {true, false, "\x0c", false, nullptr},
        {true, true, "\x01", false, nullptr},
        {false, true, "\x0c", false, nullptr},
        {true, true, "", false, nullptr},
    };
    for (const auto& k : keys) {
        // Traced as a number because the characters cannot be printed, with 0 in place of a
        // missing one.
        SCOPED_TRACE(int(k.chars.empty() ? 0 : k.chars[0]));
        bridge.calls.clear();
        shell.opened.clear();
        EXPECT_EQ(k.taken, main.keyDown(k.control, k.shift, k.chars));
        if (!k.effect) {
            EXPECT_TRUE(bridge.calls.empty());
            EXPECT_TRUE(shell.opened.empty());
        } else if (std::string(k.effect) == "file") {
            EXPECT_EQ(std::vector<std::string>{"file:" + MainWindow::logFilePath()}, shell.opened);
        } else if (std::string(k.effect).compare(0, 4, "url:") == 0) {
            EXPECT_EQ(std::vector<std::string>{k.effect}, shell.opened);
        } else {
            EXPECT_EQ(std::vector<std::string>{k.effect}, bridge.calls);
        }
    }
    EXPECT_NE(std::string::npos, MainWindow::logFilePath().find("/dat/zelvo.log"));

    window.visible = false;
    bridge.okToShow = false;
    // The refused call leaves a flag in the bridge that the window is wanted, and the second call
    // then succeeds.
    EXPECT_FALSE(main.makeKeyAndOrderFront());
    EXPECT_FALSE(window.visible);
    EXPECT_TRUE(bridge.showMainWindowFlag);
    EXPECT_TRUE(main.makeKeyAndOrderFront());
    EXPECT_TRUE(window.visible);
}

// Follows the fade step by step on the fake loop, down to the close and up again.
TEST_F(MainWindowTest, ClosingFadesOutInTwentyStepsThenCloses)
{
    std::vector<double> applied;
    ZVWindow fading(window, [&](double a) { applied.push_back(a); });
    fading.performClose();
    // The steps come 90 times a second. Stopping at 19.5 intervals lies halfway between two steps,
    // so rounding cannot change the count of 19. Two more intervals pass the twentieth step, and
    // the window closes only then.
    loop.advance(19.5 / 90);
    EXPECT_EQ(19u, applied.size());
    EXPECT_EQ(0, window.closes);
    loop.advance(2.0 / 90);
    EXPECT_EQ(20u, applied.size());
    EXPECT_NEAR(0.0, applied.back(), 1e-9);
    EXPECT_EQ(1, window.closes);
    // More time must not close the window again, and the timer has to be gone.
    loop.advance(1.0);
    EXPECT_EQ(1, window.closes);
    EXPECT_EQ(0u, loop.pendingTimers());

    fading.fadeIn();
    loop.advance(1.0);
    EXPECT_NEAR(1.0, fading.alphaValue(), 1e-9);
    // Twenty steps out and twenty in make forty.
    EXPECT_EQ(40u, applied.size());
    EXPECT_EQ(0u, loop.pendingTimers());
}

} // namespace ZV_UNIT_ID
