/*
 * Checks how a package's length, piece length and file list turn into piece and file indexes, and
 * how pieces are compared with their digests. The layout tests fill a ZVMetaInfo by hand, build a
 * layout from it and query both sides of each boundary: the last valid index or offset and the
 * first one beyond. The checker test needs only the digest string, with real SHA-1 values of two
 * blocks.
 */
#include "ZVMetaInfoLayout.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "ZVMetaInfo.h"
#include "ZVMetaInfoChecker.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace {

typedef std::list<unsigned int> L;

// Appends a file right behind those already listed: its offset is the sum of their lengths, its
// index is their count, and the package length grows to its end. A third file of 300 bytes after
// 100 and 200 gets offset 300 and index 2, and the total becomes 600.
void addFile(ZVMetaInfo& mi, const std::wstring& path, unsigned long long length)
{
    unsigned long long offset = 0;
    for (const auto& f : mi.m_info.m_files)
        offset += f->m_length;
    mi.m_info.m_files.push_back(boost::shared_ptr<ZVFileDesc>(
        new ZVFileDesc(path, length, offset, static_cast<unsigned int>(mi.m_info.m_files.size()))));
    mi.m_info.m_length = offset + length;
}

}  // namespace

TEST(ZVMetaInfoLayoutTest, PiecesOfASingleFile)
{
    // No file list is filled in, so the name itself stands for the one file. 1,000,000 bytes in
    // pieces of 262,144 make three whole pieces, 786,432 bytes, and a last one of 213,568. The
    // digest string stays empty, so the piece count has to come from the lengths.
    ZVMetaInfo mi;
    mi.m_info.m_name = L"movie\u00e9.mp4";
    mi.m_info.m_length = 1000000;
    mi.m_info.m_pieceLength = 262144;
    const ZVMetaInfoLayout layout(mi, boost::filesystem::wpath());
    EXPECT_EQ(4u, layout.knownPieceCount());
    EXPECT_EQ(213568u, layout.pieceLen(3));
    EXPECT_EQ(786432u, layout.pieceOffset(3));
    // Index 4 is the first one past the end. Lengths and indexes answer with NOT_FOUND, offsets
    // with NO_OFFSET, so a caller must test for the constant that belongs to the call.
    EXPECT_EQ(ZVFileLayout::NOT_FOUND, layout.pieceLen(4));
    EXPECT_EQ(ZVFileLayout::NO_OFFSET, layout.pieceOffset(4));
    EXPECT_EQ(ZVFileLayout::NOT_FOUND, layout.pieceForOffset(1000000));
    EXPECT_EQ(3u, layout.pieceForOffset(999999));
    EXPECT_EQ(3u, layout.estimateIndex(999999));
    EXPECT_EQ(3u, layout.highIndex());
    EXPECT_EQ(0u, layout.lowIndex());
    EXPECT_TRUE(layout.havePieceInfo(3));
    EXPECT_FALSE(layout.havePieceInfo(4));
    EXPECT_EQ(1u, layout.fileCount());
    EXPECT_EQ(L"movie\u00e9.mp4", layout.fileDesc(0).m_path.wstring());
    EXPECT_EQ(1000000u, layout.fileDesc(0).m_length);
    // The empty destination path is what makes this layout the originator's.
    EXPECT_TRUE(layout.originater());
    EXPECT_FALSE(layout.openEnded());
    EXPECT_TRUE(layout.isComplete());
    EXPECT_TRUE(layout.pieceCountFinal());
    EXPECT_EQ(1000000u, layout.totalSize());
    EXPECT_EQ(1000000u, layout.currentSize());
    EXPECT_EQ(262144u, layout.normalPieceSize());
    EXPECT_EQ((L{0, 1, 2, 3}), layout.piecesInFile(0));

    // With a destination directory the layout is a recipient's; valid
    // characters pass the safe-path filter unchanged.
    const ZVMetaInfoLayout recv(mi, boost::filesystem::wpath(L"/downloads"));
    EXPECT_FALSE(recv.originater());
    EXPECT_EQ(L"/downloads", recv.destDir().wstring());
    EXPECT_EQ(L"movie\u00e9.mp4", recv.fileDesc(0).m_path.wstring());

    // An exact multiple: the last piece is whole, however many digests.
    mi.m_info.m_length = 524288;
    const ZVMetaInfoLayout exact(mi, boost::filesystem::wpath());
    EXPECT_EQ(2u, exact.knownPieceCount());
    // The remainder of 524,288 by 262,144 is 0, which must come back as a full piece and not as an
    // empty one.
    EXPECT_EQ(262144u, exact.pieceLen(1));
}

TEST(ZVMetaInfoLayoutTest, FilesAndPiecesOfAPackage)
{
    // The files cover bytes 0-99, 100-299 and 300-599, the pieces 0-255, 256-511 and 512-599. So
    // file 1 lies in pieces 0 and 1, and piece 1 holds the end of file 1 and the start of file 2.
    ZVMetaInfo mi;
    mi.m_info.m_pieceLength = 256;
    addFile(mi, L"d/a", 100);
    addFile(mi, L"d/b", 200);
    addFile(mi, L"d/c", 300);
    ZVMetaInfoLayout layout(mi, boost::filesystem::wpath());
    EXPECT_EQ(3u, layout.knownPieceCount());
    EXPECT_EQ(0u, layout.fileForOffset(99));
    EXPECT_EQ(1u, layout.fileForOffset(100));
    EXPECT_EQ(2u, layout.fileForOffset(599));
    EXPECT_EQ(ZVFileLayout::NOT_FOUND, layout.fileForOffset(600));
    EXPECT_EQ((L{0, 1}), layout.filesInPiece(0));
    EXPECT_EQ((L{1, 2}), layout.filesInPiece(1));
    EXPECT_EQ((L{2}), layout.filesInPiece(2));
    EXPECT_EQ(L(), layout.filesInPiece(3));
    EXPECT_EQ((L{0}), layout.piecesInFile(0));
    EXPECT_EQ((L{0, 1}), layout.piecesInFile(1));
    EXPECT_EQ((L{1, 2}), layout.piecesInFile(2));
    EXPECT_EQ(L(), layout.piecesInFile(3));
    // An index past the last file gives an empty description with length 0, not an error.
    EXPECT_TRUE(layout.fileDesc(3).m_path.empty());
    EXPECT_EQ(0u, layout.fileDesc(3).m_length);
    EXPECT_EQ((std::vector<unsigned int>{0, 1, 2}), layout.knownPiecesVec());
    EXPECT_TRUE(layout.includesPos(599, false));
    EXPECT_FALSE(layout.includesPos(600, true));
    // The argument comes back as it is, even 77 with only three pieces, so the result is no proof
    // that such a piece exists.
    EXPECT_EQ(77u, layout.lowestPieceFrom(77));
    EXPECT_EQ(1234u, layout.lowestOffsetFrom(1234));
    // A layout made from package data knows all its pieces from the start: moving the bounds or
    // forgetting pieces leaves the range at 0 to 2.
    layout.setLowIndex(2);
    layout.setHighIndex(0);
    layout.forgetBefore(2);
    EXPECT_EQ(0u, layout.lowIndex());
    EXPECT_EQ(2u, layout.highIndex());
}

TEST(ZVMetaInfoLayoutTest, CheckerComparesDigests)
{
    const std::string a = zvtest::pseudoRandom(1000, 1);
    const std::string b = zvtest::pseudoRandom(300, 2);
    // Two SHA-1 digests of 20 bytes, back to back in piece order, as the "pieces" string holds
    // them.
    unsigned char d[40];
    SHA1(reinterpret_cast<const unsigned char*>(a.data()), a.size(), d);
    SHA1(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d + 20);
    ZVMetaInfo mi;
    mi.m_info.m_pieces.assign(reinterpret_cast<const char*>(d), 40);
    ZVMetaInfoChecker checker(mi);
    // Writable copies, since checkPiece is handed a non-const pointer and one byte is changed
    // below.
    std::string pa = a, pb = b;
    EXPECT_EQ(ZV_OK, checker.checkPiece(0, &pa[0], 1000));
    EXPECT_EQ(ZV_OK, checker.checkPiece(1, &pb[0], 300));
    // Intact data under the wrong index fails, so the index decides which digest is compared.
    EXPECT_EQ(ZV_FAILURE, checker.checkPiece(0, &pb[0], 300));
    pa[500] ^= 1;
    EXPECT_EQ(ZV_FAILURE, checker.checkPiece(0, &pa[0], 1000));
    EXPECT_EQ(ZV_FAILURE, checker.checkPiece(2, &pb[0], 300));   // no digest for it
}

}  // namespace ZV_UNIT_ID
