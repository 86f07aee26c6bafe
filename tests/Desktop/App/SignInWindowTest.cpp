// The sign-in window's controller over a window of the fakes: what it shows
// (never the guest word), the sign-in it queues, the account stored only
// once the sign-in succeeded, the failure's sheet, Cancel as guest, and the
// web links.

#include "AppFixture.h"
#include "FakeLoginWindow.h"
#include "KeyChain.h"
#include "NotificationCenter.h"
#include "ZVCoreMsg.h"

namespace ZV_UNIT_ID {

using zvtest::AppFixture;

class SignInWindow : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        LoginWndController::setWindowFactory([this] {
            auto w = std::unique_ptr<ui::FakeLoginWindow>(new ui::FakeLoginWindow());
            window = w.get();
            ++windowsMade;
            return std::unique_ptr<ui::LoginWindow>(std::move(w));
        });
    }
    void answerLogin(ZVResult r)
    {
        model().post(ZVCoreMsg_createLoginResult(reinterpret_cast<void*>(ZVApp::LOGIN_COOKIE), r, nullptr, true));
        loop.advance(0.05);
    }
    std::vector<std::string> logins()
    {
        std::vector<std::string> out;
        for (const auto& l : model().log)
            if (l.compare(0, 6, "login(") == 0)
                out.push_back(l);
        return out;
    }
    std::vector<std::string> sheets()
    {
        std::vector<std::string> out;
        for (const auto& a : alerts.shown)
            if (a.sheet)
                out.push_back(a.alert.messageText);
        return out;
    }

    ui::FakeLoginWindow* window = nullptr;
    int windowsMade = 0;
};

TEST_F(SignInWindow, ShowsTheStoredAccountButNeverTheGuestWord)
{
    const struct {
        const char* name;
        const char* password;
        const char* shownName;
        const char* shownPassword;
    } cases[] = {
        {"ann@example.test", "s3cret", "ann@example.test", "s3cret"},
        {"pebblyhut", "pebblyhut", "", ""},
        {"ann@example.test", nullptr, "ann@example.test", ""},
    };
    for (const auto& c : cases) {
        defaults->setValue("kZelvoName", plat::SettingValue::text(c.name));
        KeyChain::removePasswordFromKeychainForService("kZelvoClient", c.name);
        if (c.password)
            KeyChain::putPasswordInKeychainForService("kZelvoClient", c.name, c.password);
        LoginWndController::instance().showWindow();
        ASSERT_NE(nullptr, window);
        EXPECT_TRUE(window->visible);
        EXPECT_EQ(1, window->centred);
        EXPECT_EQ(c.shownName, window->userName()) << c.name;
        EXPECT_EQ(c.shownPassword, window->password()) << c.name;
        EXPECT_TRUE(window->button2Enabled());
        LoginWndController::release();
    }
}

TEST_F(SignInWindow, SignsInAndStoresTheAccountOnlyOnSuccess)
{
    start();
    loop.advance(0.3);
    answerLogin(ZV_OK);   // the launch's guest sign-in
    LoginWndController::instance().showWindow();
    window->setUserName("ann@example.test");
    window->setPassword("s3cret");
    model().log.clear();
    window->press(ui::LoginWindow::Login);
    // The waiting state first; the call itself is queued.
    EXPECT_TRUE(window->progressRunning());
    EXPECT_TRUE(window->loginViewHidden());
    EXPECT_EQ("Please wait while we sign you in...", window->status());
    EXPECT_TRUE(logins().empty());
    loop.runPosted();
    EXPECT_EQ((std::vector<std::string>{"login(ann@example.test,s3cret,10080)"}), logins());
    // Nothing of the account is kept before the service took it.
    EXPECT_EQ("pebblyhut", defaults->stringForKey("kZelvoName"));
    std::string stored;
    EXPECT_FALSE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "ann@example.test", stored));
    EXPECT_FALSE(defaults->boolForKey("kDidRegister"));

    answerLogin(ZV_OK);
    EXPECT_EQ("ann@example.test", defaults->stringForKey("kZelvoName"));
    ASSERT_TRUE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "ann@example.test", stored));
    EXPECT_EQ("s3cret", stored);
    EXPECT_TRUE(defaults->boolForKey("kDidRegister"));
    // The window closed and its controller went with it (after the pump's run).
    EXPECT_FALSE(LoginWndController::exists());
}

TEST_F(SignInWindow, AFailureShowsTheSheetAndTheFieldsAgain)
{
    start();
    loop.advance(0.3);
    LoginWndController::instance().showWindow();
    window->setUserName("ann@example.test");
    window->setPassword("wrong");
    window->press(ui::LoginWindow::Login);
    loop.runPosted();
    answerLogin(ZV_ERR_UNAUTHORIZED);
    EXPECT_EQ((std::vector<std::string>{"Sign In Failed!"}), sheets());
    EXPECT_FALSE(window->progressRunning());
    EXPECT_FALSE(window->loginViewHidden());
    EXPECT_EQ("", window->status());
    EXPECT_EQ("ann@example.test", window->userName());
    EXPECT_EQ("wrong", window->password());
    EXPECT_FALSE(LoginWndController::signingIn());
    std::string stored;
    EXPECT_FALSE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "ann@example.test", stored));
    EXPECT_EQ("", defaults->stringForKey("kZelvoName"));
}

TEST_F(SignInWindow, AFailedAutomaticSignInBringsTheWindowUp)
{
    // Created at launch without its window, as the delegate does.
    LoginWndController::instance();
    EXPECT_EQ(0, windowsMade);
    start();
    loop.advance(0.3);
    answerLogin(ZV_ERR_UNAUTHORIZED);
    ASSERT_EQ(1, windowsMade);
    EXPECT_TRUE(window->visible);
    EXPECT_EQ((std::vector<std::string>{"Sign In Failed!"}), sheets());
    // The user did not start it: the fields stay as they were.
    EXPECT_FALSE(window->loginViewHidden());
}

// The silent retries after a lost service fail again every 15 s: the open
// "Sign In Failed!" sheet says it once (they used to stack), a failure after
// the user dismissed it is told again, and the retry that signs in closes
// the window.
TEST_F(SignInWindow, RepeatedFailuresShowOneSheetAndTheSignInThatWorksClosesTheWindow)
{
    LoginWndController::instance();
    start();
    loop.advance(0.3);
    answerLogin(ZV_ERR_UNAUTHORIZED);
    ASSERT_NE(nullptr, window);
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    center.post(ZVDesktopApp::LoginFailed, plat::SettingValue::integer(ZV_ERR_NOSERVADDR));
    center.post(ZVDesktopApp::LoginFailed, plat::SettingValue::integer(ZV_ERR_NOSERVADDR));
    EXPECT_EQ((std::vector<std::string>{"Sign In Failed!"}), sheets());
    alerts.endSheet(ui::AlertFirstButton);
    center.post(ZVDesktopApp::LoginFailed, plat::SettingValue::integer(ZV_ERR_NOSERVADDR));
    EXPECT_EQ((std::vector<std::string>{"Sign In Failed!", "Sign In Failed!"}), sheets());

    center.post(ZVDesktopApp::LoginComplete);
    // Read before the pump's run, which deletes the window with its controller.
    EXPECT_FALSE(window->visible) << "the sign-in window stayed open once signed in";
    loop.runPosted();
    EXPECT_FALSE(LoginWndController::exists());
}

TEST_F(SignInWindow, EmptyFieldsAndCancelSignInAsGuest)
{
    start();
    loop.advance(0.3);
    model().log.clear();
    LoginWndController::instance().showWindow();
    window->press(ui::LoginWindow::Login);
    loop.runPosted();
    EXPECT_EQ((std::vector<std::string>{"login(pebblyhut,pebblyhut,10080)"}), logins());

    // One field empty: both as they are.
    window->setUserName("ann@example.test");
    window->press(ui::LoginWindow::Login);
    loop.runPosted();
    EXPECT_EQ("login(ann@example.test,,10080)", logins().back());

    // Cancel while that sign-in runs: the window closes, the guest signs in.
    window->press(ui::LoginWindow::Cancel);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ("login(pebblyhut,pebblyhut,10080)", logins().back());
    loop.runPosted();
    EXPECT_FALSE(LoginWndController::exists());
}

TEST_F(SignInWindow, LinksOpenTheWebSite)
{
    LoginWndController::instance().showWindow();
    window->press(ui::LoginWindow::ForgotPassword);
    window->press(ui::LoginWindow::Upgrade);
    EXPECT_EQ((std::vector<std::string>{"url:https://www.zelvo.test/link/recover_password",
                                        "url:http://www.zelvo.test/link/premium"}),
              shell.opened);
}

} // namespace ZV_UNIT_ID
