/*
 * Checks ZVFile, a file handle opened with numeric flag bits, together with the helpers that
 * create folders and digest-based file names. The tests cover opening, permissions, the single
 * position shared by reads and writes, growth, idle closing and reopening, whole-file reads and
 * deletion, and compare the handle's view with what a separate stream finds on disk. Each test has
 * its own temporary folder and a umask of 022, which some tests change and the fixture restores.
 * Failures are expected as ZVResultException with an exact message and code.
 */
#include "ZVFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVDescriptorTestSupport.h"
#include "ZVFileNameGenerator.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

class ZVFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / fs::unique_path("zvfile-%%%%-%%%%-%%%%");
        fs::create_directories(m_dir);
        // A known umask makes the permission checks independent of the environment the tests run
        // in.
        m_oldMask = ::umask(022);
    }
    void TearDown() override
    {
        ::umask(m_oldMask);
        boost::system::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path file(const std::string& name) const { return m_dir / name; }
    static void put(const fs::path& p, const std::string& bytes)
    {
        std::ofstream(p.string(), std::ios::binary) << bytes;
    }
    static std::string get(const fs::path& p)
    {
        // A file that cannot be opened reads as an empty string, so tests that expect empty
        // contents check existence or size separately where it matters.
        std::ifstream in(p.string(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static mode_t permissions(const fs::path& p)
    {
        struct stat st;
        EXPECT_EQ(0, ::stat(p.c_str(), &st));
        return st.st_mode & 07777;
    }
    // Waits until the interval clock has moved past start.
    static void letTimePass()
    {
        // The unsigned difference stays right when the counter wraps. Waiting for two ticks
        // guarantees that at least one full tick has passed, which closeIfIdle(0) needs to see the
        // handle as idle.
        const PRIntervalTime start = PR_IntervalNow();
        while (PR_IntervalNow() - start < 2)
            ;
    }

    fs::path m_dir;
    mode_t m_oldMask = 0;
};

// One refused open: whether the file is there beforehand, the flags, and the expected message and
// code.
struct OpenFailCase {
    const char* name;
    bool exists;
    unsigned int flags;
    const char* message;
    ZVResult code;
};

TEST_F(ZVFileTest, RefusesOpensThatCannotBeDone)
{
    // The flags add up from bits: 0x8C is read-write 0x4, create 0x8 and exclusive 0x80. Create
    // alone, 0x8, names no access and gets the general failure code instead of the I/O one.
    const OpenFailCase cases[] = {
        {"missing, read", false, 0x1, "file doesn't exist", ZV_ERR_IO_ERROR},
        {"missing, read-write", false, 0x4, "file doesn't exist", ZV_ERR_IO_ERROR},
        {"exclusive create of an existing file", true, 0x8C, "file already exists", ZV_ERR_IO_ERROR},
        {"no access flag", true, 0x8, "no open mode", ZV_FAILURE},
        {"no flag at all", true, 0x0, "no open mode", ZV_FAILURE},
    };
    for (const OpenFailCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = file("f");
        // The cases share one name, so what an earlier case left must go first.
        fs::remove(p);
        if (c.exists)
            put(p, "keep");
        try {
            ZVFile f(p, c.flags);
            ADD_FAILURE() << "opened";
        } catch (const ZVResultException& e) {
            EXPECT_EQ(c.message, e.message);
            EXPECT_EQ(c.code, e.result);
        }
        // A refused open must neither create the file nor touch its contents.
        EXPECT_EQ(c.exists, fs::exists(p));
        if (c.exists) {
            EXPECT_EQ("keep", get(p));
        }
    }
}

TEST_F(ZVFileTest, CreatesMissingFilesWithoutOpeningThemToOthers)
{
    ::umask(0);
    const fs::path p = file("new");
    {
        ZVFile f(p, 0xC);
        EXPECT_EQ(0, f.getSize());
    }
    ASSERT_TRUE(fs::is_regular_file(p));
    // The usual 0666 request: writable by others never, whatever the umask.
    EXPECT_EQ(0666u, permissions(p));
    ::umask(077);
    // The same request under umask 077 gives 0666 & ~077 = 0600.
    const fs::path q = file("private");
    { ZVFile f(q, 0x8C); }
    EXPECT_EQ(0600u, permissions(q));
}

// size is what the open handle reports, after is what is on disk once it has closed.
struct ExistingCase {
    const char* name;
    unsigned int flags;
    std::string after;  // contents after open and close
    int64_t size;
};

TEST_F(ZVFileTest, OpeningAnExistingFileKeepsOrEmptiesItAsAsked)
{
    // 0x20 empties the file, and 0x200 deletes it first. Without 0x200 the last flags of 0x28C,
    // which are 0x8C, would be refused because the file exists.
    const ExistingCase cases[] = {
        {"read-write keeps", 0x4, "hello", 5},
        {"create keeps", 0xC, "hello", 5},
        {"truncate empties", 0x2C, "", 0},
        {"delete-first then exclusive create", 0x28C, "", 0},
        {"write-only keeps", 0x2, "hello", 5},
        {"read only", 0x1, "hello", 5},
    };
    for (const ExistingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = file("e");
        // Written anew for each case, since some cases empty the file.
        put(p, "hello");
        {
            ZVFile f(p, c.flags);
            EXPECT_EQ(c.size, f.getSize());
        }
        EXPECT_EQ(c.after, get(p));
    }
}

TEST_F(ZVFileTest, ReadsStopAtTheEndAndLaterWritesStillLand)
{
    const fs::path p = file("r");
    put(p, "abcdef");
    ZVFile f(p, 0x4);
    char buf[16] = {};
    EXPECT_EQ(4u, f.read(buf, 4));
    EXPECT_EQ("abcd", std::string(buf, 4));
    EXPECT_EQ(2u, f.read(buf, 10));  // short read: the end of the file
    EXPECT_EQ("ef", std::string(buf, 2));
    EXPECT_EQ(0u, f.read(buf, 10));
    // A short read must not swallow the writes that follow.
    f.write("XY", 2);
    // This write moves the shared position to 2, but readAt sets its own: offsets 5 to 7 hold f, X
    // and Y, and the position ends at 8, where Z goes next.
    f.writeAt(1, "B", 1);
    EXPECT_EQ(3u, f.readAt(5, buf, 3));
    EXPECT_EQ("fXY", std::string(buf, 3));
    f.write(ZVByteRange(std::string("Z")));
    // An empty range writes nothing and leaves the size at 9.
    f.write(ZVByteRange());
    EXPECT_EQ(9, f.getSize());
    // The handle is still open, so the writes must have reached the file without waiting for the
    // close.
    EXPECT_EQ("aBcdefXYZ", get(p));
}

// Reads and writes in any order, each after a seek to anywhere in the file
// or past its end, land where a plain array says (one seek moves the
// position of both).
TEST_F(ZVFileTest, ReadsAndWritesInAnyOrderLandWhereTheySeek)
{
    const fs::path p = file("m");
    std::string model;
    // Held by pointer so that the handle can be closed before the final comparison. From here on
    // the name hides the fixture's file() method.
    std::unique_ptr<ZVFile> file(new ZVFile(p, 0xC));
    ZVFile& f = *file;
    uint32_t rnd = 12345;
    // A small generator with a fixed seed, so each run takes the same steps. The low bits of such
    // a generator repeat quickly, hence the shift. n must not be zero.
    const auto next = [&rnd](uint32_t n) {
        rnd = rnd * 1103515245u + 12345u;
        return (rnd >> 8) % n;
    };
    char buf[64];
    for (int step = 0; step < 2000; ++step) {
        // Offsets reach up to seven bytes past the end, and the added 8 keeps the argument above
        // zero while the file is empty.
        const uint32_t at = next(static_cast<uint32_t>(model.size()) + 8);
        const uint32_t len = 1 + next(40);
        switch (next(3)) {
        case 0: {  // read at, then read on from there
            // Only the bytes up to the end can be read: with size 10, at 7 and len 40 the result
            // is 3, and from the end on it is 0.
            const size_t want = at >= model.size() ? 0 : std::min<size_t>(len, model.size() - at);
            ASSERT_EQ(want, f.readAt(at, buf, len)) << "step " << step;
            // substr throws if its start lies past the end, so the start is limited to the size.
            ASSERT_EQ(model.substr(std::min<size_t>(at, model.size()), want), std::string(buf, want));
            const size_t on = at + want;
            const size_t more = on >= model.size() ? 0 : std::min<size_t>(5, model.size() - on);
            ASSERT_EQ(more, f.read(buf, 5)) << "step " << step;
            ASSERT_EQ(model.substr(std::min(on, model.size()), more), std::string(buf, more));
            // A short read means the end was reached, so this step ends without the extra write.
            // The size check below still runs.
            if (more < 5)
                break;
            // A write straight after a read goes on from where it ended.
            f.write("r", 1);
            // At the very end the count is 0, which turns the replacement into an append.
            model.replace(on + more, std::min<size_t>(1, model.size() - (on + more)), "r");
            break;
        }
        case 1: {  // write at, then write on
            std::string bytes;
            for (uint32_t i = 0; i < len; ++i)
                bytes += static_cast<char>('a' + next(26));
            f.writeAt(at, bytes.data(), static_cast<int>(len));
            // A write past the end leaves a gap that reads as zero bytes, and the model fills it
            // the same way.
            if (model.size() < at)
                model.resize(at, '\0');
            // Overwrites what overlaps and appends the rest: with size 10, at 7 and len 5, three
            // bytes are replaced by five and the size becomes 12.
            model.replace(at, std::min<size_t>(len, model.size() - at), bytes);
            f.write("w", 1);
            model.replace(at + len, std::min<size_t>(1, model.size() - (at + len)), "w");
            break;
        }
        default: {  // write at, then read on (a read straight after a write)
            f.writeAt(at, "s", 1);
            if (model.size() < at)
                model.resize(at, '\0');
            model.replace(at, std::min<size_t>(1, model.size() - at), "s");
            // The read gets no offset and must go on right behind the single byte written.
            const size_t on = at + 1;
            const size_t want = on >= model.size() ? 0 : std::min<size_t>(len, model.size() - on);
            ASSERT_EQ(want, f.read(buf, len)) << "step " << step;
            ASSERT_EQ(model.substr(std::min(on, model.size()), want), std::string(buf, want));
            break;
        }
        }
        ASSERT_EQ(static_cast<int64_t>(model.size()), f.getSize()) << "step " << step;
    }
    // Closes the handle first, so the comparison covers everything it wrote.
    file.reset();
    EXPECT_EQ(model, get(p));
}

TEST_F(ZVFileTest, SizeGrowsWithWritesAndSetSizeButNeverShrinks)
{
    const fs::path p = file("s");
    ZVFile f(p, 0xC);
    // Writing at 10 in an empty file gives size 11, with zeros at offsets 0 to 9.
    f.writeAt(10, "x", 1);
    EXPECT_EQ(11, f.getSize());
    f.setSize(4);  // logged as an error, nothing changes
    EXPECT_EQ(11, f.getSize());
    // Leaves the position at 4, where the c below must land although setSize has extended the file
    // in between.
    f.writeAt(2, "ab", 2);
    f.setSize(20);
    EXPECT_EQ(20, f.getSize());
    f.write("c", 1);  // the position survived the growth
    // Two zeros, abc, five zeros and x make 11 bytes, and the growth to 20 adds nine more zeros.
    // The explicit length keeps the zeros of the literal.
    const std::string want = std::string("\0\0abc\0\0\0\0\0x", 11) + std::string(9, '\0');
    EXPECT_EQ(want, get(p));
    EXPECT_EQ(20u, fs::file_size(p));
}

TEST_F(ZVFileTest, AppendStartsAtTheEnd)
{
    const fs::path p = file("a");
    put(p, "log1\n");
    {
        ZVFile f(p, 0x4 | 0x10);
        EXPECT_EQ(5, f.getSize());
        // No offset is given: the handle opened with 0x10 already stands at 5, so the old line is
        // kept.
        f.write("log2\n", 5);
        EXPECT_EQ(10, f.getSize());
    }
    EXPECT_EQ("log1\nlog2\n", get(p));
}

// A write whose descriptor fails under it, by refusing the seek (a pipe)
// or the bytes (a full device), raises the handle's error, the position and
// size unchanged; the refused seek used to pass, and the write after it
// went nowhere with no error at all.
TEST_F(ZVFileTest, AWriteTheDescriptorRefusesRaises)
{
    struct Case {
        const char* name;
        bool pipe;
        const char* message;
    };
    const Case cases[] = {
        {"cannot seek", true, "seek error"},
        {"full device", false, "write error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = file(c.name);
        put(p, "abcdef");
        ZVFile f(p, 0x4);
        // One good write first, so the later failure comes from the swapped descriptor and not
        // from the open.
        f.writeAt(1, "B", 1);
        const int fd = zvtest::descriptorOn(p);
        ASSERT_NE(-1, fd);
        const int readEnd = c.pipe ? zvtest::swapForPipe(fd) : -1;
        // In the second case the swap itself happens inside this assertion.
        ASSERT_TRUE(c.pipe ? readEnd != -1 : zvtest::swapForFullDevice(fd));
        try {
            f.writeAt(3, "D", 1);
            ADD_FAILURE() << "the write reported no error";
        } catch (const ZVResultException& e) {
            EXPECT_EQ(c.message, e.message);
            EXPECT_EQ(ZV_ERR_IO_ERROR, e.result);
        }
        // The failed write must not be counted in the size.
        EXPECT_EQ(6, f.getSize());
        if (readEnd != -1) {
            EXPECT_EQ("", zvtest::drain(readEnd));
            ::close(readEnd);
        }
        // The path still leads to the real file, since only the descriptor was swapped. It holds
        // the B of the first write but no D.
        EXPECT_EQ("aBcdef", get(p));
    }
}

TEST_F(ZVFileTest, IdleCloseReopensAtTheKeptPositionWithoutTruncating)
{
    // The first flags include truncation, which must apply to the first open only. The second can
    // only write, so reopening must not depend on reading.
    for (unsigned int flags : {0x2Cu, 0x2u}) {
        SCOPED_TRACE(flags);
        const fs::path p = file("idle");
        put(p, "");
        ZVFile f(p, flags);
        f.write("0123", 4);
        f.closeIfIdle(60000);  // used just now: stays open
        letTimePass();
        // A limit of zero closes the handle once any time has passed. The position, 4, has to be
        // kept outside the closed descriptor.
        f.closeIfIdle(0);
        f.write("45", 2);      // reopens, neither truncated nor rewound
        letTimePass();
        f.closeIfIdle(0);
        f.writeAt(1, "x", 1);
        EXPECT_EQ(6, f.getSize());
        EXPECT_EQ("0x2345", get(p));
    }
    // The file still holds 0x2345 from the last round. Two bytes are read before the idle close,
    // so the read after it starts at offset 2.
    const fs::path p = file("idle");
    ZVFile r(p, 0x1);
    char buf[4];
    EXPECT_EQ(2u, r.read(buf, 2));
    letTimePass();
    r.closeIfIdle(0);
    EXPECT_EQ(4u, r.read(buf, 4));
    EXPECT_EQ("2345", std::string(buf, 4));
}

TEST_F(ZVFileTest, ReadAllReturnsTheWholeFileUpToItsLimit)
{
    const fs::path p = file("all");
    put(p, "");
    {
        ZVFile f(p, 0x1);
        // The caller owns the returned vector, and an empty file gives an empty vector, not a null
        // pointer.
        std::unique_ptr<std::vector<char> > v(f.readAll());
        EXPECT_TRUE(v->empty());
    }
    put(p, std::string("a\0b", 3));
    {
        ZVFile f(p, 0x1);
        char c;
        // Moves the position off the start: readAll must return the whole file, not just the rest.
        f.read(&c, 1);
        std::unique_ptr<std::vector<char> > v(f.readAll());
        EXPECT_EQ(std::string("a\0b", 3), std::string(v->begin(), v->end()));
    }
    {
        ZVFile f(p, 0x4);
        // The largest signed 32-bit value, one byte short of 2 GiB, is already over the limit.
        f.setSize(0x7FFFFFFF);  // sparse: no real 2 GiB written
        try {
            std::unique_ptr<std::vector<char> > v(f.readAll());
            ADD_FAILURE() << "read a 2 GiB file whole";
        } catch (const ZVResultException& e) {
            EXPECT_EQ(ZV_ERR_EOF_EXCEEDED, e.result);
            EXPECT_EQ("File is too big to read all at once", e.message);
        }
    }
}

TEST_F(ZVFileTest, DeleteOnCloseAndDeleteFirstRemoveOnlyTheirOwnPath)
{
    const fs::path p = file("d");
    put(p, "x");
    {
        ZVFile f(p, 0x4);
        f.m_deleteOnClose = true;
    }
    EXPECT_FALSE(fs::exists(p));
    {
        put(p, "x");
        ZVFile f(p, 0x4);
        f.m_deleteOnClose = true;
        // A file can be unlinked by path while it is open, so the close finds nothing to delete.
        fs::remove(p);  // already gone when the handle closes: no error
    }
    // Deleting first through a symbolic link removes the link, not its target.
    const fs::path target = file("target");
    put(target, "precious");
    fs::create_symlink(target, p);
    { ZVFile f(p, 0x28C); f.write("new", 3); }
    EXPECT_EQ("precious", get(target));
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_EQ("new", get(p));
}

TEST_F(ZVFileTest, HandlesNonAsciiNames)
{
    // The bytes are UTF-8 already and must reach the disk unchanged.
    const fs::path p = m_dir / std::string("caf\xC3\xA9 \xE6\x97\xA5.bin");
    { ZVFile f(p, 0x28C); f.write("ok", 2); }
    EXPECT_EQ("ok", get(p));
    // Wide names reach the disk as UTF-8 whatever the environment's locale.
    const fs::wpath w = fs::wpath(m_dir.wstring()) / std::wstring(L"\u00e9t\u00e9 \u65e5.txt");
    { ZVFile f(w, 0x28C); f.write("wide", 4); }
    EXPECT_EQ("wide", get(m_dir / std::string("\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.txt")));
}

TEST_F(ZVFileTest, MkdirNoErrorMakesOneLevelAndIgnoresFailures)
{
    ::umask(0);
    // With no umask, the mode seen is the one requested, 0777. Under 022 the same request gives
    // 0755.
    const fs::path d = file("dir");
    mkdir_noerror(d);
    ASSERT_TRUE(fs::is_directory(d));
    EXPECT_EQ(0777u, permissions(d));
    ::umask(022);
    const fs::path e = file("dir2");
    mkdir_noerror(e);
    EXPECT_EQ(0755u, permissions(e));
    mkdir_noerror(d);                 // exists: fine
    // The call fails because the parent is missing, and returns without an exception.
    mkdir_noerror(file("no/such/parent"));  // parents are not made
    EXPECT_FALSE(fs::exists(file("no")));
}

TEST_F(ZVFileTest, FileNameGeneratorFansOutByDigest)
{
    // The bytes go up by 7 from 0xAB: AB, B2, B9, C0 and so on, wrapping at 256.
    std::vector<char> digest;
    for (int i = 0; i < 20; ++i)
        digest.push_back(static_cast<char>(0xAB + i * 7));
    const fs::path p = ZVFileNameGenerator_makeFileName(m_dir, digest, ".dat");
    const std::string name = p.filename().string();
    // Twenty bytes make 40 uppercase hex digits, and the suffix adds four.
    EXPECT_EQ(44u, name.size());
    EXPECT_EQ("ABB2B9C0", name.substr(0, 8));
    EXPECT_EQ(".dat", name.substr(40));
    // The first two bytes name the folders and are repeated in the file name, which keeps the full
    // digest.
    EXPECT_EQ(m_dir / "AB" / "B2" / name, p);
    EXPECT_TRUE(fs::is_directory(m_dir / "AB" / "B2"));
    // Asking again with the folders in place gives the same path.
    EXPECT_EQ(p, ZVFileNameGenerator_makeFileName(m_dir, digest, ".dat"));
    { ZVFile f(p, 0x2C); }
    EXPECT_TRUE(fs::is_regular_file(p));
}

// Whatever part of the fan-out is missing is made, from the top folder
// down.
TEST_F(ZVFileTest, FileNameGeneratorMakesWhicheverLevelsAreMissing)
{
    const fs::path top = file("records");
    // The order matters: each case builds on the folders the earlier ones left. The third repeats
    // the first, so its file exists too, and the flags 0x2C open it again because they are not
    // exclusive.
    struct Case {
        unsigned char first, second;
        const char* what;
    } cases[] = {
        {0x10, 0x20, "no folder at all"},
        {0x10, 0x21, "the first level there, the second not"},
        {0x10, 0x20, "both levels there"},
        {0x11, 0x20, "a new first level beside another"},
    };
    for (const Case& c : cases) {
        // The other 18 bytes stay zero, since the first two alone choose the folders.
        std::vector<char> digest(20, 0);
        digest[0] = static_cast<char>(c.first);
        digest[1] = static_cast<char>(c.second);
        const fs::path p = ZVFileNameGenerator_makeFileName(top, digest, ".dat");
        EXPECT_TRUE(fs::is_directory(p.parent_path())) << c.what;
        { ZVFile f(p, 0x2C); }
        EXPECT_TRUE(fs::is_regular_file(p)) << c.what;
    }
}

}  // namespace

}  // namespace ZV_UNIT_ID
