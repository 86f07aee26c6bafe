// The first sign-in of a launch over the real facade and engine against
// the tests' stand-in for the central service on 127.0.0.1: as guest when
// no password is stored, with the stored account otherwise; the account is
// kept once the session opened, and a refused account is told and kept out.

#include "AppFixture.h"
#include "ClientInterface/ZVServiceTestSupport.h"
#include "KeyChain.h"
#include "ZVCertDb.h"
#include "ZVLog.h"
#include "ZVCi.h"
#include "ZVCiDesktopEngine.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVTestPorts.h"

namespace ZV_UNIT_ID {

using zvservicetest::field;
using zvtest::AppFixture;

const char* const NS = "http://127.0.0.1/services/0.8.0";

std::string result(const std::string& name, const std::string& inner, const std::string& session = "")
{
    std::string s = "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
    if (!session.empty())
        s += ", \"session\": \"" + session + "\"";
    return s;
}

std::string item(const std::string& name, const std::string& url)
{
    return "<item xmlns=''><name>" + name + "</name><address>" + url + "</address></item>";
}

class ServiceSignIn : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        ZVProtocol::setServiceNamespace(NS);
        ASSERT_TRUE(service.up());
        const std::string url = service.https("/services/");
        ASSERT_TRUE(service.script(
            "/services/FindServices",
            result("FindServicesResult", "<Services xmlns='" + std::string(NS) + "'>" +
                                             item("SessionStart", url + "SessionStart") +
                                             item("SessionEnd", url + "SessionEnd") +
                                             item("SessionKeepAlive", url + "SessionKeepAlive") + "</Services>")));
        defaults->setValue("kBaseAddress", plat::SettingValue::text(url + "FindServices"));
        defaults->setValue("kUseSSLPort", plat::SettingValue::flag(false));
        defaults->setValue("kDefaultPort", plat::SettingValue::integer(zvtest::freePort(100)));
        shellContext().localServerPort = zvtest::freePort();
        ZVCiDesktopEngine::Options o;
        o.bindAddress = "127.0.0.1";
        // The facade's own pause before its threads stop: the session's
        // end goes out in it.
        real.reset(new ZVCiDesktopEngine(o));
    }
    void TearDown() override
    {
        bridge.reset();
        real.reset();
        if (!savedCert.empty())
            g_certFileName = savedCert;
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
        AppFixture::TearDown();
    }
    void launch()
    {
        bridge.reset(new libZelvoController(*real));
        bridge->setLists(&lists);
        bridge->setWindows(&windows);
        ASSERT_NE(nullptr, bridge->zvci());
        // The stand-in speaks the tests' namespace, which the facade's own
        // bootstrap entry (from kBaseAddress) does not name.
        real->facade()->getServiceAddresses().setAddressOf("FindServices", service.https("/services/FindServices"), NS);
        // Its certificate is the tests' own CA's (the engine's start wrote
        // the built-in one).
        savedCert = g_certFileName;
        g_certFileName = service.pki.cert("ca");
    }
    // Runs the virtual clock in pump steps until cond holds.
    template <class Cond>
    bool pumpUntil(Cond cond)
    {
        return zvtest::waitUntil([&] {
            loop.advance(0.05);
            return cond();
        }, 15000);
    }
    void answerSessionStart(const std::string& user)
    {
        ASSERT_TRUE(service.script("/services/SessionStart",
                                   result("SessionStartResult",
                                          "<sessionId>sid-1</sessionId><userProfile><emails><item xmlns=''>ann@example.test</item>"
                                              "</emails><fullName>Ann</fullName><userName>" +
                                              user + "</userName></userProfile>",
                                          "hdr-1")));
    }

    zvservicetest::TestService service;
    std::unique_ptr<ZVCiDesktopEngine> real;
    std::string savedCert;
};

TEST_F(ServiceSignIn, GuestWhenNoPasswordIsStored)
{
    answerSessionStart("pebblyhut");
    launch();
    EXPECT_EQ(ZVApp::ZV_LOGGED_OUT, app().GetLoginState());
    ASSERT_TRUE(pumpUntil([&] { return libZelvoController::isLoggedIn(); }));
    EXPECT_EQ("pebblyhut:pebblyhut", field(service.received("/services/FindServices").at(0), "auth"));
    EXPECT_EQ("pebblyhut:pebblyhut", field(service.received("/services/SessionStart").at(0), "auth"));
    EXPECT_TRUE(app().IsGuest());
    EXPECT_EQ(1, std::count(posted.begin(), posted.end(), "ZVLoginComplete"));
    EXPECT_EQ("dock online", windows.log.back());
    EXPECT_EQ("pebblyhut", defaults->stringForKey("kZelvoName"));

    // The stop ends the session with its reason.
    plat::NotificationCenter::defaultCenter().post(libZelvoController::WillTerminate);
    ASSERT_TRUE(service.waitReceived("/services/SessionEnd", 1));
    EXPECT_NE(std::string::npos,
              field(service.received("/services/SessionEnd").at(0), "body").find("<reasonCode>8000</reasonCode>"));
}

TEST_F(ServiceSignIn, TheStoredAccountAndARefusal)
{
    defaults->setValue("kZelvoName", plat::SettingValue::text("ann@example.test"));
    KeyChain::putPasswordInKeychainForService("kZelvoClient", "ann@example.test", "s3cret");
    ASSERT_TRUE(service.script("/services/SessionStart", "\"fault\": \"ERROR_INVALID_USER_OR_PASSWORD\""));
    launch();
    ASSERT_TRUE(pumpUntil([&] { return std::count(posted.begin(), posted.end(), "ZVLoginFailed -10050") > 0; }))
        << ::testing::PrintToString(posted);
    EXPECT_EQ("ann@example.test:s3cret", field(service.received("/services/SessionStart").at(0), "auth"));
    EXPECT_FALSE(libZelvoController::isLoggedIn());
    EXPECT_EQ("dock offline", windows.log.back());

    // The user types another password: kept only once the service took it.
    answerSessionStart("ann@example.test");
    libZelvoController::loginWithUser("ann@example.test", "n3w");
    std::string stored;
    ASSERT_TRUE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "ann@example.test", stored));
    EXPECT_EQ("s3cret", stored);
    ASSERT_TRUE(pumpUntil([&] { return libZelvoController::isLoggedIn(); }));
    EXPECT_EQ("ann@example.test:n3w", field(service.received("/services/SessionStart").at(1), "auth"));
    ASSERT_TRUE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "ann@example.test", stored));
    EXPECT_EQ("n3w", stored);
    EXPECT_FALSE(app().IsGuest());
}

// The bug-report form's call reaches the tracker of the client's setting
// through the real facade: the form's fields as typed, and the logs attached without the
// secrets they held (the session's id only as its hash).
TEST_F(ServiceSignIn, ABugReportReachesTheServiceRedacted)
{
    answerSessionStart("pebblyhut");
    const std::string savedUrl = ZVCi::bugReportUrl();
    // The tracker is the user's setting: the service names none.
    defaults->setValue("kBugReportAddress", plat::SettingValue::text(service.https("/bugtracker/bugtracker.php")));
    launch();
    ASSERT_TRUE(pumpUntil([&] { return libZelvoController::isLoggedIn(); }));
    ASSERT_TRUE(service.script("/bugtracker/bugtracker.php", "\"body\": \"thanks\""));
    defaults->setValue("kEmailAddress", plat::SettingValue::text("ann@example.test"));
    ZVLOG_INFO("GET /announce?token=TK-SECRET-41&x=1 for session sid-1\n");

    EXPECT_TRUE(libZelvoController::postBugReport("It broke", "Steps to repeat", 2, true));
    ASSERT_TRUE(service.waitReceived("/bugtracker/bugtracker.php", 1));
    const std::string body = field(service.received("/bugtracker/bugtracker.php").at(0), "body");
    ZVCi::setBugReportUrl(savedUrl);
    for (const char* part : {"name=\"f_summary\"\r\n\r\nIt broke\r\n", "name=\"f_category\"\r\n\r\nSuggestion\r\n",
                             "name=\"f_email\"\r\n\r\nann@example.test\r\n", "name=\"f_source\"\r\n\r\nMAC\r\n",
                             "name=\"f_description\"\r\n\r\nSteps to repeat", "name=\"f_additional_info\""})
        EXPECT_NE(std::string::npos, body.find(part)) << part;
    // The log line went out, its secrets did not.
    EXPECT_NE(std::string::npos, body.find("GET /announce?token=")) << body;
    EXPECT_EQ(std::string::npos, body.find("TK-SECRET-41"));
    EXPECT_EQ(std::string::npos, body.find("sid-1"));
}

} // namespace ZV_UNIT_ID
