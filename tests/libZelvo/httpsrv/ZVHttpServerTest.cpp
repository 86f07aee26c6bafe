#include "ZVHttpServer.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ZVBuf.h"
#include "ZVHttpReq.h"
#include "ZVHttpRequestParser.h"
#include "ZVHttpServerConn.h"
#include "ZVHttpServerListener.h"
#include "ZVHttpStreamServices.h"
#include "ZVSnifferServer.h"
#include "ZVSockTestUtil.h"
#include "ZVStream.h"
#include "ZVTcpSock.h"
#include "ZVTestCommand.h"
#include "ZVTestSync.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

using boost::asio::ip::tcp;
using namespace zvtest;

namespace {

ZVTorrent* torrentAt(int i)
{
    alignas(64) static char storage[2][64];
    return reinterpret_cast<ZVTorrent*>(storage[i]);
}

// A transfer stream that answers with a fixed head and body, then ends.
class FakeStream : public ZVHttpTransferStream {
public:
    FakeStream(ZVTorrent* t, const boost::shared_ptr<ZVHttpStreamOutListener>& l) : torrent(t), listener(l)
    {
        listener->onPut(ZVUtil_makeVector("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"));
        listener->onPutFlush("stream");
    }
    ~FakeStream() override { ++destroyed(); }
    bool onBytesSent(unsigned int queued) override { return queued == 0 && finish; }
    void notifyPieceSaved(unsigned int piece) override { seen().push_back(piece); }
    ZVTorrent* getTorrent() const override { return torrent; }
    // Piece notices of every fake stream; core thread only.
    static std::vector<unsigned int>& seen()
    {
        static std::vector<unsigned int> pieces;
        return pieces;
    }
    // Fake streams destroyed so far; core thread only.
    static int& destroyed()
    {
        static int count = 0;
        return count;
    }

    ZVTorrent* torrent;
    boost::shared_ptr<ZVHttpStreamOutListener> listener;
    bool finish = false;
};

class FakeServices : public ZVHttpStreamServices {
public:
    explicit FakeServices(ZVTorrent* t) : m_torrent(t) {}
    ZVTorrent* onTorrentLookup(const ZVTorrentHash&) override { return m_torrent; }
    void onAssignTorrent(ZVHttpTransferStream*, ZVTorrent*) override {}
    void onClosingStream(ZVHttpTransferStream&, ZVTorrent*) override {}
    boost::shared_ptr<ZVHttpTransferStream> createStream(int, const std::string&,
                                                         const std::map<std::string, std::string>&,
                                                         const std::map<std::string, std::string>&, ZVNetCore&,
                                                         const boost::shared_ptr<ZVHttpStreamOutListener>& l,
                                                         const std::string&, const std::string&) override
    {
        return boost::shared_ptr<ZVHttpTransferStream>(new FakeStream(m_torrent, l));
    }

private:
    ZVTorrent* m_torrent;
};

// The server's owner: starts a fake transfer stream on a deferred hand-over.
class FakeOwner : public ZVHttpServerListener {
public:
    explicit FakeOwner(ZVNetCore& core) : m_core(core) {}
    void onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key) override
    {
        onCore = m_core.isCurrentThread();
        lastHash = hash + "/" + key;
        boost::shared_ptr<ZVHttpStreamServices> services(new FakeServices(torrentAt(1)));
        req->startStream(m_core, services, ZVHttpTransferStream::ZV_STREAM_FILE, hash, key);
        ++calls;
    }
    ZVNetCore& m_core;
    std::atomic<int> calls{0};
    std::atomic<bool> onCore{false};
    std::string lastHash;
};

// The local server on a free port with a test chain of handlers:
//   /echo     answers at once with the method, the "X-Echo" header and the body;
//   /defer    is taken and answered later by id;
//   /stream   starts a transfer stream on torrentAt(0);
//   /keep     answers at once, keeping a connection the client keeps;
//   /keepdefer is taken, keeping the connection, and answered later by id;
//   anything else is offered to nobody.
// A first handler counts every offer and takes nothing.
class ZVHttpServerFixture : public ::testing::Test {
protected:
    ZVHttpServerFixture() : holder(false) {}
    ~ZVHttpServerFixture() override
    {
        holder.run([this] {
            server.reset();
            sniffer.reset();
        });
    }

    void start(unsigned int retryMs = 5, unsigned int requestTimeoutMs = ZVHttpServer::REQUEST_TIMEOUT_MS,
               unsigned int firstByteMs = ZVSnifferServer::FIRST_BYTE_TIMEOUT_MS,
               size_t maxPending = ZVSnifferServer::MAX_PENDING)
    {
        owner.reset(new FakeOwner(*holder.core));
        holder.run([&] {
            sniffer.reset(new ZVSnifferServer(*holder.core, loopback(0), firstByteMs, maxPending));
            boost::shared_ptr<ZVHttpServerListener> l(owner);
            server.reset(new ZVHttpServer(*holder.core, l, sniffer.get(), retryMs, requestTimeoutMs));
            server->addHandler([this](boost::shared_ptr<ZVHttpReq>& req) {
                note([&] { ++offers[req->url]; });
                return false;
            });
            server->addHandler([this](boost::shared_ptr<ZVHttpReq>& req) { return handle(req); });
            port = sniffer->getPort();
        });
    }

    bool handle(boost::shared_ptr<ZVHttpReq>& req)
    {
        if (req->url == "/echo") {
            const std::string text = req->method + " " + req->lookupParamStr("x") + " [" +
                                     ZVUtil_sdLookup(req->headers, "X-Echo") + "] " +
                                     std::string(req->body.begin(), req->body.end());
            req->respond(200, "text/plain", ZVUtil_makeVector(text));
            return true;
        }
        if (req->url == "/defer") {
            note([&] {
                deferred.push_back(req->id);
                kept.push_back(req);
            });
            return true;
        }
        if (req->url == "/keep") {
            req->keepAfterAnswer = true;
            const std::string x = req->lookupParamStr("x");
            req->respond(200, "text/plain", ZVUtil_makeVector(x.empty() ? std::string() : "keep " + x));
            return true;
        }
        if (req->url == "/keepdefer") {
            req->keepAfterAnswer = true;
            note([&] {
                deferred.push_back(req->id);
                deferredX[req->id] = req->lookupParamStr("x");
            });
            return true;
        }
        if (req->url == "/stream") {
            boost::shared_ptr<ZVHttpStreamServices> services(new FakeServices(torrentAt(0)));
            req->startStream(*holder.core, services, ZVHttpTransferStream::ZV_STREAM_FILE, "", "");
            note([&] { kept.push_back(req); });
            return true;
        }
        return false;
    }

    template <class F> void note(F f)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        f();
        events.notify();
    }
    template <class Pred> bool waitFor(Pred pred, unsigned int ms = 10000) { return events.waitUntil(pred, ms); }
    int offersOf(const std::string& url)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return offers[url];
    }
    size_t connections()
    {
        size_t n = 0;
        holder.run([&] { n = server->connectionCount(); });
        return n;
    }
    size_t pending()
    {
        size_t n = 0;
        holder.run([&] { n = sniffer->pendingCount(); });
        return n;
    }

    std::string hostLine() { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    // A raw client that sends bytes and reads until the server closes.
    std::string exchange(const std::string& bytes)
    {
        tcp::socket s(io);
        s.connect(loopback(port));
        boost::asio::write(s, boost::asio::buffer(bytes));
        return readAll(s);
    }
    struct Curl {
        int exit;
        std::string out;
    };
    Curl curl(const std::string& args, const std::string& path)
    {
        const CommandResult r = runCommand("curl -s -i --max-time 20 " + args + " 'http://127.0.0.1:" +
                                           std::to_string(port) + path + "'");
        return Curl{r.exitCode, r.out};
    }
    static std::string bodyOf(const std::string& response)
    {
        const std::string::size_type at = response.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : response.substr(at + 4);
    }

    CoreHolder holder;
    boost::shared_ptr<FakeOwner> owner;
    boost::scoped_ptr<ZVSnifferServer> sniffer;
    boost::scoped_ptr<ZVHttpServer> server;
    unsigned short port = 0;
    boost::asio::io_context io;
    Events events;
    std::map<std::string, int> offers;
    std::vector<unsigned long long> deferred;
    std::map<unsigned long long, std::string> deferredX;
    std::vector<boost::shared_ptr<ZVHttpReq> > kept;
};

// The answers in a byte stream of whole answers, each cut at its
// Content-Length: (head, body) pairs.
std::vector<std::pair<std::string, std::string> > splitAnswers(const std::string& bytes)
{
    std::vector<std::pair<std::string, std::string> > out;
    std::string::size_type at = 0;
    while (at < bytes.size()) {
        const std::string::size_type end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos)
            break;
        const std::string head = bytes.substr(at, end + 4 - at);
        const std::string::size_type cl = head.find("Content-Length: ");
        const size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        out.emplace_back(head, bytes.substr(end + 4, length));
        at = end + 4 + length;
    }
    return out;
}

class ZVHttpServerTest : public ZVHttpServerFixture {
protected:
    ~ZVHttpServerTest() override
    {
        holder.run([this] { kept.clear(); });
    }
};

} // namespace

TEST_F(ZVHttpServerTest, CurlTable)
{
    start();
    ASSERT_EQ(0, runCommand("curl --version").exitCode) << "curl is missing";
    const std::string p = std::to_string(port);
    struct Case {
        const char* name;
        std::string args;
        std::string path;
        int exit;          // curl's exit code; 52: the server closed without a byte
        std::string status; // start of the answer
        std::string body;
    };
    const Case cases[] = {
        {"GET", "", "/echo?x=1", 0, "HTTP/1.1 200 OK", "GET 1 [] "},
        {"POST with a body", "-d 'a=b&c'", "/echo", 0, "HTTP/1.1 200 OK", "POST  [] a=b&c"},
        {"PUT", "-X PUT -d zz", "/echo", 0, "HTTP/1.1 200 OK", "PUT  [] zz"},
        {"HEAD: the head alone", "-I", "/echo", 0, "HTTP/1.1 200 OK", ""},
        {"OPTIONS is dropped", "-X OPTIONS", "/echo", 52, "", ""},
        {"lower-case headers", "-d abc -H 'content-length: 3' -H 'x-echo: low'", "/echo", 0, "HTTP/1.1 200 OK",
         "POST  [low] abc"},
        {"mixed-case headers", "-d abcd -H 'cOnTeNt-LeNgTh: 4' -H 'X-eCHO: Mixed' -H 'hOsT: LocalHost:" + p + "'",
         "/echo", 0, "HTTP/1.1 200 OK", "POST  [Mixed] abcd"},
        {"host localhost", "-H 'Host: localhost:" + p + "'", "/echo", 0, "HTTP/1.1 200 OK", "GET  [] "},
        {"other host", "-H 'Host: evil.example:" + p + "'", "/echo", 0, "HTTP/1.1 403 Forbidden", ""},
        {"rebinding name", "-H 'Host: 127.0.0.1.evil.example:" + p + "'", "/echo", 0, "HTTP/1.1 403 Forbidden", ""},
        // The target's own authority is checked as the Host header is.
        {"absolute-form target of another host", "--request-target http://evil.example/echo", "/echo", 0,
         "HTTP/1.1 403 Forbidden", ""},
        {"absolute-form target of ours", "--request-target 'http://127.0.0.1:" + p + "/echo?x=abs'", "/echo", 0,
         "HTTP/1.1 200 OK", "GET abs [] "},
        {"other port", "-H 'Host: 127.0.0.1:1'", "/echo", 0, "HTTP/1.1 403 Forbidden", ""},
        {"no port", "-H 'Host: 127.0.0.1'", "/echo", 0, "HTTP/1.1 403 Forbidden", ""},
        {"missing host", "-H 'Host:'", "/echo", 0, "HTTP/1.1 403 Forbidden", ""},
        {"chunked upload", "-H 'Transfer-Encoding: chunked' -d abc", "/echo", 0, "HTTP/1.1 400 Bad request", ""},
        {"not handled", "", "/nobody", 0, "HTTP/1.1 404 Not Found", "ZVHttpServer::handleReq request was not handled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Curl r = curl(c.args, c.path);
        EXPECT_EQ(c.exit, r.exit) << r.out;
        EXPECT_EQ(0u, r.out.find(c.status)) << r.out;
        if (c.exit == 0) {
            EXPECT_NE(std::string::npos, r.out.find("Connection: close\r\n")) << r.out;
            if (c.status.find("403") != std::string::npos) {
                EXPECT_NE(std::string::npos, bodyOf(r.out).find("another host"));
            } else {
                EXPECT_EQ(c.body, bodyOf(r.out));
            }
        }
    }
    // No handler saw the refused hosts' requests, and the unclaimed request
    // was offered 47 times before its 404.
    EXPECT_EQ(47, offersOf("/nobody"));
    EXPECT_EQ(8, offersOf("/echo"));
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
}

TEST_F(ZVHttpServerTest, AnswersAreExactAndEndTheConnection)
{
    start();
    EXPECT_EQ("HTTP/1.1 200 OK\r\nCache-Control: max-age=0\r\nConnection: close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 9\r\n\r\nGET 7 [] ",
              exchange("GET /echo?x=7 HTTP/1.0\r\n" + hostLine() + "\r\n"));
    // A malformed request line: 400, no body, and nothing after it is read.
    EXPECT_EQ("HTTP/1.1 400 Bad request\r\nCache-Control: max-age=0\r\nConnection: close\r\n"
              "Content-Type: text/plain\r\n\r\n",
              exchange("GET /echo HTTP/1.1 x\r\n" + hostLine() + "\r\nGET /echo HTTP/1.1\r\n\r\n"));
    // Two pipelined requests: the first is answered, the second dropped.
    const std::string two = exchange("GET /echo?x=1 HTTP/1.1\r\n" + hostLine() + "\r\nGET /echo?x=2 HTTP/1.1\r\n" +
                                     hostLine() + "\r\n");
    EXPECT_EQ("GET 1 [] ", bodyOf(two));
    EXPECT_EQ(std::string::npos, two.find("GET 2"));
    EXPECT_EQ(2, offersOf("/echo"));
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
}

TEST_F(ZVHttpServerTest, AnswersThatAskForItKeepTheConnectionTheClientKeeps)
{
    start();
    struct Case {
        const char* name;
        std::string first;   // request line and extra header lines of the first request
        size_t answers;      // answers before the server closes
    };
    const Case cases[] = {
        {"HTTP/1.1 keeps by default", "GET /keep?x=1 HTTP/1.1\r\n", 2},
        {"HTTP/1.1 with close", "GET /keep?x=1 HTTP/1.1\r\nConnection: close\r\n", 1},
        {"HTTP/1.1, close among tokens", "GET /keep?x=1 HTTP/1.1\r\nConnection: TE, Close\r\n", 1},
        {"HTTP/1.0 closes by default", "GET /keep?x=1 HTTP/1.0\r\n", 1},
        {"HTTP/1.0 with keep-alive", "GET /keep?x=1 HTTP/1.0\r\nconnection: Keep-Alive\r\n", 2},
        {"an answer that does not ask closes", "GET /echo?x=1 HTTP/1.1\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second request closes, so that the read ends either way.
        const auto answers = splitAnswers(exchange(c.first + hostLine() + "\r\nGET /keep?x=2 HTTP/1.1\r\n" +
                                                   hostLine() + "Connection: close\r\n\r\n"));
        ASSERT_EQ(c.answers, answers.size());
        EXPECT_EQ(0u, answers[0].first.find("HTTP/1.1 200 OK\r\n"));
        const bool kept = c.answers == 2;
        EXPECT_NE(std::string::npos, answers[0].first.find(kept ? "Connection: keep-alive\r\n" : "Connection: close\r\n"))
            << answers[0].first;
        if (kept) {
            EXPECT_EQ("keep 1", answers[0].second);
            EXPECT_EQ("keep 2", answers[1].second);
            EXPECT_NE(std::string::npos, answers[1].first.find("Connection: close\r\n"));
        }
    }
    // An empty answer on a kept connection still says where it ends.
    const auto empty = splitAnswers(exchange("GET /keep HTTP/1.1\r\n" + hostLine() + "\r\nGET /keep?x=3 HTTP/1.1\r\n" +
                                             hostLine() + "Connection: close\r\n\r\n"));
    ASSERT_EQ(2u, empty.size());
    EXPECT_NE(std::string::npos, empty[0].first.find("Content-Length: 0\r\n"));
    EXPECT_EQ("keep 3", empty[1].second);
    // curl reuses the connection for a second URL.
    const CommandResult r = runCommand("curl -s -v 'http://127.0.0.1:" + std::to_string(port) + "/keep?x=4' 'http://127.0.0.1:" +
                                       std::to_string(port) + "/keep?x=5' 2>&1");
    EXPECT_NE(std::string::npos, r.out.find("Re-using existing connection")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("keep 5", r.out.find("keep 4"))) << r.out;
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
}

TEST_F(ZVHttpServerTest, HandlerAddedLaterTakesTheNextOffer)
{
    start(20);
    tcp::socket s(io);
    s.connect(loopback(port));
    boost::asio::write(s, boost::asio::buffer("GET /late HTTP/1.1\r\n" + hostLine() + "\r\n"));
    ASSERT_TRUE(waitFor([&] { return offers["/late"] >= 3; }));
    holder.run([&] {
        server->addHandler([](boost::shared_ptr<ZVHttpReq>& req) {
            req->respond(200, "text/plain", ZVUtil_makeVector("late"));
            return true;
        });
    });
    EXPECT_EQ("late", bodyOf(readAll(s)));
    EXPECT_LT(offersOf("/late"), 47);
}

TEST_F(ZVHttpServerTest, ClientGoneWhileOffersArePending)
{
    start(20);
    boost::weak_ptr<ZVHttpReq> watched;
    holder.run([&] {
        server->addHandler([&](boost::shared_ptr<ZVHttpReq>& req) {
            if (req->url == "/gone" && watched.expired())
                note([&] { watched = req; });
            return false;
        });
    });
    {
        tcp::socket s(io);
        s.connect(loopback(port));
        boost::asio::write(s, boost::asio::buffer("GET /gone HTTP/1.1\r\n" + hostLine() + "\r\n"));
        ASSERT_TRUE(waitFor([&] { return offers["/gone"] >= 2; }));
    }
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
    // The pending offer held the request; it went with the connection.
    bool expired = false;
    EXPECT_TRUE(pollUntil([&] {
        holder.run([&] { expired = watched.expired(); });
        return expired;
    }));
    const int offered = offersOf("/gone");
    // A late answer for its id is ignored.
    holder.run([&] { server->sendHttpResponse(1, 200, "text/plain", ZVUtil_makeVector("late")); });
    EXPECT_LT(offered, 47);
}

TEST_F(ZVHttpServerTest, IncompleteRequestIsClosedAtTheRequestLimit)
{
    start(5, 200);
    tcp::socket s(io);
    s.connect(loopback(port));
    boost::asio::write(s, boost::asio::buffer("GET /echo HTTP/1.1\r\nHost: 127.0"));
    EXPECT_EQ("", readAll(s));
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
    // A request that arrives in time is served however long it then waits.
    tcp::socket d(io);
    d.connect(loopback(port));
    boost::asio::write(d, boost::asio::buffer("GET /defer HTTP/1.1\r\n" + hostLine() + "\r\n"));
    ASSERT_TRUE(waitFor([&] { return deferred.size() == 1; }));
    // Well past the limit, by the server's own clock.
    ZVTestLatch later;
    holder.core->sched([&] { later.countDown(); }, 400u, nullptr);
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(1u, connections());
}

// A request that cannot fit one request's limit is refused as soon as it
// has used the limit up, and the connection closes: a request line without
// its end gets 400, a head of too many header bytes 431, a head just under
// the limit is served. What such a client sends after that is not kept.
TEST_F(ZVHttpServerTest, ARequestPastTheLimitIsRefusedAtOnce)
{
    start();  // the real request time-out: an answer that waits for it fails the test's clock
    const size_t limit = ZVHttpRequestParser::MAX_INPUT_BYTES;
    const std::string big(limit, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"endless request line", "GET /echo?x=" + big + big + big + big, "HTTP/1.1 400 "},
        {"head past the limit", "GET /echo HTTP/1.1\r\n" + hostLine() + "X-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
        {"head just under it", "GET /echo?x=fits HTTP/1.1\r\n" + hostLine() + "X-Big: " +
                                   std::string(limit - 200, 'a') + "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        tcp::socket s(io);
        s.connect(loopback(port));
        // Written from a thread of its own: the server stops reading once
        // it refused, and the write then ends with an error.
        boost::thread writer([&] {
            boost::system::error_code ec;
            boost::asio::write(s, boost::asio::buffer(c.bytes), ec);
        });
        const std::string answer = readAll(s);
        writer.join();
        EXPECT_EQ(0u, answer.find(c.status)) << answer.substr(0, 80);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(ZVHttpServer::REQUEST_TIMEOUT_MS / 2));
    }
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
    EXPECT_EQ("GET after [] ", bodyOf(curl("", "/echo?x=after").out));
}

// Waits until the socket has something to read (or has ended), without
// reading it; false when nothing came within the time.
bool awaitReadable(tcp::socket& s, int ms = 10000)
{
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// What a client reads to the end, and how the end came.
struct Ending {
    std::string bytes;
    boost::system::error_code ec;
};

Ending readToEnd(tcp::socket& s)
{
    Ending e;
    char buf[8192];
    for (;;) {
        const size_t got = s.read_some(boost::asio::buffer(buf), e.ec);
        if (e.ec)
            return e;
        e.bytes.append(buf, got);
    }
}

// A client still sending when its refusal comes reads the refusal whole:
// the server ends its side after the answer and drops what still comes,
// where closing at once would have the kernel reset the connection and
// throw the answer away unread. Shown without load: the rest of the head
// is sent only once the answer has reached the client.
TEST_F(ZVHttpServerTest, AClientStillSendingReadsItsRefusalWhole)
{
    start();
    const size_t limit = ZVHttpRequestParser::MAX_INPUT_BYTES;
    struct Case {
        const char* name;
        std::string first;
        const char* status;
    } cases[] = {
        {"head past the limit", "GET /echo HTTP/1.1\r\n" + hostLine() + "X-Big: " + std::string(limit + 4096, 'a'),
         "HTTP/1.1 431 "},
        {"malformed request line", "GET /echo HTTP/1.1 x\r\n" + hostLine() + "X-Big: " + std::string(8192, 'a'),
         "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket s(io);
        s.connect(loopback(port));
        boost::asio::write(s, boost::asio::buffer(c.first));
        ASSERT_TRUE(awaitReadable(s));
        // The rest of the head, slowly: each piece after the one before has gone.
        boost::system::error_code ec;
        for (int i = 0; i < 16 && !ec; ++i)
            boost::asio::write(s, boost::asio::buffer(std::string(4096, 'b')), ec);
        if (!ec)
            boost::asio::write(s, boost::asio::buffer(std::string("\r\n\r\n")), ec);
        EXPECT_FALSE(ec) << ec.message();
        s.shutdown(tcp::socket::shutdown_send, ec);
        const Ending end = readToEnd(s);
        EXPECT_EQ(boost::asio::error::eof, end.ec) << end.ec.message();
        EXPECT_EQ(0u, end.bytes.find(c.status)) << end.bytes.substr(0, 80);
        EXPECT_EQ(end.bytes.size() - 4, end.bytes.find("\r\n\r\n")) << end.bytes;
    }
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
    EXPECT_EQ("GET after [] ", bodyOf(curl("", "/echo?x=after").out));
}

// The same for an answer that ends the connection while most of it still
// waits in the server's kernel for a slow reader (a small window): what the
// client sends meanwhile must not have the server's kernel reset the
// connection and drop the rest of the answer.
TEST_F(ZVHttpServerTest, ASlowReaderStillSendingGetsTheWholeAnswer)
{
    start();
    const std::string body(12000, 'z');
    const std::string request = "POST /echo?x=1 HTTP/1.0\r\n" + hostLine() +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    tcp::socket s(io);
    s.open(tcp::v4());
    s.set_option(boost::asio::socket_base::receive_buffer_size(2048));
    s.connect(loopback(port));
    boost::asio::write(s, boost::asio::buffer(request));
    ASSERT_TRUE(awaitReadable(s));
    boost::system::error_code ec;
    for (int i = 0; i < 4 && !ec; ++i)
        boost::asio::write(s, boost::asio::buffer(std::string(1024, 'b')), ec);
    EXPECT_FALSE(ec) << ec.message();
    s.shutdown(tcp::socket::shutdown_send, ec);
    const Ending end = readToEnd(s);
    EXPECT_EQ(boost::asio::error::eof, end.ec) << end.ec.message();
    const std::string got = bodyOf(end.bytes);
    EXPECT_EQ(body.size() + 10, got.size());
    EXPECT_TRUE(got == "POST 1 [] " + body);
}

// Lingering is bounded: a client that neither closes nor stops sending
// after its answer cannot hold the connection.
TEST_F(ZVHttpServerTest, LingeringAfterTheAnswerIsBounded)
{
    start();
    const std::string refused = "GET /echo HTTP/1.1\r\n" + hostLine() + "X-Big: " +
                                std::string(ZVHttpRequestParser::MAX_INPUT_BYTES + 100, 'a');
    {
        SCOPED_TRACE("a client that stays silent and open");
        tcp::socket s(io);
        s.connect(loopback(port));
        boost::asio::write(s, boost::asio::buffer(refused));
        const auto began = std::chrono::steady_clock::now();
        // The answer's end comes at once (our side is shut); the connection
        // goes after the lingering time although this client keeps its side.
        const Ending end = readToEnd(s);
        EXPECT_EQ(boost::asio::error::eof, end.ec) << end.ec.message();
        EXPECT_EQ(0u, end.bytes.find("HTTP/1.1 431 "));
        EXPECT_TRUE(pollUntil([&] { return connections() == 0; }, ZVHttpServerConn::LINGER_MS * 5));
        EXPECT_GE(std::chrono::steady_clock::now() - began,
                  std::chrono::milliseconds(ZVHttpServerConn::LINGER_MS * 9 / 10));
    }
    {
        SCOPED_TRACE("a client that keeps sending");
        tcp::socket s(io);
        s.connect(loopback(port));
        boost::asio::write(s, boost::asio::buffer(refused));
        ASSERT_TRUE(awaitReadable(s));
        // Far more than the bound and what the kernels' buffers hold: the
        // server must end it by a reset before this is all written.
        const size_t most = 256u * 1024 * 1024;
        const std::string piece(64 * 1024, 'b');
        size_t written = 0;
        boost::system::error_code ec;
        while (!ec && written < most)
            written += boost::asio::write(s, boost::asio::buffer(piece), ec);
        EXPECT_TRUE(ec) << written;
        EXPECT_LT(written, most);
        EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
    }
    EXPECT_EQ("GET after [] ", bodyOf(curl("", "/echo?x=after").out));
}

TEST_F(ZVHttpServerTest, ThousandSilentSocketsAreReapedAndTheServerKeepsAnswering)
{
    // Room for our 1000 ends and the server's, whatever the default.
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
        lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    }
    start(5, ZVHttpServer::REQUEST_TIMEOUT_MS, 300, ZVSnifferServer::MAX_PENDING);
    std::vector<boost::shared_ptr<tcp::socket> > silent;
    for (int i = 0; i < 1000; ++i) {
        silent.push_back(boost::make_shared<tcp::socket>(io));
        silent.back()->connect(loopback(port));
    }
    // Answered while the silent ones wait.
    const Curl busy = curl("", "/echo?x=busy");
    EXPECT_EQ(0, busy.exit);
    EXPECT_EQ("GET busy [] ", bodyOf(busy.out));
    EXPECT_LE(pending(), ZVSnifferServer::MAX_PENDING);
    // Every silent socket is closed by the server.
    for (auto& s : silent)
        EXPECT_EQ("", readAll(*s));
    EXPECT_TRUE(pollUntil([&] { return pending() == 0; }));
    const Curl after = curl("", "/echo?x=after");
    EXPECT_EQ("GET after [] ", bodyOf(after.out));
}

TEST_F(ZVHttpServerTest, TransferStreamsByTransfer)
{
    start();
    tcp::socket a(io), b(io);
    a.connect(loopback(port));
    b.connect(loopback(port));
    boost::asio::write(a, boost::asio::buffer("GET /stream HTTP/1.1\r\n" + hostLine() + "\r\n"));
    boost::asio::write(b, boost::asio::buffer("GET /defer HTTP/1.1\r\n" + hostLine() + "\r\n"));
    ASSERT_TRUE(waitFor([&] { return kept.size() == 2; }));
    // The deferred one is turned into a stream of another transfer, from
    // another thread; the hand-over runs on the core.
    unsigned long long deferredId = 0;
    {
        boost::mutex::scoped_lock lock(events.mutex);
        deferredId = deferred.at(0);
    }
    server->sendHttpStream(deferredId, "hash", "key");
    EXPECT_TRUE(pollUntil([&] { return owner->calls == 1; }));
    EXPECT_TRUE(owner->onCore);
    bool any = false, first = false, second = false;
    holder.run([&] {
        any = server->hasStreams(nullptr);
        first = server->hasStreams(torrentAt(0));
        second = server->hasStreams(torrentAt(1));
        server->notifyStreams(*torrentAt(1), 9);
    });
    EXPECT_TRUE(any && first && second);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstream";
    EXPECT_EQ(answer, readAll(a, answer.size()));
    EXPECT_EQ(answer, readAll(b, answer.size()));
    holder.run([&] {
        EXPECT_EQ(std::vector<unsigned int>{9}, FakeStream::seen());
        FakeStream::seen().clear();
        // The stream lets go of its transfer before closeStreams returns (the
        // transfer stops next); its connection leaves the table at once and
        // is freed later.
        const int destroyedBefore = FakeStream::destroyed();
        server->closeStreams(torrentAt(0));
        EXPECT_EQ(destroyedBefore + 1, FakeStream::destroyed());
        EXPECT_EQ(1u, server->connectionCount());
    });
    EXPECT_EQ("", readAll(a));
    EXPECT_EQ(1u, connections());
    holder.run([&] {
        first = server->hasStreams(torrentAt(0));
        second = server->hasStreams(torrentAt(1));
    });
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    holder.run([&] { server->closeStreams(nullptr); });
    EXPECT_EQ("", readAll(b));
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
}

namespace {

class FakeRelay : public ZVStream {
public:
    void start(const std::map<std::string, std::string>&) override
    {
        boost::shared_ptr<ZVBuf> b(new ZVBuf("HTTP/1.1 200 OK\r\n\r\nrelayed", 26));
        listener->onSendData(b);
    }
    int notifyBytesSent(uint32_t queued) override { return queued == 0 ? ZV_STREAM_ENDED : 1; }
    void registerListener(boost::shared_ptr<ZVStreamListener>& l) override { listener = l; }
    boost::shared_ptr<ZVStreamListener> listener;
};

} // namespace

TEST_F(ZVHttpServerTest, RelayedStreamByIdFromAnotherThread)
{
    start();
    tcp::socket s(io);
    s.connect(loopback(port));
    boost::asio::write(s, boost::asio::buffer("GET /defer HTTP/1.1\r\n" + hostLine() + "\r\n"));
    ASSERT_TRUE(waitFor([&] { return deferred.size() == 1; }));
    boost::shared_ptr<ZVStream> relay(new FakeRelay());
    server->sendStream(deferred.at(0), relay);
    relay.reset();
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nrelayed", readAll(s));
}

// Deferred answers come from threads other than the core's.
class ZVHttpServerConcurrencyTest : public ZVHttpServerFixture {
protected:
    ~ZVHttpServerConcurrencyTest() override
    {
        holder.run([this] { kept.clear(); });
    }
};

TEST_F(ZVHttpServerConcurrencyTest, DeferredAnswerReachesItsRequestOnly)
{
    start();
    tcp::socket first(io), second(io);
    first.connect(loopback(port));
    boost::asio::write(first, boost::asio::buffer("GET /defer HTTP/1.1\r\n" + hostLine() + "\r\n"));
    ASSERT_TRUE(waitFor([&] { return deferred.size() == 1; }));
    second.connect(loopback(port));
    boost::asio::write(second, boost::asio::buffer("GET /defer HTTP/1.1\r\n" + hostLine() + "\r\n"));
    ASSERT_TRUE(waitFor([&] { return deferred.size() == 2; }));
    {
        boost::mutex::scoped_lock lock(events.mutex);
        EXPECT_EQ((std::vector<unsigned long long>{1, 2}), deferred);
    }
    // Ids nobody carries, then id 2, each from a thread of its own.
    std::vector<boost::shared_ptr<boost::thread> > threads;
    for (unsigned long long id : {0ull, 99ull, 2ull})
        threads.push_back(boost::make_shared<boost::thread>([this, id] {
            server->sendHttpResponse(id, 200, "text/plain", ZVUtil_makeVector("for " + std::to_string(id)));
        }));
    for (auto& t : threads)
        t->join();
    EXPECT_EQ("for 2", bodyOf(readAll(second)));
    // The first is still waiting: its own answer comes through now.
    boost::thread([this] { server->sendHttpResponse(1, 200, "text/plain", ZVUtil_makeVector("for 1")); }).join();
    EXPECT_EQ("for 1", bodyOf(readAll(first)));
}

TEST_F(ZVHttpServerConcurrencyTest, ManyThreadsAnswerManyClients)
{
    start();
    const int n = 16;
    std::vector<boost::shared_ptr<tcp::socket> > clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(boost::make_shared<tcp::socket>(io));
        clients.back()->connect(loopback(port));
        boost::asio::write(*clients.back(), boost::asio::buffer("GET /defer HTTP/1.1\r\n" + hostLine() + "\r\n"));
    }
    ASSERT_TRUE(waitFor([&] { return deferred.size() == static_cast<size_t>(n); }));
    std::vector<boost::shared_ptr<boost::thread> > threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(boost::make_shared<boost::thread>([this, t] {
            for (int id = 1 + t; id <= n; id += 4) {
                server->sendHttpResponse(id, 200, "text/plain", ZVUtil_makeVector("id " + std::to_string(id)));
                // Repeats find the request answered and do nothing.
                server->sendHttpResponse(id, 500, "text/plain", ZVUtil_makeVector("again"));
            }
        }));
    for (auto& t : threads)
        t->join();
    std::map<std::string, int> bodies;
    for (auto& c : clients)
        ++bodies[bodyOf(readAll(*c))];
    EXPECT_EQ(static_cast<size_t>(n), bodies.size());
    EXPECT_EQ(0, bodies.count("again"));
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
}

TEST_F(ZVHttpServerConcurrencyTest, PipelinedDeferredAnswersComeBackInOrder)
{
    start();
    // 200 requests in one write, together past one request's input limit, so
    // the socket holds part of them back while answers are under way.
    const int n = 200;
    const std::string pad(700, 'p');
    std::string all;
    for (int i = 0; i < n; ++i)
        all += "GET /keepdefer?x=" + std::to_string(i) + " HTTP/1.1\r\n" + hostLine() + "X-Pad: " + pad + "\r\n" +
               (i == n - 1 ? "Connection: close\r\n" : "") + "\r\n";
    ASSERT_GT(all.size(), static_cast<size_t>(ZVHttpRequestParser::MAX_INPUT_BYTES));
    // Answered from another thread as each request becomes current, the
    // way the application answers: by id, after a hop through its queue.
    boost::thread answerer([this] {
        for (int i = 0; i < n; ++i) {
            unsigned long long id = 0;
            std::string x;
            if (!waitFor([&] { return deferred.size() > static_cast<size_t>(i); }))
                return;
            {
                boost::mutex::scoped_lock lock(events.mutex);
                id = deferred[i];
                x = deferredX[id];
            }
            server->sendHttpResponse(id, 200, "text/plain", ZVUtil_makeVector("answer " + x));
            // A second answer for the same id never reaches the next request.
            server->sendHttpResponse(id, 500, "text/plain", ZVUtil_makeVector("again"));
        }
    });
    tcp::socket s(io);
    s.connect(loopback(port));
    boost::asio::write(s, boost::asio::buffer(all));
    const auto answers = splitAnswers(readAll(s));
    answerer.join();
    ASSERT_EQ(static_cast<size_t>(n), answers.size());
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(0u, answers[i].first.find("HTTP/1.1 200 OK\r\n")) << i;
        EXPECT_EQ("answer " + std::to_string(i), answers[i].second);
    }
    EXPECT_TRUE(pollUntil([&] { return connections() == 0; }));
}

}  // namespace ZV_UNIT_ID
