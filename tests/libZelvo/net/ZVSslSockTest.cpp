/*
 * Checks TLS client connections against real TLS peers with certificates made for the test, first
 * through ZVSslChannel and then through ZVSslSock itself. The fixture points the global CA file
 * name at the test CA, and the sockets verify the server against it. Sockets and channels are
 * created, used and destroyed in core.run, while the test thread plays the peer and waits on the
 * recording listener. Two handshake modes are covered: at once on connecting, where onConnect
 * means a verified peer, and on demand, where the connection starts in clear and is switched by
 * handshake().
 */
#include <gtest/gtest.h>

#include "ZVSslSock.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "ZVCertDb.h"
#include "ZVHttpTestPeers.h"
#include "ZVNetCore.h"
#include "ZVSockTestUtil.h"
#include "ZVSslChannel.h"

namespace ZV_UNIT_ID {

using namespace zvhttptest;
using zvtest::CoreHolder;
using zvtest::RecListener;

namespace {

// The order of the members matters: pki is built from dir, and core, declared last, is destroyed
// first, so its thread ends before the certificates go.
struct TlsFixture : public ::testing::Test {
    TlsFixture() : pki(dir), core(true) { g_certFileName = pki.cert("ca"); }
    // The name is global to the process, so it is cleared to keep later tests from using a CA file
    // of this fixture.
    ~TlsFixture() override { g_certFileName.clear(); }
    TempDir dir;
    TestPki pki;
    CoreHolder core;
};

} // namespace

typedef TlsFixture ZVSslChannelConcurrencyTest;

// The server's chain must verify against the CA file and its certificate
// must name the host asked for; every other handshake ends in ZV_CERT_FAILED.
TEST_F(ZVSslChannelConcurrencyTest, VerifiesChainAndHostAgainstRealServer)
{
    ASSERT_TRUE(pki.ok);
    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        ZVResult close;
        const char* textHas;
    };
    const Case cases[] = {
        {"good certificate by name", "good", "localhost", ZV_OK, ""},
        {"good certificate by address", "good", "127.0.0.1", ZV_OK, ""},
        {"certificate from another CA", "stranger", "localhost", ZV_CERT_FAILED, "unable to get local issuer certificate"},
        {"certificate for another host", "wrongname", "localhost", ZV_CERT_FAILED, "hostname mismatch"},
        {"address the certificate lacks", "wrongname", "127.0.0.1", ZV_CERT_FAILED, "IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SServer server(dir, pki, c.cert);
        ASSERT_NE(0, server.port);
        auto rec = boost::make_shared<ChanRec>();
        boost::shared_ptr<ZVSslChannel> chan;
        // chan is captured by reference because it is still empty here and is set in the next
        // block. The request is sent from onConnect, so a server that fails verification never
        // receives it.
        rec->onConnectHook = [&chan] { chan->putFlush(ZVByteRange(std::string("GET / HTTP/1.0\r\n\r\n"))); };
        core.run([&] {
            chan.reset(new ZVSslChannel(*core.core));
            chan->resolveConnect(c.host, server.port, boost::posix_time::seconds(5), rec);
        });
        // Good cases end in a close too: the server closes after its HTTP/1.0 reply, which arrives
        // as ZV_OK. One wait therefore serves both outcomes.
        ASSERT_TRUE(rec->waitClosed());
        EXPECT_EQ(c.close, rec->closeResult) << rec->closeText;
        if (c.close == ZV_OK) {
            EXPECT_EQ(1, rec->connects);
            EXPECT_EQ(0u, rec->data().find("HTTP/1.0 200 ok")) << rec->data();
            // "HTTP/1.0 200 ok" has 15 characters, so the counter must cover more than the status
            // text.
            core.run([&] { EXPECT_GT(chan->bytesReceived(), 15u); });
        } else {
            EXPECT_EQ(0, rec->connects);
            EXPECT_NE(std::string::npos, rec->closeText.find(c.textHas)) << rec->closeText;
        }
        // The channel goes before the locals that its listener's hook refers to, and on the core's
        // thread.
        core.run([&] { chan.reset(); });
    }
}

TEST_F(ZVSslChannelConcurrencyTest, MissingCaFileFailsAtOnce)
{
    // Replaces the fixture's good CA path; the fixture's destructor clears the name afterwards.
    g_certFileName = dir.file("no-such-ca.pem");
    auto rec = boost::make_shared<ChanRec>();
    boost::shared_ptr<ZVSslChannel> chan;
    core.run([&] {
        chan.reset(new ZVSslChannel(*core.core));
        // The port plays no part, because the CA file fails to load before a connection is made.
        // That is why closes can be checked right after the call, with no wait.
        chan->resolveConnect("localhost", 1, boost::posix_time::seconds(5), rec);
        // Reported before resolveConnect returns.
        EXPECT_EQ(1, rec->closes);
    });
    EXPECT_EQ(ZV_FAILURE, rec->closeResult);
    EXPECT_EQ("", rec->closeText);
    EXPECT_EQ(0, rec->connects);
    core.run([&] {
        // The socket has a different contract from the channel: with the same missing file its
        // constructor throws, where the channel reports ZV_FAILURE to its listener.
        EXPECT_THROW(ZVSslSock(*core.core, boost::shared_ptr<ZVTcpSockListener>(), ZVSslSock::HANDSHAKE_ON_CONNECT),
                     boost::system::system_error);
        chan.reset();
    });
}

typedef TlsFixture ZVSslSockConcurrencyTest;

namespace {

// Switches to TLS on the peer's "go" line, from inside onData as the proxy
// tunnel does, and writes at once: the write waits for the handshake.
class SwitchingListener : public RecListener {
public:
    ZVSocketStatus onData(ZVBufChain& chain) override
    {
        const std::string got = chain.str(0);
        chain.consume(chain.size());
        // The "go" line is consumed but not recorded, so data later holds exactly "pong". The
        // switched flag keeps a second "go" from starting another handshake.
        if (!switched && got.find("go\n") != std::string::npos) {
            switched = true;
            sock->handshake();
            sock->putFlush(ZVByteRange(std::string("secret")));
            return ZV_SOCKET_CONTINUE;
        }
        note([&] { data += got; });
        return ZV_SOCKET_CONTINUE;
    }
    // Not owned. The test sets it after constructing the socket and before connecting, so it is
    // valid by the time onData can run.
    ZVSslSock* sock = nullptr;
    bool switched = false;
};

} // namespace

// With the handshake on demand, bytes before handshake() go out in clear and
// bytes after it encrypted; onConnect comes once for each; destroying the
// socket after the handshake sends the TLS close notification.
TEST_F(ZVSslSockConcurrencyTest, PlainThenTlsThenCloseNotify)
{
    ASSERT_TRUE(pki.ok);
    zvtest::PeerAcceptor acceptor;
    auto rec = boost::make_shared<SwitchingListener>();
    boost::shared_ptr<ZVSockBase> holder;
    ZVSslSock* sock = nullptr;
    core.run([&] {
        sock = new ZVSslSock(*core.core, rec, ZVSslSock::HANDSHAKE_ON_DEMAND);
        rec->sock = sock;
        // holder owns the socket from here on; the raw pointer stays usable until holder is reset.
        holder.reset(sock);
        sock->setServerName("localhost");
        sock->connect(zvtest::loopback(acceptor.port()), boost::posix_time::seconds(5), ZVConnQueue::TypeNormal,
                      zvtest::anyEndpoint());
    });
    boost::asio::ip::tcp::socket peer(acceptor.io);
    ASSERT_TRUE(acceptor.accept(peer));
    ASSERT_TRUE(rec->waitUntil([&] { return rec->connects == 1; }));
    core.run([&] { sock->putFlush(ZVByteRange(std::string("in clear\n"))); });
    boost::asio::streambuf clear;
    // read_until may take more than the line into the buffer, and such bytes would be lost to the
    // TLS stream. None can follow here, since the client sends nothing more until it gets "go".
    boost::asio::read_until(peer, clear, '\n');
    EXPECT_EQ("in clear\n", std::string(boost::asio::buffers_begin(clear.data()), boost::asio::buffers_end(clear.data())));

    boost::asio::write(peer, boost::asio::buffer(std::string("go\n")));
    boost::asio::ssl::context serverCtx(boost::asio::ssl::context::tls_server);
    serverCtx.use_certificate_chain_file(pki.cert("good"));
    serverCtx.use_private_key_file(pki.key("good"), boost::asio::ssl::context::pem);
    // Wraps the same connected socket by reference, so the handshake continues on the connection
    // that carried the clear text.
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(peer, serverCtx);
    tls.handshake(boost::asio::ssl::stream_base::server);
    char secret[6];
    boost::asio::read(tls, boost::asio::buffer(secret, 6));
    EXPECT_EQ("secret", std::string(secret, 6));
    // The first onConnect was for the TCP connection, the second is for the finished handshake.
    ASSERT_TRUE(rec->waitUntil([&] { return rec->connects == 2; }));
    boost::asio::write(tls, boost::asio::buffer(std::string("pong")));
    ASSERT_TRUE(rec->waitUntil([&] { return rec->data == "pong"; }));

    // Drops the owning reference, which destroys the socket on the core's thread. An owner's own
    // release is not reported, so closes stays 0 below.
    core.run([&] { holder.reset(); });
    char byte;
    boost::system::error_code ec;
    tls.read_some(boost::asio::buffer(&byte, 1), ec);
    // Asio gives eof when the peer sent a TLS close notification and a truncation error when the
    // connection merely ended.
    EXPECT_EQ(boost::asio::error::eof, ec) << ec.message();  // a close notification, not a cut
    EXPECT_EQ(0, rec->closes);
}

TEST_F(ZVSslSockConcurrencyTest, DestroyedBeforeHandshakeClosesAtOnce)
{
    zvtest::PeerAcceptor acceptor;
    auto rec = boost::make_shared<RecListener>();
    boost::shared_ptr<ZVSockBase> holder;
    core.run([&] {
        ZVSslSock* sock = new ZVSslSock(*core.core, rec, ZVSslSock::HANDSHAKE_ON_DEMAND);
        holder.reset(sock);
        sock->connect(zvtest::loopback(acceptor.port()), boost::posix_time::seconds(5), ZVConnQueue::TypeNormal,
                      zvtest::anyEndpoint());
    });
    boost::asio::ip::tcp::socket peer(acceptor.io);
    ASSERT_TRUE(acceptor.accept(peer));
    // Makes sure the socket is connected but still in clear when it is destroyed.
    ASSERT_TRUE(rec->waitUntil([&] { return rec->connects == 1; }));
    core.run([&] { holder.reset(); });
    char byte;
    boost::system::error_code ec;
    peer.read_some(boost::asio::buffer(&byte, 1), ec);
    // The peer reads the raw connection, so eof shows an orderly TCP end with no TLS bytes before
    // it.
    EXPECT_EQ(boost::asio::error::eof, ec) << ec.message();
}

// The socket itself (no channel): a failed verification is its only report;
// the listener never hears onConnect.
TEST_F(ZVSslSockConcurrencyTest, HandshakeOnConnectReportsOnlyAfterSuccess)
{
    ASSERT_TRUE(pki.ok);
    SServer server(dir, pki, "stranger");
    ASSERT_NE(0, server.port);
    auto rec = boost::make_shared<RecListener>();
    boost::shared_ptr<ZVSockBase> holder;
    core.run([&] {
        ZVSslSock* sock = new ZVSslSock(*core.core, rec, ZVSslSock::HANDSHAKE_ON_CONNECT);
        holder.reset(sock);
        // Makes the listener release the socket from inside onClose, so the test also covers an
        // owner that destroys the socket during its own callback.
        rec->holder = &holder;
        sock->resolveConnect("localhost", server.port, ZVConnQueue::TypeNormal, boost::posix_time::seconds(5),
                             boost::posix_time::time_duration(0, 0, 0));
    });
    ASSERT_TRUE(rec->waitClosed());
    // onClose resets the holder after it has counted the close: let it finish
    // before the holder goes out of scope here.
    core.run([] {});
    EXPECT_EQ(ZV_CERT_FAILED, rec->closeResult);
    EXPECT_EQ(0, rec->connects);
    // The start of connecting is still reported once; it is onConnect that waits for a verified
    // handshake.
    EXPECT_EQ(1, rec->starts);
}

}  // namespace ZV_UNIT_ID
