/*
 * Checks the dense and the sparse bit field, mostly by reading their public members straight after
 * each call. The dense field keeps its bits in wire order, index 0 being the top bit of the first
 * byte, next to a running count of set bits that must stay in step with the bytes. The sparse
 * field keeps ranges as a map from start to length, with a total count and an end. The tests feed
 * both with repeats, partial last bytes, range joins and indices past the end.
 */
#include "ZVBitField.h"

#include <gtest/gtest.h>

#include "ZVSparseBitField.h"

namespace ZV_UNIT_ID {

TEST(ZVBitFieldTest, WireOrderAndCounts)
{
    // Ten bits take two bytes, and null data starts the field with every bit clear. Index 9 lands
    // in byte 1 at 0x80 >> 1 = 0x40.
    ZVBitField f(10, nullptr);
    EXPECT_EQ(2u, f.m_byteCount);
    EXPECT_EQ(ZV_OK, f.set(0));
    EXPECT_EQ(ZV_OK, f.set(9));
    // A repeated set or unset succeeds but must leave m_setCount alone, or the count drifts away
    // from the bytes.
    EXPECT_EQ(ZV_OK, f.set(9));
    EXPECT_EQ(0x80, f.m_bytes[0]);
    EXPECT_EQ(0x40, f.m_bytes[1]);
    EXPECT_EQ(2u, f.m_setCount);
    EXPECT_TRUE(f.isSet(9));
    EXPECT_FALSE(f.isSet(10));
    EXPECT_EQ(0x40, f.getByte(9));
    EXPECT_EQ(1u, f.getByteIdx(9));
    EXPECT_EQ(0u, f.getByte(10));
    EXPECT_EQ(ZV_OK, f.unset(0));
    EXPECT_EQ(ZV_OK, f.unset(0));
    EXPECT_EQ(1u, f.m_setCount);

    // Only two bits of the second byte belong to the field, so setAll writes 0xC0 there and leaves
    // the six spare bits clear.
    f.setAll();
    EXPECT_EQ(0xFF, f.m_bytes[0]);
    EXPECT_EQ(0xC0, f.m_bytes[1]);
    EXPECT_EQ(10u, f.m_setCount);

    const char data[2] = {'\xFF', '\xFF'};
    const ZVBitField fromWire(10, data);
    EXPECT_EQ(10u, fromWire.m_setCount);   // spare bits are copied, not counted
    EXPECT_EQ(0xFF, fromWire.m_bytes[1]);
    const ZVBitField copy(fromWire);
    EXPECT_EQ(fromWire.m_bytes, copy.m_bytes);
    EXPECT_EQ(10u, copy.m_setCount);
    const ZVBitField empty(0, data);
    EXPECT_EQ(0u, empty.m_byteCount);
    EXPECT_EQ(0u, empty.m_setCount);
}

// Every range of every field with one bit clear (and with none): allSet
// agrees with the bits one by one, across byte boundaries and the end.
TEST(ZVBitFieldTest, AllSetOfEveryRange)
{
    // 37 bits make four full bytes and five bits of a fifth, so the ranges cover part of a byte,
    // whole bytes and the partial tail. The pass with clear == n leaves every bit set.
    const unsigned int n = 37;
    for (unsigned int clear = 0; clear <= n; ++clear) {
        ZVBitField f(n, nullptr);
        f.setAll();
        if (clear < n)
            f.unset(clear);
        for (unsigned int first = 0; first < n; ++first)
            for (unsigned int last = first; last < n; ++last)
                ASSERT_EQ(clear < first || clear > last, f.allSet(first, last))
                    << "clear " << clear << " range " << first << "-" << last;
        EXPECT_FALSE(f.allSet(0, n)) << "a range past the end";
        EXPECT_FALSE(f.allSet(5, 4)) << "an empty range";
    }
    ZVBitField none(0, nullptr);
    EXPECT_FALSE(none.allSet(0, 0));
}

TEST(ZVBitFieldTest, GrowthIsOptInAndBounded)
{
    ZVBitField fixed(10, nullptr);
    EXPECT_EQ(ZV_FAILURE, fixed.set(10));
    EXPECT_EQ(10u, fixed.m_size);
    EXPECT_EQ(0u, fixed.m_setCount);

    ZVBitField grow(10, nullptr);
    grow.m_growable = true;
    EXPECT_EQ(ZV_OK, grow.set(10));
    EXPECT_EQ(11u, grow.m_size);
    EXPECT_EQ(2u, grow.m_byteCount);
    // Unset grows the field just as set does: index 40 needs 41 bits, hence 6 bytes, and the new
    // bits are clear, so the count stays 1.
    EXPECT_EQ(ZV_OK, grow.unset(40));
    EXPECT_EQ(41u, grow.m_size);
    EXPECT_EQ(6u, grow.m_byteCount);
    EXPECT_EQ(1u, grow.m_setCount);

    // A peer's index can never make a field allocate without bound.
    EXPECT_EQ(ZV_FAILURE, grow.set(0xFFFFFFFFu));
    // Index ZV_BITFIELD_MAX_BITS would need one bit more than the limit; the highest index
    // accepted is one below it. A refused call leaves the size as it was.
    EXPECT_EQ(ZV_FAILURE, grow.set(ZV_BITFIELD_MAX_BITS));
    EXPECT_EQ(41u, grow.m_size);
    EXPECT_EQ(ZV_OK, grow.set(ZV_BITFIELD_MAX_BITS - 1));
    EXPECT_EQ(ZV_BITFIELD_MAX_BITS, grow.m_size);
    EXPECT_EQ(ZV_BITFIELD_MAX_BITS / 8, grow.m_byteCount);
    // growToPos never shrinks.
    grow.growToPos(3);
    EXPECT_EQ(ZV_BITFIELD_MAX_BITS, grow.m_size);
}

TEST(ZVBitFieldTest, CreateBitSet)
{
    const boost::dynamic_bitset<> a = ZVUtil_createBitSet(std::vector<char>{'\x80'}, 8);
    EXPECT_EQ(8u, a.size());
    EXPECT_EQ(1u, a.count());
    EXPECT_TRUE(a.test(0));
    // The result is no longer than the data: one byte yields 8 bits although 20 were asked for.
    EXPECT_EQ(8u, ZVUtil_createBitSet(std::vector<char>{'\x80'}, 20).size());
    // 0x01 is index 7 in wire order. Of 0xFF only indices 8 and 9 fit in ten bits, which makes a
    // count of 3.
    const boost::dynamic_bitset<> b = ZVUtil_createBitSet(std::vector<char>{'\x01', '\xFF'}, 10);
    EXPECT_EQ(10u, b.size());
    EXPECT_TRUE(b.test(7));
    EXPECT_TRUE(b.test(8) && b.test(9));
    EXPECT_EQ(3u, b.count());
    EXPECT_EQ(0u, ZVUtil_createBitSet(std::vector<char>(), 5).size());
}

TEST(ZVSparseBitFieldTest, MergesTouchingAndOverlappingRanges)
{
    ZVSparseBitField f;
    EXPECT_EQ(0u, f.m_end);
    f.setRange(0, 10);
    // The ranges [0, 10) and [10, 15) only touch, yet they must become one entry, 0 -> 15.
    f.setRange(10, 5);
    ASSERT_EQ(1u, f.m_ranges.size());
    EXPECT_EQ(15u, f.m_ranges[0]);
    EXPECT_EQ(15u, f.m_count);
    f.setRange(20, 5);
    EXPECT_EQ(2u, f.m_ranges.size());
    EXPECT_EQ(20u, f.m_count);
    EXPECT_EQ(25u, f.m_end);
    f.setRange(2, 3);
    EXPECT_EQ(20u, f.m_count);
    // One range bridging both closes the gap.
    f.setRange(12, 9);
    ASSERT_EQ(1u, f.m_ranges.size());
    EXPECT_EQ(25u, f.m_count);

    ZVSparseBitField a, b;
    for (unsigned long long s : {0ULL, 100ULL, 200ULL})
        a.setRange(s, 10);
    for (unsigned long long s : {5ULL, 50ULL, 205ULL, 300ULL})
        b.setRange(s, 10);
    a |= b;
    // 0-10 joins 5-15 and 200-210 joins 205-215, while 50, 100 and 300 stay apart: 15 + 10 + 10 +
    // 15 + 10 = 60.
    const std::map<unsigned long long, unsigned long long> want{{0, 15}, {50, 10}, {100, 10}, {200, 15}, {300, 10}};
    EXPECT_EQ(want, a.m_ranges);
    EXPECT_EQ(60u, a.m_count);
    EXPECT_EQ(310u, a.m_end);
}

}  // namespace ZV_UNIT_ID
