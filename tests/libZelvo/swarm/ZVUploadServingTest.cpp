/*
 * Checks how one connection's upload answers requests, cancels, interest and choking, and what
 * send rate it reports, using a fake connection with a seeded storage, a reader and a choker. The
 * fixture builds these on the core thread, and the tests reach them through rig.run, reading
 * results only once the lambda has run. An accepted request ends up in the reader, where held()
 * counts it. A dropped request still returns ZV_OK and a refused one ZV_FAILURE, so the tests look
 * at both the result and the count.
 */
#include "ZVUpload.h"

#include <memory>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "ZVBlock.h"
#include "ZVChoker.h"
#include "ZVConnMan.h"
#include "ZVCoreThread.h"
#include "ZVFakePeerConn.h"
#include "ZVFakeSwarmTransfer.h"
#include "ZVPropBlock.h"
#include "ZVStorageManager.h"
#include "ZVRuntime.h"
#include "ZVStorageTestSupport.h"
#include "ZVUploadListener.h"
#include "ZVUploadReader.h"

namespace ZV_UNIT_ID {

using zvtest::FakePeerConn;
using zvtest::StorageRig;
using zvtest::TestPackage;

namespace {

// A seeded storage of three pieces of pieceLength (the last one half), the
// connection's choker and upload reader, all on the rig's core thread.
class UploadFixture : public testing::Test {
protected:
    explicit UploadFixture(unsigned int pieceLength = 1000000)
        : rig(manager),
          pkg({{L"seed.bin", pieceLength * 2 + pieceLength / 2}}, pieceLength, false, 7, rig.dest()),
          coreThread(*rig.m_core),
          connMan(&torrent, boost::shared_ptr<ZVUploadListener>()),
          conn(&connMan)
    {
        zvtest::writeFile(rig.dest() / "seed.bin", pkg.m_plain);
        EXPECT_EQ(ZV_OK, rig.open(pkg, false, true));
        // The rig keeps ownership of the storage: the empty deleter lets the torrent point at it
        // without freeing it a second time.
        torrent.m_storage.reset(rig.m_storage.get(), [](ZVStorage*) {});
        torrent.m_storageManager = &manager;
        rig.run([&] {
            reader.reset(new ZVUploadReader(&coreThread, false));
            // The function handed to the choker returns zero on every call, so nothing it decides
            // from that value varies between runs.
            choker.reset(new ZVChoker(*rig.m_core, [] { return uint64_t(0); }));
            upload.reset(new ZVUpload(conn, *rig.m_storage, manager, *reader, *choker));
            choker->onConnectionMade(&conn);
        });
    }
    ~UploadFixture() override
    {
        // Teardown runs on the core thread in reverse order of use: the choker forgets the
        // connection first, then the upload goes before the choker and reader it was given by
        // reference.
        rig.run([&] {
            choker->onConnectionLost(&conn, true);
            upload.reset();
            choker.reset();
            reader.reset();
        });
        rig.close();
    }
    ZVResult request(const ZVRequest& r)
    {
        ZVResult result = ZV_FAILURE;
        rig.run([&] { result = upload->gotRequest(r); });
        return result;
    }
    ZVResult check(const ZVRequest& r)
    {
        ZVResult result = ZV_FAILURE;
        rig.run([&] { result = upload->checkBlock(r); });
        return result;
    }
    // Requests of the connection the reader holds in any stage.
    size_t held()
    {
        // The three counts are taken in one turn of the core thread, so a request moving from one
        // stage to the next is neither missed nor counted twice.
        size_t n = 0;
        rig.run([&] { n = reader->pendingCount() + reader->inFlightCount() + reader->getReady().size(); });
        return n;
    }
    void interestedAndUnchoked()
    {
        rig.run([&] {
            upload->gotInterested();
            upload->markUnChoked(3);
        });
    }

    ZVStorageManager manager;
    StorageRig rig;
    TestPackage pkg;
    ZVCoreThread coreThread;
    zvtest::FakeSwarmTransfer torrent;
    ZVConnMan connMan;
    FakePeerConn conn;
    std::unique_ptr<ZVUploadReader> reader;
    std::unique_ptr<ZVChoker> choker;
    std::unique_ptr<ZVUpload> upload;
};

class BigPieceUploadFixture : public UploadFixture {
protected:
    BigPieceUploadFixture() : UploadFixture(2 * 1024 * 1024) {}
};

TEST_F(UploadFixture, RequestsAreServedOnlyWhileInterestedAndUnchoked)
{
    const ZVBlock b(0, 0, 16384);
    EXPECT_EQ(ZV_OK, request(b)) << "not interested: dropped, not fatal";
    EXPECT_EQ(0u, held());
    rig.run([&] { upload->gotInterested(); });
    rig.run([&] { upload->markChoked(); });
    EXPECT_EQ(ZV_OK, request(b)) << "choked: dropped";
    EXPECT_EQ(0u, held());
    // Interest outlasts the choke: this request is served without a second gotInterested.
    rig.run([&] { upload->markUnChoked(5); });
    EXPECT_EQ(ZV_OK, request(b));
    EXPECT_EQ(1u, held());
    EXPECT_EQ(5u, upload->getUnchokeValue());
    rig.run([&] {
        upload->markChoked();
        // Choking drops what the reader held; a read already on a disk
        // thread delivers nowhere.
        EXPECT_EQ(0u, reader->pendingCount() + reader->getReady().size());
        // The loop may find nothing: a read delivered before this turn had already moved to the
        // ready list, which the check above covers.
        for (const ZVUploadReader::ReqReadStatus& s : reader->m_inFlight)
            EXPECT_TRUE(s.m_killed);
    });
}

TEST_F(UploadFixture, BlockBoundsOfAMillionBytePiece)
{
    // Pieces 0 and 1 hold 1000000 bytes, piece 2 holds 500000. 983040 + 16960 ends exactly at
    // 1000000 and passes, one byte more fails; in piece 2, 483616 + 16384 = 500000 passes. 1 +
    // 0xFFFFFFFF would wrap to 0 in 32 bits and must still fail. An empty block at the very end
    // passes here, although gotRequest refuses empty blocks.
    const struct {
        unsigned int piece, begin, length;
        ZVResult expected;
    } cases[] = {
        {0, 983040, 16960, ZV_OK},        {0, 983040, 16961, ZV_FAILURE}, {1, 1, 0xFFFFFFFFu, ZV_FAILURE},
        {0, 1000000, 0, ZV_OK},           {0, 1000001, 0, ZV_FAILURE},    {2, 483648, 16384, ZV_FAILURE},
        {2, 483616, 16384, ZV_OK},        {3, 0, 16384, ZV_FAILURE},      {0xFFFFFFFFu, 0, 1, ZV_FAILURE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, check(ZVBlock(c.piece, c.begin, c.length)))
            << c.piece << " " << c.begin << " " << c.length;

    // The last index is inclusive: of 4 parts, 0 to 3 is the whole piece and 4 is out of range.
    const struct {
        unsigned int denominator, first, last;
        ZVResult expected;
    } props[] = {{4, 0, 3, ZV_OK},      {4, 0, 4, ZV_FAILURE}, {4, 3, 2, ZV_FAILURE},
                 {0, 0, 0, ZV_FAILURE}, {0xFFFFFFFFu, 0, 1, ZV_FAILURE}};
    for (const auto& p : props)
        EXPECT_EQ(p.expected, check(ZVPropBlock(1, p.denominator, p.first, p.last)))
            << p.denominator << " " << p.first << " " << p.last;
}

TEST_F(UploadFixture, RefusedRequestsChangeNothing)
{
    interestedAndUnchoked();
    EXPECT_EQ(ZV_FAILURE, request(ZVBlock(0, 0, 0))) << "a block of no bytes";
    EXPECT_EQ(ZV_FAILURE, request(ZVBlock(0, 983040, 16961)));
    EXPECT_EQ(ZV_FAILURE, request(ZVBlock(7, 0, 16384)));
    EXPECT_EQ(0u, held());
    ZVResult cancel = ZV_FAILURE;
    rig.run([&] { cancel = upload->gotCancel(ZVBlock(1, 0, 16384)); });
    EXPECT_EQ(ZV_OK, cancel) << "a valid block never requested";
    // 999999 + 2 ends one byte past the piece, so a cancel is held to the same bounds as a
    // request.
    rig.run([&] { cancel = upload->gotCancel(ZVBlock(1, 999999, 2)); });
    EXPECT_EQ(ZV_FAILURE, cancel);
}

// Needs the 2 MiB pieces: 1024001 bytes fit inside one, so the refusal comes from the size limit
// and not from the piece's bounds.
TEST_F(BigPieceUploadFixture, RequestSizeLimit)
{
    interestedAndUnchoked();
    EXPECT_EQ(ZV_OK, request(ZVBlock(0, 0, 1024000)));
    EXPECT_EQ(ZV_FAILURE, request(ZVBlock(0, 0, 1024001)));
}

TEST_F(UploadFixture, AFloodOfRequestsStaysBounded)
{
    interestedAndUnchoked();
    rig.run([&] {
        // The largest offset is 60 * 16384 = 983040, so each block lies inside its piece. Only 122
        // different blocks exist, so most requests are repeats, and those beyond the bound are
        // dropped with ZV_OK.
        for (unsigned int i = 0; i < 100000; ++i)
            ASSERT_EQ(ZV_OK, upload->gotRequest(ZVBlock(i % 2, (i % 61) * 16384, 16384)));
    });
    // 2048 wait (the "reqq" the handshake gives); besides them only the
    // six reads in flight or ready.
    EXPECT_GE(held(), 2048u);
    EXPECT_LE(held(), 2048u + 6u);
}

TEST_F(UploadFixture, InterestReachesTheChokerOnce)
{
    rig.run([&] {
        upload->gotInterested();
        upload->gotInterested();
    });
    EXPECT_EQ(1u, conn.m_unchokesSent);
    rig.run([&] {
        upload->gotNotInterested();
        upload->gotNotInterested();
    });
    EXPECT_EQ(1u, conn.m_chokesSent);
}

TEST_F(UploadFixture, RateCountsSentBytes)
{
    const PRIntervalTime start = PR_IntervalNow();
    rig.run([&] { upload->sentSocketBytes(40000); });
    while (PR_IntervalNow() == start)
        boost::this_thread::yield();
    int64_t rate = 0;
    rig.run([&] { rate = upload->getRate(); });
    // Measured over at least the series' one-second minimum.
    EXPECT_GT(rate, 0);
    // 40000 bytes over at least one second give at most 40000 per second; a slow machine only
    // lowers the figure.
    EXPECT_LE(rate, 40000);
}

} // namespace

}  // namespace ZV_UNIT_ID
