#include "ZVStunTester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZVConnectivityTestSupport.h"
#include "ZVSockTestUtil.h"
#include "ZVStunTesterListener.h"

namespace ZV_UNIT_ID {

namespace {

class NoListener : public ZVStunTesterListener {
public:
    void onResult(ZVNatType, bool, bool, uint16_t, uint32_t) override {}
};

}  // namespace

// The status document asks for the verdict from the engine's core thread
// while the tester's own thread runs the tests and records it.
TEST(ZVStunTesterConcurrencyTest, VerdictIsReadFromAnotherThreadDuringARun)
{
    zvtest::Stund stund;
    ASSERT_NE(0, stund.port) << "stund did not start";
    zvtest::CoreHolder holder(false);
    ZVStunTester* tester = nullptr;
    holder.run([&] {
        tester = new ZVStunTester(*holder.core, zvtest::freeUdpAndTcpPort());
        tester->setTimings(100, 60000);
        ASSERT_EQ(ZV_OK, tester->init(stund.entry().c_str(), boost::shared_ptr<NoListener>(new NoListener())));
    });
    ASSERT_NE(nullptr, tester);
    std::atomic<bool> stop(false);
    std::vector<ZVNatType> seen;
    std::thread reader([&] {
        // Reads once more after the stop is seen: a reader that stalled on a
        // loaded machine would otherwise end without the final verdict.
        for (bool last = false; !last;) {
            last = stop;
            const ZVNatType t = tester->natType();
            if (seen.empty() || seen.back() != t)
                seen.push_back(t);
        }
    });
    holder.run([&] {
        tester->InitStunTests();
        tester->RunStunTests();
    });
    // Loopback has no NAT: stund sees our own address.
    const bool done = zvtest::pollUntil([&] {
        ZVNatType t = ZV_NAT_NOT_TESTED;
        holder.run([&] { t = tester->natType(); });
        return t == ZV_NAT_OPEN;
    }, 15000);
    stop = true;
    reader.join();
    holder.run([&] { delete tester; });
    ASSERT_TRUE(done);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(ZV_NAT_NOT_TESTED, seen.front());
    EXPECT_EQ(ZV_NAT_OPEN, seen.back());
}

}  // namespace ZV_UNIT_ID
