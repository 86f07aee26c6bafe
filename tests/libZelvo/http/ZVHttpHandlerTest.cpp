/*
 * Drives the callback HTTP client against local peers and checks the bytes it sends, the outcome
 * it reports, its TLS and proxy behaviour and the shortened form of a URL meant for logs. The
 * fixture creates and starts the client on a core thread, while the test thread typically waits
 * for onClose on a recorder that the listener calls fill under a mutex, and then reads the
 * recorder. The last test uses another listener, one that releases the client from inside a call,
 * and polls until the client is freed.
 */
#include <gtest/gtest.h>

#include "ZVHttpHandler.h"

#include <atomic>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVByteRange.h"
#include "ZVCertDb.h"
#include "ZVHttpHandlerListener.h"
#include "ZVHttpResponseHeader.h"
#include "ZVHttpTestPeers.h"
#include "ZVNetCore.h"
#include "ZVProxySettings.h"
#include "ZVSockTestUtil.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

using namespace zvhttptest;
using zvtest::CoreHolder;

namespace {

// Records what the client tells its owner (core thread) for the test thread.
class HttpRec : public ZVHttpHandlerListener {
public:
    void onConnect() override { note([&] { ++connects; }); }
    void onInvalidResponse() override { note([&] { ++invalidResponses; }); }
    // With consumeAll off, *consumed is left as the client passed it, which tells the client that
    // nothing was taken; the bytes must then come back in a later offer or in onClose.
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override
    {
        note([&] {
            ++offers;
            largestOffer = std::max<size_t>(largestOffer, data.length);
            if (consumeAll) {
                content.append(data.data, data.length);
                *consumed = data.length;
            }
        });
        return ZV_OK;
    }
    void onClose(const ZVByteRange& r, ZVResult result, const std::string& text) override
    {
        note([&] {
            ++closes;
            rest = r.toStr();
            closeResult = result;
            closeText = text;
        });
    }
    void onInvalidRequest(uint32_t status) override { note([&] { invalidStatus = status; }); }
    void onRedirectError() override { note([&] { ++redirectErrors; }); }
    void onProxyHttpError(uint32_t status, ZVResult code) override
    {
        note([&] {
            proxyStatus = status;
            proxyCode = code;
        });
    }
    void onHeader(const std::string& name, const std::string& value) override
    {
        note([&] { headers.push_back(name + ": " + value); });
    }
    void actualContentLength(uint32_t n) override { note([&] { actualLength = n; }); }

    // Every listener call changes the record through here, so a waiter that wakes up sees the
    // whole change of that call and not half of it.
    template <class F> void note(F f)
    {
        boost::mutex::scoped_lock lock(mutex);
        f();
        cond.notify_all();
    }
    // The predicate is tested under the lock, so a close that came before this wait is not missed.
    // Returns false when the time runs out.
    bool waitClosed(unsigned int timeoutMs = 10000)
    {
        boost::mutex::scoped_lock lock(mutex);
        return zvtest::waitLocked(lock, cond, [&] { return closes > 0; }, timeoutMs);
    }

    boost::mutex mutex;
    boost::condition_variable cond;
    bool consumeAll = true;
    int connects = 0, invalidResponses = 0, offers = 0, closes = 0, redirectErrors = 0;
    size_t largestOffer = 0;
    std::string content, rest, closeText;
    ZVResult closeResult = static_cast<ZVResult>(0);
    // actualLength starts at the largest value so that a missing report is noticed: the gzip test
    // wants a number below the decoded size, and 0xFFFFFFFF fails that.
    uint32_t invalidStatus = 0, proxyStatus = 0, actualLength = 0xFFFFFFFFu;
    ZVResult proxyCode = static_cast<ZVResult>(0);
    std::vector<std::string> headers;
};

struct HttpFixture : public ::testing::Test {
    // The order of the members matters here: pki is built in dir, and peer needs both. The CA file
    // name is a global that the client's TLS set-up depends on, so each test sets it anew and the
    // destructor clears it.
    HttpFixture() : pki(dir), core(true), peer(dir, pki) { g_certFileName = pki.cert("ca"); }
    ~HttpFixture() override
    {
        // The client belongs to the core thread and has to go there, while the core still runs;
        // the destructors of the members would come too late and on the test thread.
        core.run([&] { handler.reset(); });
        g_certFileName.clear();
    }

    // Starts a GET on a fresh client; `setup` may change its settings first.
    ZVResult get(const std::string& url, const boost::function<void(ZVHttpHandler&)>& setup = boost::function<void(ZVHttpHandler&)>())
    {
        // A new recorder for each GET keeps the counts and text of an earlier request out of the
        // next one's checks.
        rec = boost::make_shared<HttpRec>();
        ZVResult r = ZV_OK;
        // The result is read right after this block, which relies on run() returning once the
        // lambda is done.
        core.run([&] {
            handler.reset(new ZVHttpHandler(*core.core, rec, 0));
            if (setup)
                setup(*handler);
            r = handler->doGet(url);
        });
        return r;
    }
    // The request head the echo path sent back.
    std::string echoed() { return rec->content; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(peer.port); }

    TempDir dir;
    TestPki pki;
    CoreHolder core;
    PyPeer peer;
    boost::shared_ptr<ZVHttpHandler> handler;
    boost::shared_ptr<HttpRec> rec;
};

// The fixed lines of every request head in this test; they follow Host and, where there is one,
// Authorization.
const std::string UA = "User-agent: Mozilla/4.0 (Macintosh; U) Zelvo/2.5.1.4\r\nPragma: no-cache\r\n";

} // namespace

typedef HttpFixture ZVHttpHandlerTest;

TEST_F(ZVHttpHandlerTest, RequestBytesAsSent)
{
    ASSERT_NE(0, peer.port);
    const std::string base = "http://user:pw@" + hostPort();
    ASSERT_EQ(ZV_OK, get(base + "/echo?x=1"));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(ZV_OK, rec->closeResult);
    EXPECT_EQ("GET /echo?x=1 HTTP/1.0\r\nAccept-Encoding: gzip\r\nHost: " + hostPort() +
                  "\r\nAuthorization: Basic dXNlcjpwdw==\r\n" + UA + "\r\n",
              echoed());
    EXPECT_EQ(1, rec->connects);
    // The recorder consumed the body as it was offered, so nothing is left over for onClose.
    EXPECT_EQ("", rec->rest);

    // No password: no authorization line; no gzip; a query that replaces the URL's.
    rec = boost::make_shared<HttpRec>();
    core.run([&] {
        handler.reset(new ZVHttpHandler(*core.core, rec, 0));
        handler->setUseGzip(false);
        EXPECT_EQ(ZV_OK, handler->doGet("http://user@" + hostPort() + "/echo?old", "new=2"));
    });
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ("GET /echo?new=2 HTTP/1.0\r\nHost: " + hostPort() + "\r\n" + UA + "\r\n", echoed());

    // A multipart POST with extra headers and its body.
    rec = boost::make_shared<HttpRec>();
    core.run([&] {
        handler.reset(new ZVHttpHandler(*core.core, rec, 0));
        EXPECT_EQ(ZV_OK, handler->doPostWithHeaders("http://" + hostPort() + "/echo", ZVByteRange(std::string("abc")),
                                                    "BOUND", "X-Extra: 1\r\n"));
    });
    ASSERT_TRUE(rec->waitClosed());
    // The boundary shows up in the Content-Type line alone: the body goes out as the three bytes
    // given, so a caller has to put the multipart framing into the body itself.
    EXPECT_EQ("POST /echo HTTP/1.0\r\nAccept-Encoding: gzip\r\nHost: " + hostPort() + "\r\n" + UA +
                  "Content-Type: multipart/form-data; boundary=BOUND\r\nX-Extra: 1\r\nContent-Length: 3\r\n\r\nabc",
              echoed());

    // With proxy settings plain http still goes straight to the server, with
    // the absolute form of the target; the owner extends the target itself.
    rec = boost::make_shared<HttpRec>();
    core.run([&] {
        handler.reset(new ZVHttpHandler(*core.core, rec, 0));
        // The .invalid domain is reserved and does not resolve, so an answer can come only if the
        // client went to the server directly. The proxy's user and password must not appear in the
        // head either.
        const ZVProxySettings proxy("proxy.invalid", 3128, "pu", "pp");
        handler->setProxySettings(&proxy);
        EXPECT_EQ(ZV_OK, handler->initDoGet("http://" + hostPort() + "/echo"));
        char extra[] = "X-Mine: yes\r\n";
        // The 5 is the length of "/more": appended to the target of initDoGet it makes /echo/more.
        // The extra lines carry their own line end and come last, just before the blank line.
        EXPECT_EQ(ZV_OK, handler->flushDoGetn("/more", 5, extra));
    });
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ("GET http://" + hostPort() + "/echo/more HTTP/1.0\r\nAccept-Encoding: gzip\r\nHost: " + hostPort() +
                  "\r\n" + UA + "X-Mine: yes\r\n\r\n",
              echoed());
}

TEST_F(ZVHttpHandlerTest, BadUrlsAndSecondStart)
{
    const char* urls[] = {"http://a/b", "ftp://example.com/x", "http:///x", "", "https://"};
    // These URLs are refused by the return value of doGet; the one-letter host in the first is
    // refused as well, though its form is otherwise ordinary.
    for (const char* u : urls) {
        SCOPED_TRACE(u);
        EXPECT_EQ(ZV_ERR_INVALID_URL, get(u));
    }
    ASSERT_EQ(ZV_OK, get(peer.url("/hang")));
    // The first request is still open on /hang. The second start is turned down by its return
    // value alone and must not end the first, hence no onClose below.
    core.run([&] { EXPECT_EQ(ZV_ERR_ALREADY_CONNECTED, handler->doGet(peer.url("/echo"))); });
    EXPECT_EQ(0, rec->closes);
}

TEST_F(ZVHttpHandlerTest, AnswersAndTheirOutcome)
{
    ASSERT_NE(0, peer.port);
    struct Case {
        const char* path;
        ZVResult close;
        const char* content;
        int invalid;
        uint32_t status;
        int redirectErrors;
    };
    // The redirect limit lies between the first two rows: the chain to 9 is followed to its body,
    // the one to 10 ends with ZV_ERR_REDIRECTS. A 404 still delivers its body and closes with
    // ZV_OK, so an owner learns of it only through onInvalidRequest. In /short the ten bytes that
    // arrived have already been handed over when the close reports the failure, so content alone
    // does not prove a complete body.
    const Case cases[] = {
        {"/redir/0/9", ZV_OK, "final after 9", 0, 0, 0},
        {"/redir/0/10", ZV_ERR_REDIRECTS, "", 0, 0, 1},
        {"/notfound", ZV_OK, "nothing here", 0, 404, 0},
        {"/loc200", ZV_OK, "stay", 0, 0, 0},
        {"/short", ZV_FAILURE, "0123456789", 0, 0, 0},
        {"/nolength", ZV_OK, "until the close", 0, 0, 0},
        {"/splithead", ZV_OK, "split body", 0, 0, 0},
        {"/garbage", ZV_FAILURE, "", 1, 0, 0},
        {"/relative", ZV_FAILURE, "", 1, 0, 0},
        {"/badgzip", ZV_FAILURE, "", 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(ZV_OK, get(peer.url(c.path)));
        ASSERT_TRUE(rec->waitClosed());
        EXPECT_EQ(c.close, rec->closeResult) << rec->closeText;
        EXPECT_EQ(c.content, rec->content);
        EXPECT_EQ(c.invalid, rec->invalidResponses);
        EXPECT_EQ(c.status, rec->invalidStatus);
        EXPECT_EQ(c.redirectErrors, rec->redirectErrors);
        // One close for every outcome, also when another error call came before it.
        EXPECT_EQ(1, rec->closes);
    }
}

TEST_F(ZVHttpHandlerTest, GzipBodyArrivesDecodedAtTheClose)
{
    ASSERT_EQ(ZV_OK, get(peer.url("/gzip")));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(ZV_OK, rec->closeResult);
    // A gzip body is not offered piece by piece: it is held back, decoded and passed to onClose as
    // the rest, so an owner that handles onContent alone would miss it.
    EXPECT_EQ(0, rec->offers);
    std::string want;
    for (int i = 0; i < 1000; ++i)
        want += "hello gzip ";
    EXPECT_EQ(want, rec->rest);
    EXPECT_GT(rec->actualLength, 0u);
    // The decoded text is 1000 times 11 characters, 11000 bytes. The reported length must be
    // smaller, which makes it the compressed size and not that of the text.
    EXPECT_LT(rec->actualLength, want.size());
}

TEST_F(ZVHttpHandlerTest, UnconsumedBodyIsOfferedAgainAndHandedOverAtTheClose)
{
    ASSERT_EQ(ZV_OK, get(peer.url("/big/300000"), [this](ZVHttpHandler&) { rec->consumeAll = false; }));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(ZV_OK, rec->closeResult);
    ASSERT_EQ(300000u, rec->rest.size());
    EXPECT_GT(rec->offers, 1);
    // Unconsumed bytes pile up and each offer starts from the first of them, so the largest offer
    // ends up as the whole body.
    EXPECT_EQ(300000u, rec->largestOffer);
    // 4099 is 16 * 256 + 3, so the expected byte moves on by 3 with each sample (0, 3, 6 and so
    // on), and a block that is lost or moved shows unless the shift is a multiple of 256.
    for (size_t i = 0; i < rec->rest.size(); i += 4099)
        ASSERT_EQ(static_cast<char>(i % 256), rec->rest[i]) << i;
}

TEST_F(ZVHttpHandlerTest, SilentServerEndsWithIdleTimeout)
{
    // The timeout has to be set before doGet, which is why it goes through the setup callback. The
    // ten bytes sent before the silence stay delivered, and the close says timeout, not plain
    // failure.
    ASSERT_EQ(ZV_OK, get(peer.url("/hang"), [](ZVHttpHandler& h) { h.setIdleTimeout(PR_MillisecondsToInterval(300)); }));
    ASSERT_TRUE(rec->waitClosed(5000));
    EXPECT_EQ(ZV_ERR_TIMEOUT, rec->closeResult);
    EXPECT_EQ("0123456789", rec->content);
}

// Credentials from the URL go only to the host they were given for.
TEST_F(ZVHttpHandlerTest, CredentialsStayWithTheirHost)
{
    const std::string auth = "Authorization: Basic dXNlcjpwdw==\r\n";
    const std::string base = "http://user:pw@" + hostPort();
    // Same machine and same port as hostPort(), but another name: the client must tell hosts apart
    // by the name in the URL, not by the address behind it.
    const std::string other = "localhost:" + std::to_string(peer.port);

    ASSERT_EQ(ZV_OK, get(base + "/to-other-host"));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(ZV_OK, rec->closeResult);
    EXPECT_EQ(std::string::npos, echoed().find("Authorization")) << echoed();
    EXPECT_NE(std::string::npos, echoed().find("Host: " + other + "\r\n")) << echoed();

    // A 300 keeps the "Host" value, but not the credentials, for another host.
    ASSERT_EQ(ZV_OK, get(base + "/to-other-host-300"));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(std::string::npos, echoed().find("Authorization")) << echoed();
    EXPECT_NE(std::string::npos, echoed().find("Host: " + hostPort() + "\r\n")) << echoed();

    // The counterpart of the case above: for the same host a 300 keeps the credentials, so their
    // absence there is due to the change of host.
    ASSERT_EQ(ZV_OK, get(base + "/to-same-host-300"));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_NE(std::string::npos, echoed().find(auth)) << echoed();
}

TEST_F(ZVHttpHandlerTest, HttpsDirectAndThroughTinyproxy)
{
    ASSERT_TRUE(pki.ok);
    SServer server(dir, pki, "good");
    ASSERT_NE(0, server.port);
    const std::string url = "https://localhost:" + std::to_string(server.port) + "/";

    ASSERT_EQ(ZV_OK, get(url));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(0u, rec->content.find("<HTML>")) << rec->content;
    EXPECT_EQ(0, rec->invalidResponses);

    Tinyproxy proxy(dir, "");
    ASSERT_TRUE(proxy.up);
    const ZVProxySettings settings("127.0.0.1", proxy.port, "", "");
    ASSERT_EQ(ZV_OK, get(url, [&](ZVHttpHandler& h) { h.setProxySettings(&settings); }));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(0u, rec->content.find("<HTML>")) << rec->content;
    // The agent header comes from the proxy's own answer, which shows that the request did not
    // bypass it. A find() result of 0 means the value begins with that text. Read on the core
    // thread, since the client lives there.
    core.run([&] { EXPECT_EQ(0u, handler->m_responseHeader->get("Proxy-agent").find("tinyproxy/")); });

    // A certificate for another name fails as a certificate failure.
    SServer wrong(dir, pki, "wrongname");
    ASSERT_EQ(ZV_OK, get("https://localhost:" + std::to_string(wrong.port) + "/"));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(ZV_CERT_FAILED, rec->closeResult);

    // No CA file: the start itself fails, with one onClose.
    g_certFileName = dir.file("missing.pem");
    // The failure happens inside doGet, so onClose has already run when get() returns and there is
    // nothing to wait for.
    EXPECT_EQ(ZV_FAILURE, get(url));
    EXPECT_EQ(1, rec->closes);
    EXPECT_EQ(ZV_FAILURE, rec->closeResult);
}

// Through an https proxy the destination's name is resolved here and judged
// as a direct connection's address is: a refused address never reaches the
// proxy, and an allowed one is what the CONNECT names, so the proxy cannot
// resolve the name again to another address. The certificate is still
// checked against the name.
TEST_F(ZVHttpHandlerTest, AnHttpsProxyIsAskedOnlyForTheAddressTheCheckAllowed)
{
    ASSERT_TRUE(pki.ok);
    SServer server(dir, pki, "good");
    ASSERT_NE(0, server.port);
    const std::string port = std::to_string(server.port);
    // A directory of its own, so that the log read below holds this proxy's lines and no other's.
    TempDir tpDir;
    Tinyproxy proxy(tpDir, "");
    ASSERT_TRUE(proxy.up);
    const ZVProxySettings settings("127.0.0.1", proxy.port, "", "");
    // Reads the log files afresh on each call, because the proxy goes on writing between the two
    // requests.
    const auto proxyLog = [&] {
        std::string all;
        for (boost::filesystem::directory_iterator it(tpDir.file("tplog")), end; it != end; ++it)
            all += readFile(it->path().string());
        return all;
    };
    std::vector<std::string> asked;
    // Builds the setup callback for one request. allow is copied into the inner lambdas, as the
    // parameter is gone by the time they run; the addresses asked about are collected by reference
    // in asked.
    const auto through = [&](bool allow) {
        return [&, allow](ZVHttpHandler& h) {
            h.setProxySettings(&settings);
            h.setAddressCheck([&asked, allow](const ZVNetAddr& a) {
                asked.push_back(a.address.to_string());
                return allow;
            });
        };
    };

    // The start itself succeeds: the refusal comes later, once the name is resolved, and reaches
    // the owner as a failed close.
    ASSERT_EQ(ZV_OK, get("https://localhost:" + port + "/", through(false)));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(ZV_FAILURE, rec->closeResult);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, asked);
    EXPECT_EQ(std::string::npos, proxyLog().find("): CONNECT")) << proxyLog();

    asked.clear();
    ASSERT_EQ(ZV_OK, get("https://localhost:" + port + "/", through(true)));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(0u, rec->content.find("<HTML>")) << rec->content;
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, asked);
    const std::string log = proxyLog();
    // The space after the port closes the number: without it, a search for port 4433 would also
    // match 44330.
    EXPECT_NE(std::string::npos, log.find("): CONNECT 127.0.0.1:" + port + " ")) << log;
    EXPECT_EQ(std::string::npos, log.find("): CONNECT localhost")) << log;
}

// What the logs show of a URL: no query (a passkey, a token), no fragment,
// no user info, no control character.
TEST(ZVHttpHandlerLog, UrlsLoseTheirQueryAndUserInfo)
{
    // The number in brackets counts from the question mark to the end, fragment included:
    // "?ticket=T#frag" is 1 + 8 + 5 = 14 bytes. An @ in the path is not user info and stays. Line
    // breaks are escaped so that a URL cannot start a log line of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"http://t.test/announce?passkey=SECRET&info_hash=x", "http://t.test/announce?[27 bytes]"},
        {"https://u:pw@h.test:8443/p", "https://***@h.test:8443/p"},
        {"https://u:pw@h.test/p?ticket=T#frag", "https://***@h.test/p?[14 bytes]"},
        {"http://h.test/a@b", "http://h.test/a@b"},
        {"http://h.test/\r\nX", "http://h.test/%0D%0AX"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, ZVHttpHandler::loggableUrl(c.first)) << c.first;
}

TEST_F(ZVHttpHandlerTest, ProxyRefusalReachesTheOwner)
{
    TempDir tpDir;
    Tinyproxy proxy(tpDir, "BasicAuth user secret\n");
    ASSERT_TRUE(proxy.up);
    const ZVProxySettings settings("127.0.0.1", proxy.port, "", "");
    // The settings carry no user, so the proxy answers the CONNECT with 407 itself and nothing has
    // to listen on port 1. The status arrives through onProxyHttpError, and the close still
    // follows as a failure.
    ASSERT_EQ(ZV_OK, get("https://localhost:1/", [&](ZVHttpHandler& h) { h.setProxySettings(&settings); }));
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(407u, rec->proxyStatus);
    EXPECT_EQ(ZV_PROXYERR_AUTHTYPE, rec->proxyCode);
    EXPECT_EQ(ZV_FAILURE, rec->closeResult);
}

namespace {

// An owner that lets go of its client from inside one kind of listener call,
// as the engine's owners do, and counts every call that comes after. Core
// thread only, but for the counts the test reads once the client is gone.
class ReleasingRec : public ZVHttpHandlerListener {
public:
    // Close is the last value, 5. The calls in which no case releases pass Close + 1 to Close + 3,
    // that is 6 to 8: they can never equal the chosen event but still count if they come after the
    // release.
    enum Event { Header, Content, InvalidRequest, InvalidResponse, RedirectError, Close };

    // The slot is the fixture's own pointer to the client; it is empty when this object is made
    // and filled before the first call arrives.
    ReleasingRec(Event at, boost::shared_ptr<ZVHttpHandler>* slot) : m_at(at), m_slot(slot) {}
    void onConnect() override { seen(Close + 1); }
    void onInvalidResponse() override { seen(InvalidResponse); }
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override
    {
        *consumed = data.length;
        // Comes after *consumed is set, so that the arguments of the call are not touched once the
        // client may have been released.
        seen(Content);
        return ZV_OK;
    }
    void onClose(const ZVByteRange&, ZVResult, const std::string&) override { seen(Close); }
    void onInvalidRequest(uint32_t) override { seen(InvalidRequest); }
    void onRedirectError() override { seen(RedirectError); }
    void onProxyHttpError(uint32_t, ZVResult) override { seen(Close + 2); }
    void onHeader(const std::string&, const std::string&) override { seen(Header); }
    void actualContentLength(uint32_t) override { seen(Close + 3); }

    // A weak pointer, so that watching the client does not keep it alive.
    boost::weak_ptr<ZVHttpHandler> released;
    std::atomic<int> releases{0}, callsAfter{0};
    // The client was still there when the call that released it went on.
    std::atomic<bool> aliveInTheCall{false};

private:
    void seen(int event)
    {
        // This test comes first: a repeat of the chosen event after the release must count as a
        // late call and not release a second time.
        if (releases > 0) {
            ++callsAfter;
            return;
        }
        if (event != m_at)
            return;
        // The weak copy must be taken before release(), which empties the slot.
        released = *m_slot;
        ZVHttpHandler::release(*m_slot);
        ++releases;
        // If the client is still there although the slot is empty, something else holds it for the
        // length of this call, and the code that made the call can return into it.
        aliveInTheCall = !released.expired();
    }

    const int m_at;
    boost::shared_ptr<ZVHttpHandler>* m_slot;
};

} // namespace

// Whichever listener call the owner lets go of its client in, the client
// says nothing more, lives until that call has returned, and is freed after.
TEST_F(ZVHttpHandlerTest, OwnerReleasingInsideAnyCallHearsNothingMore)
{
    ASSERT_NE(0, peer.port);
    struct Case {
        const char* path;
        ReleasingRec::Event at;
    };
    const Case cases[] = {
        {"/loc200", ReleasingRec::Header},
        {"/redir/0/3", ReleasingRec::Header},
        {"/big/300000", ReleasingRec::Content},
        {"/notfound", ReleasingRec::InvalidRequest},
        {"/garbage", ReleasingRec::InvalidResponse},
        {"/badgzip", ReleasingRec::InvalidResponse},
        {"/redir/0/10", ReleasingRec::RedirectError},
        {"/nolength", ReleasingRec::Close},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const boost::shared_ptr<ReleasingRec> owner(new ReleasingRec(c.at, &handler));
        ZVResult r = ZV_FAILURE;
        core.run([&] {
            handler.reset(new ZVHttpHandler(*core.core, owner, 0));
            r = handler->doGet(peer.url(c.path));
        });
        ASSERT_EQ(ZV_OK, r);
        // The check runs as a task on the core thread, so it falls between listener calls and not
        // inside one: a client gone by then was freed after the releasing call returned. released
        // is a plain member used on that thread alone.
        ASSERT_TRUE(zvtest::pollUntil([&] {
            bool gone = false;
            core.run([&] { gone = owner->releases > 0 && owner->released.expired(); });
            return gone;
        }, 10000));
        EXPECT_TRUE(owner->aliveInTheCall);
        // The client no longer exists at this point, so the count is final and cannot rise after
        // the check.
        EXPECT_EQ(0, owner->callsAfter.load());
        EXPECT_EQ(1, owner->releases.load());
        EXPECT_FALSE(handler);
    }
}

}  // namespace ZV_UNIT_ID
