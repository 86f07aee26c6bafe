// The first sign-in of a launch over the real facade and engine against
// the tests' stand-in for the central service on 127.0.0.1: as guest when
// no password is stored, with the stored account otherwise; the account is
// kept once the session opened, and a refused account is told and kept out.

#include <fstream>
#include <sstream>

#include "AppFixture.h"
#include "ZVServiceTestSupport.h"
#include "KeyChain.h"
#include "ZVCertDb.h"
#include "ZVLog.h"
#include "ZVCi.h"
#include "ZVCiRequests.h"
#include "ZVCiDesktopEngine.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVTorrentStatus.h"
#include "ZVTestCommand.h"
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
    const std::string savedUrl = ZVCiRequests::bugReportUrl();
    // The tracker is the user's setting: the service names none.
    defaults->setValue("kBugReportAddress", plat::SettingValue::text(service.https("/bugtracker/bugtracker.php")));
    launch();
    ASSERT_TRUE(pumpUntil([&] { return libZelvoController::isLoggedIn(); }));
    ASSERT_TRUE(service.script("/bugtracker/bugtracker.php", "\"body\": \"thanks\""));
    // The typed texts hold markup, quotes and non-ASCII: they go as typed.
    const std::string nasty = "a&b<c>d\"e'f\xc3\xa9g";
    defaults->setValue("kEmailAddress", plat::SettingValue::text("ann+" + nasty + "@example.test"));
    ZVLOG_INFO("GET /announce?token=TK-SECRET-41&x=1 for session sid-1\n");

    EXPECT_TRUE(libZelvoController::postBugReport("It broke " + nasty, "Steps to repeat " + nasty, 2, true));
    ASSERT_TRUE(service.waitReceived("/bugtracker/bugtracker.php", 1));
    const std::string body = field(service.received("/bugtracker/bugtracker.php").at(0), "body");
    ZVCiRequests::setBugReportUrl(savedUrl);
    for (const std::string& part :
         {"name=\"f_summary\"\r\n\r\nIt broke " + nasty + "\r\n", std::string("name=\"f_category\"\r\n\r\nSuggestion\r\n"),
          "name=\"f_email\"\r\n\r\nann+" + nasty + "@example.test\r\n", std::string("name=\"f_source\"\r\n\r\nMAC\r\n"),
          "name=\"f_description\"\r\n\r\nSteps to repeat " + nasty, std::string("name=\"f_additional_info\"")})
        EXPECT_NE(std::string::npos, body.find(part)) << part;
    // The log line went out, its secrets did not.
    EXPECT_NE(std::string::npos, body.find("GET /announce?token=")) << body;
    EXPECT_EQ(std::string::npos, body.find("TK-SECRET-41"));
    EXPECT_EQ(std::string::npos, body.find("sid-1"));
}

// A whole run of the client over its real engine: signed in with a session
// whose ids hold markup and non-ASCII, a zone joined (its key, and a ticket
// in the answer's ZoneAuth), a package sent by mail (the service hands out a
// tracker with a passkey and a download token for it), one uploaded to a
// channel with the channel's upload token, then a bug report with the logs
// it carries. Neither the logs, nor the report the service received, nor
// any file of the client's folders holds a secret the service handed out;
// the state file keeps a held zone's key, the started session's id and a
// transfer's token and tracker by design (so that a restart keeps the zone,
// ends the session and announces again), and only those places of it are
// left out.
TEST_F(ServiceSignIn, AMailWithAPackageAndABugReportLeaveNoSecretBehind)
{
    const std::string sid = "SID-SECRET-5ab2e9";
    const std::string hdr = "HDR-SECRET-71c04d";
    const std::string token = "DLTOKEN-SECRET-c6d2b7";
    const std::string passkey = "PASSKEY-SECRET-9e41f0";
    const std::string zoneKey = "ZONEKEY-SECRET-3f8e1a";
    const std::string ticket = "TICKET-SECRET-0b7d55";
    const std::string uploadToken = "UPLOAD-SECRET-7d19c3";
    const std::string url = service.https("/services/");
    std::string items;
    // Every service the client requires, so that it uses them at all.
    for (const char* n : {"SessionStart", "SessionEnd", "SessionKeepAlive", "PStart", "PComplete", "PCancel", "FStart",
                          "DStart", "DComplete", "ReqToken", "NodeProfile", "UserProfile", "ClientUpgrade",
                          "UploadBandwidthCheck", "DownloadBandwidthCheck", "FirewallCheck", "IPAddressCheck", "DCancel",
                          "PortCheck", "PackageOpened", "DInProgress", "JoinZone", "LeaveZone"})
        items += item(n, url + n);
    ASSERT_TRUE(service.script("/services/FindServices",
                               result("FindServicesResult", "<Services xmlns='" + std::string(NS) + "'>" + items +
                                                                "</Services>")));
    ASSERT_TRUE(service.script("/services/SessionStart",
                               result("SessionStartResult",
                                      "<sessionId>" + sid + "&amp;&lt;&#xe9;&gt;</sessionId><userProfile><emails><item xmlns=''>"
                                      "ann@example.test</item></emails><fullName>Ann</fullName><userName>pebblyhut"
                                      "</userName></userProfile>",
                                      hdr + "&apos;&quot;")));
    // A tracker that is not there: the announce is tried, its passkey kept.
    const std::string tracker =
        "http://127.0.0.1:" + std::to_string(zvtest::freePort()) + "/announce?passkey=" + passkey + "&amp;x=&#xe9;";
    ASSERT_TRUE(service.script("/services/PStart",
                               result("PStartResult", "<torrentId>{torrentId}</torrentId><tracker>" + tracker +
                                                          "</tracker><token>" + token + "&lt;&apos;</token>")));
    // A zone joined with its key and the sign-in ticket of its ZoneAuth header.
    ASSERT_TRUE(service.script(
        "/services/JoinZone",
        "\"body\": \"<?xml version='1.0'?><soapenv:Envelope xmlns:soapenv='http://schemas.xmlsoap.org/soap/envelope/' "
        "xmlns='" + std::string(NS) + "'><soapenv:Header><Message id='{id}'/><ZoneAuth authUrl='https://127.0.0.1:9/auth?"
        "ticket=" + ticket + "&amp;x=&#xe9;'/></soapenv:Header><soapenv:Body><JoinZoneResult><zoneId>9</zoneId><zoneKey>" +
        zoneKey + "&amp;&lt;x&gt;</zoneKey></JoinZoneResult></soapenv:Body></soapenv:Envelope>\""));
    // The guest mails as the sender the settings name.
    defaults->setValue("kEmailName", plat::SettingValue::text("Ann"));
    defaults->setValue("kEmailAddress", plat::SettingValue::text("ann@example.test"));
    launch();
    ASSERT_TRUE(pumpUntil([&] { return libZelvoController::isLoggedIn(); }))
        << ::testing::PrintToString(posted);

    ASSERT_EQ(ZV_OK, real->facade()->joinZone("zone-token", "9", nullptr));
    ASSERT_TRUE(pumpUntil([&] { return real->facade()->inZone("9"); }));

    const std::string source = root + "/Holiday notes.txt";
    {
        std::ofstream out(source, std::ios::binary);
        out << std::string(40000, 'n');
    }
    bridge->createPackage({source}, "Holiday", "see you", 40, "", {"bob@example.test"}, "Photos", "Enjoy", "", 0, "");
    ASSERT_TRUE(pumpUntil([&] { return !service.received("/services/PStart").empty(); }))
        << ::testing::PrintToString(posted);
    const std::string publish = service.received("/services/PStart").at(0);
    EXPECT_EQ("[]", field(publish, "checks")) << publish;
    EXPECT_NE(std::string::npos, field(publish, "body").find("<to>bob@example.test</to>"));
    EXPECT_EQ(hdr + "'\"", field(publish, "session"));
    // The answer is taken: the engine serves the package with the service's tracker.
    ASSERT_EQ(1u, app().GetTransfers(ZVTransferState::ZV_SENT)->size());
    const uint32_t torNo = app().GetTransfers(ZVTransferState::ZV_SENT)->front()->m_torrentNumber;
    ASSERT_TRUE(pumpUntil([&] {
        const ZVTorrentStatus* ts = real->facade()->findTorrent(torNo);
        return ts != nullptr && ts->getCoreId() != 0;
    }));

    // A second package uploaded to a channel with the channel's upload token.
    const std::string other = root + "/Channel item.txt";
    {
        std::ofstream out(other, std::ios::binary);
        out << std::string(30000, 'c');
    }
    bridge->createPackage({other}, "Channel item", "", 30, "", {}, "", "", "", 3, uploadToken + "&<\xc3\xa9>");
    ASSERT_TRUE(pumpUntil([&] { return service.received("/services/PStart").size() == 2; }))
        << ::testing::PrintToString(posted);
    const std::string upload = service.received("/services/PStart").at(1);
    EXPECT_EQ("[]", field(upload, "checks")) << upload;
    EXPECT_EQ(uploadToken + "&<\xc3\xa9>",
              field(upload.substr(std::min(upload.size(), upload.find("\"fields\""))), "publisherUploadToken"));

    const std::string savedUrl = ZVCiRequests::bugReportUrl();
    ZVCiRequests::setBugReportUrl(service.https("/bugtracker/bugtracker.php"));
    ASSERT_TRUE(service.script("/bugtracker/bugtracker.php", "\"body\": \"thanks\""));
    EXPECT_TRUE(libZelvoController::postBugReport("After a mail", "Sent one package", 2, true));
    ASSERT_TRUE(service.waitReceived("/bugtracker/bugtracker.php", 1));
    ZVCiRequests::setBugReportUrl(savedUrl);
    const std::string report = field(service.received("/bugtracker/bugtracker.php").at(0), "body");
    // The report carries the run's log: the publish is in it.
    EXPECT_NE(std::string::npos, report.find("PStart")) << report.substr(0, 4000);
    // Its transfer dump names the tracker's host, without the passkey.
    EXPECT_NE(std::string::npos, report.find("tracker: http://127.0.0.1:"));

    const std::string secrets[] = {sid, hdr, token, passkey, zoneKey, ticket, uploadToken};
    for (const std::string& secret : secrets)
        EXPECT_EQ(std::string::npos, report.find(secret))
            << secret << " in the bug report: ..." << report.substr(report.find(secret) < 300 ? 0 : report.find(secret) - 300, 600);
    // Every file the client wrote, its log among them.
    const zvtest::CommandResult files = zvtest::runCommand("find '" + root + "' -type f");
    ASSERT_EQ(0, files.exitCode);
    std::istringstream list(files.out);
    int read = 0;
    for (std::string path; std::getline(list, path);) {
        std::string data = zvtest::readFile(path);
        ++read;
        if (data.compare(0, 2, "\x1f\x8b") == 0) {
            const zvtest::CommandResult inflated = zvtest::runCommand("gzip -dc '" + path + "'");
            ASSERT_EQ(0, inflated.exitCode) << path;
            data = inflated.out;
        }
        if (path.find("/zelvo.save") != std::string::npos)
            for (const auto& kept : std::vector<std::pair<std::string, std::string>>{
                     {"<StartedSessionId>", "</StartedSessionId>"}, {"<Token>", "</Token>"},
                     {"<Tracker>", "</Tracker>"}, {"<Zone id=\"", "/>"}}) {
                const std::string& open = kept.first;
                const std::string& close = kept.second;
                for (size_t at = data.find(open); at != std::string::npos; at = data.find(open, at)) {
                    const size_t end = data.find(close, at);
                    data.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
                }
            }
        const bool stateFile = path.find("/zelvo.save") != std::string::npos;
        for (const std::string& secret : secrets) {
            // The channel's upload token is the user's, not the service's:
            // the state file keeps it (<pubToken>) so that a restored upload
            // still files into its channel; it is searched for everywhere else.
            if (stateFile && secret == uploadToken)
                continue;
            const size_t at = data.find(secret);
            EXPECT_EQ(std::string::npos, at)
                << secret << " in " << path << ": ..." << data.substr(at < 120 ? 0 : at - 120, 200) << "...";
        }
    }
    EXPECT_GT(read, 0);
}

} // namespace ZV_UNIT_ID
