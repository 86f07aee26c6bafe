#include "ZVUploadReader.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "ZVConnMan.h"
#include "ZVCoreThread.h"
#include "ZVFakePeerConn.h"
#include "ZVFakeSwarmTransfer.h"
#include "ZVPeerConn.h"
#include "ZVRateLimiter.h"
#include "ZVStorageTestSupport.h"
#include "ZVUploadListener.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

using zvtest::StorageRig;
using zvtest::TestPackage;

namespace {

const unsigned int BLOCK = 16384;

class FakeUploadListener : public ZVUploadListener {
public:
    void onBlockSent(unsigned int) override {}
    void onIoError() override { ++ioErrors; }
    std::atomic<int> ioErrors{0};
};

class FakeConn : public zvtest::FakePeerConn {
public:
    explicit FakeConn(ZVConnMan* man) : FakePeerConn(man) {}
    ZVConnMan* getConnMan() override
    {
        ++calls;
        return m_man;
    }
    std::atomic<int> calls{0};
};

// Counts wake-ups; the test takes entries itself, as the limiter would.
class FakeLimiter : public ZVRateLimiter {
public:
    FakeLimiter(ZVNetCore& core, ZVUploadReader& reader) : ZVRateLimiter(core, reader, false) {}
    void dataReady() override
    {
        boost::mutex::scoped_lock lock(m_mutex);
        ++woken;
        m_cond.notify_all();
    }
    bool waitWoken(int n)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return zvtest::waitLocked(lock, m_cond, [&] { return woken >= n; }, 10000);
    }
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    int woken = 0;
};

// The reader's own budget is narrowed to six for two connections, so that
// the turns between them show.
class ReaderFixture : public testing::Test {
protected:
    explicit ReaderFixture(unsigned int sharedReads = ZVUploadReader::MAX_READS)
        : rig(manager),
          pkg({{L"seed.bin", 20 * BLOCK}}, 4 * BLOCK, true, 23, rig.dest()),
          coreThread(*rig.m_core),
          uploadListener(new FakeUploadListener()),
          connMan(&torrent, uploadListener),
          a(&connMan),
          b(&connMan)
    {
        zvtest::writeFile(rig.dest() / "seed.bin", pkg.m_plain);
        EXPECT_EQ(ZV_OK, rig.open(pkg, false, true));
        torrent.m_storage.reset(rig.m_storage.get(), [](ZVStorage*) {});
        torrent.m_storageManager = &manager;
        reader.reset(new ZVUploadReader(&coreThread, false, sharedReads));
        limiter.reset(new FakeLimiter(*rig.m_core, *reader));
        coreThread.m_remoteRateLimiter = limiter;
    }
    ~ReaderFixture()
    {
        drain();
        rig.run([&] { reader.reset(); });
    }
    // Every queued read has run and its delivery has been handled.
    void drain()
    {
        // Deliveries may start further reads: settle until the reader has
        // nothing in flight, nothing it could still start, and the disk
        // threads are idle.
        bool settled = false;
        while (!settled) {
            while (manager.queuedCount() > 0)
                boost::this_thread::yield();
            rig.run([&] {
                settled = !reader || (reader->inFlightCount() == 0 &&
                                      (reader->pendingCount() == 0 ||
                                       reader->getReady().size() >= ZVUploadReader::MAX_READS));
            });
            settled = settled && manager.queuedCount() == 0;
        }
        rig.run([] {});
    }
    // Asks for count blocks from block `from`, every `stride`th; returns the
    // reads in flight and the requests pending right after.
    std::pair<size_t, size_t> add(FakeConn& c, unsigned int from, unsigned int count, unsigned int stride = 1)
    {
        std::pair<size_t, size_t> counts;
        rig.run([&] {
            reader->addConnection(&c);
            for (unsigned int i = from; i < from + count * stride; i += stride)
                reader->addRequest(&c, ZVBlock(i / 4, (i % 4) * BLOCK, BLOCK));
            counts = std::make_pair(reader->inFlightCount(), reader->pendingCount());
        });
        return counts;
    }
    // Takes the first ready entry the way the rate limiter does.
    // started: the connection of the one read this started, if any.
    ZVUploadReader::ReqReadStatus take(ZVPeerConn** started = nullptr)
    {
        ZVUploadReader::ReqReadStatus s(ZVUploadReader::ReqSpec(nullptr, ZVBlock(0, 0, 0)));
        rig.run([&] {
            s = reader->getReady().front();
            reader->removeRequest(s.m_spec.m_conn, *s.m_spec.m_request);
            if (started != nullptr)
                *started = reader->inFlightCount() == 1 ? reader->m_inFlight.begin()->m_spec.m_conn : nullptr;
        });
        return s;
    }
    size_t readyCount()
    {
        size_t n = 0;
        rig.run([&] { n = reader->getReady().size(); });
        return n;
    }

    ZVStorageManager manager;
    StorageRig rig;
    TestPackage pkg;
    ZVCoreThread coreThread;
    boost::shared_ptr<FakeLimiter> limiter;
    boost::shared_ptr<FakeUploadListener> uploadListener;
    zvtest::FakeSwarmTransfer torrent;
    ZVConnMan connMan;
    FakeConn a;
    FakeConn b;
    boost::shared_ptr<ZVUploadReader> reader;
};

}  // namespace

typedef ReaderFixture ZVUploadReaderTest;

TEST_F(ZVUploadReaderTest, SixReadsAtATimeAndEachTakenOneStartsTheNext)
{
    EXPECT_EQ(std::make_pair(size_t(6), size_t(4)), add(a, 0, 10));
    ASSERT_TRUE(limiter->waitWoken(6));
    EXPECT_EQ(6u, readyCount());
    for (unsigned int n = 0; n < 10; ++n) {
        ASSERT_TRUE(limiter->waitWoken(static_cast<int>(std::min(n + 6, 10u))));
        const ZVUploadReader::ReqReadStatus s = take();
        const ZVBlock blk = s.m_spec.m_request->blockAtSize(4 * BLOCK);
        // Peers get the wire form.
        EXPECT_TRUE(std::string(s.bytes(), s.size()) == pkg.wirePiece(blk.m_piece).substr(blk.m_begin, BLOCK));
    }
    drain();
    EXPECT_EQ(0u, readyCount());
    EXPECT_EQ(0, uploadListener->ioErrors.load());
}

// Many connections of one group share a budget larger than one
// connection's six but still bounded: eight connections asking for ten
// blocks each keep 32 reads going, no connection more than six, the newest
// connections are served first, and every block comes out right.
class SharedBudgetFixture : public ReaderFixture {
protected:
    SharedBudgetFixture() : ReaderFixture(ZVUploadReader::SHARED_READS)
    {
        for (int i = 0; i < 8; ++i)
            conns.emplace_back(new FakeConn(&connMan));
    }
    // The most reads any one connection holds, and the reads held in all.
    std::pair<size_t, size_t> held()
    {
        std::pair<size_t, size_t> r;
        rig.run([&] {
            std::map<ZVPeerConn*, std::set<uint64_t> > reads;
            for (const ZVUploadReader::ReqReadStatus& s : reader->m_inFlight)
                reads[s.m_spec.m_conn].insert(s.m_read);
            for (const ZVUploadReader::ReqReadStatus& s : reader->getReady())
                reads[s.m_spec.m_conn].insert(s.m_read);
            r.first = 0;
            for (const auto& e : reads)
                r.first = std::max(r.first, e.second.size());
            r.second = reader->heldCount();
        });
        return r;
    }
    std::vector<std::unique_ptr<FakeConn> > conns;
};

TEST_F(SharedBudgetFixture, ManyConnectionsShareABoundedBudgetInTurn)
{
    for (const std::unique_ptr<FakeConn>& c : conns)
        add(*c, 0, 10);
    ASSERT_TRUE(limiter->waitWoken(32));
    EXPECT_EQ(std::make_pair(size_t(6), size_t(32)), held());
    std::map<ZVPeerConn*, int> blocks;
    auto check = [&](const ZVUploadReader::ReqReadStatus& s) {
        ++blocks[s.m_spec.m_conn];
        const ZVBlock blk = s.m_spec.m_request->blockAtSize(4 * BLOCK);
        ASSERT_EQ(BLOCK, s.size());
        EXPECT_TRUE(std::string(s.bytes(), s.size()) == pkg.wirePiece(blk.m_piece).substr(blk.m_begin, BLOCK));
        const std::pair<size_t, size_t> h = held();
        EXPECT_LE(h.first, size_t(ZVUploadReader::MAX_READS));
        EXPECT_LE(h.second, size_t(ZVUploadReader::SHARED_READS));
    };
    // The two added last had no read yet: the first places freed are theirs.
    for (FakeConn* newest : {conns[7].get(), conns[6].get()}) {
        ZVPeerConn* started = nullptr;
        check(take(&started));
        EXPECT_EQ(newest, started);
        drain();
    }
    for (unsigned int n = 2; n < 80; ++n) {
        for (;;) {
            int woken = 0;
            {
                boost::mutex::scoped_lock lock(limiter->m_mutex);
                woken = limiter->woken;
            }
            if (readyCount() > 0)
                break;
            ASSERT_TRUE(limiter->waitWoken(woken + 1));
        }
        check(take());
    }
    EXPECT_EQ(8u, blocks.size());
    for (const auto& e : blocks)
        EXPECT_EQ(10, e.second);
    drain();
    EXPECT_EQ(std::make_pair(size_t(0), size_t(0)), held());
    EXPECT_EQ(0, uploadListener->ioErrors.load());
}

// Blocks with gaps between them: one read each.
TEST_F(ZVUploadReaderTest, ConnectionsAreServedInTurnNewestFirst)
{
    add(a, 0, 10, 2);
    ASSERT_TRUE(limiter->waitWoken(6));
    add(b, 0, 6, 2);
    std::string order;
    for (int i = 0; i < 6; ++i) {
        ZVPeerConn* started = nullptr;
        take(&started);
        order += started == &a ? "a" : (started == &b ? "b" : "?");
        ASSERT_TRUE(limiter->waitWoken(7 + i));
    }
    EXPECT_EQ("bababa", order);
    rig.run([&] { reader->addConnection(&a); });
    rig.run([&] { EXPECT_EQ(2u, reader->m_connections.size()); });
}

// A connection's consecutive pending blocks of one piece go to the disk as
// one read, which then counts as one of the six; each block still becomes a
// ready entry of its own bytes.
TEST_F(ZVUploadReaderTest, ConsecutiveBlocksOfAPieceShareOneRead)
{
    add(a, 0, 6);
    ASSERT_TRUE(limiter->waitWoken(6));
    rig.run([&] {
        // Every place is taken: b's requests wait. All of piece 1, then two
        // blocks of piece 2 with a gap between them.
        reader->addConnection(&b);
        for (unsigned int i = 0; i < 4; ++i)
            reader->addRequest(&b, ZVBlock(1, i * BLOCK, BLOCK));
        reader->addRequest(&b, ZVBlock(2, 0, BLOCK));
        reader->addRequest(&b, ZVBlock(2, 2 * BLOCK, BLOCK));
        EXPECT_EQ(0u, reader->inFlightCount());
        EXPECT_EQ(6u, reader->pendingCount());
    });
    const std::pair<size_t, size_t> afterTake[3] = {{1, 2}, {1, 1}, {1, 0}};
    int woken = 6;
    for (const std::pair<size_t, size_t>& expected : afterTake) {
        ZVPeerConn* started = nullptr;
        std::pair<size_t, size_t> counts;
        rig.run([&] {
            const ZVUploadReader::ReqReadStatus s = reader->getReady().front();
            EXPECT_EQ(&a, s.m_spec.m_conn);
            reader->removeRequest(s.m_spec.m_conn, *s.m_spec.m_request);
            counts = std::make_pair(reader->inFlightCount(), reader->pendingCount());
            started = reader->m_inFlight.empty() ? nullptr : reader->m_inFlight.begin()->m_spec.m_conn;
        });
        EXPECT_EQ(&b, started);
        EXPECT_EQ(expected, counts);
        woken += expected.second == 2 ? 4 : 1;
        ASSERT_TRUE(limiter->waitWoken(woken));
    }
    drain();
    rig.run([&] {
        std::vector<unsigned int> begins;
        for (const ZVUploadReader::ReqReadStatus& s : reader->getReady()) {
            if (s.m_spec.m_conn != &b)
                continue;
            const ZVBlock blk = s.m_spec.m_request->blockAtSize(4 * BLOCK);
            begins.push_back(blk.m_piece * 4 + blk.m_begin / BLOCK);
            ASSERT_EQ(BLOCK, s.size());
            EXPECT_TRUE(std::string(s.bytes(), s.size()) == pkg.wirePiece(blk.m_piece).substr(blk.m_begin, BLOCK));
        }
        EXPECT_EQ((std::vector<unsigned int>{4, 5, 6, 7, 8, 10}), begins);
        // a's three left and the six blocks of b's three reads.
        EXPECT_EQ(9u, reader->getReady().size());
    });
    EXPECT_EQ(0, uploadListener->ioErrors.load());
}

TEST_F(ZVUploadReaderTest, CancelledRequestsAreDroppedAtEveryStage)
{
    add(a, 0, 6);
    ASSERT_TRUE(limiter->waitWoken(6));
    rig.run([&] {
        // Pending: goes without a read.
        reader->addRequest(&a, ZVBlock(3, 0, BLOCK));
        EXPECT_EQ(1u, reader->pendingCount());
        reader->removeRequest(&a, ZVBlock(3, 0, BLOCK));
        EXPECT_EQ(0u, reader->pendingCount());
        // Ready: leaves the list, and a pending one takes its place in flight.
        reader->addRequest(&a, ZVBlock(4, 0, BLOCK));
        reader->removeRequest(&a, ZVBlock(0, 0, BLOCK));
        EXPECT_EQ(5u, reader->getReady().size());
        EXPECT_EQ(1u, reader->inFlightCount());
        // In flight: its delivery is dropped.
        reader->removeRequest(&a, ZVBlock(4, 0, BLOCK));
    });
    drain();
    EXPECT_EQ(5u, readyCount());
    EXPECT_EQ(6, limiter->woken);
}

TEST_F(ZVUploadReaderTest, ARemovedConnectionIsNeverCalledAgain)
{
    int callsAtRemoval = 0;
    rig.run([&] {
        reader->addConnection(&a);
        for (unsigned int i = 0; i < 10; ++i)
            reader->addRequest(&a, ZVBlock(i / 4, (i % 4) * BLOCK, BLOCK));
        reader->removeConnection(&a);
        callsAtRemoval = a.calls.load();
    });
    drain();
    EXPECT_EQ(callsAtRemoval, a.calls.load());
    EXPECT_EQ(0u, readyCount());
    EXPECT_EQ(0, limiter->woken);
    rig.run([&] { EXPECT_TRUE(reader->m_connections.empty()); });
}

TEST_F(ZVUploadReaderTest, FailedReadsReportAndFreeTheirPlaces)
{
    rig.run([&] { rig.m_storage->destroy(false, false); });
    add(a, 0, 9);
    drain();
    // Every read failed, and none kept one of the six places.
    EXPECT_EQ(9, uploadListener->ioErrors.load());
    size_t inFlight = 1;
    rig.run([&] { inFlight = reader->inFlightCount(); });
    EXPECT_EQ(0u, inFlight);
    EXPECT_EQ(0, limiter->woken);
}

TEST_F(ZVUploadReaderTest, ReadsStillQueuedWhenTheReaderGoesDeliverNowhere)
{
    add(a, 0, 10);
    rig.run([&] { reader.reset(); });
    drain();
    EXPECT_EQ(0, uploadListener->ioErrors.load());
}

// The limiter's take removes the very entry it took: a second request for
// the same block, still pending, stays and is read next (a search by value
// would find and drop the pending one and leave the sent entry ready).
TEST_F(ZVUploadReaderTest, TakingAReadyEntryLeavesAnEqualPendingRequest)
{
    add(a, 0, 6);
    ASSERT_TRUE(limiter->waitWoken(6));
    rig.run([&] {
        const ZVBlock first = reader->getReady().front().m_spec.m_request->blockAtSize(4 * BLOCK);
        reader->addRequest(&a, first);
        ASSERT_EQ(1u, reader->pendingCount());
        reader->takeReady(reader->getReady().begin());
        EXPECT_EQ(5u, reader->getReady().size());
        EXPECT_EQ(0u, reader->pendingCount());
        EXPECT_EQ(1u, reader->inFlightCount());
    });
    ASSERT_TRUE(limiter->waitWoken(7));
    EXPECT_EQ(6u, readyCount());
}

// Reads started in one turn reach the disk threads after it; a storage that
// goes in that same turn must still be kept from them: each read fails and
// frees its place (ASan sees any touch of the freed storage).
TEST_F(ZVUploadReaderTest, AStorageGoneBeforeItsReadsLeaveTheCoreFailsThem)
{
    rig.run([&] {
        reader->addConnection(&a);
        for (unsigned int i = 0; i < 6; ++i)
            reader->addRequest(&a, ZVBlock(i / 4, (i % 4) * BLOCK, BLOCK));
        EXPECT_EQ(6u, reader->inFlightCount());
        torrent.m_storage.reset();
        rig.m_storage.reset();
    });
    drain();
    EXPECT_EQ(6, uploadListener->ioErrors.load());
    EXPECT_EQ(0u, readyCount());
    EXPECT_EQ(0, limiter->woken);
}

}  // namespace ZV_UNIT_ID
