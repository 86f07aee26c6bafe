#include "ZVStorage.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <set>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "ZVFastResume.h"
#include "ZVPieceChecker.h"
#include "ZVPieceManager.h"
#include "ZVSwarmPieceStrategy.h"
#include "ZVStorageTestSupport.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvtest::FileSpec;
using zvtest::StorageRig;
using zvtest::TestPackage;

namespace {

const unsigned int BLOCK = 16384;

struct Block {
    unsigned int piece;
    unsigned int begin;
    std::string bytes;
};

std::vector<Block> blocksOf(const TestPackage& pkg, unsigned int piece)
{
    std::vector<Block> out;
    const std::string w = pkg.wirePiece(piece);
    for (unsigned int b = 0; b < w.size(); b += BLOCK)
        out.push_back(Block{piece, b, w.substr(b, BLOCK)});
    return out;
}

// Three files across seven pieces: the first file ends inside piece 1, the
// second spans pieces 1 to 4, the last piece is short.
std::vector<FileSpec> threeFiles()
{
    return {{L"pkg/a.bin", 100000}, {L"pkg/sub/b.bin", 200000}, {L"pkg/c.bin", 150000}};
}

void feedAll(StorageRig& rig, const TestPackage& pkg, unsigned int from, unsigned int to)
{
    for (unsigned int p = from; p < to; ++p)
        for (const Block& b : blocksOf(pkg, p))
            ASSERT_EQ(ZV_OK, rig.feed(b.piece, b.begin, b.bytes));
}

// Where a connection would receive a block (see ZVStorage::blockPlace);
// length is the block's in the piece message, the request's is BLOCK.
struct Place {
    boost::shared_ptr<ZVBuf> buf;
    uint32_t offset = 0;
};

Place placeFor(StorageRig& rig, unsigned int piece, unsigned int begin, unsigned int length)
{
    Place pl;
    rig.run([&] { pl.buf = rig.m_storage->blockPlace(ZVBlock(piece, begin, BLOCK), length, &pl.offset); });
    return pl;
}

// Receives the block's true bytes into its place and hands them in from
// there, as the connection does.
ZVResult deliverFrom(StorageRig& rig, const TestPackage& pkg, const Place& pl, unsigned int piece, unsigned int begin)
{
    const std::string bytes = pkg.wirePiece(piece).substr(begin, BLOCK);
    ZVResult r = ZV_FAILURE;
    rig.run([&] {
        std::memcpy(pl.buf->data + pl.offset, bytes.data(), bytes.size());
        r = rig.m_storage->onBlockArrived(ZVBlock(piece, begin, BLOCK),
                                          reinterpret_cast<const unsigned char*>(pl.buf->data + pl.offset), BLOCK,
                                          nullptr);
    });
    return r;
}

}  // namespace

TEST(ZVStorageConcurrencyTest, RandomBlocksWithRepeatsAndOneCorruptPieceEndAsThePlainFiles)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg(threeFiles(), 65536, true, 7, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));

    std::vector<Block> blocks;
    for (unsigned int p = 0; p < pkg.pieceCount(); ++p) {
        const std::vector<Block> b = blocksOf(pkg, p);
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    std::mt19937 rng(42);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    // Piece 3 arrives first with one wrong byte in its first block.
    const unsigned int bad = 3;
    std::vector<Block> corrupt = blocksOf(pkg, bad);
    corrupt[0].bytes[100] ^= 0x55;
    ZVResult last = ZV_OK;
    for (const Block& b : corrupt)
        last = rig.feed(b.piece, b.begin, b.bytes);
    // The check runs on a disk thread: the verdict comes through the
    // listener, nothing of the piece written.
    EXPECT_EQ(ZV_OK, last);
    ASSERT_TRUE(rig.m_listener->waitFor(1));
    EXPECT_EQ(std::make_pair(ZV_ERR_PIECE_HASH, bad), rig.m_listener->done()[0]);
    rig.run([&] {});  // the verdict's bookkeeping has run
    EXPECT_FALSE(rig.has(bad));
    EXPECT_EQ(0u, rig.m_storage->getUnverifiedBytecount());

    // Halfway, nothing is under its final name yet.
    for (size_t i = 0; i < blocks.size() / 2; ++i)
        ASSERT_EQ(ZV_OK, rig.feed(blocks[i].piece, blocks[i].begin, blocks[i].bytes));
    EXPECT_TRUE(fs::exists(rig.dest() / "pkg/sub/b.bin.downloading"));
    EXPECT_FALSE(fs::exists(rig.dest() / "pkg/sub/b.bin"));

    // Then everything, each block twice: repeats count no new bytes.
    for (size_t i = blocks.size() / 2; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        unsigned int fresh = 99;
        ASSERT_EQ(ZV_OK, rig.feed(b.piece, b.begin, b.bytes, &fresh));
        EXPECT_EQ(b.bytes.size(), fresh);
    }
    for (const Block& b : blocks) {
        const ZVResult r = rig.feed(b.piece, b.begin, b.bytes);
        EXPECT_TRUE(r == ZV_OK || r == ZV_ERR_ALREADY_HAVE_BLOCK) << r;
    }
    ASSERT_TRUE(rig.m_listener->waitFor(pkg.pieceCount() + 1));
    const std::vector<std::pair<ZVResult, unsigned int> > done = rig.m_listener->done();
    for (size_t i = 1; i < done.size(); ++i)
        EXPECT_EQ(ZV_OK, done[i].first) << done[i].second;
    for (unsigned int p = 0; p < pkg.pieceCount(); ++p)
        EXPECT_TRUE(rig.has(p)) << p;
    rig.run([&] {});  // the last completion's bookkeeping has run

    for (size_t i = 0; i < pkg.m_files.size(); ++i) {
        const fs::path f = rig.dest() / fs::path(pkg.m_files[i].path);
        EXPECT_TRUE(zvtest::readFile(f) == pkg.plainFile(i)) << f;
        EXPECT_FALSE(fs::exists(f.string() + ".downloading"));
    }
    // Read back: the wire form for peers, the plain form for players.
    for (unsigned int p = 0; p < pkg.pieceCount(); ++p) {
        const std::pair<ZVResult, std::string> wire = rig.read(p, 0, pkg.pieceLen(p), false);
        EXPECT_EQ(ZV_OK, wire.first);
        EXPECT_TRUE(wire.second == pkg.wirePiece(p)) << p;
    }
    const std::pair<ZVResult, std::string> plain = rig.read(1, 1000, 70000 - 65536 + 2000, true);
    EXPECT_TRUE(plain.second == pkg.m_plain.substr(65536 + 1000, 70000 - 65536 + 2000));
    EXPECT_EQ(0u, rig.m_storage->getAmountLeft());
    EXPECT_EQ(pkg.m_plain.size(), rig.m_storage->getAmountHave());
}

TEST(ZVStorageConcurrencyTest, RefusesBlocksThatDoNotFit)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"one.bin", 70000}}, 32768, false, 3, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    const std::string w = pkg.wirePiece(2);  // the short last piece: 4464 bytes
    // A block that claims more than the piece holds, and a length that
    // differs from its request.
    EXPECT_EQ(ZV_ERR_BAD_DATA, rig.feed(2, 0, w + std::string(10, 'x')));
    unsigned int fresh = 7;
    ZVResult r = ZV_FAILURE;
    rig.run([&] {
        r = rig.m_storage->onBlockArrived(ZVBlock(0, 0, 16384), reinterpret_cast<const unsigned char*>(w.data()),
                                          100, &fresh);
    });
    EXPECT_EQ(ZV_ERR_BAD_DATA, r);
    EXPECT_EQ(0u, fresh);
    // Overlapping blocks complete the piece once every byte is in.
    const std::string p0 = pkg.wirePiece(0);
    EXPECT_EQ(ZV_OK, rig.feed(0, 0, p0.substr(0, 20000), &fresh));
    EXPECT_EQ(20000u, fresh);
    EXPECT_EQ(ZV_OK, rig.feed(0, 10000, p0.substr(10000, 20000), &fresh));
    EXPECT_EQ(10000u, fresh);
    EXPECT_EQ(30000u, rig.m_storage->getUnverifiedBytecount());
    EXPECT_EQ(ZV_OK, rig.feed(0, 30000, p0.substr(30000), &fresh));
    ASSERT_TRUE(rig.m_listener->waitFor(1));
    EXPECT_EQ(ZV_ERR_ALREADY_HAVE_BLOCK, rig.feed(0, 0, p0.substr(0, 100)));
    // A piece far beyond the layout grows nothing it cannot describe.
    EXPECT_EQ(ZV_ERR_BAD_DATA, rig.feed(9, 0, "abc"));
}

// A block handed with the buffer that holds it: a whole piece takes the
// buffer (left empty) instead of a copy; anything else is copied and the
// buffer stays as it was. Every piece still ends as the plain file.
TEST(ZVStorageConcurrencyTest, AWholePieceTakesItsBufferAndAnythingElseIsCopied)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"one.bin", 70000}}, 32768, true, 5, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    struct Case {
        const char* name;
        unsigned int piece, begin, length;
        bool ownerHoldsData;
        bool taken;
    } cases[] = {
        {"whole piece", 0, 0, 32768, true, true},
        {"first half of a piece", 1, 0, 16384, true, false},
        {"second half", 1, 16384, 16384, true, false},
        {"whole short last piece, buffer not the data's", 2, 0, 70000 - 65536, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pkg.wirePiece(c.piece).substr(c.begin, c.length);
        ZVBuf owner(bytes.data(), static_cast<uint32_t>(bytes.size()));
        const std::string copy = bytes;
        ZVResult r = ZV_FAILURE;
        rig.run([&] {
            r = rig.m_storage->onBlockArrived(
                ZVBlock(c.piece, c.begin, c.length),
                reinterpret_cast<const unsigned char*>(c.ownerHoldsData ? owner.data : copy.data()), c.length,
                nullptr, &owner);
        });
        EXPECT_EQ(ZV_OK, r);
        EXPECT_EQ(c.taken ? 0u : c.length, owner.length);
        if (!c.taken) {
            EXPECT_TRUE(std::string(owner.data, owner.length) == bytes);
        }
    }
    ASSERT_TRUE(rig.m_listener->waitFor(pkg.pieceCount()));
    rig.close();
    EXPECT_TRUE(zvtest::readFile(rig.dest() / "one.bin") == pkg.plainFile(0));
}

// A connection receives a block straight into the piece buffer through a
// place, then hands it in from there. The piece keeps that buffer while
// places are out, and one left out when its piece completes (a second
// request for the block, a connection gone mid-block) cannot change what is
// checked and written.
TEST(ZVStorageConcurrencyTest, BlocksReceivedInTheirPlaceAndPlacesLeftOut)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"one.bin", 3 * 65536 + 5000}}, 65536, true, 11, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    auto place = [&](unsigned int piece, unsigned int begin, unsigned int length) {
        return placeFor(rig, piece, begin, length);
    };
    auto inPlace = [&](const Place& pl, unsigned int piece, unsigned int begin) {
        return deliverFrom(rig, pkg, pl, piece, begin);
    };

    // Piece 0: a place for block 0, block 1 copied in, then places for the
    // rest, all in the same buffer at their offsets.
    const Place first = place(0, 0, BLOCK);
    ASSERT_TRUE(first.buf);
    EXPECT_EQ(0u, first.offset);
    ASSERT_EQ(ZV_OK, rig.feed(0, BLOCK, pkg.wirePiece(0).substr(BLOCK, BLOCK)));
    for (unsigned int b = 2; b < 4; ++b) {
        const Place pl = place(0, b * BLOCK, BLOCK);
        ASSERT_TRUE(pl.buf == first.buf) << b;
        EXPECT_EQ(b * BLOCK, pl.offset);
        ASSERT_EQ(ZV_OK, inPlace(pl, 0, b * BLOCK));
    }
    ASSERT_EQ(ZV_OK, inPlace(first, 0, 0));
    ASSERT_TRUE(rig.m_listener->waitFor(1));
    EXPECT_EQ(std::make_pair(ZV_OK, 0u), rig.m_listener->done()[0]);

    // No place where the block cannot go.
    ASSERT_EQ(ZV_OK, rig.feed(2, BLOCK, pkg.wirePiece(2).substr(BLOCK, BLOCK)));
    struct Refused {
        const char* name;
        unsigned int piece, begin, length;
    } refused[] = {
        {"piece had", 0, 0, BLOCK},
        {"block arrived already", 2, BLOCK, BLOCK},
        {"length not the request's", 1, 0, BLOCK - 1},
        {"past the short last piece", 3, 0, BLOCK},
        {"no such piece", 9, 0, BLOCK},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(place(c.piece, c.begin, c.length).buf);
    }

    // Piece 1: a place for block 0 is left out, and its block comes copied
    // from another connection, as do the others. Right after the piece is
    // complete, before a disk thread can check it, the late connection
    // writes into its place.
    const Place late = place(1, 0, BLOCK);
    ASSERT_TRUE(late.buf);
    const std::string w1 = pkg.wirePiece(1);
    for (unsigned int b = 0; b < 3; ++b)
        ASSERT_EQ(ZV_OK, rig.feed(1, b * BLOCK, w1.substr(b * BLOCK, BLOCK)));
    rig.run([&] {
        ASSERT_EQ(ZV_OK, rig.m_storage->onBlockArrived(ZVBlock(1, 3 * BLOCK, BLOCK),
                                                       reinterpret_cast<const unsigned char*>(w1.data() + 3 * BLOCK),
                                                       BLOCK, nullptr));
        std::memset(late.buf->data, 0x5A, late.buf->length);
    });
    // Then its block arrives through the place: the piece is settled.
    const ZVResult afterwards = inPlace(late, 1, 0);
    EXPECT_TRUE(afterwards == ZV_OK || afterwards == ZV_ERR_ALREADY_HAVE_BLOCK) << afterwards;

    feedAll(rig, pkg, 2, pkg.pieceCount());
    ASSERT_TRUE(rig.m_listener->waitFor(pkg.pieceCount()));
    for (const std::pair<ZVResult, unsigned int>& d : rig.m_listener->done())
        EXPECT_EQ(ZV_OK, d.first) << d.second;
    rig.close();
    EXPECT_TRUE(zvtest::readFile(rig.dest() / "one.bin") == pkg.plainFile(0));
}

// Endgame: a block asked of two connections. The true copy of block 0 comes
// first (read aside, or through a place of its own) while the other
// connection, late or lying, is still mid-block in its place over the same
// bytes and keeps writing there. What it writes must not reach the piece
// before the piece is complete: the piece passes its check from the true
// bytes, and the blocks still to come through places in the old buffer
// (another block's, the late connection's own true block) are taken.
TEST(ZVStorageConcurrencyTest, ABlockAskedOfTwoKeepsItsFirstCopyWhileTheOtherIsMidBlock)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    struct Case {
        const char* name;
        bool firstThroughAPlace;  // else read aside and copied
        bool anotherBlockPlaced;  // block 1 is mid-block through a place meanwhile
        bool lateDeliversTrueBytes;
    } cases[] = {
        {"first copy read aside", false, false, false},
        {"first copy through its own place", true, false, false},
        {"a place for another block out when the first copy comes", false, true, false},
        {"the late connection then hands in the true block", false, false, true},
        {"everything through places", true, true, true},
    };
    const unsigned int n = sizeof(cases) / sizeof(cases[0]);
    TestPackage pkg({{L"one.bin", n * 65536}}, 65536, true, 13, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    for (unsigned int p = 0; p < n; ++p) {
        const Case& c = cases[p];
        SCOPED_TRACE(c.name);
        const std::string w = pkg.wirePiece(p);
        const Place late = placeFor(rig, p, 0, BLOCK);
        ASSERT_TRUE(late.buf);
        Place other;
        if (c.anotherBlockPlaced) {
            other = placeFor(rig, p, BLOCK, BLOCK);
            ASSERT_TRUE(other.buf == late.buf);
        }
        if (c.firstThroughAPlace) {
            const Place first = placeFor(rig, p, 0, BLOCK);
            ASSERT_TRUE(first.buf == late.buf);
            ASSERT_EQ(ZV_OK, deliverFrom(rig, pkg, first, p, 0));
        } else {
            ASSERT_EQ(ZV_OK, rig.feed(p, 0, w.substr(0, BLOCK)));
        }
        // The rest of the late block, half of it, lands in its place.
        rig.run([&] { std::memset(late.buf->data + late.offset + 100, 0x5A, BLOCK / 2); });
        if (c.anotherBlockPlaced) {
            ASSERT_EQ(ZV_OK, deliverFrom(rig, pkg, other, p, BLOCK));
        } else {
            ASSERT_EQ(ZV_OK, rig.feed(p, BLOCK, w.substr(BLOCK, BLOCK)));
        }
        if (c.lateDeliversTrueBytes) {
            ASSERT_EQ(ZV_OK, deliverFrom(rig, pkg, late, p, 0));
        }
        ASSERT_EQ(ZV_OK, rig.feed(p, 2 * BLOCK, w.substr(2 * BLOCK, BLOCK)));
        rig.run([&] { std::memset(late.buf->data + late.offset, 0xA5, BLOCK); });
        ASSERT_EQ(ZV_OK, rig.feed(p, 3 * BLOCK, w.substr(3 * BLOCK, BLOCK)));
        ASSERT_TRUE(rig.m_listener->waitFor(p + 1));
        EXPECT_EQ(std::make_pair(ZV_OK, p), rig.m_listener->done()[p]);
    }
    rig.close();
    EXPECT_TRUE(zvtest::readFile(rig.dest() / "one.bin") == pkg.plainFile(0));
}

TEST(ZVStorageConcurrencyTest, RestartContinuesFromTheRecord)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg(threeFiles(), 65536, true, 11, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    feedAll(rig, pkg, 0, 3);
    ASSERT_TRUE(rig.m_listener->waitFor(3));
    rig.close();

    // Not resuming, the files of the earlier run are a collision.
    EXPECT_EQ(ZV_ERR_FILE_COLLISION, rig.open(pkg, false, false));
    ASSERT_EQ(ZV_OK, rig.open(pkg, true, false));
    for (unsigned int p = 0; p < pkg.pieceCount(); ++p)
        EXPECT_EQ(p < 3, rig.has(p)) << p;
    // The first file was complete, so it is under its final name already.
    EXPECT_TRUE(fs::exists(rig.dest() / "pkg/a.bin"));
    feedAll(rig, pkg, 3, pkg.pieceCount());
    ASSERT_TRUE(rig.m_listener->waitFor(pkg.pieceCount() - 3));
    rig.close();
    for (size_t i = 0; i < pkg.m_files.size(); ++i)
        EXPECT_TRUE(zvtest::readFile(rig.dest() / fs::path(pkg.m_files[i].path)) == pkg.plainFile(i));
}

TEST(ZVStorageConcurrencyTest, LostOrShortRecordRechecksTheDataPieceByPiece)
{
    const char* cases[] = {"missing", "short"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        ZVStorageManager manager;
        StorageRig rig(manager);
        TestPackage pkg(threeFiles(), 65536, true, 13, rig.dest());
        ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
        feedAll(rig, pkg, 0, 5);
        ASSERT_TRUE(rig.m_listener->waitFor(5));
        rig.close();
        const fs::path record = ZVStorage::createFastResumeFileName(pkg.m_layout->getHash(), pkg.m_layout->destDir(),
                                                                    fs::wpath(rig.m_frDir.wstring()))
                                    .first;
        if (std::string(c) == "missing")
            fs::remove(record);
        else
            fs::resize_file(record, 0);
        // Damage piece 2 on disk: it must come back as missing, not as a failure.
        const fs::path b = rig.dest() / "pkg/sub/b.bin";
        ASSERT_TRUE(fs::exists(b));
        std::string bytes = zvtest::readFile(b);
        bytes[2 * 65536 - 100000 + 5] ^= 1;
        zvtest::writeFile(b, bytes);

        ASSERT_EQ(ZV_OK, rig.open(pkg, true, false));
        for (unsigned int p = 0; p < pkg.pieceCount(); ++p)
            EXPECT_EQ(p < 5 && p != 2, rig.has(p)) << p;
        EXPECT_TRUE(fs::exists(rig.dest() / "pkg/a.bin"));
        feedAll(rig, pkg, 2, 3);
        feedAll(rig, pkg, 5, pkg.pieceCount());
        ASSERT_TRUE(rig.m_listener->waitFor(pkg.pieceCount() - 4));
        rig.close();
        for (size_t i = 0; i < pkg.m_files.size(); ++i)
            EXPECT_TRUE(zvtest::readFile(rig.dest() / fs::path(pkg.m_files[i].path)) == pkg.plainFile(i)) << i;
    }
}

TEST(ZVStorageConcurrencyTest, AFailedRenameIsReportedAndThePieceStaysMissing)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"d/a.bin", 50000}, {L"d/b.bin", 50000}}, 65536, false, 17, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    // Piece 0 completes a.bin; a folder in the way makes its rename fail.
    fs::create_directories(rig.dest() / "d/a.bin/in-the-way");
    feedAll(rig, pkg, 0, 1);
    ASSERT_TRUE(rig.m_listener->waitFor(1));
    EXPECT_EQ(ZV_RENAME_FAILURE, rig.m_listener->done()[0].first);
    EXPECT_FALSE(rig.has(0));
    rig.run([&] {});
    EXPECT_TRUE(fs::exists(rig.dest() / "d/a.bin.downloading"));

    fs::remove_all(rig.dest() / "d/a.bin");
    feedAll(rig, pkg, 0, 2);
    ASSERT_TRUE(rig.m_listener->waitFor(3));
    EXPECT_EQ(ZV_OK, rig.m_listener->done()[1].first);
    EXPECT_EQ(ZV_OK, rig.m_listener->done()[2].first);
    EXPECT_TRUE(zvtest::readFile(rig.dest() / "d/a.bin") == pkg.plainFile(0));
    EXPECT_TRUE(zvtest::readFile(rig.dest() / "d/b.bin") == pkg.plainFile(1));
}

TEST(ZVStorageConcurrencyTest, DestroyDeletesWhatItIsAskedTo)
{
    struct Case {
        bool deleteRecord, deleteFiles;
        bool recordStays, completeStays, incompleteStays;
    };
    const Case cases[] = {
        {true, false, false, true, false},
        {false, true, true, false, false},
        {true, true, false, false, false},
        {false, false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deleteRecord << c.deleteFiles);
        ZVStorageManager manager;
        StorageRig rig(manager);
        TestPackage pkg({{L"top/a.bin", 50000}, {L"top/b.bin", 50000}}, 65536, false, 19, rig.dest());
        ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
        feedAll(rig, pkg, 0, 1);  // a.bin complete, b.bin not
        ASSERT_TRUE(rig.m_listener->waitFor(1));
        const std::pair<fs::wpath, fs::wpath> names = ZVStorage::createFastResumeFileName(
            pkg.m_layout->getHash(), pkg.m_layout->destDir(), fs::wpath(rig.m_frDir.wstring()));
        EXPECT_EQ(100000u - 65536u, rig.m_storage->getAmountLeft());
        rig.run([&] { rig.m_storage->destroy(c.deleteRecord, c.deleteFiles); });
        // Nothing is left to fetch, whatever was counted before.
        EXPECT_EQ(0u, rig.m_storage->getAmountLeft());
        EXPECT_EQ(c.recordStays, fs::exists(names.first));
        EXPECT_EQ(c.completeStays, fs::exists(rig.dest() / "top/a.bin"));
        EXPECT_EQ(c.incompleteStays, fs::exists(rig.dest() / "top/b.bin.downloading"));
        if (!c.completeStays && !c.incompleteStays) {
            EXPECT_FALSE(fs::exists(rig.dest() / "top"));
        }
        // After destroy only the sizes answer; reads fail and still complete.
        EXPECT_EQ(2u, rig.m_storage->getNumPieces());
        EXPECT_EQ(ZV_FAILURE, rig.read(0, 0, 100, false).first);
    }
}

TEST(ZVStorageConcurrencyTest, FastResumeNamesDependOnTheDestination)
{
    zvtest::ScratchDir dir;
    ZVTorrentHash h;
    const std::pair<fs::wpath, fs::wpath> a =
        ZVStorage::createFastResumeFileName(h, fs::wpath(L"/x/one"), fs::wpath(dir.path().wstring()));
    const std::pair<fs::wpath, fs::wpath> b =
        ZVStorage::createFastResumeFileName(h, fs::wpath(L"/x/two"), fs::wpath(dir.path().wstring()));
    EXPECT_NE(a.first, b.first);
    const std::string name = a.first.filename().string();
    ASSERT_EQ(44u, name.size());
    EXPECT_EQ(".dat", name.substr(40));
    EXPECT_EQ(name.substr(0, 40) + ".lyt", a.second.filename().string());
    EXPECT_EQ(name.substr(2, 2), a.first.parent_path().filename().string());
    EXPECT_EQ(name.substr(0, 2), a.first.parent_path().parent_path().filename().string());
    EXPECT_EQ(dir.path(), a.first.parent_path().parent_path().parent_path());
}

namespace {

// Written pieces waiting for their flush round, asked on the core thread
// until there are `n` (false after 20 s).
bool waitUnsynced(StorageRig& rig, size_t n)
{
    const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(20);
    for (;;) {
        size_t now = 0;
        rig.run([&] { now = rig.m_storage->getUnsyncedPieces(); });
        if (now == n)
            return true;
        if (boost::get_system_time() > until)
            return false;
        boost::this_thread::yield();
    }
}

}  // namespace

// One flush round covers many pieces: written pieces are neither recorded nor
// reported until the round that covers them, which a byte limit or the
// interval starts; a closing storage flushes what still waits.
TEST(ZVStorageConcurrencyTest, DurableWritesFlushInRoundsAndReportOnlyAfterThem)
{
    const unsigned int PIECE = 65536;
    const unsigned int PIECES = 40;
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"durable/a.bin", 20 * PIECE}, {L"durable/b.bin", 20 * PIECE}}, PIECE, true, 5, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    // An interval no test waits for: only the byte limit of four pieces starts rounds.
    rig.run([&] { rig.m_storage->setSyncLimits(600000, 4 * PIECE); });
    feedAll(rig, pkg, 0, 3);
    ASSERT_TRUE(waitUnsynced(rig, 3));
    EXPECT_TRUE(rig.m_listener->done().empty());
    for (unsigned int p = 0; p < 3; ++p)
        EXPECT_FALSE(rig.has(p)) << p;
    EXPECT_EQ(0u, rig.m_storage->getAmountHave());
    EXPECT_EQ(0u, rig.m_storage->getSyncRounds());

    feedAll(rig, pkg, 3, 4);
    ASSERT_TRUE(rig.m_listener->waitFor(4));
    EXPECT_EQ(1u, rig.m_storage->getSyncRounds());
    for (unsigned int p = 0; p < 4; ++p)
        EXPECT_TRUE(rig.has(p)) << p;

    // Four pieces at a time, each batch once the round before it ended: a
    // piece written while a round runs waits for the next, and a last one
    // short of the byte limit would wait for the ten-minute interval.
    for (unsigned int p = 4; p < PIECES; p += 4) {
        feedAll(rig, pkg, p, p + 4);
        ASSERT_TRUE(rig.m_listener->waitFor(p + 4)) << p;
    }
    for (const auto& d : rig.m_listener->done())
        EXPECT_EQ(ZV_OK, d.first) << d.second;
    EXPECT_LE(rig.m_storage->getSyncRounds(), PIECES / 4);
    for (size_t i = 0; i < pkg.m_files.size(); ++i)
        EXPECT_TRUE(zvtest::readFile(rig.dest() / fs::path(pkg.m_files[i].path)) == pkg.plainFile(i)) << i;
    rig.close();

    // The interval alone: a lone piece is reported once it runs out.
    StorageRig timed(manager);
    TestPackage small({{L"durable/c.bin", 4 * PIECE}}, PIECE, true, 6, timed.dest());
    ASSERT_EQ(ZV_OK, timed.open(small, false, false));
    timed.run([&] { timed.m_storage->setSyncLimits(20, ZVStorage::SYNC_BYTES); });
    feedAll(timed, small, 1, 2);
    ASSERT_TRUE(timed.m_listener->waitFor(1));
    EXPECT_EQ(1u, timed.m_storage->getSyncRounds());
    EXPECT_TRUE(timed.has(1));

    // Closing with pieces that wait: they are flushed and recorded, and a
    // restart finds them.
    timed.run([&] { timed.m_storage->setSyncLimits(600000, ZVStorage::SYNC_BYTES); });
    feedAll(timed, small, 2, 4);
    ASSERT_TRUE(waitUnsynced(timed, 2));
    timed.close();
    ASSERT_EQ(ZV_OK, timed.open(small, true, false));
    for (unsigned int p = 0; p < 4; ++p)
        EXPECT_EQ(p != 0, timed.has(p)) << p;
}

// The last pieces of a transfer are flushed as soon as they are written: no
// later piece could share their round, and the transfer ends only once they
// are recorded. Pieces with a gap before them still wait for the interval.
TEST(ZVStorageConcurrencyTest, TheLastPiecesAreFlushedWithoutWaitingForTheInterval)
{
    const unsigned int PIECE = 65536;
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"last/a.bin", 5 * PIECE + 1000}}, PIECE, true, 7, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    rig.run([&] { rig.m_storage->setSyncLimits(600000, ZVStorage::SYNC_BYTES); });
    feedAll(rig, pkg, 1, 6);
    ASSERT_TRUE(waitUnsynced(rig, 5));
    EXPECT_TRUE(rig.m_listener->done().empty());
    EXPECT_EQ(0u, rig.m_storage->getSyncRounds());

    feedAll(rig, pkg, 0, 1);
    ASSERT_TRUE(rig.m_listener->waitFor(6));
    EXPECT_EQ(1u, rig.m_storage->getSyncRounds());
    for (unsigned int p = 0; p < 6; ++p)
        EXPECT_TRUE(rig.has(p)) << p;
    EXPECT_EQ(0u, rig.m_storage->getAmountLeft());
    EXPECT_TRUE(zvtest::readFile(rig.dest() / fs::path(pkg.m_files[0].path)) == pkg.plainFile(0));
}

// A flush round holds up neither the writes of later pieces nor the reads of
// recorded ones: the disk threads run them beside it, and the round still
// records only its own pieces.
TEST(ZVStorageConcurrencyTest, AFlushRoundHoldsUpNoWriteOrRead)
{
    const unsigned int PIECE = 65536;
    // Before the rig: a closing storage still runs a round through the hook.
    std::atomic<int> rounds(0);
    std::promise<void> release;
    std::shared_future<void> released(release.get_future());
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"beside/a.bin", 4 * PIECE}}, PIECE, true, 8, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    rig.run([&] {
        // A round per piece; the second one stays in its hook until released.
        rig.m_storage->setSyncLimits(600000, PIECE);
        rig.m_storage->setSyncHook([&rounds, released] {
            if (++rounds == 2)
                released.wait();
        });
    });
    feedAll(rig, pkg, 0, 1);
    ASSERT_TRUE(rig.m_listener->waitFor(1));

    feedAll(rig, pkg, 1, 2);
    const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(20);
    while (rounds.load() < 2 && boost::get_system_time() < until)
        boost::this_thread::yield();
    ASSERT_EQ(2, rounds.load());
    // Written while the round flushes and holds: it waits for the next.
    feedAll(rig, pkg, 2, 3);
    const bool written = waitUnsynced(rig, 1);
    std::pair<ZVResult, std::string> read(ZV_FAILURE, std::string());
    bool early = true;
    if (written) {
        read = rig.read(0, 0, PIECE, false);
        early = rig.has(1) || rig.has(2);
    }
    release.set_value();
    ASSERT_TRUE(written);
    EXPECT_EQ(ZV_OK, read.first);
    EXPECT_TRUE(read.second == pkg.wirePiece(0));
    EXPECT_FALSE(early);
    ASSERT_TRUE(rig.m_listener->waitFor(3));
    for (unsigned int p = 0; p < 3; ++p)
        EXPECT_TRUE(rig.has(p)) << p;
    EXPECT_FALSE(rig.has(3));
}

// Verified pieces go to the disk threads a batch at a time: a task once
// the batch's bytes wait, a lone piece once the short wait runs out, at once
// when the backlog is full or no other piece could join (the last ones).
// A storage closed with a batch held leaves no op behind in the manager.
TEST(ZVStorageConcurrencyTest, VerifiedPiecesGoToTheDiskThreadsTogether)
{
    const unsigned int PIECE = 65536;
    const unsigned int PIECES = 12;
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"batch/a.bin", PIECES * PIECE}}, PIECE, true, 9, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    rig.run([&] {
        rig.m_storage->setSyncLimits(600000, ZVStorage::SYNC_BYTES);
        rig.m_storage->setWriteBatchBytes(4 * PIECE);
    });
    // Pieces fed in one go on the core thread: no timer runs between them.
    const auto feedAtOnce = [](StorageRig& r, const TestPackage& p, unsigned int from, unsigned int to) {
        for (unsigned int i = from; i < to; ++i)
            for (const Block& b : blocksOf(p, i))
                ASSERT_EQ(ZV_OK, r.m_storage->onBlockArrived(
                                     ZVBlock(b.piece, b.begin, static_cast<unsigned int>(b.bytes.size())),
                                     reinterpret_cast<const unsigned char*>(b.bytes.data()),
                                     static_cast<unsigned int>(b.bytes.size()), nullptr));
    };
    const auto tasksAndHeldNow = [&] {
        return std::make_pair(rig.m_storage->getWriteTasks(), rig.m_storage->getHeldWrites());
    };
    const auto tasksAndHeld = [&] {
        std::pair<unsigned int, size_t> n;
        rig.run([&] { n = tasksAndHeldNow(); });
        return n;
    };

    rig.run([&] { feedAtOnce(rig, pkg, 0, 8); });
    EXPECT_EQ(std::make_pair(2u, size_t(0)), tasksAndHeld());
    ASSERT_TRUE(waitUnsynced(rig, 8));

    // Counted in the feed's own turn: the short wait may run out before a
    // later one on a loaded machine.
    std::pair<unsigned int, size_t> afterLone;
    rig.run([&] {
        feedAtOnce(rig, pkg, 8, 9);
        afterLone = tasksAndHeldNow();
    });
    EXPECT_EQ(std::make_pair(2u, size_t(1)), afterLone);
    ASSERT_TRUE(waitUnsynced(rig, 9));
    EXPECT_EQ(std::make_pair(3u, size_t(0)), tasksAndHeld());

    rig.run([&] { rig.m_storage->setWriteBacklogLimit(1); });
    rig.run([&] { feedAtOnce(rig, pkg, 9, 10); });
    EXPECT_EQ(std::make_pair(4u, size_t(0)), tasksAndHeld());
    ASSERT_TRUE(waitUnsynced(rig, 10));
    rig.run([&] { rig.m_storage->setWriteBacklogLimit(ZVStorage::MAX_WRITE_BACKLOG); });

    // Piece 11 leaves nothing unwritten: both go, and their round with them.
    rig.run([&] { feedAtOnce(rig, pkg, 10, 12); });
    EXPECT_EQ(std::make_pair(5u, size_t(0)), tasksAndHeld());
    ASSERT_TRUE(rig.m_listener->waitFor(PIECES));
    for (const auto& d : rig.m_listener->done())
        EXPECT_EQ(ZV_OK, d.first) << d.second;
    EXPECT_TRUE(zvtest::readFile(rig.dest() / fs::path(pkg.m_files[0].path)) == pkg.plainFile(0));
    rig.close();

    StorageRig closing(manager);
    TestPackage two({{L"batch/b.bin", 4 * PIECE}}, PIECE, true, 10, closing.dest());
    ASSERT_EQ(ZV_OK, closing.open(two, false, false));
    closing.run([&] {
        feedAtOnce(closing, two, 0, 2);
        EXPECT_EQ(2u, closing.m_storage->getHeldWrites());
        closing.m_storage.reset();
    });
    EXPECT_TRUE(zvtest::waitUntil([&] { return manager.queuedCount() == 0; }, 20000)) << manager.queuedCount();
    ASSERT_EQ(ZV_OK, closing.open(two, true, false));
    EXPECT_FALSE(closing.has(0));
    EXPECT_FALSE(closing.has(1));
}

// Many transfers at once each stay far below their own write backlog, but
// the manager bounds the sum: once it is full every storage holds its
// downloads, the one whose pieces wait as well as one with nothing queued
// (on a core of its own); while they wait a newcomer waits too, though the
// sum is below the limit again; all hear when it has drained, and a storage
// closed with pieces still queued takes them out of the sum.
TEST(ZVStorageConcurrencyTest, TheSharedWriteBacklogHoldsEveryStorageUntilItDrains)
{
    const unsigned int PIECE = 65536;
    ZVStorageManager manager;
    manager.setWriteBacklogLimit(2 * PIECE);
    StorageRig a(manager), b(manager), c(manager);
    TestPackage pa({{L"shared/a.bin", 4 * PIECE}}, PIECE, true, 11, a.dest());
    TestPackage pb({{L"shared/b.bin", 4 * PIECE}}, PIECE, true, 12, b.dest());
    TestPackage pc({{L"shared/c.bin", 4 * PIECE}}, PIECE, true, 13, c.dest());
    ASSERT_EQ(ZV_OK, a.open(pa, false, false));
    ASSERT_EQ(ZV_OK, b.open(pb, false, false));
    ASSERT_EQ(ZV_OK, c.open(pc, false, false));
    const auto feedPiece = [](StorageRig& r, const TestPackage& p, unsigned int piece) {
        for (const Block& blk : blocksOf(p, piece))
            ASSERT_EQ(ZV_OK, r.feed(blk.piece, blk.begin, blk.bytes));
    };
    const auto held = [](StorageRig& r) {
        bool h = false;
        r.run([&] { h = r.m_storage->requestsHeld(); });
        return h;
    };

    {
        zvtest::HeldDiskThreads disk(manager, *b.m_storage);
        ASSERT_TRUE(disk.entered());
        feedPiece(a, pa, 0);
        EXPECT_FALSE(held(a));
        EXPECT_FALSE(held(b));
        feedPiece(a, pa, 1);
        EXPECT_EQ(2ull * PIECE, manager.getWriteBacklogBytes());
        EXPECT_TRUE(held(a));
        EXPECT_TRUE(held(b));
        unsigned long long own = 1;
        b.run([&] { own = b.m_storage->getWriteBacklogBytes(); });
        EXPECT_EQ(0u, own);
        manager.setWriteBacklogLimit(4 * PIECE);
        EXPECT_TRUE(held(c));
        EXPECT_EQ(0u, a.m_listener->drains() + b.m_listener->drains() + c.m_listener->drains());
    }
    EXPECT_TRUE(a.m_listener->waitFor(2));
    EXPECT_TRUE(a.m_listener->waitForDrains(1));
    EXPECT_TRUE(b.m_listener->waitForDrains(1));
    EXPECT_TRUE(c.m_listener->waitForDrains(1));
    EXPECT_EQ(0u, manager.getWriteBacklogBytes());
    EXPECT_FALSE(held(a));
    EXPECT_FALSE(held(b));
    EXPECT_FALSE(held(c));
    manager.setWriteBacklogLimit(2 * PIECE);
    for (const auto& d : a.m_listener->done())
        EXPECT_EQ(ZV_OK, d.first) << d.second;

    zvtest::HeldDiskThreads disk(manager, *b.m_storage);
    ASSERT_TRUE(disk.entered());
    feedPiece(a, pa, 2);
    feedPiece(a, pa, 3);
    EXPECT_TRUE(held(b));
    a.close();
    EXPECT_EQ(0u, manager.getWriteBacklogBytes());
    EXPECT_TRUE(b.m_listener->waitForDrains(2));
    EXPECT_FALSE(held(b));
}

// The pieces being fetched are counted across storages: past the limit a
// storage that asks to begin one waits in line, and those in line are told
// in the order they asked, each on its own core, with room kept for each
// until its downloads have had their turn (one that takes it leaves none for
// the next; one that takes nothing passes it on). While some wait, a
// newcomer waits behind them; a piece larger than the limit begins when
// nothing else is fetched; a storage closed with pieces counted takes them
// out of the sum.
TEST(ZVStorageConcurrencyTest, PiecesInFlightAcrossStoragesWaitInLineForRoom)
{
    const unsigned int PIECE = 65536;
    ZVStorageManager manager;
    manager.setPiecesInFlightLimit(2 * PIECE);
    StorageRig a(manager), b(manager), c(manager), d(manager);
    TestPackage pa({{L"flight/a.bin", 4 * PIECE}}, PIECE, true, 21, a.dest());
    TestPackage pb({{L"flight/b.bin", 4 * PIECE}}, PIECE, true, 22, b.dest());
    TestPackage pc({{L"flight/c.bin", 4 * PIECE}}, PIECE, true, 23, c.dest());
    TestPackage pd({{L"flight/d.bin", 4 * PIECE}}, PIECE, true, 24, d.dest());
    ASSERT_EQ(ZV_OK, a.open(pa, false, false));
    ASSERT_EQ(ZV_OK, b.open(pb, false, false));
    ASSERT_EQ(ZV_OK, c.open(pc, false, false));
    ASSERT_EQ(ZV_OK, d.open(pd, false, false));
    const auto may = [](StorageRig& r, unsigned long long bytes) {
        bool m = false;
        r.run([&] { m = r.m_storage->mayBeginPieces(bytes); });
        return m;
    };
    const auto fly = [](StorageRig& r, long long bytes) { r.run([&] { r.m_storage->piecesInFlight(bytes); }); };
    // What a core had queued has run.
    const auto settle = [](StorageRig& r) { r.run([] {}); };
    bool bBegan = false;
    b.m_listener->m_onRoom = [&] {
        bBegan = b.m_storage->mayBeginPieces(PIECE);
        if (bBegan)
            b.m_storage->piecesInFlight(PIECE);
    };

    ASSERT_TRUE(may(a, 2 * PIECE));
    fly(a, 2 * PIECE);
    EXPECT_FALSE(may(b, PIECE));
    EXPECT_FALSE(may(c, PIECE));
    EXPECT_FALSE(may(b, PIECE));
    EXPECT_EQ(2ull * PIECE, manager.getPiecesInFlightBytes());

    // Room for one piece: b, first in line, takes it; c goes on waiting and
    // d, a newcomer, waits behind c though the sum has room after a's next.
    fly(a, -static_cast<long long>(PIECE));
    ASSERT_TRUE(b.m_listener->waitForRooms(1));
    settle(b);
    settle(c);
    EXPECT_TRUE(bBegan);
    EXPECT_EQ(0u, c.m_listener->rooms());
    EXPECT_EQ(2ull * PIECE, manager.getPiecesInFlightBytes());
    EXPECT_FALSE(may(d, PIECE));

    // c takes nothing of its room: it passes to d.
    fly(a, -static_cast<long long>(PIECE));
    ASSERT_TRUE(c.m_listener->waitForRooms(1));
    ASSERT_TRUE(d.m_listener->waitForRooms(1));
    settle(d);
    EXPECT_EQ(1u, b.m_listener->rooms());
    EXPECT_EQ(PIECE, manager.getPiecesInFlightBytes());
    EXPECT_TRUE(may(a, PIECE));

    // b closes with its piece still counted.
    b.close();
    EXPECT_EQ(0u, manager.getPiecesInFlightBytes());
    EXPECT_TRUE(may(c, 3 * PIECE));
    fly(c, 3 * PIECE);
    EXPECT_FALSE(may(d, PIECE));
    c.close();
    ASSERT_TRUE(d.m_listener->waitForRooms(2));
    EXPECT_EQ(0u, manager.getPiecesInFlightBytes());
}

namespace {

// Holds a storage's core from now on, so that whatever is posted to it later
// (the news of room) waits: once let go, `first` runs (an event of the
// storage's own that comes before the news), then the core is held again
// until let through.
class HeldCore {
public:
    HeldCore(StorageRig& rig, const boost::function<void()>& first)
    {
        rig.m_core->sched(
            [this, first] {
                m_go.wait(20000);
                if (first)
                    first();
                m_ran.countDown();
                m_through.wait(20000);
                m_left.countDown();
            },
            0, this);
    }
    ~HeldCore()
    {
        letThrough();
        m_left.wait(20000);
    }
    // Runs `first`; returns once it has run.
    bool letGo()
    {
        m_go.countDown();
        return m_ran.wait(20000);
    }
    void letThrough()
    {
        m_go.countDown();
        m_through.countDown();
    }

private:
    ZVTestLatch m_go;
    ZVTestLatch m_ran;
    ZVTestLatch m_through;
    ZVTestLatch m_left;
};

// Asks for room on the storage's core, as the piece picker does; when it is
// given, the piece begins at once, as its first request would.
bool beginPiece(ZVStorage& storage, unsigned long long bytes)
{
    if (!storage.mayBeginPieces(bytes))
        return false;
    storage.piecesInFlight(static_cast<long long>(bytes));
    return true;
}

bool beginPieceOn(StorageRig& rig, unsigned long long bytes)
{
    bool began = false;
    rig.run([&] { began = beginPiece(*rig.m_storage, bytes); });
    return began;
}

void endPieceOn(StorageRig& rig, unsigned long long bytes)
{
    rig.run([&] { rig.m_storage->piecesInFlight(-static_cast<long long>(bytes)); });
}

}  // namespace

// Two storages told of room in one round; the first begins its piece on an
// event of its own before it hears of the room. Its piece fills the room kept
// for it, so the second, hearing of its room next, begins its own: counted
// twice, the room would look full and the second would be refused.
TEST(ZVStorageConcurrencyTest, APieceBegunBeforeTheNewsOfRoomLeavesTheNextStorageItsRoom)
{
    const unsigned int PIECE = 65536;
    ZVStorageManager manager;
    manager.setPiecesInFlightLimit(2 * PIECE);
    StorageRig a(manager), b(manager), c(manager);
    TestPackage pa({{L"told/a.bin", 4 * PIECE}}, PIECE, true, 31, a.dest());
    TestPackage pb({{L"told/b.bin", 4 * PIECE}}, PIECE, true, 32, b.dest());
    TestPackage pc({{L"told/c.bin", 4 * PIECE}}, PIECE, true, 33, c.dest());
    ASSERT_EQ(ZV_OK, a.open(pa, false, false));
    ASSERT_EQ(ZV_OK, b.open(pb, false, false));
    ASSERT_EQ(ZV_OK, c.open(pc, false, false));
    ASSERT_TRUE(beginPieceOn(a, 2 * PIECE));
    EXPECT_FALSE(beginPieceOn(b, PIECE));
    EXPECT_FALSE(beginPieceOn(c, PIECE));

    bool cBegan = false;
    c.m_listener->m_onRoom = [&] { cBegan = beginPiece(*c.m_storage, PIECE); };
    bool bBegan = false;
    {
        HeldCore heldB(b, [&] { bBegan = beginPiece(*b.m_storage, PIECE); });
        HeldCore heldC(c, boost::function<void()>());
        // Both are told now; b begins its piece, then c hears of its room
        // while b has not heard of its own yet.
        endPieceOn(a, 2 * PIECE);
        ASSERT_TRUE(heldB.letGo());
        heldC.letThrough();
        ASSERT_TRUE(c.m_listener->waitForRooms(1));
    }
    b.run([] {});
    EXPECT_TRUE(bBegan);
    EXPECT_TRUE(cBegan);
    EXPECT_EQ(2ull * PIECE, manager.getPiecesInFlightBytes());
}

// A storage told of room that begins its piece on an event of its own, then
// asks for another on hearing of the room and is refused, waits in line like
// any other: it is told again when the next piece ends.
TEST(ZVStorageConcurrencyTest, AStorageRefusedAfterTheNewsOfRoomIsToldAgain)
{
    const unsigned int PIECE = 65536;
    ZVStorageManager manager;
    manager.setPiecesInFlightLimit(2 * PIECE);
    StorageRig a(manager), b(manager);
    TestPackage pa({{L"again/a.bin", 4 * PIECE}}, PIECE, true, 41, a.dest());
    TestPackage pb({{L"again/b.bin", 4 * PIECE}}, PIECE, true, 42, b.dest());
    ASSERT_EQ(ZV_OK, a.open(pa, false, false));
    ASSERT_EQ(ZV_OK, b.open(pb, false, false));
    ASSERT_TRUE(beginPieceOn(a, 2 * PIECE));
    EXPECT_FALSE(beginPieceOn(b, PIECE));

    std::vector<bool> onRoom;
    b.m_listener->m_onRoom = [&] { onRoom.push_back(beginPiece(*b.m_storage, PIECE)); };
    bool bBegan = false;
    {
        HeldCore heldB(b, [&] { bBegan = beginPiece(*b.m_storage, PIECE); });
        endPieceOn(a, PIECE);
        ASSERT_TRUE(heldB.letGo());
    }
    ASSERT_TRUE(b.m_listener->waitForRooms(1));
    EXPECT_TRUE(bBegan);
    EXPECT_EQ(2ull * PIECE, manager.getPiecesInFlightBytes());

    // The news is posted while a's piece ends, so b has heard it once the
    // call after it has run on b's core.
    endPieceOn(a, PIECE);
    b.run([] {});
    EXPECT_EQ(2u, b.m_listener->rooms());
    EXPECT_EQ(std::vector<bool>({false, true}), onRoom);
    EXPECT_EQ(2ull * PIECE, manager.getPiecesInFlightBytes());
}

// The piece picker under the bound, with one transfer (b) counting its pieces
// at the manager while another (a) holds the bound full. Past the bound a
// transfer that fetches nothing yet waits its turn; one that is fetching, whose
// peer holds only pieces nobody fetches, begins one piece for that peer, and
// only one; a peer that can fill a piece being fetched begins none, and while
// held back it asks for no copies of what other peers were asked for.
TEST(ZVStorageConcurrencyTest, PastTheBoundAPeerWithOnlyPiecesNobodyFetchesBeginsOne)
{
    const unsigned int PIECE = 65536;
    const unsigned int BLOCK_SIZE = 16384;
    struct Case {
        const char* what;
        unsigned int limit;               // in pieces; a holds two
        std::vector<unsigned int> asked;  // blocks of piece 0 another peer asked for
        std::vector<unsigned int> has;    // the peer's pieces
        std::set<unsigned int> from;      // the pieces it may ask of
        unsigned int pieces;              // how many of them it asks of
        unsigned int blocks;
    };
    const Case cases[] = {
        {"a transfer fetching nothing waits", 2, {}, {1, 2, 3}, {}, 0, 0},
        {"one piece past the bound, not two", 2, {0, 1, 2, 3}, {2, 3}, {2, 3}, 1, 4},
        {"the gaps of a piece being fetched, no copies, none begun", 2, {0, 1}, {0, 2, 3}, {0}, 1, 2},
        {"with room, the gaps and then copies of what others asked for", 8, {0, 1}, {0}, {0}, 1, 4},
        {"with room, as many as the budget takes", 8, {0, 1, 2, 3}, {2, 3}, {2, 3}, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZVStorageManager manager;
        manager.setPiecesInFlightLimit(c.limit * PIECE);
        StorageRig a(manager), b(manager);
        TestPackage pa({{L"bound/a.bin", 4 * PIECE}}, PIECE, true, 51, a.dest());
        TestPackage pb({{L"bound/b.bin", 4 * PIECE}}, PIECE, true, 52, b.dest());
        ASSERT_EQ(ZV_OK, a.open(pa, false, false));
        ASSERT_EQ(ZV_OK, b.open(pb, false, false));
        ASSERT_TRUE(beginPieceOn(a, 2 * PIECE));
        ZVPieceStrategy::RequestList out;
        b.run([&] {
            ZVPieceManager pm(*pb.m_layout, 0, 0);
            pm.countInFlight(b.m_storage.get());
            for (unsigned int p = 0; p < 4; ++p)
                pm.addHave(p);
            for (unsigned int k : c.asked)
                pm.startedRequest(ZVBlock(0, k * BLOCK_SIZE, BLOCK_SIZE));
            boost::dynamic_bitset<> have(4);
            for (unsigned int p : c.has)
                have.set(p);
            ZVSwarmPieceStrategy::pick(pm, have, ZVPieceStrategy::RequestList(), 1, BLOCK_SIZE, 8, out);
            pm.countInFlight(nullptr);
        });
        std::set<unsigned int> pieces;
        for (const boost::shared_ptr<ZVRequest>& r : out)
            pieces.insert(r->m_piece);
        EXPECT_EQ(c.blocks, out.size());
        EXPECT_EQ(c.pieces, pieces.size());
        for (unsigned int p : pieces)
            EXPECT_TRUE(c.from.count(p)) << p;
    }
}

namespace {

// Wraps a package's checker: records the threads it runs on and its calls,
// and holds every call inside until released when asked to.
class WatchedChecker : public ZVPieceChecker {
public:
    explicit WatchedChecker(const boost::shared_ptr<ZVPieceChecker>& real) : m_real(real) {}
    ZVResult checkPiece(unsigned int index, char* data, unsigned int length) override
    {
        {
            boost::mutex::scoped_lock lock(m_mutex);
            m_threads.insert(boost::this_thread::get_id());
        }
        ++m_calls;
        if (m_hold) {
            m_entered.countDown();
            m_release.wait(600000);
        }
        return m_real->checkPiece(index, data, length);
    }
    std::set<boost::thread::id> threads()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_threads;
    }

    boost::shared_ptr<ZVPieceChecker> m_real;
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_hold{false};
    ZVTestLatch m_entered;
    ZVTestLatch m_release;

private:
    boost::mutex m_mutex;
    std::set<boost::thread::id> m_threads;
};

}  // namespace

// The core thread never hashes: every piece is checked on a disk thread, a
// bad one comes back as a verdict through the listener, its blocks are taken
// again and the piece then completes.
TEST(ZVStorageConcurrencyTest, PiecesAreCheckedOnTheDiskThreadsAndABadOneIsTakenAgain)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"checked.bin", 6 * 65536}}, 65536, true, 11, rig.dest());
    boost::shared_ptr<WatchedChecker> checker(new WatchedChecker(pkg.m_checker));
    pkg.m_checker = checker;
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    boost::thread::id coreThread;
    rig.run([&] { coreThread = boost::this_thread::get_id(); });

    std::vector<Block> bad = blocksOf(pkg, 2);
    bad.back().bytes[7] ^= 0x01;
    for (const Block& b : bad)
        ASSERT_EQ(ZV_OK, rig.feed(b.piece, b.begin, b.bytes));
    ASSERT_TRUE(rig.m_listener->waitFor(1));
    EXPECT_EQ(std::make_pair(ZV_ERR_PIECE_HASH, 2u), rig.m_listener->done()[0]);
    bool writing = true;
    rig.run([&] { writing = rig.m_storage->isWriting(2); });
    EXPECT_FALSE(writing);
    EXPECT_FALSE(rig.has(2));
    EXPECT_EQ(0u, rig.m_storage->getUnverifiedBytecount()) << "the bad bytes are dropped";

    feedAll(rig, pkg, 0, pkg.pieceCount());
    ASSERT_TRUE(rig.m_listener->waitFor(pkg.pieceCount() + 1));
    const std::vector<std::pair<ZVResult, unsigned int> > done = rig.m_listener->done();
    for (size_t i = 1; i < done.size(); ++i)
        EXPECT_EQ(ZV_OK, done[i].first) << done[i].second;
    EXPECT_TRUE(zvtest::readFile(rig.dest() / "checked.bin") == pkg.plainFile(0));
    EXPECT_EQ(static_cast<int>(pkg.pieceCount()) + 1, checker->m_calls.load());
    const std::set<boost::thread::id> threads = checker->threads();
    EXPECT_EQ(0u, threads.count(coreThread)) << "a piece was hashed on the core thread";
}

// A transfer stopped while its pieces wait for their checks or are inside
// one: destroy waits for a check that runs, no check starts after it (the
// piece buffers are gone), every piece is reported once and nothing is kept.
TEST(ZVStorageConcurrencyTest, AStoppedTransferChecksNothingAfterItsDestroy)
{
    const unsigned int PIECES = 8;
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg({{L"stopped.bin", PIECES * 65536}}, 65536, true, 12, rig.dest());
    boost::shared_ptr<WatchedChecker> checker(new WatchedChecker(pkg.m_checker));
    checker->m_hold = true;
    pkg.m_checker = checker;
    ASSERT_EQ(ZV_OK, rig.open(pkg, false, false));
    // One piece a task: the three disk threads take three, the rest queue.
    rig.run([&] { rig.m_storage->setWriteBatchBytes(1); });
    feedAll(rig, pkg, 0, PIECES);
    ASSERT_TRUE(checker->m_entered.wait(20000)) << "no check started";

    std::atomic<bool> destroying{false};
    std::atomic<bool> destroyed{false};
    std::atomic<int> callsAtDestroy{-1};
    rig.m_core->sched(
        [&] {
            destroying = true;
            rig.m_storage->destroy(false, false);
            callsAtDestroy = checker->m_calls.load();
            destroyed = true;
        },
        0, nullptr);
    // Released once destroy is under way: it meets the held checks.
    ASSERT_TRUE(zvtest::waitUntil([&] { return destroying.load(); }, 20000));
    checker->m_hold = false;
    checker->m_release.countDown();
    ASSERT_TRUE(zvtest::waitUntil([&] { return destroyed.load(); }, 20000));
    ASSERT_TRUE(zvtest::waitUntil([&] { return manager.queuedCount() == 0; }, 20000)) << manager.queuedCount();
    ASSERT_TRUE(rig.m_listener->waitFor(PIECES));
    rig.run([&] {});
    EXPECT_EQ(callsAtDestroy.load(), checker->m_calls.load()) << "a check ran after destroy";
    std::set<unsigned int> reported;
    for (const auto& d : rig.m_listener->done()) {
        EXPECT_TRUE(reported.insert(d.second).second) << "piece " << d.second << " reported twice";
        EXPECT_NE(ZV_ERR_PIECE_HASH, d.first) << d.second;
    }
    EXPECT_EQ(PIECES, reported.size());
    // Pieces written during the stop were never flushed and recorded: the
    // next start does not count them.
    rig.close();
    EXPECT_EQ(ZV_OK, rig.open(pkg, true, false));
    for (unsigned int p = 0; p < PIECES; ++p)
        EXPECT_FALSE(rig.has(p)) << p;
}

namespace {

// Three files over 128 pieces of 64 KiB: more runs of the check than it
// keeps in flight, and pieces that span two files.
std::vector<FileSpec> checkedFiles()
{
    return {{L"chk/a.bin", 3000000}, {L"chk/b.bin", 2500000}, {L"chk/c.bin", 2888608}};
}

// The plain files of pkg in their places, as an earlier run left them.
void placeFiles(const TestPackage& pkg, const fs::path& dest)
{
    for (size_t i = 0; i < pkg.m_files.size(); ++i) {
        const fs::path f = dest / fs::path(pkg.m_files[i].path);
        fs::create_directories(f.parent_path());
        zvtest::writeFile(f, pkg.plainFile(i));
    }
}

// What a check piece after piece must find: the pieces whose bytes on disk
// (a missing file or the end of a short one read as nothing) are the
// package's.
std::set<unsigned int> piecesOnDisk(const TestPackage& pkg, const fs::path& dest)
{
    std::string disk;
    for (size_t i = 0; i < pkg.m_files.size(); ++i) {
        const fs::path f = dest / fs::path(pkg.m_files[i].path);
        std::string bytes = fs::exists(f) ? zvtest::readFile(f) : std::string();
        bytes.resize(static_cast<size_t>(pkg.m_files[i].length), '\0');
        disk += bytes;
    }
    std::set<unsigned int> out;
    for (unsigned int p = 0; p < pkg.pieceCount(); ++p) {
        const size_t at = static_cast<size_t>(p) * pkg.m_pieceLength;
        if (disk.compare(at, pkg.pieceLen(p), pkg.m_plain, at, pkg.pieceLen(p)) == 0)
            out.insert(p);
    }
    return out;
}

std::set<unsigned int> havePieces(StorageRig& rig, unsigned int count)
{
    std::set<unsigned int> out;
    for (unsigned int p = 0; p < count; ++p)
        if (rig.has(p))
            out.insert(p);
    return out;
}

// Starts the check on the rig's core; `done` hears its result.
struct CheckWatch {
    ZVTestLatch ended;
    std::atomic<int> calls{0};
    std::atomic<int> result{ZV_OK};
    void start(StorageRig& rig)
    {
        rig.run([&] {
            rig.m_storage->startCheck([this](ZVResult r) {
                result = r;
                ++calls;
                ended.countDown();
            });
        });
    }
};

}  // namespace

// Files found without a record: every piece is read and hashed on the disk
// threads, each once, and the pieces found are exactly those a check piece
// after piece finds; the record they leave is trusted by the next start.
TEST(ZVStorageConcurrencyTest, FilesWithoutARecordAreCheckedOnTheDiskThreads)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        bool allFound;
    };
    const unsigned int piece = 65536;
    const std::vector<Case> cases = {
        {"whole", [](const fs::path&) {}, true},
        {"one byte flipped in piece 70",
         [&](const fs::path& d) {
             const fs::path b = d / "chk/b.bin";
             std::string bytes = zvtest::readFile(b);
             bytes[70 * piece - 3000000 + 11] ^= 0x20;
             zvtest::writeFile(b, bytes);
         },
         false},
        {"the middle file missing", [](const fs::path& d) { fs::remove(d / "chk/b.bin"); }, false},
        {"the last file cut short", [](const fs::path& d) { fs::resize_file(d / "chk/c.bin", 1000000); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZVStorageManager manager;
        StorageRig rig(manager);
        TestPackage pkg(checkedFiles(), piece, true, 31, rig.dest());
        boost::shared_ptr<WatchedChecker> checker(new WatchedChecker(pkg.m_checker));
        pkg.m_checker = checker;
        placeFiles(pkg, rig.dest());
        c.damage(rig.dest());
        const std::set<unsigned int> want = piecesOnDisk(pkg, rig.dest());
        ASSERT_EQ(c.allFound, want.size() == pkg.pieceCount());
        ASSERT_GT(pkg.pieceCount(), ZVStorage::CHECK_RUNS_IN_FLIGHT * (ZVStorage::CHECK_RUN_BYTES / piece));

        ASSERT_EQ(ZV_OK, rig.open(pkg, true, false));
        EXPECT_EQ(want, havePieces(rig, pkg.pieceCount()));
        EXPECT_EQ(static_cast<int>(pkg.pieceCount()), checker->m_calls.load()) << "each piece is hashed once";
        boost::thread::id coreThread;
        rig.run([&] { coreThread = boost::this_thread::get_id(); });
        EXPECT_EQ(0u, checker->threads().count(coreThread)) << "a piece was hashed on the core thread";
        unsigned long long wantLeft = 0;
        for (unsigned int p = 0; p < pkg.pieceCount(); ++p)
            if (!want.count(p))
                wantLeft += pkg.pieceLen(p);
        EXPECT_EQ(wantLeft, rig.m_storage->getAmountLeft());

        // The record now says what is there: no second check.
        rig.close();
        checker->m_calls = 0;
        ASSERT_EQ(ZV_OK, rig.open(pkg, true, false, false, false));
        EXPECT_FALSE(rig.m_storage->checkNeeded());
        EXPECT_EQ(want, havePieces(rig, pkg.pieceCount()));
        EXPECT_EQ(0, checker->m_calls.load());
    }
}

// While a check is held inside a piece on a disk thread, the core thread
// runs whatever is posted to it; the check ends once the piece goes on.
TEST(ZVStorageConcurrencyTest, TheCoreThreadAnswersWhileACheckRuns)
{
    ZVStorageManager manager;
    StorageRig rig(manager);
    TestPackage pkg(checkedFiles(), 65536, true, 32, rig.dest());
    boost::shared_ptr<WatchedChecker> checker(new WatchedChecker(pkg.m_checker));
    checker->m_hold = true;
    pkg.m_checker = checker;
    placeFiles(pkg, rig.dest());
    ASSERT_EQ(ZV_OK, rig.open(pkg, true, false, false, false));
    ASSERT_TRUE(rig.m_storage->checkNeeded());
    CheckWatch watch;
    watch.start(rig);
    ASSERT_TRUE(checker->m_entered.wait(20000)) << "no piece was checked";
    bool checking = false;
    rig.run([&] { checking = rig.m_storage->checking(); });
    EXPECT_TRUE(checking);
    EXPECT_FALSE(watch.ended.done());
    checker->m_hold = false;
    checker->m_release.countDown();
    ASSERT_TRUE(watch.ended.wait(60000));
    EXPECT_EQ(ZV_OK, watch.result.load());
    EXPECT_EQ(pkg.pieceCount(), havePieces(rig, pkg.pieceCount()).size());
    rig.run([&] { checking = rig.m_storage->checking(); });
    EXPECT_FALSE(checking);
}

// A check stopped midway (abandoned, the storage destroyed, or let go of)
// calls nobody, leaves no work queued, and its record is not trusted: the
// next start checks again and finds everything.
TEST(ZVStorageConcurrencyTest, ACheckStoppedMidwayCallsNobodyAndKeepsNoRecord)
{
    const char* cases[] = {"abandoned", "destroyed", "let go of"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::string what(c);
        ZVStorageManager manager;
        StorageRig rig(manager);
        TestPackage pkg(checkedFiles(), 65536, true, 33, rig.dest());
        boost::shared_ptr<WatchedChecker> checker(new WatchedChecker(pkg.m_checker));
        checker->m_hold = true;
        pkg.m_checker = checker;
        placeFiles(pkg, rig.dest());
        ASSERT_EQ(ZV_OK, rig.open(pkg, true, false, false, false));
        CheckWatch watch;
        watch.start(rig);
        ASSERT_TRUE(checker->m_entered.wait(20000));
        // Stopped while pieces are inside the checker and runs still queue.
        std::atomic<bool> stopping{false};
        std::atomic<bool> stopped{false};
        rig.m_core->sched(
            [&] {
                stopping = true;
                if (what == "abandoned")
                    rig.m_storage->abandonCheck();
                else if (what == "destroyed")
                    rig.m_storage->destroy(false, false);
                else
                    rig.m_storage.reset();
                stopped = true;
            },
            0, nullptr);
        ASSERT_TRUE(zvtest::waitUntil([&] { return stopping.load(); }, 20000));
        checker->m_hold = false;
        checker->m_release.countDown();
        ASSERT_TRUE(zvtest::waitUntil([&] { return stopped.load(); }, 20000));
        ASSERT_TRUE(zvtest::waitUntil([&] { return manager.queuedCount() == 0; }, 20000)) << manager.queuedCount();
        rig.run([] {});
        rig.run([] {});
        EXPECT_EQ(0, watch.calls.load()) << "a stopped check called back";
        EXPECT_LT(checker->m_calls.load(), static_cast<int>(pkg.pieceCount())) << "the check went on";
        rig.close();

        checker->m_calls = 0;
        ASSERT_EQ(ZV_OK, rig.open(pkg, true, false, false, false));
        EXPECT_TRUE(rig.m_storage->checkNeeded()) << "the record of a stopped check was kept";
        rig.close();
        ASSERT_EQ(ZV_OK, rig.open(pkg, true, false));
        EXPECT_EQ(pkg.pieceCount(), havePieces(rig, pkg.pieceCount()).size());
    }
}

}  // namespace ZV_UNIT_ID
