#include "ZVFastResume.h"

#include <gtest/gtest.h>

#include "ZVDescriptorTestSupport.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

std::string bytesOf(const fs::path& p) { return zvtest::readFile(p); }

}  // namespace

TEST(ZVFastResumeTest, BitsSurviveARestart)
{
    zvtest::ScratchDir dir;
    const fs::wpath path((dir / "r.dat").wstring());
    bool created = false;
    {
        ZVFastResume r(path, 9, false, &created);
        EXPECT_TRUE(created);
        EXPECT_EQ(std::string(2, '\0'), bytesOf(path));
        EXPECT_EQ(ZV_OK, r.gotPiece(0));
        EXPECT_EQ(ZV_OK, r.gotPiece(8));
        EXPECT_EQ(std::string("\x80\x80", 2), bytesOf(path));
    }
    {
        ZVFastResume r(path, 10, false, &created);
        EXPECT_FALSE(created);
        EXPECT_TRUE(r.hasPiece(0));
        EXPECT_TRUE(r.hasPiece(8));
        for (unsigned int i = 1; i < 8; ++i)
            EXPECT_FALSE(r.hasPiece(i));
        EXPECT_FALSE(r.hasPiece(9));
        EXPECT_FALSE(r.hasPiece(1000));
        r.gotAll();
        EXPECT_TRUE(r.hasPiece(9));
        EXPECT_EQ(std::string("\x80\x80", 2), bytesOf(path));  // gotAll writes nothing
    }
    {
        ZVFastResume r(path, 10, true, &created);
        EXPECT_TRUE(created);
        EXPECT_FALSE(r.hasPiece(0));
    }
}

// The record's one-byte write of a stored piece that cannot reach the file
// (its descriptor no longer seeks) is a failure, not a piece recorded: it
// used to report ZV_OK with the byte dropped, and the piece was lost on the
// next start.
TEST(ZVFastResumeTest, ARecordByteThatCannotBeWrittenIsAFailure)
{
    zvtest::ScratchDir dir;
    const fs::path p = dir / "r.dat";
    bool created = false;
    ZVFastResume r(fs::wpath(p.wstring()), 16, false, &created);
    EXPECT_EQ(ZV_OK, r.gotPiece(1));
    const int fd = zvtest::descriptorOn(p);
    ASSERT_NE(-1, fd);
    const int readEnd = zvtest::swapForPipe(fd);
    ASSERT_NE(-1, readEnd);
    EXPECT_EQ(ZV_ERR_IO_ERROR, r.gotPiece(9));
    EXPECT_EQ("", zvtest::drain(readEnd));
    ::close(readEnd);
    EXPECT_EQ(std::string("\x40\0", 2), bytesOf(p));
}

TEST(ZVFastResumeTest, ShortFilesStartAfreshAndLongOnesLoadTheirStart)
{
    zvtest::ScratchDir dir;
    const fs::path p = dir / "r.dat";
    bool created = false;
    zvtest::writeFile(p, std::string("\xff", 1));
    {
        ZVFastResume r(fs::wpath(p.wstring()), 9, false, &created);
        EXPECT_TRUE(created);
        EXPECT_FALSE(r.hasPiece(0));
    }
    EXPECT_EQ(std::string(2, '\0'), bytesOf(p));
    zvtest::writeFile(p, std::string("\x40\x80\x77", 3));
    {
        ZVFastResume r(fs::wpath(p.wstring()), 9, false, &created);
        EXPECT_FALSE(created);
        EXPECT_TRUE(r.hasPiece(1));
        EXPECT_TRUE(r.hasPiece(8));
        EXPECT_EQ(2u, r.bits().m_setCount);
        // Growing past the field (a live stream) lengthens the file.
        EXPECT_EQ(ZV_OK, r.gotPiece(30));
    }
    EXPECT_EQ(std::string("\x40\x80\x77\x02", 4), bytesOf(p));
}

TEST(ZVFastResumeTest, DeleteFlagRemovesTheFileWithTheRecord)
{
    zvtest::ScratchDir dir;
    const fs::path p = dir / "r.dat";
    {
        ZVFastResume r(fs::wpath(p.wstring()), 4, false, nullptr);
        r.setDeleteFlag();
        EXPECT_TRUE(fs::exists(p));
    }
    EXPECT_FALSE(fs::exists(p));
}

}  // namespace ZV_UNIT_ID
