/*
 * Checks the bencode parser and encoder against each other and against bytes worked out elsewhere.
 * Most tests parse a string into a tree of elements and encode that tree again, so one comparison
 * covers both directions; others drive the same parser through a content handler and look at the
 * events it reports. Trees are also built by hand to check key order, raw data and shared
 * subtrees. The last tests cover the limits on depth and element count, and compare with values
 * that a Python script encodes.
 */
#include "ZVBencode.h"

#include <gtest/gtest.h>

#include "ZVBencodeElemContentHandler.h"
#include "ZVPackageTestSupport.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

using ZVBencode::Dict;
using ZVBencode::Element;
using ZVBencode::Integer;
using ZVBencode::List;

// The string is built from the vector's two ends, not from a C string, so zero bytes and bytes
// above 0x7f take part in the comparison.
std::string enc(const boost::shared_ptr<Element>& e)
{
    const std::vector<char> v = e->vec();
    return std::string(v.begin(), v.end());
}

// Returns null for refused input, and fills consumed, when given, with the bytes taken. Tests that
// pass a literal use the element after the temporary string is gone, so the elements have to hold
// their own bytes.
boost::shared_ptr<Element> parse(const std::string& s, unsigned long* consumed = nullptr)
{
    return ZVBencode_parseElem(ZVByteRange(s), consumed);
}

// Records events as text, so a test can see exactly what the parser reported.
class RecordingHandler : public ZVBencodeContentHandler {
public:
    int onInt(long long v) override { return note("i" + std::to_string(v)); }
    int onString(const char* d, unsigned int n) override { return note("s" + std::string(d, n)); }
    int onListStart() override { return note("l"); }
    int onListEnd() override { return note("/l"); }
    int onDictStart() override { return note("d"); }
    int onDictElement(const char* k, unsigned int n) override { return note("k" + std::string(k, n)); }
    int onDictEnd(const char* start, unsigned int n) override { return note("/d" + std::string(start, n)); }

    std::string events;
    // Index of the event that is answered with 0, counting from 0. With 2 the first two events
    // return 1 and the third returns 0; the initial -1 only counts further down, so no event is
    // refused.
    int stopAt = -1;

private:
    // The event is added before the result is chosen, so the one that stops the parse is recorded
    // too.
    int note(const std::string& e)
    {
        events += (events.empty() ? "" : ",") + e;
        return stopAt-- == 0 ? 0 : 1;
    }
};

// Accepts each event and keeps nothing, so the element budget can be tested on a very long input
// without building a tree.
class NullHandler : public ZVBencodeContentHandler {
public:
    int onInt(long long) override { return 1; }
    int onString(const char*, unsigned int) override { return 1; }
    int onListStart() override { return 1; }
    int onListEnd() override { return 1; }
    int onDictStart() override { return 1; }
    int onDictElement(const char*, unsigned int) override { return 1; }
    int onDictEnd(const char*, unsigned int) override { return 1; }
};

}  // namespace

TEST(ZVBencodeTest, AcceptsAndRefusesScalars)
{
    // For refused input reencoded is left empty and not compared.
    struct Case {
        const char* input;
        bool ok;
        const char* reencoded;
    };
    // The integer range is symmetric: 9223372036854775807 passes with either sign, while
    // -9223372036854775808 is refused although 64 bits can hold it. Numbers have one spelling, so
    // a leading zero or a minus zero fails. The length 4294967296 is 2^32: cut to 32 bits it would
    // become 0 and pass as an empty string with trailing bytes.
    const Case cases[] = {
        {"i0e", true, "i0e"},
        {"i-5e", true, "i-5e"},
        {"i9223372036854775807e", true, "i9223372036854775807e"},
        {"i-9223372036854775807e", true, "i-9223372036854775807e"},
        {"i-0e", false, ""},
        {"i03e", false, ""},
        {"ie", false, ""},
        {"i-e", false, ""},
        {"i1x2e", false, ""},
        {"i12", false, ""},
        {"i9223372036854775808e", false, ""},
        {"i-9223372036854775808e", false, ""},
        {"0:", true, "0:"},
        {"3:abc", true, "3:abc"},
        {"03:abc", false, ""},
        {"-3:abc", false, ""},
        {"4:abc", false, ""},
        {"4294967296:x", false, ""},
        {"x", false, ""},
        {"", false, ""},
        {":", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const boost::shared_ptr<Element> e = parse(c.input);
        EXPECT_EQ(c.ok, e != nullptr);
        // A wrong verdict has already been reported above; this guard keeps a null element from
        // being encoded.
        if (e && c.ok) {
            EXPECT_EQ(c.reencoded, enc(e));
        }
    }
}

TEST(ZVBencodeTest, ContainersAndTheirFaults)
{
    struct Case {
        const char* input;
        bool ok;
        const char* reencoded;
    };
    const Case cases[] = {
        {"le", true, "le"},
        {"de", true, "de"},
        {"li1e3:abcle", false, ""},          // inner list never closed
        {"li1e3:abclee", true, "li1e3:abclee"},
        {"d3:keye", false, ""},              // key without value
        {"di1ei2ee", false, ""},             // non-string key
        {"l", false, ""},
        {"li1e", false, ""},
        {"d1:bi1e1:ai2ee", true, "d1:ai2e1:bi1ee"},   // order is not enforced, re-encoding sorts
        {"d1:ai1e1:ai2ee", true, "d1:ai1ee"},          // the first value of a key stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const boost::shared_ptr<Element> e = parse(c.input);
        EXPECT_EQ(c.ok, e != nullptr);
        if (e && c.ok) {
            EXPECT_EQ(c.reencoded, enc(e));
        }
    }
}

TEST(ZVBencodeTest, ReportsBytesTakenAndIgnoresTrailingBytes)
{
    unsigned long consumed = 0;
    const boost::shared_ptr<Element> e = parse("i5eXYZ", &consumed);
    ASSERT_TRUE(e != nullptr);
    // "i5e" is three bytes; the parser stops after one complete element, and a caller that wants
    // the whole input used has to compare this count itself.
    EXPECT_EQ(3u, consumed);
    EXPECT_EQ(5, boost::dynamic_pointer_cast<Integer>(e)->m_value);

    RecordingHandler h;
    const std::string s = "d1:ali1e2:xyee...";
    // The dictionary takes 14 bytes: d, three for the key 1:a, l, three for i1e, four for 2:xy and
    // two closing e. The three dots are not counted.
    EXPECT_EQ(14u, ZVBencode_parsen(h, s.data(), s.size()));
    EXPECT_EQ("d,ka,l,i1,sxy,/l,/dd1:ali1e2:xyee", h.events);

    // Any handler result other than 1 ends the parse with 0.
    for (int stop = 0; stop < 7; ++stop) {
        // The parse above makes seven events, so stops 0 to 6 refuse each of them once. The last
        // is the end of the outer dictionary, where a refusal still gives 0 although the
        // dictionary is complete.
        RecordingHandler r;
        r.stopAt = stop;
        EXPECT_EQ(0u, ZVBencode_parsen(r, s.data(), s.size())) << stop;
    }
}

TEST(ZVBencodeTest, DictionariesKeepTheirRawSpans)
{
    // Unsorted and duplicate keys re-encode differently; the raw bytes do not.
    const std::string s = "d1:zd1:bi2e1:ai1e1:ai9ee1:ai0e1:ai7ee";
    const boost::shared_ptr<Dict> d = boost::dynamic_pointer_cast<Dict>(parse(s));
    ASSERT_TRUE(d != nullptr);
    EXPECT_EQ(s, d->m_raw.str());
    // Encoding sorts a before z and keeps the first value of each repeated key: 0 and not 7
    // outside, 1 and not 9 inside.
    EXPECT_EQ("d1:ai0e1:zd1:ai1e1:bi2eee", enc(d));
    const boost::shared_ptr<Dict> inner = d->lookupDict("z");
    ASSERT_TRUE(inner != nullptr);
    EXPECT_EQ("d1:bi2e1:ai1e1:ai9ee", inner->m_raw.str());
    EXPECT_EQ(1, inner->lookupIntVal("a"));

    // A dictionary filled by hand was never read from bytes, so its raw span is empty; code that
    // needs the raw form can rely on it only after a parse.
    Dict built;
    built.add("x", 1LL);
    EXPECT_EQ(0u, built.m_raw.length);
}

TEST(ZVBencodeTest, KeyOrderIsSignedBytesWithPrefixesFirst)
{
    // Keys go in unsorted so that the order comes from the encoder. "piece length" precedes
    // "pieces" because the space (0x20) is lower than the s (0x73) after the shared "piece", and
    // "a" precedes "ab" as its prefix. The wide string is stored as UTF-8, so its one character
    // has length 2.
    Dict d;
    d.add("pieces", ZVByteRange(std::string("P")));
    d.add("piece length", 5LL);
    d.add(std::string("\x80", 1), 1LL);
    d.add("a", 2LL);
    d.add("ab", 3LL);
    d.add(std::string("name"), std::wstring(L"\u00e9"));
    // 0x80 is negative as a signed byte, so it sorts before every ASCII key.
    EXPECT_EQ(std::string("d1:\x80i1e1:ai2e2:abi3e4:name2:\xc3\xa9" "12:piece lengthi5e6:pieces1:Pe"), enc(boost::shared_ptr<Element>(new Dict(d))));
}

TEST(ZVBencodeTest, LookupsByType)
{
    const boost::shared_ptr<Dict> d =
        boost::dynamic_pointer_cast<Dict>(parse("d1:ii7e1:ll1:xe1:s3:abc1:dde5:emptyi-1ee"));
    ASSERT_TRUE(d != nullptr);
    // A typed lookup gives null when the key exists with another type, just as the plain lookup
    // does for a missing key.
    EXPECT_TRUE(d->lookupString("i") == nullptr);
    EXPECT_TRUE(d->lookupInt("s") == nullptr);
    EXPECT_TRUE(d->lookupList("l") != nullptr);
    EXPECT_TRUE(d->lookupDict("d") != nullptr);
    EXPECT_TRUE(d->lookup("missing") == nullptr);
    EXPECT_EQ("abc", d->lookupString("s")->str());
    // -1 is an ordinary stored value here, so it cannot double as a mark for "not found"; that is
    // why the cases below throw instead.
    EXPECT_EQ(-1, d->lookupIntVal("empty"));
    for (const char* key : {"s", "missing"}) {
        try {
            d->lookupIntVal(key);
            // Reached only when the lookup returned without throwing.
            ADD_FAILURE() << key;
        } catch (const ZVResultException& e) {
            EXPECT_EQ("Not an integer", e.message);
            EXPECT_EQ(ZV_FAILURE, e.result);
            EXPECT_STREQ("lookupIntVal", e.function);
        }
    }
}

TEST(ZVBencodeTest, BuildsAndEncodesTrees)
{
    boost::shared_ptr<List> l(new List());
    l->add(std::string("ab"));
    l->add(std::wstring(L"\u00fc"));
    l->add(boost::shared_ptr<Element>(new Integer(-12)));
    boost::shared_ptr<Dict> d(new Dict());
    d->add("list", l);
    // Raw data goes into the output unchanged and without a length prefix, so it must itself be
    // one complete bencoded value.
    d->add("raw", boost::shared_ptr<Element>(new ZVBencode::RawData(ZVByteRange(std::string("d1:xi1ee")))));
    EXPECT_EQ("d4:listl2:ab2:\xc3\xbci-12ee3:rawd1:xi1eee", enc(d));
    // A shared subtree is shared, not copied.
    l->add(std::string("c"));
    EXPECT_EQ("d4:listl2:ab2:\xc3\xbci-12e1:ce3:rawd1:xi1eee", enc(d));
}

TEST(ZVBencodeTest, CapsNestingAndElementCount)
{
    // As many nested lists as the limit allows, each closed again, so depth alone decides and one
    // more pair around them is refused.
    const std::string deepOk = std::string(ZV_BENCODE_MAX_DEPTH, 'l') + std::string(ZV_BENCODE_MAX_DEPTH, 'e');
    EXPECT_TRUE(parse(deepOk) != nullptr);
    const std::string tooDeep = "l" + deepOk + "e";
    EXPECT_TRUE(parse(tooDeep) == nullptr);
    // A hostile stream of nested openers is refused without deep recursion.
    const std::string hostile(1 << 20, 'l');
    EXPECT_TRUE(parse(hostile) == nullptr);

    // The element budget holds for any handler: exactly the budget parses,
    // one more element is refused.
    NullHandler h;
    // The list itself counts as an element, so the loop starts at 1 and adds one string fewer than
    // the budget.
    std::string fits = "l";
    for (unsigned long i = 1; i < ZV_BENCODE_MAX_ELEMENTS; ++i)
        fits += "0:";
    fits += "e";
    EXPECT_EQ(fits.size(), ZVBencode_parsen(h, fits.data(), fits.size()));
    // Takes off the closing e, adds one more empty string and closes the list again, which puts
    // the input exactly one element over.
    const std::string over = fits.substr(0, fits.size() - 1) + "0:e";
    EXPECT_EQ(0u, ZVBencode_parsen(h, over.data(), over.size()));
}

TEST(ZVBencodeTest, AgreesWithAnIndependentEncoder)
{
    // A tiny bencoder in python builds nested values with sorted keys; our
    // parse and re-encode must give back the same bytes.
    zvtest::ScratchDir dir;
    // The fixed seed makes a failure repeatable. Integers start at -2**63 + 1 because the parser
    // refuses the value below. Each result is written as one line of hex, so newline bytes inside
    // a value cannot split it, and below depth 4 only integers are made, which ends the recursion.
    const std::string script = R"PY(
import random, sys
random.seed(7)
def enc(v):
    if isinstance(v, int): return b"i%de" % v
    if isinstance(v, bytes): return b"%d:" % len(v) + v
    if isinstance(v, list): return b"l" + b"".join(enc(x) for x in v) + b"e"
    return b"d" + b"".join(enc(k) + enc(v[k]) for k in sorted(v)) + b"e"
def gen(d):
    r = random.random()
    if d > 4 or r < 0.3: return random.randint(-2**63 + 1, 2**63 - 1)
    if r < 0.6: return bytes(random.randrange(256) for _ in range(random.randrange(40)))
    if r < 0.8: return [gen(d + 1) for _ in range(random.randrange(5))]
    # keys below 0x80 only: python's byte order equals the signed order there
    return {bytes(random.randrange(1, 128) for _ in range(random.randrange(1, 8))): gen(d + 1) for _ in range(random.randrange(5))}
for i in range(200):
    sys.stdout.buffer.write(enc(gen(0)).hex().encode() + b"\n")
)PY";
    zvtest::writeFile(dir / "gen.py", script);
    int status = 0;
    const std::string out = zvtest::run("python3 " + (dir / "gen.py").string(), &status);
    ASSERT_EQ(0, status);
    size_t start = 0;
    int count = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string hex = out.substr(start, end - start);
        start = end + 1;
        std::string bytes;
        // Two hex digits make one byte: "693565" becomes i5e.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        unsigned long consumed = 0;
        const boost::shared_ptr<Element> e = parse(bytes, &consumed);
        ASSERT_TRUE(e != nullptr) << hex;
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_EQ(bytes, enc(e));
        ++count;
    }
    // Without this count an empty output would skip the loop and let the test pass.
    EXPECT_EQ(200, count);
}

}  // namespace ZV_UNIT_ID
