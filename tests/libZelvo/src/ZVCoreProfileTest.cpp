// The engine's hooks for the connectivity tests: runs through ZVCore, from a
// thread of the client's, reach their listeners once each, even when the
// engine is deleted while one still measures.
#include "ZVCore.h"

#include <memory>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include "ZVConnectivity.h"
#include "ZVConnectivityTestRunner.h"
#include "ZVConnectivityTestSupport.h"
#include "ZVCoreTestSupport.h"
#include "ZVPeerConnAttempt.h"

namespace ZV_UNIT_ID {

namespace {

// Each report adds one entry to bits, so its size is the number of times onDone was called. The
// events' mutex guards the vector, since reports need not come on the test's own thread.
class CoreProfileRec : public ZVCoreProfileTestListener {
public:
    void onDone(uint32_t, uint32_t, int firewalled, const ZVNetAddr&, const ZVNetAddr&, uint16_t, ZVStuntType,
                ZVNatType, bool, bool, uint16_t, uint32_t, const ZVProfileTestResults& results, const char*) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        bits.push_back(results.bits());
        lastFirewalled = firewalled;
        events.notify();
    }
    size_t count()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return bits.size();
    }
    zvtest::Events events;
    std::vector<unsigned int> bits;
    int lastFirewalled = 0;
};

// Both callbacks write to one list: 1 for an ok result, 0 for a result that is not ok, -1 for a
// failure. Comparing the whole list thus checks the outcome and the number of calls at once.
class CoreRunnerRec : public ZVConnectivityTestRunnerListener {
public:
    void onResult(bool ok) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        heard.push_back(ok ? 1 : 0);
        events.notify();
    }
    void onFailure() override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        heard.push_back(-1);
        events.notify();
    }
    zvtest::Events events;
    std::vector<int> heard;
};

class ZVCoreProfileConcurrencyTest : public ::testing::Test {
protected:
    ZVCoreProfileConcurrencyTest() : port(zvtest::freePort(100u)) {}
    // Deletes the engine before any member goes, while the scratch directory it was given still
    // exists.
    ~ZVCoreProfileConcurrencyTest() override { core.reset(); }
    ZVCore* start()
    {
        core.reset(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(), port, 0,
                                  false, std::vector<char>(), zvtest::loopbackOptions()));
        return core.get();
    }
    zvtest::ScratchDir dir;
    uint16_t port;
    std::unique_ptr<ZVCore> core;
};

} // namespace

TEST_F(ZVCoreProfileConcurrencyTest, BackToBackRunsAndAStopMidRunEachReportOnce)
{
    zvtest::ProfileServer server;
    ASSERT_NE(0, server.port);
    ASSERT_NE(nullptr, start());
    // Slow enough that every run is still measuring when the next comes.
    core->setProfileUrls(server.url("/down?bytes=2000000&rate=100000"), "", "", "", "", "");
    std::vector<boost::shared_ptr<CoreProfileRec>> recs;
    for (int i = 0; i < 3; ++i)
        recs.push_back(boost::shared_ptr<CoreProfileRec>(new CoreProfileRec()));
    boost::thread runner([&] {
        core->runProfileTests(0, recs[0]);
        core->runProfileTests(0, recs[1]);
    });
    // Both calls have returned after this, so runs 0 and 1 were asked for in that order and run 2
    // cannot overtake them.
    runner.join();
    ASSERT_TRUE(recs[0]->events.waitUntil([&] { return !recs[0]->bits.empty(); }, 10000));
    ASSERT_FALSE(server.waitFor("REQ /down").empty());
    core->runProfileTests(0, recs[2]);
    // Deletes the engine right after the third run is asked for. The recorders are still held by
    // recs, so their counts can be read afterwards.
    core.reset();
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(1u, recs[i]->count()) << i;
        // EXPECT_EQ does not stop the test, so this keeps bits[0] from reading an empty vector
        // when no report came.
        if (recs[i]->count() == 1) {
            EXPECT_EQ(0u, recs[i]->bits[0]) << i;
        }
    }
}

TEST_F(ZVCoreProfileConcurrencyTest, ReachabilityCheckSetsTheLowPortSwitch)
{
    zvtest::ProfileServer server;
    ASSERT_NE(0, server.port);
    ASSERT_NE(nullptr, start());
    // The switch is reached through free functions, not through the engine. Starting from true
    // gives the last check its meaning, since a false left from before would pass without the run
    // changing anything.
    ZVPeerConnAttempt_setTryLowPorts(true);
    boost::shared_ptr<CoreRunnerRec> rec(new CoreRunnerRec());
    core->runConnectivityTest(server.url("/status/404").c_str(), server.url("/ok").c_str(), rec);
    ASSERT_TRUE(rec->events.waitUntil([&] { return !rec->heard.empty(); }, 30000));
    EXPECT_EQ(std::vector<int>{1}, rec->heard);
    // Reachable: no more low-port tries.
    EXPECT_FALSE(ZVPeerConnAttempt_getTryLowPorts());
}

}  // namespace ZV_UNIT_ID
