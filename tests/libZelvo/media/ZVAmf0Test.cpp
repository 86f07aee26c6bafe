/*
 * Checks the AMF0 reader and writer against byte strings written by hand, against their own output
 * and against one captured command. Bytes go in through parseAll() or parseError() and come back
 * through encoded(), so a case compares literal input with a value, a consumed length, a refusal
 * reason or rewritten bytes. The cases keep three outcomes apart: a value, no value and no reason
 * (input cut short), and a refusal with its reason. The budget cases call the reader directly,
 * since one ParseState has to span several values.
 */
#include "ZVAmf0.h"

#include <fstream>
#include <iterator>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

std::string bytes(const ZVBuf& b) { return std::string(b.data, b.length); }

std::string encoded(const ZVAmf0::Data& d) { return bytes(*d.emit()); }

// Reads the one value at the front of `in`; bytes behind it stay unread and show as the gap
// between in.size() and `consumed`. A null result means cut or refused input, so callers assert on
// the pointer first.
ZVAmf0::DataPtr parseAll(const std::string& in, unsigned long* consumed)
{
    ZVAmf0::DataPtr v;
    ZVParseReason why = ZV_PARSE_REASON_NONE;
    const ZVParseResult r = ZVAmf0::parse(ZVByteRange(in), consumed, &v, &why);
    // Checked on every call: a reason is set exactly when the result is ZV_PARSE_BAD, and no value
    // is handed out unless the result is ZV_PARSE_DONE.
    EXPECT_EQ(r == ZV_PARSE_BAD, why != ZV_PARSE_REASON_NONE);
    EXPECT_TRUE(r == ZV_PARSE_DONE || !v);
    return v;
}

// Why the reader refuses the input (ZV_PARSE_REASON_NONE: it does not).
ZVParseReason parseError(const std::string& in)
{
    unsigned long used = 0;
    ZVAmf0::DataPtr v;
    ZVParseReason why = ZV_PARSE_REASON_NONE;
    (void)ZVAmf0::parse(ZVByteRange(in), &used, &v, &why);
    return why;
}

// Big-endian IEEE double: sign 0, exponent 0x3FF (the bias, so 2^0), fraction 0. The length is
// given because the literal holds zero bytes.
const std::string ONE_DOUBLE("\x3F\xF0\x00\x00\x00\x00\x00\x00", 8);   // 1.0

} // namespace

TEST(ZVAmf0Test, ReadsGoldenSequences)
{
    unsigned long used = 99;

    ZVAmf0::DataPtr v = parseAll(std::string("\x05", 1), &used);
    ASSERT_TRUE(v);
    EXPECT_EQ(ZVAmf0::NULL_MARKER, v->type());
    EXPECT_EQ(1u, used);
    v = parseAll(std::string("\x06", 1), &used);
    ASSERT_TRUE(v);
    EXPECT_EQ(ZVAmf0::UNDEFINED_MARKER, v->type());

    // a = Null, with and without the end marker
    v = parseAll(std::string("\x03\x00\x01" "a" "\x05\x00\x00\x09", 8), &used);
    ASSERT_TRUE(v);
    // Does not own the object: the next assignment to `v` may free it, so all checks on it come
    // first.
    const ZVAmf0::Object* obj = dynamic_cast<const ZVAmf0::Object*>(v.get());
    ASSERT_TRUE(obj);
    ASSERT_EQ(1u, obj->properties.size());
    EXPECT_EQ("a", obj->properties[0].first);
    EXPECT_EQ(ZVAmf0::NULL_MARKER, obj->properties[0].second->type());
    EXPECT_EQ(8u, used);
    // The literal is split before "a" because a hex escape takes every hex digit that follows:
    // "\x01a" would be the single byte 0x1A.
    v = parseAll(std::string("\x03\x00\x01" "a" "\x05", 5), &used);
    ASSERT_TRUE(v);
    EXPECT_EQ(5u, used);

    // the ECMA array's count is skipped whatever it says
    v = parseAll(std::string("\x08\x00\x00\x00\x05\x00\x00\x09", 8), &used);
    ASSERT_TRUE(v);
    // The count claims 5, but the end marker follows at once and ends the array after 1 + 4 + 3
    // bytes.
    EXPECT_TRUE(dynamic_cast<const ZVAmf0::ECMAArray*>(v.get())->properties.empty());
    EXPECT_EQ(8u, used);

    v = parseAll(std::string("\x0A\x00\x00\x00\x02\x00", 6) + ONE_DOUBLE + std::string("\x05", 1), &used);
    ASSERT_TRUE(v);
    const ZVAmf0::StrictArray* arr = dynamic_cast<const ZVAmf0::StrictArray*>(v.get());
    ASSERT_EQ(2u, arr->elements.size());
    EXPECT_EQ(1.0, dynamic_cast<const ZVAmf0::Number*>(arr->elements[0].get())->value);
    EXPECT_EQ(ZVAmf0::NULL_MARKER, arr->elements[1]->type());
    EXPECT_EQ(15u, used);

    // a date keeps the double and writes the time zone back as 0
    const std::string date = std::string("\x0B", 1) + ONE_DOUBLE + std::string("\x01\x2C", 2);
    v = parseAll(date, &used);
    ASSERT_TRUE(v);
    EXPECT_EQ(1.0, dynamic_cast<const ZVAmf0::Date*>(v.get())->value);
    EXPECT_EQ(11u, used);
    EXPECT_EQ(std::string("\x0B", 1) + ONE_DOUBLE + std::string("\x00\x00", 2), encoded(*v));

    // any non-zero byte is true, and writes back as 01
    v = parseAll(std::string("\x01\x02", 2), &used);
    ASSERT_TRUE(v);
    EXPECT_TRUE(dynamic_cast<const ZVAmf0::Bool*>(v.get())->value);
    EXPECT_EQ(std::string("\x01\x01", 2), encoded(*v));

    EXPECT_EQ(std::string("\x08\x00\x00\x00\x00\x00\x00\x09", 8), encoded(ZVAmf0::ECMAArray()));
}

// An object may end with the input right behind a complete property, as 03 00 01 a 05 does above,
// but one more 00 starts a name length that never completes, and the whole object is then absent.
TEST(ZVAmf0Test, TruncatedInputReadsAsAbsent)
{
    struct Case {
        const char* name;
        std::string in;
        unsigned long consumed;
    };
    const Case cases[] = {
        {"number short by one", std::string("\x00", 1) + std::string(7, '\x01'), 1},
        {"bool without its byte", std::string("\x01", 1), 1},
        {"object ending between properties", std::string("\x03\x00\x01" "a" "\x05\x00", 6), 1},
        {"object with only the end marker's zeros", std::string("\x03\x00\x00", 3), 1},
        {"object whose value is absent", std::string("\x03\x00\x01" "a" "\x00\x01", 6), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker alone counts as consumed in these cases, though no value comes out. Empty
        // input has no marker, so there the caller's variable keeps its value.
        unsigned long used = 77;
        EXPECT_FALSE(parseAll(c.in, &used));
        EXPECT_EQ(c.consumed, used);
    }
    unsigned long untouched = 77;
    EXPECT_FALSE(parseAll("", &untouched));
    EXPECT_EQ(77u, untouched);
}

// A length that reaches past the input is an error with a reason, unlike the cut number or bool of
// the test before. A reason found inside an object must also reach the top, as the nested 0x0D
// shows.
TEST(ZVAmf0Test, MalformedInputThrows)
{
    struct Case {
        const char* name;
        std::string in;
        ZVParseReason why;
    };
    // Length 0xFFFFFFFF with two bytes behind it catches a bounds check that adds length and
    // offset in 32 bits: the sum would wrap to a small number and pass.
    const Case cases[] = {
        {"string longer than the input", std::string("\x02\x00\x05" "abc", 6), ZV_PARSE_REASON_TRUNCATED},
        {"string without length", std::string("\x02\x00", 2), ZV_PARSE_REASON_TRUNCATED},
        {"long string without length", std::string("\x0C\x00\x00", 3), ZV_PARSE_REASON_TRUNCATED},
        {"long string length near 2^32", std::string("\x0C\xFF\xFF\xFF\xFF" "ab", 7), ZV_PARSE_REASON_TRUNCATED},
        {"bad end marker", std::string("\x03\x00\x00\x07", 4), ZV_PARSE_REASON_SYNTAX},
        {"property name past the end", std::string("\x03\x00\x09" "ab", 5), ZV_PARSE_REASON_TRUNCATED},
        {"short date", std::string("\x0B", 1) + ONE_DOUBLE, ZV_PARSE_REASON_SYNTAX},
        {"short ECMA array", std::string("\x08\x00\x00", 3), ZV_PARSE_REASON_SYNTAX},
        {"short strict array", std::string("\x0A\x00", 2), ZV_PARSE_REASON_SYNTAX},
        {"marker 0x09", std::string("\x09", 1), ZV_PARSE_REASON_UNSUPPORTED},
        {"marker 0x10", std::string("\x10", 1), ZV_PARSE_REASON_UNSUPPORTED},
        {"marker 0x04", std::string("\x04", 1), ZV_PARSE_REASON_UNSUPPORTED},
        {"nested bad marker", std::string("\x03\x00\x01" "a" "\x0D", 5), ZV_PARSE_REASON_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.why, parseError(c.in));
    }
}

// Nine bytes must not be able to ask for four billion elements, nor deep
// nesting for a stack overflow.
TEST(ZVAmf0Test, HostileCountsAndNestingAreRefused)
{
    // An element takes at least its marker byte, so a count above the bytes left cannot be met:
    // here 4294967295 against 4, below 2 against 1.
    EXPECT_EQ(ZV_PARSE_REASON_SYNTAX, parseError(std::string("\x0A\xFF\xFF\xFF\xFF\x05\x05\x05\x05", 9)));
    EXPECT_EQ(ZV_PARSE_REASON_SYNTAX, parseError(std::string("\x0A\x00\x00\x00\x02\x05", 6)));
    // a count the bytes can hold still reads, a truncated element absent
    unsigned long used = 0;
    // Two bytes are left for two elements, so the count passes. The second is a number marker
    // without its double, which leaves an empty slot instead of failing the array.
    ZVAmf0::DataPtr v = parseAll(std::string("\x0A\x00\x00\x00\x02\x05\x00", 7), &used);
    ASSERT_TRUE(v);
    const ZVAmf0::StrictArray* arr = dynamic_cast<const ZVAmf0::StrictArray*>(v.get());
    ASSERT_EQ(2u, arr->elements.size());
    EXPECT_TRUE(arr->elements[0]);
    EXPECT_FALSE(arr->elements[1]);
    EXPECT_EQ(7u, used);
    // and an absent element is written as Null
    EXPECT_EQ(std::string("\x0A\x00\x00\x00\x02\x05\x05", 7), encoded(*v));

    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += std::string("\x03\x00\x01" "a", 4);
    EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, parseError(deep));
    // Each count of 1 is covered by the bytes of the next array, so the count check lets the
    // nesting through and another limit has to stop it.
    std::string deepArrays;
    for (int i = 0; i < 100000; ++i)
        deepArrays += std::string("\x0A\x00\x00\x00\x01", 5);
    EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, parseError(deepArrays));

    // The null inside MAX_DEPTH - 1 objects sits at level MAX_DEPTH, which must still read. The
    // objects need no end markers, as each ends with the input behind a complete property.
    std::string shallow;
    for (unsigned int i = 0; i < ZVAmf0::ZV_AMF0_MAX_DEPTH - 1; ++i)
        shallow += std::string("\x03\x00\x01" "a", 4);
    shallow += std::string("\x05", 1);
    EXPECT_TRUE(parseAll(shallow, &used));
}

// A byte of input can become some fifty bytes of heap (a one-byte null is
// an object, a shared count and a slot): every read has a budget of values
// and of the bytes they take, shared by the values of one message.
TEST(ZVAmf0Test, ValuesAndTheirBytesAreBudgeted)
{
    auto strictArrayOfNulls = [](unsigned long n) {
        std::string in("\x0A", 1);
        for (int shift = 24; shift >= 0; shift -= 8)
            in += char((n >> shift) & 0xFF);
        return in + std::string(n, '\x05');
    };
    unsigned long used = 0;
    EXPECT_TRUE(parseAll(strictArrayOfNulls(100000), &used)) << "a key-frame index of this size reads";
    // The array is a value as well, so MAX_VALUES nulls inside it make one too many.
    EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, parseError(strictArrayOfNulls(ZVAmf0::ZV_AMF0_MAX_VALUES)));

    // Budgets small enough to work out by hand. In the object case a budget of 3 goes to the
    // object and its two nulls, so one top-level value is read and the null behind it, the fourth
    // value, is refused. Twenty array slots exceed 100 bytes although the input is 25 bytes long.
    struct Case {
        const char* name;
        unsigned long values, bytes;
        std::string in;
        int readable;   // values read before the budget refuses one; -1: all
    };
    const std::string longText = std::string("\x02\x07\xD0", 3) + std::string(2000, 't');
    const Case cases[] = {
        {"ten nulls of ten", 10, 1 << 20, std::string(10, '\x05'), -1},
        {"eleven nulls of ten", 10, 1 << 20, std::string(11, '\x05'), 10},
        {"values inside an object count", 3, 1 << 20, std::string("\x03\x00\x01" "a\x05\x00\x01" "b\x05\x00\x00\x09\x05", 13), 1},
        {"a text takes its bytes", 10, 1000, longText, 0},
        {"a text within the bytes", 10, 4000, longText, -1},
        {"strict array slots take bytes", 1000, 100, strictArrayOfNulls(20), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One state for the whole case, so its counts run on from value to value. A fresh state
        // for each would let all eleven nulls read under a budget of ten.
        ZVAmf0::ParseState state(c.in.size(), c.values, c.bytes);
        const ZVByteRange all(c.in);
        unsigned long pos = 0;
        int read = 0;
        ZVParseReason why = ZV_PARSE_REASON_NONE;
        while (pos < all.length) {
            ZVAmf0::DataPtr v;
            unsigned long n = 0;
            if (ZVAmf0::parse(all.sub(pos, all.length), &n, &v, &why, &state) != ZV_PARSE_DONE)
                break;
            ++read;
            pos += n;
        }
        // The loop also ends on a cut value, which sets no reason; the position check tells that
        // from a full read.
        if (c.readable < 0) {
            EXPECT_EQ(ZV_PARSE_REASON_NONE, why);
            EXPECT_EQ(all.length, pos);
        } else {
            EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, why);
            EXPECT_EQ(c.readable, read);
        }
    }
}

TEST(ZVAmf0Test, EveryTypeRoundTrips)
{
    boost::shared_ptr<ZVAmf0::Object> obj = boost::make_shared<ZVAmf0::Object>();
    obj->addProperty("app", "vod");
    obj->addProperty("audioCodecs", 3575.0);
    obj->addProperty("fpad", boost::make_shared<ZVAmf0::Bool>(false));
    obj->addProperty("nothing", boost::make_shared<ZVAmf0::Null>());
    obj->addProperty("undef", boost::make_shared<ZVAmf0::Undefined>());
    obj->addProperty("long", boost::make_shared<ZVAmf0::LongString>("long text"));
    boost::shared_ptr<ZVAmf0::ECMAArray> meta = boost::make_shared<ZVAmf0::ECMAArray>();
    meta->addProperty("duration", 10.5);
    meta->addProperty("inner", obj);
    const std::string strict = std::string("\x0A\x00\x00\x00\x02", 5) + std::string("\x00", 1) + ONE_DOUBLE +
                               std::string("\x02\x00\x01" "x", 4);
    // The time zone has to be 0: the writer puts 0 whatever was read, so another zone would not
    // survive the trip.
    const std::string date = std::string("\x0B", 1) + ONE_DOUBLE + std::string("\x00\x00", 2);

    std::vector<std::string> encodings;
    encodings.push_back(encoded(ZVAmf0::Number(-2.5)));
    encodings.push_back(encoded(ZVAmf0::Bool(true)));
    encodings.push_back(encoded(ZVAmf0::String("connect")));
    encodings.push_back(encoded(ZVAmf0::String("")));
    encodings.push_back(encoded(*obj));
    encodings.push_back(encoded(ZVAmf0::Null()));
    encodings.push_back(encoded(ZVAmf0::Undefined()));
    encodings.push_back(encoded(*meta));
    encodings.push_back(strict);
    encodings.push_back(date);
    encodings.push_back(encoded(ZVAmf0::LongString(std::string(70000, 'L'))));
    // Each encoding must be consumed whole and come back byte for byte, and type() must equal the
    // marker byte in front.
    for (size_t i = 0; i < encodings.size(); ++i) {
        SCOPED_TRACE(i);
        unsigned long used = 0;
        ZVAmf0::DataPtr v = parseAll(encodings[i], &used);
        ASSERT_TRUE(v);
        EXPECT_EQ(encodings[i].size(), used);
        EXPECT_EQ(encodings[i], encoded(*v));
        EXPECT_EQ(static_cast<unsigned char>(encodings[i][0]), v->type());
    }
}

// A 16-bit length ends at 65535, where the header is marker 1 + length 2. One character more
// switches to marker 0C with the 4-byte length 0x00010000, so the header grows to 5 bytes.
TEST(ZVAmf0Test, OverlongStringIsWrittenAsLongString)
{
    const std::string text(65536, 's');
    const std::string enc = encoded(ZVAmf0::String(text));
    ASSERT_EQ(5u + text.size(), enc.size());
    EXPECT_EQ(std::string("\x0C\x00\x01\x00\x00", 5), enc.substr(0, 5));
    EXPECT_EQ(3u + 65535, encoded(ZVAmf0::String(std::string(65535, 's'))).size());
}

// The first property with the name decides, whatever its type: "x" is a number first, so the text
// lookup gives "" and does not go on to the second "x". That "" cannot be told from an empty text.
// Names are case-sensitive, and a LongString does not count as text here.
TEST(ZVAmf0Test, LookupsSeeTheFirstPropertyOfTheirKind)
{
    ZVAmf0::Object obj;
    obj.addProperty("x", 5.0);
    obj.addProperty("x", "y");
    obj.addProperty("s", "text");
    obj.addProperty("l", boost::make_shared<ZVAmf0::LongString>("long"));
    obj.addProperty("X", 7.0);
    EXPECT_EQ(5.0, *obj.lookupPropertyVal("x"));
    EXPECT_EQ("", obj.lookupPropertyStr("x"));
    EXPECT_FALSE(obj.lookupPropertyVal("s"));
    EXPECT_EQ("text", obj.lookupPropertyStr("s"));
    EXPECT_EQ("", obj.lookupPropertyStr("l"));
    EXPECT_EQ(7.0, *obj.lookupPropertyVal("X"));
    EXPECT_FALSE(ZVAmf0::lookupProp(obj, "missing"));
    // both pairs of "x" are written, in order
    const std::string enc = encoded(obj);
    EXPECT_NE(std::string::npos, enc.find(std::string("\x00\x01" "x" "\x00", 4)));
    EXPECT_NE(std::string::npos, enc.find(std::string("\x00\x01" "x" "\x02\x00\x01" "y", 7)));

    ZVAmf0::ECMAArray arr;
    arr.addProperty("duration", 3.0);
    ASSERT_TRUE(arr.lookupProperty("duration"));
    EXPECT_FALSE(arr.lookupProperty("Duration"));
}

// A string is shown whole up to 200 characters and by its length from 201 on; a long string is
// shown by its length even at three characters.
TEST(ZVAmf0Test, DumpTexts)
{
    EXPECT_EQ("STRING: " + std::string(200, 'a'), ZVAmf0::String(std::string(200, 'a')).dump());
    EXPECT_EQ("STRING: length 201", ZVAmf0::String(std::string(201, 'a')).dump());
    EXPECT_EQ("LONG_STRING: length 3", ZVAmf0::LongString("abc").dump());
    EXPECT_EQ("NUMBER: 1.5", ZVAmf0::Number(1.5).dump());
    EXPECT_EQ("BOOLEAN: false", ZVAmf0::Bool(false).dump());
    ZVAmf0::Object obj;
    obj.addProperty("k", boost::make_shared<ZVAmf0::Null>());
    EXPECT_EQ("OBJECT:\nKey: k Value: NULL:\nEnd OBJECT", obj.dump());
}

// The connect command as ffmpeg sent it: it decodes into its four parts and
// encodes back byte for byte.
TEST(ZVAmf0Test, CapturedConnectCommandRoundTrips)
{
    std::ifstream in(ZV_TEST_DATA_DIR "/rtmp/ffmpeg-connect.amf0", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    std::string again;
    ZVAmf0::DataList values;
    unsigned long pos = 0;
    while (pos < bytes.size()) {
        unsigned long used = 0;
        values.push_back(parseAll(bytes.substr(pos), &used));
        ASSERT_TRUE(values.back());
        again += encoded(*values.back());
        // The values lie back to back, so the consumed length is what leads to the next one. The
        // assertion above leaves the test on an absent value before the position moves.
        pos += used;
    }
    EXPECT_EQ(bytes, again);
    ASSERT_EQ(3u, values.size());
    EXPECT_EQ("STRING: connect", values[0]->dump());
    const ZVAmf0::Object* obj = dynamic_cast<const ZVAmf0::Object*>(values[2].get());
    ASSERT_TRUE(obj);
    EXPECT_EQ("vod", obj->lookupPropertyStr("app"));
    EXPECT_EQ("LNX 9,0,124,2", obj->lookupPropertyStr("flashVer"));
}

}  // namespace ZV_UNIT_ID
