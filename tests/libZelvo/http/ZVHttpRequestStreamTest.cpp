/*
 * Drives ZVHttpRequestStream over local sockets against two kinds of server: a scripted one that
 * plays fixed answers and logs what it received, and nginx. The stream is created, used and freed
 * on the core thread through run, while the test thread waits; Events is the state they share,
 * filled under its mutex by PacketRec for requests and by StreamRec for the stream. A typical test
 * starts a server, queues requests, waits for outcomes and compares them, then drops the stream
 * before it reads the server's log. Cases meant for both servers are typed tests over
 * ScriptedPeers and NginxPeers.
 */
#include "ZVHttpRequestStream.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <functional>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "ZVCertDb.h"
#include "ZVDnsResolver.h"
#include "ZVHttpPacket.h"
#include "ZVHttpPacketListener.h"
#include "ZVHttpRequestStreamListener.h"
#include "ZVHttpTestPeers.h"
#include "ZVHttpTestServers.h"
#include "ZVNetCore.h"
#include "ZVProxySettings.h"
#include "ZVSockTestUtil.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

namespace {

// One callback of a request. ok alone does not tell why it failed: a 404 gives ok false with code
// ZV_OK, since the connection did its work, while a broken connection gives an error code.
// response may be null on a failure, and status and body are then 0 and empty.
struct Outcome {
    std::string name;
    bool ok;
    ZVResult code;
    uint32_t status;
    std::string body;
    boost::shared_ptr<ZVHttpPacket> response;
};

// What the stream and its packets reported, from the core thread.
class Events {
public:
    // pred runs with the mutex held, so it may read the plain fields but must not call anything
    // that locks the mutex again, such as note or the fixture's outcome.
    template <class Pred> bool waitUntil(Pred pred, unsigned int ms = 10000)
    {
        boost::mutex::scoped_lock lock(mutex);
        return zvtest::waitLocked(lock, cond, pred, ms);
    }
    bool waitOutcomes(size_t n) { return waitUntil([this, n] { return outcomes.size() >= n; }); }
    bool waitClosed() { return waitUntil([this] { return closes > 0; }); }
    // The change and the wake-up both happen under the lock, so a waiter cannot test its condition
    // just before the change and then sleep through the notification.
    template <class F> void note(F f)
    {
        boost::mutex::scoped_lock lock(mutex);
        f();
        cond.notify_all();
    }

    boost::mutex mutex;
    boost::condition_variable cond;
    std::vector<Outcome> outcomes;
    // Read by the test without the lock while the stream may still close.
    std::atomic<int> closes{0}, parseErrors{0}, redirectErrors{0};
    std::vector<std::string> redirects;
    std::atomic<uint64_t> bodyBytes{0};
    // Called on the core thread after each event is noted ("close",
    // "bytes", "ok:<name>", "failed:<name>"); a test's owner acts there.
    std::function<void(const std::string&)> hook;
    // Runs without the mutex, after note has let go of it, because a hook that leads back into
    // note would otherwise deadlock.
    void fire(const std::string& what)
    {
        if (hook)
            hook(what);
    }
};

class PacketRec : public ZVHttpPacketListener {
public:
    PacketRec(Events& e, const std::string& name) : m_events(e), m_name(name) {}
    void onFailure(ZVHttpPacket&, const boost::shared_ptr<ZVHttpPacket>& r, ZVResult code) override
    {
        m_events.note([&] {
            m_events.outcomes.push_back({m_name, false, code, r ? r->getResultCode() : 0, r ? r->body.str() : "", r});
        });
        m_events.fire("failed:" + m_name);
    }
    void onResponse(ZVHttpPacket&, const boost::shared_ptr<ZVHttpPacket>& r) override
    {
        m_events.note([&] { m_events.outcomes.push_back({m_name, true, ZV_OK, r->getResultCode(), r->body.str(), r}); });
        m_events.fire("ok:" + m_name);
    }

private:
    Events& m_events;
    std::string m_name;
};

class StreamRec : public ZVHttpRequestStreamListener {
public:
    explicit StreamRec(Events& e) : m_events(e) {}
    void onClose() override
    {
        m_events.note([this] { ++m_events.closes; });
        m_events.fire("close");
    }
    void onParseError() override { m_events.note([this] { ++m_events.parseErrors; }); }
    void onRedirectError() override { m_events.note([this] { ++m_events.redirectErrors; }); }
    void onProxyHttpError(uint32_t, ZVResult) override {}
    void onBodyBytes(uint32_t n) override
    {
        m_events.note([this, n] { m_events.bodyBytes += n; });
        m_events.fire("bytes");
    }
    void onRedirect(const std::string& url) override { m_events.note([&] { m_events.redirects.push_back(url); }); }

private:
    Events& m_events;
};

// Builds an answer whose Content-Length matches the body: a body of "one" announces 3. extra must
// be whole header lines, each with its own CR LF, because the empty line follows it directly.
std::string answer(unsigned status, const std::string& body, const std::string& extra = "")
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

std::string base(unsigned short port, const std::string& host = "127.0.0.2")
{
    return "http://" + host + ":" + std::to_string(port);
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

class ZVHttpRequestStreamTest : public ::testing::Test {
protected:
    // Also called by hand in tests that loop over cases and need a new core and stream for each.
    // The stream is built on the core thread, so the core has to exist first.
    void SetUp() override
    {
        core.reset(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
        ASSERT_TRUE(core);
        run([this] { stream.reset(new ZVHttpRequestStream(*core, resolver, boost::make_shared<StreamRec>(events))); });
    }
    // The stream goes first because it is freed on the core's thread. Tests that call this
    // themselves get a second call from gtest, which finds a null core and does nothing.
    void TearDown() override
    {
        dropStream();
        core.reset();
    }
    // Waits until f has run on the core thread, which is why callers can capture locals by
    // reference. A failed ASSERT in here returns from run alone; the calling test goes on.
    void run(const std::function<void()>& f) { ASSERT_EQ(ZV_OK, core->schedBlock(f, true)); }
    void dropStream()
    {
        if (core)
            run([this] { stream.reset(); });
    }
    ZVResult queue(const std::string& name, const std::string& url, const std::string& method = "GET",
                   const std::string& range = "")
    {
        ZVResult r = ZV_FAILURE;
        run([&] { r = queueHere(name, url, method, range); });
        return r;
    }
    // GETs queued in one go on the core thread: none of them can be answered
    // (or redirected) before the last is queued.
    ZVResult queueTogether(const std::vector<std::pair<std::string, std::string>>& namesAndUrls)
    {
        ZVResult r = ZV_OK;
        run([&] {
            for (const auto& n : namesAndUrls)
                if (r == ZV_OK)
                    r = queueHere(n.first, n.second, "GET", "");
        });
        return r;
    }
    // Core thread.
    ZVResult queueHere(const std::string& name, const std::string& url, const std::string& method,
                       const std::string& range)
    {
        boost::shared_ptr<ZVHttpPacket> p(new ZVHttpPacket(boost::make_shared<PacketRec>(events, name), false));
        p->setType(method);
        p->setUrl(url);
        if (!range.empty())
            p->setHeader("Range", range);
        return stream->queueRequest(p);
    }
    // Copies under the lock. An index past the end gives a zeroed Outcome, so a missing one shows
    // up as a failed comparison and not as a read outside the vector.
    Outcome outcome(size_t i)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return i < events.outcomes.size() ? events.outcomes[i] : Outcome();
    }

    // Declared first so that it outlives the stream.
    ZVDnsResolver resolver;
    boost::scoped_ptr<ZVNetCore> core;
    boost::shared_ptr<ZVHttpRequestStream> stream;
    // Declared last and so destroyed first, while the recorders hold plain references to it;
    // TearDown has to have freed the stream by then.
    Events events;
};

TEST_F(ZVHttpRequestStreamTest, SendsTwoThenOneAndTakesTwoAnswersFromOneSegment)
{
    zvtest::ScriptedServer server;
    zvtest::ServerScript script;
    // Shows that two requests may be unanswered at a time: a and b go out, the answer to a frees a
    // place for c, and then two answers come in one send and must be parsed apart.
    script.connection().expect(2).send(answer(200, "one")).expect(1).send(answer(200, "two") + answer(200, "three")).hold();
    ASSERT_TRUE(server.start(script));
    for (const char* p : {"a", "b", "c"})
        ASSERT_EQ(ZV_OK, queue(p, base(server.port()) + "/" + p));
    ASSERT_TRUE(events.waitOutcomes(3));
    const char* bodies[] = {"one", "two", "three"};
    const char* names[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(outcome(i).ok);
        EXPECT_EQ(names[i], outcome(i).name);
        EXPECT_EQ(bodies[i], outcome(i).body);
    }
    run([this] {
        EXPECT_EQ("127.0.0.2", stream->getNetAddr().address.to_string());
        EXPECT_GT(stream->getBytesReceived(), 0u);
    });
    dropStream();
    const std::string log = server.finishedLog();
    EXPECT_NE(std::string::npos, log.find("EXPECT conn=0 got=2 extra=0\n")) << log;
    EXPECT_NE(std::string::npos, log.find("EXPECT conn=0 got=1 extra=0\n")) << log;
    // The log writes | for each line end. Connection, Host and Keep-Alive were added by the
    // stream, and Host leaves out the port.
    EXPECT_NE(std::string::npos,
              log.find("REQ GET /a HTTP/1.1|Connection: Keep-Alive|Host: 127.0.0.2|Keep-Alive: 300||"))
        << log;
    // Dropping the stream does not count as a close for the owner: onClose stays silent.
    EXPECT_EQ(0, events.closes);
}

TEST_F(ZVHttpRequestStreamTest, ErrorStatusAndLowerCaseHeadersKeepTheConnectionGoing)
{
    zvtest::ScriptedServer server;
    zvtest::ServerScript script;
    // The 404 has a body that must be read to its end, because the next answer follows in the same
    // send. If the lower-case or the upper-case length were missed, abc or de would not be taken
    // as a body.
    script.connection()
        .expect(2)
        .send(answer(404, "nope") + "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc")
        .expect(1)
        .send("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nde")
        .hold();
    ASSERT_TRUE(server.start(script));
    for (const char* p : {"a", "b", "c"})
        ASSERT_EQ(ZV_OK, queue(p, base(server.port()) + "/" + p));
    ASSERT_TRUE(events.waitOutcomes(3));
    EXPECT_FALSE(outcome(0).ok);
    EXPECT_EQ(ZV_OK, outcome(0).code);
    EXPECT_EQ(404u, outcome(0).status);
    EXPECT_EQ("nope", outcome(0).body);
    EXPECT_TRUE(outcome(1).ok);
    EXPECT_EQ("abc", outcome(1).body);
    EXPECT_EQ("de", outcome(2).body);
    EXPECT_EQ(0, events.closes);
}

TEST_F(ZVHttpRequestStreamTest, ServerClosingMidBodyFailsEveryWaitingRequest)
{
    zvtest::ScriptedServer server;
    zvtest::ServerScript script;
    // 100 bytes are announced and 50 sent. The close therefore hits a in the middle of its body, b
    // sent but unanswered, and c still held back; the three fail with the same code and in queue
    // order.
    script.connection().expect(2).send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x')).close();
    ASSERT_TRUE(server.start(script));
    for (const char* p : {"a", "b", "c"})
        ASSERT_EQ(ZV_OK, queue(p, base(server.port()) + "/" + p));
    ASSERT_TRUE(events.waitOutcomes(3));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(outcome(i).ok);
        EXPECT_EQ(ZV_ERR_SOCKET_IS_CLOSED, outcome(i).code);
    }
    EXPECT_EQ("a", outcome(0).name);
    EXPECT_EQ("c", outcome(2).name);
    EXPECT_TRUE(events.waitClosed());
}

TEST_F(ZVHttpRequestStreamTest, RefusesLoopbackAndNonHttpUrls)
{
    // The ftp scheme is refused by queueRequest itself and leaves the stream usable, whereas the
    // loopback address below is accepted and fails later, through its listener and a close.
    EXPECT_EQ(ZV_FAILURE, queue("ftp", "ftp://127.0.0.2/x"));
    ASSERT_EQ(ZV_OK, queue("a", "http://127.0.0.1:9/x"));
    ASSERT_TRUE(events.waitOutcomes(1));
    EXPECT_FALSE(outcome(0).ok);
    EXPECT_EQ(ZV_FAILURE, outcome(0).code);
    EXPECT_TRUE(events.waitClosed());
}

TEST_F(ZVHttpRequestStreamTest, ProxySettingsWriteTheWholeUrlOverADirectConnection)
{
    zvtest::ScriptedServer server;
    zvtest::ServerScript script;
    script.connection().expect(1).send(answer(200, "ok")).hold();
    ASSERT_TRUE(server.start(script));
    // The .invalid domain is reserved and never resolves, so an answer proves that the stream
    // connected to the server itself; the settings change the form of the request, not its route.
    run([this] { stream->setProxySettings(ZVProxySettings("proxy.invalid", 3128, "user", "secret")); });
    const std::string url = base(server.port()) + "/p?q=1";
    ASSERT_EQ(ZV_OK, queue("a", url));
    ASSERT_TRUE(events.waitOutcomes(1));
    EXPECT_TRUE(outcome(0).ok);
    dropStream();
    const std::string log = server.finishedLog();
    EXPECT_NE(std::string::npos, log.find("REQ GET " + url + " HTTP/1.1|")) << log;
    EXPECT_NE(std::string::npos, log.find("|Proxy-Connection: Keep-Alive|")) << log;
    EXPECT_EQ(std::string::npos, log.find("secret")) << log;
}

TEST_F(ZVHttpRequestStreamTest, NginxServesRangesAndHeadOverOneConnection)
{
    zvtest::NginxServer nginx;
    ASSERT_TRUE(nginx.start());
    std::string content(300000, '\0');
    // The values change from byte to byte, so a range cut at the wrong offset compares unequal:
    // the first three are 0, 221 and 187.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 3);
    nginx.addFile("f.bin", content);
    ASSERT_EQ(ZV_OK, queue("r1", nginx.url("/f.bin"), "GET", "bytes=0-99"));
    ASSERT_EQ(ZV_OK, queue("head", nginx.url("/f.bin"), "HEAD"));
    // Both ends of a range count: 263143 - 1000 + 1 = 262144 bytes.
    ASSERT_EQ(ZV_OK, queue("r2", nginx.url("/f.bin"), "GET", "bytes=1000-263143"));
    ASSERT_EQ(ZV_OK, queue("all", nginx.url("/f.bin")));
    ASSERT_TRUE(events.waitOutcomes(4));
    EXPECT_EQ(206u, outcome(0).status);
    EXPECT_EQ(content.substr(0, 100), outcome(0).body);
    EXPECT_EQ(200u, outcome(1).status);
    EXPECT_EQ("", outcome(1).body);
    // The HEAD answer keeps the length of 300000 yet brings no body; waiting for one would swallow
    // the answers behind it.
    EXPECT_EQ(std::to_string(content.size()), outcome(1).response->getHeader("content-length"));
    EXPECT_EQ(206u, outcome(2).status);
    EXPECT_EQ(content.substr(1000, 262144), outcome(2).body);
    EXPECT_EQ("bytes 1000-263143/300000", outcome(2).response->getHeader("Content-Range"));
    EXPECT_EQ(content, outcome(3).body);
    EXPECT_EQ(0, events.closes);
    dropStream();
    // One connection carried them all, in order.
    const std::string log = nginx.accessLog(4);
    EXPECT_EQ(4u, count(log, "\n")) << log;
    // The log line starts with a name for the connection, then the request's place on it; the same
    // prefix with 1 to 4 proves a single connection and the order.
    const std::string conn = log.substr(0, log.find(' '));
    for (const char* line : {" 1 \"GET /f.bin", " 2 \"HEAD /f.bin", " 3 \"GET /f.bin", " 4 \"GET /f.bin"})
        EXPECT_NE(std::string::npos, log.find(conn + line)) << log;
}

// https to nginx with a certificate from the test's own CA: answered when the
// certificate names the address, refused when it names another host.
TEST_F(ZVHttpRequestStreamTest, HttpsToNginxChecksTheCertificateName)
{
    zvhttptest::TempDir pkiDir;
    zvhttptest::TestPki pki(pkiDir);
    ASSERT_TRUE(pki.ok && pki.makeCert("addr", "ca", "IP:127.0.0.2"));
    // Makes the test's CA the one the stream checks against. It is global state, so it is cleared
    // at the end for the tests that follow.
    g_certFileName = pki.cert("ca");
    struct Case {
        const char* cert;
        bool ok;
    };
    for (const Case c : {Case{"addr", true}, Case{"wrongname", false}}) {
        SCOPED_TRACE(c.cert);
        // The first case uses the stream gtest set up; the next has to rebuild it, since TearDown
        // below freed it.
        if (!stream)
            SetUp();
        zvtest::NginxServer nginx;
        nginx.certFile = pki.cert(c.cert);
        nginx.keyFile = pki.key(c.cert);
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
        nginx.addFile("f", "secret page");
        // Both in one go: a refused handshake closes the connection, and a
        // request queued after that would be refused at once instead.
        ASSERT_EQ(ZV_OK, queueTogether({{"one", nginx.url("/f")}, {"two", nginx.url("/f")}}));
        ASSERT_TRUE(events.waitOutcomes(2));
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.ok, outcome(i).ok);
            EXPECT_EQ(c.ok ? ZV_OK : ZV_CERT_FAILED, outcome(i).code);
            EXPECT_EQ(c.ok ? "secret page" : "", outcome(i).body);
        }
        dropStream();
        const std::string log = nginx.accessLog(c.ok ? 2 : 0);
        EXPECT_EQ(c.ok ? 2u : 0u, count(log, "\"GET /f HTTP/1.1\" 200")) << log;
        TearDown();
        events.outcomes.clear();
    }
    g_certFileName.clear();
}

namespace {

// Bytes that show a shifted or cut copy.
std::string patterned(size_t n)
{
    // Each step adds 131/32, a little over 4, so neighbours differ by 4 or 5: the bytes begin 0,
    // 4, 8, 12, and index 11 gives 45 where even steps of 4 would give 44.
    std::string out(n, '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(i * 131 >> 5);
    return out;
}

// The scripted server, which shows what arrived and when: the stream's
// cases against it and against nginx are the same cases.
struct ScriptedPeers {
    // /big gets a body of exactly `big`; /toobig announces one byte more.
    // Both requests come before the first answer.
    bool startLimit(const std::string& big)
    {
        zvtest::writeWholeFile(server.dir().file("big"), big);
        // The second answer is a head without a body, so the refusal has to come from the
        // announced length alone. The large body is sent from a file, not held in the script.
        zvtest::ServerScript script;
        script.connection()
            .expect(2)
            .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n")
            .sendFile(server.dir().file("big"), big.size())
            .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size() + 1) + "\r\n\r\n")
            .hold();
        return server.start(script);
    }
    std::string url(const std::string& path) const { return base(server.port()) + path; }
    void expectLimitLog()
    {
        const std::string log = server.finishedLog();
        EXPECT_NE(std::string::npos, log.find("EXPECT conn=0 got=2 extra=0\n")) << log;
    }
    // /a and /b answer `status` to `location` on 127.0.0.3, which answers
    // two GETs of /new?x=1.
    bool startRedirect(unsigned status, std::string* location)
    {
        // The target starts first because its port is part of the Location the other server sends.
        zvtest::ServerScript targetScript;
        targetScript.connection().expect(2).send(answer(200, "1") + answer(200, "2")).hold();
        if (!target.start(targetScript, "127.0.0.3"))
            return false;
        *location = base(target.port(), "127.0.0.3") + "/new?x=1";
        zvtest::ServerScript firstScript;
        // Two requests are read but one answer is sent. b is never answered here, so it can
        // complete only if the stream moves it to the new location along with a.
        firstScript.connection().expect(2).send(answer(status, "", "Location: " + *location + "\r\n")).hold();
        return server.start(firstScript);
    }
    std::string secondBody() const { return "2"; }
    void expectRedirectLog(const std::string& host)
    {
        const std::string log = target.finishedLog();
        EXPECT_EQ(2u, count(log, "REQ GET /new?x=1 HTTP/1.1|")) << log;
        EXPECT_EQ(2u, count(log, "|Host: " + host + "|")) << log;
    }
    // /start and /loop answer 302 to /loop, eleven times.
    bool startLoop()
    {
        // Eleven connections are scripted, each for a single request, so the stream has to connect
        // again after a redirect, even to the same server.
        zvtest::ServerScript script;
        for (int i = 0; i < 11; ++i)
            script.connection().expect(1).send(answer(302, "", "Location: /loop\r\n")).hold();
        return server.start(script);
    }
    void expectLoopLog()
    {
        const std::string log = server.finishedLog();
        EXPECT_EQ(11u, count(log, "EXPECT ")) << log;
        EXPECT_EQ(1u, count(log, "REQ GET /start HTTP/1.1|")) << log;
        EXPECT_EQ(10u, count(log, "REQ GET /loop HTTP/1.1|")) << log;
    }

    zvtest::ScriptedServer server, target;
};

// Has the same method names as ScriptedPeers, since the typed tests call them through TypeParam.
// nginx makes its own answers, so these methods set up files and configuration in place of
// scripts.
struct NginxPeers {
    bool startLimit(const std::string& big)
    {
        if (!server.start())
            return false;
        server.addFile("big", big);
        server.addFile("toobig", big + "!");
        return true;
    }
    std::string url(const std::string& path) const { return server.url(path); }
    // Both went out on one connection.
    void expectLimitLog()
    {
        const std::string log = server.accessLog(2);
        const std::string conn = log.substr(0, log.find(' '));
        EXPECT_NE(std::string::npos, log.find(conn + " 1 \"GET /big HTTP/1.1\" 200")) << log;
        EXPECT_NE(std::string::npos, log.find(conn + " 2 \"GET /toobig HTTP/1.1\" 200")) << log;
    }
    bool startRedirect(unsigned status, std::string* location)
    {
        target.address = "127.0.0.3";
        if (!target.start())
            return false;
        target.addFile("new", "moved");
        *location = target.url("/new?x=1");
        server.serverConfig = "    location ~ ^/[ab]$ { return " + std::to_string(status) + " " + *location + "; }\n";
        return server.start();
    }
    std::string secondBody() const { return "moved"; }
    void expectRedirectLog(const std::string& host)
    {
        // The logged line ends with the Host header received, which is where 301 and 302 differ
        // from 307.
        const std::string log = target.accessLog(2);
        EXPECT_EQ(2u, count(log, "\"GET /new?x=1 HTTP/1.1\" 200 " + host + "\n")) << log;
    }
    bool startLoop()
    {
        server.serverConfig = "    location = /start { return 302 /loop; }\n    location = /loop { return 302 /loop; }\n";
        return server.start();
    }
    void expectLoopLog()
    {
        const std::string log = server.accessLog(11);
        EXPECT_EQ(1u, count(log, "\"GET /start HTTP/1.1\" 302")) << log;
        EXPECT_EQ(10u, count(log, "\"GET /loop HTTP/1.1\" 302")) << log;
    }

    zvtest::NginxServer server, target;
};

// Runs each typed test once per peer type. The tests reach the fixture through this-> because
// their base class depends on the template parameter.
template <class Peers> class ZVHttpRequestStreamPeersTest : public ZVHttpRequestStreamTest {};
typedef ::testing::Types<ScriptedPeers, NginxPeers> StreamPeerTypes;

}  // namespace

TYPED_TEST_SUITE(ZVHttpRequestStreamPeersTest, StreamPeerTypes);

// Bodies on one connection: one of the largest length is taken whole, one a
// byte longer fails as a parse error and closes the stream.
TYPED_TEST(ZVHttpRequestStreamPeersTest, BodyAtTheLimitIsTakenAndOneBytePastItIsRefused)
{
    TypeParam peers;
    const std::string big = patterned(ZVHttpPacket::ZV_HTTP_PACKET_MAX_BODY);
    ASSERT_TRUE(peers.startLimit(big));
    ASSERT_EQ(ZV_OK, this->queue("big", peers.url("/big")));
    ASSERT_EQ(ZV_OK, this->queue("toobig", peers.url("/toobig")));
    ASSERT_TRUE(this->events.waitOutcomes(2));
    EXPECT_TRUE(this->outcome(0).ok);
    EXPECT_EQ(big.size(), this->outcome(0).response->body.length);
    // Compared with == inside EXPECT_TRUE, as EXPECT_EQ would print both huge strings on a
    // mismatch.
    EXPECT_TRUE(this->outcome(0).body == big);
    EXPECT_FALSE(this->outcome(1).ok);
    EXPECT_EQ(ZV_ERR_PARSING_CONTENT, this->outcome(1).code);
    EXPECT_TRUE(this->events.waitClosed());
    EXPECT_EQ(1, this->events.parseErrors);
    this->dropStream();
    peers.expectLimitLog();
}

// A redirect moves the waiting request with the first; 301 and 302 move
// the Host header to the new server, 307 keeps the one asked for. Both are
// queued before the first can be answered: one queued after the redirect
// was heard goes with its own URL, which is not the case here.
TYPED_TEST(ZVHttpRequestStreamPeersTest, RedirectMovesWaitingRequestsAndOnly301Or302MovesTheHost)
{
    struct Case {
        unsigned status;
        const char* host;
    };
    for (const Case c : {Case{301, "127.0.0.3"}, Case{302, "127.0.0.3"}, Case{307, "127.0.0.2"}}) {
        SCOPED_TRACE(c.status);
        if (!this->stream)
            this->SetUp();
        TypeParam peers;
        std::string location;
        ASSERT_TRUE(peers.startRedirect(c.status, &location));
        ASSERT_EQ(ZV_OK, this->queueTogether({{"a", peers.url("/a")}, {"b", peers.url("/b")}}));
        ASSERT_TRUE(this->events.waitOutcomes(2));
        EXPECT_TRUE(this->outcome(0).ok && this->outcome(1).ok);
        EXPECT_EQ("a", this->outcome(0).name);
        EXPECT_EQ(peers.secondBody(), this->outcome(1).body);
        EXPECT_EQ((std::vector<std::string>{location}), this->events.redirects);
        this->dropStream();
        peers.expectRedirectLog(c.host);
        this->TearDown();
        this->events.outcomes.clear();
        this->events.redirects.clear();
    }
}

// Ten redirects are followed; the eleventh fails the request.
TYPED_TEST(ZVHttpRequestStreamPeersTest, TheEleventhRedirectFailsTheRequests)
{
    TypeParam peers;
    ASSERT_TRUE(peers.startLoop());
    ASSERT_EQ(ZV_OK, this->queue("a", peers.url("/start")));
    ASSERT_TRUE(this->events.waitOutcomes(1));
    EXPECT_FALSE(this->outcome(0).ok);
    EXPECT_EQ(ZV_ERR_REDIRECTS, this->outcome(0).code);
    EXPECT_EQ(1, this->events.redirectErrors);
    // Answers 1 to 10 are followed and told; the eleventh gives ZV_ERR_REDIRECTS and one
    // onRedirectError in place of another onRedirect.
    EXPECT_EQ(10u, this->events.redirects.size());
    this->dropStream();
    peers.expectLoopLog();
}

// A close fails what waits, tells the owner once, and ends the stream: a
// request queued after it is refused, and nothing is told again.
TEST_F(ZVHttpRequestStreamTest, CloseTellsTheOwnerOnceAndEndsTheStream)
{
    zvtest::ScriptedServer server;
    zvtest::ServerScript script;
    script.connection().expect(1).send(answer(200, "one")).expect(1).close();
    ASSERT_TRUE(server.start(script));
    // Starts at a value the check does not expect, so the Idle below has to come from the stream;
    // open is preset the same way.
    ZVHttpRequestStream::State before = ZVHttpRequestStream::State::Closing;
    run([&] { before = stream->state(); });
    EXPECT_TRUE(before == ZVHttpRequestStream::State::Idle);
    ASSERT_EQ(ZV_OK, queue("a", base(server.port()) + "/a"));
    ASSERT_TRUE(events.waitOutcomes(1));
    ZVHttpRequestStream::State open = ZVHttpRequestStream::State::Idle;
    run([&] { open = stream->state(); });
    EXPECT_TRUE(open == ZVHttpRequestStream::State::Open);
    ASSERT_EQ(ZV_OK, queue("b", base(server.port()) + "/b"));
    ASSERT_TRUE(events.waitClosed());
    ASSERT_TRUE(events.waitOutcomes(2));
    EXPECT_FALSE(outcome(1).ok);
    EXPECT_EQ(ZV_ERR_SOCKET_IS_CLOSED, outcome(1).code);
    run([&] {
        EXPECT_TRUE(stream->state() == ZVHttpRequestStream::State::Closing);
        // Uses queueHere and not queue, as this already runs on the core thread. The refusal is
        // the return value; c gets no callback, which keeps the outcomes at 2.
        EXPECT_EQ(ZV_ERR_SOCKET_IS_CLOSED, queueHere("c", base(server.port()) + "/c", "GET", ""));
        // A second close, as a late channel event would ask, says nothing.
        stream->close(ZV_FAILURE);
    });
    // Read after an op posted behind anything the close could have posted.
    run([] {});
    EXPECT_EQ(1, events.closes.load());
    EXPECT_EQ(2u, events.outcomes.size());
}

// Whichever call the owner lets go of the stream in, the stream lives until
// that call has returned, tells the owner nothing more, and is freed after;
// requests failed together are each still told, as their owners may differ.
TEST_F(ZVHttpRequestStreamTest, OwnerReleasingInsideACallHearsNothingMore)
{
    struct Case {
        const char* name;
        std::string reply;   // to the two requests, then the server closes
        const char* at;      // the event whose call releases the stream
        size_t outcomes;     // packet outcomes told in all
        int after;           // events told after the release
    };
    // What is told depends on how far the call had got. At the first body bytes no request is
    // finished, so there are 0 outcomes. At a's own answer, b is dropped silently, so there is 1.
    // When the connection ends with 1 of 9 body bytes read, a and b are failed as a group:
    // releasing at a still tells b, giving 2 outcomes and 1 later event, but no close. Releasing
    // in the close comes after both.
    const Case cases[] = {
        {"body bytes", answer(200, "one") + answer(200, "two"), "bytes", 0, 0},
        {"first answer of two in one segment", answer(200, "one") + answer(200, "two"), "ok:a", 1, 0},
        {"error answer", answer(404, "no") + answer(200, "two"), "failed:a", 1, 0},
        {"first of the failed requests", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nx", "failed:a", 2, 1},
        {"the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nx", "close", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropStream();
        run([this] {
            events.outcomes.clear();
            events.closes = 0;
            stream.reset(new ZVHttpRequestStream(*core, resolver, boost::make_shared<StreamRec>(events)));
        });
        zvtest::ScriptedServer server;
        zvtest::ServerScript script;
        script.connection().expect(2).send(c.reply).close();
        ASSERT_TRUE(server.start(script));
        boost::weak_ptr<ZVHttpRequestStream> released;
        std::atomic<int> releases{0}, eventsAfter{0};
        std::atomic<bool> aliveInTheCall{false};
        const std::string at = c.at;
        // Set before the requests are queued and cleared after the stream is gone, since the core
        // thread reads it without a lock and it refers to locals of this loop. An event after the
        // release is counted; an earlier one that is not the chosen event is ignored.
        events.hook = [&](const std::string& what) {
            if (releases > 0) {
                ++eventsAfter;
                return;
            }
            if (what != at)
                return;
            // Taken before release, which takes the owner's pointer; the check after it shows that
            // something else still holds the stream during the call.
            released = stream;
            ZVHttpRequestStream::release(stream);
            ++releases;
            aliveInTheCall = !released.expired();
        };
        ASSERT_EQ(ZV_OK, queueTogether({{"a", base(server.port()) + "/a"}, {"b", base(server.port()) + "/b"}}));
        ASSERT_TRUE(zvtest::pollUntil([&] {
            bool gone = false;
            // Asked on the core thread, so the callback that released the stream has returned by
            // then. releases is tested first because an unset weak pointer also counts as expired.
            run([&] { gone = releases > 0 && released.expired(); });
            return gone;
        }, 10000));
        events.hook = nullptr;
        EXPECT_TRUE(aliveInTheCall);
        EXPECT_EQ(c.after, eventsAfter.load());
        {
            boost::mutex::scoped_lock lock(events.mutex);
            EXPECT_EQ(c.outcomes, events.outcomes.size());
        }
        // An owner that let go in another event must not hear of the close that follows it.
        EXPECT_EQ(std::string(c.at) == "close" ? 1 : 0, events.closes.load());
    }
}

}  // namespace ZV_UNIT_ID
