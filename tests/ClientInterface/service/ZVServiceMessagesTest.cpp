// The node profile, package-opened, channel, zone and package-request
// messages: the bodies they send and what their answers become, against the
// tests' stand-in service over HTTPS, and the NodeProfile answer's values
// read in the classic and in a German locale.

#include <clocale>
#include <cstdlib>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVConnectCommand.h"
#include "ZVCoreMsg.h"
#include "ZVFindClientServicesCommand.h"
#include "ZVHttpThread.h"
#include "ZVPackageOpenedCommand.h"
#include "ZVProfile.h"
#include "ZVProtocol.h"
#include "ZVRequestPackageCommand.h"
#include "ZVRssSubscribedCommand.h"
#include "ZVRssUnsubscribedCommand.h"
#include "ZVSendProfileCommand.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVSessionBoundaryCommand.h"
#include "ZVSoapEnvelope.h"
#include "ZVTSQueue.h"
#include "ZVXmppSendProfileProtocol.h"
#include "ZVZoneManagerCommand.h"

#ifdef ZV_LSAN
#elif defined(__SANITIZE_ADDRESS__)
// A ZV_LSAN given by the build is kept as it is, so a value of 0 switches the leak checker calls
// off even under the address sanitizer. Left undefined, the name counts as 0 in the #if further
// down.
#define ZV_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test is nested rather than joined with && because a preprocessor without __has_feature
// could not parse the call, even behind a false first half.
#define ZV_LSAN 1
#endif
#endif
#if ZV_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace ZV_UNIT_ID {

using zvservicetest::field;

// Goes into the client through setServiceNamespace, into the hand-built answer envelopes and into
// the expected xmlns attributes, so the three have to stay the same string.
const char* const NS = "http://127.0.0.1/services/0.8.0";

// Keeps a null text apart from an empty one in the comparisons, and avoids building a std::string
// from null, which is undefined. text(nullptr) gives "<null>", text("") gives "".
std::string text(const char* s) { return s ? std::string(s) : std::string("<null>"); }

// What the tests compare of one event.
struct Ev {
    // Type 0 doubles as the mark for "no event came", which is what a default Ev returned by
    // next() shows.
    int32_t type = 0;
    int32_t result = 0;
    void* cookie = nullptr;
    // Which text lands in which letter depends on the event's type and is settled in describe().
    // Letters that a type does not use stay empty, which differs from the "<null>" of a text that
    // was null.
    std::string a, b, c, d;
    bool join = false;
    int32_t zoneId = 0;
};

// Copies what the tests need out of the message, so the Ev stays valid once the message is
// destroyed. Ownership stays with the caller. The type decides which parameter struct the payload
// is read as, so a new case must name the struct that belongs to its type.
Ev describe(ZVCoreMsg* m)
{
    Ev e;
    e.type = m->type;
    e.result = m->result;
    e.cookie = m->cookie;
    switch (m->type) {
    case ZV_XMPP_SENDPROFILERESULT:
        // This event carries its outcome in value, so the result copied above is replaced.
        e.result = m->value;
        break;
    // These three types share one parameter struct with a single text: the torrent id for the
    // package message, the subscription id for the two channel messages.
    case ZV_MSG_OPENTRANSFERRESULT:
    case ZV_MSG_RSS_SUBSCRIBE_RESULT:
    case ZV_MSG_RSS_UNSUBSCRIBE_RESULT:
        e.a = text(ZVCoreMsg_params<XMPPTextResultParams>(m)->text);
        break;
    case ZV_MSG_ZONEMANAGER_RESULT: {
        const XMPPZoneManagerParams* p = ZVCoreMsg_params<XMPPZoneManagerParams>(m);
        e.join = p->join;
        e.zoneId = p->zoneId;
        e.a = text(p->authUrl);
        e.b = text(p->zoneKey);
        break;
    }
    case ZV_MSG_REQUESTPACKAGE_RESULT: {
        const XMPPRequestPackageParams* p = ZVCoreMsg_params<XMPPRequestPackageParams>(m);
        e.a = text(p->resultCode);
        e.b = text(p->packageFile);
        e.c = text(p->downloadUrl);
        e.d = text(p->errorMessage);
        break;
    }
    case ZV_XMPP_UPGRADEMSGARRIVED: {
        const XMPPUpgradeArrivedParams* p = ZVCoreMsg_params<XMPPUpgradeArrivedParams>(m);
        e.a = text(p->url);
        e.b = text(p->source);
        e.c = text(p->buildId);
        // An upgrade offer borrows two zone fields: zoneId holds the seed duration and join holds
        // the major flag. The upgrade test reads them back under those names.
        e.zoneId = p->seedDuration;
        e.join = p->major;
        break;
    }
    // Other types, such as the session start event, are told apart by type, result and cookie
    // alone.
    default:
        break;
    }
    return e;
}

// Gives JSON members without the surrounding braces, so that a caller can append more, as SetUp
// does with the session member. Nothing is escaped here, so inner must hold no double quote or
// backslash. result("SubscribedResult", "") gives "result": "SubscribedResult", "inner": "".
std::string result(const std::string& name, const std::string& inner)
{
    return "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
}

// A raw answer envelope with a ZoneAuth header (JSON-quoted body).
std::string zoneAnswer(const std::string& authUrl, const std::string& bodyXml)
{
    // The XML quotes its attributes with single quotes because the whole envelope sits inside a
    // double-quoted JSON string. The two arguments are pasted in unescaped and have to follow the
    // same rule.
    return "\"body\": \"<?xml version='1.0'?><soapenv:Envelope xmlns:soapenv='http://schemas.xmlsoap.org/soap/"
           "envelope/' xmlns='" + std::string(NS) + "'><soapenv:Header><Message id='{id}'/><ZoneAuth authUrl='" +
           authUrl + "'/></soapenv:Header><soapenv:Body>" + bodyXml + "</soapenv:Body></soapenv:Envelope>\"";
}

class ServiceMessages : public ::testing::Test {
protected:
    // The namespace and the certificate file name are process-wide, so they are set before SetUp
    // starts the thread and put back by the destructor for the tests that follow.
    ServiceMessages()
    {
        ZVProtocol::setServiceNamespace(NS);
        g_certFileName = service.pki.cert("ca");
    }
    // The thread goes first, so that it is no longer running when the globals change and the
    // service is torn down.
    ~ServiceMessages() override
    {
        thread.reset();
        g_certFileName.clear();
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
    }
    // The order matters: addresses are filled in before the thread is made, the login comes before
    // the session, and the session's answer is scripted before the command that asks for it. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(service.up());
        for (const char* n : {"SessionStart", "NodeProfile", "PackageOpened", "Subscribe", "Unsubscribe", "JoinZone",
                              "LeaveZone", "RequestPackage"})
            addresses.setAddressOf(n, url(n), NS);
        // A discovery of another version than the client's own, so that the
        // client asks FindClientServices with the version it was given.
        addresses.setAddressOf("FindServices", url("FindServices"), "urn:older");
        // The namespace itself holds markup, quotes and a non-ASCII letter, so writing it into an
        // xmlns attribute needs escaping. The test of every field expects it back as "urn:"
        // followed by its nasty text.
        addresses.setAddressOf("FindClientServices", url("FindClientServices"), "urn:a&b<c>d\"e'f\xc3\xa9g");
        thread.reset(new ZVHttpThread(events, addresses, nullptr, nullptr));
        // These credentials come back as "user:pw" in the auth field of later requests.
        thread->addCommand(new ZVConnectCommand("user", "pw", nullptr));
        // The messages travel within a session.
        ASSERT_TRUE(service.script("/services/SessionStart",
                                   result("SessionStartResult", "<sessionId>sid</sessionId>") +
                                       ", \"session\": \"hdr\""));
        // The scripted "hdr" is the session value that later requests are expected to carry.
        // Taking the session's event off the queue here makes a test's first next() return the
        // test's own event.
        thread->addCommand(new ZVSessionBoundaryCommand("NODE", "PEER", nullptr));
        ASSERT_EQ(ZV_XMPP_SESSIONSTART, next().type);
    }
    std::string url(const std::string& name) const { return service.https("/services/" + name); }
    // The body of the i-th request recorded for this message, counted from 0. at() throws when
    // fewer requests have arrived, which fails the test instead of reading past the end.
    std::string body(const std::string& name, size_t i) const
    {
        return field(service.received("/services/" + name).at(i), "body");
    }
    // The next event (type 0 when none came).
    Ev next()
    {
        // The payload taken from the queue belongs to this method: it is copied by describe() and
        // then destroyed, in that order, because the copied texts live in the message.
        void* p = zvservicetest::nextPayload(*events);
        if (p == nullptr)
            return Ev();
        const Ev e = describe(static_cast<ZVCoreMsg*>(p));
        ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(p));
        return e;
    }

    zvservicetest::TestService service;
    // Time for the client moves when a test advances this clock, which lets the time-out test pass
    // minutes without waiting for them.
    zvservicetest::ManualClock clock;
    // The queue is given the function that destroys a message, since its payloads are plain
    // pointers that it could not free by itself.
    boost::shared_ptr<ZVTSQueue> events{new ZVTSQueue(ZVCoreMsg_destroyPayload)};
    ZVServiceAddresses addresses;
    boost::shared_ptr<ZVHttpThread> thread;
};

TEST_F(ServiceMessages, BodiesAndAnswersOfPackageChannelAndRequestMessages)
{
    // The tests compare the address of cookie, not its value: the event has to hand back the very
    // pointer that the command was given.
    int cookie = 0;
    ASSERT_TRUE(service.script("/services/PackageOpened",
                               result("PackageOpenedResult", "<torrentId>FROM-ANSWER</torrentId>")));
    // Each argument probes something: the & in the id must be escaped, the 45 letters must shrink
    // to 40, the channel URL is empty and the time offset is negative.
    thread->addCommand(new ZVPackageOpenedCommand("open&1", "HASH", std::string(45, 'p'), "", "guid", -3, true,
                                                  &cookie));
    Ev e = next();
    EXPECT_EQ(ZV_MSG_OPENTRANSFERRESULT, e.type);
    EXPECT_EQ(ZV_OK, e.result);
    EXPECT_EQ(&cookie, e.cookie);
    // The request sent "HASH", so this value shows that the event's text is taken from the answer
    // and not from the command.
    EXPECT_EQ("FROM-ANSWER", e.a);
    // An empty channel URL sends no rssUrl; the package id is cut to 40.
    EXPECT_NE(std::string::npos,
              body("PackageOpened", 0)
                  .find("<PackageOpened xmlns='" + std::string(NS) + "'> <id>open&amp;1</id> <torrentId>HASH</torrentId> "
                        "<packageId>" + std::string(40, 'p') + "</packageId> <torrentInstanceId>guid</torrentInstanceId> "
                        "<timeOffset>-3</timeOffset> <stream>true</stream></PackageOpened>"));
    EXPECT_EQ("user:pw", field(service.received("/services/PackageOpened").at(0), "auth"));
    EXPECT_EQ("hdr", field(service.received("/services/PackageOpened").at(0), "session"));

    thread->addCommand(new ZVPackageOpenedCommand("o", "H", "p", "http://feed/\xc3\xa9", "g", 0, false, &cookie));
    ASSERT_TRUE(service.waitReceived("/services/PackageOpened", 2));
    // The two UTF-8 bytes c3 a9 are one character, U+00E9, and go out as one reference, not as one
    // per byte.
    EXPECT_NE(std::string::npos, body("PackageOpened", 1).find(" <rssUrl>http://feed/&#xe9;</rssUrl>"));
    EXPECT_NE(std::string::npos, body("PackageOpened", 1).find("<stream>false</stream>"));
    // No new answer was scripted for the second request; the one set at the top of the test still
    // applies.
    EXPECT_EQ("FROM-ANSWER", next().a);

    // The channel title's U+00E9 goes as a character reference; the answer
    // gives back the request's own subscription id.
    ASSERT_TRUE(service.script("/services/Subscribe", result("SubscribedResult", "")));
    // The fourth argument, the channel link, is empty, and the body expected below has no rssLink
    // element at all.
    thread->addCommand(new ZVRssSubscribedCommand("sub<1>", "http://f/", L"Caf\u00e9", "", &cookie));
    e = next();
    EXPECT_EQ(ZV_MSG_RSS_SUBSCRIBE_RESULT, e.type);
    EXPECT_EQ(ZV_OK, e.result);
    EXPECT_EQ("sub<1>", e.a);
    EXPECT_NE(std::string::npos, body("Subscribe", 0)
                                     .find("<Subscribe xmlns='" + std::string(NS) +
                                           "'><subscriptionId>sub&lt;1&gt;</subscriptionId><rssURL>http://f/</rssURL>"
                                           "<rssTitle>Caf&#xe9;</rssTitle></Subscribe>"));
    // An answer without its result element is bad data, without an id.
    ASSERT_TRUE(service.script("/services/Unsubscribe", result("SomethingElse", "")));
    // URL and title are empty this time, so the expected body goes straight from subscriptionId to
    // rssLink.
    thread->addCommand(new ZVRssUnsubscribedCommand("sub2", "", L"", "http://l/", &cookie));
    e = next();
    EXPECT_EQ(ZV_MSG_RSS_UNSUBSCRIBE_RESULT, e.type);
    EXPECT_EQ(ZV_ERR_BAD_DATA, e.result);
    EXPECT_EQ("<null>", e.a);
    EXPECT_NE(std::string::npos, body("Unsubscribe", 0)
                                     .find("<Unsubscribe xmlns='" + std::string(NS) +
                                           "'><subscriptionId>sub2</subscriptionId><rssLink>http://l/</rssLink>"
                                           "</Unsubscribe>"));

    ASSERT_TRUE(service.script("/services/RequestPackage",
                               result("RequestPackageResult",
                                      "<resultCode>0</resultCode><packageFile>PKG</packageFile><downloadUrl>"
                                      "https://d/</downloadUrl>")));
    // Unlike the empty channel fields above, an empty altUrl is still sent, as an element without
    // content.
    thread->addCommand(new ZVRequestPackageCommand("http://u/?a=1&b=\xc3\xa9", "", "x<y", &cookie));
    e = next();
    EXPECT_EQ(ZV_MSG_REQUESTPACKAGE_RESULT, e.type);
    EXPECT_EQ(ZV_OK, e.result);
    EXPECT_EQ("0", e.a);
    EXPECT_EQ("PKG", e.b);
    EXPECT_EQ("https://d/", e.c);
    // The answer has no error message, yet the text is empty rather than null. When the whole
    // result element is missing, as in the next request, the packageFile text is null instead.
    EXPECT_EQ("", e.d);
    EXPECT_NE(std::string::npos, body("RequestPackage", 0)
                                     .find("<RequestPackage xmlns='" + std::string(NS) +
                                           "'><url>http://u/?a=1&amp;b=&#xe9;</url><altUrl></altUrl>"
                                           "<args>x&lt;y</args></RequestPackage>"));
    // A missing result still tells the caller.
    ASSERT_TRUE(service.script("/services/RequestPackage", result("Other", "")));
    // Neither "u" nor "a" has a scheme, so both should gain one on the way out.
    thread->addCommand(new ZVRequestPackageCommand("u", "a", "", &cookie));
    e = next();
    EXPECT_EQ(ZV_MSG_REQUESTPACKAGE_RESULT, e.type);
    EXPECT_EQ(ZV_ERR_BAD_DATA, e.result);
    EXPECT_EQ(&cookie, e.cookie);
    EXPECT_EQ("<null>", e.b);
    // Both URLs went out normalised.
    EXPECT_NE(std::string::npos, body("RequestPackage", 1).find("<url>http://u</url><altUrl>http://a</altUrl>"));
}

// Texts with markup, quotes and non-ASCII (the ids and keys the service
// handed out, the caller's URLs and titles) in every field of every package,
// channel, zone and request message: each envelope is well-formed (the
// stand-in parses it) and each field decodes back exactly.
TEST_F(ServiceMessages, EveryFieldHoldingMarkupGoesOutWellFormedAndExact)
{
    // A hex escape runs on over every hex digit that follows it. The g after \xa9 is no such
    // digit, so it ends the escape and stays a letter of its own.
    const std::string nasty = "a&b<c>d\"e'f\xc3\xa9g";
    // Same characters as nasty, in wide form. The channel title is passed wide but must decode to
    // the UTF-8 text, so the two literals have to be changed together.
    const std::wstring wideNasty = L"a&b<c>d\"e'f\u00e9g";
    struct Case {
        const char* path;
        // A factory, so that a command is made right before the thread receives it. The lambdas
        // capture the texts by reference and must run while those are in scope.
        std::function<ZVCommand*()> command;
        std::vector<std::pair<const char*, std::string>> fields;
        // The namespace and session that most rows expect. The FindClientServices row gives its
        // own: the discovery's version and an empty session.
        std::string ns = NS;
        std::string session = "hdr";
    };
    const std::vector<Case> cases = {
        {"/services/PackageOpened",
         [&] { return new ZVPackageOpenedCommand(nasty, nasty, nasty, "http://f/?" + nasty, nasty, 1, true, nullptr); },
         {{"id", nasty}, {"torrentId", nasty}, {"packageId", nasty}, {"rssUrl", "http://f/?" + nasty},
          {"torrentInstanceId", nasty}}},
        {"/services/Subscribe",
         [&] { return new ZVRssSubscribedCommand(nasty, "http://f/?" + nasty, wideNasty, "", nullptr); },
         {{"subscriptionId", nasty}, {"rssURL", "http://f/?" + nasty}, {"rssTitle", nasty}}},
        {"/services/Unsubscribe",
         [&] { return new ZVRssUnsubscribedCommand(nasty, "", L"", "http://l/?" + nasty, nullptr); },
         {{"subscriptionId", nasty}, {"rssLink", "http://l/?" + nasty}}},
        {"/services/JoinZone", [&] { return new ZVZoneManagerCommand(true, 4, nasty, nullptr); },
         {{"zoneId", "4"}, {"zoneToken", nasty}}},
        {"/services/LeaveZone", [&] { return new ZVZoneManagerCommand(false, 4, nasty, nullptr); },
         {{"zoneId", "4"}, {"zoneToken", nasty}}},
        {"/services/RequestPackage",
         [&] { return new ZVRequestPackageCommand("http://u/?" + nasty, "", nasty, nullptr); },
         {{"url", "http://u/?" + nasty}, {"args", nasty}}},
        // The version the discovery gave is the message's namespace; the
        // discovery goes before any session.
        {"/services/FindClientServices", [&] { return new ZVFindClientServicesCommand(false, nullptr); }, {},
         "urn:" + nasty, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        thread->addCommand(c.command());
        ASSERT_TRUE(service.waitReceived(c.path, 1));
        // Drops the row's event, whose content does not matter here, so that the queue does not
        // fill up from row to row.
        next();
        // Each path occurs once in the table, so the first recorded request is the one this row
        // caused.
        const std::string line = service.received(c.path).at(0);
        EXPECT_EQ("[]", field(line, "checks")) << line;
        EXPECT_EQ(c.session, field(line, "session"));
        EXPECT_EQ(c.ns, field(line, "messageNs"));
        // The search starts at the "fields" part because names as short as "id" or "url" could
        // match earlier in the record. If that part is missing, find gives npos and substr throws,
        // so the row cannot pass by accident.
        for (const auto& f : c.fields)
            EXPECT_EQ(f.second, field(line.substr(line.find("\"fields\"")), f.first)) << f.first << " in " << line;
    }
}

TEST(RequestPackageUrls, AreNormalisedWhenTheCommandIsBuilt)
{
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"example.com/pkg.zelvo", "http://example.com/pkg.zelvo"},
        {"example.com:8080/pkg.zelvo", "http://example.com:8080/pkg.zelvo"},
        {"http://example.com/pkg.zelvo", "http://example.com/pkg.zelvo"},
        {"HTTPS://example.com/pkg.zelvo", "HTTPS://example.com/pkg.zelvo"},
        {"zelvo:pkg", "zelvo:pkg"},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(r.out, ZVRequestPackageCommand::normalise(r.in));
        // Passing the same text as url and altUrl shows that the constructor normalises both, in
        // the same way as the static function.
        ZVRequestPackageCommand c(r.in, r.in, "", nullptr);
        EXPECT_EQ(r.out, c.url());
        EXPECT_EQ(r.out, c.altUrl());
    }
}

TEST_F(ServiceMessages, ZoneAnswerTable)
{
    struct Case {
        bool join;
        int32_t zoneId;
        std::string answer; // the script's answer fields
        // ZV_FAILURE stands for "some error" in this table: the loop then checks just that the
        // result is not ZV_OK. Other values must match exactly.
        ZVResult result;
        const char* authUrl;
        const char* key;
    };
    // The answer must name the zone that was asked for. Zone 7 for a request about 8, no zone id
    // at all, or "3x" is bad data, and the key is withheld; " 5 " with spaces still counts as 5.
    // Leaving a zone gives no key even when the answer holds one. An empty authUrl is reported as
    // null.
    const std::vector<Case> cases = {
        {true, 8, zoneAnswer("https://auth/", "<JoinZoneResult><zoneId>8</zoneId><zoneKey>K8</zoneKey></JoinZoneResult>"),
         ZV_OK, "https://auth/", "K8"},
        {true, 8, zoneAnswer("", "<JoinZoneResult><zoneId>7</zoneId><zoneKey>K7</zoneKey></JoinZoneResult>"),
         ZV_ERR_BAD_DATA, "<null>", "<null>"},
        {false, 8, zoneAnswer("", "<LeaveZoneResult></LeaveZoneResult>"), ZV_ERR_BAD_DATA, "<null>", "<null>"},
        {false, 5, zoneAnswer("", "<LeaveZoneResult><zoneId> 5 </zoneId><zoneKey>no</zoneKey></LeaveZoneResult>"),
         ZV_OK, "<null>", "<null>"},
        {true, 3, zoneAnswer("", "<JoinZoneResult><zoneId>3x</zoneId></JoinZoneResult>"), ZV_ERR_BAD_DATA, "<null>",
         "<null>"},
        // A fault that ends the exchange keeps the header's authUrl.
        {true, 9,
         zoneAnswer("https://login/", "<soapenv:Fault><faultcode>soapenv:Server</faultcode><faultstring>"
                                      "ERROR_ZONE_NEEDS_AUTH</faultstring></soapenv:Fault>") +
             ", \"status\": 500",
         ZV_FAILURE, "https://login/", "<null>"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const std::string path = c.join ? "/services/JoinZone" : "/services/LeaveZone";
        ASSERT_TRUE(service.control("{\"reset\": true}"));
        ASSERT_TRUE(service.script(path, c.answer));
        int cookie = 0;
        thread->addCommand(new ZVZoneManagerCommand(c.join, c.zoneId, "t<k", &cookie));
        const Ev e = next();
        ASSERT_EQ(ZV_MSG_ZONEMANAGER_RESULT, e.type);
        if (c.result == ZV_FAILURE)
            EXPECT_NE(ZV_OK, e.result);
        else
            EXPECT_EQ(c.result, e.result);
        // Cookie, join and zoneId are checked for failing rows too: the caller can still tell
        // which request an error belongs to.
        EXPECT_EQ(&cookie, e.cookie);
        EXPECT_EQ(c.join, e.join);
        EXPECT_EQ(c.zoneId, e.zoneId);
        EXPECT_EQ(c.authUrl, e.a);
        EXPECT_EQ(c.key, e.b);
        const std::string sent = field(service.received(path).back(), "body");
        const std::string name = c.join ? "JoinZone" : "LeaveZone";
        EXPECT_NE(std::string::npos, sent.find("<" + name + " xmlns='" + NS + "'> <zoneId>" + std::to_string(c.zoneId) +
                                               "</zoneId> <zoneToken>t&lt;k</zoneToken> </" + name + ">"));
    }
}

TEST_F(ServiceMessages, NodeProfileSendsTheProfileAndItsTimeOutGivesTheFailureValues)
{
    boost::shared_ptr<ZVProfile> profile(new ZVProfile());
    profile->osName = "Linux";
    // The last argument ties the answer to request 0. The requests numbered 1 to 3 are scripted
    // further down to be held without an answer.
    ASSERT_TRUE(service.script("/services/NodeProfile",
                               result("NodeProfileResult", "<crashReportRate>0.5</crashReportRate>"), "0"));
    int cookie = 0;
    thread->addCommand(new ZVSendProfileCommand(profile, &cookie));
    Ev e = next();
    EXPECT_EQ(ZV_XMPP_SENDPROFILERESULT, e.type);
    EXPECT_EQ(ZV_OK, e.result);
    EXPECT_EQ(&cookie, e.cookie);
    EXPECT_NE(std::string::npos,
              body("NodeProfile", 0).find("<NodeProfile xmlns='" + std::string(NS) + "'>\n<OS>Linux</OS>\n<zelvoBuildId>"));
    EXPECT_NE(std::string::npos, body("NodeProfile", 0).find("</rssSubscriptions>\n\n</NodeProfile>"));

    // Unanswered: sent, resent twice, then the failure values. The clock
    // moves on until each step has happened (the thread ticks every second).
    for (const char* attempt : {"1", "2", "3"})
        ASSERT_TRUE(service.script("/services/NodeProfile", "\"hold\": true", attempt));
    thread->addCommand(new ZVSendProfileCommand(profile, &cookie));
    ZVCoreMsg* failure = nullptr;
    // Repeats up to 20 rounds of moving the clock by 40 seconds and waiting up to 1100 ms of real
    // time, a little over one tick of the thread. One step can thus cover 800 seconds of client
    // time in at most about 22 real seconds.
    const auto pushUntil = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 20 && !done(); ++i) {
            clock.advanceSeconds(40);
            zvtest::waitUntil(done, 1100);
        }
        return done();
    };
    // The first sending must have reached the service before the clock moves, or the time advanced
    // might not count against this request.
    ASSERT_TRUE(service.waitReceived("/services/NodeProfile", 2));
    ASSERT_TRUE(pushUntil([&] { return service.received("/services/NodeProfile").size() >= 4; }));
    // done() is called again after it has succeeded, so the lambda tests failure first. Without
    // that, a later call would take another entry off the queue and lose the pointer to the
    // message.
    ASSERT_TRUE(pushUntil([&] { return failure || (failure = static_cast<ZVCoreMsg*>(events->dequeueNoWait())); }));
    // This message was taken directly from the queue and not through next(), so it has to be
    // destroyed here after being copied.
    e = describe(failure);
    ZVCoreMsg_destroy(failure);
    EXPECT_EQ(ZV_XMPP_SENDPROFILERESULT, e.type);
    EXPECT_EQ(ZV_ERR_IO_TIMEOUT, e.result);
    // One answered request plus the three held ones, so giving up caused no further sending.
    EXPECT_EQ(4u, service.received("/services/NodeProfile").size());
    // Lets go of the held requests before the fixture is torn down.
    service.release("/services/NodeProfile");
}

// Reads NodeProfileResult bodies through the answer reader.
struct ProfileAnswer {
    // The zeros for both rates and the threshold, and the false for latest, differ from the
    // defaults that the reader is expected to give (1.0, 1.0, -1.0 and true). An answer that
    // produced no result event therefore cannot pass as one full of defaults.
    double crash = 0, popup = 0;
    bool latest = false, verified = false;
    uint32_t maxRun = 0, minSeeds = 0;
    float threshold = 0;
    std::vector<Ev> offers;
};

// Needs no service or thread: the inner XML is wrapped in an envelope, parsed and handed to the
// protocol's reader with a queue of its own. The url counts as the place the answer came from;
// offers report it as their source, and its scheme decides whether they are accepted.
ProfileAnswer readProfileAnswer(const std::string& inner, const std::string& url = "https://svc/NodeProfile")
{
    const std::string text = "<?xml version='1.0'?><soapenv:Envelope xmlns:soapenv='http://schemas.xmlsoap.org/soap/"
                             "envelope/' xmlns='" + std::string(NS) + "'><soapenv:Header/><soapenv:Body>" + inner +
                             "</soapenv:Body></soapenv:Envelope>";
    ZVSoapEnvelope::Answer answer;
    ZVSoapEnvelope::parse(text.c_str(), text.size(), NS, &answer);
    ZVTSQueue q(ZVCoreMsg_destroyPayload);
    ZVXmppSendProfileProtocol::readResult(answer.body, url, nullptr, q);
    ProfileAnswer out;
    // Empties the queue, destroying each message after it is copied. Whatever is not the profile
    // result is collected as an offer, so an unexpected event shows up in the offers checks.
    while (ZVCoreMsg* m = static_cast<ZVCoreMsg*>(q.dequeueNoWait())) {
        if (m->type == ZV_XMPP_SENDPROFILERESULT) {
            const XMPPSendProfileResultParams* p = ZVCoreMsg_params<XMPPSendProfileResultParams>(m);
            out.crash = p->crashReportRate;
            out.popup = p->showPopupAdRate;
            out.latest = p->isLatestBuild;
            out.verified = p->nodeVerified;
            out.maxRun = p->maxRunningSeeds;
            out.minSeeds = p->minSeeds;
            out.threshold = p->seedChangeThreshold;
        } else {
            out.offers.push_back(describe(m));
        }
        ZVCoreMsg_destroy(m);
    }
    return out;
}

// What glibc allocates for good while it is paused is no leak of ours.
struct LeakCheckPause {
#if ZV_LSAN
    // The checker ignores what this thread allocates between the two calls. They must be paired,
    // which the destructor ensures even when the scope is left early.
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
#else
    LeakCheckPause() {}
    ~LeakCheckPause() {}
#endif
};

// The desktop shell sets the user's locale; a German one writes and reads
// numbers with a decimal comma. Compiled into a folder of the test's own.
class GermanLocale {
public:
    // ok becomes true when the locale was built, set for both C and C++ and seen to work. LOCPATH
    // must be set before setlocale, because that is where glibc then looks for the compiled
    // locale.
    GermanLocale() : ok(false)
    {
        const std::string dir = zvtest::makeTempFile() + ".loc";
        const zvtest::CommandResult r =
            zvtest::runCommand("mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8'");
        // Returning here leaves m_dir empty and ok false, so the destructor runs no removal and
        // the test can report that the locale is missing.
        if (r.exitCode != 0)
            return;
        ::setenv("LOCPATH", dir.c_str(), 1);
        // glibc keeps what it parsed of LOCPATH for the process's life.
        LeakCheckPause pause;
        ok = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        if (ok) {
            try {
                // std::locale throws when the name is unknown to the library, and an exception
                // leaving the constructor would keep the destructor from running and resetting the
                // C locale.
                std::locale::global(std::locale("de_DE.UTF-8"));
            } catch (const std::exception&) {
                ok = false;
            }
        }
        // Proves that the decimal comma is in force. In the classic locale strtod stops at the
        // comma and returns 0; in the German one it returns 0.25.
        ok = ok && std::strtod("0,25", nullptr) == 0.25;
        m_dir = dir;
    }
    // Puts both locales back before LOCPATH is cleared and the folder they were loaded from is
    // removed, so later tests run in the classic locale.
    ~GermanLocale()
    {
        LeakCheckPause pause;
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        if (!m_dir.empty())
            zvtest::runCommand("rm -rf '" + m_dir + "'");
    }
    bool ok;

private:
    std::string m_dir;
};

// Shared by the classic and the German test, so that one set of expected values has to hold in
// both locales.
void expectProfileAnswerTable()
{
    struct Case {
        const char* inner;
        double crash;
        double popup;
        bool latest;
        bool verified;
        uint32_t maxRun;
        uint32_t minSeeds;
        float threshold;
    };
    // Values that cannot be read fall back to the default: "abc" and "0,25" both give 1.0, and -3
    // seeds gives 0. " 0.125 " and "2." are accepted. The flags differ: "FALSE" in capitals turns
    // isLatestBuild off and "no" leaves it true, while NodeIsVerified needs "true" in small
    // letters.
    const Case cases[] = {
        {"<NodeProfileResult><crashReportRate>0.25</crashReportRate></NodeProfileResult>", 0.25, 1.0, true, false, 0,
         0, -1.0f},
        {"<NodeProfileResult><crashReportRate>abc</crashReportRate><isLatestBuild>FALSE</isLatestBuild>"
         "<NodeIsVerified>true</NodeIsVerified><showPopupAdRate> 0.125 </showPopupAdRate></NodeProfileResult>",
         1.0, 0.125, false, true, 0, 0, -1.0f},
        {"<NodeProfileResult><maxRunningSeeds>12</maxRunningSeeds><minSeeds>3</minSeeds>"
         "<seedChangeThreshold>-0.5</seedChangeThreshold><NodeIsVerified>TRUE</NodeIsVerified>"
         "<isLatestBuild>no</isLatestBuild></NodeProfileResult>",
         1.0, 1.0, true, false, 12, 3, -0.5f},
        {"<NodeProfileResult><crashReportRate>0,25</crashReportRate><minSeeds>-3</minSeeds>"
         "<seedChangeThreshold>2.</seedChangeThreshold></NodeProfileResult>",
         1.0, 1.0, true, false, 0, 0, 2.0f},
        // A missing result element gives every default.
        {"<OtherResult/>", 1.0, 1.0, true, false, 0, 0, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        const ProfileAnswer a = readProfileAnswer(c.inner);
        EXPECT_DOUBLE_EQ(c.crash, a.crash);
        EXPECT_DOUBLE_EQ(c.popup, a.popup);
        EXPECT_EQ(c.latest, a.latest);
        EXPECT_EQ(c.verified, a.verified);
        EXPECT_EQ(c.maxRun, a.maxRun);
        EXPECT_EQ(c.minSeeds, a.minSeeds);
        EXPECT_FLOAT_EQ(c.threshold, a.threshold);
        EXPECT_TRUE(a.offers.empty());
    }
}

// A machine id holding what is no character (a lone surrogate, a value past
// U+10FFFF) goes out well-formed with U+FFFD in its place; the rest is kept.
// The profile's other texts, with markup, quotes and non-ASCII, decode back
// exactly.
TEST_F(ServiceMessages, NodeProfileWithALoneSurrogateGoesOutWellFormed)
{
    const std::string nasty = "a&b<c>d\"e'f\xc3\xa9g";
    boost::shared_ptr<ZVProfile> profile(new ZVProfile());
    profile->osName = nasty;
    profile->osVersion = nasty;
    // Looping over the addresses of the members lets setText replace each pointer in the profile
    // itself.
    for (char** text : {&profile->cpuModel, &profile->pluginVersions, &profile->sourceTag, &profile->locale,
                        &profile->country, &profile->zip, &profile->proxyAgent})
        ZVProfile::setText(*text, nasty.c_str());
    profile->machineId = std::wstring(L"m") + static_cast<wchar_t>(0xD800) + L"x\u00e9" +
                         static_cast<wchar_t>(0x110000) + L"<&>";
    int cookie = 0;
    thread->addCommand(new ZVSendProfileCommand(profile, &cookie));
    const Ev e = next();
    EXPECT_EQ(ZV_XMPP_SENDPROFILERESULT, e.type);
    EXPECT_EQ(&cookie, e.cookie);
    const std::string line = service.received("/services/NodeProfile").at(0);
    EXPECT_EQ("[]", field(line, "checks")) << line;
    const std::string fields = line.substr(line.find("\"fields\""));
    // ef bf bd is U+FFFD in UTF-8. It stands once for each bad value, between the untouched m, x,
    // c3 a9 and the markup.
    EXPECT_EQ("m\xef\xbf\xbdx\xc3\xa9\xef\xbf\xbd<&>", field(fields, "machineId")) << line;
    for (const char* f : {"OS", "OSVersion", "cpuModel", "pluginVersions", "sourceTag", "locale", "country", "zip",
                          "proxyAgent"})
        EXPECT_EQ(nasty, field(fields, f)) << f << " in " << line;
}

// Uses no fixture, so it sets the process-wide namespace by itself and restores it at the end.
TEST(ZVServiceMessagesTest, NodeProfileResultTable)
{
    ZVProtocol::setServiceNamespace(NS);
    expectProfileAnswerTable();
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

TEST(ZVServiceMessagesTest, NodeProfileResultTableUnderAGermanLocale)
{
    ZVProtocol::setServiceNamespace(NS);
    {
        // A reader that followed the locale would take "0,25" as 0.25 and stop at the point in
        // "0.25", failing the first and fourth rows. The inner block ends the German locale before
        // the namespace is restored.
        GermanLocale german;
        ASSERT_TRUE(german.ok) << "localedef could not build de_DE.UTF-8";
        expectProfileAnswerTable();
    }
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

TEST(ZVServiceMessagesTest, UpgradeOffersOfTheProfileAnswer)
{
    ZVProtocol::setServiceNamespace(NS);
    // The part shared by the offers below. Seed duration and major flag are left out, so that each
    // case can add or omit them.
    const std::string offer = "<URL>https://up/Upgrade.zelvo</URL><BuildId>MG 36945</BuildId><token>t</token>"
                              "<UserMessage>New!</UserMessage>";
    ProfileAnswer a = readProfileAnswer("<NodeProfileResult><upgrade>" + offer +
                                        "<SeedDuration>60</SeedDuration><major>true</major></upgrade></NodeProfileResult>");
    ASSERT_EQ(1u, a.offers.size());
    EXPECT_EQ(ZV_XMPP_UPGRADEMSGARRIVED, a.offers[0].type);
    EXPECT_EQ("https://up/Upgrade.zelvo", a.offers[0].a);
    // The source is the address the answer came from, not the upgrade's own URL.
    EXPECT_EQ("https://svc/NodeProfile", a.offers[0].b);
    EXPECT_EQ("MG 36945", a.offers[0].c);
    // zoneId and join hold the seed duration and the major flag here, as describe() stores them.
    EXPECT_EQ(60, a.offers[0].zoneId);
    EXPECT_TRUE(a.offers[0].join);
    // Without SeedDuration the offer's duration is 0; "TRUE" is not major.
    a = readProfileAnswer("<NodeProfileResult><upgrade>" + offer + "<major>TRUE</major></upgrade></NodeProfileResult>");
    ASSERT_EQ(1u, a.offers.size());
    EXPECT_EQ(0, a.offers[0].zoneId);
    EXPECT_FALSE(a.offers[0].join);
    // No BuildId: no offer. An answer over plain http: no offer either.
    EXPECT_TRUE(readProfileAnswer("<NodeProfileResult><upgrade><URL>https://up/</URL></upgrade></NodeProfileResult>")
                    .offers.empty());
    a = readProfileAnswer("<NodeProfileResult><upgrade>" + offer + "</upgrade></NodeProfileResult>",
                          "http://svc/NodeProfile");
    EXPECT_TRUE(a.offers.empty());
    // The rate starts at 0 in ProfileAnswer, so 1.0 shows that the profile result still arrived
    // although the offer was dropped.
    EXPECT_DOUBLE_EQ(1.0, a.crash);
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

} // namespace ZV_UNIT_ID
