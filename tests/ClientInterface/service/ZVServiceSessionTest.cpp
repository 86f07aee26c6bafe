// The service client's discovery and session messages and the facade's
// session, against the tests' stand-in service over HTTPS with a service
// clock the tests move by hand.

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiSession.h"
#include "ZVCiTestSupport.h"
#include "ZVConnectCommand.h"
#include "ZVCoreMsg.h"
#include "ZVFindClientServicesProtocol.h"
#include "ZVHttpThread.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVSessionBoundaryCommand.h"
#include "ZVSessionKeepAliveCommand.h"
#include "ZVTSQueue.h"

namespace ZV_UNIT_ID {

using zvservicetest::field;

const char* const NS = "http://127.0.0.1/services/0.8.0";

// A flat copy of what the tests compare in a message, so the message can be destroyed as soon as
// it is described. Fields the message type does not carry keep their zero values.
struct Ev {
    int32_t type;
    ZVResult result;
    void* cookie;
    int32_t interval;
    uint32_t throttle;
    // Has two meanings by type: gatherUss for ZV_XMPP_SETKEEPALIVE, nodeVerified for
    // ZV_XMPP_SESSIONSTART.
    bool flag;
    std::string sessionId;
};

// Reads the parameters according to the message type, since each type has its own parameter
// struct. The message is not freed here; the caller destroys it afterwards.
Ev describe(ZVCoreMsg* m)
{
    Ev e{m->type, m->result, m->cookie, 0, 0, false, std::string()};
    if (m->type == ZV_XMPP_SETKEEPALIVE) {
        const XMPPSetKeepAliveParams* p = ZVCoreMsg_params<XMPPSetKeepAliveParams>(m);
        e.interval = p->interval;
        e.throttle = p->uploadThrottle;
        e.flag = p->gatherUss;
    } else if (m->type == ZV_XMPP_SESSIONSTART) {
        const XMPPSessionStartParams* p = ZVCoreMsg_params<XMPPSessionStartParams>(m);
        e.flag = p->nodeVerified;
        // A std::string must not be built from a null pointer, so a start without an id becomes
        // the empty string.
        e.sessionId = p->sessionId ? p->sessionId : "";
    }
    return e;
}

// An answer script: a result element with inner XML (JSON-quoted here).
std::string result(const std::string& name, const std::string& inner, const std::string& session = "")
{
    // Nothing is escaped here, so names and inner XML must hold no double quote or backslash. That
    // is why the XML in these tests quotes its attributes with single quotes and writes a double
    // quote as an entity.
    std::string s = "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
    if (!session.empty())
        s += ", \"session\": \"" + session + "\"";
    return s;
}

// The empty xmlns takes the item out of whatever default namespace surrounds it, and FindServices
// entries count only in that form. An empty version leaves the version element out altogether.
std::string item(const std::string& name, const std::string& url, const std::string& version = "")
{
    return "<item xmlns=''><name>" + name + "</name><address>" + url + "</address>" +
           (version.empty() ? "" : "<version>" + version + "</version>") + "</item>";
}

// Holds the process-wide settings both fixtures need. They are set in the constructor and put back
// in the destructor, which runs after the derived TearDown, so the service thread or the facade
// has been released before the settings change.
class ServiceBase : public ::testing::Test {
protected:
    ServiceBase()
    {
        ZVProtocol::setServiceNamespace(NS);
        g_certFileName = service.pki.cert("ca");
    }
    ~ServiceBase() override
    {
        g_certFileName.clear();
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
    }
    std::string url(const std::string& name) const { return service.https("/services/" + name); }
    // Gives the body of request number i to that path, counted from 0. The at() throws if the
    // request has not arrived, so call this after waitReceived or after an event that proves the
    // answer came.
    std::string body(const std::string& name, size_t i = 0) const
    {
        return field(service.received("/services/" + name).at(i), "body");
    }

    zvservicetest::TestService service;
    // Drives the service's time-outs and intervals. The waits in take, pumpUntil and waitReceived
    // run in real time and do not move it.
    zvservicetest::ManualClock clock;
};

// The messages alone, on a service thread of their own.
class SessionMessages : public ServiceBase {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.up());
        for (const char* n : {"SessionStart", "SessionEnd", "SessionKeepAlive"})
            addresses.setAddressOf(n, url(n), NS);
        // The thread works on this same table: SessionStartWithoutAddressFailsAtOnce empties an
        // entry after the thread exists and the next command sees it.
        thread.reset(new ZVHttpThread(events, addresses, nullptr, nullptr));
        // Queued first, so the commands that follow go out with these credentials; the answer
        // table test finds user:pw on its first request.
        thread->addCommand(new ZVConnectCommand("user", "pw", nullptr));
    }
    void TearDown() override { thread.reset(); }
    // Keep-alives and ends go only within a session: opens one.
    void openSession()
    {
        // The body's id and the header's session differ on purpose, which lets a test tell which
        // of the two a later request carries.
        ASSERT_TRUE(service.script("/services/SessionStart",
                                   result("SessionStartResult", "<sessionId>sid</sessionId>", "hdr")));
        thread->addCommand(new ZVSessionBoundaryCommand("NODE", "PEER", nullptr));
        ASSERT_EQ(ZV_OK, take(1).at(0).result);
    }
    // Every event that arrives within ms after the first.
    std::vector<Ev> take(size_t atLeast, int ms = 300)
    {
        // Works in two stages: first it waits for atLeast events, giving up when nextPayload
        // returns null, then it collects until the queue has been quiet for ms. The result may
        // therefore be shorter than atLeast, and callers check its size. With atLeast 0 it just
        // listens, as in take(0, 1500).
        std::vector<Ev> out;
        while (out.size() < atLeast) {
            void* p = zvservicetest::nextPayload(*events);
            if (!p)
                break;
            out.push_back(describe(static_cast<ZVCoreMsg*>(p)));
            ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(p));
        }
        // The quiet time starts anew after each event, so a steady flow of events prolongs the
        // wait.
        while (void* p = events->dequeueWaitTimed(boost::posix_time::milliseconds(ms))) {
            out.push_back(describe(static_cast<ZVCoreMsg*>(p)));
            ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(p));
        }
        return out;
    }

    // What take removes from the queue it destroys itself; the destroy function given here is the
    // queue's own means to free payloads.
    boost::shared_ptr<ZVTSQueue> events{new ZVTSQueue(ZVCoreMsg_destroyPayload)};
    ZVServiceAddresses addresses;
    // Declared last and so destroyed first, ahead of the queue and the address table it was built
    // with. TearDown normally releases it earlier still.
    boost::shared_ptr<ZVHttpThread> thread;
};

// Each row scripts one answer, sends one session start and compares the events that follow: the
// start's result, and a keep-alive settings event after it if the answer held a usable interval.
TEST_F(SessionMessages, SessionStartAnswerTable)
{
    struct Case {
        const char* inner;
        ZVResult start;
        bool verified;
        // Tells whether a second event is due. The three fields after it are compared only if this
        // is true.
        bool keepAlive;
        int32_t interval;
        uint32_t throttle;
        bool gather;
    };
    // Numbers may have spaces around them, so " -5 " gives -5 and is passed on although negative.
    // "5s" is no number: the start still succeeds, but no keep-alive event follows. "TRUE" counts
    // as true and "yes" does not. A throttle of "fast" becomes 0 without spoiling the interval. An
    // empty session id fails the whole answer, so its verified flag and interval are not reported
    // either.
    const Case cases[] = {
        {"<sessionId>s</sessionId><keepAliveInterval> -5 </keepAliveInterval>", ZV_OK, false, true, -5, 0, false},
        {"<sessionId>s</sessionId><keepAliveInterval>5s</keepAliveInterval>", ZV_OK, false, false, 0, 0, false},
        {"<sessionId>s</sessionId><NodeIsVerified>TRUE</NodeIsVerified>", ZV_OK, true, false, 0, 0, false},
        {"<sessionId>s</sessionId><NodeIsVerified>yes</NodeIsVerified>", ZV_OK, false, false, 0, 0, false},
        {"<sessionId>s</sessionId><keepAliveInterval>1000</keepAliveInterval><uploadThrottle>fast</uploadThrottle>",
         ZV_OK, false, true, 1000, 0, false},
        {"<sessionId>s</sessionId><keepAliveInterval>1000</keepAliveInterval><uploadThrottle> 42 "
         "</uploadThrottle><gatherUssData>True</gatherUssData>",
         ZV_OK, false, true, 1000, 42, true},
        {"<sessionId></sessionId><NodeIsVerified>true</NodeIsVerified><keepAliveInterval>1000</keepAliveInterval>",
         ZV_ERR_BAD_DATA, false, false, 0, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        // The last argument follows the requests to this path, 0 for the first row, so each row
        // gets its own answer.
        ASSERT_TRUE(service.script("/services/SessionStart", result("SessionStartResult", c.inner), std::to_string(n)));
        int cookie = 0;
        thread->addCommand(new ZVSessionBoundaryCommand("NODE", "PEER", &cookie));
        // Every event the case expects is waited for; the quiet after them
        // shows that no other comes.
        const std::vector<Ev> got = take(c.keepAlive ? 2 : 1);
        // Guards the indexing below. The exact count is asserted after the first event's checks,
        // so a wrong result is still reported when the count is wrong too.
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(ZV_XMPP_SESSIONSTART, got[0].type);
        EXPECT_EQ(c.start, got[0].result);
        EXPECT_EQ(&cookie, got[0].cookie);
        EXPECT_EQ(c.verified, got[0].flag);
        ASSERT_EQ(c.keepAlive ? 2u : 1u, got.size());
        if (c.keepAlive) {
            EXPECT_EQ(ZV_XMPP_SETKEEPALIVE, got[1].type);
            // The settings event has no cookie, unlike the session start that caused it.
            EXPECT_EQ(nullptr, got[1].cookie);
            EXPECT_EQ(c.interval, got[1].interval);
            EXPECT_EQ(c.throttle, got[1].throttle);
            EXPECT_EQ(c.gather, got[1].flag);
        }
        ++n;
    }
    const std::string sent = body("SessionStart");
    // The search text fixes the order of the elements and the single space between them, not
    // merely their presence.
    EXPECT_NE(std::string::npos, sent.find("<nodeId>NODE</nodeId> <peerId>PEER</peerId> <zelvoBuildId>"));
    EXPECT_EQ("user:pw", field(service.received("/services/SessionStart").at(0), "auth"));
}

// Takes three requests through a good answer, an unreadable one and none at all, each with its own
// scripted answer.
TEST_F(SessionMessages, KeepAliveAnswersAndItsSingleTimeOut)
{
    openSession();
    int cookie = 0;
    ASSERT_TRUE(service.script("/services/SessionKeepAlive",
                               result("SessionKeepAliveResult", "<interval>900000</interval>"), "0"));
    thread->addCommand(new ZVSessionKeepAliveCommand("", 600000, &cookie));
    std::vector<Ev> got = take(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ZV_OK, got[0].result);
    EXPECT_EQ(&cookie, got[0].cookie);
    // The event gives the interval the service answered, 900000, not the 600000 the command asked
    // for.
    EXPECT_EQ(900000, got[0].interval);
    // An empty usage text leaves its element out; the second request below shows it present for
    // "u".
    EXPECT_EQ(std::string::npos, body("SessionKeepAlive").find("ussData"));
    EXPECT_NE(std::string::npos, body("SessionKeepAlive").find("<keepAliveInterval>600000</keepAliveInterval>"));

    ASSERT_TRUE(service.script("/services/SessionKeepAlive", result("SessionKeepAliveResult", "<interval>x</interval>"), "1"));
    thread->addCommand(new ZVSessionKeepAliveCommand("u", 1000, &cookie));
    got = take(1);
    ASSERT_EQ(1u, got.size());
    // An unreadable interval fails the keep-alive, whereas in a session start answer it is passed
    // over and the start succeeds.
    EXPECT_EQ(ZV_ERR_BAD_DATA, got[0].result);
    EXPECT_NE(std::string::npos, body("SessionKeepAlive", 1).find("<ussData>u</ussData>"));

    // No answer: one failure at 30 s, and the keep-alive is never resent.
    ASSERT_TRUE(service.script("/services/SessionKeepAlive", "\"hold\": true", "2"));
    thread->addCommand(new ZVSessionKeepAliveCommand("", 1000, &cookie));
    // The request must have arrived before the clock moves; otherwise the 29 s could pass before
    // its time-out began to count.
    ASSERT_TRUE(service.waitReceived("/services/SessionKeepAlive", 3));
    // 29 s stays below the 30 s limit, and the 2 s added next bring it to 31.
    clock.advanceSeconds(29);
    EXPECT_TRUE(take(0, 1500).empty());
    clock.advanceSeconds(2);
    got = take(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ZV_ERR_IO_TIMEOUT, got[0].result);
    // Far past another time-out: a second failure would show up in take, and a resend in the final
    // count of 3 requests.
    clock.advanceSeconds(120);
    EXPECT_TRUE(take(0, 1500).empty());
    service.release("/services/SessionKeepAlive");
    EXPECT_EQ(3u, service.received("/services/SessionKeepAlive").size());
}

// Two ends are queued and one request may arrive. Neither end gives an event.
TEST_F(SessionMessages, SessionEndsWithAndWithoutId)
{
    openSession();
    // Six arguments make the command a session end, three a session start. With an empty id
    // nothing is sent, and the session stays open for the end that follows.
    thread->addCommand(new ZVSessionBoundaryCommand("", 1000, "Exiting", 0, "", nullptr));
    // The id in the body is the command's own, "abc", even though the session was opened with
    // "sid".
    thread->addCommand(new ZVSessionBoundaryCommand("abc", 2000, "Logging in as another user", 7, "", nullptr));
    ASSERT_TRUE(service.waitReceived("/services/SessionEnd", 1));
    EXPECT_TRUE(take(0, 500).empty());
    EXPECT_EQ(1u, service.received("/services/SessionEnd").size());
    // The closing element right after the time offset shows that an empty usage text adds no
    // element.
    EXPECT_NE(std::string::npos,
              body("SessionEnd").find("<sessionId>abc</sessionId> <reasonCode>2000</reasonCode> <reason>Logging in "
                                      "as another user</reason> <timeOffset>7</timeOffset></SessionEnd>"));
}

// What the service hands out (session ids, usage data) and what the caller
// gives (a reason) may hold markup, quotes and non-ASCII: every envelope
// stays well-formed (the stand-in parses each one) and carries them back
// exactly.
TEST_F(SessionMessages, ServiceTextsWithMarkupGoOutWellFormedAndExact)
{
    // The two hex escapes are the UTF-8 bytes of an accented e. A hex escape takes in every hex
    // digit that follows it, so the next letter must not be one; g is not.
    const std::string nasty = "a&b<c>d\"e'f\xc3\xa9g";
    // The entities are what the service sends, and the client must decode them: the header's
    // session becomes HDR-9&q'x" and has to be escaped again when it goes out.
    ASSERT_TRUE(service.script("/services/SessionStart",
                               result("SessionStartResult", "<sessionId>BODY-SESSION-99&amp;q&lt;&gt;</sessionId>",
                                      "HDR-9&amp;q&apos;x&quot;")));
    thread->addCommand(new ZVSessionBoundaryCommand("NODE&<1>", "PEER\"'", nullptr));
    const std::vector<Ev> started = take(1);
    ASSERT_EQ(1u, started.size());
    ASSERT_EQ(ZV_OK, started[0].result);
    EXPECT_EQ("BODY-SESSION-99&q<>", started[0].sessionId);
    thread->addCommand(new ZVSessionKeepAliveCommand(nasty, 60000, nullptr));
    // Only the wait matters here: the keep-alive is finished before the end is queued. Its result
    // is not checked.
    take(1);
    // The caller passes on the body's id. The header's session is added by the transport, as the
    // last check shows.
    thread->addCommand(new ZVSessionBoundaryCommand(started[0].sessionId, 1000, nasty, 3, nasty, nullptr));
    ASSERT_TRUE(service.waitReceived("/services/SessionEnd", 1));
    const std::string start = service.received("/services/SessionStart").at(0);
    const std::string keep = service.received("/services/SessionKeepAlive").at(0);
    const std::string end = service.received("/services/SessionEnd").at(0);
    for (const std::string* line : {&start, &keep, &end})
        EXPECT_EQ("[]", field(*line, "checks")) << *line;
    EXPECT_EQ("NODE&<1>", field(start, "nodeId"));
    EXPECT_EQ("PEER\"'", field(start, "peerId"));
    EXPECT_EQ(nasty, field(keep, "ussData"));
    EXPECT_EQ("HDR-9&q'x\"", field(keep, "session"));
    EXPECT_EQ("BODY-SESSION-99&q<>", field(end, "sessionId"));
    EXPECT_EQ(nasty, field(end, "reason"));
    EXPECT_EQ(nasty, field(end, "ussData"));
    EXPECT_EQ("HDR-9&q'x\"", field(end, "session"));
}

// The failure comes back as an ordinary session start event that carries the error as its result.
TEST_F(SessionMessages, SessionStartWithoutAddressFailsAtOnce)
{
    // An empty address counts as having none.
    addresses.setAddressOf("SessionStart", "", "");
    thread->addCommand(new ZVSessionBoundaryCommand("NODE", "PEER", nullptr));
    const std::vector<Ev> got = take(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ZV_ERR_NOSERVADDR, got[0].result);
}

// A running facade whose bootstrap address is the stand-in's FindServices.
class FacadeSession : public ServiceBase {
protected:
    // Set before SetUp starts the facade, as the bootstrap request is sent with this login. The
    // name serves as user and password alike: the discovery arrives as guest:guest.
    FacadeSession() { ZVServices::setGuestLogin("guest"); }
    ~FacadeSession() override { ZVServices::setGuestLogin(""); }
    void SetUp() override
    {
        ASSERT_TRUE(service.up());
        run.reset(new zvtest::RunningCi());
        // The pointer is taken from run only after the start is known to have succeeded.
        ASSERT_EQ(ZV_OK, run->result);
        ci = run->ci;
        // The one address the facade is given by hand. Those of the session calls have to come
        // from a discovery, or the calls are refused.
        ci->getServiceAddresses().setAddressOf("FindServices", url("FindServices"), NS);
    }
    void TearDown() override { run.reset(); }
    // Pumps the facade until an event of the kind reached the application,
    // collecting what did.
    bool pumpUntil(int32_t type, int ms = 15000)
    {
        // Returns as soon as the wanted event is described, so that event is seen.back() and later
        // ones stay queued for the next call. Refusals for want of an address are found the same
        // way, as their event type is the error code itself.
        return zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                // Asking for a message is also what runs the facade. The inner loop ends when 20
                // ms pass without one, and waitUntil then calls again until ms is over.
                while (ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m) {
                    seen.push_back(describe(m));
                    ZVCoreMsg_destroy(m);
                    if (seen.back().type == type)
                        return true;
                }
                return false;
            },
            ms);
    }
    // Posts a tick and lets the facade take it.
    void tick()
    {
        // The tick queues behind messages posted earlier, so these have been handled once it comes
        // out. Tests that post a message and then tick rely on this order. The tick is also what
        // makes the facade notice that the clock has moved.
        ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
        pumpUntil(ZV_MSG_TICK, 2000);
    }
    std::string discovery() const
    {
        // Leaves out the two discovery services, so a table filled from this alone keeps the
        // bootstrap FindServices address. Hosts under the reserved .invalid domain never resolve;
        // their addresses are only compared.
        return item("SessionStart", url("SessionStart")) + item("SessionEnd", url("SessionEnd")) +
               item("SessionKeepAlive", url("SessionKeepAlive")) + item("Captcha", "https://captcha.invalid/") +
               item("StunCheck", "https://stun.invalid/");
    }
    // Logs in through discovery and session start; the session id of the
    // body is "body-id", the header's "hdr-id".
    void loginOnce(int* cookie, bool keepAlive = true)
    {
        // The caller must have scripted FindServices before. This script names no request number
        // and also answers the later session starts of the same test.
        ASSERT_TRUE(service.script(
            "/services/SessionStart",
            result("SessionStartResult",
                   std::string("<sessionId>body-id</sessionId>") +
                       (keepAlive ? "<keepAliveInterval>30000</keepAliveInterval>" : "") +
                       "<userProfile><userName>ann</userName></userProfile>",
                   "hdr-id")));
        // The login result comes first and the user profile after it, so the two pumps below must
        // keep this order.
        ci->login("user", "pw", cookie);
        ASSERT_TRUE(pumpUntil(ZV_MSG_LOGIN_RESULT));
        ASSERT_EQ(ZV_OK, seen.back().result);
        ASSERT_EQ(static_cast<void*>(cookie), seen.back().cookie);
        ASSERT_TRUE(pumpUntil(ZV_XMPP_USERPROFILE));
        // The keep-alive settings are an event of their own, maybe later.
        if (keepAlive) {
            // The comma operator drops pumpUntil's result: the call merely runs the facade for 20
            // ms, and the loop ends once the interval is above 0.
            ASSERT_TRUE(zvtest::waitUntil([&] { return pumpUntil(ZV_MSG_TICK, 20), ci->keepAliveInterval() > 0; },
                                          10000));
        }
    }

    std::unique_ptr<zvtest::RunningCi> run;
    // Borrowed from run, and no longer valid after TearDown resets it.
    ZVCi* ci = nullptr;
    // Grows over all pumps of a test. Clear it where only new events should count.
    std::vector<Ev> seen;
};

TEST_F(FacadeSession, LoginKeepAliveLogoutAndDiscoveryAfterAVersionChange)
{
    // The result element carries a default xmlns: its items are then in the
    // service namespace and only the ones that undo it (xmlns='') count.
    ASSERT_TRUE(service.script(
        "/services/FindServices",
        result("FindServicesResult",
               "<Services xmlns='" + std::string(NS) + "'>" + discovery() +
                   "<item><name>Ignored</name><address>https://x.invalid/</address></item>" +
                   item("FindServices", url("FindServices"), "zelvo:v2") +
                   item("FindClientServices", url("FindClientServices"), "urn:fcs") + "</Services>")));
    int cookie = 0;
    loginOnce(&cookie);
    // The search text is 15 characters long, so the piece cut out equals it exactly when it was
    // found; if it is missing, substr throws.
    EXPECT_EQ("<FindServices/>", body("FindServices").substr(body("FindServices").find("<FindServices/>"), 15));
    EXPECT_EQ("guest:guest", field(service.received("/services/FindServices").at(0), "auth"));
    EXPECT_FALSE(ci->getServiceAddresses().hasAddress("Ignored"));
    // Address 4 comes from the StunCheck entry. Address 5 stays empty because no stunt server is
    // set yet.
    EXPECT_EQ("https://stun.invalid/", ci->testAddress(4));
    EXPECT_EQ("", ci->testAddress(5));
    EXPECT_EQ("user:pw", field(service.received("/services/SessionStart").at(0), "auth"));
    EXPECT_EQ("", field(service.received("/services/SessionStart").at(0), "session"));
    // The event carries the body's id; the transport keeps the header's.
    EXPECT_EQ("body-id", ci->sessionId());
    // The answer asked for 30000 ms, which is 30 s; the facade raises it to its minimum of 600 s
    // and then sends 600000 in its keep-alives.
    EXPECT_EQ(600, ci->keepAliveInterval());

    // The first tick falls one second short of the interval, the second exactly on it.
    clock.advanceSeconds(599);
    tick();
    clock.advanceSeconds(1);
    tick();
    ASSERT_TRUE(service.waitReceived("/services/SessionKeepAlive", 1));
    EXPECT_EQ("hdr-id", field(service.received("/services/SessionKeepAlive").at(0), "session"));
    EXPECT_NE(std::string::npos, body("SessionKeepAlive").find("<keepAliveInterval>600000</keepAliveInterval>"));

    ci->logout(2000, nullptr);
    ASSERT_TRUE(service.waitReceived("/services/SessionEnd", 1));
    // The end carries the body's id, while the keep-alive above carried the header's.
    EXPECT_NE(std::string::npos, body("SessionEnd").find("<sessionId>body-id</sessionId> <reasonCode>2000</reasonCode>"));
    EXPECT_FALSE(ci->session().isOpen());
    // No keep-alive after the logout, however late it gets.
    clock.advanceSeconds(1200);
    // Twice the interval has passed. The last check of the test, still one keep-alive, covers
    // these ticks.
    tick();
    tick();

    // The discovery listed FindServices with another version: the next login
    // sends FindClientServices, whose qualified answer fills the table.
    const std::string fcs = "<Services>"
                            "<Service><Type>SessionStart</Type><Address>" + url("SessionStart") + "</Address></Service>"
                            "<Service><Type>SessionEnd</Type><Address>" + url("SessionEnd") + "</Address></Service>"
                            "<Service><Type>StunAddress</Type><Address>https://stun2.invalid/</Address></Service>"
                            "<Service xmlns=''><Type>Plain</Type><Address>https://x.invalid/</Address></Service>"
                            "</Services>";
    // The namespace rule is the reverse of FindServices: here the entries in the inherited
    // namespace count, and Plain, which undoes it, is skipped.
    ASSERT_TRUE(service.script("/services/FindClientServices", result("FindClientServicesResult", fcs)));
    // A static setting that would outlast this test, so it is cleared again after the login. The
    // discovery copies it into address 5, which keeps the value after the clearing.
    ZVFindClientServicesProtocol::setStuntServer("10.0.0.1:4000");
    seen.clear();
    ci->login("user", "pw", &cookie);
    ASSERT_TRUE(pumpUntil(ZV_MSG_LOGIN_RESULT));
    ZVFindClientServicesProtocol::setStuntServer("");
    EXPECT_EQ(ZV_OK, seen.back().result);
    EXPECT_NE(std::string::npos, body("FindClientServices").find("<FindClientServices xmlns='urn:fcs'/>"));
    // Still one request from the first login: the second used FindClientServices instead.
    EXPECT_EQ(1u, service.received("/services/FindServices").size());
    EXPECT_EQ(2u, service.received("/services/SessionStart").size());
    // The StunAddress entry fills the same place as StunCheck did in the first discovery and
    // replaces its value.
    EXPECT_EQ("https://stun2.invalid/", ci->testAddress(4));
    EXPECT_EQ("10.0.0.1:4000", ci->testAddress(5));
    EXPECT_EQ("zelvo:services", ci->getServiceAddresses().versionOf("SessionStart"));
    EXPECT_FALSE(ci->getServiceAddresses().hasAddress("Plain"));
    EXPECT_EQ(1u, service.received("/services/SessionKeepAlive").size());
}

TEST_F(FacadeSession, InheritedNamespaceHidesTheItemsAndSessionStartIsRefused)
{
    // Items without xmlns='' inherit the result's default namespace and are
    // not FindServices entries: the table stays empty, the discovery still
    // succeeds, and SessionStart is refused at once with the caller's cookie.
    ASSERT_TRUE(service.script(
        "/services/FindServices",
        result("FindServicesResult", "<Services><item><name>SessionStart</name><address>" + url("SessionStart") +
                                         "</address></item></Services>")));
    int cookie = 0;
    ci->login("user", "pw", &cookie);
    // The refusal arrives as an event whose type is the error code, not as a login result.
    ASSERT_TRUE(pumpUntil(ZV_ERR_NOSERVADDR));
    EXPECT_EQ(&cookie, seen.back().cookie);
    EXPECT_FALSE(ci->getServiceAddresses().hasAddress("SessionStart"));
    EXPECT_TRUE(service.received("/services/SessionStart").empty());
}

// On the service clock the first relogin comes at 1 s. Reports at 101 s and 201 s are ignored, and
// the one at 301 s, exactly 300 s after the first, is granted.
TEST_F(FacadeSession, ExpiredSessionReloginsOncePer300Seconds)
{
    ASSERT_TRUE(service.script("/services/FindServices",
                               result("FindServicesResult", "<Services>" + discovery() + "</Services>")));
    int cookie = 0;
    // Must be set before the login, since that is when the old session is ended. A time that is no
    // date gives a time offset of 0.
    ci->session().setPrevious("old-id", boost::posix_time::not_a_date_time);
    // Logs in without an interval from the service, so the one set by hand below stays in force.
    loginOnce(&cookie, false);
    // The session the previous run left open is ended once, as a crash.
    ASSERT_TRUE(service.waitReceived("/services/SessionEnd", 1));
    EXPECT_NE(std::string::npos, body("SessionEnd").find("<sessionId>old-id</sessionId> <reasonCode>-1000</reasonCode> "
                                                         "<reason>Program crashed last run</reason> <timeOffset>0"));
    ASSERT_TRUE(service.script("/services/SessionKeepAlive", "\"fault\": \"ERROR_SESSION_EXPIRED\""));
    // The first keep-alive is answered as expired: the transport asks the
    // facade for a relogin, which opens a new session.
    ci->session().setKeepAliveInterval(1);
    clock.advanceSeconds(1);
    tick();
    ASSERT_TRUE(service.waitReceived("/services/SessionKeepAlive", 1));
    // The relogin request reaches the facade through its pump.
    ASSERT_TRUE(pumpUntil(ZV_MSG_LOGIN_RESULT));
    EXPECT_EQ(2u, service.received("/services/SessionStart").size());
    // Two more expiry reports within 300 s: no second relogin.
    for (int i = 0; i < 2; ++i) {
        clock.advanceSeconds(100);
        ci->addCoreMessage(ZVCoreMsg_createReloginEvent());
        tick();
    }
    // Nothing should come, so this waits out its full second.
    EXPECT_FALSE(pumpUntil(ZV_MSG_LOGIN_RESULT, 1000));
    EXPECT_EQ(2u, service.received("/services/SessionStart").size());
    // 300 s after the first, the next report gives the next relogin.
    clock.advanceSeconds(100);
    ci->addCoreMessage(ZVCoreMsg_createReloginEvent());
    tick();
    ASSERT_TRUE(pumpUntil(ZV_MSG_LOGIN_RESULT));
    EXPECT_EQ(3u, service.received("/services/SessionStart").size());
    // The crash end went once, not again with the later session starts.
    EXPECT_EQ(1u, service.received("/services/SessionEnd").size());
}

// Every call is made twice: without addresses it must give the error with the caller's cookie, and
// with them it must reach the service.
TEST_F(FacadeSession, EachCallNeedsItsAddress)
{
    ZVServices* s = ci->getServices();
    int cookie = 0;
    struct Call {
        const char* service;
        std::function<void()> call;
    };
    // The names are those of the service each call goes to: relogin uses SessionStart, and
    // findClientServices uses FindServices here. The lambdas hold references to locals, so they
    // may run only within this test.
    const std::vector<Call> calls = {
        {"SessionStart", [&] { s->sessionStart("N", "P", &cookie); }},
        {"SessionEnd", [&] { s->sessionEnd("sid", 2000, "r", 0, "", &cookie); }},
        {"SessionKeepAlive", [&] { s->sessionKeepAlive("", 600000, &cookie); }},
        {"SessionStart", [&] { s->relogin("N", "P", &cookie); }},
        {"FindServices", [&] { s->findClientServices(&cookie); }},
    };
    // Takes away the bootstrap address as well. No discovery has run yet, so none of the calls has
    // an address.
    ci->getServiceAddresses().setAddressOf("FindServices", "", "");
    for (const Call& c : calls) {
        SCOPED_TRACE(c.service);
        // Drops the previous call's error, so that the cookie checked below belongs to this call.
        seen.clear();
        c.call();
        ASSERT_TRUE(pumpUntil(ZV_ERR_NOSERVADDR, 2000));
        EXPECT_EQ(&cookie, seen.back().cookie);
    }
    // With the addresses (and a session, which ends and keep-alives need)
    // every call reaches the service.
    ci->getServiceAddresses().setAddressOf("FindServices", url("FindServices"), NS);
    ASSERT_TRUE(service.script("/services/FindServices",
                               result("FindServicesResult", "<Services>" + discovery() + "</Services>")));
    loginOnce(&cookie);
    size_t n = 0;
    // The keep-alive and the end first, on the session the login opened: a
    // session start clears the transport's session until its answer comes,
    // and an end sent meanwhile would have none to end.
    for (size_t i : {2u, 1u, 0u, 3u, 4u}) {
        const Call& c = calls[i];
        SCOPED_TRACE(c.service);
        // The login has already sent some of these requests, so one more than before is awaited
        // rather than a fixed number.
        const size_t before = service.received("/services/" + std::string(c.service)).size();
        c.call();
        ASSERT_TRUE(service.waitReceived("/services/" + std::string(c.service), before + 1));
        ++n;
    }
    EXPECT_FALSE(pumpUntil(ZV_ERR_NOSERVADDR, 300));
}

// The facade turns milliseconds into whole seconds: below 1000 ms gives -1, and anything else is
// at least 600. So 999 gives -1, 1000 is 1 s and becomes 600, and 900000 stays at 900.
TEST_F(FacadeSession, KeepAliveIntervalTable)
{
    const struct {
        int32_t ms;
        int32_t seconds;
    } cases[] = {{30000, 600}, {900000, 900}, {999, -1}, {0, -1}, {-5000, -1}, {600000, 600}, {1000, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        // All rows go to the same facade, so the 600000 row also shows that an interval returns
        // after -1.
        ci->addCoreMessage(ZVCoreMsg_createSetKeepAlive(nullptr, ZV_OK, c.ms, false, 0));
        tick();
        EXPECT_EQ(c.seconds, ci->keepAliveInterval());
    }
    // A failed keep-alive answer leaves the interval.
    ci->addCoreMessage(ZVCoreMsg_createSetKeepAlive(nullptr, ZV_ERR_IO_TIMEOUT, 0, false, 0));
    tick();
    EXPECT_EQ(600, ci->keepAliveInterval());
}

// The login opens the session that shutdown has to end.
TEST_F(FacadeSession, ShutdownWaitsForItsSessionEnd)
{
    ASSERT_TRUE(service.script("/services/FindServices",
                               result("FindServicesResult", "<Services>" + discovery() + "</Services>")));
    int cookie = 0;
    loginOnce(&cookie);
    // Allows the longest wait, so that a slow answer does not cut the session end short.
    ci->setShutdownPauseMs(ZVCi::kMaxShutdownWaitMs);
    ci->shutdown();
    // Answered before shutdown returned: nothing to wait for here.
    ASSERT_EQ(1u, service.received("/services/SessionEnd").size());
    // Shutdown ends the session with code 1000, whereas a logout sends the code its caller gives.
    EXPECT_NE(std::string::npos, body("SessionEnd").find("<reasonCode>1000</reasonCode> <reason>Exiting</reason>"));
}

} // namespace ZV_UNIT_ID
