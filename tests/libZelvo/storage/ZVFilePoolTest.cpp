#include "ZVFilePool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ZVFileDesc.h"
#include "ZVLiveStreamLayout.h"
#include "ZVMetaInfo.h"
#include "ZVMetaInfoLayout.h"
#include "ZVPackageTestSupport.h"
#include "ZVResultException.h"
#include "ZVStreamEncrypter.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

struct PoolFixture {
    PoolFixture(const std::vector<std::pair<std::wstring, unsigned long long> >& files, unsigned int pieceLength)
        : dest(dir / "dest")
    {
        fs::create_directories(dest);
        unsigned long long offset = 0;
        mi.m_info.m_pieceLength = pieceLength;
        if (files.size() == 1) {
            mi.m_info.m_name = files[0].first;
            offset = files[0].second;
        } else {
            for (size_t i = 0; i < files.size(); ++i) {
                mi.m_info.m_files.push_back(boost::shared_ptr<ZVFileDesc>(
                    new ZVFileDesc(files[i].first, files[i].second, offset, static_cast<unsigned int>(i))));
                offset += files[i].second;
            }
        }
        mi.m_info.m_length = offset;
        layout.reset(new ZVMetaInfoLayout(mi, fs::wpath(dest.wstring())));
    }
    // ZV_OK, or the code of the construction's exception.
    ZVResult make(bool resume, bool fastResumeNew = true, ZVStreamEncrypter* enc = nullptr, bool filesEncrypted = false,
                  const std::vector<unsigned int>& verified = {})
    {
        pool.reset();
        try {
            ZVBitField have(layout->highIndex() + 1, nullptr);
            for (unsigned int p : verified)
                have.set(p);
            pool.reset(new ZVFilePool(*layout, resume, have, fastResumeNew, enc, filesEncrypted, &created));
            return ZV_OK;
        } catch (const ZVResultException& e) {
            return e.result;
        }
    }
    std::string read(unsigned long long offset, unsigned int n, bool wire = true, ZVStreamEncrypter* e = nullptr)
    {
        std::string out(n, '\0');
        EXPECT_EQ(ZV_OK, pool->read(offset, &out[0], n, wire, e));
        return out;
    }

    zvtest::ScratchDir dir;
    fs::path dest;
    ZVMetaInfo mi;
    boost::scoped_ptr<ZVMetaInfoLayout> layout;
    boost::scoped_ptr<ZVFilePool> pool;
    ZVFilePoolCreateResult created = static_cast<ZVFilePoolCreateResult>(99);
};

}  // namespace

TEST(ZVFilePoolTest, PathsThatLeaveTheDestinationAreRefusedOnEveryOpen)
{
    struct Case {
        const wchar_t* path;
        ZVResult want;
    };
    const Case cases[] = {
        {L"../x", ZV_ERR_BAD_FILENAME}, {L".hidden/x", ZV_ERR_BAD_FILENAME}, {L"dir./x", ZV_ERR_BAD_FILENAME},
        {L"a/../../x", ZV_ERR_BAD_FILENAME}, {L"a/..b/x", ZV_ERR_BAD_FILENAME}, {L"/etc/x", ZV_ERR_BAD_FILENAME},
        {L"./x", ZV_OK}, {L"a/b.c/x", ZV_OK},
    };
    for (const Case& c : cases) {
        for (int resume = 0; resume < 2; ++resume) {
            SCOPED_TRACE(testing::Message() << fs::path(c.path).string() << " resume " << resume);
            PoolFixture f({{c.path, 10}, {L"other", 10}}, 256);
            EXPECT_EQ(c.want, f.make(resume != 0, resume == 0));
            EXPECT_FALSE(fs::exists(f.dir / "x"));
            EXPECT_FALSE(fs::exists(f.dir / "x.downloading"));
        }
    }
}

TEST(ZVFilePoolTest, ExistingFilesCollideUnlessResuming)
{
    PoolFixture f({{L"a.bin", 1000}}, 256);
    ASSERT_EQ(ZV_OK, f.make(false));
    EXPECT_EQ(2u, f.created);
    EXPECT_TRUE(fs::exists(f.dest / "a.bin.downloading"));
    EXPECT_EQ(1000u, fs::file_size(f.dest / "a.bin.downloading"));
    f.pool.reset();
    EXPECT_EQ(ZV_ERR_FILE_COLLISION, f.make(false));
    ASSERT_EQ(ZV_OK, f.make(true, false));
    EXPECT_EQ(0u, f.created);
    f.pool.reset();
    fs::rename(f.dest / "a.bin.downloading", f.dest / "a.bin");
    EXPECT_EQ(ZV_ERR_FILE_COLLISION, f.make(false));

    // A package whose top folder is already there is refused; its own
    // subfolders are made once it created the top one.
    PoolFixture g({{L"top/a", 10}, {L"top/sub/b", 10}}, 256);
    ASSERT_EQ(ZV_OK, g.make(false));
    EXPECT_TRUE(fs::is_directory(g.dest / "top/sub"));
    g.pool.reset();
    fs::remove(g.dest / "top/a.downloading");
    fs::remove(g.dest / "top/sub/b.downloading");
    EXPECT_EQ(ZV_ERR_FILE_COLLISION, g.make(false));
}

TEST(ZVFilePoolTest, RangesMapOntoFiles)
{
    PoolFixture f({{L"d/a", 100}, {L"d/b", 200}}, 256);
    ASSERT_EQ(ZV_OK, f.make(false));
    const std::string data = zvtest::pseudoRandom(20, 1);
    EXPECT_EQ(ZV_OK, f.pool->write(90, ZVByteRange(data), true));
    EXPECT_EQ(data.substr(0, 10), zvtest::readFile(f.dest / "d/a.downloading").substr(90, 10));
    EXPECT_EQ(data.substr(10), zvtest::readFile(f.dest / "d/b.downloading").substr(0, 10));
    EXPECT_EQ(data, f.read(90, 20));
    // The last byte lies beyond the files: nothing is written.
    const std::string tail(10, 'z');
    EXPECT_EQ(ZV_FILE_INFO_MISSING, f.pool->write(295, ZVByteRange(tail), true));
    EXPECT_EQ(std::string::npos, zvtest::readFile(f.dest / "d/b.downloading").find('z'));
    EXPECT_EQ(ZV_OK, f.pool->write(0, ZVByteRange(), true));
}

TEST(ZVFilePoolTest, PiecesRenameTheirFilesAndAFailedRenameIsUndone)
{
    PoolFixture f({{L"d/a", 100}, {L"d/b", 100}}, 256);  // one piece over both files
    ASSERT_EQ(ZV_OK, f.make(false));
    const std::string data = zvtest::pseudoRandom(200, 2);
    ASSERT_EQ(ZV_OK, f.pool->write(0, ZVByteRange(data), true));
    fs::create_directories(f.dest / "d/b/blocker");
    EXPECT_EQ(ZV_RENAME_FAILURE, f.pool->gotPiece(0));
    EXPECT_TRUE(fs::exists(f.dest / "d/a.downloading"));
    EXPECT_FALSE(fs::exists(f.dest / "d/a"));
    EXPECT_FALSE(f.pool->m_have.isSet(0));
    EXPECT_EQ(200u, f.pool->getAmountLeft());
    // Writable again under the old name.
    EXPECT_EQ(ZV_OK, f.pool->write(0, ZVByteRange(data), true));

    fs::remove_all(f.dest / "d/b");
    EXPECT_EQ(ZV_OK, f.pool->gotPiece(0));
    EXPECT_EQ(data.substr(0, 100), zvtest::readFile(f.dest / "d/a"));
    EXPECT_EQ(data.substr(100), zvtest::readFile(f.dest / "d/b"));
    EXPECT_EQ(0u, f.pool->m_containers[0]->m_writable);
    EXPECT_EQ(data, f.read(0, 200));
    EXPECT_EQ(0u, f.pool->getAmountLeft());
}

// A live stream's expiry: the pool lets go of the files below a piece, and
// their folders are deleted behind it. It keeps no slot for them, and a later
// file in a folder of the same name (as pieces past 2^24 have) makes the
// folder again rather than take it for one it made before.
TEST(ZVFilePoolTest, ForgottenFilesLeaveNoSlotAndTheirFoldersAreMadeAgain)
{
    PoolFixture f({{L"t/00/a", 100}, {L"t/00/b", 100}, {L"t/01/c", 100}, {L"t/01/d", 100}}, 100);
    ASSERT_EQ(ZV_OK, f.make(false));
    const std::string data = zvtest::pseudoRandom(100, 3);
    ASSERT_EQ(ZV_OK, f.pool->write(0, ZVByteRange(data), true));
    ASSERT_EQ(ZV_OK, f.pool->write(200, ZVByteRange(data), true));
    const std::size_t held = f.pool->heldContainers();
    EXPECT_GE(held, 3u);
    f.pool->forgetFilesBelow(2);
    EXPECT_EQ(held - 2, f.pool->heldContainers()) << "the slots below file 2 stay";
    fs::remove_all(f.dest / "t/00");
    EXPECT_EQ(ZV_OK, f.pool->write(100, ZVByteRange(data), true)) << "the deleted folder was not made again";
    EXPECT_EQ(data, zvtest::readFile(f.dest / "t/00/b.downloading"));
    EXPECT_EQ(data, f.read(200, 100));
    f.pool->forgetFilesBelow(10);
    EXPECT_EQ(0u, f.pool->heldContainers());
}

// A file the pool let go of while it still had its incomplete name is its
// own: a later read or write opens it again with what it holds, for a
// package's layout (which refuses an incomplete file it finds) and for a
// live stream's (which removes one as stale). A stream's file the pool never
// had is still no file of its own: what lies under its name is not served.
TEST(ZVFilePoolTest, AForgottenFileIsReopenedWithWhatItHolds)
{
    const std::string data = zvtest::pseudoRandom(100, 4);
    const std::string later = zvtest::pseudoRandom(10, 5);
    const auto check = [&](ZVFilePool& pool, const fs::path& first) {
        ASSERT_EQ(ZV_OK, pool.write(0, ZVByteRange(data), true));
        pool.forgetFilesBelow(2);
        std::string got(100, '\0');
        EXPECT_EQ(ZV_OK, pool.read(0, &got[0], 100, true, nullptr));
        EXPECT_EQ(data, got);
        EXPECT_EQ(ZV_OK, pool.write(10, ZVByteRange(later), true));
        EXPECT_EQ(data.substr(0, 10) + later + data.substr(20), zvtest::readFile(first));
    };
    {
        SCOPED_TRACE("package");
        PoolFixture f({{L"a", 100}, {L"b", 100}}, 100);
        ASSERT_EQ(ZV_OK, f.make(false));
        check(*f.pool, f.dest / "a.downloading");
    }
    {
        SCOPED_TRACE("live stream");
        zvtest::ScratchDir dir;
        unsigned char bytes[20] = {7};
        ZVLiveStreamLayout layout(ZVTorrentHash(bytes), dir.path());
        layout.addPiece(0, 0, 100);
        layout.addPiece(1, 100, 100);
        ZVBitField have(3, nullptr);
        ZVFilePoolCreateResult created;
        ZVFilePool pool(layout, false, have, true, nullptr, false, &created);
        check(pool, ZVFilePool::incompleteName(layout.destDir() / layout.fileDesc(0).m_path));
        layout.addPiece(2, 200, 100);
        const fs::path third = ZVFilePool::incompleteName(layout.destDir() / layout.fileDesc(2).m_path);
        zvtest::writeFile(third, std::string(100, 'x'));
        pool.forgetFilesBelow(3);
        std::string got(100, '\0');
        EXPECT_EQ(ZV_OK, pool.read(200, &got[0], 100, true, nullptr));
        EXPECT_EQ(std::string::npos, got.find('x'));
    }
}

// What is left and which files are whole follow every verified and every
// taken-back piece, also from a record's pieces at the start and after
// the record is replaced. Three files over five pieces: a holds pieces 0-1,
// b lies inside piece 1, c holds pieces 1-4 (the last one short).
TEST(ZVFilePoolTest, AmountLeftAndWholeFilesFollowEveryPiece)
{
    PoolFixture f({{L"a", 300}, {L"b", 50}, {L"c", 700}}, 256);
    struct Step {
        const char* what;
        char op;  // g gotPiece, l lostPiece
        unsigned int piece;
        unsigned long long left;
        std::string whole;  // of a, b, c
    };
    const Step steps[] = {
        {"the short last piece", 'g', 4, 1050 - 26, "000"},
        {"again: counted once", 'g', 4, 1050 - 26, "000"},
        {"a's first piece", 'g', 0, 1050 - 26 - 256, "000"},
        {"the piece that completes a and b", 'g', 1, 1050 - 26 - 512, "110"},
        {"taken back", 'l', 1, 1050 - 26 - 256, "000"},
        {"taken back twice: no change", 'l', 1, 1050 - 26 - 256, "000"},
        {"again", 'g', 1, 1050 - 26 - 512, "110"},
        {"c's middle", 'g', 2, 1050 - 26 - 768, "110"},
        {"the last of c", 'g', 3, 0, "111"},
    };
    ASSERT_EQ(ZV_OK, f.make(false));
    // The count kept for readers without the lock follows every step.
    const boost::shared_ptr<std::atomic<unsigned long long> > reported(
        new std::atomic<unsigned long long>(ZVFilePool::LEFT_UNKNOWN));
    f.pool->reportLeftTo(reported);
    EXPECT_EQ(1050u, reported->load());
    EXPECT_EQ(1050u, f.pool->getAmountLeft());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == 'g')
            EXPECT_EQ(ZV_OK, f.pool->gotPiece(s.piece));
        else
            f.pool->lostPiece(s.piece);
        EXPECT_EQ(s.left, reported->load());
        EXPECT_EQ(s.left, f.pool->getAmountLeft());
        std::string whole;
        for (unsigned int file = 0; file < 3; ++file)
            whole += f.pool->doIHave(file) ? '1' : '0';
        EXPECT_EQ(s.whole, whole);
    }
    EXPECT_TRUE(fs::exists(f.dest / "c"));

    f.pool->reportLeftTo(boost::shared_ptr<std::atomic<unsigned long long> >());
    f.pool->lostPiece(3);
    EXPECT_EQ(0u, reported->load()) << "no reports once stopped";

    PoolFixture g({{L"a", 300}, {L"b", 50}, {L"c", 700}}, 256);
    ASSERT_EQ(ZV_OK, g.make(false, true, nullptr, false, {0, 4}));
    g.pool->reportLeftTo(reported);
    EXPECT_EQ(1050u - 256 - 26, reported->load()) << "the record's pieces";
    EXPECT_EQ(1050u - 256 - 26, g.pool->getAmountLeft()) << "the record's pieces";
    EXPECT_EQ(ZV_OK, g.pool->gotPiece(1));
    EXPECT_EQ(1050u - 512 - 26, g.pool->getAmountLeft());
    EXPECT_TRUE(g.pool->doIHave(0));
    EXPECT_FALSE(g.pool->doIHave(2));
    ZVBitField fresh(5, nullptr);
    fresh.set(2);
    g.pool->setHave(fresh);
    EXPECT_EQ(1050u - 256, reported->load()) << "a fresh record";
    EXPECT_EQ(1050u - 256, g.pool->getAmountLeft()) << "a fresh record";
    EXPECT_FALSE(g.pool->doIHave(0));
}

TEST(ZVFilePoolTest, IncompleteNames)
{
    EXPECT_FALSE(ZVFilePool::isIncompleteName(fs::wpath(L".downloading")));
    EXPECT_TRUE(ZVFilePool::isIncompleteName(fs::wpath(L"a.downloading")));
    EXPECT_TRUE(ZVFilePool::isIncompleteName(fs::wpath(L"/x/y/a.bin.downloading")));
    EXPECT_FALSE(ZVFilePool::isIncompleteName(fs::wpath(L"a.downloadin")));
}

TEST(ZVFilePoolTest, IdleScanStopsAfterTwoRoundsWithoutIo)
{
    PoolFixture f({{L"a.bin", 100}}, 256);
    ASSERT_EQ(ZV_OK, f.make(false));
    EXPECT_EQ(1u, f.pool->m_idleRounds.load());
    f.pool->closeIdleFiles();
    EXPECT_EQ(2u, f.pool->m_idleRounds.load());
    f.pool->closeIdleFiles();
    EXPECT_EQ(2u, f.pool->m_idleRounds.load());
    f.read(0, 10);
    EXPECT_EQ(0u, f.pool->m_idleRounds.load());
    f.pool->closeIdleFiles();
    EXPECT_EQ(1u, f.pool->m_idleRounds.load());
}

TEST(ZVFilePoolTest, FilesBeyondFourGibibytes)
{
    const unsigned long long big = (4ULL << 30) + 10;
    PoolFixture f({{L"d/big", big}, {L"d/small", 100}}, 4194304);
    ASSERT_EQ(ZV_OK, f.make(false));
    const std::string data = zvtest::pseudoRandom(20, 3);
    ASSERT_EQ(ZV_OK, f.pool->write(big - 5, ZVByteRange(data), true));
    EXPECT_EQ(data, f.read(big - 5, 20));
    EXPECT_EQ(data.substr(5), zvtest::readFile(f.dest / "d/small.downloading").substr(0, 15));
    const std::string mid = zvtest::pseudoRandom(10, 4);
    ASSERT_EQ(ZV_OK, f.pool->write(3ULL << 30, ZVByteRange(mid), true));
    EXPECT_EQ(mid, f.read(3ULL << 30, 10));
}

TEST(ZVFilePoolTest, WireAndDiskFormsConvert)
{
    const std::string key = zvtest::pseudoRandom(32, 5), start = zvtest::pseudoRandom(16, 6);
    ZVStreamEncrypter enc(key.data(), start.data());
    const std::string plain = zvtest::pseudoRandom(300, 7);
    std::string wire = plain;
    enc.encrypt(&wire[0], wire.size(), 0);
    for (int filesEncrypted = 0; filesEncrypted < 2; ++filesEncrypted) {
        SCOPED_TRACE(filesEncrypted);
        PoolFixture f({{L"d/a", 100}, {L"d/b", 200}}, 256);
        ASSERT_EQ(ZV_OK, f.make(false, true, &enc, filesEncrypted != 0));
        // First a write that starts and ends inside cipher blocks and spans
        // both files: the transform runs from the caller's bytes into a copy.
        const std::string part = wire.substr(37, 201);
        ASSERT_EQ(ZV_OK, f.pool->write(37, ZVByteRange(part), true));
        EXPECT_EQ(wire.substr(37, 201), part);
        EXPECT_EQ((filesEncrypted ? wire : plain).substr(37, 201),
                  (zvtest::readFile(f.dest / "d/a.downloading") + zvtest::readFile(f.dest / "d/b.downloading"))
                      .substr(37, 201));
        const std::string before = wire;
        ASSERT_EQ(ZV_OK, f.pool->write(0, ZVByteRange(wire), true));
        EXPECT_EQ(before, wire);  // the caller's bytes stay as they were
        const std::string onDisk =
            zvtest::readFile(f.dest / "d/a.downloading") + zvtest::readFile(f.dest / "d/b.downloading");
        EXPECT_EQ(filesEncrypted ? wire : plain, onDisk);
        EXPECT_EQ(wire.substr(50, 100), f.read(50, 100, true));
        EXPECT_EQ(plain.substr(50, 100), f.read(50, 100, false, &enc));
        // A plain write lands as the disk form too.
        ASSERT_EQ(ZV_OK, f.pool->write(0, ZVByteRange(plain), false));
        EXPECT_EQ(wire, f.read(0, 300, true));
    }
}

}  // namespace ZV_UNIT_ID
