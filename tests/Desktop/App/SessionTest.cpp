// The session of the desktop client: the reachability check on its worker
// thread (one at a time, a loss while signed in), the silent sign-in after a
// lost connection (one timer, on the worker, signs in once reachable),
// signing out with its question, and the upgrade offer that reveals the
// installer.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "AppFixture.h"
#include "ZVCoreMsg.h"

namespace ZV_UNIT_ID {

using zvtest::AppFixture;

// A reachability question that waits until the test lets it answer.
class HeldReachability : public plat::Reachability {
public:
    // Lets every worker still waiting go, and waits until they have: a
    // worker must not be left inside a question that is gone.
    ~HeldReachability()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_released = 1 << 20;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_returned == m_asked; });
    }
    bool isReachable(const std::string&) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_asked;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released > 0; });
        --m_released;
        ++m_returned;
        m_changed.notify_all();
        return m_answer;
    }
    void release(bool answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = answer;
        ++m_released;
        m_changed.notify_all();
    }
    int asked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_asked = 0;
    int m_released = 0;
    int m_returned = 0;
    bool m_answer = true;
};

class Session : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        loop.advance(0.3);
        // The start asks the network's reachability at once: answered
        // before a test counts its own questions.
        ASSERT_TRUE(settle([] { return libZelvoController::isNetReachable(); }));
        model().log.clear();
    }
    // The model signed in, as the service's answer makes it.
    void signedIn()
    {
        if (app().GetLoginState() == ZVApp::ZV_LOGGED_OUT)
            bridge->signIn();
        model().post(ZVCoreMsg_createLoginResult(reinterpret_cast<void*>(ZVApp::LOGIN_COOKIE), ZV_OK, nullptr, true));
        loop.advance(0.05);
        ASSERT_EQ(ZVApp::ZV_LOGGED_IN, app().GetLoginState());
    }
    std::vector<std::string> logins()
    {
        std::vector<std::string> out;
        for (const auto& l : model().log)
            if (l.compare(0, 6, "login(") == 0)
                out.push_back(l);
        return out;
    }
};

TEST_F(Session, AReachabilityTickWhileACheckWaitsDoesNothing)
{
    auto held = std::make_shared<HeldReachability>();
    plat::services().reachability = held;
    signedIn();
    loop.advance(10);
    ASSERT_TRUE(zvtest::waitUntil([&] { return held->asked() == 1; }, 5000));
    loop.advance(20);   // two more ticks, dropped
    EXPECT_EQ(1, held->asked());
    // Unreachable while signed in: disconnected, offline banner.
    held->release(false);
    ASSERT_TRUE(settle([&] { return app().GetLoginState() == ZVApp::ZV_LOGGED_OUT; }));
    EXPECT_FALSE(libZelvoController::isNetReachable());
    EXPECT_EQ(1, std::count(lists.log.begin(), lists.log.end(), "offlineBanner"));
    EXPECT_NE(0u, bridge->silentLoginTimer());
    // The next tick asks again.
    const double lost = loop.now();
    loop.advance(10);
    ASSERT_TRUE(zvtest::waitUntil([&] { return held->asked() == 2; }, 5000));
    held->release(true);
    ASSERT_TRUE(settle([&] { return libZelvoController::isNetReachable(); }));
    // The silent sign-in's own question comes 15 s after the loss, before
    // the next tick of the check.
    loop.advance(lost + 15 - loop.now() + 0.01);
    ASSERT_TRUE(zvtest::waitUntil([&] { return held->asked() == 3; }, 5000));
    held->release(true);
    ASSERT_TRUE(settle([&] { return app().GetLoginState() == ZVApp::ZV_LOGGING_IN_AGAIN; }));
    EXPECT_TRUE(libZelvoController::isNetReachable());
    EXPECT_EQ(0u, bridge->silentLoginTimer());
    bridge.reset();
    plat::services().reachability = reach;
}

// A question still waiting on its worker when the bridge has gone and the
// shell has let its reachability go: the worker keeps the object until it
// has its answer, and nothing of the gone bridge hears of it.
TEST_F(Session, ACheckOutlivesTheBridgeAndTheReachabilityItAsked)
{
    auto held = std::make_shared<HeldReachability>();
    plat::services().reachability = held;
    signedIn();
    loop.advance(10);
    ASSERT_TRUE(zvtest::waitUntil([&] { return held->asked() == 1; }, 5000));
    bridge.reset();
    plat::services().reachability = reach;
    const int before = reach->asked;
    std::weak_ptr<HeldReachability> gone = held;
    HeldReachability* asked = held.get();
    held.reset();
    EXPECT_FALSE(gone.expired());   // the worker still holds it
    asked->release(false);
    ASSERT_TRUE(zvtest::waitUntil([&] { return gone.expired(); }, 5000));
    loop.advance(20);
    EXPECT_EQ(before, reach->asked.load());
}

TEST_F(Session, SilentSignInAfterALostConnection)
{
    signedIn();
    reach->reachable = false;
    // Two losses before the network returns: one timer, one sign-in.
    app().Disconnected(ZV_ERR_IO_ERROR);
    app().Disconnected(ZV_ERR_IO_ERROR);
    model().log.clear();
    loop.advance(14.9);
    const int before = reach->asked;
    loop.advance(0.1);
    ASSERT_TRUE(settle([&] { return reach->asked > before; }));
    loop.runPosted();
    // The question that may block for long is asked off the main thread.
    const std::thread::id mainThread = std::this_thread::get_id();
    EXPECT_NE(mainThread, reach->askedOn());
    EXPECT_TRUE(logins().empty());
    EXPECT_NE(0u, bridge->silentLoginTimer());

    reach->reachable = true;
    loop.advance(15);
    ASSERT_TRUE(settle([&] { return !logins().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"login(pebblyhut,pebblyhut,10080)"}), logins());
    EXPECT_EQ(ZVApp::ZV_LOGGING_IN_AGAIN, app().GetLoginState());
    loop.advance(60);
    loop.runPosted();
    EXPECT_EQ(1u, logins().size());
}

// A sign-in that cannot reach the service (discovery without an address,
// an answer that could not be used, an answer that never came) fails at
// once, is reported, and is tried again as after a lost connection until
// it succeeds; an account the service refused is not tried again.
TEST_F(Session, ASignInThatCannotReachTheServiceIsTriedAgain)
{
    // How the failure comes: the sign-in's answer, an error event naming
    // no transfer, or the facade's own refusal of a message whose service
    // has no address (its kind is the result; it used to fall through the
    // model's switch, the sign-in waiting for good).
    enum Form { Answer, ErrorEvent, NoAddress };
    const struct {
        const char* what;
        Form form;
        ZVResult result;
        bool retried;
    } cases[] = {
        {"no address for a service", ErrorEvent, ZV_ERR_NOSERVADDR, true},
        {"the facade's refusal for want of an address", NoAddress, ZV_ERR_NOSERVADDR, true},
        {"an unusable answer", ErrorEvent, ZV_ERR_BAD_DATA, true},
        {"no answer in time", Answer, ZV_ERR_IO_TIMEOUT, true},
        {"the account refused", Answer, ZV_ERR_UNAUTHORIZED, false},
    };
    reach->reachable = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        libZelvoController::loginWithUser("ann@example.test", "pw");
        ASSERT_EQ(ZVApp::ZV_LOGGING_IN, app().GetLoginState());
        posted.clear();
        model().post(c.form == ErrorEvent ? ZVCoreMsg_createTransferError(c.result, 0, nullptr)
                     : c.form == NoAddress
                         ? ZVCoreMsg_createNoServAddr(nullptr)
                         : ZVCoreMsg_createLoginResult(reinterpret_cast<void*>(ZVApp::LOGIN_COOKIE), c.result,
                                                       nullptr, true));
        loop.advance(0.05);
        EXPECT_EQ(ZVApp::ZV_LOGGED_OUT, app().GetLoginState());
        EXPECT_EQ(1, std::count(posted.begin(), posted.end(),
                                "ZVLoginFailed " + std::to_string(static_cast<int>(c.result))));
        EXPECT_EQ(c.retried, bridge->silentLoginTimer() != 0);
        model().log.clear();
        loop.advance(15);
        if (!c.retried) {
            loop.runPosted();
            EXPECT_TRUE(logins().empty());
            continue;
        }
        ASSERT_TRUE(settle([&] { return !logins().empty(); }));
        EXPECT_EQ(1u, logins().size());
        EXPECT_EQ(ZVApp::ZV_LOGGING_IN_AGAIN, app().GetLoginState());
        // Signing in again ends the old session first, which has no address
        // either: that refusal leaves the new sign-in going.
        model().post(ZVCoreMsg_createNoServAddr(nullptr));
        loop.advance(0.05);
        EXPECT_EQ(ZVApp::ZV_LOGGING_IN_AGAIN, app().GetLoginState());
        // The service is back: signed in, and no more tries.
        model().post(ZVCoreMsg_createLoginResult(reinterpret_cast<void*>(ZVApp::LOGIN_COOKIE), ZV_OK, nullptr, true));
        loop.advance(0.05);
        EXPECT_EQ(ZVApp::ZV_LOGGED_IN, app().GetLoginState());
        EXPECT_EQ(0u, bridge->silentLoginTimer());
        app().Logout(2000);
    }
}

TEST_F(Session, SignOutAsksWhileSending)
{
    signedIn();
    lists.transferring = true;
    posted.clear();
    alerts.answers = {1001};   // Cancel
    bridge->signOut();
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Sign out?", alerts.shown[0].alert.messageText);
    EXPECT_EQ(ZVApp::ZV_LOGGED_IN, app().GetLoginState());
    EXPECT_EQ((std::vector<std::string>{"ZVLoginComplete"}), posted);
    EXPECT_TRUE(model().log.empty() || model().log.back() != "logout(2000,null)");

    alerts.answers = {1000};
    bridge->signOut();
    EXPECT_EQ(ZVApp::ZV_LOGGED_OUT, app().GetLoginState());
    EXPECT_EQ("logout(2000,null)", model().log.back());

    // With the question turned off, or nothing being sent: at once.
    signedIn();
    defaults->setValue("kPromptBeforeQuitWithActiveUploads", plat::SettingValue::flag(false));
    bridge->signOut();
    EXPECT_EQ(2u, alerts.shown.size());
    EXPECT_EQ(ZVApp::ZV_LOGGED_OUT, app().GetLoginState());
    EXPECT_EQ(0u, bridge->silentLoginTimer());
}

TEST_F(Session, UpgradeRevealsTheInstaller)
{
    int quits = 0;
    bridge->setTerminateHandler([&] { ++quits; });
    alerts.answers = {1001};
    bridge->upgradeAvailable("/tmp/Zelvo-2.6.pkg");
    EXPECT_TRUE(shell.revealed.empty());
    alerts.answers = {1000};
    bridge->upgradeAvailable("/tmp/Zelvo-2.6.pkg");
    EXPECT_EQ((std::vector<std::string>{"/tmp/Zelvo-2.6.pkg"}), shell.revealed);
    EXPECT_TRUE(shell.opened.empty());
    EXPECT_EQ(1, quits);
}

TEST_F(Session, SignInCallsKeepTheLastUser)
{
    libZelvoController::loginWithUser("ann@example.test", "pw");
    EXPECT_EQ("ann@example.test", defaults->stringForKey("kLastUser"));
    EXPECT_EQ(ZVApp::ZV_LOGGING_IN, app().GetLoginState());
    EXPECT_EQ("login(ann@example.test,pw,10080)", model().log.back());
    EXPECT_FALSE(libZelvoController::isLoggedIn());
    bridge->signIn();
    EXPECT_EQ(ZVApp::ZV_LOGGING_IN_AGAIN, app().GetLoginState());
    EXPECT_EQ("login(ann@example.test,pw,10080)", model().log.back());
    EXPECT_TRUE(libZelvoController::isOnline());
}

} // namespace ZV_UNIT_ID
