/*
 * Checks gzip compression and decompression in both directions: data written here is read back and
 * handed to the gzip, zcat and python3 tools, and members written by gzip, Python or by hand are
 * read here. Two string helpers carry the data through the tests and turn a refusal into a visible
 * marker text. Damaged members, output above the cap and a second use of one stream must be
 * refused. The helpers make a new stream for each inflation, so tests share no state.
 */
#include "ZVZStream.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <zlib.h>

#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

namespace {

std::string deflateStr(const std::string& data, bool gzip = true)
{
    const boost::shared_ptr<ZVBuf> b = ZVZStream_deflate(ZVByteRange(data), 9, gzip);
    return b ? b->str() : std::string("<null>");
}

// Inflated text, or "<null>" for the empty pointer.
std::string inflateStr(const std::string& member, size_t cap = ZVZStream::ZV_ZSTREAM_DEFAULT_MAX_OUTPUT)
{
    ZVZStream z(cap);
    const boost::shared_ptr<ZVBuf> b = z.inflate(member.data(), static_cast<unsigned>(member.size()));
    return b ? b->str() : std::string("<null>");
}

// Text with long repeats and some noise, so deflate has work of both kinds.
std::string mixed(size_t n)
{
    std::string s;
    // The fixed seed gives the same bytes on every run; the unsigned arithmetic wraps modulo 2^32,
    // which is well defined.
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 3 == 0)
            s += "the quick brown fox ";
        else
            s += static_cast<char>(x >> 24);
    }
    // The last phrase can overshoot by up to 19 bytes, so the text is cut to exactly n.
    s.resize(n);
    return s;
}

} // namespace

TEST(ZVZStreamTest, EmptyInputGivesMinimalMember)
{
    const std::string m = deflateStr("");
    // 10 header bytes, 2 for an empty deflate stream and 8 for the trailer. Stopping here on a
    // mismatch also keeps substr(12) from throwing on a shorter string.
    ASSERT_EQ(20u, m.size());
    EXPECT_EQ(std::string("\x1F\x8B\x08\0\0\0\0\0\0\0", 10), m.substr(0, 10));
    // The CRC-32 and the length of empty data are both zero.
    EXPECT_EQ(std::string(8, '\0'), m.substr(12));
    EXPECT_EQ("", inflateStr(m));
    EXPECT_EQ(0, zvtest::runCommand("gzip -t", m).exitCode);
    const zvtest::CommandResult z = zvtest::runCommand("zcat", m);
    EXPECT_EQ(0, z.exitCode);
    EXPECT_EQ("", z.out);
}

TEST(ZVZStreamTest, RoundTripsAndGzipToolsAcceptOurMembers)
{
    for (size_t n : {size_t(1), size_t(100), size_t(16384), size_t(70000), size_t(1 << 20)}) {
        SCOPED_TRACE(n);
        const std::string data = mixed(n);
        const std::string m = deflateStr(data);
        EXPECT_EQ(data, inflateStr(m));
        EXPECT_EQ(0, zvtest::runCommand("gzip -t", m).exitCode);
        const zvtest::CommandResult z = zvtest::runCommand("zcat", m);
        EXPECT_EQ(0, z.exitCode);
        EXPECT_TRUE(z.out == data);
    }
}

TEST(ZVZStreamTest, BareDeflateHasNoFraming)
{
    const std::string data = mixed(5000);
    const std::string raw = deflateStr(data, false);
    const std::string member = deflateStr(data, true);
    // The 18 bytes dropped are the 10-byte header and the 8-byte trailer.
    EXPECT_EQ(member.substr(10, member.size() - 18), raw);
}

TEST(ZVZStreamTest, InflatesMembersOfOtherWriters)
{
    const std::string data = mixed(50000);
    const std::string file = zvtest::makeTempFile();
    zvtest::writeWholeFile(file, data);

    const zvtest::CommandResult py = zvtest::runCommand(
        "python3 -c \"import gzip, sys; sys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read()))\"", data);
    ASSERT_EQ(0, py.exitCode);
    EXPECT_TRUE(inflateStr(py.out) == data);

    // -N stores the file's name: the header's name field is set.
    const zvtest::CommandResult gz = zvtest::runCommand("gzip -N -c '" + file + "'");
    ASSERT_EQ(0, gz.exitCode);
    ASSERT_GT(gz.out.size(), 10u);
    // Bit 3 of the flags byte marks a stored name.
    EXPECT_TRUE(gz.out[3] & 8);
    EXPECT_TRUE(inflateStr(gz.out) == data);
    std::remove(file.c_str());

    // Every optional header field at once.
    const std::string raw = deflateStr(data, false);
    // Flags 0x1E = 2 + 4 + 8 + 16: header CRC, extra field, name and comment. The fields must
    // follow in the order extra, name, comment, CRC.
    std::string m("\x1F\x8B\x08\x1E\0\0\0\0\0\x03", 10);
    m += std::string("\x03\0xyz", 5);        // extra field of 3 bytes
    m += std::string("name.txt\0", 9);
    m += std::string("a comment\0", 10);
    // Covers every header byte before it, so it is taken after the other fields are appended; only
    // its low 16 bits are stored, low byte first.
    const uLong hcrc = crc32(0L, reinterpret_cast<const Bytef*>(m.data()), static_cast<uInt>(m.size()));
    m += static_cast<char>(hcrc & 0xFF);
    m += static_cast<char>((hcrc >> 8) & 0xFF);
    const boost::shared_ptr<ZVBuf> crcSource = ZVZStream_deflate(ZVByteRange(data), 9, true);
    // The trailer depends only on the uncompressed data, so one from another member of the same
    // data fits.
    const std::string trailer = crcSource->str().substr(crcSource->length - 8);
    EXPECT_TRUE(inflateStr(m + raw + trailer) == data);
    EXPECT_EQ(0, zvtest::runCommand("gzip -t", m + raw + trailer).exitCode);
}

TEST(ZVZStreamTest, RefusesBadAndTruncatedMembers)
{
    const std::string data = mixed(20000);
    const std::string good = deflateStr(data);
    std::string badCrc = good;
    badCrc[good.size() - 8] ^= 1;
    std::string badLen = good;
    // The last byte is the top of the little-endian length: 20000 becomes 16797216.
    badLen[good.size() - 1] ^= 1;
    std::string badData = good;
    badData[12] ^= 0x7F;

    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"9 bytes", good.substr(0, 9)},
        {"header only", good.substr(0, 10)},
        {"not gzip", "PK" + good.substr(2)},
        {"method not deflate", good.substr(0, 2) + '\x07' + good.substr(3)},
        {"reserved flag", good.substr(0, 3) + '\x20' + good.substr(4)},
        {"name never ends", std::string("\x1F\x8B\x08\x08\0\0\0\0\0\x03nam", 13)},
        {"extra field cut", std::string("\x1F\x8B\x08\x04\0\0\0\0\0\x03\x20\0abc", 15)},
        {"trailer cut", good.substr(0, good.size() - 1)},
        {"no trailer", good.substr(0, good.size() - 8)},
        {"deflate data cut", good.substr(0, good.size() / 2)},
        {"wrong crc", badCrc},
        {"wrong length", badLen},
        {"corrupt data", badData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // The marker tells a refusal from a valid empty member, which would give an empty string.
        EXPECT_EQ("<null>", inflateStr(c.second));
    }
}

TEST(ZVZStreamTest, StopsPastTheOutputCap)
{
    const std::string zeros(1 << 20, '\0');
    const std::string bomb = deflateStr(zeros);
    ASSERT_LT(bomb.size(), 4096u);
    EXPECT_EQ("<null>", inflateStr(bomb, 64 * 1024));
    // The cap is inclusive: 1048575 refuses this output of 1048576 bytes, while 1048576 lets it
    // through.
    EXPECT_EQ("<null>", inflateStr(bomb, zeros.size() - 1));
    EXPECT_TRUE(inflateStr(bomb, zeros.size()) == zeros);
}

TEST(ZVZStreamTest, OneMemberPerStream)
{
    const std::string m = deflateStr("hello");
    ZVZStream z;
    ASSERT_TRUE(z.inflate(m.data(), static_cast<unsigned>(m.size())));
    EXPECT_FALSE(z.inflate(m.data(), static_cast<unsigned>(m.size())));
    ZVZStream failed;
    EXPECT_FALSE(failed.inflate("xx", 2));
    EXPECT_FALSE(failed.inflate(m.data(), static_cast<unsigned>(m.size())));
    // A new stream accepts the same bytes, so the refusals above came from the used streams, not
    // from the data.
    EXPECT_EQ("hello", inflateStr(m));
}

}  // namespace ZV_UNIT_ID
