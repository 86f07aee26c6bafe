/*
 * Exercises ZVHttpPacket both as a reader of HTTP/1 answers and as a writer of request heads. The
 * reading tests push text through feed, which adds a piece to a ZVBufChain, calls parseStream and
 * repeats while more is wanted; the packet keeps its progress between calls. They check the
 * verdict together with the bytes consumed and left over, because a wrong split would spoil the
 * next answer on a connection. The writing tests compare whole strings, so header order and line
 * ends count.
 */
#include "ZVHttpPacket.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZVBufChain.h"
#include "ZVHttpPacketListener.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

// Feeds bytes to a fresh answer in pieces of the given sizes and returns the
// last result; leftover holds what stayed in the chain.
struct Fed {
    ZVParseResult result;
    uint32_t consumed;
    std::string leftover;
};

// A split of 0 hands everything over in one piece. The chain outlives the loop, so bytes the
// parser left unread are seen again in front of the next piece. A call that ends in done or bad
// stops the feeding.
Fed feed(ZVHttpPacket& p, const std::string& bytes, uint32_t split)
{
    ZVBufChain chain;
    Fed f = {ZV_PARSE_MORE, 0, ""};
    uint32_t pos = 0;
    do {
        const uint32_t n = std::min<uint32_t>(split ? split : bytes.size(), bytes.size() - pos);
        chain.put(ZVByteRange(bytes.data() + pos, n));
        pos += n;
        // parseStream sets this count for its own call, so the total has to be summed here.
        uint32_t used = 0;
        f.result = p.parseStream(chain, &used);
        f.consumed += used;
    } while (f.result == ZV_PARSE_MORE && pos < bytes.size());
    f.leftover = chain.str(0) + bytes.substr(pos);
    return f;
}

struct Recorder : public ZVHttpPacketListener {
    void onFailure(ZVHttpPacket&, const boost::shared_ptr<ZVHttpPacket>& r, ZVResult code) override
    {
        failures.push_back(code);
        last = r;
    }
    void onResponse(ZVHttpPacket&, const boost::shared_ptr<ZVHttpPacket>& r) override
    {
        ++responses;
        last = r;
    }
    std::vector<ZVResult> failures;
    int responses = 0;
    boost::shared_ptr<ZVHttpPacket> last;
};

} // namespace

TEST(ZVHttpPacketTest, ParsesAnAnswerSplitAtEveryOffset)
{
    // The head is 64 bytes, so with the 5 body bytes 69 of the 81 must be consumed. X-A has two
    // blanks on each side of its value to show that outer blanks are trimmed and the inner one
    // kept.
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\nX-A:  b c  \r\n\r\n";
    const std::string bytes = head + "hello" + "HTTP/1.1 200";
    for (uint32_t split = 1; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
        const Fed f = feed(p, bytes, split);
        ASSERT_EQ(ZV_PARSE_DONE, f.result);
        EXPECT_TRUE(p.isComplete());
        EXPECT_EQ(206u, p.getResultCode());
        EXPECT_EQ("Partial Content", p.getReason());
        EXPECT_FALSE(p.isHttp10());
        EXPECT_EQ("hello", p.body.str());
        EXPECT_EQ("b c", p.getHeader("X-A"));
        EXPECT_EQ(head.size() + 5, f.consumed);
        // What follows belongs to the next answer and stays in the chain.
        EXPECT_EQ("HTTP/1.1 200", f.leftover.substr(0, 12));
    }
}

TEST(ZVHttpPacketTest, AcceptsAndRefusesHeads)
{
    struct Case {
        const char* name;
        std::string bytes;
        ZVParseResult want;
        ZVParseReason why;
        // A refusal does not wipe a status already read: 200 when a later header is bad, 0 when
        // the status line itself is.
        uint32_t status;
        std::string body;
    };
    // The length limit is tried at 20971520, which waits for a body, and at 20971521, which is
    // refused. Several bad heads stop right after the bad line, so the refusal has to come from
    // that line and not from the empty line ending the head. With bare LF lines, the length of 4
    // covers a, b, CR and LF: line ends inside a body are plain bytes.
    const Case cases[] = {
        {"no reason", "HTTP/1.1 200\r\n\r\n", ZV_PARSE_DONE, ZV_PARSE_REASON_NONE, 200, ""},
        {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", ZV_PARSE_DONE, ZV_PARSE_REASON_NONE, 404, "no"},
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 4\n\nab\r\n", ZV_PARSE_DONE, ZV_PARSE_REASON_NONE, 200, "ab\r\n"},
        {"limit accepted", "HTTP/1.1 200 OK\r\nContent-Length: 20971520\r\n\r\n", ZV_PARSE_MORE, ZV_PARSE_REASON_NONE, 200, ""},
        {"one past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_TOO_LARGE, 200, ""},
        {"past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_TOO_LARGE, 200, ""},
        {"12x", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 200, ""},
        {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 200, ""},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 200, ""},
        {"lower-case length frames", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcdef", ZV_PARSE_DONE, ZV_PARSE_REASON_NONE, 200, "abc"},
        {"not HTTP", "HTTX/1.1 200 OK\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 0, ""},
        {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 0, ""},
        {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 0, ""},
        {"short status line", "HTTP/1.1\r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 0, ""},
        {"no code", "HTTP/1.1   \r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 0, ""},
        {"code with letters", "HTTP/1.1 2x0 OK\r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 0, ""},
        {"huge code", "HTTP/1.1 99999999999 OK\r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 0, ""},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 200, ""},
        {"blank-only header", "HTTP/1.1 200 OK\r\n   \r\n\r\n", ZV_PARSE_BAD, ZV_PARSE_REASON_SYNTAX, 200, ""},
        {"name then blanks then colon", "HTTP/1.1 200 OK\r\nX-A  :v\r\n\r\n", ZV_PARSE_DONE, ZV_PARSE_REASON_NONE, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
        const Fed f = feed(p, c.bytes, 0);
        EXPECT_EQ(c.want, f.result);
        EXPECT_EQ(c.why, p.badReason());
        if (c.want == ZV_PARSE_BAD) {
            // Bad stays bad: what is left is never read as an answer.
            ZVBufChain rest;
            rest.put(ZVByteRange(f.leftover));
            // Starts at 7 so that the 0 expected below proves the call wrote it.
            uint32_t used = 7;
            EXPECT_EQ(ZV_PARSE_BAD, p.parseStream(rest, &used));
            EXPECT_EQ(0u, used);
        }
        EXPECT_EQ(c.status, p.getResultCode());
        EXPECT_EQ(c.body, p.body.str());
    }
}

TEST(ZVHttpPacketTest, TakesTheLargestBodyWhole)
{
    const uint32_t n = ZVHttpPacket::ZV_HTTP_PACKET_MAX_BODY;
    const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
                              std::string(n, 'z') + "next";
    ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
    const Fed f = feed(p, bytes, 65536);
    ASSERT_EQ(ZV_PARSE_DONE, f.result);
    EXPECT_EQ(n, p.body.length);
    EXPECT_EQ("next", f.leftover);
}

TEST(ZVHttpPacketTest, HeadAnswerEndsAtTheEmptyLine)
{
    ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
    // Must be set before feeding: the head names a length of 1000 but no body follows, and without
    // this the parser would take the next 17 bytes as body and wait for 983 more.
    p.dontParseContent();
    const Fed f = feed(p, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nHTTP/1.1 200 OK\r\n", 0);
    EXPECT_EQ(ZV_PARSE_DONE, f.result);
    EXPECT_EQ("1000", p.getHeader("Content-Length"));
    EXPECT_EQ(0u, p.body.length);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n", f.leftover);
}

TEST(ZVHttpPacketTest, RefusesEndlessLinesAndHeads)
{
    {
        ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
        // There is no line end after the long value, so the refusal must come from the length
        // reached so far; otherwise the packet would go on collecting.
        const std::string bytes = "HTTP/1.1 200 OK\r\nX: " + std::string(ZVHttpPacket::ZV_HTTP_PACKET_MAX_LINE + 8, 'a');
        EXPECT_EQ(ZV_PARSE_BAD, feed(p, bytes, 4096).result);
        EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, p.badReason());
    }
    {
        ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
        std::string bytes = "HTTP/1.1 200 OK\r\n";
        // Each line is short and named after the current size (X-17, then X-65), so it is the sum
        // of the lines that passes the head limit.
        while (bytes.size() < ZVHttpPacket::ZV_HTTP_PACKET_MAX_HEAD + 100)
            bytes += "X-" + std::to_string(bytes.size()) + ": 0123456789012345678901234567890123456789\r\n";
        EXPECT_EQ(ZV_PARSE_BAD, feed(p, bytes, 8192).result);
        EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, p.badReason());
    }
}

// A head sent a byte at a time, with a line near the longest taken: each
// line is searched for its end once, so the work stays linear in the head.
TEST(ZVHttpPacketTest, HeadFedByteByByteIsSearchedOnce)
{
    // With the 8 bytes of the name and separator the line is 8 short of the limit, not counting
    // its line end.
    std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(ZVHttpPacket::ZV_HTTP_PACKET_MAX_LINE - 16, 'a') +
                       "\r\n";
    for (int i = 0; i < 200; ++i)
        head += "X-" + std::to_string(i) + ": v\r\n";
    head += "Content-Length: 2\r\n\r\n";
    ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
    const Fed f = feed(p, head + "ok", 1);
    ASSERT_EQ(ZV_PARSE_DONE, f.result);
    EXPECT_EQ(head.size() + 2, f.consumed);
    EXPECT_EQ("ok", p.body.str());
    // A search restarted at every byte would cost about half the square of the line length: a line
    // of 1000 bytes would take 500500 looks.
    EXPECT_LT(p.scannedBytes(), 2 * head.size());
}

TEST(ZVHttpPacketTest, FormatsTheRequestHead)
{
    ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
    p.setType("GET");
    p.setUrl("http://hosta:81/dir/a%20b%25c?z=1&a=x%2Fy&a=2");
    // The target sorts the query by name and the later of two equal names wins, so a=x%2Fy gives
    // way to a=2; escapes in the path stay as they were.
    EXPECT_EQ("/dir/a%20b%25c?a=2&z=1", p.getTarget());
    p.setHeader("Host", "hosta");
    p.setHeader("Connection", "Keep-Alive");
    EXPECT_EQ("GET /dir/a%20b%25c?a=2&z=1 HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: hosta\r\n\r\n",
              p.formatRequestHeader(false));
    p.removeHeader("Connection");
    p.body.put(std::string("abc"));
    p.setType("POST");
    // With true the URL is written as given, with both a values. The 3 body bytes bring in a
    // Content-Length the test never set, but are not part of the result.
    EXPECT_EQ("POST http://hosta:81/dir/a%20b%25c?z=1&a=x%2Fy&a=2 HTTP/1.1\r\nContent-Length: 3\r\nHost: hosta\r\n\r\n",
              p.formatRequestHeader(true));

    ZVHttpPacket old(boost::shared_ptr<ZVHttpPacketListener>(), true);
    // HEAD alone makes the packet expect no content, and a URL without a path is asked for as a
    // single slash.
    old.setType("HEAD");
    old.setUrl("http://hosta");
    EXPECT_TRUE(old.expectsNoContent());
    EXPECT_EQ("HEAD / HTTP/1.0\r\n\r\n", old.formatRequestHeader(false));
}

TEST(ZVHttpPacketTest, DecodedLineBreaksNeverReachTheRequestLine)
{
    ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
    p.setType("GET");
    // %0D%0A stands for CR LF; written out decoded, it would end the request line and make X-Evil
    // a header of its own.
    p.setUrl("http://h/a%0D%0AX-Evil:%201?k=%0D%0A");
    EXPECT_EQ(std::string::npos, p.formatRequestHeader(false).find("\r\nX-Evil"));
    EXPECT_EQ("/a%0D%0AX-Evil:%201?k=%0D%0A", p.getTarget());
    EXPECT_THROW(p.setUrl("http://h/%zz"), ZVResultException);
}

TEST(ZVHttpPacketTest, HeaderLookupIgnoresCase)
{
    ZVHttpPacket p(boost::shared_ptr<ZVHttpPacketListener>(), false);
    feed(p, "HTTP/1.1 302 Found\r\nlocation: /x\r\nContent-Length: 0\r\n\r\n", 0);
    EXPECT_EQ("/x", p.getHeader("Location"));
    EXPECT_EQ("0", p.getHeader("content-LENGTH"));
    EXPECT_EQ("", p.getHeader("Absent"));
}

TEST(ZVHttpPacketTest, DeliversToItsListener)
{
    boost::shared_ptr<Recorder> rec(new Recorder);
    ZVHttpPacket p(rec, false);
    boost::shared_ptr<ZVHttpPacket> answer(new ZVHttpPacket(boost::shared_ptr<ZVHttpPacketListener>(), false));
    // The outcome goes to the listener of the request p, while the answer is just the argument;
    // the answer's own listener is null.
    p.deliverSuccess(answer);
    p.deliverFailure(answer, ZV_ERR_TIMEOUT);
    EXPECT_EQ(1, rec->responses);
    EXPECT_EQ(std::vector<ZVResult>{ZV_ERR_TIMEOUT}, rec->failures);
    // Without a listener nothing happens.
    answer->deliverSuccess(answer);
    answer->deliverFailure(answer, ZV_FAILURE);
}

}  // namespace ZV_UNIT_ID
