// The engine's start on virtual time: the order of the start, the second
// step at 0.1 s, the first pump at 0.15 s, the window at 0.2 s, the pump's
// re-arming and the periodic timers; the first sign-in's account, the proxy
// kinds, the upload limit; an engine that does not start; the stop's order.

#include "AppFixture.h"
#include "KeyChain.h"
#include "ZVUpgrader.h"

namespace ZV_UNIT_ID {

using zvtest::AppFixture;

class BridgeStart : public AppFixture {};

// A tick record in the model's queue, whose pumping the model's tick
// callback shows.
class TickCounter {
public:
    explicit TickCounter(zvtest::ZVAppCiFake& model) : m_model(model) {}
    void post() { m_model.post(ZVCoreMsg_createTick(nullptr)); }
    size_t queued() const { return m_model.queue.size(); }

private:
    zvtest::ZVAppCiFake& m_model;
};

TEST_F(BridgeStart, TimelineOfTheStart)
{
    defaults->setValue("kBaseAddress", plat::SettingValue::text("http://services.zelvo.test/FindServices"));
    start();
    // The start itself, before any timer: the facade configured and running,
    // the REST API answering, nothing signed in and nothing pumped yet.
    EXPECT_EQ((std::vector<std::string>{"initApp", "create", "registerRestHandler www.zelvo.test"}), engineLog);
    const std::string node = defaults->stringForKey("kUUID");
    EXPECT_EQ(32u, node.size());
    const std::string port = std::to_string(defaults->integerForKey("kDefaultPort") & 0xffff);
    EXPECT_EQ((std::vector<std::string>{"setUseSsl 1", "initialize " + port + " 60513 " + node,
                                        "setBaseAddress http://services.zelvo.test/FindServices", "useOldEmail 0"}),
              ci.calls);
    EXPECT_TRUE(ci.paused);
    EXPECT_TRUE(ci.guid && ci.profile);
    EXPECT_TRUE(model().log.empty());
    EXPECT_TRUE(exists(home + "/.local/share/Zelvo/dat/cert"));
    EXPECT_TRUE(exists(home + "/.local/share/Zelvo/.managed"));

    TickCounter ticks(model());
    ticks.post();
    loop.advance(0.099);
    EXPECT_FALSE(bridge->coreReady());
    EXPECT_TRUE(model().log.empty());

    // 0.1 s: sign-in (as guest: nothing is stored), the state, the limits.
    ci.calls.clear();
    loop.advance(0.001);
    EXPECT_TRUE(bridge->coreReady());
    EXPECT_EQ((std::vector<std::string>{"login(pebblyhut,pebblyhut,10080)"}), model().log);
    EXPECT_EQ((std::vector<std::string>{"loadState", "setMaxUlRate 0"}), ci.calls);
    EXPECT_EQ((std::vector<std::string>{libZelvoController::CoreDidInitialize}), posted);
    EXPECT_EQ("pebblyhut", defaults->stringForKey("kLastUser"));
    EXPECT_EQ(1u, ticks.queued()) << "the first sign-in comes before the first pump";

    // 0.15 s: the first pump.
    loop.advance(0.049);
    EXPECT_EQ(1u, ticks.queued());
    loop.advance(0.001);
    EXPECT_EQ(0u, ticks.queued());
    EXPECT_TRUE(lists.log.empty());

    // 0.2 s: the main window in front; the pump ran again at the same time.
    ticks.post();
    loop.advance(0.05);
    EXPECT_EQ((std::vector<std::string>{"front"}), lists.log);
    EXPECT_EQ(0u, ticks.queued());

    // Every 0.05 s after the end of the previous run.
    for (int i = 0; i < 4; ++i) {
        ticks.post();
        loop.advance(0.049);
        EXPECT_EQ(1u, ticks.queued()) << i;
        loop.advance(0.001);
        EXPECT_EQ(0u, ticks.queued()) << i;
    }

    // The timers of the second step: reachability every 10 s, the save every
    // 30 s, one update check 15 s after it (the 125-day one is far off).
    // The start asks once itself, on the bridge's worker: counted first.
    ASSERT_TRUE(settle([&] { return reach->asked >= 1; }));
    const int askedBefore = reach->asked;
    loop.advance(10.1 - loop.now() - 0.001);
    EXPECT_EQ(askedBefore, reach->asked.load());
    loop.advance(0.001);
    ASSERT_TRUE(settle([&] { return reach->asked == askedBefore + 1; }));
    EXPECT_EQ("www.zelvo.test", reach->lastHost());
    loop.advance(15.1 - loop.now() - 0.001);
    EXPECT_EQ(0, std::count(ci.calls.begin(), ci.calls.end(), "checkUpgradeAvailable"));
    loop.advance(0.001);
    EXPECT_EQ(1, std::count(ci.calls.begin(), ci.calls.end(), "checkUpgradeAvailable"));
    const size_t saves = count(model().log, "saveState()");
    loop.advance(30.1 - loop.now());
    EXPECT_EQ(saves + 1, count(model().log, "saveState()"));
    loop.advance(30);
    EXPECT_EQ(saves + 2, count(model().log, "saveState()"));
    loop.advance(100);
    EXPECT_EQ(1, std::count(ci.calls.begin(), ci.calls.end(), "checkUpgradeAvailable"));
}

TEST_F(BridgeStart, FirstSignInUsesTheStoredAccountOrTheGuest)
{
    struct Case {
        const char* name;
        const char* password;   // null: none stored
        const char* login;
    } cases[] = {
        {"ann@example.test", "s3cret", "login(ann@example.test,s3cret,10080)"},
        {"ann@example.test", "", "login(pebblyhut,pebblyhut,10080)"},
        {"ann@example.test", nullptr, "login(pebblyhut,pebblyhut,10080)"},
        {"", nullptr, "login(pebblyhut,pebblyhut,10080)"},
    };
    for (const Case& c : cases) {
        defaults->setValue("kZelvoName", plat::SettingValue::text(c.name));
        KeyChain::removePasswordFromKeychainForService("kZelvoClient", c.name);
        if (c.password)
            KeyChain::putPasswordInKeychainForService("kZelvoClient", c.name, c.password);
        start();
        loop.advance(0.1);
        EXPECT_EQ((std::vector<std::string>{c.login}), model().log) << c.name << " " << (c.password ? c.password : "-");
        // Nothing is stored before the service took the account.
        EXPECT_EQ(c.name, defaults->stringForKey("kZelvoName"));
        bridge.reset();
        loop.advance(1);
    }
}

TEST_F(BridgeStart, ProxyKindsAndTheLimits)
{
    struct Case {
        int kind;
        const char* host;
        int port;
        bool auth;
        bool systemEnabled;
        const char* expected;   // the facade's call, empty for none
        const char* reachHost;
    } cases[] = {
        {0, "proxy.test", 3128, false, true, "", "www.zelvo.test"},
        {1, "", 0, false, true, "setProxy sys.test:8080 ", "sys.test"},
        {1, "", 0, false, false, "", "www.zelvo.test"},
        {2, "proxy.test", 3128, false, false, "setProxy proxy.test:3128 ", "proxy.test"},
        {2, "proxy.test", 3128, true, false, "setProxy proxy.test:3128 bob", "proxy.test"},
        {2, "", 3128, false, false, "", "www.zelvo.test"},
        // The facade takes no proxy without a port: the host is not the
        // one that tells whether the client is online.
        {2, "proxy.test", 0, false, false, "setProxy proxy.test:0 ", "www.zelvo.test"},
    };
    facts.proxy.host = "sys.test";
    facts.proxy.port = 8080;
    PreferencesWndController::setProxyUsername("bob");
    PreferencesWndController::storeProxyPassword("bob", "pw");
    for (const Case& c : cases) {
        facts.proxy.enabled = c.systemEnabled;
        defaults->setValue("kUseProxy", plat::SettingValue::integer(c.kind));
        defaults->setValue("kProxyHost", plat::SettingValue::text(c.host));
        defaults->setValue("kProxyPort", plat::SettingValue::integer(c.port));
        defaults->setValue("kProxyAuthReq", plat::SettingValue::flag(c.auth));
        ci.calls.clear();
        start();
        std::vector<std::string> proxyCalls;
        for (const auto& call : ci.calls)
            if (call.compare(0, 8, "setProxy") == 0)
                proxyCalls.push_back(call);
        EXPECT_EQ(*c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>(), proxyCalls)
            << c.kind << " " << c.host;
        EXPECT_EQ(c.reachHost, bridge->reachabilityHost()) << c.kind << " " << c.host;
        EXPECT_EQ(c.auth ? "pw" : "", bridge->proxyPassword());
        bridge.reset();
    }
    // Without a proxy the network is there when the service the client signs
    // in to can be reached: its host is asked, not the web site's.
    defaults->setValue("kUseProxy", plat::SettingValue::integer(0));
    for (const char* address : {"https://services.example.test:8443/services/FindServices", "http://[::1]:80/x"}) {
        ci.serviceAddresses["FindServices"] = address;
        start();
        EXPECT_EQ(std::string(address).find("::1") == std::string::npos ? "services.example.test" : "::1",
                  bridge->reachabilityHost());
        bridge.reset();
    }
    ci.serviceAddresses.clear();

    // The upload limit: off sets none whatever the bandwidth says; on, KiB/s.
    defaults->setValue("kUploadBandwidth", plat::SettingValue::integer(40));
    for (bool limit : {false, true}) {
        defaults->setValue("kLimitUploadSpeed", plat::SettingValue::flag(limit));
        ci.calls.clear();
        start();
        loop.advance(0.1);
        EXPECT_EQ(1, std::count(ci.calls.begin(), ci.calls.end(), limit ? "setMaxUlRate 40960" : "setMaxUlRate 0"));
        bridge.reset();
    }
}

TEST_F(BridgeStart, AnEngineThatDoesNotStartRunsNothing)
{
    ci.result = ZV_FAILURE;
    start();
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Couldn't initialize the core", alerts.shown[0].alert.informativeText);
    EXPECT_EQ((std::vector<std::string>{"initApp", "create", "destroy"}), engineLog);
    EXPECT_EQ(nullptr, bridge->zvci());
    EXPECT_EQ(nullptr, app().GetFacade());
    EXPECT_EQ(0u, loop.pendingTimers());
    loop.advance(60);
    EXPECT_FALSE(bridge->coreReady());
    EXPECT_TRUE(model().log.empty());
    // Bridge operations that need the facade do nothing.
    libZelvoController::loginWithUser("ann", "pw");
    bridge->signIn();
    bridge->signOut();
    EXPECT_EQ("", libZelvoController::timeRemaining(1));
    EXPECT_FALSE(libZelvoController::postBugReport("s", "d", 1, false));
    EXPECT_TRUE(model().log.empty());
    // The stop skips the facade; the application model goes.
    engineLog.clear();
    ci.calls.clear();
    plat::NotificationCenter::defaultCenter().post(libZelvoController::WillTerminate);
    EXPECT_TRUE(engineLog.empty());
    EXPECT_TRUE(ci.calls.empty());
    EXPECT_EQ(nullptr, bridge->zvApp());
}

TEST_F(BridgeStart, StopsInOrderOnWillTerminate)
{
    start();
    loop.advance(0.3);
    model().log.clear();
    ci.calls.clear();
    engineLog.clear();
    lists.log.clear();
    plat::NotificationCenter::defaultCenter().post(libZelvoController::WillTerminate);
    EXPECT_EQ((std::vector<std::string>{"dock online"}), windows.log);
    EXPECT_EQ((std::vector<std::string>{"saveState()", "logout(8000,null)"}), model().log);
    EXPECT_EQ((std::vector<std::string>{"shutdown"}), ci.calls);
    EXPECT_EQ((std::vector<std::string>{"unregisterRestHandler", "destroy", "endApp"}), engineLog);
    EXPECT_EQ(nullptr, bridge->zvApp());
    // No row keeps a record of the model that went.
    EXPECT_EQ((std::vector<std::string>{"clearSubViews received", "clearSubViews sent", "clearSubViews channels"}),
              lists.log);
    // Nothing of the bridge runs afterwards: no pump, no timer, no second stop.
    EXPECT_EQ(0u, loop.pendingTimers());
    plat::NotificationCenter::defaultCenter().post(libZelvoController::WillTerminate);
    bridge.reset();
    EXPECT_EQ(3u, engineLog.size());
}

TEST_F(BridgeStart, GeneratedGuidsAre32HexDigits)
{
    for (int i = 0; i < 20; ++i) {
        const std::string g = libZelvoController::generateGuid();
        EXPECT_EQ(32u, g.size());
        EXPECT_EQ(std::string::npos, g.find_first_not_of("0123456789ABCDEF")) << g;
    }
    EXPECT_NE(libZelvoController::generateGuid(), libZelvoController::generateGuid());
}


// The upgrade key is a setting: a stored key replaces the built-in one at
// the start; text that is no key is refused with an alert and the key in use
// stays.
TEST_F(BridgeStart, TheUpgradeKeySettingReplacesTheBuiltInKey)
{
    const std::string builtIn = ZVUpgrader::signingKey();
    const std::string other(64, 'a');
    defaults->setValue("kUpgradeKey", plat::SettingValue::text(other));
    start();
    EXPECT_EQ(other, ZVUpgrader::signingKey());
    EXPECT_TRUE(alerts.shown.empty());
    ASSERT_TRUE(ZVUpgrader::setSigningKey(builtIn));
}

TEST_F(BridgeStart, AnUpgradeKeySettingThatIsNoKeyIsRefusedAloud)
{
    const std::string builtIn = ZVUpgrader::signingKey();
    defaults->setValue("kUpgradeKey", plat::SettingValue::text("not-a-key"));
    start();
    EXPECT_EQ(builtIn, ZVUpgrader::signingKey());
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("upgrade key"));
}

} // namespace ZV_UNIT_ID
