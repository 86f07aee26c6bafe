// A .torrent fetched at once from a python3-libtorrent seed held to 1 MB/s
// and from nginx as the transfer's source URL: the HTTP sources fill what
// the swarm leaves of the target rate.

#include <chrono>

#include "ZVDownloadTestSupport.h"
#include "ZVPeerType.h"
#include "ZVPeerTypeMap.h"

namespace ZV_UNIT_ID {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZV_MIXED_CLANG_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ZV_MIXED_CLANG_SANITIZED)
// An instrumented engine cannot keep a rate: the share is checked, not its pace.
const bool MIXED_RATES_CHECKED = false;
#else
const bool MIXED_RATES_CHECKED = true;
#endif

namespace {

typedef zvtest::DownloadFixture ZVHttpMixedSourcesConcurrencyTest;

const size_t MIXED_SIZE = 32 * 1024 * 1024;
const unsigned int MIXED_SEED_RATE = 1000000;
const unsigned int MIXED_TARGET_RATE = 4000000;

}  // namespace

TEST_F(ZVHttpMixedSourcesConcurrencyTest, LibtorrentSeedAndNginxShareTheTargetRate)
{
    makeTorrent(MIXED_SIZE, 262144);
    const uint16_t seedPort =
        startSeed({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                   (dir / "t.torrent").string(), (dir / "seed").string(), "--upload-limit",
                   std::to_string(MIXED_SEED_RATE)});
    ASSERT_NE(0, seedPort) << "python3-libtorrent must be installed";
    zvtest::NginxServer nginx;
    ASSERT_TRUE(nginx.start()) << "nginx must be installed";
    nginx.addFile("payload.bin", content);
    startEngine();
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    core->setTargetRates(id, MIXED_TARGET_RATE, MIXED_TARGET_RATE);
    const std::string url = nginx.url("/payload.bin");
    // The manager's own check period: sources other than the first leave
    // after each answer and come back at the next check, so a shorter one
    // would add their churn to the steered rate.
    t->getNetCore()->schedBlock([t, url] { t->setSourceUrl(url); }, false);
    announce({"127.0.0.1:" + std::to_string(seedPort)});

    // Rates over the time the HTTP sources ran: from their first byte to
    // the last piece.
    const auto httpBytes = [this] { return static_cast<double>(core->getRawStats(id).getVal(ZVPeerType::peerHttp)); };
    const auto swarmBytes = [this] {
        const ZVPeerTypeMap stats = core->getRawStats(id);
        return static_cast<double>(stats.total() - stats.getVal(ZVPeerType::peerHttp));
    };
    ASSERT_TRUE(zvtest::waitUntil([&] { return httpBytes() > 0; }, 30000)) << "no HTTP source started";
    const auto start = std::chrono::steady_clock::now();
    const double swarmBefore = swarmBytes();
    const double httpBefore = httpBytes();
    ASSERT_TRUE(waitComplete(120000)) << "have " << amountHave() << " of " << content.size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expectSameBytes();

    const double http = httpBytes();
    const double swarm = swarmBytes();
    EXPECT_GT(http, 0.1 * MIXED_SIZE);
    EXPECT_GT(swarm, 0.1 * MIXED_SIZE) << "the seed gave too little";
    // The sources steer toward a tenth over the target less 95 % of what
    // the swarm delivers.
    const double swarmRate = (swarm - swarmBefore) / seconds;
    const double steered = 1.1 * MIXED_TARGET_RATE - 0.95 * swarmRate;
    const double httpRate = (http - httpBefore) / seconds;
    const std::string figures = "HTTP " + std::to_string(httpRate) + " B/s (" +
                                std::to_string(100 * httpRate / steered) + " % of the steered rate), swarm " +
                                std::to_string(swarmRate) + " B/s, " + std::to_string(seconds) + " s";
    if (MIXED_RATES_CHECKED) {
        EXPECT_GE(httpRate, 0.5 * steered) << figures;
        EXPECT_LE(httpRate, 1.3 * steered) << figures;
    }
    std::cout << figures << "\n";
}

}  // namespace ZV_UNIT_ID
