/*
 * Checks how one peer candidate is dialled and how candidates are kept. The ladder helper walks a
 * single attempt through its steps and lists what each would dial, without opening a connection.
 * The candidate tests run on a clock they set themselves, so waits of many minutes pass at once
 * and announcement times are exact. The table tests feed addresses to a manager built with no
 * core, then read back which entries it kept or would pass on. Dial settings and the clock are
 * shared by the whole process, so small scope guards set them and undo them when a test ends.
 */
#include "ZVPeerConnAttempt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVConnMan.h"
#include "ZVPeerInfo.h"
#include "ZVTimeSeries.h"

namespace ZV_UNIT_ID {

namespace {

// One dial per line: "port protocol [proxy]".
std::vector<std::string> ladder(ZVProtocolType kind, bool isZelvo, bool proxied, bool handshakeRefused)
{
    std::vector<std::string> steps;
    ZVPeerConnAttempt a = ZVPeerConnAttempt();
    bool more = ZVPeerConnAttempt_reset(&a, ZVNetAddr("10.0.0.5:6881"), kind, isZelvo, proxied);
    // The cap of 20 ends the walk should increment keep returning true, so a ladder without an end
    // shows up as a wrong list and not as a hang.
    while (more && steps.size() < 20) {
        // Read before the increment, so the step set up by the reset is listed too. Pseudo-TCP
        // steps end in " udp".
        steps.push_back(std::to_string(a.address.port) + " " + ZVPeerConnAttempt_getProtocolStr(&a) +
                        (a.viaProxy ? " proxy" : "") + (a.transport == PROTOCOL_TYPE_PSEUDOTCP ? " udp" : ""));
        EXPECT_EQ("10.0.0.5:6881", ZVPeerConnAttempt_candidateKey(&a)) << "every step keeps the candidate's key";
        // The same handshakeRefused answer is given after every step, so a ladder shows either all
        // handshakes refused or none.
        more = ZVPeerConnAttempt_increment(&a, proxied, handshakeRefused);
    }
    return steps;
}

typedef std::vector<std::string> Steps;

// The setting belongs to no single attempt, so the destructor turns it off even when an
// expectation fails. It sets false and not the earlier value, so guards must not be nested.
struct LowPorts {
    explicit LowPorts(bool on) { ZVPeerConnAttempt_setTryLowPorts(on); }
    ~LowPorts() { ZVPeerConnAttempt_setTryLowPorts(false); }
};

// Time in microseconds. The clock hook is a plain function pointer that can't carry state, hence a
// variable at namespace scope. It keeps its value between tests, so each one sets it before
// relying on it.
int64_t g_now = 0;
int64_t testNow()
{
    return g_now;
}

struct Clock {
    Clock() { ZVPeerInfo::setClock(&testNow); }
    ~Clock() { ZVPeerInfo::setClock(nullptr); }
};

}  // namespace

TEST(ZVPeerConnAttemptTest, Ladders)
{
    EXPECT_EQ(Steps({"6881 Zelvo protocol"}), ladder(PROTOCOL_TYPE_TCP, true, false, false));
    EXPECT_EQ(Steps({"6881 Zelvo protocol", "6881 BitTorrent protocol"}), ladder(PROTOCOL_TYPE_TCP, true, false, true))
        << "a refused handshake is tried once more with the other string";
    EXPECT_EQ(Steps({"6881 BitTorrent protocol"}), ladder(PROTOCOL_TYPE_TCP, false, false, true))
        << "a plain peer is never offered our string";
    // The proxy is tried on the candidate's port, then a direct dial, then the proxy again on 563
    // and 443.
    EXPECT_EQ(Steps({"6881 BitTorrent protocol proxy", "6881 BitTorrent protocol", "563 BitTorrent protocol proxy",
                     "443 BitTorrent protocol proxy"}),
              ladder(PROTOCOL_TYPE_TCP, false, true, true))
        << "later steps start with the candidate's own protocol";
    EXPECT_EQ(Steps({"6881 Zelvo protocol proxy", "6881 Zelvo protocol", "563 Zelvo protocol proxy",
                     "443 Zelvo protocol proxy"}),
              ladder(PROTOCOL_TYPE_TCP, true, true, false));
    EXPECT_EQ(Steps({"6881 Zelvo protocol udp"}), ladder(PROTOCOL_TYPE_PSEUDOTCP, true, true, false))
        << "pseudo-TCP dials its own port even behind a proxy";
    // Lives to the end of the test, so just the two ladders below run with low ports on; those
    // above must stay before it.
    LowPorts low(true);
    EXPECT_EQ(Steps({"443 Zelvo protocol", "443 BitTorrent protocol", "6881 Zelvo protocol",
                     "6881 BitTorrent protocol"}),
              ladder(PROTOCOL_TYPE_TCP, true, false, true));
    EXPECT_EQ(Steps({"6881 BitTorrent protocol"}), ladder(PROTOCOL_TYPE_TCP, false, false, true))
        << "only our own peers are tried on 443 first";
}

TEST(ZVPeerConnAttemptTest, MatchProtocol)
{
    ZVPeerConnAttempt a = ZVPeerConnAttempt();
    ZVPeerConnAttempt_reset(&a, ZVNetAddr("10.0.0.5:6881"), PROTOCOL_TYPE_TCP, true, false);
    EXPECT_FALSE(ZVPeerConnAttempt_matchProtocol(&a, "Bit", 3));
    // Four characters are enough to decide, and a match also switches the string the attempt
    // reports.
    EXPECT_TRUE(ZVPeerConnAttempt_matchProtocol(&a, "BitT", 4));
    EXPECT_STREQ("BitTorrent protocol", ZVPeerConnAttempt_getProtocolStr(&a));
    EXPECT_TRUE(ZVPeerConnAttempt_matchProtocol(&a, "Zelvo protocol", 14));
    EXPECT_STREQ("Zelvo protocol", ZVPeerConnAttempt_getProtocolStr(&a));
    // The full string has 19 characters, so a 20-character input is refused although it begins
    // correctly.
    EXPECT_FALSE(ZVPeerConnAttempt_matchProtocol(&a, "BitTorrent protocolX", 20));
    EXPECT_FALSE(ZVPeerConnAttempt_matchProtocol(&a, "Gnutella", 8));
}

TEST(ZVPeerInfoTest, RetriesSpreadOutWithFailures)
{
    Clock clock;
    g_now = 1000000000;
    ZVPeerInfo info("10.0.0.5:6881", PROTOCOL_TYPE_TCP, false, 1);
    EXPECT_TRUE(info.worthTrying()) << "a new candidate at once";
    // Set by hand because nothing is dialled here; the retry wait counts from this time.
    info.m_lastAttempt = g_now;
    info.connectFailed();
    EXPECT_FALSE(info.worthTrying());
    g_now += 2000000;
    EXPECT_TRUE(info.worthTrying()) << "2 s after one failure";
    // Nine more failures make ten in a row, past the point where the wait stops growing.
    for (int i = 0; i < 9; ++i)
        info.connectFailed();
    info.m_lastAttempt = g_now;
    // One microsecond short of 1200 s; the next step lands exactly on it, which already counts as
    // waited.
    g_now += 1199999999;
    EXPECT_FALSE(info.worthTrying());
    g_now += 1;
    EXPECT_TRUE(info.worthTrying()) << "1200 s after seven or more";
    // The 1200 s wait is over by now, so the refusal below comes from the mark alone.
    info.markDontConnect(false);
    info.markDontConnect(true);
    EXPECT_FALSE(info.m_seed) << "only the first mark counts";
    EXPECT_FALSE(info.worthTrying());
}

TEST(ZVPeerInfoTest, Exchangeable)
{
    Clock clock;
    g_now = 5000000;
    ZVPeerInfo info("10.0.0.5:6881", PROTOCOL_TYPE_TCP, false, 1);
    EXPECT_FALSE(info.exchangeable()) << "no peer id learned";
    info.m_lastAttempt = 1000;
    info.setPid(std::vector<char>(20, 'a'));
    info.connectSucceeded();
    EXPECT_TRUE(info.exchangeable());
    // One microsecond after the success recorded at 5000000, so the latest dial counts as
    // unanswered.
    info.m_lastAttempt = g_now + 1;
    EXPECT_FALSE(info.exchangeable()) << "a later attempt not yet answered";
    info.m_lastIncoming = g_now + 2;
    EXPECT_TRUE(info.exchangeable()) << "the peer dialled us since";
    std::vector<char> sp(20, 'b');
    // A peer id beginning with these three letters marks a super peer.
    sp[0] = 'Z', sp[1] = 'S', sp[2] = 'P';
    info.setPid(sp);
    EXPECT_FALSE(info.exchangeable()) << "super peers are never passed on";
    // It has an id and a success like the first candidate, so what rules it out is how it was
    // constructed.
    ZVPeerInfo stunt("10.0.0.6:6881", PROTOCOL_TYPE_STUNT, true, 2);
    stunt.setPid(std::vector<char>(20, 'a'));
    stunt.connectSucceeded();
    EXPECT_FALSE(stunt.exchangeable());
}

// The candidate table of a manager without a core: merging, refreshing and
// trimming (nothing is dialled, since the manager is not running).
TEST(ZVPeerInfoTest, CandidateTableMergesAndTrims)
{
    Clock clock;
    // Declared after the clock guard and so destroyed before it: the manager never outlives the
    // test clock.
    ZVConnMan man(nullptr, boost::shared_ptr<ZVUploadListener>());
    ZVTrackerResponse::AddrList tcp;
    for (int i = 0; i < 310; ++i)
        tcp.push_back(ZVNetAddr("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ":6881"));
    g_now = 100;
    man.announceList(ZVTrackerResponse::AddrList(tcp.begin(), tcp.begin() + 300), ZVTrackerResponse::AddrList(),
                     ZVTrackerResponse::TimedPeerList(), false);
    EXPECT_EQ(300u, man.getPeerInfos().size()) << "300 are kept whole";
    // Later announcements refresh the first ten and add ten new ones: the
    // oldest-announced are the ones to go.
    g_now = 200;
    man.announceList(ZVTrackerResponse::AddrList(tcp.begin(), tcp.begin() + 10), ZVTrackerResponse::AddrList(),
                     ZVTrackerResponse::TimedPeerList(), false);
    EXPECT_EQ(300u, man.getPeerInfos().size()) << "known addresses add nothing";
    EXPECT_EQ(200, man.findPeerInfo("10.1.0.3:6881")->m_lastAnnounced);
    man.announceList(ZVTrackerResponse::AddrList(tcp.begin() + 300, tcp.end()), ZVTrackerResponse::AddrList(),
                     ZVTrackerResponse::TimedPeerList(), false);
    // The ten new entries make 310, over the limit of 300, and trimming goes down to 250, not just
    // back to 300.
    EXPECT_EQ(250u, man.getPeerInfos().size());
    EXPECT_NE(nullptr, man.findPeerInfo("10.1.0.3:6881")) << "recently announced";
    EXPECT_NE(nullptr, man.findPeerInfo("10.1.1.105:6881")) << "new";
    EXPECT_EQ(nullptr, man.findPeerInfo("10.1.0.10:6881")) << "the longest unannounced";
    EXPECT_NE(nullptr, man.findPeerInfo("10.1.0.70:6881"));
    // Sixty entries go. Indexes 10 to 299 still carry time 100, and among these equals the first
    // added go first: 10 to 69 leave and 70 is the first kept.
    EXPECT_EQ(nullptr, man.findPeerInfo("10.1.0.69:6881"));
    // A pseudo-TCP peer keeps its kind; a STUNT peer is one-use.
    man.announceList(ZVTrackerResponse::AddrList(), ZVTrackerResponse::AddrList({ZVNetAddr("10.2.0.1:7000")}),
                     ZVTrackerResponse::TimedPeerList({ZVTrackerResponse::TimedPeer(ZVNetAddr("10.2.0.2:7000"), 0,
                                                                                    false)}),
                     true);
    EXPECT_EQ(PROTOCOL_TYPE_PSEUDOTCP, man.findPeerInfo("10.2.0.1:7000")->m_kind);
    EXPECT_TRUE(man.findPeerInfo("10.2.0.2:7000")->m_oneUse);
}

// Peer exchange passes on only candidates heard from since our last dial to
// them, routable ones apart; exchanged peers become candidates.
TEST(ZVPeerInfoTest, ExchangeCandidates)
{
    Clock clock;
    g_now = 1000;
    ZVConnMan man(nullptr, boost::shared_ptr<ZVUploadListener>());
    ASSERT_NE(nullptr, man.getPexConnMan());
    man.getPexConnMan()->exchangedPeers({ZVNetAddr("8.8.8.8:6881"), ZVNetAddr("192.168.1.5:6881")},
                                        {ZVNetAddr("9.9.9.9:7000")});
    ASSERT_EQ(3u, man.getPeerInfos().size());
    EXPECT_EQ(PROTOCOL_TYPE_PSEUDOTCP, man.findPeerInfo("9.9.9.9:7000")->m_kind);
    std::vector<boost::shared_ptr<ZVPeerInfo> > routable, all;
    man.selectExchangeCandidates(routable, all);
    EXPECT_TRUE(all.empty()) << "never connected: nothing to pass on";
    // The pseudo-TCP peer is left without an id or a success, so two of the three candidates
    // qualify below.
    for (const char* name : {"8.8.8.8:6881", "192.168.1.5:6881"}) {
        ZVPeerInfo* info = man.findPeerInfo(name);
        info->setPid(std::vector<char>(20, 'p'));
        info->connectSucceeded();
    }
    man.selectExchangeCandidates(routable, all);
    EXPECT_EQ(2u, all.size());
    // The 192.168 address is private, so it counts among all but not as routable. An assertion,
    // since the next line reads the first element.
    ASSERT_EQ(1u, routable.size());
    EXPECT_EQ("8.8.8.8:6881", routable[0]->m_addressText);
}

}  // namespace ZV_UNIT_ID
