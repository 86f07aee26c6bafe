// No peer-to-peer on a downloading transfer: the swarm links go and the
// download goes on from the HTTP source alone; turned off again, the
// candidates are dialled. A fill starts the HTTP source before any dial.

#include "ZVDownloadTestSupport.h"
#include "ZVPeerType.h"
#include "ZVPeerTypeMap.h"
#include "ZVSockTestUtil.h"

namespace ZV_UNIT_ID {

namespace {

typedef zvtest::DownloadFixture ZVConnManNoP2PConcurrencyTest;

// Slow enough that the download is still under way when the test ends.
const unsigned int NO_P2P_TARGET_RATE = 300000;

}  // namespace

TEST_F(ZVConnManNoP2PConcurrencyTest, NoP2PDropsTheSwarmAndGoesOnFromTheSource)
{
    makeTorrent(8 * 1024 * 1024, 262144);
    // One block, then silence: the link stays up and the swarm gives nothing.
    const uint16_t seedPort = startFixtureSeed("seed.json", {"--stall-after", "1"});
    ASSERT_NE(0, seedPort);
    zvtest::NginxServer nginx;
    ASSERT_TRUE(nginx.start()) << "nginx must be installed";
    nginx.addFile("payload.bin", content);
    startEngine();
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    ZVConnMan* cm = t->getConnMan();
    ASSERT_NE(nullptr, cm);
    core->setTargetRates(id, NO_P2P_TARGET_RATE, NO_P2P_TARGET_RATE);
    // Only fills start HTTP sources in this test, never the periodic check.
    t->getNetCore()->schedBlock([cm] { cm->setHttpCheckPeriod(3600000); }, false);
    const auto onCore = [t](const boost::function<void()>& f) { t->getNetCore()->schedBlock(f, false); };
    const auto established = [&] {
        std::size_t n = 0;
        onCore([&] { n = cm->establishedConnCount() + cm->pendingConnCount(); });
        return n;
    };
    const boost::filesystem::path stats = dir / "seed.json";

    announce({"127.0.0.1:" + std::to_string(seedPort)});
    ASSERT_TRUE(zvtest::pollUntil([&] { return zvtest::seedStat(stats, "blocks") >= 1; }, 20000));
    ASSERT_EQ(1u, established());

    const std::string url = nginx.url("/payload.bin");
    onCore([t, url] { t->setSourceUrl(url); });
    core->setNoP2P(id, true);
    ASSERT_TRUE(zvtest::pollUntil([&] { return zvtest::seedStat(stats, "closed") >= 1; }, 20000))
        << "the swarm link stayed";
    EXPECT_EQ(0u, established());

    // A fill in no-P2P mode starts the source at once.
    int http = 0;
    onCore([&] {
        cm->fillConnections();
        http = cm->httpConnCount();
    });
    EXPECT_EQ(1, http);
    const auto httpBytes = [this] { return core->getRawStats(id).getVal(ZVPeerType::peerHttp); };
    ASSERT_TRUE(zvtest::pollUntil([&] { return httpBytes() > 262144; }, 30000)) << "the source gave nothing";
    EXPECT_EQ(1, zvtest::seedStat(stats, "links")) << "dialled while in no-P2P mode";

    core->setNoP2P(id, false);
    ASSERT_TRUE(zvtest::pollUntil([&] { return zvtest::seedStat(stats, "links") >= 2; }, 20000))
        << "not dialled again";
}

}  // namespace ZV_UNIT_ID
