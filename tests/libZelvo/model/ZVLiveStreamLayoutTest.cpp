/*
 * Checks the layout of a live stream, which learns its pieces one at a time instead of from a
 * finished description. addPiece records an index with its offset and size, and canAddPiece tells
 * beforehand whether such an entry fits what is already known. The lookups then answer from the
 * known pieces, or estimate where there are gaps. Low index, last piece and total length bound the
 * stream, and a text file carries the known pieces from one layout to another.
 */
#include "ZVLiveStreamLayout.h"

#include <gtest/gtest.h>

#include "ZVLiveStreamChecker.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

typedef std::list<unsigned int> L;
// The all-ones value stands for an unknown offset or total size, so it can't be used as a real
// position.
const unsigned long long ALL = ~0ULL;

// Fills the 20 hash bytes with consecutive values from b, so each test gets a distinct but
// repeatable hash.
ZVTorrentHash hashOf(unsigned char b)
{
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(b + i);
    return ZVTorrentHash(bytes);
}

}  // namespace

TEST(ZVLiveStreamLayoutTest, ANewLayoutKnowsNothing)
{
    ZVLiveStreamLayout l(hashOf(1), fs::wpath(L"/live"));
    // With no piece known, 125000 bytes serves as the piece size, and estimates rest on it: 250000
    // / 125000 = 2.
    EXPECT_EQ(125000u, l.normalPieceSize());
    EXPECT_EQ(2u, l.estimateIndex(250000));
    EXPECT_EQ(0u, l.pieceForOffset(0));
    EXPECT_EQ(ZVFileLayout::NOT_FOUND, l.fileForOffset(0));
    EXPECT_EQ(ALL, l.totalSize());
    // While the total size is unknown, the second argument alone decides the answer, even for the
    // largest usable position.
    for (unsigned long long x : {0ULL, 5ULL, ALL - 1}) {
        EXPECT_TRUE(l.includesPos(x, true));
        EXPECT_FALSE(l.includesPos(x, false));
    }
    EXPECT_FALSE(l.isComplete());
    EXPECT_TRUE(l.openEnded());
    EXPECT_FALSE(l.originater());
    EXPECT_TRUE(l.fileDesc(3).m_path.empty());
    EXPECT_TRUE(l.filesInPiece(0).empty());
    EXPECT_EQ(ZVFileLayout::NOT_FOUND, l.pieceLen(0));
    EXPECT_EQ(ZVFileLayout::NO_OFFSET, l.pieceOffset(0));
    ZVLiveStreamChecker checker;
    EXPECT_EQ(ZV_OK, checker.checkPiece(0, nullptr, 0));
}

TEST(ZVLiveStreamLayoutTest, PiecesMustDescribeOneStream)
{
    struct Case {
        const char* name;
        unsigned int index;
        unsigned long long offset;
        unsigned int size;
        bool want;
    };
    // With piece 3 at (300, 100) known.
    const Case cases[] = {
        {"piece 0 elsewhere than 0", 0, 10, 100, false},
        {"next, discontinuous", 4, 401, 100, false},
        {"next, adjacent", 4, 400, 100, true},
        {"previous, discontinuous", 2, 250, 60, false},
        {"previous, adjacent", 2, 200, 100, true},
        {"overlapping later", 1, 250, 60, false},
        {"gap before, no overlap", 1, 250, 40, true},
        {"same piece, other values", 3, 300, 99, false},
        {"same piece, same values", 3, 300, 100, true},
        {"unknown index", 0xFFFFFFFFu, 0, 1, false},
        {"unknown offset", 7, ALL, 1, false},
        {"unknown size", 7, 1000, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layout for each case keeps the answers independent of the order of the table.
        ZVLiveStreamLayout l(hashOf(2), fs::wpath(L"/live"));
        l.addPiece(3, 300, 100);
        EXPECT_EQ(c.want, l.canAddPiece(c.index, c.offset, c.size));
    }
    ZVLiveStreamLayout l(hashOf(2), fs::wpath());
    l.addPiece(5, 1000, 50);  // alone, anywhere
    EXPECT_TRUE(l.havePieceInfo(5));
    EXPECT_EQ(5u, l.highIndex());
    // Adding the same piece twice must not count its bytes twice: currentSize stays 50. The total
    // length is the end of the piece, 1000 + 50, not the sum of known bytes.
    l.addPiece(5, 1000, 50);
    EXPECT_EQ(50u, l.currentSize());
    EXPECT_EQ(1050u, l.m_totalLength);
    EXPECT_TRUE(l.originater());
}

TEST(ZVLiveStreamLayoutTest, LowAndLastIndexBoundTheStream)
{
    {
        ZVLiveStreamLayout l(hashOf(3), fs::wpath(L"/d"));
        // The low index also lifts highIndex, though no piece is known, and pieces below it are
        // refused.
        l.setLowIndex(20);
        EXPECT_EQ(20u, l.highIndex());
        EXPECT_FALSE(l.canAddPiece(19, 0, 10));
    }
    {
        ZVLiveStreamLayout l(hashOf(3), fs::wpath(L"/d"));
        l.setLastPiece(9);
        EXPECT_FALSE(l.canAddPiece(10, 5000, 10));
        // A low index beyond the last piece is stored as given, but the high index stays capped at
        // the last piece, 9.
        l.setLowIndex(20);
        EXPECT_EQ(20u, l.lowIndex());
        EXPECT_EQ(9u, l.highIndex());
    }
    {
        ZVLiveStreamLayout l(hashOf(3), fs::wpath(L"/d"));
        l.addPiece(8, 800, 100);
        // Piece 8 is already known, so a last piece of 5 can't take it back. The stream ends at 8
        // instead: 9 is refused although it is adjacent, and 7 may still be filled in.
        l.setLastPiece(5);
        EXPECT_EQ(8u, l.highIndex());
        EXPECT_FALSE(l.canAddPiece(9, 900, 100));
        EXPECT_TRUE(l.canAddPiece(7, 700, 100));
    }
}

TEST(ZVLiveStreamLayoutTest, OffsetsAndEstimates)
{
    ZVLiveStreamLayout l(hashOf(4), fs::wpath(L"/d"));
    l.addPiece(0, 0, 100);
    l.addPiece(1, 100, 100);
    EXPECT_EQ(1u, l.pieceForOffset(200));  // the end counts in
    EXPECT_EQ(1u, l.pieceForOffset(100));  // a piece starting there wins
    // Offset 200 is the end of the known bytes, so nothing follows it, while 150 lies inside piece
    // 1 and is its own answer.
    EXPECT_EQ(ALL, l.lowestOffsetFrom(200));
    EXPECT_EQ(150u, l.lowestOffsetFrom(150));
    EXPECT_EQ(2u, l.estimateIndex(200));
    // Each piece is a file of its own here, so file and piece share one index.
    EXPECT_EQ((L{1}), l.filesInPiece(1));
    EXPECT_EQ((L{0}), l.piecesInFile(0));
    EXPECT_EQ(100u, l.normalPieceSize());

    ZVLiveStreamLayout g(hashOf(4), fs::wpath(L"/d"));
    g.addPiece(0, 0, 100);
    g.addPiece(10, 1000, 100);
    // The gap from 100 to 1000 belongs to pieces 1 to 9, 100 bytes each, which puts offset 550 in
    // piece 5.
    EXPECT_EQ(5u, g.estimateIndex(550));
    EXPECT_EQ(10u, g.lowestPieceFrom(1));
    EXPECT_EQ(1000u, g.lowestOffsetFrom(100));
    EXPECT_EQ(ZVFileLayout::NOT_FOUND, g.lowestPieceFrom(11));
    // The known pieces end at 1100. Another 150 bytes at 100 a piece run through piece 11 into
    // piece 12.
    EXPECT_EQ(12u, g.estimateIndex(1250));  // after the last known piece
}

TEST(ZVLiveStreamLayoutTest, ForgettingKeepsTheCounters)
{
    ZVLiveStreamLayout l(hashOf(5), fs::wpath(L"/d"));
    for (unsigned int i = 0; i < 6; ++i)
        l.addPiece(i, i * 10ULL, 10);
    // Forgetting drops the entries of pieces 0 to 2 but not their bytes from currentSize.
    // isComplete relies on that below: 60 bytes counted against a total length of 60.
    l.forgetBefore(3);
    EXPECT_EQ((std::vector<unsigned int>{3, 4, 5}), l.knownPiecesVec());
    EXPECT_EQ(60u, l.currentSize());
    ZVBitField bits(6, nullptr);
    l.knownPiecesFrom(0, &bits);
    EXPECT_FALSE(bits.isSet(0));
    EXPECT_FALSE(bits.isSet(2));
    EXPECT_TRUE(bits.isSet(3));
    l.setTotalLength(60);
    EXPECT_EQ(60u, l.totalSize());
    EXPECT_TRUE(l.isComplete());
    EXPECT_TRUE(l.pieceCountFinal());
    // Once the total is known, positions run from 0 to 59 and the second argument no longer
    // matters.
    EXPECT_FALSE(l.includesPos(60, true));
}

TEST(ZVLiveStreamLayoutTest, KnownPiecesFromAWindow)
{
    ZVLiveStreamLayout l(hashOf(6), fs::wpath(L"/d"));
    l.addPiece(8, 800, 100);
    l.addPiece(10, 1000, 100);
    ZVBitField bits(4, nullptr);
    // Bit i stands for piece 8 + i. Bits 1 and 3 are set beforehand to show that unknown pieces
    // are cleared in the caller's field, not just left alone.
    bits.set(1);
    bits.set(3);
    l.knownPiecesFrom(8, &bits);
    EXPECT_TRUE(bits.isSet(0));
    EXPECT_FALSE(bits.isSet(1));
    EXPECT_TRUE(bits.isSet(2));
    EXPECT_FALSE(bits.isSet(3));
    ZVBitField far(3, nullptr);
    l.knownPiecesFrom(0xFFFFFFFEu, &far);  // beyond the field: unknown
    EXPECT_EQ(0u, far.m_setCount);
}

TEST(ZVLiveStreamLayoutTest, PiecePathsAndUrls)
{
    ZVLiveStreamLayout l(hashOf(7), fs::wpath(L"/d"));
    const std::string hex = hashOf(7).shortHex();
    // The two directories are bits 16-23 and 8-15 of the index in hex, and the file name is the
    // whole index in decimal. 291 is 0x123, giving 00/01; 0x12345678 gives 34/56. Up to 256
    // consecutive pieces thus share a directory.
    EXPECT_EQ(hex + "/00/01/291.bin", l.makePath(291).string());
    EXPECT_EQ(hex + "/00/01/291.bin", l.makeUrlSuffix(291));
    EXPECT_EQ(hex + "/34/56/305419896.bin", l.makeUrlSuffix(0x12345678));
    l.addPiece(291, 0, 10);
    EXPECT_EQ(hex + "/00/01/291.bin", l.fileDesc(291).m_path.string());
}

TEST(ZVLiveStreamLayoutTest, LayoutFileRoundTrip)
{
    zvtest::ScratchDir dir;
    const fs::wpath file((dir / "l.lyt").wstring());
    ZVLiveStreamLayout a(hashOf(8), fs::wpath(L"/d"));
    a.addPiece(0, 0, 100);
    a.addPiece(1, 100, 100);
    a.addPiece(2, 200, 100);
    a.serialize(file);
    // One line for each piece: index, offset and size in decimal, closed by a newline.
    EXPECT_EQ("0 0 100\n1 100 100\n2 200 100\n", zvtest::readFile(dir / "l.lyt"));
    ZVLiveStreamLayout b(hashOf(8), fs::wpath(L"/d"));
    b.deserialize(file);
    EXPECT_EQ(a.knownPiecesVec(), b.knownPiecesVec());
    EXPECT_EQ(300u, b.currentSize());
    EXPECT_EQ(200u, b.pieceOffset(2));

    struct Case {
        const char* text;
        std::vector<unsigned int> want;
    };
    // Reading stops at the first malformed line and keeps what came before it. A last line without
    // its newline is dropped too, since a cut-off number can still look whole. "5 50 10" is well
    // formed but overlaps piece 0, so it is only skipped. 99999999999 does not fit in 32 bits and
    // ends the reading, which is why piece 2 is lost with it.
    const Case cases[] = {
        {"0 0 100\n1 100 100\n2 200 100\n3 x 100\n4 400 100\n", {0, 1, 2}},
        {"0 0 100\n1 100 100\n2 200 100", {0, 1}},
        {"0 0 100\n1 100", {0}},
        {"0 0 100\n5 50 10\n", {0}},  // a refused entry costs only itself
        {"0 0 100\n1 100 99999999999\n2 200 100\n", {0}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zvtest::writeFile(dir / "c.lyt", c.text);
        ZVLiveStreamLayout l(hashOf(8), fs::wpath(L"/d"));
        l.deserialize(fs::wpath((dir / "c.lyt").wstring()));
        EXPECT_EQ(c.want, l.knownPiecesVec());
    }
    ZVLiveStreamLayout l(hashOf(8), fs::wpath(L"/d"));
    // A missing file leaves the layout empty and does not throw.
    l.deserialize(fs::wpath((dir / "missing.lyt").wstring()));
    EXPECT_TRUE(l.knownPiecesVec().empty());
}

}  // namespace ZV_UNIT_ID
