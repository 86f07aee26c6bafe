/*
 * Checks the stream classes behind ZVFStreamBase: which class the factory returns, which
 * operations each direction refuses, and how seeking, reading and writing share one position. The
 * last test swaps the open descriptor for a pipe to make seeks fail and expects exceptions instead
 * of lost writes. Each test starts from its own ten-byte file, whose digits equal their offsets,
 * so expected contents can be read off directly.
 */
#include "ZVFStreamBase.h"

#include <fstream>
#include <functional>
#include <memory>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVDescriptorTestSupport.h"
#include "ZVFStream.h"
#include "ZVIFStream.h"
#include "ZVOFStream.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

class ZVFStreamBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = fs::temp_directory_path() / fs::unique_path("zvfstream-%%%%-%%%%");
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // a test opens the file.
        std::ofstream(m_path.string(), std::ios::binary) << "0123456789";
    }
    void TearDown() override
    {
        boost::system::error_code ec;
        fs::remove(m_path, ec);
    }
    static void expectRaises(const std::function<void()>& op, const std::string& text)
    {
        try {
            op();
            // ADD_FAILURE only records the failure and does not throw, so it cannot end up in the
            // handler below. An exception of another type leaves the helper and fails the test.
            ADD_FAILURE() << "no exception for " << text;
        } catch (const ZVResultException& e) {
            EXPECT_EQ(text, e.message);
            EXPECT_EQ(ZV_ERR_IO_ERROR, e.result);
        }
    }
    fs::path m_path;
};

TEST_F(ZVFStreamBaseTest, FactoryPicksTheClassByDirection)
{
    // Input alone and output alone get their own classes. Both directions, or neither, give the
    // two-way ZVFStream, and app does not change the choice.
    const std::ios_base::openmode in = std::ios_base::in, out = std::ios_base::out,
                                  bin = std::ios_base::binary;
    std::unique_ptr<ZVFStreamBase> a(ZVFStreamBase::createForMode(bin | in));
    std::unique_ptr<ZVFStreamBase> b(ZVFStreamBase::createForMode(bin | out | std::ios_base::app));
    std::unique_ptr<ZVFStreamBase> c(ZVFStreamBase::createForMode(bin | in | out));
    std::unique_ptr<ZVFStreamBase> d(ZVFStreamBase::createForMode(bin));
    EXPECT_NE(nullptr, dynamic_cast<ZVIFStream*>(a.get()));
    EXPECT_NE(nullptr, dynamic_cast<ZVOFStream*>(b.get()));
    EXPECT_NE(nullptr, dynamic_cast<ZVFStream*>(c.get()));
    EXPECT_NE(nullptr, dynamic_cast<ZVFStream*>(d.get()));
}

TEST_F(ZVFStreamBaseTest, UnsupportedDirectionsRaise)
{
    ZVIFStream in;
    in.open(m_path, std::ios_base::binary);
    expectRaises([&] { in.write("x", 1); }, "Tried to write a ZVIFStream");
    in.flush();  // no effect, no exception
    char buf[4];
    in.read(buf, 4);
    EXPECT_EQ(4, in.gcount());

    ZVOFStream out;
    out.open(m_path, std::ios_base::binary);
    expectRaises([&] { out.read(buf, 1); }, "Tried to read a ZVOFStream");
    expectRaises([&] { out.gcount(); }, "Tried to gcount a ZVOFStream");
}

TEST_F(ZVFStreamBaseTest, SeekMovesReadAndWriteTogetherAndClearsEndOfFile)
{
    ZVFStream s;
    // Reading past the end sets only the eof and fail bits, so with this mask the short read below
    // does not throw.
    s.exceptions(std::ios_base::badbit);
    s.open(m_path, std::ios_base::binary);
    char buf[20];
    s.read(buf, 20);  // runs into the end: failed state
    EXPECT_EQ(10, s.gcount());
    // The seek has to clear the failed state left by the short read, or the write would do
    // nothing. AB then covers offsets 3 and 4, which leaves the position at 5.
    s.seek(3);
    s.write("AB", 2);
    EXPECT_EQ(5, s.tell());
    // A standard file stream needs a seek between writing and reading.
    s.seek(2);
    s.read(buf, 4);
    EXPECT_EQ(4, s.gcount());
    EXPECT_EQ("2AB5", std::string(buf, 4));
    s.seek(8);
    s.write("XYZ", 3);  // past the old end
    // The stream is still open, so its buffer must be flushed before a second stream reads the
    // file.
    s.flush();
    std::ifstream check(m_path.string(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
    EXPECT_EQ("012AB567XYZ", all);
}

// A seek the system refuses (here: the descriptor became a pipe) raises in
// every direction, and so does a write that follows it: failed seeks left
// the stream only "failed", which the mask lets pass, and every later write
// was then dropped without a word (the record byte of a stored piece among
// them).
TEST_F(ZVFStreamBaseTest, AFailedSeekRaisesAndNoWriteIsDroppedUnseen)
{
    struct Case {
        const char* name;
        std::ios_base::openmode mode;
        bool writes;
    };
    const Case cases[] = {
        {"input", std::ios_base::binary | std::ios_base::in, false},
        {"output", std::ios_base::binary | std::ios_base::out, true},
        {"input and output", std::ios_base::binary | std::ios_base::in | std::ios_base::out, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ZVFStreamBase> s(ZVFStreamBase::createForMode(c.mode));
        s->exceptions(std::ios_base::badbit);
        s->open(m_path, c.mode);
        s->seek(2);  // a working seek raises nothing
        // The lookup goes by path and returns -1 unless exactly one descriptor is open on it, so
        // no other stream may hold the file here.
        const int fd = zvtest::descriptorOn(m_path);
        ASSERT_NE(-1, fd);
        const int readEnd = zvtest::swapForPipe(fd);
        ASSERT_NE(-1, readEnd);
        EXPECT_THROW(s->seek(4), std::ios_base::failure);
        // The input stream has no write to try; its write raises a different exception anyway.
        if (c.writes) {
            EXPECT_THROW(s->write("xy", 2), std::ios_base::failure);
            EXPECT_THROW(s->flush(), std::ios_base::failure);
        }
        // The reading end does not block, so draining an empty pipe returns at once. An empty
        // result shows that the refused bytes did not slip out at the wrong place.
        EXPECT_EQ("", zvtest::drain(readEnd));
        ::close(readEnd);
    }
    // After all three cases the file still has its ten digits, so neither opening it for output
    // nor the refused writes touched it.
    std::ifstream check(m_path.string(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
    EXPECT_EQ("0123456789", all);
}

}  // namespace

}  // namespace ZV_UNIT_ID
