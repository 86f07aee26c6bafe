/*
 * Checks the exact bytes that ZVJsonResponse renders as JSON, JSONP and XML, by literal comparison
 * first and then through outside parsers. Trees are built from the bottom up out of Obj and Arr
 * values, added under a response's root and rendered from there; a non-empty constructor name
 * turns the JSON into a callback call and wraps the XML in an element of that name. The last test
 * has TreeMaker fill a seeded random tree and write its expected canonical JSON in the same walk,
 * then gives the rendered files to node, jq and xmllint.
 */
#include "ZVJsonResponse.h"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ZVPackageTestSupport.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

typedef ZVJsonResponse::ObjectValue Obj;
typedef ZVJsonResponse::ArrayValue Arr;

std::string str(const std::vector<char>& v)
{
    return std::string(v.begin(), v.end());
}

TEST(ZVJsonResponseTest, LaysOutDocumentsExactly)
{
    {
        ZVJsonResponse r("");
        EXPECT_EQ("{\n}\n", r.json());
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", r.xml());
        EXPECT_EQ(r.json(), str(r.jsonVec()));
        EXPECT_EQ(r.xml(), str(r.xmlVec()));
    }
    {
        ZVJsonResponse r("cb");
        EXPECT_EQ("/**/cb({\n\t}\n);\n", r.json());
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cb>\n\t\n</cb>\n", r.xml());
    }
    {
        ZVJsonResponse r("");
        r.root.addString("a", "x");
        r.root.addInt("b", 5);
        EXPECT_EQ("{\n\t\"a\": \"x\",\n\t\"b\": 5\n}\n", r.json());
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x</a>\n<b>5</b>", r.xml());
    }
    {
        // JSONP puts the members one level deeper.
        ZVJsonResponse r("cb");
        r.root.addBool("t", true);
        r.root.addBool("f", false);
        // UINT64_MAX is 2^64 - 1. Printing it through a signed type would give -1, and through a
        // double it would lose its last digits, so the full 20 digits show that the value stays an
        // unsigned 64-bit integer.
        r.root.addInt("max", UINT64_MAX);
        EXPECT_EQ("/**/cb({\n\t\t\"t\": true,\n\t\t\"f\": false,\n\t\t\"max\": 18446744073709551615\n\t}\n);\n",
                  r.json());
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cb>\n\t<t>true</t>\n\t<f>false</f>\n\t"
                  "<max>18446744073709551615</max>\n</cb>\n",
                  r.xml());
    }
}

TEST(ZVJsonResponseTest, NestsObjectsAndArrays)
{
    Arr list("item");
    list.addString(std::string("p"));
    list.addString(std::string("q"));
    Obj inner;
    inner.addInt("n", 1);
    ZVJsonResponse r("doc");
    r.root.addArray("list", list);
    r.root.addObject("inner", inner);
    r.root.addObject("none", Obj());
    r.root.addArray("empty", Arr("x"));
    EXPECT_EQ("/**/doc({\n"
              "\t\t\"list\": [\n\t\t\t\"p\",\n\t\t\t\"q\"\n\t\t],\n"
              "\t\t\"inner\": {\n\t\t\t\"n\": 1\n\t\t},\n"
              "\t\t\"none\": {\n\t\t},\n"
              "\t\t\"empty\": [\n\t\t]\n"
              "\t}\n);\n",
              r.json());
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc>\n"
              "\t<list>\n\t\t<item>p</item>\n\t\t<item>q</item>\n\t</list>\n"
              "\t<inner>\n\t\t<n>1</n>\n\t</inner>\n"
              "\t<none>\n\t\t\n\t</none>\n"
              "\t<empty>\n\t\t\n\t</empty>\n"
              "</doc>\n",
              r.xml());

    // An array of objects, rendered alone: one top-level element per item.
    Arr rows("row");
    rows.addValue(inner);
    rows.addValue(inner);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<row>\n\t<n>1</n>\n</row>\n<row>\n\t<n>1</n>\n</row>",
              str(rows.xmlVec("")));
    EXPECT_EQ("[\n\t{\n\t\t\"n\": 1\n\t},\n\t{\n\t\t\"n\": 1\n\t}\n]\n", str(rows.jsonVec("")));
    EXPECT_EQ("/**/f([\n\t\t\"p\",\n\t\t\"q\"\n\t]\n);\n", str(list.jsonVec("f")));
}

TEST(ZVJsonResponseTest, CopiesDeeplyAndLooksUpTheFirstPair)
{
    Obj inner;
    inner.addString("k", "before");
    Obj outer;
    outer.addObject("o", inner);
    outer.addString("dup", "first");
    outer.addString("dup", "second");
    // Comes after outer has taken inner, so it must not appear in outer: addObject copies the
    // child as it stands at the call.
    inner.addString("later", "not copied");

    Obj copy(outer);
    Obj assigned;
    assigned = outer;
    // The alias makes source and target one object. An assignment that freed its children before
    // copying them would lose the pairs here.
    Obj& same = assigned;
    assigned = same;  // changes nothing
    for (const Obj* o : {&outer, &copy, &assigned}) {
        // Duplicate names are both kept and rendered in insertion order, while lookup returns the
        // first match, or null when the name is absent.
        EXPECT_EQ("{\n\t\"o\": {\n\t\t\"k\": \"before\"\n\t},\n\t\"dup\": \"first\",\n\t\"dup\": \"second\"\n}",
                  o->str(0));
        ASSERT_NE(nullptr, o->lookup("dup"));
        EXPECT_EQ("\"first\"", o->lookup("dup")->str(0));
        EXPECT_EQ(nullptr, o->lookup("missing"));
    }
    EXPECT_NE(outer.lookup("o"), copy.lookup("o"));

    Arr a("i");
    a.addString(std::wstring(L"\u00e9\U0001F600"));
    Arr b("other");
    b.DeepCopy(a);
    EXPECT_EQ("<i>\xC3\xA9\xF0\x9F\x98\x80</i>", b.xml(0));  // the copy takes the item name
    Obj w;
    w.addString("w", std::wstring(L"caf\u00e9"));
    EXPECT_EQ("\"caf\xC3\xA9\"", w.lookup("w")->str(0));
}

TEST(ZVJsonResponseTest, EscapesWhatJsonAndXmlCannotCarry)
{
    struct Case {
        const char* name;
        std::string text, json, xml;
    };
    // XML 1.0 allows just tab, line feed and carriage return below 0x20, so other controls become
    // U+FFFD, bytes EF BF BD. In the last case FF and the C3 without its continuation give one
    // replacement each, '(' stays, the encoded surrogate ED A0 80 gives three, one per byte, and
    // EF BF BE, the noncharacter U+FFFE, gives one. JSON passes those bytes through. U+2028 and
    // U+2029 are escaped in JSON because older JavaScript ends a line at them inside a string
    // literal, which would break JSONP.
    const Case cases[] = {
        {"quote, backslash, line feed", "a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\"", "a\"b\\c\nd"},
        {"short escapes", "\r\t\b\f", "\"\\r\\t\\b\\f\"", "\r\t\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"other controls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\"",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9", "\"x\\u2028y\\u2029\"",
         "x\xE2\x80\xA8y\xE2\x80\xA9"},
        {"markup", "<a href='x'>&amp;</a>", "\"<a href='x'>&amp;</a>\"",
         "&lt;a href='x'&gt;&amp;amp;&lt;/a&gt;"},
        {"UTF-8 and DEL pass", "\xC3\xA9\xF0\x9F\x98\x80\x7f", "\"\xC3\xA9\xF0\x9F\x98\x80\x7f\"",
         "\xC3\xA9\xF0\x9F\x98\x80\x7f"},
        {"not UTF-8 in XML", "\xff\xC3(\xED\xA0\x80\xEF\xBF\xBE", "\"\xff\xC3(\xED\xA0\x80\xEF\xBF\xBE\"",
         "\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVJsonResponse::StringValue v(c.text);
        EXPECT_EQ(c.json, v.str(0));
        EXPECT_EQ(c.xml, v.xml(0));
    }

    // Names are caller bytes too: escaped in JSON, markup-safe in XML.
    Obj o;
    o.addInt("a\"b\n", 1);
    o.addInt("<x>", 2);
    EXPECT_EQ("{\n\t\"a\\\"b\\n\": 1,\n\t\"<x>\": 2\n}", o.str(0));
    EXPECT_EQ("<a\"b\n>1</a\"b\n>\n<&lt;x&gt;>2</&lt;x&gt;>", o.xml(0));
}

TEST(ZVJsonResponseTest, AcceptsOnlyPlainCallbackNames)
{
    struct Case {
        std::string name;
        bool ok;
    };
    // An accepted name starts with a letter, '_' or '$', goes on with those, digits or dots, and
    // has at most 64 bytes. The last case gives its length, 3, so the zero byte is part of the
    // name; a check that stopped at the first zero would see a valid "a".
    const Case cases[] = {
        {"cb", true},
        {"_", true},
        {"$", true},
        {"jQuery123_456", true},
        {"a.b.c", true},
        {"$.x9", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"9a", false},
        {".a", false},
        {"a-b", false},
        {"a b", false},
        {"alert(1);x", false},
        {"a\n", false},
        {"a[0]", false},
        {"caf\xC3\xA9", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, ZVJsonResponse::isValidCallback(c.name));
        // Stands outside EXPECT_THROW, so constructing with a bad name must succeed; the exception
        // comes when JSON is rendered.
        ZVJsonResponse r(c.name);
        if (c.ok) {
            EXPECT_EQ("/**/" + c.name + "({\n\t}\n);\n", r.json());
        } else {
            EXPECT_THROW(r.json(), ZVResultException);
            EXPECT_THROW(r.root.jsonVec(c.name), ZVResultException);
        }
    }
}

// ---- Random trees against independent parsers

// A random tree and, beside it, the canonical compact JSON that node's
// JSON.stringify and jq -a -c both give for it once every character above
// 0x7e is written as \uXXXX (UTF-16 units).
struct TreeMaker {
    explicit TreeMaker(unsigned seed, bool xmlNames) : rng(seed), xmlNames(xmlNames) {}

    // The distribution includes both ends, hence n - 1 for a result in 0..n-1. n must be at least
    // 1: zero would wrap to 0xFFFFFFFF and widen the range to 32 bits.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

    // Text with every kind of character the escaping must handle.
    std::string text(std::u32string* cps)
    {
        static const char32_t special[] = {0, 1, 7, 8, 9, 10, 12, 13, 0x1b, 0x1f, '"', '\\', '/', '<', '>', '&',
                                           0x7f, 0xe9, 0x2028, 0x2029, 0xfeff, 0x1F600, ' '};
        std::string out;
        // Between 0 and 11 characters, so empty strings occur; about a third come from the special
        // table. cps is appended to without being cleared, so callers hand in an empty one.
        const uint32_t n = pick(12);
        for (uint32_t i = 0; i < n; ++i) {
            char32_t c = pick(3) == 0 ? special[pick(sizeof(special) / sizeof(special[0]))]
                                      : static_cast<char32_t>('a' + pick(26));
            cps->push_back(c);
            append(out, c);
        }
        return out;
    }

    std::string name(unsigned index, std::u32string* cps)
    {
        if (xmlNames) {
            // The leading letter matters because an XML name cannot start with a digit. No random
            // draw is made here, so the two modes give different trees for one seed.
            std::string n = "n" + std::to_string(index);
            for (char ch : n)
                cps->push_back(static_cast<char32_t>(ch));
            return n;
        }
        // Unique by index, so that parsers that keep the last duplicate agree.
        std::string n = text(cps) + "#" + std::to_string(index);
        cps->push_back('#');
        for (char ch : std::to_string(index))
            cps->push_back(static_cast<char32_t>(ch));
        return n;
    }

    // Writes one code point as UTF-8 by its size. 0xE9 takes two bytes: 0xE9 >> 6 is 3, giving C3,
    // and the low six bits 0x29 give A9. 0x1F600 takes four: F0 9F 98 80. Surrogates are not
    // filtered out; the table in text has none.
    static void append(std::string& out, char32_t c)
    {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Builds the expected string from code points and not from the UTF-8 text, so it does not
    // depend on the escaping under test. A continue inside the switch moves on to the next
    // character of the loop; other characters go on to the range checks.
    static std::string canonical(const std::u32string& cps)
    {
        char buf[16];
        std::string out = "\"";
        for (char32_t c : cps) {
            switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
            }
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else if (c < 0x10000) {
                std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
                out += buf;
            } else {
                // Splits a character above 0xFFFF into a surrogate pair. For 0x1F600, v is 0xF600;
                // its top bits 0x3D give d83d and its low ten bits 0x200 give de00.
                const unsigned v = static_cast<unsigned>(c) - 0x10000;
                std::snprintf(buf, sizeof(buf), "\\u%04x", 0xD800 + (v >> 10));
                out += buf;
                std::snprintf(buf, sizeof(buf), "\\u%04x", 0xDC00 + (v & 0x3FF));
                out += buf;
            }
        }
        return out + "\"";
    }

    std::string leafInto(Obj& o, const std::string& n)
    {
        switch (pick(3)) {
        case 0: {
            std::u32string cps;
            const std::string t = text(&cps);
            o.addString(n, t);
            return canonical(cps);
        }
        case 1: {
            const unsigned long long v = (uint64_t(pick(1u << 20)) << 32) | pick(0xFFFFFFFFu);  // below 2^53
            o.addInt(n, v);
            return std::to_string(v);
        }
        default: {
            const bool b = pick(2) == 1;
            o.addBool(n, b);
            return b ? "true" : "false";
        }
        }
    }

    // Fills o and returns its canonical JSON in one walk, drawing a name and then a kind for each
    // pair. From depth 3 on only leaves are drawn, which ends the recursion; the root has up to 5
    // pairs and deeper objects up to 3.
    std::string object(Obj& o, unsigned depth)
    {
        std::string out = "{";
        const uint32_t pairs = pick(depth == 0 ? 6 : 4);
        for (uint32_t i = 0; i < pairs; ++i) {
            if (i > 0)
                out += ",";
            std::u32string ncps;
            const std::string n = name(i, &ncps);
            out += canonical(ncps) + ":";
            const uint32_t kind = depth >= 3 ? 0 : pick(3);
            if (kind == 0) {
                out += leafInto(o, n);
            } else if (kind == 1) {
                Obj child;
                out += object(child, depth + 1);
                // The child is added after its own pairs are in, because addObject copies: pairs
                // put into child later would be missing from o.
                o.addObject(n, child);
            } else {
                Arr a("item");
                out += "[";
                const uint32_t items = pick(4);
                for (uint32_t k = 0; k < items; ++k) {
                    if (k > 0)
                        out += ",";
                    if (pick(2) == 0) {
                        std::u32string cps;
                        a.addString(text(&cps));
                        out += canonical(cps);
                    } else {
                        Obj child;
                        out += object(child, depth + 1);
                        a.addValue(child);
                    }
                }
                out += "]";
                o.addArray(n, a);
            }
        }
        return out + "}";
    }

    std::mt19937 rng;
    bool xmlNames;
};

// node: the plain JSON and the JSONP (run as a script with the callback
// defined) must give one value; prints it canonically, one line each.
const char ZV_NODE_SCRIPT[] = R"JS(
const fs = require('fs'), vm = require('vm');
const ascii = s => s.replace(/[\u007f-\uffff]/g, c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
const plain = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let got;
const sandbox = { zv: { cb_1: v => { got = v; } } };
vm.runInNewContext(fs.readFileSync(process.argv[3], 'utf8'), sandbox);
console.log(ascii(JSON.stringify(plain)));
console.log(ascii(JSON.stringify(got)));
)JS";

TEST(ZVJsonResponseTest, RandomTreesParseInNodeJqAndXmllint)
{
    ASSERT_TRUE(zvtest::haveTool("node"));
    ASSERT_TRUE(zvtest::haveTool("jq"));
    ASSERT_TRUE(zvtest::haveTool("xmllint"));
    zvtest::ScratchDir dir;
    zvtest::writeFile(dir / "check.js", ZV_NODE_SCRIPT);
    const std::string d = dir.path().string();
    for (unsigned seed = 1; seed <= 15; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TreeMaker maker(seed, false);
        ZVJsonResponse plain("");
        const std::string want = maker.object(plain.root, 0);
        // The dotted name must match the function the node script defines in its sandbox; the root
        // is then copied, so both responses render the same tree.
        ZVJsonResponse jsonp("zv.cb_1");
        jsonp.root = plain.root;
        zvtest::writeFile(dir / "doc.json", plain.json());
        zvtest::writeFile(dir / "doc.js", jsonp.json());

        int status = -1;
        const std::string fromNode =
            zvtest::run("node " + d + "/check.js " + d + "/doc.json " + d + "/doc.js 2>&1", &status);
        ASSERT_EQ(0, status) << fromNode << "\n" << plain.json();
        // The script prints the parsed plain JSON and then the value the callback received, so the
        // wanted text has to appear twice.
        EXPECT_EQ(want + "\n" + want + "\n", fromNode);
        const std::string fromJq = zvtest::run("jq -a -c . " + d + "/doc.json 2>&1", &status);
        ASSERT_EQ(0, status) << fromJq;
        EXPECT_EQ(want + "\n", fromJq);

        // XML wants element names it can read; the text keeps every kind
        // of character.
        TreeMaker xmlMaker(seed, true);
        ZVJsonResponse xml("doc");
        xmlMaker.object(xml.root, 0);
        zvtest::writeFile(dir / "doc.xml", xml.xml());
        // xmllint reads for well-formedness here, so the exit status is the result; the JSON text
        // that object returned is of no use for XML.
        const std::string fromXmllint = zvtest::run("xmllint --noout " + d + "/doc.xml 2>&1", &status);
        EXPECT_EQ(0, status) << fromXmllint << "\n" << xml.xml();
    }
}

}  // namespace

}  // namespace ZV_UNIT_ID
