#include "ZVStorageManager.h"

#include <atomic>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "ZVStorageTestSupport.h"
#include "ZVStorageWriteOp.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

using zvtest::StorageRig;
using zvtest::TestPackage;

namespace {

// A storage whose pieces are written straight through write ops. Its writes
// are not durable: a durable write is recorded by a later flush round that
// only the storage's own write completion starts, and these ops complete to
// the tests instead.
class ManagerFixture : public testing::Test {
protected:
    ManagerFixture() : rig(storageManager), pkg({{L"f.bin", 16 * 4096}}, 4096, false, 5, rig.dest())
    {
        EXPECT_EQ(ZV_OK, rig.open(pkg, false, false));
        rig.run([this] { rig.m_storage->setDurableWrites(false); });
        for (unsigned int p = 0; p < pkg.pieceCount(); ++p)
            pieces.push_back(pkg.wirePiece(p));
    }

    ~ManagerFixture()
    {
        // A blocker that a loaded machine started late must not wait once
        // the test has ended.
        blockersRelease.countDown();
    }

    // A write of piece p on manager m, tagged tag, whose completion calls done.
    void write(ZVStorageManager& m, unsigned int p, void* tag, const boost::function<void(ZVResult)>& done)
    {
        boost::shared_ptr<ZVStorageOp> op(new ZVStorageWriteOp(
            m, *rig.m_storage, p, ZVByteRange(pieces[p]), tag,
            [done](const boost::shared_ptr<ZVStorageWriteOp>&, ZVResult r) { done(r); }, false));
        m.Dispatch(op);
    }
    // Occupies every disk thread until release counts down.
    void blockThreads(ZVStorageManager& m, ZVTestLatch& entered, ZVTestLatch& release, unsigned int firstPiece)
    {
        for (unsigned int i = 0; i < ZVStorageManager::THREADS; ++i)
            write(m, firstPiece + i, &blockerTag, [&](ZVResult) {
                entered.countDown();
                release.wait();
            });
        ASSERT_TRUE(entered.wait());
    }

    // Declared before the manager, so that they outlive its threads.
    ZVTestLatch blockersEntered{ZVStorageManager::THREADS};
    ZVTestLatch blockersRelease;
    ZVStorageManager storageManager;
    StorageRig rig;
    TestPackage pkg;
    std::vector<std::string> pieces;
    int blockerTag = 0;
};

}  // namespace

typedef ManagerFixture ZVStorageManagerConcurrencyTest;

TEST_F(ZVStorageManagerConcurrencyTest, KillStopsTheQueuedOpsOfOneTagOnly)
{
    ZVTestLatch others(1);
    ASSERT_NO_FATAL_FAILURE(blockThreads(storageManager, blockersEntered, blockersRelease, 0));
    int killedTag = 0, otherTag = 0, unusedTag = 0;
    std::atomic<int> killedRan(0), nullRan(0);
    write(storageManager, 3, &killedTag, [&](ZVResult) { ++killedRan; });
    write(storageManager, 4, &killedTag, [&](ZVResult) { ++killedRan; });
    write(storageManager, 5, nullptr, [&](ZVResult) { ++nullRan; });
    write(storageManager, 6, &otherTag, [&](ZVResult r) {
        EXPECT_EQ(ZV_OK, r);
        others.countDown();
    });
    EXPECT_EQ(7u, storageManager.queuedCount());
    storageManager.kill(&unusedTag);
    storageManager.kill(&killedTag);
    storageManager.kill(nullptr);
    blockersRelease.countDown();
    ASSERT_TRUE(others.wait());
    // A last op behind them all: once it ran, every earlier op has left.
    ZVTestLatch last;
    write(storageManager, 7, &otherTag, [&](ZVResult) { last.countDown(); });
    ASSERT_TRUE(last.wait());
    rig.run([] {});
    EXPECT_EQ(0, killedRan.load());
    EXPECT_EQ(0, nullRan.load());
    EXPECT_FALSE(rig.has(3));
    EXPECT_FALSE(rig.has(4));
    EXPECT_FALSE(rig.has(5));
    EXPECT_TRUE(rig.has(6));
    EXPECT_TRUE(rig.has(0));
}

TEST_F(ZVStorageManagerConcurrencyTest, FailedReadsCompleteInTheFailureForm)
{
    // A block of no piece the layout knows, then reads after the files went.
    std::pair<ZVResult, std::string> r = rig.read(99, 0, 10, false);
    EXPECT_EQ(ZV_FILE_INFO_MISSING, r.first);
    EXPECT_TRUE(r.second.empty());
    bool emptyOp = false, emptyBuf = false;
    ZVTestLatch done;
    rig.run([&] { rig.m_storage->destroy(false, false); });
    boost::shared_ptr<ZVStorageOp> op(new ZVStorageReadOp(
        storageManager, *rig.m_storage, ZVBlock(0, 0, 100), nullptr, this,
        [&](const boost::shared_ptr<ZVStorageReadOp>& o, const boost::shared_ptr<ZVBuf>& b, ZVResult res) {
            EXPECT_EQ(ZV_FAILURE, res);
            emptyOp = !o;
            emptyBuf = !b;
            done.countDown();
        },
        false, nullptr));
    storageManager.Dispatch(op);
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(emptyOp);
    EXPECT_TRUE(emptyBuf);
}

TEST_F(ZVStorageManagerConcurrencyTest, DestructionRunsQueuedOpsExceptKilledOnes)
{
    std::atomic<int> ran(0), killedRan(0);
    int tag = 0, killedTag = 0;
    ZVTestLatch entered(3), release;  // outlive the manager's threads
    {
        ZVStorageManager second;
        blockThreads(second, entered, release, 0);
        for (unsigned int p = 3; p < 8; ++p)
            write(second, p, &tag, [&](ZVResult) { ++ran; });
        write(second, 8, &killedTag, [&](ZVResult) { ++killedRan; });
        second.kill(&killedTag);
        release.countDown();
    }
    EXPECT_EQ(5, ran.load());
    EXPECT_EQ(0, killedRan.load());
    EXPECT_TRUE(rig.has(7));
    EXPECT_FALSE(rig.has(8));
}

TEST_F(ZVStorageManagerConcurrencyTest, KillWaitsForARunningCompletion)
{
    ZVTestLatch entered, release, blockersIn(2), blockersOut;
    int tag = 0;
    std::atomic<bool> completionDone(false), secondRan(false);
    write(storageManager, 0, &tag, [&](ZVResult) {
        entered.countDown();
        release.wait();
        completionDone = true;
    });
    ASSERT_TRUE(entered.wait());
    // The other two threads are held, so the second op of the tag stays queued.
    for (unsigned int p = 1; p < 3; ++p)
        write(storageManager, p, &blockerTag, [&](ZVResult) {
            blockersIn.countDown();
            blockersOut.wait();
        });
    ASSERT_TRUE(blockersIn.wait());
    write(storageManager, 3, &tag, [&](ZVResult) { secondRan = true; });

    std::atomic<bool> doneWhenKillReturned(false);
    boost::thread killer([&] {
        storageManager.kill(&tag);
        doneWhenKillReturned = completionDone.load();
    });
    // Give a wrong kill the chance to return early.
    boost::this_thread::sleep(boost::posix_time::milliseconds(50));
    release.countDown();
    killer.join();
    EXPECT_TRUE(doneWhenKillReturned.load());
    blockersOut.countDown();
    ZVTestLatch last;
    write(storageManager, 4, &blockerTag, [&](ZVResult) { last.countDown(); });
    ASSERT_TRUE(last.wait());
    rig.run([] {});
    EXPECT_FALSE(secondRan.load());
    EXPECT_FALSE(rig.has(3));
}

TEST_F(ZVStorageManagerConcurrencyTest, OwnersDispatchAndKillFromManyThreads)
{
    // Each owner queues reads, kills its tag and checks that nothing of it
    // completes afterwards.
    const int owners = 4;
    std::atomic<int> lateCompletions(0);
    std::vector<boost::shared_ptr<boost::thread> > threads;
    for (int o = 0; o < owners; ++o) {
        threads.push_back(boost::shared_ptr<boost::thread>(new boost::thread([&, o] {
            char tagByte = 0;
            void* tag = &tagByte;
            boost::shared_ptr<std::atomic<bool> > killed(new std::atomic<bool>(false));
            for (int i = 0; i < 40; ++i) {
                boost::shared_ptr<ZVStorageOp> op(new ZVStorageReadOp(
                    storageManager, *rig.m_storage, ZVBlock(static_cast<unsigned int>((o + i) % 16), 0, 4096), nullptr,
                    tag,
                    [killed, &lateCompletions](const boost::shared_ptr<ZVStorageReadOp>&,
                                               const boost::shared_ptr<ZVBuf>&, ZVResult) {
                        if (killed->load())
                            ++lateCompletions;
                    },
                    false, nullptr));
                storageManager.Dispatch(op);
            }
            storageManager.kill(tag);
            *killed = true;
        })));
    }
    for (const auto& t : threads)
        t->join();
    ZVTestLatch last;
    write(storageManager, 15, nullptr, [&](ZVResult) { last.countDown(); });
    ASSERT_TRUE(last.wait());
    // The tags lived on the threads' stacks: every op of theirs must be gone.
    while (storageManager.queuedCount() > 0)
        boost::this_thread::yield();
    EXPECT_EQ(0, lateCompletions.load());
}

}  // namespace ZV_UNIT_ID
