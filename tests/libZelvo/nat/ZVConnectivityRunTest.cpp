/*
 * Drives the connectivity engine against servers on loopback and compares its reports with what
 * those servers were set up to answer. Two table tests first check the plain functions that
 * compute a rate and parse an address. The engine tests then set their URLs, start a run with
 * runProfileTests and wait on a ProfileRecorder, because the report arrives on another thread. An
 * empty URL leaves that test out of the run, and the bits of the report tell which tests gave a
 * result. The later tests check that a run or request is reported once even when it is replaced,
 * cut short or fails while starting.
 */
#include "ZVConnectivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/thread.hpp>

#include "ZVCertDb.h"
#include "ZVConnectivityTest.h"
#include "ZVConnectivityTestRunner.h"
#include "ZVConnectivityTestSupport.h"
#include "ZVIpTest.h"
#include "ZVProfileTestUtil.h"
#include "ZVProxySettings.h"

namespace ZV_UNIT_ID {

using zvtest::bitsOf;
using zvtest::CoreHolder;
using zvtest::ProfileRecorder;
using zvtest::ProfileReport;
using zvtest::ProfileServer;

TEST(ZVProfileTestUtilTest, RateFromBytesAndMilliseconds)
{
    // Rates are bytes per second: 1000000 bytes in 2000 ms give 500000. 2^40 bytes in 1 ms would
    // be about 1.1e15, far beyond 32 bits, so the largest 32-bit value is expected and not a
    // wrapped one.
    struct Case {
        uint64_t bytes;
        uint32_t ms;
        bool ok;
        uint32_t rate;
    } const cases[] = {
        {1000000, 2000, true, 500000},
        // No time at all counts as a millisecond, never as "infinitely fast".
        {1000000, 0, true, 1000000000u},
        {uint64_t(1) << 40, 1, true, std::numeric_limits<uint32_t>::max()},
        {ZV_PROFILE_MIN_RATE_BYTES, 1000, true, uint32_t(ZV_PROFILE_MIN_RATE_BYTES)},
        // Too little moved to say anything about the link.
        {ZV_PROFILE_MIN_RATE_BYTES - 1, 1000, false, 0},
        {1, 0, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t rate = 0;
        EXPECT_EQ(c.ok, ZVProfileTest_rate(c.bytes, c.ms, &rate)) << c.bytes << " in " << c.ms;
        if (c.ok) {
            EXPECT_EQ(c.rate, rate) << c.bytes << " in " << c.ms;
        }
    }
}

TEST(ZVIpTestTest, ReadsAddressAndOptionalPort)
{
    struct Case {
        const char* body;
        bool ok;
        const char* address;
        uint16_t port;
    } const cases[] = {
        {"192.0.2.7:51000", true, "192.0.2.7", 51000},
        {"192.0.2.7", true, "192.0.2.7", 0},
        {"192.0.2.7:x", true, "192.0.2.7", 0},
        {"192.0.2.7:70000", true, "192.0.2.7", 0},
        {"192.0.2.7:-1", true, "192.0.2.7", 0},
        {"1.2.3.4", true, "1.2.3.4", 0},
        {"1.2.3.", false, "", 0},              // under 7 bytes
        {"255.255.255.255:65535", true, "255.255.255.255", 65535},
        {"255.255.255.255:655350", false, "", 0},   // 22 bytes
        {"example.com:80", false, "", 0},
        {"192.0.2.7\n", false, "", 0},
    };
    for (const Case& c : cases) {
        boost::asio::ip::address_v4 a;
        // Starts at 1 so that the cases expecting 0 prove that parseAnswer writes the port even
        // when the body has none.
        uint16_t port = 1;
        EXPECT_EQ(c.ok, ZVIpTest::parseAnswer(c.body, &a, &port)) << c.body;
        if (c.ok) {
            EXPECT_EQ(c.address, a.to_string()) << c.body;
            EXPECT_EQ(c.port, port) << c.body;
        }
    }
}

namespace {

// Gives each test its own core, port and recorder. The engine object is created and deleted inside
// holder.run, while the tests call runProfileTests directly from their own thread.
class ZVConnectivityRunTest : public ::testing::Test {
protected:
    // The number has to be free for both protocols: the firewall test connects back to it over
    // TCP, and STUN uses the same port over UDP.
    ZVConnectivityRunTest() : holder(true), port(zvtest::freeUdpAndTcpPort()), rec(new ProfileRecorder()) {}
    // The body of a destructor runs before the members go, so c is deleted while holder can still
    // run the block.
    ~ZVConnectivityRunTest() override { drop(); }

    void make(const ZVProxySettings* proxy = nullptr)
    {
        holder.run([&] {
            c = new ZVConnectivity(*holder.core, proxy, port);
            // At the 256 KiB/s that the upload test asks of its server, this amount takes about
            // one second.
            c->setUploadBytes(256 * 1024);
        });
    }
    // Clearing c makes a second call harmless, so a test may drop the engine early and leave the
    // destructor nothing to do.
    void drop()
    {
        if (c != nullptr)
            holder.run([&] { delete c; });
        c = nullptr;
    }
    // Meant for one call per test: rec keeps its reports, so after a second call the count would
    // be 2 and the check would fail. After a timeout it returns an empty report, because at(0) on
    // an empty list would throw.
    ProfileReport runOnce(unsigned int timeoutMs = 30000)
    {
        c->runProfileTests(0, rec);
        EXPECT_TRUE(rec->wait(1, timeoutMs));
        EXPECT_EQ(1u, rec->count());
        return rec->count() > 0 ? rec->at(0) : ProfileReport();
    }

    CoreHolder holder;
    uint16_t port;
    boost::shared_ptr<ProfileRecorder> rec;
    ZVConnectivity* c = nullptr;
};

// Accepts on the engine's port, as the swarm listener would.
struct PortListener {
    // This acceptor constructor opens, binds and listens. No accept call is needed, since the
    // system completes incoming connections from the backlog and that is enough for a connect-back
    // to succeed.
    explicit PortListener(uint16_t port)
        : acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), port))
    {
    }
    // Must stay declared before acceptor, which is built from it and has to be destroyed first.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
};

} // namespace

TEST_F(ZVConnectivityRunTest, ReachableEngineMeasuresRateAddressAndReachability)
{
    ProfileServer server;
    ASSERT_NE(0, server.port) << "python3 profile server did not start";
    PortListener reachable(port);
    make();
    const uint32_t rate = 400 * 1024;
    // As many bytes as the rate per second, so the download takes about one second. The last two
    // entries name a STUNT and a STUN server although none is started here: the untested results
    // below then show that the tests were skipped and not merely left unconfigured.
    c->setProfileUrls(server.url("/down?bytes=" + std::to_string(rate) + "&rate=" + std::to_string(rate)), "",
                      server.url("/fw"), server.url("/ip"), "127.0.0.1:9", "127.0.0.1:3478");
    const ProfileReport r = runOnce();
    // Over these tests bit 0 goes with a download rate, 1 with an upload rate, 2 with a firewall
    // answer, 3 with STUNT and STUN, 4 with the IP echo and 5 with a known local address. Bits 1
    // and 3 are missing here because no upload URL is set and the host proves reachable.
    EXPECT_EQ(bitsOf({0, 2, 4, 5}), r.bits);
    EXPECT_NEAR(double(rate), double(r.downloadRate), rate * 0.2);
    EXPECT_EQ(0, r.firewalled);
    EXPECT_EQ(0, c->getFirewalled());
    EXPECT_EQ("127.0.0.1", r.external.address.to_string());
    EXPECT_EQ(0, r.external.port);
    // The port seen from outside is reported apart from external, whose port is 0. Nothing
    // translates ports on loopback, so it equals the local one, and that is what
    // natPreservesPorts() reflects.
    EXPECT_EQ(r.local.port, r.externalPort);
    EXPECT_EQ("127.0.0.1", r.local.address.to_string());
    EXPECT_TRUE(c->natPreservesPorts());
    // A reachable host needs neither STUNT nor STUN.
    EXPECT_EQ(ZV_NAT_NOT_TESTED, r.natType);
    EXPECT_EQ(STUNT_NONE, r.stuntType);
    // The recorder stores a null agent as an empty string, so this line accepts either.
    EXPECT_EQ(nullptr, r.proxyAgent.empty() ? nullptr : r.proxyAgent.c_str());
    const std::vector<std::string> lines = server.drain();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "REQ /ip?port=1"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "REQ /fw?port=" + std::to_string(port)));
}

TEST_F(ZVConnectivityRunTest, UnreachableEngineAlsoRunsStuntAndStun)
{
    ProfileServer server;
    zvtest::StuntServer stunt("{\"answer\": [1]}");
    zvtest::Stund stund;
    ASSERT_NE(0, server.port) << "python3 profile server did not start";
    ASSERT_NE(0, stunt.port) << "python3 STUNT server did not start";
    ASSERT_NE(0, stund.port) << "stund did not start";
    // No PortListener is set up in this test, so the connect-back finds nobody on the port and the
    // run goes on to STUNT and STUN.
    make();
    c->setProfileUrls("", server.url("/up?rate=" + std::to_string(256 * 1024)), server.url("/fw"), server.url("/ip"),
                      stunt.entry(), stund.entry());
    const ProfileReport r = runOnce();
    EXPECT_EQ(bitsOf({1, 2, 3, 4, 5}), r.bits);
    EXPECT_NEAR(256.0 * 1024, double(r.uploadRate), 256 * 1024 * 0.2);
    EXPECT_EQ(1, r.firewalled);
    EXPECT_EQ(STUNT_INDEPENDENT, r.stuntType);
    EXPECT_EQ(STUNT_INDEPENDENT, c->getStuntType());
    // Loopback has no NAT: stund sees our own address at the engine's port.
    EXPECT_EQ(ZV_NAT_OPEN, r.natType);
    EXPECT_EQ(port, r.mappedPort);
    EXPECT_EQ(0x7f000001u, r.mappedAddress);
    EXPECT_TRUE(r.preservePort);
    // The server's own log confirms that a request reached it, so the STUNT type above was not
    // just a default.
    EXPECT_FALSE(stunt.waitFor("REQ 1 ").empty());
}

TEST_F(ZVConnectivityRunTest, NothingConfiguredReportsAtOnce)
{
    make();
    // Five seconds in place of thirty: a run with nothing to do must not sit out some timeout of
    // its own before it reports.
    const ProfileReport r = runOnce(5000);
    EXPECT_EQ(0u, r.bits);
    // -1 stands for no verdict, 0 for reachable and 1 for firewalled.
    EXPECT_EQ(-1, r.firewalled);
    EXPECT_EQ(STUNT_NONE, r.stuntType);
    EXPECT_EQ(ZV_NAT_NOT_TESTED, r.natType);
    EXPECT_EQ(0, r.mappedPort);
}

TEST_F(ZVConnectivityRunTest, WithProxyOnlyRateAndAddressTestsRun)
{
    ProfileServer server;
    zvtest::StuntServer stunt("{}");
    ASSERT_NE(0, server.port);
    ASSERT_NE(0, stunt.port);
    // Plain http goes around the proxy; what matters is that one is set.
    const ZVProxySettings proxy("127.0.0.1", zvtest::freePort("127.0.0.1"), "", "");
    make(&proxy);
    c->setProfileUrls(server.url("/down?bytes=100000"), "", server.url("/fw"), server.url("/ip"), stunt.entry(),
                      "127.0.0.1:3478");
    const ProfileReport r = runOnce();
    EXPECT_EQ(bitsOf({0, 4, 5}), r.bits);
    // The address test showed preserved ports, yet no STUNT request went out.
    EXPECT_TRUE(c->natPreservesPorts());
    EXPECT_TRUE(stunt.drain().empty());
    // The value is 1 although bit 2 is clear and /fw was not asked, so firewalled alone does not
    // prove that a firewall test ran. Read it together with the bits.
    EXPECT_EQ(1, r.firewalled);
    EXPECT_EQ(ZV_NAT_NOT_TESTED, r.natType);
    for (const std::string& l : server.drain())
        EXPECT_EQ(std::string::npos, l.find("/fw")) << l;
}

TEST_F(ZVConnectivityRunTest, OddAnswersFailTheirTestOnly)
{
    ProfileServer server;
    ASSERT_NE(0, server.port);
    make();
    // In the /say/ paths %3A is a colon and %0A a line feed. "SUCCESS" followed by a line feed is
    // not the expected word, so bit 2 stays clear and there is no verdict. "FAILURE" is a proper
    // answer, so bit 2 is set and the verdict is 1.
    struct Case {
        const char* name;
        std::string down, fw, ip;
        unsigned int bits;
        int firewalled;
    } const cases[] = {
        // 22 bytes are no address, and without any local address no firewall test runs.
        {"long IP answer", "", server.url("/fw"), server.url("/say/255.255.255.255%3A655350"), 0u, -1},
        {"firewall answer with a line feed", server.url("/down?bytes=20000"), server.url("/say/SUCCESS%0A"), "",
         bitsOf({0, 5}), -1},
        {"firewall FAILURE", server.url("/down?bytes=20000"), server.url("/say/FAILURE"), "", bitsOf({0, 2, 5}), 1},
        // Too few bytes for a rate; the IP test still gives the local address.
        {"tiny download", server.url("/down?bytes=100"), "", server.url("/say/192.0.2.7%3A51000"), bitsOf({4, 5}), 1},
    };
    // All cases share one engine and one recorder, so run n is awaited as n reports in total and
    // read at index n - 1. The checks after the loop depend on the last case staying last.
    size_t seen = 0;
    for (const Case& k : cases) {
        c->setProfileUrls(k.down, "", k.fw, k.ip, "", "");
        c->runProfileTests(0, rec);
        ASSERT_TRUE(rec->wait(++seen)) << k.name;
        const ProfileReport r = rec->at(seen - 1);
        EXPECT_EQ(k.bits, r.bits) << k.name;
        EXPECT_EQ(k.firewalled, r.firewalled) << k.name;
    }
    // 192.0.2.7:51000 came from a connection whose local port was not 51000.
    EXPECT_FALSE(c->natPreservesPorts());
    EXPECT_EQ("192.0.2.7", rec->at(3).external.address.to_string());
    EXPECT_EQ(51000, rec->at(3).externalPort);
}

TEST_F(ZVConnectivityRunTest, SecondRunKeepsLearnedAddressWithItsBitClear)
{
    ProfileServer server;
    ASSERT_NE(0, server.port);
    make();
    c->setProfileUrls("", "", "", server.url("/say/192.0.2.9%3A4000"), "", "");
    c->runProfileTests(0, rec);
    ASSERT_TRUE(rec->wait(1));
    // Only the URLs change, the engine object stays. A status of 500 makes the IP test fail, so
    // any address in the second report must have been left by the first run.
    c->setProfileUrls("", "", "", server.url("/status/500"), "", "");
    c->runProfileTests(0, rec);
    ASSERT_TRUE(rec->wait(2));
    EXPECT_EQ(bitsOf({4, 5}), rec->at(0).bits);
    EXPECT_EQ(0u, rec->at(1).bits);
    // The bits describe the run just finished and the values what is known so far. A listener has
    // to look at bit 4 before it takes this address as freshly measured.
    EXPECT_EQ("192.0.2.9", rec->at(1).external.address.to_string());
    EXPECT_EQ(4000, rec->at(1).externalPort);
}

namespace {

// Turns each callback into a word, so a table row can state the expected outcome as one string and
// an extra callback shows up as a second entry.
class RunnerRec : public ZVConnectivityTestRunnerListener {
public:
    void onResult(bool ok) override { note(ok ? "result true" : "result false"); }
    void onFailure() override { note("failure"); }
    void note(const std::string& s)
    {
        // The test sits in wait() while the callbacks arrive, so they come from another thread and
        // heard needs the lock.
        boost::mutex::scoped_lock lock(events.mutex);
        heard.push_back(s);
        events.notify();
    }
    // Returns a copy of what was heard once the first callback is in. After 30 seconds of silence
    // the copy is empty, which the size check of the caller turns into a failure.
    std::vector<std::string> wait()
    {
        events.waitUntil([&] { return !heard.empty(); }, 30000);
        boost::mutex::scoped_lock lock(events.mutex);
        return heard;
    }
    zvtest::Events events;
    std::vector<std::string> heard;
};

} // namespace

TEST(ZVConnectivityTestRunnerTest, HighUrlDecidesOnceLowAnswered)
{
    ProfileServer server;
    ASSERT_NE(0, server.port);
    // A port that was just found free has no listener, so a connection to it is refused quickly.
    const std::string dead = "http://127.0.0.1:" + std::to_string(zvtest::freePort("127.0.0.1")) + "/";
    // The low URL is a gate: if it is dead or cannot be parsed the outcome is "failure", even with
    // a good high URL. Once it has answered, the high URL alone chooses between "result true" and
    // "result false".
    struct Case {
        std::string low, high, want;
    } const cases[] = {
        {server.url("/ok"), server.url("/ok"), "result true"},
        // An error status is still an answer.
        {server.url("/status/404"), server.url("/ok"), "result true"},
        {server.url("/ok"), dead, "result false"},
        {dead, server.url("/ok"), "failure"},
        {"not a url", server.url("/ok"), "failure"},
    };
    CoreHolder holder(true);
    for (const Case& k : cases) {
        boost::shared_ptr<RunnerRec> rec(new RunnerRec());
        ZVConnectivityTestRunner* runner = nullptr;
        holder.run([&] {
            runner = new ZVConnectivityTestRunner(holder.core.get(), k.low, k.high, rec);
            runner->run();
        });
        const std::vector<std::string> heard = rec->wait();
        ASSERT_EQ(1u, heard.size()) << k.low;
        EXPECT_EQ(k.want, heard[0]) << k.low << " " << k.high;
        // The runner has to live until it has reported, so it is deleted only after wait() has
        // returned, and inside holder.run like its creation.
        holder.run([&] { delete runner; });
    }
}

// Runs posted from another thread than the core's, one replacing another and
// one cut short by the object's end: every listener hears exactly once.
TEST(ZVConnectivityConcurrencyTest, EveryListenerHearsExactlyOnce)
{
    ProfileServer server;
    ASSERT_NE(0, server.port);
    CoreHolder holder(true);
    ZVConnectivity* c = nullptr;
    holder.run([&] { c = new ZVConnectivity(*holder.core, nullptr, zvtest::freeUdpAndTcpPort()); });
    // Slow enough that each run is still measuring when the next comes.
    c->setProfileUrls(server.url("/down?bytes=2000000&rate=100000"), "", "", "", "", "");
    // One recorder for each run, so that a missing or doubled report can be pinned to its run.
    std::vector<boost::shared_ptr<ProfileRecorder>> recs;
    for (int i = 0; i < 4; ++i)
        recs.push_back(boost::shared_ptr<ProfileRecorder>(new ProfileRecorder()));
    boost::thread other([&] {
        c->runProfileTests(0, recs[0]);
        c->runProfileTests(0, recs[1]);
    });
    // Both runs have been requested once this returns, and the other thread no longer uses c,
    // which is deleted further down.
    other.join();
    // A full download of 2000000 bytes at 100000 a second would take 20 seconds. A report within
    // 10 therefore means that the first run was ended by the second.
    ASSERT_TRUE(recs[0]->wait(1, 10000));
    // The second run is measuring.
    ASSERT_TRUE(server.waitFor("REQ /down").size() > 0);
    // One more, and the end while it is still posted.
    holder.run([&] {
        c->runProfileTests(0, recs[2]);
        c->runProfileTests(0, recs[3]);
    });
    // The recorders outlive c through their shared pointers, so reports made during the deletion
    // can still be read below.
    holder.run([&] { delete c; });
    for (size_t i = 0; i < recs.size(); ++i) {
        ASSERT_TRUE(recs[i]->wait(1, 5000)) << i;
        EXPECT_EQ(1u, recs[i]->count()) << i;
    }
    // The second run was cut short before its download ended.
    EXPECT_EQ(0u, recs[1]->at(0).bits);
    // The last run had no time to measure anything before the object went, yet its listener is
    // still told, with no bits set.
    EXPECT_EQ(0u, recs[3]->at(0).bits);
}

// A GET whose channel fails inside the start itself (an https URL while no
// CA file can be read: the channel closes before the start returns) is
// reported once, not by the close and again by the failed start.
TEST(ZVConnectivityTestTest, AStartThatFailsAtOnceReportsOnce)
{
    struct Rec : public ZVConnectivityTestListener {
        void onResult(bool responded) override
        {
            boost::mutex::scoped_lock lock(mutex);
            results.push_back(responded);
        }
        boost::mutex mutex;
        std::vector<bool> results;
    };
    // The name is a global that every later test in this process would see, so it is put back at
    // the end.
    const std::string savedCa = g_certFileName;
    g_certFileName = "/nonexistent/zelvo-ca.pem";
    CoreHolder holder(true);
    Rec* rec = new Rec();   // the test owns it
    ZVConnectivityTest* test = nullptr;
    holder.run([&] {
        test = new ZVConnectivityTest(holder.core.get(), "https://127.0.0.1:9/", rec);
        test->run();
    });
    // A later op of the same delay runs after the posted report.
    std::vector<bool> heard;
    // The results are copied out inside the block because rec belongs to test and must not be
    // touched once test is deleted.
    ASSERT_EQ(ZV_OK, holder.core->schedBlock([&] {
        boost::mutex::scoped_lock lock(rec->mutex);
        heard = rec->results;
    }, false));
    holder.run([&] { delete test; });
    g_certFileName = savedCa;
    // The braces make a list of one element, false. A second report would make the lists differ in
    // length.
    EXPECT_EQ(std::vector<bool>{false}, heard);
}

}  // namespace ZV_UNIT_ID
