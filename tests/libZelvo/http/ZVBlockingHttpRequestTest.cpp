/*
 * Runs the blocking GET against a scripted loopback server and checks what a call gives back: a
 * result code with the body, either as a pair or appended to a caller's ZVBuf. The tests script a
 * connection and start the server before they build the URL, because the URL carries the server's
 * port. The call then holds the test thread until the answer is complete, the URL is refused or
 * the timeout runs out.
 */
#include "ZVBlockingHttpRequest.h"

#include <gtest/gtest.h>


#include <string>
#include <thread>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCoreTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVZStream.h"

namespace ZV_UNIT_ID {

namespace {

std::string get(const std::string& url, ZVResult* result, unsigned ms = 10000)
{
    const std::pair<ZVResult, std::vector<char> > r =
        ZVBlockingHttpRequest_getUrl(url, boost::posix_time::milliseconds(ms), nullptr);
    *result = r.first;
    return std::string(r.second.begin(), r.second.end());
}

std::string url(const zvtest::ScriptedServer& s, const std::string& path)
{
    return "http://127.0.0.2:" + std::to_string(s.port()) + path;
}

} // namespace

TEST(ZVBlockingHttpRequestTest, AnswersAsTheCallerSeesThem)
{
    const std::string plain = "the whole body";
    const boost::shared_ptr<ZVBuf> gz = ZVZStream_deflate(ZVByteRange(plain), 6, true);
    // Compressed data may contain zero bytes, so the string is built from pointer and length, not
    // as a C string.
    const std::string gzipped(gz->data, gz->length);
    struct Case {
        const char* name;
        std::string answer;
        ZVResult want;
        std::string body;
    };
    // The gzip row wants the plain text, so decoding is done before the caller sees the body. The
    // row cut short announces 100 bytes and sends 14: it must fail with an empty body, not hand
    // over the 14 that came.
    const Case cases[] = {
        {"200", "HTTP/1.0 200 OK\r\nContent-Length: 14\r\n\r\n" + plain, ZV_OK, plain},
        {"200 without a length", "HTTP/1.0 200 OK\r\n\r\n" + plain, ZV_OK, plain},
        {"gzip", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped.size()) +
                     "\r\n\r\n" + gzipped,
         ZV_OK, plain},
        {"404 with a body", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", ZV_FAILURE, ""},
        {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + plain, ZV_FAILURE, ""},
        {"empty body", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", ZV_ERR_TIMEOUT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ScriptedServer server;
        zvtest::ServerScript script;
        script.connection().expect(1).send(c.answer).close();
        ASSERT_TRUE(server.start(script));
        ZVResult r;
        EXPECT_EQ(c.body, get(url(server, "/x"), &r));
        EXPECT_EQ(c.want, r);
        EXPECT_NE(std::string::npos, server.finishedLog().find("REQ GET /x HTTP/1.0|"));
    }
}

TEST(ZVBlockingHttpRequestTest, SilentServerTimesOutAndTheThreadsGo)
{
    zvtest::ScriptedServer server;
    zvtest::ServerScript script;
    script.connection().expect(1).hold();
    ASSERT_TRUE(server.start(script));
    // ThreadSanitizer's runtime starts a thread of its own with the first
    // thread the process makes: one made and joined first counts it here.
    std::thread([] {}).join();
    // Taken with the server already started, so the threads it has by now are in the baseline and
    // a surplus after the request points at the request.
    const unsigned int before = zvtest::threadCount();
    ZVResult r;
    const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
    EXPECT_EQ("", get(url(server, "/never"), &r, 300));
    const long ms = (boost::posix_time::microsec_clock::universal_time() - start).total_milliseconds();
    EXPECT_EQ(ZV_ERR_TIMEOUT, r);
    // The lower bound shows that the 300 ms were really waited out; the upper one leaves room for
    // a slow machine but stays below the 10000 ms that get() uses by default.
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 5000);
    EXPECT_LE(zvtest::threadsDownTo(before), before);
}

TEST(ZVBlockingHttpRequestTest, RefusedUrlReturnsAtOnceAndBufferKeepsWhatItHeld)
{
    // The same buffer serves both calls: the refused URL must leave "xx" alone, and the later
    // download appends its five bytes to it.
    ZVBuf out;
    out.put(std::string("xx"));
    EXPECT_EQ(ZV_ERR_INVALID_URL,
              ZVBlockingHttpRequest_getUrl("ftp://hosta/x", &out, boost::posix_time::seconds(30), nullptr));
    EXPECT_EQ("xx", out.str());

    zvtest::ScriptedServer server;
    zvtest::ServerScript script;
    script.connection().expect(1).send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello").close();
    ASSERT_TRUE(server.start(script));
    EXPECT_EQ(ZV_OK, ZVBlockingHttpRequest_getUrl(url(server, "/y").c_str(), &out, boost::posix_time::seconds(10),
                                                  nullptr));
    EXPECT_EQ("xxhello", out.str());
}

}  // namespace ZV_UNIT_ID
