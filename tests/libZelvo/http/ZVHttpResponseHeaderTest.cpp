/*
 * Drives the response head parser with byte strings put into a buffer chain and checks what each
 * parse call returns, what it takes out of the chain and what it reports. The tests share one
 * pattern: put bytes, call parse, and go on while it answers ZV_PARSE_MORE. After ZV_PARSE_DONE
 * the chain must hold just the body, and the status, stored headers and listener calls are
 * compared with the head that was sent. Other cases cover malformed heads, the size cap and the
 * cost of tiny pieces.
 */
#include <gtest/gtest.h>

#include "ZVHttpResponseHeader.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZVBufChain.h"
#include "ZVHttpResponseHeaderListener.h"

namespace ZV_UNIT_ID {

namespace {

// Keeps the calls in a vector, not a map, so the tests can check order and see a repeated header
// twice.
struct RecordingListener : public ZVHttpResponseHeaderListener {
    void onHeader(const std::string& name, const std::string& value) override { seen.push_back(std::make_pair(name, value)); }
    std::vector<std::pair<std::string, std::string>> seen;
};

// Feeds bytes in two pieces split at `split`, as a socket would append them.
struct Feed {
    // Starts as ZV_PARSE_MORE because feedSplit also uses it as the gate for parsing: the first
    // piece must get through.
    ZVParseResult last = ZV_PARSE_MORE;
    unsigned long consumedTotal = 0;
};

// Parses after each non-empty piece until the result is no longer ZV_PARSE_MORE, and adds up the
// consumed counts over the calls. The caller keeps the chain and can look at what is left in it.
Feed feedSplit(ZVHttpResponseHeader& h, ZVBufChain& chain, const std::string& bytes, size_t split)
{
    Feed f;
    const std::string parts[2] = {bytes.substr(0, split), bytes.substr(split)};
    for (const std::string& p : parts) {
        // A split at 0 or at the full length makes one piece empty; it is skipped so that parse
        // runs only after new bytes.
        if (p.empty())
            continue;
        chain.put(ZVByteRange(p));
        // Once the head is done the rest is body: it only lands in the chain.
        if (f.last != ZV_PARSE_MORE)
            continue;
        // A junk start value: if parse left the count unset, even when it wants more, the total
        // would be 99 too high.
        unsigned long consumed = 99;
        f.last = h.parse(chain, &consumed);
        f.consumedTotal += consumed;
    }
    return f;
}

} // namespace

TEST(ZVHttpResponseHeaderTest, ByteAtATimeLeavesExactlyTheBody)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    const std::string all = head + "BODY";
    auto listener = boost::make_shared<RecordingListener>();
    ZVHttpResponseHeader h(listener);
    ZVBufChain chain;
    unsigned long total = 0;
    // Stops as soon as the head is done, so the loop puts no byte of BODY into the chain.
    for (size_t i = 0; i < all.size() && !h.isDone(); ++i) {
        chain.put(ZVByteRange(all.data() + i, 1));
        unsigned long consumed = 77;
        // Only the last byte of the head, the LF of the empty line, may turn the answer to
        // ZV_PARSE_DONE; one byte early or late fails here.
        ASSERT_EQ(i + 1 == head.size() ? ZV_PARSE_DONE : ZV_PARSE_MORE, h.parse(chain, &consumed)) << "at byte " << i;
        total += consumed;
        EXPECT_EQ(i + 1 == head.size(), h.isDone()) << "at byte " << i;
    }
    ASSERT_TRUE(h.isDone());
    // The body bytes were never offered, so feed them after the head.
    chain.put(ZVByteRange(all.data() + head.size(), 4));
    EXPECT_EQ(200u, h.m_status);
    EXPECT_EQ("BODY", chain.str(0));
    EXPECT_EQ(head.size(), total);
    EXPECT_EQ("text/plain", h.get("content-type"));
    ASSERT_EQ(1u, listener->seen.size());
    EXPECT_EQ("Content-Type", listener->seen[0].first);
}

// A server may send its head a byte at a time: each line is searched for
// its end once, so the work stays linear in the head (a search from the
// start on every call is quadratic: minutes for a head near the cap).
TEST(ZVHttpResponseHeaderTest, HeadFedByteByByteIsSearchedOnce)
{
    std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(40000, 'a') + "\r\n";
    // Names are built from the current size, so they differ. Stopping 64 bytes short leaves room
    // for the last filler line and the closing empty line under the cap.
    while (head.size() < ZVHttpResponseHeader::MAX_HEAD_BYTES - 64)
        head += "X-" + std::to_string(head.size()) + ": v\r\n";
    head += "\r\n";
    ASSERT_LE(head.size(), ZVHttpResponseHeader::MAX_HEAD_BYTES);
    // The extra parentheses matter: without them this would declare a function. The listener is
    // null, so parsing has to work with nobody to report to.
    ZVHttpResponseHeader h((boost::shared_ptr<ZVHttpResponseHeaderListener>()));
    ZVBufChain chain;
    for (size_t i = 0; i < head.size(); ++i) {
        chain.put(ZVByteRange(head.data() + i, 1));
        ASSERT_EQ(i + 1 == head.size() ? ZV_PARSE_DONE : ZV_PARSE_MORE, h.parse(chain, nullptr)) << "at byte " << i;
    }
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(40000u, h.get("x-long").size());
    // Searching again from the start of the 40000-byte line on each call would cost about 40000 *
    // 40000 / 2, or 800 million bytes, far over this bound.
    EXPECT_LT(h.scannedBytes(), 2 * head.size());
}

TEST(ZVHttpResponseHeaderTest, EverySplitGivesTheSameHead)
{
    // Bare LF and CR LF mixed; a repeated header; a value with ": " in it; an empty value.
    const std::string head = "HTTP/1.0 302 Found\n"
                             "content-length: 4\r\n"
                             "X-Dup: one\n"
                             "Location: http://h:81/a: b\r\n"
                             "X-Empty: \r\n"
                             "X-Dup: two\r\n"
                             "\n";
    const std::string all = head + "rest";
    // Both ends are included. A split inside the head needs two parse calls; from head.size() on,
    // the first piece completes the head and the second is only appended.
    for (size_t split = 0; split <= all.size(); ++split) {
        SCOPED_TRACE(split);
        auto listener = boost::make_shared<RecordingListener>();
        ZVHttpResponseHeader h(listener);
        ZVBufChain chain;
        Feed f = feedSplit(h, chain, all, split);
        ASSERT_EQ(ZV_PARSE_DONE, f.last);
        ASSERT_TRUE(h.isDone());
        EXPECT_EQ(302u, h.m_status);
        EXPECT_EQ(head.size(), f.consumedTotal);
        EXPECT_EQ("rest", chain.str(0));
        EXPECT_EQ("4", h.get("Content-Length"));
        // The later of two equal names wins in get, while the listener still receives both, as
        // checked below.
        EXPECT_EQ("two", h.get("x-dup"));
        // The value is cut at the first ": " only, so the second one stays in it.
        EXPECT_EQ("http://h:81/a: b", h.get("LOCATION"));
        EXPECT_EQ("", h.get("X-Empty"));
        // A header that was never sent reads the same as one with an empty value; get alone cannot
        // tell them apart.
        EXPECT_EQ("", h.get("X-Never-Sent"));
        ASSERT_EQ(5u, listener->seen.size());
        EXPECT_EQ(std::make_pair(std::string("X-Dup"), std::string("one")), listener->seen[1]);
        EXPECT_EQ(std::make_pair(std::string("X-Dup"), std::string("two")), listener->seen[4]);
    }
}

TEST(ZVHttpResponseHeaderTest, MalformedHeadsFail)
{
    struct Case {
        const char* name;
        std::string bytes;
        ZVParseResult want;
        bool done;
    };
    // Four bytes are too few to judge, but a fifth that doesn't fit "HTTP/" is refused without
    // waiting for a line end. The status must be plain digits followed by a blank and fit 32 bits:
    // 4294967295 passes, 4294967296 does not. For the lone CR, the line "\r\r\n" loses one CR with
    // its LF and the other remains, so it isn't the empty line and has no ": ".
    const Case cases[] = {
        {"four bytes of anything", "XXXX", ZV_PARSE_MORE, false},
        {"not HTTP, before any line end", "HTTX/", ZV_PARSE_BAD, false},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", ZV_PARSE_BAD, false},
        {"no blank after the code", "HTTP/1.0 200\r\n\r\n", ZV_PARSE_BAD, false},
        {"blank after the code", "HTTP/1.0 200 \r\n\r\n", ZV_PARSE_DONE, true},
        {"no blanks at all", "HTTP/1.0\r\n\r\n", ZV_PARSE_BAD, false},
        {"status not decimal", "HTTP/1.0 2x0 OK\r\n\r\n", ZV_PARSE_BAD, false},
        {"status with a sign", "HTTP/1.0 -1 OK\r\n\r\n", ZV_PARSE_BAD, false},
        {"status with a plus", "HTTP/1.0 +200 OK\r\n\r\n", ZV_PARSE_BAD, false},
        {"empty status", "HTTP/1.0  OK\r\n\r\n", ZV_PARSE_BAD, false},
        {"status past 32 bits", "HTTP/1.0 4294967296 OK\r\n\r\n", ZV_PARSE_BAD, false},
        {"largest status", "HTTP/1.0 4294967295 OK\r\n\r\n", ZV_PARSE_DONE, true},
        {"colon without blank", "HTTP/1.1 200 OK\r\nX-A:1\r\n\r\n", ZV_PARSE_BAD, false},
        {"no colon", "HTTP/1.1 200 OK\r\nGarbage\r\n\r\n", ZV_PARSE_BAD, false},
        {"lone CR line is a header line", "HTTP/1.1 200 OK\r\n\r\r\n", ZV_PARSE_BAD, false},
        {"head without its empty line", "HTTP/1.1 200 OK\r\nA: b\r\n", ZV_PARSE_MORE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVHttpResponseHeader h((boost::shared_ptr<ZVHttpResponseHeaderListener>()));
        ZVBufChain chain;
        chain.put(ZVByteRange(c.bytes));
        unsigned long consumed = 0;
        EXPECT_EQ(c.want, h.parse(chain, &consumed));
        EXPECT_EQ(c.done, h.isDone());
        if (c.want == ZV_PARSE_BAD) {
            // Bad stays bad: a well-formed head behind it is not read.
            chain.put(ZVByteRange(std::string("HTTP/1.1 200 OK\r\n\r\n")));
            EXPECT_EQ(ZV_PARSE_BAD, h.parse(chain, &consumed));
            // The repeated call must write zero itself, since the variable may still hold the
            // first call's count.
            EXPECT_EQ(0u, consumed);
            EXPECT_FALSE(h.isDone());
        }
    }
}

TEST(ZVHttpResponseHeaderTest, HeadPastTheCapFails)
{
    // One endless header line, fed in pieces: refused once it passes the cap,
    // not buffered for ever.
    ZVHttpResponseHeader h((boost::shared_ptr<ZVHttpResponseHeaderListener>()));
    ZVBufChain chain;
    const std::string start = "HTTP/1.1 200 OK\r\nX-Long: ";
    chain.put(ZVByteRange(start));
    unsigned long consumed = 0;
    ASSERT_EQ(ZV_PARSE_MORE, h.parse(chain, &consumed));
    const std::string piece(4096, 'a');
    ZVParseResult r = ZV_PARSE_MORE;
    size_t fed = start.size();
    // The second bound ends the loop even if the parser never refuses, so a failure shows up as a
    // wrong result and not as a hang.
    while (r == ZV_PARSE_MORE && fed < 2 * ZVHttpResponseHeader::MAX_HEAD_BYTES) {
        chain.put(ZVByteRange(piece));
        fed += piece.size();
        r = h.parse(chain, &consumed);
    }
    EXPECT_EQ(ZV_PARSE_BAD, r);
    // Refusal must come with the first piece that crosses the cap, so at most one piece of 4096
    // bytes goes beyond it.
    EXPECT_LE(fed, ZVHttpResponseHeader::MAX_HEAD_BYTES + piece.size());

    // Many small lines count together.
    ZVHttpResponseHeader many((boost::shared_ptr<ZVHttpResponseHeaderListener>()));
    ZVBufChain lines;
    lines.put(ZVByteRange(std::string("HTTP/1.1 200 OK\r\n")));
    r = many.parse(lines, &consumed);
    // Each line is 20 bytes, so the loop can feed up to 200000 bytes; the test needs the cap to
    // lie below that.
    for (int i = 0; r == ZV_PARSE_MORE && i < 10000; ++i) {
        lines.put(ZVByteRange(std::string("X-Many: 0123456789\r\n")));
        r = many.parse(lines, &consumed);
    }
    EXPECT_EQ(ZV_PARSE_BAD, r);

    // A head of exactly the cap is fine.
    ZVHttpResponseHeader exact((boost::shared_ptr<ZVHttpResponseHeaderListener>()));
    const std::string status = "HTTP/1.1 200 OK\r\n";
    std::string big = status + "X-Fill: ";
    // The 4 leaves room for the two line ends. The text so far is 17 + 8 = 25 bytes, so the fill
    // is the cap less 29, and 25 + fill + 4 gives exactly the cap.
    big += std::string(ZVHttpResponseHeader::MAX_HEAD_BYTES - big.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(ZVHttpResponseHeader::MAX_HEAD_BYTES, big.size());
    ZVBufChain exactChain;
    exactChain.put(ZVByteRange(big));
    EXPECT_EQ(ZV_PARSE_DONE, exact.parse(exactChain, &consumed));
    EXPECT_TRUE(exact.isDone());
}

TEST(ZVHttpResponseHeaderTest, SetReplacesWithoutRegardToCase)
{
    ZVHttpResponseHeader h((boost::shared_ptr<ZVHttpResponseHeaderListener>()));
    ZVBufChain chain;
    // The status text contains a blank of its own, so the code has to end at the first blank after
    // it.
    chain.put(ZVByteRange(std::string("HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n")));
    unsigned long consumed = 0;
    ASSERT_EQ(ZV_PARSE_DONE, h.parse(chain, &consumed));
    EXPECT_EQ("tinyproxy/1.11.1", h.get("PROXY-AGENT"));
    h.set("proxy-Agent", "other");
    EXPECT_EQ("other", h.get("Proxy-agent"));
    // Counts the stored entries: a set that added a second spelling beside the first could still
    // pass the get above, but not this.
    EXPECT_EQ(1u, h.headers().size());
}

}  // namespace ZV_UNIT_ID
