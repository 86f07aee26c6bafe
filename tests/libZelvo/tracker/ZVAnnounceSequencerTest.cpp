#include "ZVAnnounceSequencer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZVAnnounceRequest.h"
#include "ZVAnnounceSource.h"
#include "ZVFinalAnnounceHolder.h"
#include "ZVNamespaceTestSupport.h"
#include "ZVTorrentHash.h"
#include "ZVTrackerConn.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

using namespace zvtrackertest;
using zvtest::CoreHolder;

namespace {

// Real connections to real trackers; the source only records what goes out
// and what comes back. Its settings are read on the core thread: the tests
// change them there (core.run) once a sequencer runs.
class TestSource : public ZVAnnounceSource {
public:
    struct Sent {
        double atMs;
        bool udp;
        bool final;
        ZVTrackerEvent event;
        int64_t left;
        bool bg;
    };

    TestSource(ZVNetCore& core, const std::string& url, uint16_t udpPort, unsigned char hashByte = 7)
        : m_core(core), url(url), udpPort(udpPort), zelvo(true), swarmPort(6881), left(100), finalCount(true),
          noP2PFlag(false), m_t0(std::chrono::steady_clock::now())
    {
        unsigned char b[ZVTorrentHash::SIZE];
        for (unsigned i = 0; i < ZVTorrentHash::SIZE; ++i)
            b[i] = static_cast<unsigned char>(hashByte + i * 13);
        hash = ZVTorrentHash(b);
        const std::string id = "-ZV2514-sequencer" + std::to_string(hashByte % 10) + "00";
        pid.assign(id.begin(), id.begin() + 20);
    }

    ZVNetCore& netCore() override { return m_core; }
    std::string name() const override { return "test"; }
    bool noP2P() const override { return noP2PFlag; }
    bool takesConnections() const override { return takesLinks; }
    bool isZelvoTorrent() const override { return zelvo; }
    std::string trackerUrl() const override { return url; }
    uint16_t udpTrackerPort() const override { return udpPort; }
    const ZVTorrentHash& infoHash() const override { return hash; }
    const std::vector<char>& peerId() const override { return pid; }
    int64_t amountLeft(bool needFinalCount) const override { return needFinalCount && !finalCount ? -1 : left; }
    void fillRequest(ZVAnnounceRequest* r) const override
    {
        r->port = swarmPort;
        r->fw = 0;
    }
    ZVResult sendRequest(ZVTrackerConn& conn, bool udp, bool final, const ZVAnnounceRequest& r) override
    {
        const double at =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_t0).count();
        {
            boost::mutex::scoped_lock lock(events.mutex);
            sent.push_back(Sent{at, udp, final, r.event, r.left, r.bg});
            events.notify();
        }
        return ZVAnnounceSource::sendRequest(conn, udp, final, r);
    }
    void processTrackerResponse(const boost::shared_ptr<ZVTrackerResponse>& response) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        if (responses.empty())
            sentBeforeFirstResponse = sent.size();
        responses.push_back(response);
        events.notify();
    }
    void onTrackerError(const char* text, int code) override
    {
        note(std::string("error ") + (text ? text : "(none)") + " " + std::to_string(code));
    }
    void onTrackerConnectFailure() override { note("connectFailure"); }
    void onIpDiscovered(unsigned int) override {}
    void onProxyHttpError(unsigned int, ZVResult) override { note("proxyError"); }

    std::vector<Sent> sentCopy()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return sent;
    }
    // Waits until n announces that pass the filter went out.
    template <class F> bool waitSent(size_t n, F filter, unsigned int timeoutMs)
    {
        return events.waitUntil(
            [&] {
                size_t k = 0;
                for (const Sent& s : sent)
                    k += filter(s) ? 1 : 0;
                return k >= n;
            },
            timeoutMs);
    }
    size_t responseCount()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return responses.size();
    }
    std::vector<std::string> notesCopy()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return notes;
    }

    ZVNetCore& m_core;
    std::string url;
    uint16_t udpPort;
    bool zelvo;
    uint16_t swarmPort;
    int64_t left;
    bool finalCount;
    bool noP2PFlag;
    bool takesLinks = true;
    ZVTorrentHash hash;
    std::vector<char> pid;

    zvtest::Events events;
    std::vector<Sent> sent;
    std::vector<boost::shared_ptr<ZVTrackerResponse> > responses;
    size_t sentBeforeFirstResponse = 0;
    std::vector<std::string> notes;

private:
    void note(const std::string& line)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        notes.push_back(line);
        events.notify();
    }

    std::chrono::steady_clock::time_point m_t0;
};

bool isHttp(const TestSource::Sent& s) { return !s.udp && !s.final; }
bool isUdp(const TestSource::Sent& s) { return s.udp && !s.final; }
bool isFinal(const TestSource::Sent& s) { return s.final; }
bool any(const TestSource::Sent& s) { return !s.final; }

// One sequencer on a core of its own; made and destroyed on the core thread.
struct Fixture {
    // A replyTimeoutMs keeps announces that are answered from timing out on
    // a loaded machine; the schedule's other durations stay scaled.
    Fixture(const std::string& url, uint16_t udpPort, unsigned int unitMs, unsigned char hashByte = 7,
            unsigned int replyTimeoutMs = 0)
        : core(true), source(*core.core, url, udpPort, hashByte), unit(unitMs)
    {
        ZVAnnounceSequencer::Timing t = ZVAnnounceSequencer::Timing::scaled(unitMs);
        if (replyTimeoutMs != 0)
            t.timeoutMs = replyTimeoutMs;
        core.run([&] { seq.reset(new ZVAnnounceSequencer(source, t)); });
    }
    ~Fixture()
    {
        core.run([&] { seq.reset(); });
    }
    void start() { core.run([&] { seq->start(); }); }
    void stop() { core.run([&] { seq->stop(); }); }
    size_t holderSize()
    {
        size_t n = 0;
        core.run([&] { n = core.core->getFinalAnnounceHolder().size(); });
        return n;
    }
    ZVAnnounceSequencer::Info udp()
    {
        ZVAnnounceSequencer::Info i;
        core.run([&] { i = seq->udpInfo(); });
        return i;
    }

    CoreHolder core;
    TestSource source;
    unsigned int unit;
    boost::scoped_ptr<ZVAnnounceSequencer> seq;
};

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string deadHttp()
{
    return "http://127.0.0.1:" + std::to_string(zvtest::freePort("127.0.0.1")) + "/announce";
}

// A UDP reply with this interval and no peers.
std::string udpOk(uint32_t interval)
{
    return udprHead(1, 0, interval, 2, 1, 1) + be32(0);
}

// What timers allow: never early, late only by the machine's load.
const double SLACK_MS = 250;
// How long after its timer a send may be noted on a loaded machine.
const double SEND_LAG_MS = 20;

} // namespace

TEST(ZVAnnounceSequencerTest, BackoffAndIntervalBounds)
{
    const struct {
        uint32_t failedRuns;
        uint64_t units;
    } backoff[] = {{0, 1}, {1, 1}, {3, 1}, {4, 31}, {5, 61}, {12, 271}, {13, 301}, {14, 301}, {4000000000u, 301}};
    for (const auto& c : backoff)
        EXPECT_EQ(c.units, ZVAnnounceSequencer::backoffUnits(c.failedRuns)) << c.failedRuns;

    // The reply's interval is a u32 of seconds: 0 would announce in a loop,
    // and as milliseconds anything above 49 days would wrap.
    const struct {
        uint64_t seconds;
        uint64_t bounded;
    } interval[] = {{0, 30}, {29, 30}, {30, 30}, {1800, 1800}, {86400, 86400}, {86401, 86400},
                    {0xFFFFFFFFull, 86400}, {0xFFFFFFFFFFFFFFFFull, 86400}};
    for (const auto& c : interval)
        EXPECT_EQ(c.bounded, ZVAnnounceSequencer::clampInterval(c.seconds)) << c.seconds;

    const ZVAnnounceSequencer::Timing real;
    EXPECT_EQ(1000u, real.unitMs);
    EXPECT_EQ(45000u, real.timeoutMs);
    EXPECT_EQ(900000u, real.udpRestartMs);
    EXPECT_EQ(45000u, real.finalTimeoutMs);
    const ZVAnnounceSequencer::Timing scaled = ZVAnnounceSequencer::Timing::scaled(3);
    EXPECT_EQ(135u, scaled.timeoutMs);
    EXPECT_EQ(2700u, scaled.udpRestartMs);
}

// The whole back-off against a tracker whose UDP side is silent (opentracker
// does not speak the system's UDP protocol) and whose HTTP side is gone.
TEST(ZVAnnounceSequencerConcurrencyTest, DeadTrackerTimelineBacksOffAndRetriesUdpLate)
{
    Opentracker tracker({"00"});
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    const unsigned int u = 3;
    Fixture f(deadHttp(), tracker.port, u);
    f.start();
    const size_t runs = 14;
    ASSERT_TRUE(f.source.waitSent(runs, isHttp, 30000));
    const std::vector<TestSource::Sent> sent = f.source.sentCopy();

    std::vector<double> http, udp;
    for (const TestSource::Sent& s : sent) {
        ASSERT_FALSE(s.final);
        (s.udp ? udp : http).push_back(s.atMs);
    }
    // Runs 1..3 wait for the UDP time-out, then 1 unit; from the fourth on
    // HTTP alone fails at once and the wait grows 31, 61 .. 301 units.
    for (size_t i = 1; i < runs; ++i) {
        const double want = ((i <= 3 ? 45 : 0) + ZVAnnounceSequencer::backoffUnits(static_cast<uint32_t>(i))) * u;
        const double gap = http[i] - http[i - 1];
        // A send noted a little after its timer fired shortens the next gap
        // by as much, so a gap may fall short of the wait by that lag.
        EXPECT_GE(gap, want - SEND_LAG_MS) << "after run " << i;
        EXPECT_LE(gap, want + SLACK_MS) << "after run " << i;
    }
    // UDP went with the first three runs only, then once on its own 900
    // units after its third time-out.
    ASSERT_EQ(4u, udp.size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(http[i], udp[i], SLACK_MS);
    const double retry = udp[3] - (udp[2] + 45 * u);
    EXPECT_GE(retry, 900.0 * u - 1);
    EXPECT_LE(retry, 900.0 * u + SLACK_MS);
    EXPECT_GE(f.udp().failures, 3u);
    EXPECT_EQ(0u, f.source.responseCount());
}

// Paths that end an announce at once must not retry quicker than the
// back-off: a tracker that refuses, a host that cannot be resolved, a port
// nobody listens on.
TEST(ZVAnnounceSequencerConcurrencyTest, EveryFailureStaysWithinTheBackoff)
{
    // The unresolvable host is one the test's own DNS server refuses.
    zvtest::OwnResolver dns;
    ASSERT_TRUE(dns.ok) << "a namespace of its own with the DNS stub";
    Opentracker tracker({"00"});   // not the transfers' hash: a failure reply
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    const struct {
        const char* name;
        std::string url;
        uint16_t udpPort;
        std::string note;
    } cases[] = {
        {"failure reply", tracker.announceUrl(), tracker.port,
         "error Requested download is not authorized for use with this tracker. 0"},
        {"unresolvable host", "http://no-such-host.invalid/announce", 6969, "connectFailure"},
        {"nobody listening", deadHttp(), zvtest::freePort("127.0.0.1"), "connectFailure"},
    };
    const unsigned int u = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.url, c.udpPort, u);
        f.start();
        const size_t runs = 7;
        ASSERT_TRUE(f.source.waitSent(runs, isHttp, 20000));
        std::vector<double> http;
        for (const TestSource::Sent& s : f.source.sentCopy())
            if (isHttp(s))
                http.push_back(s.atMs);
        for (size_t i = 1; i < runs; ++i) {
            const uint64_t backoff = ZVAnnounceSequencer::backoffUnits(static_cast<uint32_t>(i));
            const double gap = http[i] - http[i - 1];
            EXPECT_GE(gap, backoff * u - 1.0) << "after run " << i;
            EXPECT_LE(gap, (45 + backoff) * u + SLACK_MS) << "after run " << i;
        }
        const std::vector<std::string> notes = f.source.notesCopy();
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(c.note, notes.front());
        EXPECT_EQ(0u, f.source.responseCount());
    }
}

// Once UDP has answered, announces go over UDP alone at the tracker's
// interval, which is bounded: 0 means 30 s, -1 means 24 h.
TEST(ZVAnnounceSequencerConcurrencyTest, UdpAloneAfterItWorkedAtTheBoundedInterval)
{
    UdpTracker tracker({UdpStep({udpOk(0)}), UdpStep({udpOk(0)}), UdpStep({udpOk(0)}), UdpStep({udpOk(0xFFFFFFFF)})},
                       true);
    ASSERT_NE(0, tracker.port);
    const unsigned int u = 3;
    Fixture f(deadHttp(), tracker.port, u, 7, 5000);
    f.start();
    ASSERT_TRUE(f.source.events.waitUntil([&] { return f.source.responses.size() >= 4; }, 10000));
    const std::vector<TestSource::Sent> sent = f.source.sentCopy();
    ASSERT_EQ(5u, sent.size());
    EXPECT_TRUE(sent[0].udp);
    EXPECT_FALSE(sent[1].udp);   // beside the first UDP announce
    for (size_t i = 2; i < sent.size(); ++i) {
        EXPECT_TRUE(sent[i].udp) << i;
        const double gap = sent[i].atMs - sent[i - 1].atMs;
        EXPECT_GE(gap, 30.0 * u - 1) << i;
        EXPECT_LE(gap, 30.0 * u + SLACK_MS) << i;
    }
    uint32_t interval = 0;
    f.core.run([&] { interval = f.seq->getInterval(); });
    EXPECT_EQ(86400u * u, interval);
}

// Three silent UDP announces give UDP up; its lone retry 900 units later is
// answered, and from then on the announces are UDP again. The reply time-out
// is a second, not 45 units: an answered announce that timed out on a loaded
// machine would count as a failure the test does not mean.
TEST(ZVAnnounceSequencerConcurrencyTest, AnsweredUdpRetryBringsUdpBack)
{
    UdpTracker tracker({UdpStep(), UdpStep(), UdpStep(), UdpStep({udpOk(0)})}, true);
    ASSERT_NE(0, tracker.port);
    const unsigned int u = 3;
    Fixture f(deadHttp(), tracker.port, u, 7, 1000);
    f.start();
    ASSERT_TRUE(f.source.waitSent(6, isUdp, 20000));
    ASSERT_GE(f.source.responseCount(), 1u);
    size_t answeredAt = 0;
    {
        boost::mutex::scoped_lock lock(f.source.events.mutex);
        answeredAt = f.source.sentBeforeFirstResponse;
    }
    const std::vector<TestSource::Sent> sent = f.source.sentCopy();
    // The retry is the fourth UDP announce. An HTTP round that falls due
    // while the retry is still on its way goes out as before; from the
    // retry's answer on, every announce is UDP.
    size_t udpBeforeAnswer = 0;
    for (size_t i = 0; i < answeredAt; ++i)
        udpBeforeAnswer += sent[i].udp ? 1 : 0;
    EXPECT_EQ(4u, udpBeforeAnswer);
    bool httpAfterAnswer = false;
    for (size_t i = answeredAt; i < sent.size(); ++i)
        httpAfterAnswer = httpAfterAnswer || !sent[i].udp;
    EXPECT_FALSE(httpAfterAnswer);
    EXPECT_EQ(0u, f.udp().failures);
}

// The events of each announce, as U/H (protocol) and the event number.
TEST(ZVAnnounceSequencerConcurrencyTest, EventsFollowWhatTheTrackerAcknowledged)
{
    const struct {
        const char* name;
        bool zelvo;
        int64_t leftAtStart;
        bool finalCount;
        std::string want;   // the first five announces; the download completes after the third
    } cases[] = {
        {"download", true, 100, true, "U1/100 H1/100 U0/100 U3/0 U0/0"},
        {"starts complete", true, 0, true, "U3/0 H3/0 U0/0 U0/0 U0/0"},
        {"another system's tracker, starts complete", false, 0, true, "U1/0 H1/0 U0/0 U0/0 U0/0"},
        {"another system's tracker, download", false, 100, true, "U1/100 H1/100 U0/100 U3/0 U0/0"},
        {"live layout still growing", true, 100, false, "U0/-1 H1/100 U0/-1 U0/-1 U0/-1"},
    };
    UdpTracker tracker({UdpStep({udpOk(0)})}, true);
    ASSERT_NE(0, tracker.port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(deadHttp(), tracker.port, 2, 7, 5000);
        f.core.run([&] {
            f.source.zelvo = c.zelvo;
            f.source.left = c.leftAtStart;
            f.source.finalCount = c.finalCount;
        });
        f.start();
        ASSERT_TRUE(f.source.waitSent(3, any, 10000));
        // Completes between the third and the fourth announce.
        f.core.run([&] {
            if (f.source.finalCount)
                f.source.left = 0;
        });
        ASSERT_TRUE(f.source.waitSent(5, any, 10000));
        f.stop();
        std::string got;
        const std::vector<TestSource::Sent> sent = f.source.sentCopy();
        for (size_t i = 0; i < 5; ++i)
            got += std::string(i ? " " : "") + (sent[i].udp ? "U" : "H") + std::to_string(sent[i].event) + "/" +
                   std::to_string(sent[i].left);
        EXPECT_EQ(c.want, got);
    }
}

TEST(ZVAnnounceSequencerConcurrencyTest, OneFinalAnnouncePerStopOnlyAfterASuccess)
{
    const unsigned int u = 2;
    {
        // Nothing ever succeeded: no final announce.
        Fixture f(deadHttp(), zvtest::freePort("127.0.0.1"), u);
        f.start();
        ASSERT_TRUE(f.source.waitSent(2, any, 5000));
        f.stop();
        f.stop();
        for (const TestSource::Sent& s : f.source.sentCopy())
            EXPECT_FALSE(s.final);
        EXPECT_EQ(0u, f.holderSize());
    }
    {
        // Answered over UDP: one final over UDP, no event, background set;
        // the holder lets it go with the reply.
        UdpTracker tracker({UdpStep({udpOk(1800)})}, true);
        ASSERT_NE(0, tracker.port);
        Fixture f(deadHttp(), tracker.port, u, 7, 5000);
        f.start();
        ASSERT_TRUE(f.source.events.waitUntil([&] { return !f.source.responses.empty(); }, 5000));
        f.stop();
        f.stop();   // a second stop sends nothing
        const std::vector<TestSource::Sent> sent = f.source.sentCopy();
        size_t finals = 0;
        for (const TestSource::Sent& s : sent)
            if (s.final) {
                ++finals;
                EXPECT_TRUE(s.udp);
                EXPECT_TRUE(s.bg);
                EXPECT_EQ(ZV_TRACKER_EVENT_NONE, s.event);
            }
        EXPECT_EQ(1u, finals);
        ASSERT_TRUE(zvtest::pollUntil([&] { return f.holderSize() == 0; }));
        // Started again, it announces afresh and owes a final again.
        f.start();
        ASSERT_TRUE(f.source.events.waitUntil([&] { return f.source.responses.size() >= 2; }, 5000));
        f.stop();
        ASSERT_TRUE(f.source.waitSent(2, isFinal, 5000));
    }
    {
        // A final announce nobody answers is given up after its time-out.
        UdpTracker tracker({UdpStep({udpOk(1800)}), UdpStep()}, true);
        ASSERT_NE(0, tracker.port);
        Fixture f(deadHttp(), tracker.port, u, 7, 5000);
        f.start();
        ASSERT_TRUE(f.source.events.waitUntil([&] { return !f.source.responses.empty(); }, 5000));
        f.stop();
        EXPECT_EQ(1u, f.holderSize());
        ASSERT_TRUE(zvtest::pollUntil([&] { return f.holderSize() == 0; }, 45 * u + 5000));
    }
}

// A plain BitTorrent tracker keeps a peer listed until it hears "stopped":
// the final announce, over HTTP once UDP was given up, removes it.
TEST(ZVAnnounceSequencerConcurrencyTest, FinalStoppedRemovesThePeerFromOpentracker)
{
    Fixture a("", 0, 2, 7);
    Fixture b("", 0, 2, 7);
    std::string listed = lower(a.source.hash.shortHex());
    Opentracker tracker({listed});
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    for (Fixture* f : {&a, &b})
        f->core.run([&] {
            f->source.url = tracker.announceUrl();
            f->source.udpPort = tracker.port;   // silent
            f->source.zelvo = false;
        });
    a.core.run([&] {
        a.source.swarmPort = 7201;
        // The final must reach the tracker, however loaded the machine.
        ZVAnnounceSequencer::Timing t = ZVAnnounceSequencer::Timing::scaled(2);
        t.finalTimeoutMs = 20000;
        a.seq.reset(new ZVAnnounceSequencer(a.source, t));
    });
    b.core.run([&] {
        b.source.swarmPort = 7202;
        b.source.pid[19] = 'b';
    });
    a.start();
    ASSERT_TRUE(a.source.events.waitUntil([&] { return !a.source.responses.empty(); }, 5000));
    b.start();
    ASSERT_TRUE(b.source.events.waitUntil([&] { return !b.source.responses.empty(); }, 5000));
    {
        boost::mutex::scoped_lock lock(b.source.events.mutex);
        EXPECT_NE(std::string::npos, addrs(b.source.responses.back()->tcpPeers).find("127.0.0.1:7201"));
    }
    // Three silent UDP announces make the final go over HTTP.
    for (uint32_t k = 1; k <= 3; ++k) {
        ASSERT_TRUE(zvtest::pollUntil([&] { return a.udp().failures >= k; }, 5000)) << k;
        if (k < 3)
            a.core.run([&] { a.seq->announceNow(); });
    }
    a.stop();
    const std::vector<TestSource::Sent> sent = a.source.sentCopy();
    ASSERT_TRUE(sent.back().final);
    EXPECT_FALSE(sent.back().udp);
    EXPECT_EQ(ZV_TRACKER_EVENT_STOPPED, sent.back().event);
    EXPECT_TRUE(sent.back().bg);
    ASSERT_TRUE(zvtest::pollUntil([&] { return a.holderSize() == 0; }));

    const size_t before = b.source.responseCount();
    b.core.run([&] { b.seq->announceNow(); });
    ASSERT_TRUE(b.source.events.waitUntil([&] { return b.source.responses.size() > before; }, 5000));
    boost::mutex::scoped_lock lock(b.source.events.mutex);
    EXPECT_EQ(std::string::npos, addrs(b.source.responses.back()->tcpPeers).find("127.0.0.1:7201"))
        << addrs(b.source.responses.back()->tcpPeers);
}

// Finals still under way when the engine ends are abandoned cleanly, also
// those of sequencers destroyed while running.
TEST(ZVAnnounceSequencerConcurrencyTest, KillAllAbandonsFinalsUnderWay)
{
    // Each sequencer's first announce is answered, the finals are not.
    const UdpStep ok({udpOk(1800)});
    UdpTracker tracker({ok, ok, ok, ok, UdpStep()}, true);
    UdpTracker lastTracker({ok, UdpStep()}, true);
    ASSERT_NE(0, tracker.port);
    ASSERT_NE(0, lastTracker.port);
    CoreHolder core(true);
    std::vector<boost::shared_ptr<TestSource> > sources;
    std::vector<boost::shared_ptr<ZVAnnounceSequencer> > seqs;
    // Real-time units: a scaled-down time-out or re-announce would spend one
    // of the tracker's answers meant for the next sequencer on a loaded machine.
    // Long final time-outs: only killAll can end them.
    ZVAnnounceSequencer::Timing t;
    t.finalTimeoutMs = 600000;
    for (unsigned char i = 0; i < 4; ++i) {
        sources.push_back(boost::make_shared<TestSource>(*core.core, deadHttp(), tracker.port, i));
        core.run([&] {
            seqs.push_back(boost::make_shared<ZVAnnounceSequencer>(*sources.back(), t));
            seqs.back()->start();
        });
    }
    for (const boost::shared_ptr<TestSource>& s : sources)
        ASSERT_TRUE(s->events.waitUntil([&] { return !s->responses.empty(); }, 5000));
    // Two stop, two go with their sequencer: four finals meet the tracker's silence.
    core.run([&] {
        seqs[0]->stop();
        seqs[1]->stop();
        seqs[2].reset();
        seqs[3].reset();
    });
    size_t held = 0;
    core.run([&] { held = core.core->getFinalAnnounceHolder().size(); });
    EXPECT_EQ(4u, held);
    core.run([&] {
        core.core->getFinalAnnounceHolder().killAll();
        held = core.core->getFinalAnnounceHolder().size();
    });
    EXPECT_EQ(0u, held);
    core.run([&] { seqs.clear(); });
    // And a final left in the holder when the core itself ends.
    boost::shared_ptr<TestSource> last = boost::make_shared<TestSource>(*core.core, deadHttp(), lastTracker.port, 9);
    boost::shared_ptr<ZVAnnounceSequencer> s;
    core.run([&] {
        s = boost::make_shared<ZVAnnounceSequencer>(*last, t);
        s->start();
    });
    ASSERT_TRUE(last->events.waitUntil([&] { return !last->responses.empty(); }, 5000));
    core.run([&] { s.reset(); });
    core.run([&] { held = core.core->getFinalAnnounceHolder().size(); });
    EXPECT_EQ(1u, held);
}

// With peer-to-peer off a started sequencer announces nothing, not even
// later from a schedule of its own; once it is back on, an announce goes out.
// No P2P, or a transfer that refuses every link (a seed held in the engine's
// start-up mode): nothing is announced, and the announce the transfer asks
// for once that ends goes out.
TEST(ZVAnnounceSequencerConcurrencyTest, HeldAnnouncesNothingUntilReleased)
{
    const struct {
        const char* name;
        bool noP2P;
        bool refusesLinks;
    } cases[] = {{"no P2P", true, false}, {"refuses links", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(deadHttp(), zvtest::freePort("127.0.0.1"), 3);
        f.core.run([&] {
            f.source.noP2PFlag = c.noP2P;
            f.source.takesLinks = !c.refusesLinks;
        });
        f.start();
        // Whatever the start scheduled at once has run before these.
        f.core.run([] {});
        f.core.run([&] { f.seq->announceNow(); });
        f.core.run([] {});
        EXPECT_TRUE(f.source.sentCopy().empty());
        f.core.run([&] {
            f.source.noP2PFlag = false;
            f.source.takesLinks = true;
            f.seq->announceNow();
        });
        ASSERT_TRUE(f.source.waitSent(1, any, 20000));
    }
}

// An ordinary .torrent's tracker has no UDP port: every announce and the
// final one go over HTTP, and no UDP retry is ever due.
TEST(ZVAnnounceSequencerConcurrencyTest, WithoutAUdpPortEverythingGoesOverHttp)
{
    Fixture f("", 0, 2, 9, 20000);
    Opentracker tracker({lower(f.source.hash.shortHex())});
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    f.core.run([&] {
        f.source.url = tracker.announceUrl();
        f.source.zelvo = false;
        ZVAnnounceSequencer::Timing t = ZVAnnounceSequencer::Timing::scaled(2);
        t.finalTimeoutMs = 20000;
        f.seq.reset(new ZVAnnounceSequencer(f.source, t));
    });
    f.start();
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(f.source.events.waitUntil([&] { return f.source.responses.size() >= n; }, 20000)) << n;
        f.core.run([&] { f.seq->announceNow(); });
    }
    f.stop();
    const std::vector<TestSource::Sent> sent = f.source.sentCopy();
    ASSERT_GE(sent.size(), 4u);
    for (const TestSource::Sent& s : sent)
        EXPECT_FALSE(s.udp);
    EXPECT_TRUE(sent.back().final);
    EXPECT_EQ(ZV_TRACKER_EVENT_STOPPED, sent.back().event);
    EXPECT_EQ(0u, f.udp().failures);
    ASSERT_TRUE(zvtest::pollUntil([&] { return f.holderSize() == 0; }));
}

}  // namespace ZV_UNIT_ID
