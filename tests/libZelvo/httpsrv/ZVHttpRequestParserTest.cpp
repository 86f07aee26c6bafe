#include "ZVHttpRequestParser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ZVByteRange.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

namespace {


// Joins the pairs with commas in the map's key order, not in arrival order: X-Empty sent before
// X-Blank still gives "X-Blank=,X-Empty=". An empty map gives an empty string, which leaves its
// field blank between the bars.
std::string mapText(const std::map<std::string, std::string>& m)
{
    std::string out;
    for (const auto& kv : m)
        out += (out.empty() ? "" : ",") + kv.first + "=" + kv.second;
    return out;
}

// Each request as one line: method url|params|headers|body.
class Rec : public ZVHttpRequestParserListener {
public:
    // Records the request before deciding whether to stop, so the request that triggers the stop
    // is in the list too.
    ZVFlow onRequest(const std::string& method, const std::string& url, const std::map<std::string, std::string>& params,
                   const std::map<std::string, std::string>& headers, const std::vector<char>& body) override
    {
        // Only well-formed requests reach the listener.
        EXPECT_FALSE(method.empty());
        // The bars are not escaped. Code that takes such a line apart again relies on the test
        // data having no '|' in its fields.
        requests.push_back(method + " " + url + "|" + mapText(params) + "|" + mapText(headers) + "|" +
                           std::string(body.begin(), body.end()));
        // Kept as a map so that a test can look up single headers; the next request overwrites it.
        lastHeaders = headers;
        // With stopAfter at 1 the first request counts it down to 0 and stops the parser. The next
        // one finds 0, skips the decrement and goes on, so one setting causes one stop.
        return stopAfter > 0 && --stopAfter == 0 ? ZV_STOP : ZV_GO_ON;
    }
    // Separate from a BAD result: the grammar test expects this count to stay 0 even for inputs
    // that the parser rejects.
    void onFailure() override { ++failures; }

    // Feeder appends its "BAD ..." entry here as well, so requests and the failure share one
    // ordered list.
    std::vector<std::string> requests;
    std::map<std::string, std::string> lastHeaders;
    int failures = 0;
    // Stop the parser after this many requests (0: never).
    int stopAfter = 0;
};

// Plays the connection: offers all unconsumed input after each arrival and
// drops what the parser consumed; after a failure it offers nothing more.
// The first BAD goes into the listener's list as "BAD <reason>", so a case
// reads as what the connection saw, in order.
struct Feeder {
    Feeder() : rec(new Rec()), parser(rec) {}

    // Returns the parser's result for this one call. An empty string is a valid arrival: it makes
    // the parser look again at input left from before.
    ZVParseResult offer(const std::string& bytes)
    {
        input += bytes;
        unsigned long consumed = 0;
        const ZVParseResult s = parser.streamParse(ZVByteRange(input), &consumed);
        // Checked before the erase, because std::string::erase clamps a count that is too large
        // and would hide a wrong value.
        EXPECT_LE(consumed, input.size());
        input.erase(0, consumed);
        // A reason must be set exactly when the result is BAD; this is checked after each offer,
        // including those that succeed.
        EXPECT_EQ(s == ZV_PARSE_BAD, parser.badReason() != ZV_PARSE_REASON_NONE);
        // The flag limits the list to one BAD entry, since a failed parser reports BAD again when
        // it is called again.
        if (s == ZV_PARSE_BAD && !bad) {
            bad = true;
            rec->requests.push_back(std::string("BAD ") + ZVParseReason_name(parser.badReason()));
        }
        return s;
    }
    bool bad = false;
    // Makes a single parser call, so inputs with several requests pass only if that one call
    // delivers them all. In the table a request with a body therefore comes last, as the parser
    // returns after a body.
    ZVParseResult whole(const std::string& bytes) { return offer(bytes); }
    // Gives the result of the last byte offered, or MORE for empty input. DONE thus means that the
    // final byte completed a request; a failure ends the loop early and leaves the remaining bytes
    // unsent.
    ZVParseResult byteByByte(const std::string& bytes)
    {
        ZVParseResult s = ZV_PARSE_MORE;
        for (char c : bytes) {
            s = offer(std::string(1, c));
            if (s == ZV_PARSE_BAD)
                break;
        }
        return s;
    }

    // Must be declared before parser: members are initialized in declaration order, and the
    // parser's constructor is given this pointer.
    boost::shared_ptr<Rec> rec;
    ZVHttpRequestParser parser;
    // The unconsumed tail after each offer. Tests read it to see where the parser stopped.
    std::string input;
};

// One input and the full list it must produce, in order. For a failing input the last entry is
// "BAD <reason>", after any requests that were completed first.
struct GrammarCase {
    const char* name;
    std::string input;
    std::vector<std::string> want;
};

} // namespace

TEST(ZVHttpRequestParserTest, GrammarWholeAndByteByByte)
{
    // Ends after the request line, without the blank line, so a case can add header lines or
    // finish the request with one more "\r\n".
    const std::string get = "GET / HTTP/1.1\r\n";
    // In the expected lines "GET /|||" means no parameters, headers or body. Header names are
    // compared in normalized case: a letter at the start or after '-' becomes upper case and the
    // others lower, so x-zelvo-ID gives X-Zelvo-Id, while the b in X-a.b*9 stays small because a
    // dot starts no new part.
    const GrammarCase cases[] = {
        {"plain GET", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", {"GET /index.html||Host=x|"}},
        {"HTTP/1.0 and no headers", "GET /a HTTP/1.0\r\n\r\n", {"GET /a|||"}},
        {"decoded path and params", "GET /a%20b?x=1&y=%41 HTTP/1.1\r\n\r\n", {"GET /a b|x=1,y=A||"}},
        {"param without =", "GET /p?flag&k=v HTTP/1.1\r\n\r\n", {"GET /p|flag=,k=v||"}},
        {"POST with a body", "POST /r HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {"POST /r||Content-Length=5|hello"}},
        {"POST without Content-Length", "POST /r HTTP/1.1\r\n\r\n", {"POST /r|||"}},
        {"PUT with an empty body", "PUT /r HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {"PUT /r||Content-Length=0|"}},
        {"HEAD is known to the parser", "HEAD /h HTTP/1.1\r\n\r\n", {"HEAD /h|||"}},
        {"two GETs", get + "\r\n" + "GET /2 HTTP/1.1\r\n\r\n", {"GET /|||", "GET /2|||"}},
        {"GET then POST", get + "\r\n" + "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nok",
         {"GET /|||", "POST /p||Content-Length=2|ok"}},
        {"GET body is never read", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", {"GET /||Content-Length=3|"}},
        {"two blanks before the URL", "GET  /x HTTP/1.1\r\n\r\n", {"GET /x|||"}},
        {"lower-case content-length", "POST /r HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc",
         {"POST /r||Content-Length=3|abc"}},
        {"mixed-case names", "POST /r HTTP/1.1\r\ncOnTeNt-LeNgTh: 2\r\nHOST: h\r\nx-zelvo-ID: 7\r\n\r\nab",
         {"POST /r||Content-Length=2,Host=h,X-Zelvo-Id=7|ab"}},
        {"empty value", get + "X-Empty:\r\nX-Blank:   \r\n\r\n", {"GET /||X-Blank=,X-Empty=|"}},
        {"blanks around the value", get + "A:  v w  \r\n\r\n", {"GET /||A=v w|"}},
        {"text before a blank names the header", get + "Foo Bar: v\r\n\r\n", {"GET /||Foo=v|"}},
        {"blank before the colon", get + "Host : x\r\n\r\n", {"GET /||Host=x|"}},
        {"blanks before the colon", "POST / HTTP/1.1\r\nContent-Length  : 1\r\n\r\nz",
         {"POST /||Content-Length=1|z"}},
        {"repeated name, last wins", get + "A: 1\r\na: 2\r\n\r\n", {"GET /||A=2|"}},
        {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab",
         {"POST /||Content-Length=2|ab"}},
        {"name characters", get + "X-a.b*9: v\r\n\r\n", {"GET /||X-A.b*9=v|"}},
        // An absolute-form target's authority stands for the Host header,
        // so the server's Host check judges the host the target names.
        {"absolute form", "GET http://evil.example/rest/version HTTP/1.1\r\nHost: 127.0.0.1:60513\r\n\r\n",
         {"GET /rest/version||Host=evil.example|"}},
        {"absolute form without Host", "GET http://127.0.0.1:9/a?b=1 HTTP/1.1\r\n\r\n", {"GET /a|b=1|Host=127.0.0.1:9|"}},
        // Failures: what was complete before the failing line still counts.
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", {"BAD syntax"}},
        {"not a method prefix", "GOT / HTTP/1.1\r\n\r\n", {"BAD syntax"}},
        {"longer than a method", "GETX / HTTP/1.1\r\n\r\n", {"BAD unsupported"}},
        {"method with a digit", "GET1 / HTTP/1.1\r\n\r\n", {"BAD syntax"}},
        {"empty request line", "\r\n", {"BAD syntax"}},
        {"no URL and no version", "GET\r\n\r\n", {"BAD syntax"}},
        {"no version", "GET /\r\n\r\n", {"BAD syntax"}},
        {"blank after the version", "GET / HTTP/1.1 \r\n\r\n", {"BAD syntax"}},
        {"lower-case version", "GET / http/1.1\r\n\r\n", {"BAD syntax"}},
        {"other version", "GET / HTTP/2.0\r\n\r\n", {"BAD syntax"}},
        {"two blanks before the version", "GET /  HTTP/1.1\r\n\r\n", {"BAD syntax"}},
        {"bad percent escape", "GET /a%zz HTTP/1.1\r\n\r\n", {"BAD syntax"}},
        {"header without a colon", get + "Host\r\n\r\n", {"BAD syntax"}},
        {"empty name", get + ": v\r\n\r\n", {"BAD syntax"}},
        {"underscore in a name", get + "X_Y: v\r\n\r\n", {"BAD syntax"}},
        {"tab in a name", get + "X\tY: v\r\n\r\n", {"BAD syntax"}},
        {"continuation line", get + "A: 1\r\n  more\r\n\r\n", {"BAD syntax"}},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {"BAD unsupported"}},
        {"transfer-encoding in any case", "POST / HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n", {"BAD unsupported"}},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", {"BAD syntax"}},
        {"length with trailing text", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", {"BAD syntax"}},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {"BAD syntax"}},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", {"BAD syntax"}},
        // Two lengths that differ leave the end of the body in doubt; the same one twice does not.
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         {"BAD conflict"}},
        {"failure after a good request", get + "\r\nbad\r\n", {"GET /|||", "BAD syntax"}},
        // Two Host lines: a proxy in front and this server could each pick another.
        {"two Host lines", get + "Host: a\r\nHost: b\r\n\r\n", {"BAD conflict"}},
        {"two Host lines in any case", get + "Host: a\r\nhOST: a\r\n\r\n", {"BAD conflict"}},
    };
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh parsers for each case, since a failure or an unfinished request would carry over
        // into the next one.
        Feeder whole, bytes;
        whole.whole(c.input);
        bytes.byteByByte(c.input);
        EXPECT_EQ(c.want, whole.rec->requests);
        EXPECT_EQ(c.want, bytes.rec->requests);
        EXPECT_EQ(0, whole.rec->failures);
    }
}

TEST(ZVHttpRequestParserTest, ReportsWhatIsPendingAndConsumesOnlyCompleteParts)
{
    Feeder f;
    EXPECT_EQ(ZV_PARSE_MORE, f.offer(""));
    // The method check waits for three bytes; lines wait for their "\r\n".
    EXPECT_EQ(ZV_PARSE_MORE, f.offer("GE"));
    // Two bytes are too few to judge the method, so they stay in the input and are offered again
    // with the next arrival.
    EXPECT_EQ("GE", f.input);
    EXPECT_EQ(ZV_PARSE_MORE, f.offer("T / HTTP/1.1\r\nHost: a\r"));
    // The request line is complete and consumed, while the header line stays whole because its
    // "\n" has not come yet.
    EXPECT_EQ("Host: a\r", f.input);
    EXPECT_EQ(ZV_PARSE_DONE, f.offer("\n\r\n"));
    EXPECT_EQ(1u, f.rec->requests.size());

    // A body arrives in parts: the head and the bytes so far are consumed.
    Feeder p;
    // Three of the five declared body bytes are here. The parser takes them over, so the input is
    // empty although no request has been reported.
    EXPECT_EQ(ZV_PARSE_MORE, p.offer("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc"));
    EXPECT_TRUE(p.input.empty());
    EXPECT_TRUE(p.rec->requests.empty());
    // Two bytes complete the body of five; the "GET" behind them must neither join the body nor be
    // consumed.
    EXPECT_EQ(ZV_PARSE_DONE, p.offer("de" + std::string("GET")));
    EXPECT_EQ(std::vector<std::string>{"POST /||Content-Length=5|abcde"}, p.rec->requests);
    // What follows a body waits for the next offer.
    EXPECT_EQ("GET", p.input);

    // A listener that stops the parser gets no further request in that call;
    // the rest stays unconsumed.
    Feeder stop;
    stop.rec->stopAfter = 1;
    EXPECT_EQ(ZV_PARSE_DONE, stop.offer("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(std::vector<std::string>{"GET /1|||"}, stop.rec->requests);
    EXPECT_EQ("GET /2 HTTP/1.1\r\n\r\n", stop.input);
    // No new bytes are needed: the second request is still in the input, and the listener's
    // counter has reached 0, so it no longer stops the parser.
    EXPECT_EQ(ZV_PARSE_DONE, stop.offer(""));
    EXPECT_EQ(2u, stop.rec->requests.size());

    // Lines ended by "\n" alone never end.
    Feeder lf;
    // Without a "\r\n" there is no complete line to judge, so the result is MORE and not a syntax
    // error.
    EXPECT_EQ(ZV_PARSE_MORE, lf.offer("GET / HTTP/1.1\nHost: x\n\n"));
    EXPECT_TRUE(lf.rec->requests.empty());
}

TEST(ZVHttpRequestParserTest, FailureConsumesNothingOfTheFailingLineAndFailsAgain)
{
    // Calls the parser directly instead of through Feeder, so that the test sees the raw consumed
    // counts.
    boost::shared_ptr<Rec> rec(new Rec());
    ZVHttpRequestParser parser(rec);
    const std::string input = "GET / HTTP/1.1\r\nBad_Name: v\r\n\r\n";
    // Starts at a value that no correct call could return here, which shows that the count is
    // written on failure too.
    unsigned long consumed = 99;
    EXPECT_EQ(ZV_PARSE_BAD, parser.streamParse(ZVByteRange(input), &consumed));
    // "GET / HTTP/1.1" is 14 bytes and its "\r\n" makes 16, so the rest starts exactly at
    // "Bad_Name".
    EXPECT_EQ(16u, consumed);
    const std::string rest = input.substr(consumed);
    EXPECT_EQ(ZV_PARSE_BAD, parser.streamParse(ZVByteRange(rest), &consumed));
    // The count belongs to this call alone: it goes from 16 back to 0 and does not add up over
    // calls.
    EXPECT_EQ(0u, consumed);
    EXPECT_EQ(ZV_PARSE_REASON_SYNTAX, parser.badReason());
    EXPECT_TRUE(rec->requests.empty());
}

TEST(ZVHttpRequestParserTest, LimitsAtTheirEdges)
{
    // Stops right after "Content-Length: ", so each case appends its own number and line ends.
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: ";
    struct Case {
        const char* name;
        uint32_t length;
        bool fails;
    };
    // The declared length is checked as soon as its header is read.
    const Case declared[] = {{"largest length", 10485760, false}, {"one more", 10485761, true}};
    for (const Case& c : declared) {
        SCOPED_TRACE(c.name);
        Feeder f;
        // No body is sent. An accepted length therefore leaves the parser waiting with MORE, and a
        // refused one fails before any body byte arrives.
        const ZVParseResult s = f.whole(head + std::to_string(c.length) + "\r\n\r\n");
        EXPECT_EQ(c.fails ? ZV_PARSE_BAD : ZV_PARSE_MORE, s);
        EXPECT_EQ(c.fails ? std::vector<std::string>{"BAD too large"} : std::vector<std::string>(), f.rec->requests);
    }
    // All bytes of the connection count, even below the declared limit.
    for (uint32_t total : {99999u, 100000u, 100001u}) {
        SCOPED_TRACE(total);
        // The five zeros hold the place of the real number, so the head's size is known before the
        // body length is. The head is 42 bytes, which for a total of 100000 leaves a body of
        // 99958.
        std::string h = head + "00000\r\n\r\n";
        const uint32_t bodyLength = total - static_cast<uint32_t>(h.size());
        // Pads the number to five digits so that the head keeps the size used in the subtraction;
        // a shorter number would change the total.
        h = head + std::string(5 - std::to_string(bodyLength).size(), '0') + std::to_string(bodyLength) + "\r\n\r\n";
        ASSERT_EQ(total, h.size() + bodyLength);
        const std::string request = h + std::string(bodyLength, 'b');
        Feeder whole, parts;
        whole.whole(request);
        // The first part is consumed before the second arrives, so the limit holds only if the
        // parser adds up bytes over calls and does not just measure what is waiting.
        parts.offer(request.substr(0, 50000));
        parts.offer(request.substr(50000));
        for (Feeder* f : {&whole, &parts}) {
            ASSERT_EQ(1u, f->rec->requests.size());
            // A total of exactly 100000 still passes and 100001 fails, with the same outcome for
            // one piece and for two.
            EXPECT_EQ(total > 100000, f->rec->requests[0] == "BAD too large");
        }
    }
    // A head that never ends fails at the limit too.
    Feeder endless;
    // This makes 99019 bytes, just under the limit, with the header line still open; the next 2000
    // bring it to 101019.
    EXPECT_EQ(ZV_PARSE_MORE, endless.offer("GET / HTTP/1.1\r\nX: " + std::string(99000, 'a')));
    EXPECT_EQ(ZV_PARSE_BAD, endless.offer(std::string(2000, 'a')));
    EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, endless.parser.badReason());
}

TEST(ZVHttpRequestParserTest, RequestsOfRealClients)
{
    struct Golden {
        const char* file;
        const char* method;
        const char* url;
        std::map<std::string, std::string> params;
        // A subset of the headers to check, so the other headers in a recorded request need not be
        // listed.
        std::map<std::string, std::string> someHeaders;
        std::string body;
    };
    const Golden cases[] = {
        {"curl-get.txt", "GET", "/stream/path x", {{"a", "1"}, {"b", "two"}},
         {{"Host", "127.0.0.1:47021"}, {"User-Agent", "curl/7.88.1"}, {"X-Test", "one"}}, ""},
        {"curl-post.txt", "POST", "/rest/setKeyValue", {},
         {{"Content-Length", "14"}, {"Content-Type", "application/x-www-form-urlencoded"}}, "name=value&x=1"},
        {"ffmpeg-get.txt", "GET", "/stream/file.flv", {{"torrentId", "abc"}},
         {{"Range", "bytes=0-"}, {"Icy-Metadata", "1"}, {"Connection", "close"}, {"Host", "127.0.0.1:47023"}}, ""},
        {"python-post.txt", "POST", "/rest/transfer.open", {{"format", "json"}},
         {{"Accept-Encoding", "identity"}, {"Content-Type", "application/json"}}, "{\"url\":\"x\"}"},
    };
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.file);
        const std::string bytes = zvtest::readWholeFile(std::string(ZV_TEST_DATA_DIR) + "/http-requests/" + g.file);
        // Ends the test here if there is no data; otherwise the parse results below would fail for
        // a reason unrelated to the parser.
        ASSERT_FALSE(bytes.empty());
        Feeder whole, single;
        EXPECT_EQ(ZV_PARSE_DONE, whole.whole(bytes));
        EXPECT_EQ(ZV_PARSE_DONE, single.byteByByte(bytes));
        ASSERT_EQ(1u, whole.rec->requests.size());
        EXPECT_EQ(whole.rec->requests, single.rec->requests);
        const std::string& r = whole.rec->requests[0];
        // The nested find locates the second bar, and the cut includes it. From "GET
        // /p|k=v|Host=h|" it keeps "GET /p|k=v|", leaving out the headers, which are compared one
        // by one below.
        EXPECT_EQ(std::string(g.method) + " " + g.url + "|" + mapText(g.params) + "|", r.substr(0, r.find('|', r.find('|') + 1) + 1));
        // Looking up a missing header with [] yields an empty string, which still fails the
        // comparison because no expected value is empty.
        for (const auto& h : g.someHeaders)
            EXPECT_EQ(h.second, whole.rec->lastHeaders[h.first]) << h.first;
        // Takes what follows the last bar, which is the whole body as long as the body itself
        // contains no '|'.
        EXPECT_EQ(g.body, r.substr(r.rfind('|') + 1));
    }
}

}  // namespace ZV_UNIT_ID
