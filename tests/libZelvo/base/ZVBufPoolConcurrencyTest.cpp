#include "ZVBufPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include <boost/thread/mutex.hpp>

namespace ZV_UNIT_ID {

// As a stream uses them: disk threads take and fill buffers, another thread
// sends and lets go of them. No buffer is handed out while someone holds it.
TEST(ZVBufPoolConcurrencyTest, BuffersTakenOnSomeThreadsAndLetGoOnOthers)
{
    const int readers = 3;
    const int perReader = 300;
    boost::mutex lock;
    std::deque<std::pair<boost::shared_ptr<ZVBuf>, char> > queue;
    std::atomic<int> bad(0);
    std::atomic<int> done(0);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < perReader; ++i) {
                const uint32_t length = ZVBufPool::MIN_POOLED + static_cast<uint32_t>((i * 7919 + r) % 5) * 65536;
                boost::shared_ptr<ZVBuf> b = ZVBufPool::get(length);
                const char mark = static_cast<char>('a' + (i + r) % 26);
                std::memset(b->data, mark, b->length);
                boost::mutex::scoped_lock l(lock);
                queue.push_back(std::make_pair(b, mark));
            }
            ++done;
        });
    }
    std::thread sender([&] {
        for (;;) {
            std::pair<boost::shared_ptr<ZVBuf>, char> item;
            {
                boost::mutex::scoped_lock l(lock);
                if (queue.empty()) {
                    if (done == readers)
                        return;
                    continue;
                }
                item = queue.front();
                queue.pop_front();
            }
            // Still the holder's bytes: nobody else was given the buffer.
            const ZVBuf& b = *item.first;
            for (uint32_t k = 0; k < b.length; k += 4093)
                if (b.data[k] != item.second)
                    ++bad;
            if (b.data[b.length - 1] != item.second)
                ++bad;
        }
    });
    for (std::thread& t : threads)
        t.join();
    sender.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_LE(ZVBufPool::idleBytes(), ZVBufPool::MAX_IDLE_BYTES);
}

}  // namespace ZV_UNIT_ID
