#include "ZVConnectivityPublisher.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/thread/thread.hpp>

namespace ZV_UNIT_ID {

// The tester publishes while announces read on another thread: every value a
// reader gets must be one whole published snapshot, never a mix of two.
TEST(ZVConnectivityPublisherConcurrencyTest, ReadersSeeWholeSnapshots)
{
    ZVConnectivityPublisher pub;
    EXPECT_FALSE(pub.current());
    const unsigned ROUNDS = 20000;
    std::atomic<bool> done(false);
    boost::thread writer([&] {
        for (unsigned i = 1; i <= ROUNDS; ++i)
            pub.publish(ZVConnectivitySnapshot(i % 2 ? ZV_NAT_OPEN : ZV_NAT_BLOCKED, i % 2 == 1,
                                               boost::asio::ip::address_v4(i), static_cast<uint16_t>(i)));
        done = true;
    });
    unsigned mixed = 0, seen = 0;
    while (!done || seen == 0) {
        const boost::shared_ptr<const ZVConnectivitySnapshot> s = pub.current();
        if (!s)
            continue;
        ++seen;
        const unsigned i = s->mappedAddress.to_uint();
        if (s->mappedPort != static_cast<uint16_t>(i) || s->accessible != (i % 2 == 1) ||
            s->natType != (i % 2 ? ZV_NAT_OPEN : ZV_NAT_BLOCKED))
            ++mixed;
    }
    writer.join();
    EXPECT_EQ(0u, mixed);
    ASSERT_TRUE(pub.current());
    EXPECT_EQ(ROUNDS, pub.current()->mappedAddress.to_uint());
}

}  // namespace ZV_UNIT_ID
