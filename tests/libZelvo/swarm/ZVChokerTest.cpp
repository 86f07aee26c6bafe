#include "ZVChoker.h"

#include <memory>
#include <vector>

#include <boost/scoped_ptr.hpp>
#include <gtest/gtest.h>

#include "ZVFakePeerConn.h"
#include "ZVNetCore.h"

namespace ZV_UNIT_ID {

using zvtest::FakePeerConn;

namespace {

// The choker runs on a real net core; every step of a test runs there too,
// and rounds are driven by hand (the round timer is stretched out of reach).
class ChokerFixture : public testing::Test {
protected:
    ChokerFixture() : core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()))
    {
        run([&] {
            choker.reset(new ZVChoker(*core, [this] { return amountLeft; }));
            choker->setRoundInterval(3600 * 1000);
            choker->setClock([this] { return nowMs; });
        });
    }
    ~ChokerFixture() override
    {
        run([&] { choker.reset(); });
    }
    template <typename F>
    void run(F f)
    {
        ASSERT_EQ(ZV_OK, core->schedBlock(f, true));
    }
    FakePeerConn* addPeer(bool interested, unsigned int downloadRate = 0, unsigned int uploadRate = 0)
    {
        peers.emplace_back(new FakePeerConn());
        FakePeerConn* p = peers.back().get();
        p->m_interested = interested;
        p->m_downloadRate = downloadRate;
        p->m_uploadRate = uploadRate;
        run([&] { choker->onConnectionMade(p); });
        return p;
    }
    void round()
    {
        run([&] { choker->periodicUnchoke(); });
    }
    // The clock moves on to `ms` and the idle check runs.
    void checkIdleAt(int64_t ms)
    {
        nowMs = ms;
        run([&] { choker->checkIdle(); });
    }
    void request(FakePeerConn* p)
    {
        run([&] { choker->onRequest(p); });
    }
    std::vector<FakePeerConn*> unchokedPeers()
    {
        std::vector<FakePeerConn*> v;
        for (auto& p : peers)
            if (isUnchoked(p.get()))
                v.push_back(p.get());
        return v;
    }
    size_t unchokedCount()
    {
        size_t n = 0;
        run([&] { n = choker->getUnchoked().size(); });
        return n;
    }
    bool isUnchoked(FakePeerConn* p)
    {
        bool u = false;
        run([&] { u = choker->getUnchoked().count(p) > 0; });
        return u;
    }

    boost::scoped_ptr<ZVNetCore> core;
    std::unique_ptr<ZVChoker> choker;
    std::vector<std::unique_ptr<FakePeerConn> > peers;
    uint64_t amountLeft = 1000;
    int64_t nowMs = 1000000;
};

TEST(ZVChokerSlotsTest, RegularSlotsFollowTheUploadCap)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    const struct {
        unsigned int cap, slots;
    } cases[] = {{0, 7},     {9215, 2},  {9216, 3},   {15359, 3},       {15360, 4},
                 {43007, 4}, {43008, 5}, {100000, 7}, {10000000, 7}, {60000, 5}, {70000, 6}};
    for (const auto& c : cases) {
        ZVChoker choker(*core, [] { return uint64_t(0); });
        choker.setMaxUploadRate(c.cap);
        EXPECT_EQ(c.slots, choker.getRegularSlots()) << "cap " << c.cap;
        EXPECT_EQ(1u, choker.getRotatingSlots());
    }
}

TEST_F(ChokerFixture, InterestedPeersAreUnchokedWhileSlotsAreFree)
{
    for (int i = 0; i < 10; ++i)
        addPeer(true);
    EXPECT_EQ(8u, unchokedCount());
    unsigned int unchokes = 0;
    for (auto& p : peers)
        unchokes += p->m_unchokesSent;
    EXPECT_EQ(8u, unchokes);

    FakePeerConn* idle = addPeer(false);
    EXPECT_FALSE(isUnchoked(idle));
    EXPECT_EQ(0u, idle->m_unchokesSent);
}

// A seed unchokes a new peer as it connects while a slot is free, before
// its "interested"; a downloading transfer, choke-all and a connection that
// excludes itself keep it choked until then.
TEST_F(ChokerFixture, ASeedUnchokesANewPeerAtOnceWhileASlotIsFree)
{
    const struct {
        const char* name;
        uint64_t left;
        bool chokeAll, excluded, unchoked;
    } cases[] = {
        {"seeding", 0, false, false, true},
        {"downloading", 1000, false, false, false},
        {"choke-all", 0, true, false, false},
        {"excluded", 0, false, true, false},
    };
    for (const auto& c : cases) {
        amountLeft = c.left;
        run([&] { choker->setChokeAll(c.chokeAll); });
        peers.emplace_back(new FakePeerConn());
        FakePeerConn* p = peers.back().get();
        p->m_excluded = c.excluded;
        run([&] { choker->onConnectionMade(p); });
        EXPECT_EQ(c.unchoked, isUnchoked(p)) << c.name;
        EXPECT_EQ(c.unchoked ? 1u : 0u, p->m_unchokesSent) << c.name;
        run([&] {
            choker->onConnectionLost(p, false);
            choker->setChokeAll(false);
        });
    }
}

// Peers unchoked that way hold their slots only until an interested peer
// needs one: each interested newcomer takes the slot of one that still wants
// nothing, never that of one that became interested.
TEST_F(ChokerFixture, PeersUnchokedOnConnectingGiveWayToInterestedOnes)
{
    amountLeft = 0;
    for (int i = 0; i < 8; ++i)
        addPeer(false);
    ASSERT_EQ(8u, unchokedCount());
    peers[0]->m_interested = true;
    run([&] { choker->onInterested(peers[0].get()); });
    for (int i = 0; i < 7; ++i) {
        FakePeerConn* p = addPeer(true);
        EXPECT_TRUE(isUnchoked(p)) << i;
        EXPECT_EQ(8u, unchokedCount());
    }
    EXPECT_TRUE(isUnchoked(peers[0].get()));
    EXPECT_EQ(0u, peers[0]->m_chokesSent);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(1u, peers[i]->m_chokesSent) << i;
    // Every slot now holds an interested peer: a newcomer waits.
    FakePeerConn* late = addPeer(true);
    EXPECT_FALSE(isUnchoked(late));
    FakePeerConn* uninterested = addPeer(false);
    EXPECT_FALSE(isUnchoked(uninterested));
}

TEST_F(ChokerFixture, ChokeAllKeepsEveryoneChoked)
{
    FakePeerConn* a = addPeer(true);
    run([&] { choker->setChokeAll(true); });
    EXPECT_EQ(0u, unchokedCount());
    EXPECT_EQ(1u, a->m_chokesSent);
    FakePeerConn* b = addPeer(true);
    round();
    EXPECT_EQ(0u, unchokedCount());
    EXPECT_TRUE(choker->allChoked());

    // From another thread the call posts itself to the core.
    choker->setChokeAll(false);
    run([] {});
    EXPECT_EQ(2u, unchokedCount());
    EXPECT_TRUE(isUnchoked(a));
    EXPECT_TRUE(isUnchoked(b));
}

TEST_F(ChokerFixture, NotInterestedFreesTheSlotForAWaitingPeer)
{
    for (int i = 0; i < 8; ++i)
        addPeer(true);
    FakePeerConn* waiting = addPeer(true);
    ASSERT_FALSE(isUnchoked(waiting));
    FakePeerConn* leaving = nullptr;
    for (auto& p : peers)
        if (isUnchoked(p.get()))
            leaving = p.get();
    leaving->m_interested = false;
    run([&] { choker->onNotInterested(leaving); });
    EXPECT_TRUE(isUnchoked(waiting));
    EXPECT_FALSE(isUnchoked(leaving));
    EXPECT_EQ(8u, unchokedCount());
}

TEST_F(ChokerFixture, LostPeersLeaveAndUnknownOnesChangeNothing)
{
    for (int i = 0; i < 9; ++i)
        addPeer(true);
    FakePeerConn* gone = nullptr;
    FakePeerConn* waiting = nullptr;
    for (auto& p : peers)
        (isUnchoked(p.get()) ? gone : waiting) = p.get();
    run([&] { choker->onConnectionLost(gone, true); });
    EXPECT_EQ(7u, unchokedCount()) << "noRefill leaves the slot empty";
    run([&] { choker->onConnectionLost(waiting, false); });
    EXPECT_EQ(7u, unchokedCount());
    FakePeerConn stranger;
    run([&] { choker->onConnectionLost(&stranger, false); });
    size_t choked = 1;
    run([&] { choked = choker->getChoked().size(); });
    EXPECT_EQ(0u, choked);
}

// A peer unchoked in round r may lose its slot first in round r + 4; each
// round then swaps the slowest old peer for one that waited.
TEST_F(ChokerFixture, EachRoundRotatesTheSlowestOldPeer)
{
    for (unsigned int i = 0; i < 8; ++i)
        addPeer(true, 1000 * (i + 1), 0);
    FakePeerConn* waiting = addPeer(true, 50, 0);
    ASSERT_EQ(8u, unchokedCount());
    FakePeerConn* slowest = peers[0].get();

    for (int r = 0; r < 4; ++r)
        round();   // rounds 0..3: nobody is old enough
    EXPECT_FALSE(isUnchoked(waiting));
    EXPECT_EQ(4u, choker->getRound());
    round();       // round 4
    EXPECT_TRUE(isUnchoked(waiting));
    EXPECT_FALSE(isUnchoked(slowest));
    EXPECT_EQ(1u, slowest->m_chokesSent);
    EXPECT_EQ(8u, unchokedCount());

    // The peer choked in this round did not get its slot straight back, and
    // the next round takes the next slowest old peer.
    round();
    EXPECT_TRUE(isUnchoked(slowest));
    EXPECT_FALSE(isUnchoked(peers[1].get()));
}

TEST_F(ChokerFixture, SeedingRotatesBySlowestUpload)
{
    amountLeft = 0;
    for (unsigned int i = 0; i < 8; ++i)
        addPeer(true, 100000, 8000 - 1000 * i);
    addPeer(true);
    for (int r = 0; r < 5; ++r)
        round();
    EXPECT_FALSE(isUnchoked(peers[7].get())) << "lowest upload rate goes";
    EXPECT_TRUE(isUnchoked(peers[0].get()));
}

TEST_F(ChokerFixture, NoRoundChokesWhenNobodyWaits)
{
    for (int i = 0; i < 8; ++i)
        addPeer(true);
    addPeer(false);
    for (int r = 0; r < 10; ++r)
        round();
    for (auto& p : peers)
        EXPECT_EQ(0u, p->m_chokesSent);
    EXPECT_EQ(8u, unchokedCount());
}

// Peers that say "interested" and never request hold every slot until the
// idle check: five seconds after its unchoke such a peer gives its slot to
// a peer that waits, one that asks keeps its own, and once only idle peers
// wait nobody is choked for them.
TEST_F(ChokerFixture, IdlePeersGiveTheirSlotsToWaitingOnes)
{
    for (int i = 0; i < 8; ++i)
        addPeer(true);
    const int64_t start = nowMs;
    std::vector<FakePeerConn*> squatters = unchokedPeers();
    ASSERT_EQ(8u, squatters.size());
    FakePeerConn* asker = squatters[0];
    FakePeerConn* leecher = addPeer(true);
    FakePeerConn* second = addPeer(true);

    checkIdleAt(start + 2000);
    request(asker);
    checkIdleAt(start + ZVChoker::IDLE_UNCHOKE_MS - 1);
    EXPECT_EQ(0u, leecher->m_unchokesSent) << "nobody is idle before five seconds";

    checkIdleAt(start + ZVChoker::IDLE_UNCHOKE_MS);
    EXPECT_TRUE(isUnchoked(leecher));
    EXPECT_TRUE(isUnchoked(second));
    EXPECT_TRUE(isUnchoked(asker)) << "a peer that asked within five seconds keeps its slot";
    EXPECT_EQ(8u, unchokedCount());
    int idle = 0;
    for (FakePeerConn* p : squatters)
        idle += choker->isIdle(p) ? 1 : 0;
    EXPECT_EQ(2, idle) << "one slot for each waiting peer";

    // The two newcomers ask; the squatters that remain wait with the two
    // idle ones, which are no reason to choke anybody.
    request(leecher);
    request(second);
    checkIdleAt(start + 3 * ZVChoker::IDLE_UNCHOKE_MS);
    EXPECT_TRUE(isUnchoked(asker) || choker->isIdle(asker));
    EXPECT_TRUE(isUnchoked(leecher)) << "idle at most since its last request, and nobody better waits";
    for (FakePeerConn* p : squatters)
        EXPECT_LE(p->m_chokesSent, 1u);
    EXPECT_EQ(8u, unchokedCount());
}

// A fill takes a peer that requested before over an untried one, and an
// untried one over an idle one; the round's rotating slot fills the same way.
TEST_F(ChokerFixture, FillsPreferPeersThatRequest)
{
    amountLeft = 0;
    for (int i = 0; i < 8; ++i)
        addPeer(true);
    std::vector<FakePeerConn*> first = unchokedPeers();
    FakePeerConn* trader = first[0];
    request(trader);
    FakePeerConn* untried = addPeer(true);
    // The trader loses its slot (not interested for a moment) and, once
    // interested again, waits beside the untried peer.
    trader->m_interested = false;
    run([&] { choker->onNotInterested(trader); });
    ASSERT_TRUE(isUnchoked(untried));
    trader->m_interested = true;
    run([&] { choker->onInterested(trader); });
    ASSERT_FALSE(isUnchoked(trader));
    FakePeerConn* untried2 = addPeer(true);

    FakePeerConn* leaving = first[1];
    run([&] { choker->onConnectionLost(leaving, false); });
    EXPECT_TRUE(isUnchoked(trader)) << "the peer that requested goes first";
    EXPECT_FALSE(isUnchoked(untried2));

    // A squatter idle for five seconds gives its slot to untried2; a peer
    // that turns interested then takes the next idle one's at once.
    checkIdleAt(nowMs + ZVChoker::IDLE_UNCHOKE_MS);
    EXPECT_TRUE(isUnchoked(untried2));
    FakePeerConn* newcomer = addPeer(true);
    EXPECT_TRUE(isUnchoked(newcomer)) << "an idle peer gives its slot as soon as somebody asks";
}

// The round's rotating slot goes to a waiting peer not found idle before
// one that was.
TEST_F(ChokerFixture, TheRotatingSlotSkipsIdlePeers)
{
    amountLeft = 0;
    const int64_t start = nowMs;
    for (int i = 0; i < 8; ++i)
        addPeer(true);
    std::vector<FakePeerConn*> first = unchokedPeers();
    FakePeerConn* squatter = first[7];
    nowMs = start + ZVChoker::IDLE_UNCHOKE_MS - 1000;
    for (int i = 0; i < 7; ++i)
        request(first[i]);
    nowMs = start + ZVChoker::IDLE_UNCHOKE_MS;
    FakePeerConn* u1 = addPeer(true);
    ASSERT_TRUE(isUnchoked(u1));
    ASSERT_TRUE(choker->isIdle(squatter));
    request(u1);
    FakePeerConn* u2 = addPeer(true);
    ASSERT_FALSE(isUnchoked(u2)) << "nobody unchoked is idle yet";
    for (int r = 0; r < 5; ++r)
        round();
    EXPECT_TRUE(isUnchoked(u2));
    EXPECT_FALSE(isUnchoked(squatter));
}

TEST_F(ChokerFixture, WakeUpStartsTimedRounds)
{
    run([&] {
        choker->setRoundInterval(1);
        choker->wakeUp();
        choker->wakeUp();
    });
    const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(30);
    unsigned int r = 0;
    while (r < 5 && boost::get_system_time() < until)
        run([&] { r = choker->getRound(); });
    EXPECT_GE(r, 5u);
}

} // namespace

}  // namespace ZV_UNIT_ID
