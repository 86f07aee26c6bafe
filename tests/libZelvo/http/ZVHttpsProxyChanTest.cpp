#include <gtest/gtest.h>

#include "ZVHttpsProxyChan.h"

#include <boost/make_shared.hpp>

#include "ZVBuf.h"
#include "ZVCertDb.h"
#include "ZVHttpTestPeers.h"
#include "ZVNetCore.h"
#include "ZVProxyChanListener.h"
#include "ZVProxySettings.h"
#include "ZVSockTestUtil.h"

namespace ZV_UNIT_ID {

using namespace zvhttptest;
using zvtest::CoreHolder;

namespace {

struct ProxyRec : public ZVProxyChanListener {
    void onProxyAgentDiscovered(const std::string& a) override
    {
        boost::mutex::scoped_lock lock(mutex);
        agent = a;
    }
    void onHttpError(uint32_t s, ZVResult c) override
    {
        boost::mutex::scoped_lock lock(mutex);
        status = s;
        code = c;
        ++errors;
    }
    boost::mutex mutex;
    std::string agent;
    uint32_t status = 0;
    ZVResult code = static_cast<ZVResult>(0);
    int errors = 0;
};

struct ProxyFixture : public ::testing::Test {
    ProxyFixture() : pki(dir), core(true) { g_certFileName = pki.cert("ca"); }
    ~ProxyFixture() override { g_certFileName.clear(); }

    // Opens a tunnel to host:port through the proxy; `early` is written (and
    // flushed) before the tunnel can stand.
    void open(const ZVProxySettings& proxy, bool tls, const std::string& host, unsigned short port,
              const std::string& early)
    {
        core.run([&] {
            chan.reset(new ZVHttpsProxyChan(*core.core, proxy, tls, proxyRec));
            chan->resolveConnect(host, port, boost::posix_time::seconds(5), rec);
            if (!early.empty())
                chan->putFlush(ZVByteRange(early));
        });
    }
    void drop()
    {
        core.run([&] { chan.reset(); });
    }

    TempDir dir;
    TestPki pki;
    CoreHolder core;
    boost::shared_ptr<ZVHttpsProxyChan> chan;
    boost::shared_ptr<ChanRec> rec = boost::make_shared<ChanRec>();
    boost::shared_ptr<ProxyRec> proxyRec = boost::make_shared<ProxyRec>();
};

const std::string GET_REQUEST = "GET / HTTP/1.0\r\n\r\n";

} // namespace

typedef ProxyFixture ZVHttpsProxyChanTest;

// tinyproxy in front of openssl s_server: a request written before the tunnel
// stands goes through it, over TLS verified against the destination's name.
TEST_F(ZVHttpsProxyChanTest, TunnelThroughTinyproxyToTlsServer)
{
    ASSERT_TRUE(pki.ok);
    SServer server(dir, pki, "good");
    Tinyproxy proxy(dir, "");
    ASSERT_TRUE(proxy.up);
    open(ZVProxySettings("127.0.0.1", proxy.port, "", ""), true, "localhost", server.port, GET_REQUEST);
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(ZV_OK, rec->closeResult) << rec->closeText;
    EXPECT_EQ(1, rec->connects);
    EXPECT_EQ(0u, rec->data().find("HTTP/1.0 200 ok")) << rec->data();
    EXPECT_EQ(0u, proxyRec->agent.find("tinyproxy/")) << proxyRec->agent;
    EXPECT_EQ(0, proxyRec->errors);
    core.run([&] { EXPECT_TRUE(chan->isTunnelled()); EXPECT_GT(chan->bytesSent(), GET_REQUEST.size()); });
    drop();
}

// Refusals reach the proxy listener with their code and end the channel.
TEST_F(ZVHttpsProxyChanTest, TinyproxyRefusals)
{
    ASSERT_TRUE(pki.ok);
    SServer server(dir, pki, "good");
    struct Case {
        const char* name;
        const char* conf;
        ZVProxySettings settings;
        uint32_t status;
        ZVResult code;
    };
    const Case cases[] = {
        {"port not allowed", "ConnectPort 443\n", ZVProxySettings("127.0.0.1", 0, "", ""), 403, ZV_PROXYERR_GENERIC},
        {"no credentials", "BasicAuth user secret\n", ZVProxySettings("127.0.0.1", 0, "", ""), 407, ZV_PROXYERR_AUTHTYPE},
        {"user without password sends none", "BasicAuth user secret\n", ZVProxySettings("127.0.0.1", 0, "user", ""), 407,
         ZV_PROXYERR_AUTHTYPE},
        // tinyproxy answers a wrong password with 401.
        {"wrong password", "BasicAuth user secret\n", ZVProxySettings("127.0.0.1", 0, "user", "nope"), 401,
         ZV_PROXYERR_GENERIC},
        {"right credentials", "BasicAuth user secret\n", ZVProxySettings("127.0.0.1", 0, "user", "secret"), 0,
         static_cast<ZVResult>(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tpDir;
        Tinyproxy proxy(tpDir, c.conf);
        ASSERT_TRUE(proxy.up);
        rec = boost::make_shared<ChanRec>();
        proxyRec = boost::make_shared<ProxyRec>();
        ZVProxySettings settings = c.settings;
        settings.port = proxy.port;
        open(settings, true, "localhost", server.port, GET_REQUEST);
        ASSERT_TRUE(rec->waitClosed());
        if (c.status == 0) {
            EXPECT_EQ(ZV_OK, rec->closeResult);
            EXPECT_EQ(0u, rec->data().find("HTTP/1.0 200 ok"));
            EXPECT_EQ(0, proxyRec->errors);
        } else {
            EXPECT_EQ(ZV_FAILURE, rec->closeResult);
            EXPECT_EQ(1, proxyRec->errors);
            EXPECT_EQ(c.status, proxyRec->status);
            EXPECT_EQ(c.code, proxyRec->code);
            EXPECT_EQ(0, rec->connects);
            // Only the proxy's error page, never a head, reaches the owner.
            EXPECT_EQ(std::string::npos, rec->data().find("HTTP/")) << rec->data();
        }
        drop();
    }
}

// A scripted proxy: an answer in pieces, and answers that are not HTTP.
TEST_F(ZVHttpsProxyChanTest, ScriptedProxyAnswers)
{
    ASSERT_TRUE(pki.ok);
    PyPeer peer(dir, pki);
    ASSERT_NE(0, peer.port);
    const ZVProxySettings settings("127.0.0.1", peer.port, "", "");

    open(settings, true, "split.test", 443, "GET /echo HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(rec->waitClosed());
    EXPECT_EQ(ZV_OK, rec->closeResult) << rec->closeText;
    EXPECT_EQ(0u, rec->data().find("HTTP/1.0 200 OK")) << rec->data();
    EXPECT_NE(std::string::npos, rec->data().find("GET /echo HTTP/1.0"));
    EXPECT_EQ("pypeer", proxyRec->agent);
    drop();

    // Not HTTP: the channel ends at once instead of waiting for the owner's limits.
    rec = boost::make_shared<ChanRec>();
    open(settings, true, "garbage.test", 443, "");
    ASSERT_TRUE(rec->waitClosed(3000));
    EXPECT_EQ(ZV_FAILURE, rec->closeResult);
    EXPECT_EQ("Failed to parse response from proxy", rec->closeText);
    EXPECT_EQ(0, rec->connects);
    drop();

    rec = boost::make_shared<ChanRec>();
    proxyRec = boost::make_shared<ProxyRec>();
    open(settings, true, "refuse.test", 443, "");
    ASSERT_TRUE(rec->waitClosed(3000));
    EXPECT_EQ(ZV_FAILURE, rec->closeResult);
    EXPECT_EQ(403u, proxyRec->status);
    drop();
}

// Without TLS inside: the owner hears onConnect when the tunnel stands, what it
// wrote before follows the CONNECT request in order, and bytes the destination
// sent along with the proxy's answer are delivered.
TEST_F(ZVHttpsProxyChanTest, PlainTunnelConnectsAndFlushes)
{
    ASSERT_TRUE(pki.ok);
    PyPeer peer(dir, pki);
    ASSERT_NE(0, peer.port);
    rec->onConnectHook = [this] { chan->putnFlush("late;", 5); };
    // Both writes go in before the core thread can see the tunnel stand, so
    // "late;" from onConnect must follow them whatever the machine's load.
    core.run([&] {
        chan.reset(new ZVHttpsProxyChan(*core.core, ZVProxySettings("127.0.0.1", peer.port, "", ""), false, proxyRec));
        chan->resolveConnect("plain.test", 80, boost::posix_time::seconds(5), rec);
        chan->putFlush(ZVByteRange(std::string("early;")));
        chan->putFlush(ZVByteRange(std::string("second;")));
        // A shared buffer waits behind the CONNECT request like copied bytes.
        const std::string framed = "[shared;]";
        chan->putSharedFlush(boost::make_shared<ZVBuf>(framed.data(), static_cast<uint32_t>(framed.size())), 1, 7);
    });
    const std::string want =
        "hello from target;CONNECT was: CONNECT plain.test:80 HTTP/1.0\r\n\r\nearly;second;shared;late;";
    ASSERT_TRUE(rec->waitUntil([&] { return rec->received.size() >= want.size(); }));
    EXPECT_EQ(want, rec->data());
    EXPECT_EQ(1, rec->connects);
    drop();
}

TEST(ZVHttpsProxyChanAuthTest, ProxyAuthorizationLine)
{
    EXPECT_EQ("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=", ZVHttpsProxyChan::getProxyAuthHeader("user", "secret"));
    EXPECT_EQ("Proxy-Authorization: Basic Og==", ZVHttpsProxyChan::getProxyAuthHeader("", ""));
}

}  // namespace ZV_UNIT_ID
