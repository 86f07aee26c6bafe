#include "ZVServerRoutes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "FlvCode.h"
#include "SwfObject.h"
#include "ZVHttpServer.h"
#include "ZVRtmpServer.h"
#include "ZVNamespaceTestSupport.h"
#include "ZVServerTestSupport.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

using namespace zvservertest;

namespace {

const char NOT_HANDLED[] = "ZVHttpServer::handleReq request was not handled";
const char BAD_STREAM[] = "ZVHttpStreamOut: bad request";

// The policy files as plug-ins have always received them from a server that
// lets every site in: the layout the domains are put into.
const char OPEN_CROSS_DOMAIN[] =
    "<cross-domain-policy>\n"
    "\t<allow-access-from domain=\"*\" to-ports=\"*\" />\n"
    "</cross-domain-policy>\n";
const char OPEN_CLIENT_ACCESS[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<access-policy>\n"
    "\t<cross-domain-access>\n"
    "\t\t<policy>\n"
    "\t\t\t<allow-from http-request-headers=\"*\">\n"
    "\t\t\t\t<domain uri=\"*\"/>\n"
    "\t\t\t</allow-from>\n"
    "\t\t\t<grant-to>\n"
    "\t\t\t\t<resource path=\"/\" include-subpaths=\"true\"/>\n"
    "\t\t\t</grant-to>\n"
    "\t\t</policy>\n"
    "\t</cross-domain-access>\n"
    "</access-policy>\n";

std::string without(const std::string& text, const std::string& line)
{
    std::string out = text;
    const std::string::size_type at = out.find(line);
    if (at != std::string::npos)
        out.erase(at, line.size());
    return out;
}

struct RouteCase {
    const char* path;
    int status;
    const char* type;
    // The body equals this, or (when it starts with "~") contains the rest.
    std::string body;
};

void expectRoute(const RouteCase& c, const CurlReply& got)
{
    SCOPED_TRACE(c.path);
    EXPECT_EQ(0, got.exit);
    EXPECT_EQ(c.status, got.status);
    EXPECT_EQ(c.type, got.type);
    if (!c.body.empty() && c.body[0] == '~')
        EXPECT_NE(std::string::npos, got.body.find(c.body.substr(1))) << got.body.substr(0, 400);
    else
        EXPECT_EQ(c.body, got.body);
}

}  // namespace

// Every route, and the prefix and exact-match rules that pick one, as curl
// sees them. Without a REST handler nothing claims the REST paths or a
// stream that names a package: they end in the HTTP server's own 404.
TEST(ZVServerRoutesTest, EveryRouteAsCurlSeesIt)
{
    LocalServer s;
    const std::vector<char> swf = GetFlvPlayer();
    const std::vector<char> js = GetSwfObject();
    const std::string denyCross = without(OPEN_CROSS_DOMAIN, "\t<allow-access-from domain=\"*\" to-ports=\"*\" />\n");
    const std::string denyClient = without(OPEN_CLIENT_ACCESS, "\t\t\t\t<domain uri=\"*\"/>\n");
    const RouteCase cases[] = {
        {"/", 200, "text/html", "~<title>Zelvo goodies</title>"},
        {"/data", 200, "application/json", "~\"version\": \"2.5.1.4\""},
        {"/data?x=1", 200, "application/json", "~\"torrents\": ["},
        {"/data/", 404, "text/plain", NOT_HANDLED},
        {"/embed/quicktime/", 200, "text/html", "~SRC=\"/stream/?mimeType=video/quicktime\""},
        {"/embed/quicktime/ab/c.mov", 200, "text/html", "~VALUE=\"/stream/ab/c.mov?mimeType=video/quicktime\""},
        {"/stream", 404, "text/plain", BAD_STREAM},
        {"/streams", 404, "text/plain", BAD_STREAM},
        {"/stream?live=&packageUrl=", 404, "text/plain", BAD_STREAM},
        {"/stream?packageUrl=http%3A%2F%2Fa%2Fb.zelvo", 404, "text/plain", NOT_HANDLED},
        {"/stream/x?live=1", 404, "text/plain", NOT_HANDLED},
        {"/flvPseudoStream?file=x&pos=0", 404, "text/plain", BAD_STREAM},
        {"/embed/flv/abc", 200, "text/html", "~\"http://localhost:" + std::to_string(s.localPort) +
                                                 "/stream/abc/foo.flv\""},
        {"/embed/swfobject.js", 200, "text/javascript", std::string(js.begin(), js.end())},
        {"/embed/swfobject.js.map", 404, "text/plain", NOT_HANDLED},
        {"/embed/flvplayer.swf", 200, "application/x-shockwave-flash", std::string(swf.begin(), swf.end())},
        {"/nosp", 403, "text/plain", "denied"},
        {"/nosp/", 404, "text/plain", NOT_HANDLED},
        {"/crossdomain.xml", 200, "text/xml", denyCross},
        {"/crossdomain.xml.bak", 200, "text/xml", denyCross},
        {"/crossdomain.xm", 404, "text/plain", NOT_HANDLED},
        {"/clientaccesspolicy.xml", 200, "text/xml", denyClient},
        {"/rest/version", 404, "text/plain", NOT_HANDLED},
        {"/downloadStream", 404, "text/plain", NOT_HANDLED},
        {"/package", 404, "text/plain", NOT_HANDLED},
        {"/nothing", 404, "text/plain", NOT_HANDLED},
    };
    // Each unclaimed request waits out its retries: they run side by side.
    std::vector<CurlReply> got(sizeof(cases) / sizeof(cases[0]));
    std::vector<std::thread> clients;
    for (size_t i = 0; i < got.size(); ++i)
        clients.emplace_back([&, i] { got[i] = s.get(cases[i].path); });
    for (std::thread& t : clients)
        t.join();
    for (size_t i = 0; i < got.size(); ++i)
        expectRoute(cases[i], got[i]);
    EXPECT_EQ(0, s.noSp->count.load());
}

// A path no route serves is answered at once: only the REST paths, which the
// application's handler may still come to take, wait out the retries. With
// a retry delay of a minute the 404 can only come from the first offer.
TEST(ZVServerRoutesTest, UnknownRoutesAreAnsweredAtOnce)
{
    LocalServer s(60000);
    for (const char* path : {"/nothing", "/stream/x?live=1", "/data/"}) {
        const CurlReply got = s.get(path);
        EXPECT_EQ(404, got.status) << path;
        EXPECT_EQ(NOT_HANDLED, got.body) << path;
    }
}

// The policy files grant exactly the configured sites, in the layout plug-ins
// know; a setting of "*" gives the open files byte for byte, and a domain
// with markup in it cannot break out of its attribute.
TEST(ZVServerRoutesTest, PolicyFilesGrantTheConfiguredDomains)
{
    LocalServer s;
    s.run([&s] { s.server->setPolicyDomains(std::vector<std::string>(1, "*")); });
    const CurlReply cross = s.get("/crossdomain.xml");
    const CurlReply client = s.get("/clientaccesspolicy.xml");
    EXPECT_EQ(OPEN_CROSS_DOMAIN, cross.body);
    EXPECT_EQ(92u, cross.body.size());
    EXPECT_EQ(OPEN_CLIENT_ACCESS, client.body);
    EXPECT_EQ(300u, client.body.size());

    s.run([&s] { s.server->setPolicyDomains({"www.zelvo.example", "x\" /><allow-access-from domain=\"*"}); });
    const std::string two = s.get("/crossdomain.xml").body;
    EXPECT_NE(std::string::npos, two.find("\t<allow-access-from domain=\"www.zelvo.example\" to-ports=\"*\" />\n"));
    EXPECT_EQ(std::string::npos, two.find("domain=\"*\"")) << two;
    const std::string twoClient = s.get("/clientaccesspolicy.xml").body;
    EXPECT_NE(std::string::npos, twoClient.find("\t\t\t\t<domain uri=\"www.zelvo.example\"/>\n"));
    for (const std::string& doc : {two, twoClient}) {
        const zvtest::CommandResult lint = zvtest::runCommand("xmllint --xpath 'count(//@domain|//@uri)' -", doc);
        EXPECT_EQ(0, lint.exitCode) << "xmllint must be installed; " << doc;
        EXPECT_EQ("2", lint.out.substr(0, lint.out.find_last_not_of("\n") + 1)) << doc;
    }
}

// What the embedding pages are given goes into attribute values and script
// strings percent-encoded, whatever the path holds.
TEST(ZVServerRoutesTest, EmbeddingPagesEncodeThePath)
{
    LocalServer s;
    const std::string hostile = "%22%3E%3Cscript%3Ealert(1)%3C/script%3E%27%20x";
    for (const std::string prefix : {"/embed/flv/", "/embed/quicktime/"}) {
        SCOPED_TRACE(prefix);
        const CurlReply page = s.get(prefix + hostile);
        ASSERT_EQ(200, page.status);
        EXPECT_EQ(std::string::npos, page.body.find("<script>alert")) << page.body;
        EXPECT_EQ(std::string::npos, page.body.find("'")) << page.body;
        EXPECT_NE(std::string::npos, page.body.find("%22%3E%3Cscript%3Ealert%281%29%3C/script%3E%27%20x"))
            << page.body;
    }
    EXPECT_EQ("a/b-c._~%00%FF%25", ZVServer_encodePathPart(std::string("a/b-c._~\0\xff%", 11)));
}

// The REST paths reach the registered handler with their decoded path and
// parameters; the answer, given later from another thread by request id,
// reaches the waiting client. A handler registered again replaces the first,
// and each request still reaches one handler once.
TEST(ZVServerRoutesTest, RestPathsReachTheHandlerAndItsLaterAnswer)
{
    LocalServer s;
    boost::shared_ptr<RecordingRest> first(new RecordingRest());
    s.server->registerRestHandler(first);  // from this thread: posted to the core

    struct PrefixCase {
        const char* path;
        bool claimed;
        const char* seenPath;
    };
    const PrefixCase cases[] = {
        {"/rest/version?format=json", true, "/rest/version"},
        {"/rest/", true, "/rest/"},
        {"/rest", false, ""},
        {"/downloadStream", true, "/downloadStream"},
        {"/downloadStreamX/1", true, "/downloadStreamX/1"},
        {"/package?x=%41", true, "/package"},
        {"/packag", false, ""},
        {"/stream?packageUrl=http%3A%2F%2Fh%2Fp.zelvo", true, "/stream"},
        {"/stream?live=1&key=k", true, "/stream"},
    };
    size_t calls = 0;
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.path);
        CurlReply got;
        std::thread client([&] { got = s.get(c.path); });
        if (c.claimed) {
            RestCall call;
            ASSERT_TRUE(first->waitFor(++calls, &call));
            EXPECT_EQ(c.seenPath, call.path);
            std::thread answer([&] {
                s.server->sendHttpResponse(call.id, 200, "text/xml", ZVUtil_makeVector("<a/>"));
            });
            answer.join();
        }
        client.join();
        EXPECT_EQ(c.claimed ? 200 : 404, got.status);
        EXPECT_EQ(c.claimed ? "<a/>" : NOT_HANDLED, got.body);
    }
    RestCall call;
    ASSERT_TRUE(first->waitFor(1, &call));
    EXPECT_EQ("json", call.params["format"]);
    ASSERT_TRUE(first->waitFor(5, &call));
    EXPECT_EQ("A", call.params["x"]);
    ASSERT_TRUE(first->waitFor(6, &call));
    EXPECT_EQ("http://h/p.zelvo", call.params["packageUrl"]);

    boost::shared_ptr<RecordingRest> second(new RecordingRest());
    s.server->registerRestHandler(second);
    CurlReply got;
    std::thread client([&] { got = s.get("/rest/again"); });
    ASSERT_TRUE(second->waitFor(1, &call));
    s.server->sendHttpResponse(call.id, 200, "text/plain", ZVUtil_makeVector("ok"));
    client.join();
    EXPECT_EQ("ok", got.body);
    EXPECT_EQ(calls, first->count());
    EXPECT_EQ(1u, second->count());
}

// "/nosp" changes engine state only for a caller with the REST API's
// validated net token; each such request notifies again.
TEST(ZVServerRoutesTest, NoSpNeedsTheValidatedNetToken)
{
    LocalServer s;
    EXPECT_EQ(403, s.get("/nosp?netToken=good-token").status);  // no handler knows tokens yet
    s.server->registerRestHandler(boost::shared_ptr<RecordingRest>(new RecordingRest()));
    const CurlReply bad = s.get("/nosp?netToken=guess");
    EXPECT_EQ(403, bad.status);
    EXPECT_EQ("denied", bad.body);
    bool on = true;
    s.run([&] { on = s.server->getNoSp(); });
    EXPECT_FALSE(on);
    EXPECT_EQ(0, s.noSp->count.load());
    for (int i = 1; i <= 2; ++i) {
        const CurlReply ok = s.get("/nosp?netToken=good-token");
        EXPECT_EQ(200, ok.status);
        EXPECT_EQ("text/html", ok.type);
        EXPECT_EQ("<html><body>NoSp flag turned on</body></html>", ok.body);
        EXPECT_TRUE(zvtest::pollUntil([&] { return s.noSp->count.load() == i; }));
    }
    s.run([&] { on = s.server->getNoSp(); });
    EXPECT_TRUE(on);
    EXPECT_NE(std::string::npos, s.get("/data").body.find("\"noSp\": true"));
}

// The REST handler hears which site's page sent a request: the host of its
// Origin, else of its Referer, lower case and without port or user; a page
// that sends neither is "null".
TEST(ZVServerRoutesTest, RestHandlerHearsThePagesHost)
{
    LocalServer s;
    boost::shared_ptr<RecordingRest> rest(new RecordingRest());
    // Set before the handler reaches the core thread, which then reads it.
    rest->onCall = [&s](const RestCall& c) { s.server->sendHttpResponse(c.id, 200, "text/plain", std::vector<char>()); };
    s.server->registerRestHandler(rest);
    const struct {
        const char* args;
        const char* host;
    } rows[] = {
        {"", ""},
        {"-H 'Origin: https://Www.Zelvo.Example:8443'", "www.zelvo.example"},
        {"-H 'Referer: http://u:p@evil.example/a/b?c' ", "evil.example"},
        {"-H 'Origin: https://a.example' -H 'Referer: http://b.example/'", "a.example"},
        {"-H 'Origin: null'", "null"},
        {"-H 'Origin: garbage'", ""},
        // A page that withholds Origin and Referer is still a page, of no
        // site we know; the user's own navigation is none.
        {"-H 'Sec-Fetch-Site: cross-site'", "null"},
        {"-H 'sec-fetch-site: same-origin'", "null"},
        {"-H 'Sec-Fetch-Site: none'", ""},
        {"-H 'Sec-Fetch-Site: cross-site' -H 'Referer: http://zelvo.example/'", "zelvo.example"},
    };
    size_t n = 0;
    for (const auto& r : rows) {
        CurlReply got = s.get("/rest/version", r.args);
        EXPECT_EQ(200, got.status) << r.args;
        RestCall call;
        ASSERT_TRUE(rest->waitFor(++n, &call));
        EXPECT_EQ(r.host, call.pageHost) << r.args;
    }
}

// A proxied stream has no relay: the player hears 502 at once and the
// connection closes, rather than an open connection that never brings data.
TEST(ZVServerRoutesTest, ProxiedStreamAnswers502AtOnce)
{
    LocalServer s;
    boost::shared_ptr<RecordingRest> rest(new RecordingRest());
    s.server->registerRestHandler(rest);
    CurlReply got;
    std::thread client([&] { got = s.get("/stream?packageUrl=http%3A%2F%2Fh%2Fp.zelvo", "--max-time 10"); });
    RestCall call;
    ASSERT_TRUE(rest->waitFor(1, &call));
    s.server->proxyHttpStream(call.id, "http://127.0.0.1:1/media.flv");
    client.join();
    EXPECT_EQ(0, got.exit);
    EXPECT_EQ(502, got.status);
}

// An RTMP viewer whose connect names a package: with a REST handler the
// application gets the URL and its answer reaches the viewer; without one
// the viewer is refused at once instead of waiting for ever.
TEST(ZVServerRoutesTest, RtmpPackageUrlIsAnsweredEitherWay)
{
    for (bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "with a REST handler" : "without a REST handler");
        LocalServer s;
        boost::shared_ptr<RecordingRest> rest(new RecordingRest());
        if (withHandler) {
            rest->onCall = [&s](const RestCall& c) { s.server->sendRtmpResponse(c.id, ZV_FAILURE, ZVTorrentHash()); };
            s.server->registerRestHandler(rest);
        }
        ASSERT_NE(nullptr, s.server->getRtmpServer());
        const std::string base = "rtmp://127.0.0.1:" + std::to_string(s.localPort) + "/app";
        const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
        const zvtest::CommandResult dump = zvtest::runCommand(
            "timeout 20 rtmpdump -r '" + base + "/clip' -t '" + base +
            "?mimeType=video/x-flv&packageUrl=http%3A%2F%2Fh%2Fp.zelvo' -o /dev/null 2>&1; echo exit=$?");
        const long ms = (boost::posix_time::microsec_clock::universal_time() - start).total_milliseconds();
        EXPECT_EQ(std::string::npos, dump.out.find("exit=124")) << dump.out;  // not the time-out
        EXPECT_EQ(std::string::npos, dump.out.find("exit=127")) << "rtmpdump must be installed";
        EXPECT_EQ(std::string::npos, dump.out.find("exit=0")) << dump.out;
        EXPECT_LT(ms, 15000);
        size_t pending = 1;
        s.run([&] { pending = s.server->getRtmpServer()->pendingRequestCount(); });
        EXPECT_EQ(0u, pending);
        if (withHandler) {
            RestCall call;
            ASSERT_TRUE(rest->waitFor(1, &call));
            EXPECT_TRUE(call.rtmp);
            EXPECT_EQ("http://h/p.zelvo", call.params["packageUrl"]);
        }
    }
}

// A busy loopback port leaves the engine without a local server: no route,
// nothing served, every answer dropped, and the swarm side unharmed.
TEST(ZVServerRoutesTest, BusyLocalPortLeavesNoLocalServer)
{
    LocalServer first;
    ZVNetCore* core = &first.core();
    ZVTransferRegistry registry;
    boost::scoped_ptr<ZVServer> second;
    const uint16_t corePort = zvtest::freePort(ZVServer::SWARM_PORT_SPAN);
    first.run([&] {
        second.reset(new ZVServer(*core, registry, corePort, first.localPort, nullptr, nullptr, std::vector<char>(20, 'q'),
                                  nullptr, boost::shared_ptr<ZVServerListener>(),
                                  boost::asio::ip::make_address("127.0.0.1")));
    });
    EXPECT_EQ(nullptr, second->getHttpServer());
    EXPECT_EQ(nullptr, second->getRtmpServer());
    EXPECT_NE(0, second->getSwarmPort());
    second->registerRestHandler(boost::shared_ptr<RecordingRest>(new RecordingRest()));
    first.run([&] {
        second->sendHttpResponse(1, 200, "text/plain", std::vector<char>());
        second->proxyHttpStream(1, "http://x/");
        EXPECT_FALSE(second->hasStreams(nullptr));
        EXPECT_FALSE(second->getRestHandler());
        second.reset();
    });
    EXPECT_EQ(200, first.get("/data").status);
}

// An engine told no local port serves on the one the application's pages
// and players name. Other engines on this machine take that port whenever
// it is free, so the test runs where none can: in a namespace of its own.
TEST(ZVServerRoutesTest, NoLocalPortServesOn60513)
{
    zvtest::OwnNetNamespace own;
    ASSERT_TRUE(own.ok) << "a network namespace of its own needs CAP_SYS_ADMIN and ip";
    {
        LocalServer first;
        ZVNetCore* core = &first.core();
        ZVTransferRegistry registry;
        boost::scoped_ptr<ZVServer> server;
        const uint16_t corePort = zvtest::freePort(ZVServer::SWARM_PORT_SPAN);
        first.run([&] {
            server.reset(new ZVServer(*core, registry, corePort, 0, nullptr, nullptr, std::vector<char>(20, 'q'), nullptr,
                                      boost::shared_ptr<ZVServerListener>(),
                                      boost::asio::ip::make_address("127.0.0.1")));
        });
        EXPECT_EQ(60513, server->getLocalPort());
        EXPECT_NE(nullptr, server->getHttpServer()) << "60513 is free in a namespace of its own";
        const CurlReply data = curlGet(60513, "/data");
        EXPECT_EQ(200, data.status);
        EXPECT_EQ("application/json", data.type);
        first.run([&] { server.reset(); });
    }
}

}  // namespace ZV_UNIT_ID
