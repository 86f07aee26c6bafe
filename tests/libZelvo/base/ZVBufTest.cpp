/*
 * Tests a growable byte buffer that keeps a terminating NUL after its contents. Appending may
 * replace the storage, while shifting moves the data pointer forward within it, so capacity, data
 * and length have to be judged together. The tests compare whole contents after such changes and
 * pin down the exact capacities, covering growth, shrinking, self-append, copying, hex input and
 * file reading.
 */
#include "ZVBuf.h"

#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "ZVByteRange.h"

namespace ZV_UNIT_ID {

namespace {

const uint32_t KiB = 1024;
const uint32_t MiB = 1024 * 1024;

std::string bytesOf(const ZVBuf& b) { return std::string(b.data, b.length); }

// The terminator lies outside length and may even lie outside capacity: a full buffer of 16 has it
// at index 16. The second check counts the bytes shifted off the front, because they still take up
// storage.
void expectTerminated(const ZVBuf& b)
{
    EXPECT_EQ('\0', b.data[b.length]);
    EXPECT_LE(static_cast<uint32_t>(b.data - b.storage.get()) + b.length, b.capacity);
}

// Pattern bytes so a lost or misplaced byte after re-allocation shows.
std::string pattern(uint32_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (uint32_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return s;
}

} // namespace

TEST(ZVBufTest, NewBufferIsEmptyCString)
{
    ZVBuf b;
    EXPECT_EQ(16u, b.capacity);
    EXPECT_EQ(0u, b.length);
    EXPECT_STREQ("", b.data);

    ZVBuf sized(100, ZVBuf::SET_LENGTH);
    EXPECT_EQ(100u, sized.capacity);
    EXPECT_EQ(100u, sized.length);
    expectTerminated(sized);
    // Small requests are raised to the minimum capacity of 16, and reserving leaves the length at
    // 0.
    ZVBuf reserved(3, ZVBuf::RESERVE_ONLY);
    EXPECT_EQ(16u, reserved.capacity);
    EXPECT_EQ(0u, reserved.length);
}

struct ZVBufGrowthCase {
    const char* name;
    uint32_t capacity;   // starting capacity, filled to `filled` bytes
    uint32_t filled;
    uint32_t dropped;    // bytes then shifted off the front without shrinking
    uint32_t append;
    uint32_t want;       // capacity after the append
};

TEST(ZVBufTest, GrowthFollowsTheCapacityRule)
{
    // Below the limit the capacity becomes the larger of double and needed: 16 + 1 gives 32, but
    // 16 + 100 gives 116. From 1 MiB on, growth is at least 64 KiB. In the last row 512 KiB are
    // live after the shift, so the result is 1112 KiB, smaller than the 2 MiB before.
    const ZVBufGrowthCase cases[] = {
        {"full 16 plus 1 doubles", 16, 16, 0, 1, 32},
        {"room left: no change", 64, 10, 0, 54, 64},
        {"big append below the limit takes what it needs", 16, 16, 0, 100, 116},
        {"just below 1 MiB still doubles", 600 * KiB, 600 * KiB, 0, 1, 1200 * KiB},
        {"full 1 MiB plus 10 grows one step", MiB, MiB, 0, 10, MiB + 64 * KiB},
        {"full 1 MiB plus 100 KiB grows exactly", MiB, MiB, 0, 100 * KiB, MiB + 100 * KiB},
        {"one byte short of a step", MiB, MiB, 0, 64 * KiB - 1, MiB + 64 * KiB},
        {"exactly a step", MiB, MiB, 0, 64 * KiB, MiB + 64 * KiB},
        {"dropped front is reclaimed by compaction", 2 * MiB, 2 * MiB, 1536 * KiB, 600 * KiB,
         512 * KiB + 600 * KiB},
    };
    for (const ZVBufGrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZVBuf b(c.capacity, ZVBuf::RESERVE_ONLY);
        const std::string first = pattern(c.filled, 1);
        b.put(first);
        b.shift(c.dropped, ZVBuf::NO_SHRINK);
        // Confirms that filling and shifting left the starting capacity alone; otherwise the row
        // would test a different case.
        ASSERT_EQ(c.capacity, b.capacity);
        const std::string more = pattern(c.append, 7);
        b.put(more);
        EXPECT_EQ(c.want, b.capacity);
        // Compared as a boolean so that a failure does not print strings of more than a megabyte.
        EXPECT_TRUE(bytesOf(b) == first.substr(c.dropped) + more);
        expectTerminated(b);
    }
}

TEST(ZVBufTest, AppendsBigEndianAndHex)
{
    ZVBuf b;
    // 4660 is 0x1234 and 258 is 0x00000102, so swapped byte order would show in the expected
    // bytes.
    b.putUint16(4660);
    b.putUint32(258);
    EXPECT_EQ(std::string("\x12\x34\x00\x00\x01\x02", 6), bytesOf(b));

    // The return value counts characters used, not bytes written. Parsing stops at the first pair
    // that is not two hex digits, so the odd "c" of "abc" stays unused.
    struct { const char* hex; std::string bytes; uint32_t used; } cases[] = {
        {"0aFFzz", std::string("\x0a\xff", 2), 4},
        {"abc", std::string("\xab", 1), 2},
        {"", "", 0},
        {"g0", "", 0},
        {"0g", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        ZVBuf h;
        EXPECT_EQ(c.used, h.putFromHex(c.hex));
        EXPECT_EQ(c.bytes, bytesOf(h));
        expectTerminated(h);
    }
    EXPECT_EQ(0xAB, ZVBuf::fromHex2("aB"));
    EXPECT_EQ(-1, ZVBuf::fromHex2("x"));   // must not read past a short C string
}

TEST(ZVBufTest, PutOverloadsAppendTheirBytes)
{
    ZVBuf b;
    // A null C string appends nothing; the cast picks the overload.
    b.put(static_cast<const char*>(0));
    b.put("ab");
    b.put(std::string("c\0d", 3));
    b.put(std::vector<char>());
    b.put(std::vector<char>(1, 'e'));
    b.put(ZVBuf("fg", 2));
    b.put(ZVByteRange("hi", 2));
    b.put(ZVByteRange());
    EXPECT_EQ(std::string("abc\0defghi", 10), bytesOf(b));
    expectTerminated(b);
}

TEST(ZVBufTest, AppendingItsOwnContentsSurvivesGrowth)
{
    ZVBuf b("0123456789abcdef", 16);       // full: the append must re-allocate
    // The source lies in the storage that growing to 28 bytes replaces, so its bytes must be
    // copied before the old block goes.
    b.putn(b.data + 4, 12);
    EXPECT_EQ("0123456789abcdef456789abcdef", bytesOf(b));
    b.put(b);
    EXPECT_EQ("0123456789abcdef456789abcdef0123456789abcdef456789abcdef", bytesOf(b));
    b.assign(b.data + 2, 3);               // overlapping source, storage reused
    EXPECT_EQ("234", bytesOf(b));
    expectTerminated(b);
}

TEST(ZVBufTest, ShiftCompareAndText)
{
    ZVBuf b("abc", 3);
    EXPECT_EQ(-1, b.compare("abcd", 4));
    EXPECT_EQ(1, b.compare("ab", 2));
    EXPECT_EQ(0, b.compare("abc", 3));
    // The expected value comes first, so this asserts a negative result, and the next line a
    // positive one.
    EXPECT_GT(0, b.compare("abd", 3));
    EXPECT_LT(0, b.compare("abb", 3));

    b.shift(1, ZVBuf::NO_SHRINK);
    EXPECT_STREQ("bc", b.data);
    // Shifting by more than the length empties the buffer instead of failing.
    b.shift(10);
    EXPECT_EQ(0u, b.length);
    EXPECT_STREQ("", b.data);

    const ZVBuf withNul("ab\0cd", 5);
    // The conversion stops at the first NUL, while str() keeps all five bytes.
    EXPECT_EQ("ab", ZVUtil_toStr<ZVBuf>(withNul));
    EXPECT_EQ(std::string("ab\0cd", 5), withNul.str());
}

TEST(ZVBufTest, ShrinkGivesBackStorage)
{
    ZVBuf b(1000, ZVBuf::RESERVE_ONLY);
    b.put(pattern(100, 3));
    b.shift(90);                            // 10 bytes left in 1000: shrinks to 16
    EXPECT_EQ(16u, b.capacity);
    EXPECT_EQ(pattern(100, 3).substr(90), bytesOf(b));

    ZVBuf kept(1000, ZVBuf::RESERVE_ONLY);
    kept.put(pattern(100, 3));
    kept.shift(90, ZVBuf::NO_SHRINK);
    EXPECT_EQ(1000u, kept.capacity);

    ZVBuf small(32, ZVBuf::RESERVE_ONLY);   // below 33: never shrinks
    small.put("x");
    small.shrinkBuf();
    EXPECT_EQ(32u, small.capacity);
}

TEST(ZVBufTest, CopiesAreDeepAndAssignSizesStorage)
{
    ZVBuf a("hello", 5);
    ZVBuf b(a);
    b.data[0] = 'j';
    EXPECT_EQ("hello", bytesOf(a));
    EXPECT_EQ("jello", bytesOf(b));
    b = a;
    EXPECT_EQ("hello", bytesOf(b));

    ZVBuf c;
    const std::string big = pattern(40, 9);
    c.assign(big.data(), 40);
    EXPECT_EQ(40u, c.capacity);
    // A shorter assignment keeps the larger storage; init is what brings the capacity back down to
    // 16.
    c.assign("xy", 2);
    EXPECT_EQ(40u, c.capacity);
    EXPECT_EQ("xy", bytesOf(c));
    c.init(5);
    EXPECT_EQ(16u, c.capacity);
    EXPECT_EQ(0u, c.length);
}

TEST(ZVBufTest, ReadFileAppendsOrReportsIoError)
{
    const std::string path = testing::TempDir() + "zvbuf_readfile.bin";
    const std::string content = std::string("file\0bytes", 10);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f != 0);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);

    ZVBuf b("pre", 3);
    EXPECT_EQ(ZV_OK, b.readFile(boost::filesystem::path(path)));
    EXPECT_EQ("pre" + content, bytesOf(b));
    expectTerminated(b);
    remove(path.c_str());
    // With the file gone, the read must report the error and leave the earlier contents in place.
    EXPECT_EQ(ZV_ERR_IO_ERROR, b.readFile(boost::filesystem::path(path)));
    EXPECT_EQ("pre" + content, bytesOf(b));
}

}  // namespace ZV_UNIT_ID
