// The small windows over fake window definitions: information, send to
// web, add channel, log levels, proxy sign-in, about and bug report. Each
// small window's controller goes when its window closes.

#include <gtest/gtest.h>

#include <fstream>

#include "AboutWndController.h"
#include "AddRssWndController.h"
#include "BugReportWndController.h"
#include "DesktopSheets.h"
#include "FakeForm.h"
#include "HtmlInfoWndController.h"
#include "KeyChain.h"
#include "LogLevelWndController.h"
#include "MainWndController.h"
#include "ProxyAuthPanelController.h"
#include "SendToWebWndController.h"
#include "UserDefaults.h"
#include "Windows/WindowsFixture.h"
#include "ZVResult.h"
#include "Windows/ChannelFacade.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

class SmallWindowsTest : public zvtest::WindowsFixture {
protected:
    // The base fixture is set up first; only then is the resources folder pointed at root and a
    // page put there for the information window. The stream is a temporary, so the file is written
    // and closed by the end of that statement.
    void SetUp() override
    {
        WindowsFixture::SetUp();
        shellContext().resourcesFolder = root;
        std::ofstream(root + "/Package_unavailable.html") << "<h1>Unavailable</h1>";
    }
    void TearDown() override
    {
        // The windows go first, while the fixture they work with still stands.
        DesktopSheets::releaseAll();
        // These hooks are static and outlive a test, while the functions the tests install refer
        // to local variables. Left in place, they would reach into variables that no longer exist.
        LogLevelWndController::setApply(LogLevelWndController::Apply());
        BugReportWndController::setPost(BugReportWndController::Post());
        AddRssWndController::setShowGeneralPrefs(nullptr);
        // Closing a window leaves work posted to the loop, such as letting go of the form. It has
        // to run before the base fixture is torn down.
        loop.runPosted();
        WindowsFixture::TearDown();
    }
    // The newest form loaded under that name. It must still exist: last() gives null once the form
    // is gone, and this dereferences it without a check.
    ui::FakeForm& form(const char* d) { return *forms.last(d); }
    // Despite its name, kAge receives a year of birth. With the year set to 2026, 2020 makes a
    // user of about 6 and 1980 one of about 46.
    void demographics(long long born)
    {
        defaults->setValue("kAge", plat::SettingValue::integer(born));
        defaults->setValue("kSex", plat::SettingValue::text("f"));
        defaults->setValue("kCountry", plat::SettingValue::text("NZ"));
    }

    ui::FakeFormFactory forms;
};

TEST_F(SmallWindowsTest, InformationShowsTheNamedPageTitledAndGoesOnOK)
{
    // The page is named without its extension; the window finds Package_unavailable.html in the
    // resources folder.
    DesktopSheets::showInformation("Package_unavailable", L"No such package");
    ui::FakeForm& f = form("HtmlInfoWnd");
    EXPECT_EQ("<h1>Unavailable</h1>", f.c("_htmlWnd").html);
    EXPECT_EQ(root, f.c("_htmlWnd").baseFolder);
    EXPECT_EQ("No such package", f.title());
    EXPECT_TRUE(f.whiteRounded);
    EXPECT_TRUE(f.visible());
    f.click("_okButton");
    // Closing happens in two steps. The controller is no longer the existing one as soon as OK is
    // clicked, but the form goes only when the loop runs its posted work, so f must not be used
    // after that.
    EXPECT_EQ(nullptr, HtmlInfoWndController::existing());
    loop.runPosted();
    EXPECT_EQ(nullptr, forms.last("HtmlInfoWnd"));

    // A missing page, or a name that leaves the resources, shows a short
    // note instead of anything of the disk.
    std::ofstream(home + "/secret.html") << "secret";
    // A page that does not exist, a path that climbs out of the folder, and an absolute path. All
    // three must end in the same note.
    for (const char* name : {"Nowhere", "../home/secret", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        DesktopSheets::showInformation(name, L"Error");
        EXPECT_NE(std::string::npos, form("HtmlInfoWnd").c("_htmlWnd").html.find("could not show"));
        // Closed by the window's own close button this time, not by OK. The posted work runs
        // before the next name, so each round gets a new window.
        form("HtmlInfoWnd").userCloses();
        loop.runPosted();
    }
}

TEST_F(SmallWindowsTest, SendToWebLoadsWebPagesOnlyAndSavesNoDownload)
{
    DesktopSheets::showSendToWeb("https://web.zelvo.test/send?action=html&id=PKG");
    ui::FakeForm& f = form("SendToWebWnd");
    ui::FakeWebView& web = f.web("_web");
    EXPECT_EQ(std::vector<std::string>{"https://web.zelvo.test/send?action=html&id=PKG"}, web.loaded);
    EXPECT_TRUE(f.whiteRounded);
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {{"https://web.zelvo.test/next", true},  {"HTTP://web.zelvo.test/", true},
                 {"file:///etc/passwd", false},          {"javascript:alert(1)", false},
                 {"zelvo:download?http://x.test/a", false}, {"http:///nohost", false},
                 {"ftp://files.zelvo.test/a", false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, web.allows(c.url, true)) << c.url;
    // A new window goes to the browser, web pages only.
    web.newWindow("https://www.example.test/more");
    web.newWindow("file:///etc/passwd");
    // Only one address was opened, so the file address was dropped and not handed on to the shell.
    EXPECT_EQ(std::vector<std::string>{"url:https://www.example.test/more"}, shell.opened);
    // A download is never saved or opened.
    web.download("https://web.zelvo.test/pkg.zelvo", "application/x-zelvo", true);
    // The offered package reached neither the bridge nor the user: no call and no alert.
    EXPECT_TRUE(bridge.calls.empty());
    EXPECT_TRUE(alerts.shown.empty());

    f.click("_okButton");
    EXPECT_EQ(nullptr, SendToWebWndController::existing());
    loop.runPosted();
    // The next one is a new controller and window; a page that is not a web
    // page is not loaded.
    DesktopSheets::showSendToWeb("file:///etc/passwd");
    // A second load of the definition proves that the first window was not simply shown again.
    EXPECT_EQ(2, forms.loaded["SendToWebWnd"]);
    EXPECT_TRUE(form("SendToWebWnd").web("_web").loaded.empty());
}

TEST_F(SmallWindowsTest, ChannelTestTexts)
{
    // A valid feed without packages still counts as a test that succeeded, and a timeout gets the
    // same words as a failed connection.
    struct Case {
        int result;
        const char* message;
        const char* starts;
    } cases[] = {
        {ZV_RSS_TEST_HAS_ZELVOS, "Channel test succeeded", "Success!\nThis is a valid Channel"},
        {ZV_RSS_TEST_NO_ZELVOS, "Channel test succeeded", "This is a valid RSS feed but it does not"},
        {ZV_RSS_TEST_CONNECT_ERROR, "Channel test failed", "Zelvo could not connect"},
        {ZV_ERR_TIMEOUT, "Channel test failed", "Zelvo could not connect"},
        {ZV_RSS_TEST_PARSE_ERROR, "Channel test failed", "This is not a valid RSS feed."},
    };
    for (const Case& c : cases) {
        const auto text = AddRssWndController::testResultText(c.result);
        EXPECT_EQ(c.message, text.first) << c.result;
        // Position 0 means that the text begins with the expected words. What follows them is left
        // open, so the rest can be reworded without breaking the test.
        EXPECT_EQ(0u, text.second.find(c.starts)) << c.result;
    }
}

TEST_F(SmallWindowsTest, SubscribingChecksTheUserThenAddsTheChannel)
{
    zvtest::ChannelFacade facade;
    // The shared context now points at a local facade that records subscriptions. It is pointed
    // back at the fixture's own one at the end, before the local goes out of scope.
    shellContext().ci = &facade;
    // Three tabs, numbered from 0; the channels are on the last, number 2.
    ui::FakeTabView tabs(3);
    MainWindowParts parts;
    parts.tabs = &tabs;
    MainWndController main;
    main.awakeFromNib(parts);
    int prefs = 0;
    AddRssWndController::setShowGeneralPrefs([&] { ++prefs; });
    int changes = 0;
    // The observer counts into a local variable, so its token is kept and the observer is removed
    // before the test ends.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(AddRssWndController::FeedsChanged,
                                                                        [&](const plat::SettingValue&) { ++changes; });
    const std::string url = "http://feeds.example.test/films.xml";
    // A fixed current year keeps the age check from depending on the day the test is run.
    facts.year = 2026;

    // No demographics: told, sent to the preferences, the window stays.
    AddRssWndController::instance().showWindow();
    form("AddRssWnd").c("_rssUrlField").text = url;
    form("AddRssWnd").click("_subscribeButton");
    EXPECT_EQ(1, prefs);
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("demographic"));
    EXPECT_NE(nullptr, AddRssWndController::existing());
    EXPECT_TRUE(facade.added.empty());

    // Too young: told, and the window closes.
    demographics(2020);
    // This is still the window from the first attempt, with the address already typed in.
    form("AddRssWnd").click("_subscribeButton");
    EXPECT_EQ("You must be 13 or older to subscribe to this channel", alerts.shown.at(1).alert.informativeText);
    EXPECT_EQ(nullptr, AddRssWndController::existing());
    loop.runPosted();
    EXPECT_TRUE(facade.added.empty());

    // Old enough: the keep limit only with its check box, else -1.
    demographics(1980);
    ZVCiFeedRecord feed;
    feed.url = url;
    facade.feedRecords.push_back(feed);
    // With the limit checked, the number 5 from the size field is passed on. Without it, -1 is
    // passed although the field still says 5. The other check box decides between "auto" and
    // "manual".
    struct Case {
        bool autoDownload, limit;
        const char* added;
        const char* options;
    } cases[] = {{true, true, " 5", " auto 5"}, {false, false, " -1", " manual -1"}};
    for (const Case& c : cases) {
        // The facade's lists are emptied so that each round is compared with its own entries only,
        // and the tab is set back to 0 so that finding 2 afterwards shows it was switched in this
        // round.
        facade.feeds.clear();
        facade.added.clear();
        facade.options.clear();
        tabs.selected = 0;
        AddRssWndController::instance().showWindow();
        ui::FakeForm& f = form("AddRssWnd");
        f.c("_rssUrlField").text = url;
        f.c("_automaticDownload").checked = c.autoDownload;
        f.c("_autoDelete").checked = c.limit;
        f.c("_fifoSize").number = 5;
        f.click("_subscribeButton");
        EXPECT_EQ(std::vector<std::string>{url + c.added}, facade.added);
        EXPECT_EQ(std::vector<std::string>{url + c.options}, facade.options);
        EXPECT_EQ(2, tabs.selected);
        EXPECT_EQ(nullptr, AddRssWndController::existing());
        loop.runPosted();
    }
    // One notification for each of the two subscriptions; the two attempts turned away earlier
    // posted none.
    EXPECT_EQ(2, changes);

    // An empty address subscribes to nothing, but shows the channels and closes.
    tabs.selected = 0;
    AddRssWndController::instance().showWindow();
    form("AddRssWnd").click("_subscribeButton");
    EXPECT_EQ(2, tabs.selected);
    // The count stays at two because no channel was added.
    EXPECT_EQ(2, changes);
    EXPECT_EQ(nullptr, AddRssWndController::existing());
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    shellContext().ci = &ci;
}

TEST_F(SmallWindowsTest, AddChannelLinksGoToTheWebSite)
{
    AddRssWndController::instance().showWindow();
    form("AddRssWnd").click("_howLink");
    form("AddRssWnd").click("_podcastLink");
    EXPECT_EQ((std::vector<std::string>{"url:http://www.zelvo.test/link/howzelvoworks_rss",
                                        "url:http://www.zelvo.test/link/podcasts"}),
              shell.opened);
}

TEST_F(SmallWindowsTest, LogLevelsShowTheSettingsAndOKStoresAndAppliesThem)
{
    std::vector<std::string> applied;
    // Joins the five flags into one string, followed by the size, so that a single comparison
    // checks every value and its position.
    LogLevelWndController::setApply([&](long long f, long long d, long long e, long long i, long long w,
                                        long long s) {
        applied.push_back(std::to_string(f) + std::to_string(d) + std::to_string(e) + std::to_string(i) +
                          std::to_string(w) + " " + std::to_string(s));
    });
    // Debug is left unset and must show as unchecked.
    defaults->setValue("kLogInfo", plat::SettingValue::integer(1));
    defaults->setValue("kLogError", plat::SettingValue::integer(1));
    defaults->setValue("kLogSize", plat::SettingValue::integer(2048));
    DesktopSheets::showLogLevels();
    ui::FakeForm& f = form("LogLevels");
    EXPECT_TRUE(f.isChecked("_buttonInfo"));
    EXPECT_FALSE(f.isChecked("_buttonDebug"));
    EXPECT_EQ(2048, f.number("_fieldSize"));
    f.c("_buttonDebug").checked = true;
    f.c("_buttonInfo").checked = false;
    // Cancel changes nothing.
    f.click("_cancelButton");
    // Lets the cancelled window go before the next is opened, so that the second one reads the
    // stored settings afresh.
    loop.runPosted();
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(0, defaults->integerForKey("kLogDebug"));

    DesktopSheets::showLogLevels();
    ui::FakeForm& g = form("LogLevels");
    g.c("_buttonDebug").checked = true;
    g.c("_buttonFlush").checked = true;
    g.c("_fieldSize").number = 512;
    g.click("_okButton");
    // flush, debug, error, info, warn and the size, in that order.
    EXPECT_EQ(std::vector<std::string>{"11110 512"}, applied);
    EXPECT_EQ(1, defaults->integerForKey("kLogDebug"));
    EXPECT_EQ(1, defaults->integerForKey("kLogFlush"));
    EXPECT_EQ(512, defaults->integerForKey("kLogSize"));
    EXPECT_EQ(nullptr, LogLevelWndController::existing());
}

TEST_F(SmallWindowsTest, ProxySheetKeepsThePasswordInTheCredentialStoreOnly)
{
    // The panel is shared and keeps its form: f is used again after the sheet has been closed and
    // reopened.
    ProxyAuthPanelController& panel = ProxyAuthPanelController::shared();
    panel.showSheet();
    ui::FakeForm& f = form("ProxyAuthPanel");
    EXPECT_TRUE(f.sheet);
    EXPECT_FALSE(f.isEnabled("_authenticateButton"));
    // Enabled exactly while both fields hold text.
    struct Step {
        const char* user;
        const char* password;
        bool enabled;
    } steps[] = {{"ann", "", false}, {"", "s3cret", false}, {"ann", "s3cret", true}};
    for (const Step& s : steps) {
        f.c("userName").text = s.user;
        f.c("userPassword").text = s.password;
        // The click tells the panel that a field was edited, so that it looks at both fields
        // again. Setting the text on the fake field alone does not tell it.
        f.click(s.password[0] ? "userPassword" : "userName");
        EXPECT_EQ(s.enabled, f.isEnabled("_authenticateButton")) << s.user << "/" << s.password;
    }
    f.click("_authenticateButton");
    EXPECT_FALSE(f.sheet);
    // The sheet ends with code 1 for signing in and 0 for Cancel.
    EXPECT_EQ(1, f.sheetCode);
    EXPECT_EQ("ann", defaults->stringForKey("kProxyUsername"));
    EXPECT_TRUE(defaults->boolForKey("kProxyAuthReq"));
    std::string password;
    // The password is found by the service name together with the user name, so the cancelled
    // entry for "bob" further down can be looked up separately.
    EXPECT_TRUE(KeyChain::getPasswordFromKeychainForService("kProxyPwd", "ann", password));
    EXPECT_EQ("s3cret", password);
    // Goes through every stored setting, not only the proxy ones, so the password cannot have
    // ended up under some other key.
    for (const std::string& key : store.keys())
        EXPECT_EQ(std::string::npos, store.get(key).toText().find("s3cret")) << key;
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Restart Needed.", alerts.shown[0].alert.messageText);

    // Shown again it starts empty; Cancel stores nothing.
    panel.showSheet();
    EXPECT_EQ("", f.text("userPassword"));
    f.c("userName").text = "bob";
    f.c("userPassword").text = "other";
    f.click("_cancelButton");
    EXPECT_EQ(0, f.sheetCode);
    EXPECT_EQ("ann", defaults->stringForKey("kProxyUsername"));
    EXPECT_FALSE(KeyChain::getPasswordFromKeychainForService("kProxyPwd", "bob", password));
    // Still the one alert from the first time: a cancelled sheet does not ask for a restart.
    EXPECT_EQ(1u, alerts.shown.size());
}

TEST_F(SmallWindowsTest, CreditsScrollOnlyWhileTheAboutWindowShows)
{
    std::ofstream(root + "/about.html") << "<p>About Zelvo</p>";
    std::ofstream(root + "/credits.html") << "<p>Credits</p>";
    ci.subscriptionParams["productName"] = "Zelvo Plus";
    // The window's definition: credits 240 points tall in a view of 100.
    ui::FakeForm* shown = nullptr;
    // Replaces the usual factory because the heights must be in place before the controller
    // receives the form. The controller owns the form; shown is only a plain pointer to it, valid
    // for as long as the controller keeps it.
    ui::setFormFactory([&](const std::string& d) {
        std::unique_ptr<ui::FakeForm> f(new ui::FakeForm(d));
        f->c("_scrollingTextView").contentHeight = 240;
        f->c("_scrollingTextView").visibleHeight = 100;
        shown = f.get();
        return std::unique_ptr<ui::Form>(std::move(f));
    });
    AboutWndController& about = AboutWndController::shared();
    about.showWindow();
    ASSERT_NE(nullptr, shown);
    ui::FakeForm& f = *shown;
    EXPECT_EQ("Zelvo Plus Version 2.5.1.4", f.text("_versionField"));
    EXPECT_EQ(0u, f.text("_buildVersionDateField").find("Build (2.5.1.4 "));
    EXPECT_EQ("<p>About Zelvo</p>", f.c("_aboutView").html);
    EXPECT_EQ(0u, f.c("_scrollingTextView").html.find("<p>Credits</p><br>"));
    // The distance that can be scrolled is the content less the view: 240 - 100 = 140.
    EXPECT_EQ(140, about.maxScroll());
    EXPECT_TRUE(about.scrolling());

    // A point every 0.05 s.
    loop.advance(0.5 + 0.01);
    // Half a second holds ten steps of 0.05 s. The extra 0.01 s keeps the tenth step from being
    // missed through rounding, yet is too short for an eleventh.
    EXPECT_FLOAT_EQ(10, about.scrollLocation());
    EXPECT_DOUBLE_EQ(10, f.c("_scrollingTextView").scroll);
    // Shift scrolls backwards and wraps to the end.
    f.flags(true);
    // Ten steps back lead from 10 to exactly 0. Only the step after that wraps round to 140.
    for (int i = 0; i < 10; ++i)
        about.scrollTimer();
    EXPECT_FLOAT_EQ(0, about.scrollLocation());
    about.scrollTimer();
    EXPECT_FLOAT_EQ(140, about.scrollLocation());
    EXPECT_DOUBLE_EQ(140, f.c("_scrollingTextView").scroll);
    f.flags(false);

    // Past the end: from the credits back to the about tab, at the top.
    f.c("_tabView").selectedItem = 1;
    // The position is 140, the end, and Shift is released, so one step forward goes past it.
    about.scrollTimer();
    EXPECT_EQ(0, f.selectedItem("_tabView"));
    EXPECT_FLOAT_EQ(0, about.scrollLocation());
    // The segment toggles the tabs.
    f.click("mCreditsButton");
    EXPECT_EQ(1, f.selectedItem("_tabView"));

    // Closed, the credits stand still; shown again they go on.
    f.userCloses();
    EXPECT_FALSE(about.scrolling());
    // The position is remembered, not assumed to be 0, so the checks below compare only what
    // happened since the window closed.
    const float at = about.scrollLocation();
    loop.advance(2);
    EXPECT_FLOAT_EQ(at, about.scrollLocation());
    about.showWindow();
    EXPECT_TRUE(about.scrolling());
    EXPECT_TRUE(f.visible());
    loop.advance(0.05 + 0.01);
    // Just one step after showing the window again: the two seconds spent closed are not made up
    // for.
    EXPECT_FLOAT_EQ(at + 1, about.scrollLocation());
}

TEST_F(SmallWindowsTest, BugReportHandsTheFormToTheBridgeOrKeepsIt)
{
    struct Sent {
        std::string summary, description;
        unsigned category;
        bool sysInfo;
    };
    std::vector<Sent> sent;
    bool accepted = true;
    // Stands in for the real sending: it keeps a copy of what was handed over and answers with
    // accepted, which the test switches from refused to accepted.
    BugReportWndController::setPost([&](const std::string& s, const std::string& d, unsigned c, bool i) {
        sent.push_back(Sent{s, d, c, i});
        return accepted;
    });
    // The feedback entry preselects the second category.
    DesktopSheets::showBugReport(1);
    ui::FakeForm& f = form("BugReportWnd");
    EXPECT_EQ(1, f.selectedItem("_categoryButton"));
    // What is sent is the tag of the selected item, not its title. Here the tags equal the
    // positions, so selecting item 2 gives category 2.
    f.c("_categoryButton").tags = {0, 1, 2};
    f.c("_titleField").text = "It broke";
    f.c("_descriptionField").text = "Steps";
    f.c("_sysInfoCheck").checked = true;
    f.c("_categoryButton").selectedItem = 2;
    accepted = false;
    f.click("_okButton");
    // Refused: said so, and the text stays to send again.
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_TRUE(f.visible());
    accepted = true;
    // Nothing is typed again before this click, so the second report shows that the refused text
    // was kept.
    f.click("_okButton");
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("It broke", sent[1].summary);
    EXPECT_EQ("Steps", sent[1].description);
    EXPECT_EQ(2u, sent[1].category);
    EXPECT_TRUE(sent[1].sysInfo);
    // Unlike the refusal, an accepted report closes the window.
    EXPECT_EQ(nullptr, BugReportWndController::existing());
    loop.runPosted();

    // A new report starts empty; Cancel sends nothing.
    DesktopSheets::showBugReport(0);
    EXPECT_EQ(0, form("BugReportWnd").selectedItem("_categoryButton"));
    EXPECT_EQ("", form("BugReportWnd").text("_titleField"));
    form("BugReportWnd").click("_cancelButton");
    // The count is still the two from before, so Cancel did not reach the hook.
    EXPECT_EQ(2u, sent.size());
    EXPECT_EQ(nullptr, BugReportWndController::existing());
}

} // namespace ZV_UNIT_ID
