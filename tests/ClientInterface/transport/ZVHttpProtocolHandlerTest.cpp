// The transport against the test service: slots and the held list, the
// answers and faults, credentials and the session, relogins, time-outs,
// resends and kills on an injected clock.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZVCertDb.h"
#include "ZVCommand.h"
#include "ZVCoreMsg.h"
#include "ZVHttpProtocolHandler.h"
#include "ZVHttpRequest.h"
#include "ZVMidComErr.h"
#include "ZVProtocolThread.h"
#include "ZVResultException.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVSingleIqProtocol.h"
#include "ZVSoapEnvelope.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVXmppSessionBoundaryProtocol.h"

namespace ZV_UNIT_ID {

using zvservicetest::ManualClock;
using zvservicetest::TestService;
using zvservicetest::field;

// The fixture hands this namespace to ZVProtocol, the exchanges wrap their bodies in it, and the
// hand-built fault envelope is parsed with it, so one constant keeps the three in step.
const char* const NS = "http://127.0.0.1/services/0.8.0";

// A service message in its simplest form: the body "<Name/>" to the
// service's address; a result finishes it, an error that aborts retries
// finishes it with the error's code, a time-out with ZV_ERR_TIMEOUT.
class TestExchange : public ZVSingleIqProtocol {
public:
    // The time-outs are seconds per attempt, and -1 closes the list. An attempt that times out is
    // followed by a resend 5 s later while a further value is left. The default thus sends at 0,
    // 35 (30 + 5) and 100 s (35 + 60 + 5), and fails at 160 s.
    TestExchange(const std::string& service, ZVAuthType auth = ZVAuthNone, bool session = false,
                 std::vector<int> timeouts = {30, 60, 60, -1}, bool loginPhase = false)
        : m_service(service), m_auth(auth), m_session(session), m_timeouts(timeouts), m_loginPhase(loginPhase)
    {
    }

    void kickoff(ZVProtocolHandler& h, ZVTSQueue& events) override
    {
        // The base class must run first: on a resend it moves the retry count on, and the count
        // read below goes out with the message. The service sees retry 0 on the first POST and 1
        // on the next.
        ZVSingleIqProtocol::kickoff(h, events);
        const std::string url = h.serviceAddresses().addressOf(m_service);
        // A service without an address is not sent at all. The relogin test relies on this: its
        // exchange for "NoSuchService" ends inside kickoff and needs no answer from the service.
        sendResult = url.empty() ? ZV_ERR_NOSERVADDR
                                 : h.wrapAndSend(this, "<" + m_service + "/>", url, m_auth, NS, getRetryCount(),
                                                 static_cast<int>(id()), 0);
        // A refused send ends the exchange before kickoff returns, so a test may look at
        // finished() and sendResult right after start(). ZV_OK does not prove that a POST went
        // out: a session-bound message with no session open also gets it.
        if (sendResult != ZV_OK) {
            code = sendResult;
            m_finished = true;
        }
    }
    bool msgAndWrapper(const char*, const ZVStanza* body, ZVProtocolHandler& h, ZVTSQueue&, const std::string&,
                       const std::string& messageId, int style, ZVResult result, const ZVStanza*, bool) override
    {
        // Returning false tells the transport that the answer belongs to some other exchange.
        // Nothing here may change in that case, so the check comes before the counter and the
        // codes.
        if (!idMatches(messageId))
            return false;
        // Errors count as answers too, which lets a test wait for the outcome of an exchange that
        // is going to be retried and so does not finish.
        ++answers;
        lastResult = result;
        if (style == 0) {
            code = ZV_OK;
            m_finished = true;
            return true;
        }
        // parseErrorInfo does more than translate: for a session fault it also posts the relogin
        // event. The raw result is kept apart in lastResult, because a fault inside a 200 arrives
        // as ZV_MSG_SERVER_ERROR while code becomes, say, ZV_ERR_UNAUTHORIZED.
        code = h.parseErrorInfo(body, &faultText, result);
        if (errorAbortsRetries(code))
            m_finished = true;
        // The answer was taken even if the exchange is not finished. With a bare 500 the code is
        // ZV_MSG_SERVER_ERROR, retries go on, and this still returns true.
        return true;
    }
    void failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events) override
    {
        // This overwrites whatever an earlier answer left in code, and it does so for every kind
        // of failure reported through this method, not just for a time-out. ThrowingExchange
        // therefore reads failureCode() separately.
        code = ZV_ERR_TIMEOUT;
        m_finished = true;
        // The queue may be null, in which case the exchange ends without an event. Otherwise this
        // is the one ZV_MSG_ERROR that the tests count per failed exchange.
        if (events)
            events->add(ZVCoreMsg_createTransferError(ZV_ERR_TIMEOUT, 0, m_service.c_str()));
    }
    // Outside the login phase this returns false at once and no login status is posted. The
    // certificate test passes loginPhase = true for that reason.
    bool preMsgLoginStatus(const char* text, const ZVStanza* body, ZVResult result, const std::string& errorText,
                           ZVResult proxyResult) override
    {
        return m_loginPhase && routeErrorInfo(text, body, result, errorText, proxyResult);
    }
    bool finished() const override { return m_finished; }
    bool requiresSessionId() const override { return m_session; }
    // The pointer goes into the vector's own storage. It stays good as long as the exchange lives,
    // since m_timeouts is not changed after construction, and the reader depends on the closing -1
    // to find the end.
    const int* timeoutValues() const override { return m_timeouts.data(); }

    ZVResult sendResult = ZV_ERR_NONE;
    ZVResult code = ZV_ERR_NONE;
    ZVResult lastResult = ZV_ERR_NONE;
    std::string faultText;
    int answers = 0;

private:
    std::string m_service;
    ZVAuthType m_auth;
    bool m_session;
    std::vector<int> m_timeouts;
    bool m_loginPhase;
    bool m_finished = false;
};

// The fixture plays the service thread itself. Requests post their outcomes as commands, pump()
// executes these against this object, and httpResult() hands them to the handler. The handler is
// thus driven from the test's own thread, and no outcome reaches an exchange unless a test pumps.
class ServiceTransport : public ::testing::Test, public ZVProtocolThread {
protected:
    ServiceTransport() { ZVProtocol::setServiceNamespace(NS); }
    ~ServiceTransport() override
    {
        // The handler goes first, because it was built on both queues and could still post to
        // them. Only then do the drains find everything that is left. The queues hold bare void
        // pointers, so commands and messages have to be taken out and freed by type.
        handler.reset();
        drainCommands();
        drainEvents();
        // The certificate file name is a global. Without this reset a test that chose its own
        // authority, such as "otherca", would pass it on to the next test.
        g_certFileName.clear();
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // service that did not start.
        ASSERT_TRUE(service.up());
        // Names outside this list have no address until a test sets one. "Secure", "SessionStart"
        // and the numbered names in the table tests are added where they are used.
        for (const char* name : {"S0", "S1", "S2", "S3", "S4", "S5", "Held", "Answer", "Fault", "Auth"})
            addresses.setAddressOf(name, service.http(std::string("/services/") + name), "");
        fresh();
    }
    void fresh()
    {
        // The old handler is destroyed before the commands are drained, so that no outcome of its
        // requests reaches the new one. Events, addresses and loginStatus are kept; the table
        // tests drain the events themselves. Tests with a ManualClock call fresh() after making
        // the clock, because the handler from SetUp was built before it.
        handler.reset();
        drainCommands();
        handler.reset(new ZVHttpProtocolHandler(*this, commands, events, nullptr, nullptr));
    }
    void drainCommands()
    {
        // The commands are deleted without being executed, so the outcomes they carry are lost on
        // purpose.
        while (void* p = commands.dequeueNoWait())
            delete static_cast<ZVCommand*>(p);
    }
    // Event kinds taken from the queue since the last call.
    std::vector<ZVCoreMsg> drainEvents()
    {
        std::vector<ZVCoreMsg> out;
        while (void* p = events.dequeueNoWait()) {
            ZVCoreMsg* m = static_cast<ZVCoreMsg*>(p);
            // The returned copies are used for their type and result alone. What a message points
            // to has to be read before ZVCoreMsg_destroy below, which is why the login status is
            // copied out in this loop.
            out.push_back(*m);
            if (m->type == ZV_MSG_LOGIN_STATUS)
                loginStatus.push_back(*ZVCoreMsg_params<ZVLoginStatusParams>(m)->error);
            ZVCoreMsg_destroy(m);
        }
        return out;
    }
    int countEvents(const std::vector<ZVCoreMsg>& v, int type)
    {
        int n = 0;
        for (const ZVCoreMsg& m : v)
            n += m.type == type ? 1 : 0;
        return n;
    }
    // Runs the service thread's part: commands (the requests' outcomes)
    // until pred holds.
    template <class Pred>
    bool pump(Pred pred, int timeoutMs = 15000)
    {
        // Queued commands run before each look at pred, so pred sees their effects. The result is
        // false on a time-out, which some tests expect. pred is called repeatedly, so one that
        // calls drainEvents() consumes events on each round and must add them up if they may come
        // in several.
        return zvtest::waitUntil(
            [&] {
                while (void* p = commands.dequeueNoWait()) {
                    ZVCommand* c = static_cast<ZVCommand*>(p);
                    // Executing the command calls back into one of the ZVProtocolThread methods
                    // below; for a request's outcome that is httpResult(). The command is no
                    // longer in the queue and is deleted here.
                    c->Execute(*this);
                    delete c;
                }
                return pred();
            },
            timeoutMs);
    }
    boost::shared_ptr<TestExchange> start(const boost::shared_ptr<TestExchange>& e)
    {
        // The first send is attempted inside this call, so slot counts and sendResult can be
        // checked without pumping. The answer, in contrast, needs pump().
        handler->kickoffProtocol(e);
        return e;
    }
    // Ticks after moving the clock to `second` seconds after the start.
    void tickAt(ManualClock& clock, double& now, double second)
    {
        // The caller keeps `now`, and the clock moves by the difference: from 30 to 35 it advances
        // 5 s. Seconds must not go backwards. However long the jump, there is a single tick at its
        // end, so a test that wants to see each step has to walk there.
        clock.advanceSeconds(second - now);
        now = second;
        handler->tick();
    }

    // ZVProtocolThread, for the commands the requests post.
    void finish() override {}
    void login(const std::string&, const std::string&, void*) override {}
    void disconnect() override {}
    void kickoffProtocol(const boost::shared_ptr<ZVProtocol>& p) override { handler->kickoffProtocol(p); }
    void iqSuccessResult(const char*, int, void*) override {}
    void iqErrorResult(int, const char*, int, void*) override {}
    void httpResult(ZVHttpRequest* r, uint64_t serial, ZVResult result, const std::string& text,
                    ZVResult proxy) override
    {
        // The serial travels with the pointer, since a pointer alone cannot tell a finished
        // request from a later one at the same address.
        handler->httpResultIn(r, serial, result, text, proxy);
    }
    ZVServiceAddresses& serviceAddresses() override { return addresses; }
    void notifyProxyError(int, ZVResult) override {}
    void relogin(const std::string&, const std::string&, void*) override {}

    // Members are destroyed in reverse order, so the handler, declared last, would go before the
    // queues, the addresses and the service it works with. Keep it last when adding members.
    TestService service;
    ZVServiceAddresses addresses;
    ZVTSQueue commands;
    ZVTSQueue events;
    // Filled by drainEvents() alone, so a test has to drain before it reads this. It grows over
    // the whole test and fresh() does not empty it.
    std::vector<ZVMidComErr> loginStatus;
    std::unique_ptr<ZVHttpProtocolHandler> handler;
};

// One scripted answer and what the exchange must make of it. `finished` and `relogin` are separate
// because a session fault posts a relogin while the exchange itself stays open for a retry.
struct StatusRow {
    int status;
    const char* fault; // null: a plain result (200) or a bare error page
    ZVResult code;
    bool finished;     // the answer ends the exchange
    bool relogin;      // a relogin event is posted
};

TEST_F(ServiceTransport, AnswersByStatusAndFault)
{
    // The status and the fault decide together. ERROR_UNKNOWN_SESSION asks for a relogin under 503
    // but counts as unauthorized under 401, where the fault makes no difference. A bare 500 or 503
    // is retried, while an unknown fault name gives ZV_FAILURE and ends the exchange.
    const StatusRow rows[] = {
        {200, nullptr, ZV_OK, true, false},
        {200, "ERROR_NOT_AUTHORIZED", ZV_ERR_UNAUTHORIZED, true, false},
        {200, "error_session_expired", ZV_ERR_RELOGIN, false, true},
        {401, nullptr, ZV_ERR_UNAUTHORIZED, true, false},
        {401, "ERROR_UNKNOWN_SESSION", ZV_ERR_UNAUTHORIZED, true, false},
        {500, nullptr, ZV_MSG_SERVER_ERROR, false, false},
        {500, "ERROR_TOO_MANY_DOWNLOADS", ZV_ERR_TOO_MANY_DOWNLOADS, true, false},
        {503, nullptr, ZV_MSG_SERVER_ERROR, false, false},
        {503, "ERROR_UNKNOWN_SESSION", ZV_ERR_RELOGIN, false, true},
        {503, "ERROR_NEW_KIND", ZV_FAILURE, true, false},
    };
    int n = 0;
    for (const StatusRow& r : rows) {
        SCOPED_TRACE(std::to_string(r.status) + " " + (r.fault ? r.fault : "-"));
        fresh();
        drainEvents();
        // Each row gets a path of its own, Fault0 to Fault9, because the service's log of POSTs
        // lasts the whole test and the check below expects exactly one per path.
        const std::string name = "Fault" + std::to_string(n++);
        addresses.setAddressOf(name, service.http("/services/" + name), "");
        // The script takes the members of a JSON object without the braces. The first row becomes
        // "status": 200, "result": "Fault0Result".
        std::string answer = "\"status\": " + std::to_string(r.status);
        if (r.fault)
            answer += std::string(", \"fault\": \"") + r.fault + "\"";
        else if (r.status == 200)
            answer += ", \"result\": \"" + name + "Result\"";
        else
            answer += ", \"body\": \"<html>down</html>\"";
        ASSERT_TRUE(service.script("/services/" + name, answer));
        boost::shared_ptr<TestExchange> e = start(boost::make_shared<TestExchange>(name));
        // Waiting for finished() would time out on the rows that go on retrying, so the count of
        // answers is the signal here.
        ASSERT_TRUE(pump([&] { return e->answers > 0; }));
        EXPECT_EQ(r.code, e->code) << ZVResult_name(e->code);
        EXPECT_EQ(r.finished, e->finished());
        // A fault in a 200 reaches the exchange as the server's error.
        if (r.status == 200 && r.fault) {
            EXPECT_EQ(ZV_MSG_SERVER_ERROR, e->lastResult);
        }
        const std::vector<ZVCoreMsg> ev = drainEvents();
        EXPECT_EQ(r.relogin ? 1 : 0, countEvents(ev, ZV_ERR_RELOGIN));
        const std::vector<std::string> got = service.received("/services/" + name);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("[]", field(got[0], "checks"));
        // A message id is "zv" followed by the exchange's number. The answer has to carry it back,
        // or idMatches() turns it away.
        EXPECT_EQ("zv" + std::to_string(e->id()), field(got[0], "id"));
    }
}

// Every relogin fault posts one relogin event, whatever its letter case;
// the other faults post none. (The codes themselves: ZVSoapEnvelopeTest.)
TEST_F(ServiceTransport, ReloginFaultsPostARelogin)
{
    // Five names contain SESSION and three do not. The check further down takes that word as the
    // rule for a relogin, so a name added here has to fit it.
    const char* faults[] = {"ERROR_UNKNOWN_SESSION", "ERROR_SESSION_REQUIRED", "ERROR_SESSION_CORRUPT",
                            "ERROR_SESSION_INVALID", "ERROR_SESSION_EXPIRED", "ERROR_NOT_AUTHORIZED",
                            "ERROR_TOKEN_EXPIRED", "ERROR_UNEXPECTED_SERVER_ERROR"};
    for (const char* f : faults) {
        for (bool lower : {false, true}) {
            std::string name = f;
            if (lower) {
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            SCOPED_TRACE(name);
            // The envelope is parsed in place and handed straight to parseErrorInfo, so neither a
            // request nor an exchange takes part and any event counted comes from that call.
            const std::string text = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                     "<soapenv:Header/><soapenv:Body><soapenv:Fault><faultstring>" + name +
                                     "</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>";
            ZVSoapEnvelope::Answer a;
            ZVSoapEnvelope::parse(text.data(), text.size(), NS, &a);
            ASSERT_TRUE(a.body != nullptr);
            drainEvents();
            std::string out;
            const ZVResult code = handler->parseErrorInfo(a.body, &out, ZV_OK);
            EXPECT_EQ(name, out);
            EXPECT_EQ(code == ZV_ERR_RELOGIN ? 1 : 0, countEvents(drainEvents(), ZV_ERR_RELOGIN));
            EXPECT_EQ(std::string(f).find("SESSION") != std::string::npos, code == ZV_ERR_RELOGIN);
            // Only a success or a server error status looks at the fault.
            EXPECT_EQ(ZV_ERR_IO_TIMEOUT, handler->parseErrorInfo(a.body, &out, ZV_ERR_IO_TIMEOUT));
            // The call before left the fault's name in `out`, so the empty string shows that the
            // text is cleared and not just left alone when the status rules the fault out.
            EXPECT_EQ("", out);
            drainEvents();
        }
    }
}

TEST_F(ServiceTransport, FifthExchangeWaitsAndHeldOnesStartInOrder)
{
    for (const char* s : {"S0", "S1", "S2", "S3", "S4", "S5"})
        ASSERT_TRUE(service.script(std::string("/services/") + s, "\"hold\": true, \"result\": \"R\""));
    std::vector<boost::shared_ptr<TestExchange> > all;
    for (const char* s : {"S0", "S1", "S2", "S3", "S4", "S5"})
        all.push_back(start(boost::make_shared<TestExchange>(s)));
    // S0 to S3 take the four slots, and S4 and S5 wait. Both counts hold before any pumping, as
    // kickoff assigns the slots itself.
    EXPECT_EQ(4, handler->activeCount());
    EXPECT_EQ(2u, handler->heldCount());
    ASSERT_TRUE(zvtest::waitUntil([&] { return service.received().size() == 4; }, 10000));
    EXPECT_TRUE(service.received("/services/S4").empty());
    service.release("/services/S0");
    // Releasing the answer is not enough to free a slot: its outcome is a command, and S4 starts
    // only when pump() has executed it.
    ASSERT_TRUE(pump([&] { return all[0]->finished(); }));
    EXPECT_EQ(1u, handler->heldCount());
    ASSERT_TRUE(service.waitReceived("/services/S4", 1));
    // One freed slot starts one held exchange, and the older goes first, so S5 must still be
    // waiting for the next release.
    EXPECT_TRUE(service.received("/services/S5").empty());
    service.release("/services/S1");
    ASSERT_TRUE(pump([&] { return all[1]->finished(); }));
    ASSERT_TRUE(service.waitReceived("/services/S5", 1));
    EXPECT_EQ(0u, handler->heldCount());
    for (const char* s : {"S2", "S3", "S4", "S5"})
        service.release(std::string("/services/") + s);
    ASSERT_TRUE(pump([&] {
        for (auto& e : all)
            if (!e->finished())
                return false;
        return true;
    }));
    handler->tick();
    EXPECT_EQ(0, handler->activeCount());
}

TEST_F(ServiceTransport, ReloginsAreFiveMinutesApart)
{
    ManualClock clock;
    fresh();
    int starts = 0;
    // The factory stands in for the real session start and counts how often the handler asks for
    // one. Its exchange has no service address and ends at kickoff, so nothing but the interval
    // can hold back the next relogin.
    handler->setSessionStartFactory([&](const std::string&, const std::string&, void*) {
        ++starts;
        return boost::shared_ptr<ZVProtocol>(new TestExchange("NoSuchService"));
    });
    handler->relogin("node", "peer", nullptr);
    EXPECT_EQ(1, starts);
    // At 299 s the call must be ignored, and it must not restart the interval either: the call at
    // 301 s is only 2 s after it and still goes through.
    clock.advanceSeconds(299);
    handler->relogin("node", "peer", nullptr);
    EXPECT_EQ(1, starts);
    clock.advanceSeconds(2); // 301 s after the first
    handler->relogin("node", "peer", nullptr);
    EXPECT_EQ(2, starts);
}

struct ScheduleRow {
    const char* name;
    std::vector<int> timeouts;
    // Seconds since the first POST, which is itself the 0 in the list.
    std::vector<int> sends; // seconds at which POSTs go out
    int failsAt;
};

TEST_F(ServiceTransport, TimeOutsResendAndFailOnSchedule)
{
    // Each later send is the previous one plus its time-out plus 5 s. For "long" that is 0, then 0
    // + 60 + 5 = 65, then 65 + 120 + 5 = 190, and the last time-out ends it at 190 + 120 = 310.
    // With a single value there is no resend, and the failure comes as the time-out runs out.
    const ScheduleRow rows[] = {
        {"default", {30, 60, 60, -1}, {0, 35, 100}, 160},
        {"long", {60, 120, 120, -1}, {0, 65, 190}, 310},
        {"keep-alive", {30, -1}, {0}, 30},
        {"no retry", {1, -1}, {0}, 1},
    };
    ManualClock clock;
    ASSERT_TRUE(service.script("/services/Held", "\"hold\": true, \"result\": \"R\""));
    int n = 0;
    for (const ScheduleRow& r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        drainEvents();
        const std::string name = "Held" + std::to_string(n++);
        const std::string path = "/services/" + name;
        addresses.setAddressOf(name, service.http(path), "");
        ASSERT_TRUE(service.script(path, "\"hold\": true, \"result\": \"R\""));
        double now = 0;
        boost::shared_ptr<TestExchange> e = start(boost::make_shared<TestExchange>(name, ZVAuthNone, false, r.timeouts));
        std::vector<int> sends = {0};
        ASSERT_TRUE(service.waitReceived(path, 1));
        // The clock walks second by second so that a change in the retry count gives the exact
        // second of a resend. One jump to failsAt would yield a single tick and hide the schedule.
        for (int s = 1; s <= r.failsAt && !e->finished(); ++s) {
            const unsigned int before = e->getRetryCount();
            tickAt(clock, now, s);
            if (e->getRetryCount() != before) {
                sends.push_back(s);
                // The clock is simulated but the POST is real. Without waiting for it to arrive,
                // the loop could run through the attempt's whole time-out before the service had
                // seen it.
                ASSERT_TRUE(service.waitReceived(path, sends.size()));
            }
            if (s < r.failsAt) {
                EXPECT_FALSE(e->finished()) << "at " << s;
            }
        }
        EXPECT_TRUE(e->finished());
        EXPECT_EQ(ZV_ERR_TIMEOUT, e->code);
        EXPECT_EQ(r.sends, sends);
        const std::vector<std::string> got = service.received(path);
        ASSERT_EQ(r.sends.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(std::to_string(i), field(got[i], "retry"));
        // One event for the whole exchange: attempts that time out with a resend still to come are
        // not reported.
        EXPECT_EQ(1, countEvents(drainEvents(), ZV_MSG_ERROR));
        service.release(path);
    }
}

TEST_F(ServiceTransport, AnswerToATimedOutAttemptIsDropped)
{
    ManualClock clock;
    fresh();
    // The last argument picks the attempt by its retry number: attempt 0 is held and attempt 1 is
    // answered at once.
    ASSERT_TRUE(service.script("/services/Held", "\"hold\": true, \"result\": \"R\"", "0"));
    ASSERT_TRUE(service.script("/services/Held", "\"result\": \"R\"", "1"));
    double now = 0;
    boost::shared_ptr<TestExchange> e = start(boost::make_shared<TestExchange>("Held"));
    ASSERT_TRUE(service.waitReceived("/services/Held", 1));
    // At 30 s the first attempt times out, and at 35 s the second one goes out. Its answer is the
    // one that may finish the exchange.
    tickAt(clock, now, 30);
    tickAt(clock, now, 35);
    ASSERT_TRUE(pump([&] { return e->finished(); }));
    EXPECT_EQ(ZV_OK, e->code);
    EXPECT_EQ(1, e->answers);
    service.release("/services/Held");
    // The first attempt's line is gone with its network core: nothing more
    // arrives, and an outcome naming a request no slot holds is dropped
    // without the request being looked at.
    handler->httpResultIn(reinterpret_cast<ZVHttpRequest*>(static_cast<uintptr_t>(0x10)), 1, ZV_OK, "", ZV_OK);
    EXPECT_FALSE(pump([&] { return e->answers > 1; }, 500));
}

// The outcome of a timed-out attempt that names the pointer of the request
// now in the slot (the allocator may hand the same address out again) is
// known by its serial and dropped; the slot's own answer still counts.
TEST_F(ServiceTransport, AStaleOutcomeWithTheSlotsPointerIsDroppedBySerial)
{
    ManualClock clock;
    fresh();
    ASSERT_TRUE(service.script("/services/Held", "\"hold\": true, \"result\": \"R\""));
    double now = 0;
    boost::shared_ptr<TestExchange> e = start(boost::make_shared<TestExchange>("Held"));
    ASSERT_TRUE(service.waitReceived("/services/Held", 1));
    const ZVHttpRequest* first = handler->requestOf(e.get());
    ASSERT_TRUE(first != nullptr);
    // The serial is copied now because the request behind `first` is replaced by the resend, after
    // which the pointer must not be followed.
    const uint64_t staleSerial = first->serial();
    tickAt(clock, now, 30);
    tickAt(clock, now, 35);
    ASSERT_TRUE(service.waitReceived("/services/Held", 2));
    ZVHttpRequest* current = const_cast<ZVHttpRequest*>(handler->requestOf(e.get()));
    ASSERT_TRUE(current != nullptr);
    // The two pointers may be equal if the allocator reused the address, so they are not compared.
    // The serials have to differ whatever the addresses are.
    ASSERT_NE(staleSerial, current->serial());
    handler->httpResultIn(current, staleSerial, ZV_OK, "", ZV_OK);
    EXPECT_EQ(0, e->answers);
    // Dropping the stale outcome must leave the running request in its slot; otherwise the answer
    // released next would find no taker.
    EXPECT_EQ(current, handler->requestOf(e.get()));
    service.release("/services/Held");
    ASSERT_TRUE(pump([&] { return e->finished(); }));
    EXPECT_EQ(1, e->answers);
    EXPECT_EQ(ZV_OK, e->code);
}

// An exchange whose resend throws (a text it cannot convert) ends with one
// failure event carrying the exception's code; the slot is freed and the
// transport goes on serving others.
class ThrowingExchange : public TestExchange {
public:
    explicit ThrowingExchange(const std::string& service, int throwOnRetry, bool plain = false)
        : TestExchange(service), m_throwOnRetry(throwOnRetry), m_plain(plain)
    {
    }
    void kickoff(ZVProtocolHandler& h, ZVTSQueue& events) override
    {
        // This works out the number of the send about to happen, before the base class moves the
        // count. The first time the state is idle, giving 0 + 0 = 0. On the first resend the count
        // is still 0 but the state is not idle, giving 0 + 1 = 1.
        if (static_cast<int>(getRetryCount()) + (state() == idle ? 0 : 1) == m_throwOnRetry) {
            // The base kickoff still runs, so the exchange has left its idle state when the throw
            // comes, as it would have in a real failure while the message is built.
            ZVSingleIqProtocol::kickoff(h, events);
            // An int derives from no exception class, so only a catch-all handler can stop it. It
            // carries no code, and the test expects ZV_FAILURE in its place.
            if (m_plain)
                throw 42;
            ZV_THROW("machine id is not UTF-16", ZV_ERR_BAD_DATA);
        }
        TestExchange::kickoff(h, events);
    }
    void failedOnTimeout(ZVProtocolHandler& h, ZVTSQueue* events) override
    {
        ++failures;
        // The code is read before the base method runs, since that one sets `code` to
        // ZV_ERR_TIMEOUT whatever the cause was.
        failedWith = failureCode();
        TestExchange::failedOnTimeout(h, events);
    }
    int failures = 0;
    ZVResult failedWith = ZV_ERR_NONE;

private:
    int m_throwOnRetry;
    bool m_plain;
};

TEST_F(ServiceTransport, AThrowOnAResendEndsThatExchangeWithOneFailure)
{
    ManualClock clock;
    fresh();
    ASSERT_TRUE(service.script("/services/Held", "\"hold\": true, \"result\": \"R\""));
    double now = 0;
    boost::shared_ptr<ThrowingExchange> e = boost::make_shared<ThrowingExchange>("Held", 1);
    handler->kickoffProtocol(e);
    ASSERT_TRUE(service.waitReceived("/services/Held", 1));
    tickAt(clock, now, 30);
    tickAt(clock, now, 35); // the resend throws
    EXPECT_TRUE(e->finished());
    EXPECT_EQ(1, e->failures);
    EXPECT_EQ(ZV_ERR_BAD_DATA, e->failedWith);
    EXPECT_EQ(0, handler->activeCount());
    EXPECT_EQ(1, countEvents(drainEvents(), ZV_MSG_ERROR));
    // The ticks from 36 to 196 s pass the times at which the default schedule would have sent
    // again (100) and given up (160). Neither may happen to an exchange that has already failed.
    for (double s = 36; s < 200; s += 10)
        tickAt(clock, now, s);
    EXPECT_EQ(1, e->failures);
    EXPECT_TRUE(drainEvents().empty());
    service.release("/services/Held");

    // A first send that throws something that is no exception class at all.
    boost::shared_ptr<ThrowingExchange> odd = boost::make_shared<ThrowingExchange>("S0", 0, true);
    handler->kickoffProtocol(odd);
    // The exception must not escape from kickoffProtocol, and the exchange has already ended when
    // that call returns.
    EXPECT_TRUE(odd->finished());
    EXPECT_EQ(ZV_FAILURE, odd->failedWith);
    EXPECT_EQ(0, handler->activeCount());
    EXPECT_EQ(1, countEvents(drainEvents(), ZV_MSG_ERROR));

    // Later requests succeed.
    boost::shared_ptr<TestExchange> next = start(boost::make_shared<TestExchange>("S1"));
    ASSERT_TRUE(pump([&] { return next->finished(); }));
    EXPECT_EQ(ZV_OK, next->code);
}

// A SessionEnd answer whose header still names the session does not open it
// again, and the session is known by the id its SessionStart's body gave,
// which may be spelt apart from the header's.
TEST_F(ServiceTransport, AnEndedSessionStaysEnded)
{
    // The two boundary services are not among the names SetUp registers. They are reached over
    // plain http here, where the user's credentials are refused unless the setting below allows
    // them.
    addresses.setAddressOf("SessionStart", service.http("/services/SessionStart"), "");
    addresses.setAddressOf("SessionEnd", service.http("/services/SessionEnd"), "");
    handler->setAllowPlainCredentials(true);
    handler->login("user", "pw", nullptr);
    drainCommands();
    // The body and the header name different ids, so the later checks can tell which one is used
    // where. The &amp; must come out as &, making them BODY-1&q and HDR-1&q.
    ASSERT_TRUE(service.script("/services/SessionStart",
                               "\"result\": \"SessionStartResult\", \"inner\": \"<sessionId>BODY-1&amp;q</sessionId>\", "
                               "\"session\": \"HDR-1&amp;q\""));
    ASSERT_TRUE(service.script("/services/SessionEnd", "\"result\": \"SessionEndResult\", \"session\": \"HDR-1&amp;q\""));
    boost::shared_ptr<ZVProtocol> startEx(new ZVXmppSessionBoundaryProtocol("node", "peer", nullptr));
    handler->kickoffProtocol(startEx);
    ASSERT_TRUE(pump([&] { return handler->activeCount() == 0; }));
    EXPECT_EQ("HDR-1&q", handler->sessionId());
    drainEvents();

    // The previous run's session ends without touching this one.
    handler->kickoffProtocol(boost::shared_ptr<ZVProtocol>(
        new ZVXmppSessionBoundaryProtocol("OLD-SESSION", -1000, "Program crashed last run", 0, "", nullptr)));
    ASSERT_TRUE(pump([&] { return handler->activeCount() == 0; }));
    // OLD-SESSION matches neither known id, so the stored one survives, although the answer to
    // that SessionEnd carried the current session in its header.
    EXPECT_EQ("HDR-1&q", handler->sessionId());
    EXPECT_EQ("user", handler->getUserName());

    // The logout's SessionEnd names the body's id.
    handler->kickoffProtocol(boost::shared_ptr<ZVProtocol>(
        new ZVXmppSessionBoundaryProtocol("BODY-1&q", 8000, "Logout", 0, "", nullptr)));
    ASSERT_TRUE(pump([&] { return handler->activeCount() == 0; }));
    // BODY-1&q is recognized as the current session even though HDR-1&q is what the handler
    // stores. The answer's header names the session once more and must not bring it back.
    EXPECT_EQ("", handler->sessionId());
    EXPECT_EQ("", handler->getUserName());
    const std::vector<std::string> ends = service.received("/services/SessionEnd");
    ASSERT_EQ(2u, ends.size());
    EXPECT_EQ("[]", field(ends[1], "checks"));
    // Index 1 is the logout, as the previous run's end was POSTed first. The header still carries
    // the stored id, while the body carries the one the exchange was given.
    EXPECT_EQ("HDR-1&q", field(ends[1], "session"));
    EXPECT_EQ("BODY-1&q", field(ends[1], "sessionId"));

    // Nothing session-bound goes out any more.
    boost::shared_ptr<TestExchange> late = start(boost::make_shared<TestExchange>("S2", ZVAuthNone, true));
    EXPECT_FALSE(service.waitReceived("/services/S2", 1, 300));
}

// A gzip answer is held to the request's cap while it inflates: one that
// would inflate to 60 MiB is refused, and the process's resident memory
// never grows by more than a few megabytes for it.
TEST_F(ServiceTransport, AGzipAnswerPastTheCapIsRefusedWithoutInflatingIt)
{
    // Finds the line of /proc/self/status that starts with the key and returns its number, which
    // the kernel gives in kB. atol skips the blanks in between. A missing file or key gives -1,
    // which the later check on the baseline catches.
    auto kib = [](const char* key) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, std::strlen(key), key) == 0)
                return std::atol(line.c_str() + std::strlen(key));
        }
        return -1L;
    };
    // 62914560 is 60 * 1024 * 1024, the size after inflating.
    ASSERT_TRUE(service.script("/services/S0", "\"gzip\": 62914560"));
    // Warm up the slot's thread and TLS-free path with a small answer first.
    ASSERT_TRUE(service.script("/services/S1", "\"result\": \"R\""));
    boost::shared_ptr<TestExchange> warm = start(boost::make_shared<TestExchange>("S1"));
    ASSERT_TRUE(pump([&] { return warm->finished(); }));
    const long baseline = kib("VmRSS:");
    // The peak from here on.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    boost::shared_ptr<TestExchange> e = start(boost::make_shared<TestExchange>("S0"));
    ASSERT_TRUE(pump([&] { return e->answers > 0 || e->finished(); }));
    EXPECT_TRUE(e->finished());
    EXPECT_EQ(ZV_FAILURE, e->code) << ZVResult_name(e->code);
    // VmHWM is the peak resident size, and writing 5 to clear_refs has reset it, so it covers this
    // answer and not earlier peaks of the process.
    const long peak = kib("VmHWM:");
    ASSERT_GT(baseline, 0);
    // The thread checker's tree keeps shadow memory beside every byte the
    // process touches (13 MB measured there for the same answer): still far
    // from the 60 MiB that inflating it would take.
    long boundKiB = 10 * 1024;
#if defined(__SANITIZE_THREAD__)
    // Three times 10 MiB is 30 MiB, above the 13 MB measured and still half of what inflating the
    // whole answer would take.
    boundKiB *= 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    boundKiB *= 3;
#endif
#endif
    EXPECT_LT(peak - baseline, boundKiB) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
}

TEST_F(ServiceTransport, CredentialsTravelOnlyWhereAllowed)
{
    g_certFileName = service.pki.cert("ca");
    addresses.setAddressOf("Secure", service.https("/services/Secure"), "");
    handler->setGuestLogin("guest");
    handler->login("user", "pw", nullptr);
    boost::shared_ptr<TestExchange> plain = start(boost::make_shared<TestExchange>("Auth", ZVAuthUser));
    // The refusal comes from the send itself: the user's name and password do not go over plain
    // http, so the exchange is over before any pumping and nothing reaches the service.
    EXPECT_TRUE(plain->finished());
    EXPECT_EQ(ZV_FAILURE, plain->sendResult);
    boost::shared_ptr<TestExchange> secure = start(boost::make_shared<TestExchange>("Secure", ZVAuthUser));
    boost::shared_ptr<TestExchange> guest = start(boost::make_shared<TestExchange>("S0", ZVAuthGuest));
    boost::shared_ptr<TestExchange> none = start(boost::make_shared<TestExchange>("S1", ZVAuthNone));
    ASSERT_TRUE(pump([&] { return secure->finished() && guest->finished() && none->finished(); }));
    EXPECT_EQ(ZV_OK, secure->code);
    EXPECT_TRUE(service.received("/services/Auth").empty());
    EXPECT_EQ("user:pw", field(service.received("/services/Secure").at(0), "auth"));
    // Guest credentials do travel over plain http, with the guest name as the password too.
    EXPECT_EQ("guest:guest", field(service.received("/services/S0").at(0), "auth"));
    EXPECT_EQ("", field(service.received("/services/S1").at(0), "auth"));
    // The test setting lets them go over plain http.
    handler->setAllowPlainCredentials(true);
    boost::shared_ptr<TestExchange> allowed = start(boost::make_shared<TestExchange>("Auth", ZVAuthUser));
    ASSERT_TRUE(pump([&] { return allowed->finished(); }));
    EXPECT_EQ("user:pw", field(service.received("/services/Auth").at(0), "auth"));
}

TEST_F(ServiceTransport, SessionIsAdoptedFromAcceptedAnswersOnly)
{
    // A session-bound message before any session is never POSTed.
    boost::shared_ptr<TestExchange> early = start(boost::make_shared<TestExchange>("S2", ZVAuthNone, true));
    // The send reports success although no POST goes out, so the service's log is what shows that
    // it was held back.
    EXPECT_EQ(ZV_OK, early->sendResult);
    EXPECT_FALSE(service.waitReceived("/services/S2", 1, 300));

    // An answer meant for another exchange neither ends this one nor opens a
    // session, and the owner hears that it was unusable.
    ASSERT_TRUE(service.script("/services/S0", "\"result\": \"R\", \"id\": \"zv999999\", \"session\": \"FOREIGN1\""));
    boost::shared_ptr<TestExchange> foreign = start(boost::make_shared<TestExchange>("S0"));
    // The predicate drains the queue on each round, so it becomes true on the round that takes
    // exactly one error event. The exchange refuses the id zv999999 and stays open, waiting for an
    // answer of its own.
    ASSERT_TRUE(pump([&] { return countEvents(drainEvents(), ZV_MSG_ERROR) == 1; }));
    EXPECT_FALSE(foreign->finished());
    EXPECT_EQ("", handler->sessionId());

    ASSERT_TRUE(service.script("/services/S1", "\"result\": \"R\", \"session\": \"SESS-ABCDEF\""));
    boost::shared_ptr<TestExchange> open = start(boost::make_shared<TestExchange>("S1"));
    ASSERT_TRUE(pump([&] { return open->finished(); }));
    EXPECT_EQ("SESS-ABCDEF", handler->sessionId());
    // A difference in case only keeps the stored id.
    ASSERT_TRUE(service.script("/services/S3", "\"result\": \"R\", \"session\": \"sess-abcdef\""));
    // Both exchanges run with a session open, and only the one that requires it sends the id. The
    // unbound one must show an empty session at the service.
    boost::shared_ptr<TestExchange> bound = start(boost::make_shared<TestExchange>("S3", ZVAuthNone, true));
    boost::shared_ptr<TestExchange> unbound = start(boost::make_shared<TestExchange>("S4", ZVAuthNone, false));
    ASSERT_TRUE(pump([&] { return bound->finished() && unbound->finished(); }));
    EXPECT_EQ("SESS-ABCDEF", handler->sessionId());
    EXPECT_EQ("SESS-ABCDEF", field(service.received("/services/S3").at(0), "session"));
    EXPECT_EQ("", field(service.received("/services/S4").at(0), "session"));
    // An id that is not the stored one is ignored, so a late notice about another session cannot
    // close the current one.
    handler->forgetOldSession("other");
    EXPECT_EQ("SESS-ABCDEF", handler->sessionId());
    handler->forgetOldSession("SESS-ABCDEF");
    EXPECT_EQ("", handler->sessionId());
}

struct UnusableRow {
    const char* name;
    std::string answer;
    ZVResult code;      // what the exchange ends with; ZV_ERR_NONE: it goes on
    int badData;        // unusable-answer events
};

TEST_F(ServiceTransport, UnusableAnswersAreReportedNotTakenForResults)
{
    // 4194305 is 4 * 1024 * 1024 + 1, one byte past 4 MiB. Sent plain it ends the exchange with
    // ZV_ERR_BAD_DATA; as the inflated size of a gzip answer it ends it with ZV_FAILURE. Broken
    // XML and an html page leave the exchange open but post one event each.
    const UnusableRow rows[] = {
        {"bad xml", "\"body\": \"<soapenv:Envelope><soapenv:Body>\"", ZV_ERR_NONE, 1},
        {"html", "\"body\": \"<html><body>maintenance</body></html>\"", ZV_ERR_NONE, 1},
        {"no body at all", "\"body\": \"\"", ZV_ERR_NONE, 0},
        {"too large", "\"huge\": 4194305", ZV_ERR_BAD_DATA, 0},
        {"gzip past the cap", "\"gzip\": 4194305", ZV_FAILURE, 0},
        {"closed without an answer", "\"close\": true", ZV_FAILURE, 0},
    };
    int n = 0;
    for (const UnusableRow& r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        drainEvents();
        const std::string name = "Bad" + std::to_string(n++);
        addresses.setAddressOf(name, service.http("/services/" + name), "");
        ASSERT_TRUE(service.script("/services/" + name, r.answer));
        boost::shared_ptr<TestExchange> e = start(boost::make_shared<TestExchange>(name));
        // Counted across rounds, because each call to drainEvents() takes the events away and the
        // total is checked only at the end.
        int badData = 0;
        // The request's outcome has been read once its slot let go of it.
        ASSERT_TRUE(pump([&] {
            for (const ZVCoreMsg& m : drainEvents())
                badData += m.type == ZV_MSG_ERROR && m.result == ZV_ERR_BAD_DATA ? 1 : 0;
            return e->finished() || badData > 0 || (service.received("/services/" + name).size() == 1 && e->answers > 0);
        }, 5000) || r.code == ZV_ERR_NONE);
        // The predicate is never true, so this just runs commands for another 200 ms. A second
        // event for the same answer would show up in the count below.
        pump([&] { return false; }, 200);
        for (const ZVCoreMsg& m : drainEvents())
            badData += m.type == ZV_MSG_ERROR && m.result == ZV_ERR_BAD_DATA ? 1 : 0;
        EXPECT_EQ(r.badData, badData);
        // An open exchange may already hold an error code from an answer it is going to retry, so
        // its code counts only once it has finished.
        EXPECT_EQ(r.code, e->finished() ? e->code : ZV_ERR_NONE) << ZVResult_name(e->code);
        EXPECT_EQ("", handler->sessionId());
    }
}

TEST_F(ServiceTransport, ARotatedSessionReplacesTheStoredOne)
{
    ASSERT_TRUE(service.script("/services/S0", "\"result\": \"R\", \"session\": \"FIRST-SESSION\""));
    ASSERT_TRUE(service.script("/services/S1", "\"result\": \"R\", \"session\": \"SECOND-SESSION\""));
    boost::shared_ptr<TestExchange> a = start(boost::make_shared<TestExchange>("S0"));
    ASSERT_TRUE(pump([&] { return a->finished(); }));
    EXPECT_EQ("FIRST-SESSION", handler->sessionId());
    boost::shared_ptr<TestExchange> b = start(boost::make_shared<TestExchange>("S1", ZVAuthNone, true));
    ASSERT_TRUE(pump([&] { return b->finished(); }));
    // The request went out under the id known at that time. The new one arrives with its answer
    // and is used from the next request on.
    EXPECT_EQ("FIRST-SESSION", field(service.received("/services/S1").at(0), "session"));
    EXPECT_EQ("SECOND-SESSION", handler->sessionId());
    boost::shared_ptr<TestExchange> c = start(boost::make_shared<TestExchange>("S2", ZVAuthNone, true));
    ASSERT_TRUE(pump([&] { return c->finished(); }));
    EXPECT_EQ("SECOND-SESSION", field(service.received("/services/S2").at(0), "session"));
}

TEST_F(ServiceTransport, AnExchangeStillRunningAfterTenMinutesIsKilledWithAFailure)
{
    ManualClock clock;
    fresh();
    ASSERT_TRUE(service.script("/services/Held", "\"hold\": true, \"result\": \"R\""));
    // With a time-out of 1000 s the exchange's own schedule cannot end it within this test, so the
    // end at 601 s can come only from the ten-minute limit.
    boost::shared_ptr<TestExchange> e =
        start(boost::make_shared<TestExchange>("Held", ZVAuthNone, false, std::vector<int>{1000, -1}));
    ASSERT_TRUE(service.waitReceived("/services/Held", 1));
    double now = 0;
    tickAt(clock, now, 600);
    // Exactly 600 s is still within the limit; the kill needs more than that.
    EXPECT_FALSE(e->finished());
    tickAt(clock, now, 601);
    EXPECT_TRUE(e->finished());
    EXPECT_EQ(ZV_ERR_TIMEOUT, e->code);
    EXPECT_EQ(0, handler->activeCount());
    EXPECT_EQ(1, countEvents(drainEvents(), ZV_MSG_ERROR));
    service.release("/services/Held");
}

TEST_F(ServiceTransport, WrongCertificateAuthorityFailsTheLoginExchange)
{
    // This authority is not the one the service's certificate is checked against in the
    // credentials test, so the TLS handshake must fail.
    g_certFileName = service.pki.cert("otherca");
    addresses.setAddressOf("Secure", service.https("/services/Secure"), "");
    boost::shared_ptr<TestExchange> e = start(
        boost::make_shared<TestExchange>("Secure", ZVAuthNone, false, std::vector<int>{30, 60, 60, -1}, true));
    // No HTTP answer exists here, yet the failure reaches msgAndWrapper under the exchange's own
    // id and is counted like an answer.
    ASSERT_TRUE(pump([&] { return e->answers > 0; }));
    EXPECT_EQ(ZV_CERT_FAILED, e->lastResult);
    EXPECT_FALSE(e->finished()); // a certificate failure is retried
    drainEvents();
    ASSERT_EQ(1u, loginStatus.size());
    EXPECT_EQ(ZVMidComErr::ZV_MIDCOM_CERTIFICATE, loginStatus[0].m_err);
}

TEST_F(ServiceTransport, LoginStatusKindsFollowWhatTheTransportGot)
{
    ManualClock clock;
    fresh();
    ASSERT_TRUE(service.script("/services/Held", "\"hold\": true, \"result\": \"R\""));
    // The held answer keeps the exchange running while the test calls routeErrorInfo by hand, so
    // no outcome from the service adds a status of its own.
    boost::shared_ptr<TestExchange> e = start(
        boost::make_shared<TestExchange>("Held", ZVAuthNone, false, std::vector<int>{30, 60, 60, -1}, true));
    clock.advanceSeconds(3);
    EXPECT_TRUE(e->routeErrorInfo(nullptr, nullptr, ZV_ERR_IO_TIMEOUT, "", ZV_OK));
    clock.advanceSeconds(3);
    // By now 6 s have passed since the start, against 3 s for the call before. The first silence
    // is expected as early, this one as late.
    EXPECT_TRUE(e->routeErrorInfo("", nullptr, ZV_ERR_IO_TIMEOUT, "", ZV_OK));
    EXPECT_TRUE(e->routeErrorInfo("<html>busy</html>", nullptr, ZV_MSG_SERVER_ERROR, "", ZV_OK));
    // A SOAP answer, or nothing wrong with the transport: no status.
    ZVStanza body;
    EXPECT_FALSE(e->routeErrorInfo("<x/>", &body, ZV_MSG_SERVER_ERROR, "", ZV_OK));
    drainEvents();
    // Three calls returned true and posted a status each. The one with a parsed body returned
    // false and added none.
    ASSERT_EQ(3u, loginStatus.size());
    EXPECT_EQ(ZVMidComErr::ZV_MIDCOM_NO_ANSWER_EARLY, loginStatus[0].m_err);
    EXPECT_EQ(ZVMidComErr::ZV_MIDCOM_NO_ANSWER_LATE, loginStatus[1].m_err);
    EXPECT_EQ(ZVMidComErr::ZV_MIDCOM_UNRECOGNIZED, loginStatus[2].m_err);
    EXPECT_EQ("<html>busy</html>", loginStatus[2].m_unrecognizedErrText);
    service.release("/services/Held");
}

TEST(ZVMidComErr, KeepsTheFirst1024Bytes)
{
    // The input is 2004 bytes long. The cut keeps the front, so 1024 letters remain and "tail" is
    // lost.
    const ZVMidComErr e(ZVMidComErr::ZV_MIDCOM_UNRECOGNIZED, std::string(2000, 'a') + "tail");
    EXPECT_EQ(std::string(1024, 'a'), e.m_unrecognizedErrText);
}

} // namespace ZV_UNIT_ID
