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
#include "ZVHttpTestServers.h"
#include "ZVPeerConnAttempt.h"
#include "ZVServerTestSupport.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

namespace {

// Keeps what profile runs report, so that a test on its own thread can wait for a report and then
// read it. Each onDone fills all fields and wakes the waiter under one hold of events.mutex, so a
// reader that takes the mutex cannot meet a half-written report.
class CoreProfileRec : public ZVCoreProfileTestListener {
public:
    void onDone(uint32_t, uint32_t, int firewalled, const ZVNetAddr&, const ZVNetAddr&, uint16_t,
                ZVStuntType stuntType, ZVNatType natType, bool, bool, uint16_t mappedPort, uint32_t mappedAddress,
                const ZVProfileTestResults& results, const char*) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        bits.push_back(results.bits());
        lastFirewalled = firewalled;
        lastStunt = stuntType;
        lastNat = natType;
        lastMappedPort = mappedPort;
        lastMappedAddress = mappedAddress;
        events.notify();
    }
    // Takes events.mutex itself, and boost::mutex is not recursive, so code that already holds the
    // mutex must read bits directly.
    size_t count()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return bits.size();
    }
    zvtest::Events events;
    // One entry per onDone call, so the size tells a lost report (0) from a repeated one (2 or
    // more).
    std::vector<unsigned int> bits;
    // This and the fields below hold the newest report alone; until the first one they keep these
    // defaults.
    int lastFirewalled = 0;
    ZVStuntType lastStunt = STUNT_NONE;
    ZVNatType lastNat = ZV_NAT_NOT_TESTED;
    uint16_t lastMappedPort = 0;
    uint32_t lastMappedAddress = 0;
};

// Both callbacks write to one list, 1 or 0 for a result and -1 for a failure, so comparing the
// whole list also catches a second call or one of the wrong kind.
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
    ~ZVCoreProfileConcurrencyTest() override { core.reset(); }
    // Call it once per test: create() runs before reset() lets go of an engine already held, so a
    // second call would have two engines alive on the same port and data directory.
    ZVCore* start(uint16_t localPort = 0)
    {
        core.reset(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(), port,
                                  localPort, false, std::vector<char>(), zvtest::loopbackOptions()));
        return core.get();
    }
    zvtest::ScratchDir dir;
    uint16_t port;
    // Declared last and so destroyed first, while the scratch directory with the engine's data
    // still exists.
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
    // The lambda holds recs and core by reference; the join below keeps both valid for as long as
    // the thread runs.
    boost::thread runner([&] {
        core->runProfileTests(0, recs[0]);
        core->runProfileTests(0, recs[1]);
    });
    runner.join();
    // The download is too slow to finish here, so this report has to come from the first run being
    // cut short by the second.
    ASSERT_TRUE(recs[0]->events.waitUntil([&] { return !recs[0]->bits.empty(); }, 10000));
    // A download request did reach the server, so the runs got as far as real traffic.
    ASSERT_FALSE(server.waitFor("REQ /down").empty());
    core->runProfileTests(0, recs[2]);
    // Deletes the engine with the third run just begun. The counts are read below without waiting,
    // so every report must be in by the time the delete returns.
    core.reset();
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(1u, recs[i]->count()) << i;
        // Guards bits[0], which must not be read when no report came.
        if (recs[i]->count() == 1) {
            // No bit is set because no run got to finish a measurement.
            EXPECT_EQ(0u, recs[i]->bits[0]) << i;
        }
    }
}

TEST_F(ZVCoreProfileConcurrencyTest, ReachabilityCheckSetsTheLowPortSwitch)
{
    zvtest::ProfileServer server;
    ASSERT_NE(0, server.port);
    ASSERT_NE(nullptr, start());
    // The switch lives outside the engine, so it is first set to the opposite of what the test
    // expects; a false left by earlier code would prove nothing.
    ZVPeerConnAttempt_setTryLowPorts(true);
    boost::shared_ptr<CoreRunnerRec> rec(new CoreRunnerRec());
    core->runConnectivityTest(server.url("/status/404").c_str(), server.url("/ok").c_str(), rec);
    ASSERT_TRUE(rec->events.waitUntil([&] { return !rec->heard.empty(); }, 30000));
    EXPECT_EQ(std::vector<int>{1}, rec->heard);
    // Reachable: no more low-port tries.
    EXPECT_FALSE(ZVPeerConnAttempt_getTryLowPorts());
}

// What a profile run found reaches the trackers: a firewalled engine behind
// an open NAT whose TCP ports are kept and whose STUNT check passed tells
// both trackers it takes pseudo-TCP at the mapped endpoint and STUNT, and
// the status page shows the STUNT verdict.
TEST_F(ZVCoreProfileConcurrencyTest, ProfileResultsGoIntoAnnouncesAndTheStatusDocument)
{
    zvtest::ProfileServer server;
    zvtest::StuntServer stunt("{\"answer\": [1]}");
    zvtest::Stund stund;
    ASSERT_NE(0, server.port) << "python3 profile server did not start";
    ASSERT_NE(0, stunt.port) << "python3 STUNT server did not start";
    ASSERT_NE(0, stund.port) << "stund did not start";
    // A bencoded reply of 27 bytes: an interval of 1800 seconds and an empty peer list, so the
    // transfer gets no peers from it.
    const std::string body = "d8:intervali1800e5:peers0:e";
    zvtest::ScriptedServer http;
    ASSERT_TRUE(http.start(zvtest::ServerScript()
                               .connection()
                               .expect(1)
                               .send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body)
                               .close(),
                           "127.0.0.1"));
    // Silent: the one announce of each kind is all the test reads.
    zvtrackertest::UdpTracker udp({zvtrackertest::UdpStep()});
    ASSERT_NE(0, udp.port) << "python3 UDP tracker did not start";

    const uint16_t localPort = zvtest::freePort();
    ASSERT_NE(nullptr, start(localPort));
    // The firewall check says the engine cannot be reached from outside.
    core->setProfileUrls("", "", server.url("/say/FAILURE"), server.url("/ip"), stunt.entry(), stund.entry());
    boost::shared_ptr<CoreProfileRec> rec(new CoreProfileRec());
    core->runProfileTests(0, rec);
    ASSERT_TRUE(rec->events.waitUntil([&] { return !rec->bits.empty(); }, 30000));
    // These are assertions, not expectations, because the announces checked further down are built
    // from exactly these values.
    ASSERT_EQ(1, rec->lastFirewalled);
    ASSERT_EQ(STUNT_INDEPENDENT, rec->lastStunt);
    ASSERT_EQ(ZV_NAT_OPEN, rec->lastNat);
    ASSERT_EQ(0x7f000001u, rec->lastMappedAddress);
    // The port is picked at run time, so it is kept here to build the expected bytes and query
    // below.
    const uint16_t mapped = rec->lastMappedPort;
    ASSERT_NE(0, mapped);

    const zvtest::MadePackage package = zvtest::makePackage(dir / "src", L"Announced", {70000}, 11, true);
    ASSERT_FALSE(package.packageFile.empty());
    boost::filesystem::create_directories(dir / "dest");
    unsigned int id = 0;
    ZVMetaInfoTorrentArgs args;
    args.packageFile = package.packageFile;
    args.destDir = dir / "dest";
    args.trackerUrl = "http://127.0.0.1:" + std::to_string(http.port()) + "/announce";
    args.udpTrackerPort = udp.port;
    ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
    // Started after the profile run has reported, so that the first announce can already carry its
    // results.
    core->startTorrent(id, false, false);

    const std::string datagram = udp.nextRequest();
    ASSERT_GE(datagram.size(), 95u);
    // Bytes 83 to 92 of the datagram: four bytes of 1, the mapped address and the mapped port,
    // both big-endian. With port 5000 the hex is 01010101 7f000001 1388. The size check above
    // keeps substr within the data.
    EXPECT_EQ(zvtrackertest::hex(std::string("\x01\x01\x01\x01", 4) + zvtrackertest::be32(0x7f000001) +
                                 zvtrackertest::be16(mapped)),
              zvtrackertest::hex(datagram.substr(83, 10)));

    std::string log;
    // The predicate stores each log it fetches, so after success log holds the very text in which
    // the request was found.
    ASSERT_TRUE(zvtest::pollUntil([&] { return (log = http.log()).find("REQ GET ") != std::string::npos; }, 20000));
    const std::string::size_type fw = log.find("&fw=");
    ASSERT_NE(std::string::npos, fw) << log;
    // Compares the rest of the request line as one string, so the order of the parameters counts
    // too. The cut ends at the next '|' in the log; without one, substr runs to the end.
    EXPECT_EQ("&fw=1&event=started&udpVersion=1&stun=1&udpIp=127.0.0.1&udpPort=" + std::to_string(mapped) +
                  "&udpDownloaded=0&udpUploaded=0&show_seeds=0&bg=0&tcpVersion=1&stunt=1&ip=127.0.0.1 HTTP/1.0",
              log.substr(fw, log.find('|', fw) - fw));

    const zvservertest::CurlReply data = zvservertest::curlGet(localPort, "/data");
    ASSERT_EQ(200, data.status);
    // Plain text search, so the space after each colon is part of what must match.
    EXPECT_NE(std::string::npos, data.body.find("\"firewalled\": \"yes\"")) << data.body;
    EXPECT_NE(std::string::npos, data.body.find("\"stunStatus\": \"OPEN\"")) << data.body;
    EXPECT_NE(std::string::npos, data.body.find("\"stuntStatus\": \"STUNT_INDEPENDENT\"")) << data.body;
}

}  // namespace ZV_UNIT_ID
