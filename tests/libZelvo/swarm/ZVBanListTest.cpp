/*
 * Checks how the ban list counts offences per address, forgets them after a time window and trims
 * itself when it grows too long. The fixture replaces both clocks, so time passes only as a test
 * decides, and hands out fake connections that it owns until the test ends.
 */
#include "ZVBanList.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ZVFakePeerConn.h"

namespace ZV_UNIT_ID {

using zvtest::FakePeerConn;

namespace {

class BanListFixture : public testing::Test {
protected:
    BanListFixture()
    {
        // The interval clock stands still until a test moves it, while the wall clock ticks on
        // each reading, so no two readings are equal.
        bans.setClock([this] { return intervalMs; }, [this] { return wallUs++; });
    }
    FakePeerConn* peer(const std::string& ip)
    {
        conns.emplace_back(new FakePeerConn(nullptr, ip + ":6881"));
        return conns.back().get();
    }
    ZVBanList bans;
    std::vector<std::unique_ptr<FakePeerConn> > conns;
    uint32_t intervalMs = 5000;
    int64_t wallUs = 1000000;
};

TEST_F(BanListFixture, TheFourthOffenceBans)
{
    FakePeerConn* p = peer("10.0.0.1");
    EXPECT_FALSE(bans.ban(p));
    EXPECT_FALSE(bans.ban(p));
    EXPECT_FALSE(bans.ban(p));
    EXPECT_FALSE(bans.isBanned(p));
    EXPECT_TRUE(bans.ban(p));
    EXPECT_TRUE(bans.isBanned(p));
    EXPECT_TRUE(bans.isBanned("10.0.0.1"));
    EXPECT_FALSE(bans.isBanned("10.0.0.2"));
    // The key is the address: the same peer with another port is banned.
    EXPECT_TRUE(bans.isBanned(peer("10.0.0.1")));
}

TEST_F(BanListFixture, OffencesExpireAfterFourHoursAlsoWhenRead)
{
    FakePeerConn* p = peer("10.0.0.1");
    for (int i = 0; i < 4; ++i)
        bans.ban(p);
    ASSERT_TRUE(bans.isBanned(p));
    intervalMs += ZVBanList::WINDOW_MS - 1;
    EXPECT_TRUE(bans.isBanned(p));
    intervalMs += 1;
    EXPECT_FALSE(bans.isBanned(p)) << "the window is evaluated when the list is read";
    EXPECT_FALSE(bans.ban(p));
}

TEST_F(BanListFixture, TrimmingDropsThePeersWhoseLastOffenceIsOldest)
{
    for (int i = 0; i < 500; ++i)
        bans.ban(peer("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    EXPECT_EQ(500u, bans.size());
    bans.ban(peer("10.2.0.0"));
    EXPECT_EQ(501u, bans.size());
    // The first peer offends again, so its entry is now among the newest.
    bans.ban(peer("10.1.0.0"));
    bans.ban(peer("10.2.0.1"));
    EXPECT_EQ(401u, bans.size());
    // A survivor keeps its offences; a trimmed peer starts again from none.
    auto offencesToBan = [&](const std::string& ip) {
        int n = 0;
        while (!bans.ban(peer(ip)))
            ++n;
        // Counts the banning call too: with two earlier offences, one call fails and the next
        // bans, giving 2. Probing re-adds trimmed peers, but only up to 403 entries, too few to
        // trim again.
        return n + 1;
    };
    EXPECT_EQ(2, offencesToBan("10.1.0.0")) << "offended again: among the newest";
    EXPECT_EQ(4, offencesToBan("10.1.0.1")) << "oldest: trimmed";
    EXPECT_EQ(4, offencesToBan("10.1.0.101")) << "the 101st oldest: trimmed";
    EXPECT_EQ(3, offencesToBan("10.1.0.102")) << "kept";
    EXPECT_EQ(3, offencesToBan("10.1.1.243")) << "the newest of the first 500: kept";
}

} // namespace

}  // namespace ZV_UNIT_ID
