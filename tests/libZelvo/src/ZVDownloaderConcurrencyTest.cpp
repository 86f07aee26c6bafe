#include "ZVDownloader.h"

#include "ZVDownloadTestSupport.h"

namespace {

typedef zvtest::DownloadFixture ZVDownloaderConcurrencyTest;

}  // namespace

// The engine dials a libtorrent seed it is told of and fetches an ordinary
// .torrent of several pieces, the last one short, byte for byte.
TEST_F(ZVDownloaderConcurrencyTest, DownloadsFromLibtorrentSeed)
{
    makeTorrent(4 * 1024 * 1024 - 1000, 262144);
    const uint16_t seedPort = startSeed({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                                         (dir / "t.torrent").string(), (dir / "seed").string()});
    ASSERT_NE(0, seedPort) << "python3-libtorrent must be installed";
    startEngine();
    announce({"127.0.0.1:" + std::to_string(seedPort)});
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
}

// Three seeds holding disjoint thirds: every one serves, and no byte is
// fetched twice (no piece is on two peers, so not even endgame duplicates).
TEST_F(ZVDownloaderConcurrencyTest, RarestFirstDrawsFromDisjointSeeds)
{
    makeTorrent(3 * 1024 * 1024, 65536);
    std::vector<std::string> peers;
    for (int k = 0; k < 3; ++k) {
        const uint16_t p = startFixtureSeed("s" + std::to_string(k) + ".json", {"--pieces", "3:" + std::to_string(k)});
        ASSERT_NE(0, p);
        peers.push_back("127.0.0.1:" + std::to_string(p));
    }
    startEngine();
    announce(peers);
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
    long long served = 0;
    for (int k = 0; k < 3; ++k) {
        const long long b = zvtest::seedStat(dir / ("s" + std::to_string(k) + ".json"), "bytes");
        EXPECT_GT(b, 0) << "seed " << k;
        served += b;
    }
    EXPECT_LE(served, static_cast<long long>(content.size() * 1.01));
}

// A seed that corrupts the first block of every third piece: each bad piece
// fails its check and is fetched again; after its fourth bad piece the
// seed's address is banned and its link closed, and the honest seed
// finishes the download.
TEST_F(ZVDownloaderConcurrencyTest, CorruptingSeedIsBannedAfterFourBadPieces)
{
    makeTorrent(4 * 1024 * 1024, 65536);
    const uint16_t bad = startFixtureSeed("bad.json", {"--bind", "127.0.0.2", "--corrupt", "3:0"});
    ASSERT_NE(0, bad);
    startEngine();
    announce({"127.0.0.2:" + std::to_string(bad)});
    ASSERT_TRUE(zvtest::waitUntil([&] { return zvtest::seedStat(dir / "bad.json", "closed") >= 1; }, 60000))
        << "the corrupting seed was never dropped";
    EXPECT_GE(zvtest::seedStat(dir / "bad.json", "corrupted"), 4);
    const long long servedByBad = zvtest::seedStat(dir / "bad.json", "blocks");
    const uint16_t good = startFixtureSeed("good.json", {});
    ASSERT_NE(0, good);
    announce({"127.0.0.1:" + std::to_string(good)});
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
    EXPECT_EQ(servedByBad, zvtest::seedStat(dir / "bad.json", "blocks")) << "a banned address gets no request";
}

// A seed that chokes in the middle of a full pipeline and answers nothing
// more: its outstanding requests go back to the pool and another seed
// serves them.
TEST_F(ZVDownloaderConcurrencyTest, ChokedMidPipelineRequestsMoveElsewhere)
{
    makeTorrent(2 * 1024 * 1024, 65536);
    const uint16_t choker = startFixtureSeed("choker.json", {"--choke-after", "20"});
    ASSERT_NE(0, choker);
    startEngine();
    announce({"127.0.0.1:" + std::to_string(choker)});
    ASSERT_TRUE(zvtest::waitUntil([&] { return zvtest::seedStat(dir / "choker.json", "choked") >= 1; }, 60000));
    const uint16_t other = startFixtureSeed("other.json", {});
    ASSERT_NE(0, other);
    announce({"127.0.0.1:" + std::to_string(other)});
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
    EXPECT_EQ(20, zvtest::seedStat(dir / "choker.json", "blocks"));
}
