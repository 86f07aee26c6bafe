#include "ZVBufPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace ZV_UNIT_ID {

namespace {

// The store is the process's: what one test left in it must not decide
// what the next one takes or counts.
class ZVBufPoolTest : public ::testing::Test {
protected:
    void SetUp() override { ZVBufPool::releaseIdle(); }
    void TearDown() override { ZVBufPool::releaseIdle(); }
};

}  // namespace

TEST_F(ZVBufPoolTest, LetGoBuffersServeTheNextReadsOfAboutTheirSize)
{
    const uint32_t piece = 256 * 1024;
    char* storage = nullptr;
    {
        boost::shared_ptr<ZVBuf> b = ZVBufPool::get(piece);
        ASSERT_EQ(piece, b->length);
        std::memset(b->data, 'x', b->length);
        storage = b->storage.get();
    }
    EXPECT_EQ(piece, ZVBufPool::idleBytes());
    {
        // A shorter read of the same grain takes it back, exactly as long
        // and ended as every buffer is.
        boost::shared_ptr<ZVBuf> b = ZVBufPool::get(piece - 100);
        EXPECT_EQ(storage, b->storage.get());
        EXPECT_EQ(storage, b->data);
        EXPECT_EQ(piece - 100, b->length);
        EXPECT_EQ('\0', b->data[b->length]);
        EXPECT_EQ(0u, ZVBufPool::idleBytes());
        // One that would waste more than half of it gets its own.
        boost::shared_ptr<ZVBuf> small = ZVBufPool::get(ZVBufPool::MIN_POOLED);
        EXPECT_NE(storage, small->storage.get());
    }
    EXPECT_EQ(piece + ZVBufPool::MIN_POOLED, ZVBufPool::idleBytes());
    {
        boost::shared_ptr<ZVBuf> b = ZVBufPool::get(piece / 2 - 1);
        EXPECT_NE(storage, b->storage.get());
    }
    // Below the pooled size the heap serves: nothing is kept.
    const size_t idle = ZVBufPool::idleBytes();
    {
        boost::shared_ptr<ZVBuf> b = ZVBufPool::get(16 * 1024);
        EXPECT_EQ(16u * 1024, b->length);
    }
    EXPECT_EQ(idle, ZVBufPool::idleBytes());
    // However many are let go at once, the store keeps a bounded amount.
    {
        std::vector<boost::shared_ptr<ZVBuf> > many;
        for (size_t i = 0; i < 2 * ZVBufPool::MAX_IDLE_BYTES / (4 * 1024 * 1024); ++i)
            many.push_back(ZVBufPool::get(4 * 1024 * 1024));
    }
    EXPECT_LE(ZVBufPool::idleBytes(), ZVBufPool::MAX_IDLE_BYTES);
    EXPECT_GE(ZVBufPool::idleBytes(), ZVBufPool::MAX_IDLE_BYTES - 4 * 1024 * 1024);
}

// A holder that keeps a whole piece as it arrived swaps the buffer's
// storage into one of its own: what comes back then holds nothing worth
// lending and is not kept (it would fit no request, and stay for good).
TEST_F(ZVBufPoolTest, ABufferWhoseStorageWasTakenIsNotKept)
{
    const uint32_t piece = 256 * 1024;
    const size_t idle = ZVBufPool::idleBytes();
    {
        boost::shared_ptr<ZVBuf> b = ZVBufPool::get(piece);
        ZVBuf kept;
        kept.storage.swap(b->storage);
        std::swap(kept.capacity, b->capacity);
        std::swap(kept.data, b->data);
        std::swap(kept.length, b->length);
    }
    EXPECT_EQ(idle, ZVBufPool::idleBytes());
    boost::shared_ptr<ZVBuf> next = ZVBufPool::get(piece);
    EXPECT_EQ(piece, next->length);
    EXPECT_LE(piece, next->capacity);
}

}  // namespace ZV_UNIT_ID
