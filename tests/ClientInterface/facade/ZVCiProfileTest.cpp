// The facade's node profile (schedule, sending, answer), connectivity test
// over the real engine, bug report as the server's e-mail parser reads the
// form, HTTP requests for the application, and the refusal of the profile,
// channel, zone and package messages without their addresses.

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "ZVBuf.h"
#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiHttpRequestListener.h"
#include "ZVCiProfiling.h"
#include "ZVCiPump.h"
#include "ZVCiRequests.h"
#include "ZVCiSession.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVPeerConnAttempt.h"
#include "ZVProfile.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVTorrentHash.h"
#include "ZVUpgrader.h"
#include "ZVConnectivityTestSupport.h"

namespace ZV_UNIT_ID {

namespace pt = boost::posix_time;
using zvservicetest::field;

// Installed as ZVProtocol's service namespace by the fixture and passed again with the addresses
// the tests set by hand, so both sides speak of the same services.
const char* const NS = "http://127.0.0.1/services/0.8.0";

// The empty xmlns takes the item out of any default namespace around it. Name and url are pasted
// in unescaped, so neither may hold an ampersand or an angle bracket.
std::string item(const std::string& name, const std::string& url)
{
    return "<item xmlns=''><name>" + name + "</name><address>" + url + "</address></item>";
}

// Gives the members of a JSON object without its braces, as service.script takes them. The inner
// XML goes in verbatim, so a double quote or a backslash in it would break the JSON; that is why
// item() uses single quotes. The session member is left out when empty.
std::string result(const std::string& name, const std::string& inner, const std::string& session = "")
{
    std::string s = "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
    if (!session.empty())
        s += ", \"session\": \"" + session + "\"";
    return s;
}

// Copy of the message fields the tests look at, needed because pumpUntil destroys each message
// once it is recorded. The two flags mean something only for ZV_XMPP_CONNECTIVITYRESULT and stay
// false for other types.
struct Seen {
    int32_t type;
    int32_t result;
    int32_t value;
    void* cookie;
    bool tested;
    bool reachable;
};

class CiProfile : public ::testing::Test {
protected:
    // Sets process-wide state, so it has to run before SetUp creates the facade. The service
    // member is already built when this body runs, which is what lets it supply the CA
    // certificate.
    CiProfile()
    {
        ZVProtocol::setServiceNamespace(NS);
        g_certFileName = service.pki.cert("ca");
        ZVServices::setGuestLogin("guest");
    }
    ~CiProfile() override
    {
        // The facade goes first, while the globals below still hold the test's values. Its
        // observer also writes to handlers, which is declared after run and would otherwise be
        // destroyed before it.
        run.reset();
        ZVServices::setGuestLogin("");
        g_certFileName.clear();
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
    }
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running; the destructor still runs and
        // copes with an empty run pointer.
        ASSERT_TRUE(service.up());
        run.reset(new zvtest::RunningCi());
        ASSERT_EQ(ZV_OK, run->result);
        ci = run->ci;
        // Records the handler names in the order the pump reports them. The lambda holds this, so
        // the facade must not outlive the fixture's members.
        ci->pump().setObserver([this](const char* name, const ZVCoreMsg*) { handlers.push_back(name); });
    }
    std::string url(const std::string& name) const { return service.https("/services/" + name); }
    // Pumps until an event of the kind reached the application.
    bool pumpUntil(int32_t type, int ms = 15000)
    {
        // Each try takes messages until the queue stays empty for 20 ms or the wanted type turns
        // up. Only messages taken now can match; entries already in seen do not count.
        return zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                while (ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m) {
                    Seen s{m->type, m->result, m->value, m->cookie, false, false};
                    if (m->type == ZV_XMPP_CONNECTIVITYRESULT) {
                        // The parameter block may be read as this struct only for this message
                        // type, hence the check before the cast.
                        const XMPPConnectivityResultParams* p = ZVCoreMsg_params<XMPPConnectivityResultParams>(m);
                        s.tested = p->tested;
                        s.reachable = p->reachable;
                    }
                    // Recorded before the type is compared, so after a successful wait seen.back()
                    // is the event waited for, and the events passed on the way are in seen too.
                    seen.push_back(s);
                    ZVCoreMsg_destroy(m);
                    // Returns at the first match and leaves later messages in the queue for the
                    // next call.
                    if (s.type == type)
                        return true;
                }
                return false;
            },
            ms);
    }
    // Hands the facade a record and lets it take it.
    void feed(ZVCoreMsg* m)
    {
        ci->addCoreMessage(m);
        // No test waits for type -1, so this call just takes what is queued, with no time to spare
        // for a particular event. Its result is of no interest.
        pumpUntil(-1, 0);
    }
    // Counts exact name matches since SetUp. Unlike seen, handlers is not cleared by the tests, so
    // a test that needs a difference takes the count beforehand.
    size_t handled(const std::string& name) const
    {
        size_t n = 0;
        for (const std::string& h : handlers)
            n += h == name ? 1 : 0;
        return n;
    }

    // Declared before run, so the server is still there while the facade is being destroyed.
    zvservicetest::TestService service;
    std::unique_ptr<zvtest::RunningCi> run;
    // Borrowed from run and valid only as long as run holds its object.
    ZVCi* ci = nullptr;
    std::vector<Seen> seen;
    std::vector<std::string> handlers;
};

// Walks the whole chain: login finds the service addresses and opens a session, ticks start the
// measurement, its end sends the profile, and the scripted answer feeds the rates and the
// upgrader.
TEST_F(CiProfile, LoginMeasuresSendsTheProfileAndItsAnswerCarriesAnOffer)
{
    zvtest::ProfileServer probe;
    ASSERT_NE(0, probe.port) << "python3 profile server did not start";
    // The service calls go to the scripted server, the four measurements to the probe. A missing
    // measurement address would keep the profile from being measured at all, as the next test
    // shows.
    const std::string discovery =
        item("SessionStart", url("SessionStart")) + item("NodeProfile", url("NodeProfile")) +
        item("ClientUpgrade", url("NodeProfile")) + item("DownloadBandwidthCheck", probe.url("/down")) +
        item("UploadBandwidthCheck", probe.url("/up")) + item("FirewallCheck", probe.url("/say/SUCCESS")) +
        item("IPAddressCheck", probe.url("/ip"));
    ASSERT_TRUE(service.script("/services/FindServices", result("FindServicesResult", "<Services>" + discovery + "</Services>")));
    // The id in the body and the one in the session member differ on purpose, so the check on the
    // sent profile can tell which of them the client uses.
    ASSERT_TRUE(service.script("/services/SessionStart",
                               result("SessionStartResult", "<sessionId>body-id</sessionId>", "hdr-id")));
    ASSERT_TRUE(service.script(
        "/services/NodeProfile",
        result("NodeProfileResult",
               "<crashReportRate>0.25</crashReportRate><showPopupAdRate>0.125</showPopupAdRate>"
               "<isLatestBuild>false</isLatestBuild><upgrade><URL>" + service.https("/pkg/Upgrade.zelvo") +
                   "</URL><BuildId>MG 36945</BuildId><SeedDuration>60</SeedDuration></upgrade>")));
    // The ampersand in the name is there to show that the profile text is escaped when it becomes
    // XML.
    ci->setProfileCallback([](ZVProfile* p) {
        p->osName = "Linux & Co";
        p->osVersion = "12";
    });
    // Only the address of the directory is given by hand; login has to learn the others from the
    // scripted FindServices answer.
    ci->getServiceAddresses().setAddressOf("FindServices", url("FindServices"), NS);
    // The profile counts the channels subscribed, less the one removed
    // (none is read: this facade refuses loopback channels).
    for (const char* feed : {"/a.xml", "/b.xml", "/c.xml"})
        ASSERT_NE(nullptr, ci->rssAddFeed(service.http(feed), 1));
    ci->rssCancelFeed(service.http("/b.xml"));
    int cookie = 0;
    ci->login("user", "pw", &cookie);
    ASSERT_TRUE(pumpUntil(ZV_MSG_LOGIN_RESULT));
    EXPECT_EQ(url("NodeProfile"), ci->getUpgrader().legalSource());
    // The profile is due a second after the session opened: ticks until the
    // runner's tests are over and the profile went out.
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            // The schedule is looked at on ticks, so each round supplies one and pumps it through.
            // The wait ends only when both the answer and the offer have reached their handlers.
            ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
            pumpUntil(ZV_MSG_TICK, 200);
            return handled("handleXmppSendProfileResult") > 0 && handled("upgradeArrived") > 0;
        },
        30000));
    // Many ticks have gone by at this point; one result shows that they did not start a second
    // measurement.
    EXPECT_EQ(1u, handled("handleBandwidthTested"));
    EXPECT_FALSE(ci->profiling().runnerActive());
    // Exactly one send, and the assertion also guards the at(0) calls that follow.
    ASSERT_EQ(1u, service.received("/services/NodeProfile").size());
    const std::string body = field(service.received("/services/NodeProfile").at(0), "body");
    EXPECT_NE(std::string::npos, body.find("<OS>Linux &amp; Co</OS>\n<OSVersion>12</OSVersion>")) << body;
    // The probe answers the firewall check with SUCCESS, which the profile reports as 0.
    EXPECT_NE(std::string::npos, body.find("<firewallCheck>0</firewallCheck>")) << body;
    EXPECT_NE(std::string::npos, body.find("<externalIPAddress>127.0.0.1</externalIPAddress>")) << body;
    EXPECT_NE(std::string::npos, body.find("<rssSubscriptions>2</rssSubscriptions>")) << body;
    // The id from the session member was taken, not the body-id of the answer's text.
    EXPECT_EQ("hdr-id", field(service.received("/services/NodeProfile").at(0), "session"));
    // The answer: rates, the build flag, the next profile in 24 hours, and
    // the offer handed to the upgrader (which waits for the state file).
    EXPECT_DOUBLE_EQ(0.25, ci->crashReportRate());
    // The rate 0.125 is 12.5 percent and is rounded up to 13.
    EXPECT_EQ(13, ci->getPopupAdPercent());
    EXPECT_FALSE(ci->isLatestBuild());
    // An hour of slack below the 24 hours leaves room for the time the test itself takes.
    EXPECT_GT(ci->profiling().nextTime(), pt::second_clock::universal_time() + pt::hours(23));
    EXPECT_TRUE(ci->getUpgrader().hasOffer());
    EXPECT_EQ("MG 36945", ci->getUpgrader().offerBuild().toString());
    EXPECT_EQ(60, ci->getUpgrader().seedDuration());
}

// A services stand-in that records profile sends.
class ProfileRecordingServices : public ZVServices {
public:
    explicit ProfileRecordingServices(ZVCi& ci) : ZVServices(ci, true) {}
    // Only counts; nothing goes over the wire, so a send that should not happen shows up as a
    // number.
    void sendProfile(const boost::shared_ptr<ZVProfile>&, void*) override { ++profiles; }
    int profiles = 0;
};

TEST_F(CiProfile, ProfileAnswersAndAProfileNobodyWaitsFor)
{
    // The answer's values are taken only from a successful outcome.
    feed(ZVCoreMsg_createSendProfileResult(nullptr, ZV_ERR_IO_TIMEOUT, 0.0, false, true, 0.5, 3, 2, 0.5f));
    // The failed message carried 0.0 and 0.5. Had they been taken over, the crash rate would be 0
    // and the popup percentage 50 instead of the starting values 1.0 and 0.
    EXPECT_DOUBLE_EQ(1.0, ci->crashReportRate());
    EXPECT_EQ(0, ci->getPopupAdPercent());
    EXPECT_LT(ci->profiling().nextTime(), pt::second_clock::universal_time() + pt::hours(25));
    const struct {
        double popup;
        // The rows pin down rounding to nearest: 12.5 gives 13, which cutting off would make 12,
        // and 99.4 gives 99, which rounding up would make 100.
        int32_t percent;
    } rates[] = {{0.125, 13}, {0.0, 0}, {1.0, 100}, {0.994, 99}};
    for (const auto& r : rates) {
        feed(ZVCoreMsg_createSendProfileResult(nullptr, ZV_OK, 0.5, true, true, r.popup, 0, 0, -1.0f));
        EXPECT_EQ(r.percent, ci->getPopupAdPercent()) << r.popup;
    }
    EXPECT_DOUBLE_EQ(0.5, ci->crashReportRate());
    EXPECT_TRUE(ci->nodeVerified());

    // Tests whose runner a logout ended: the profile is not sent.
    ProfileRecordingServices* services = new ProfileRecordingServices(*ci);
    ci->setServicesForTest(std::unique_ptr<ZVServices>(services));
    // No runner was started in this test, so this result belongs to none. The handler does run,
    // but it must not send.
    feed(ZVCoreMsg_createBandwidthTested(new ZVProfile()));
    EXPECT_EQ(1u, handled("handleBandwidthTested"));
    EXPECT_EQ(0, services->profiles);
    // Without its test addresses no profile is measured at all.
    ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
    pumpUntil(ZV_MSG_TICK, 2000);
    EXPECT_FALSE(ci->profiling().runnerActive());
}

TEST_F(CiProfile, ConnectivityTestOverTheEngine)
{
    zvtest::ProfileServer probe;
    ASSERT_NE(0, probe.port) << "python3 profile server did not start";
    // A port with no listener of the test behind it, so a connection to it fails.
    const uint16_t closed = zvtest::freePort();
    // The check also sets the process's low-port switch: put back after.
    const bool tryLowPorts = ZVPeerConnAttempt_getTryLowPorts();
    // Puts the switch back on every way out of the test, including the early return of a failed
    // ASSERT.
    struct Restore {
        bool value;
        ~Restore() { ZVPeerConnAttempt_setTryLowPorts(value); }
    } restore{tryLowPorts};
    // The address names a port of its own: the test's ports replace it.
    ci->getServiceAddresses().setAddressOf("PortCheck", "http://127.0.0.1:1/checks/PortCheck", NS);
    const struct {
        uint16_t low;
        uint16_t high;
        bool tested;
        // With both ports answering the result is tested and reachable. If only the low one
        // answers it is tested but not reachable. If the low one fails the test does not count as
        // made, even though the high one would answer.
        bool reachable;
    } cases[] = {{probe.port, probe.port, true, true}, {probe.port, closed, true, false}, {closed, probe.port, false, false}};
    uint32_t address = 0x0A000001;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + "/" + std::to_string(c.high));
        // The ports must be in place before the update, since the update is what starts the test.
        ci->setConnectivityPorts(c.low, c.high);
        seen.clear();
        ci->addCoreMessage(ZVCoreMsg_createIpUpdate(++address));
        ASSERT_TRUE(pumpUntil(ZV_XMPP_CONNECTIVITYRESULT, 30000));
        EXPECT_EQ(c.tested, seen.back().tested);
        EXPECT_EQ(c.reachable, seen.back().reachable);
    }
    // The request reached the probe although the address names port 1, so the port was replaced
    // and the path kept.
    EXPECT_FALSE(probe.waitFor("REQ /checks/PortCheck").empty());
    // The same address again starts no test; the update still goes on.
    const size_t tests = handled("runConnectivityTest");
    seen.clear();
    ci->addCoreMessage(ZVCoreMsg_createIpUpdate(address));
    ASSERT_TRUE(pumpUntil(ZV_XMPP_IPUPDATE));
    // The update has come out to the application by now, so the decision whether to test has been
    // made and the unchanged count is conclusive.
    EXPECT_EQ(tests, handled("runConnectivityTest"));

    // Two changes in a row: one test at a time, the second address tested
    // once the first test has reported; each gives its own outcome.
    ci->setConnectivityPorts(probe.port, probe.port);
    seen.clear();
    ci->addCoreMessage(ZVCoreMsg_createIpUpdate(++address));
    ci->addCoreMessage(ZVCoreMsg_createIpUpdate(++address));
    // Counts results rather than waiting for one, because both may arrive within the same round of
    // pumping.
    const auto results = [&] {
        size_t n = 0;
        for (const Seen& s : seen)
            n += s.type == ZV_XMPP_CONNECTIVITYRESULT ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
            pumpUntil(ZV_MSG_TICK, 200);
            return results() >= 2;
        },
        30000));
    // The loop above stops at two or more; this rules out a third.
    EXPECT_EQ(2u, results());
    for (const Seen& s : seen) {
        if (s.type == ZV_XMPP_CONNECTIVITYRESULT) {
            EXPECT_TRUE(s.tested);
            EXPECT_TRUE(s.reachable);
        }
    }
}

// Parses a multipart/form-data body the way a server's e-mail parser does.
std::map<std::string, std::string> parseForm(const std::string& contentType, const std::string& body)
{
    // The first line of input is the content type, the rest the body. The parser gets them joined
    // as a header and its content. A file part comes out as FILE, its name and its bytes, so one
    // string shows both name and content.
    const std::string script =
        "import sys, json, email.parser, email.policy\n"
        "raw = sys.stdin.buffer.read()\n"
        "ct, data = raw.split(b'\\n', 1)\n"
        "msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(b'Content-Type: ' + ct + "
        "b'\\r\\n\\r\\n' + data)\n"
        "out = {}\n"
        "for part in msg.iter_parts():\n"
        "    name = part.get_param('name', header='content-disposition')\n"
        "    fn = part.get_filename()\n"
        "    v = part.get_payload(decode=True).decode('utf-8', 'replace')\n"
        "    out[name] = v if fn is None else 'FILE ' + fn + ' ' + v\n"
        "print(json.dumps(out))\n";
    const std::string path = zvtest::makeTempFile();
    zvtest::writeWholeFile(path, script);
    // The script splits at the first line break, so the content type must not contain one.
    const zvtest::CommandResult r = zvtest::runCommand("/usr/bin/python3 " + path, contentType + "\n" + body);
    std::remove(path.c_str());
    std::map<std::string, std::string> out;
    // A script that failed gives an empty map, which the caller has to check before using at().
    if (r.exitCode != 0)
        return out;
    // One flat JSON object of strings, as field() reads them.
    const std::string& j = r.out;
    // Relies on json.dumps writing a colon and one space after each key. For {"f_os": "40"} the
    // key starts after position 1 and ends at 6, the value starts at 10, and the search for the
    // next key resumes after the quote at 12.
    for (size_t at = j.find("\""); at != std::string::npos;) {
        const size_t end = j.find("\": ", at);
        if (end == std::string::npos)
            break;
        const std::string key = j.substr(at + 1, end - at - 1);
        out[key] = field(j, key);
        // Skip past the value.
        size_t p = end + 4;
        // Stops at the first quote without a backslash before it. For an empty value that is the
        // very first character looked at.
        while (p < j.size() && !(j[p] == '"' && j[p - 1] != '\\'))
            ++p;
        at = j.find("\"", p + 1);
    }
    return out;
}

TEST_F(CiProfile, BugReportAsTheServerReadsItWithHashedIdsAndRedactedLogs)
{
    ZVCiRequests::setBugReportUrl(service.https("/bugtracker/bugtracker.php"));
    ASSERT_TRUE(service.script("/bugtracker/bugtracker.php", "\"body\": \"thanks\""));
    const std::string sessionId = "SESSION-1234567890";
    const std::string previousId = "PREVIOUS-0987654321";
    // A previous id is needed for the description to name the crashed session, and it must also be
    // hidden in the log that mentions it.
    ci->session().setPrevious(previousId, pt::not_a_date_time);
    feed(ZVCoreMsg_createSessionStart(nullptr, ZV_OK, sessionId.c_str(), "", "", "1", "ann", false,
                                      std::map<std::string, std::string>()));
    ASSERT_EQ(sessionId, ci->sessionId());
    const boost::filesystem::path data = run->dir / "data";
    // Each log holds an id and a secret in a different notation: an XML element here, a URL
    // parameter and an Authorization header in the next one.
    zvtest::writeFile(data / "zelvo.prev.log", "old line sessionId=" + sessionId + "\n<zoneKey>ZK-SECRET</zoneKey>\n");
    zvtest::writeFile(data / "zelvo.log",
                      "GET /announce?token=TK-SECRET&x=1\nAuthorization: Basic QWxhZGRpbjpvcGVu\nsession " +
                          previousId + " ended\n");
    // The space in the name is deliberate: the form has to carry it as my_report.zelvo.
    zvtest::writeFile(data / "my report.zelvo", "attached bytes");
    // These two values come back as f_os and f_osbuild.
    ci->setProfileCallback([](ZVProfile* p) {
        p->extraSystemText = "40";
        p->osVersion = "10.4.11";
    });
    int cookie = 0;
    ASSERT_EQ(ZV_OK, ci->postBugReport(L"It broke", L"Steps", "ann@example.invalid", 2, true, "menu",
                                       (data / "my report.zelvo").wstring(), false, &cookie));
    ASSERT_TRUE(pumpUntil(ZV_XMPP_BUGREPORTRESULT));
    EXPECT_EQ(&cookie, seen.back().cookie);
    EXPECT_EQ(ZV_OK, seen.back().value);
    // By the time the result is out, the facade no longer holds the request.
    EXPECT_EQ(0u, ci->requests().heldCount());

    const std::string line = service.received("/bugtracker/bugtracker.php").at(0);
    // Kept beside the parsed form because the search for secrets runs over the whole body, part
    // headers and file names included.
    const std::string raw = field(line, "body");
    const std::map<std::string, std::string> form = parseForm(field(line, "contentType"), raw);
    ASSERT_FALSE(form.empty()) << raw;
    EXPECT_EQ("ann@example.invalid", form.at("f_email"));
    EXPECT_EQ("It broke", form.at("f_summary"));
    EXPECT_EQ("Suggestion", form.at("f_category"));
    EXPECT_EQ("40", form.at("f_os"));
    EXPECT_EQ("10.4.11", form.at("f_osbuild"));
    EXPECT_EQ("0", form.at("f_severity"));
    EXPECT_EQ("2.5.1.4", form.at("f_product_version"));
    EXPECT_EQ("100", form.at("f_support_level"));
    EXPECT_EQ("menu", form.at("f_source"));
    EXPECT_EQ("", form.at("f_jid"));
    EXPECT_EQ("FILE my_report.zelvo attached bytes", form.at("f_file"));
    const std::string& description = form.at("f_description");
    // Position 0 means the description begins with the user's steps, followed by the node id in
    // clear and the quoted, hashed session id.
    EXPECT_EQ(0u, description.find("Steps\n\nNodeId = \"" + zvtest::testGuid() + "\"SessionId = \"")) << description;
    EXPECT_NE(std::string::npos, description.find("Previous (crash) SessionId = \"")) << description;
    const std::string logs = form.at("f_additional_info");
    // The previous log has to come before the current one, so the text reads in order of time.
    EXPECT_LT(logs.find("old line"), logs.find("GET /announce"));
    // No id in clear, no token, key or credential anywhere in the form.
    for (const std::string& secret : {sessionId, previousId, std::string("TK-SECRET"), std::string("ZK-SECRET"),
                                      std::string("QWxhZGRpbjpvcGVu")})
        EXPECT_EQ(std::string::npos, raw.find(secret)) << secret;
    // A crash report with a rate of 0 is (practically) never sent.
    feed(ZVCoreMsg_createSendProfileResult(nullptr, ZV_OK, 0.0, true, false, 0.0, 0, 0, -1.0f));
    // Leaving the report out is not an error for the caller: the result is ZV_OK, and the empty
    // hold count shows that no request was made.
    EXPECT_EQ(ZV_OK, ci->postBugReport(L"crash", L"", nullptr, 0, false, nullptr, boost::filesystem::wpath(), true,
                                       &cookie));
    EXPECT_EQ(0u, ci->requests().heldCount());
}

// The tracker comes from the service or the setting, never from the build:
// with neither (or only a plain-HTTP one, the logs would travel in clear)
// the report is refused at once and nothing goes out.
TEST_F(CiProfile, BugReportsGoToTheServicesTrackerElseTheSetting)
{
    // The setting is static and outlives the facade, so it is put back at the end.
    const std::string saved = ZVCiRequests::bugReportUrl();
    int cookie = 0;
    auto post = [&] {
        return ci->postBugReport(L"It broke", L"Steps", nullptr, 0, false, nullptr, boost::filesystem::wpath(), false,
                                 &cookie);
    };
    // First no setting at all, then a plain HTTP one; both must look like having no address.
    for (const std::string& setting : {std::string(), service.http("/bugtracker/bugtracker.php")}) {
        ZVCiRequests::setBugReportUrl(setting);
        EXPECT_EQ("", ci->requests().bugReportAddress());
        EXPECT_EQ(ZV_ERR_NOSERVADDR, post()) << setting;
        EXPECT_EQ(0u, ci->requests().heldCount());
    }
    // Two paths, so the received counts tell which tracker got a report.
    ASSERT_TRUE(service.script("/set/bugtracker.php", "\"body\": \"thanks\""));
    ASSERT_TRUE(service.script("/service/bugtracker.php", "\"body\": \"thanks\""));
    ZVCiRequests::setBugReportUrl(service.https("/set/bugtracker.php"));
    ASSERT_EQ(ZV_OK, post());
    ASSERT_TRUE(pumpUntil(ZV_XMPP_BUGREPORTRESULT));
    EXPECT_EQ(1u, service.received("/set/bugtracker.php").size());
    // The setting stays in place, so the next report shows that the service's address wins over
    // it.
    ci->getServiceAddresses().setAddressOf("BugReport", service.https("/service/bugtracker.php"),
                                           ZVCi_getServiceNamespace());
    seen.clear();
    ASSERT_EQ(ZV_OK, post());
    ASSERT_TRUE(pumpUntil(ZV_XMPP_BUGREPORTRESULT));
    EXPECT_EQ(1u, service.received("/service/bugtracker.php").size());
    // Still the one from before: the second report did not go to both.
    EXPECT_EQ(1u, service.received("/set/bugtracker.php").size());
    ZVCiRequests::setBugReportUrl(saved);
}

// The facade is handed the listener and the test never deletes it, so the results live in a shared
// Heard that remains readable whatever happens to the listener.
class ProfileHttpRecorder : public ZVCiHttpRequestListener {
public:
    struct Heard {
        std::mutex mutex;
        std::vector<std::pair<std::string, ZVResult> > results;
    };
    explicit ProfileHttpRecorder(const std::shared_ptr<Heard>& heard) : m_heard(heard) {}
    void onResult(const ZVByteRange& body, ZVResult result) override
    {
        std::lock_guard<std::mutex> lock(m_heard->mutex);
        // Copies the body, since the range only points at bytes owned elsewhere. A null pointer is
        // replaced because std::string must not be built from one.
        m_heard->results.push_back(std::make_pair(std::string(body.data ? body.data : "", body.length), result));
    }

private:
    std::shared_ptr<Heard> m_heard;
};

TEST_F(CiProfile, HttpRequestsForTheApplication)
{
    auto heard = std::make_shared<ProfileHttpRecorder::Heard>();
    // Takes the lock because onResult can run on another thread while the test polls.
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(heard->mutex);
        return heard->results.size();
    };
    ASSERT_TRUE(service.script("/page", "\"body\": \"hello\""));
    ci->httpRequest_getUrl(service.http("/page"), 0, new ProfileHttpRecorder(heard), 1);
    EXPECT_EQ(1u, ci->requests().heldCount());
    // Nothing is pumped during this wait, so the listener is called without the main thread's
    // help; only the release of the request needs the pump.
    ASSERT_TRUE(zvtest::waitUntil([&] { return count() == 1; }, 10000));
    // Its result event releases the request on the main thread.
    ASSERT_TRUE(zvtest::waitUntil([&] { return pumpUntil(-1, 20), ci->requests().heldCount() == 0; }, 10000));
    EXPECT_EQ("hello", heard->results.at(0).first);
    EXPECT_EQ(ZV_OK, heard->results.at(0).second);

    // The caller's time-out applies.
    ASSERT_TRUE(service.script("/slow", "\"hold\": true"));
    // The server holds its answer back, so the 300 ms limit is the only thing that can end this
    // request within the wait.
    ci->httpRequest_getUrl(service.http("/slow"), 300, new ProfileHttpRecorder(heard), 1);
    ASSERT_TRUE(zvtest::waitUntil([&] { return count() == 2; }, 10000));
    EXPECT_EQ(ZV_ERR_TIMEOUT, heard->results.at(1).second);
    EXPECT_EQ("", heard->results.at(1).first);
    service.release("/slow");
    // A URL that cannot be fetched still reaches its listener, once.
    ci->httpRequest_getUrl("", 0, new ProfileHttpRecorder(heard), 1);
    // Pumps while waiting, so the result is seen whether or not its delivery needs the main
    // thread. The comma drops pumpUntil's value and leaves the count as the condition.
    ASSERT_TRUE(zvtest::waitUntil([&] { return pumpUntil(-1, 20), count() == 3; }, 10000));
    EXPECT_NE(ZV_OK, heard->results.at(2).second);

    ZVBuf out;
    EXPECT_EQ(ZV_OK, ci->blockingHttpRequest_getUrl(service.http("/page"), &out, 10000));
    // Built with the length, so the check does not depend on a terminating zero.
    EXPECT_EQ("hello", std::string(out.data, out.length));
}

TEST_F(CiProfile, EachMessageNeedsItsAddress)
{
    ZVServices* s = ci->getServices();
    int cookie = 0;
    const ZVTorrentHash hash;
    // Pairs each call with the address it depends on. The lambdas refer to locals of this test and
    // so may run only inside it.
    const struct {
        const char* service;
        std::function<void()> call;
    } calls[] = {
        {"NodeProfile", [&] { s->sendProfile(boost::shared_ptr<ZVProfile>(new ZVProfile()), &cookie); }},
        {"PackageOpened", [&] { s->packageOpened("id", hash, "pkg", "", "guid", 0, false, &cookie); }},
        {"Subscribe", [&] { s->rssSubscribed("sub", "http://f/", L"t", "", &cookie); }},
        {"Unsubscribe", [&] { s->rssUnsubscribed("sub", "http://f/", L"t", "", &cookie); }},
        {"JoinZone", [&] { s->joinZone(1, "t", &cookie); }},
        {"LeaveZone", [&] { s->leaveZone(1, "t", &cookie); }},
        {"RequestPackage", [&] { s->requestPackage("u", "", "", &cookie); }},
    };
    // Subscribe known, Unsubscribe not: only the second is refused; joining
    // is checked against JoinZone, leaving against LeaveZone.
    ci->getServiceAddresses().setAddressOf("Subscribe", url("Subscribe"), NS);
    // One address of each pair is set and the other is not, so a call that looked up its partner's
    // address would show up as a refusal too few.
    ci->getServiceAddresses().setAddressOf("LeaveZone", url("LeaveZone"), NS);
    for (const auto& c : calls) {
        SCOPED_TRACE(c.service);
        seen.clear();
        c.call();
        // The two calls with an address are still made, but their outcome is not awaited here.
        const bool known = std::string(c.service) == "Subscribe" || std::string(c.service) == "LeaveZone";
        if (known)
            continue;
        // A refusal arrives as an event whose type is the error code itself. Clearing seen before
        // the call and comparing the cookie after it ties the event to this call.
        ASSERT_TRUE(pumpUntil(ZV_ERR_NOSERVADDR, 2000));
        EXPECT_EQ(&cookie, seen.back().cookie);
    }
}

} // namespace ZV_UNIT_ID
