/*
 * Checks how a byte range, a pointer and length over memory that someone else owns, is read as
 * integers, bit fields, sub-ranges and text. Fixed tables pin the results for short, empty and
 * over-long requests, and a seeded random test compares bit fields with a plain bit-by-bit
 * reading. The ranges point into the strings they are built from, so each string has to outlive
 * its range.
 */
#include "ZVByteRange.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "ZVBuf.h"

namespace ZV_UNIT_ID {

TEST(ZVByteRangeTest, IntegerReadersTakeWhatTheRangeHas)
{
    // Big-endian readers use the leading bytes and do not pad a short range: three bytes 01 02 03
    // read as 32 bits give 0x010203 = 66051, not 0x01020300. In the little-endian column the first
    // byte is the lowest.
    struct { const char* name; std::string bytes; uint8_t u8; uint16_t u16; uint32_t u32;
             uint64_t u64; uint32_t le; } cases[] = {
        {"empty", "", 0, 0, 0, 0, 0},
        {"one byte", "\xff", 0xff, 0xff, 0xff, 0xff, 0xff},
        {"two bytes", "\x01\x02", 1, 0x0102, 258, 258, 0x0201},
        {"three bytes", "\x01\x02\x03", 1, 0x0102, 66051, 66051, 0x030201},
        {"nine bytes", "\x80\x01\x02\x03\x04\x05\x06\x07\x08", 0x80, 0x8001, 0x80010203,
         0x8001020304050607ull, 0x03020180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZVByteRange r(c.bytes);
        EXPECT_EQ(c.u8, r.toUint8());
        EXPECT_EQ(c.u16, r.toUint16());
        EXPECT_EQ(c.u32, r.toUint32());
        EXPECT_EQ(c.u64, r.toUint64());
        EXPECT_EQ(c.le, r.toUint32LE());
    }
    // The explicit length keeps the zero bytes, which would otherwise end the literal. The value
    // is 1 + 0x8000 / 65536 = 1.5.
    EXPECT_DOUBLE_EQ(1.5, ZVByteRange(std::string("\x00\x01\x80\x00", 4)).to16x16());
}

struct ZVBitFieldCase {
    const char* name;
    std::string bytes;
    uint32_t bitOffset;
    uint32_t bits;
    uint32_t want;
};

TEST(ZVByteRangeTest, BitFieldsCountFromTheTopBit)
{
    const std::string b8001("\x80\x01", 2);
    // Bit 0 is the top bit of the first byte. 80 01 is 1000 0000 0000 0001, so nine bits from bit
    // 0 are 1 0000 0000 = 0x100, while eight bits from bit 1 are all zero.
    const ZVBitFieldCase cases[] = {
        {"whole 16 bits", b8001, 0, 16, 0x8001},
        {"8 bits from bit 1", b8001, 1, 8, 0x00},
        {"9 bits from bit 0", b8001, 0, 9, 0x100},
        {"top bit", b8001, 0, 1, 1},
        {"last bit", b8001, 15, 1, 1},
        {"inside one byte", "\xb4", 2, 3, 0x6},         // 1011 0100 -> 110
        {"low bits of first byte only", "\xb4", 4, 4, 0x4},
        {"zero bits", b8001, 0, 0, 0},
        {"offset past the end", b8001, 16, 8, 0},
        {"bits clamp to 32", "\x12\x34\x56\x78\x9a", 0, 40, 0x12345678},
        {"32 bits from an odd offset", "\x12\x34\x56\x78\x9a", 4, 32, 0x23456789},
        {"short input keeps whole bytes read, unshifted", "\x12\x34", 0, 24, 0x1234},
        {"short input after a partial byte", "\x1f\xff", 3, 24, 0x1fff},
        {"missing final partial byte", "\x12", 0, 12, 0x12},
        {"empty range", "", 0, 8, 0},
    };
    for (const ZVBitFieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, ZVByteRange(c.bytes).toUint32(c.bitOffset, c.bits));
    }
    const ZVByteRange r(b8001);
    EXPECT_TRUE(r.toBool(0));
    EXPECT_FALSE(r.toBool(1));
    EXPECT_TRUE(r.toBool(15));
    EXPECT_FALSE(r.toBool(16));
    EXPECT_EQ(0x80, r.toUint8(0, 16));   // clamps to 8 bits
    // Bits 9 to 15 are 000 0001, the low seven bits of the second byte.
    EXPECT_EQ(0x01, r.toUint8(9, 7));
}

// Every field that lies inside the range must read as its bits one by one.
TEST(ZVByteRangeTest, BitFieldsMatchBitByBitReadingInsideTheRange)
{
    // The fixed seed repeats the same 2000 rounds on each run, so a failure can be reproduced.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(1 + rng() % 6, '\0');
        for (char& ch : bytes)
            ch = static_cast<char>(rng());
        const uint32_t total = static_cast<uint32_t>(bytes.size()) * 8;
        const uint32_t offset = rng() % total;
        // offset is below total, so at least one bit is left and the modulus is never zero. The
        // field ends inside the range, which keeps the short-input rules out of this comparison.
        const uint32_t bits = 1 + rng() % std::min<uint32_t>(32, total - offset);
        uint32_t want = 0;
        // Bit i sits in byte i / 8, shifted by 7 - i % 8: bit 10 is in byte 1, shift 5.
        for (uint32_t i = offset; i < offset + bits; ++i)
            want = (want << 1) | ((static_cast<unsigned char>(bytes[i / 8]) >> (7 - i % 8)) & 1);
        ASSERT_EQ(want, ZVByteRange(bytes).toUint32(offset, bits))
            << "offset " << offset << " bits " << bits;
    }
}

TEST(ZVByteRangeTest, SubFindAndIndexStayInside)
{
    const std::string s("abcd");
    const ZVByteRange r(s);
    // A start past the end gives a null pointer, but a start exactly at the end gives an empty
    // range that still points there.
    EXPECT_EQ(0u, r.sub(5, 10).length);
    EXPECT_TRUE(r.sub(5, 10).data == 0);
    EXPECT_EQ(0u, r.sub(4, 1).length);
    EXPECT_EQ(s.data() + 4, r.sub(4, 1).data);
    EXPECT_EQ("bc", r.sub(1, 2).toStr());
    EXPECT_EQ("cd", r.sub(2, 100).toStr());

    EXPECT_EQ(2, r.find("cd"));
    EXPECT_EQ(-1, r.find("cd", 3));
    EXPECT_EQ(-1, r.find("a", 4));
    EXPECT_EQ(-1, r.find("abcde"));
    // An empty needle is found at the start position itself.
    EXPECT_EQ(1, r.find("", 1));

    // An index past the end still yields a byte of the range.
    EXPECT_EQ('d', r[7]);
    EXPECT_EQ('b', r[1]);

    const std::vector<char> none;
    EXPECT_TRUE(ZVByteRange(none).data == 0);
    const std::vector<char> v(s.begin(), s.end());
    EXPECT_EQ(v, r.vec());
    const ZVBuf buf("xyz", 3);
    EXPECT_EQ("xyz", ZVByteRange(buf).toStr());

    // Streaming goes by length, so the zero byte in the middle does not cut the output.
    std::ostringstream out;
    out << ZVByteRange(std::string("a\0b", 3));
    EXPECT_EQ(std::string("a\0b", 3), out.str());
}

}  // namespace ZV_UNIT_ID
