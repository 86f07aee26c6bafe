// The node profile's message body, and the profile runner over a real
// engine with the connectivity fixtures the engine's own tests use: what the
// tests find reaches the profile, a runner runs once, and a runner stopped
// mid-run (or an engine that never reports) holds nobody up.

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ZVBuildId.h"
#include "ZVCi.h"
#include "ZVCiPump.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVProfile.h"
#include "ZVProfileRunner.h"
#include "ZVRuntime.h"
#include "ZVXmppSessionBoundaryProtocol.h"
#include "ZVConnectivityTestSupport.h"

namespace ZV_UNIT_ID {

// Compares whole profile bodies as text, checks how build ids are parsed and ordered, and runs the
// profile runner through a running facade. The runner tests feed their addresses in as a discovery
// event, start a runner and pump the facade's queue. The profile comes back as a bandwidth event,
// and an observer on the pump copies its values into the fixture, where the tests read them. A
// test therefore has to pump before it can expect a result. The wait bound and the forced draw are
// set without naming a runner, so the fixture puts them back after each test.
const PRTime kMicros = 1000000;

// Texts nobody filled in, such as OS, locale and proxyAgent, get no element, while untested
// bandwidths and the firewall check are written as -1. The body is compared as one string, so a
// changed order or a lost newline fails as well.
TEST(ZVProfileTest, BodyWithNothingTestedAndNoSystemData)
{
    ZVProfile p;
    // Times are in microseconds and the element is in milliseconds: 5 * 1000000 / 1000 gives the
    // 5000 expected below.
    const std::string body = p.writeStanzas(p.lastReported + 5 * kMicros);
    EXPECT_EQ("<zelvoBuildId>" + ZVBuildId::runningText() + "</zelvoBuildId>\n"
              "<lastReported>5000</lastReported>\n"
              "<utcOffset>0</utcOffset>\n"
              "<uploadBandwidthBPS>-1</uploadBandwidthBPS>\n"
              "<downloadBandwidthBPS>-1</downloadBandwidthBPS>\n"
              "<firewallCheck>-1</firewallCheck>\n"
              "<internalIPAddress>0.0.0.0</internalIPAddress>\n"
              "<externalIPAddress>0.0.0.0</externalIPAddress>\n"
              "<stuntType>STUNT_NONE</stuntType>\n"
              "<torrents>0</torrents>\n"
              "<activeTorrents>0</activeTorrents>\n"
              "<completedTorrents>0</completedTorrents>\n"
              "<completedActiveTorrents>0</completedActiveTorrents>\n"
              "<rssSubscriptions>0</rssSubscriptions>\n",
              body);
    // A first profile counts from 2000-01-01 00:00:01 UTC.
    const PRTime y2k1 = 946684801LL * kMicros;
    // Checked after writeStanzas, so it also shows that writing a body leaves lastReported where
    // it was.
    EXPECT_EQ(y2k1, p.lastReported);
}

TEST(ZVProfileTest, BodyWithSystemDataNatAndEscapedTexts)
{
    ZVProfile p;
    p.osName = "Mac OS X";
    p.extraSystemText = "40";
    p.osVersion = "10.4 <11>";
    // Beyond the 32-bit range, so a value narrowed on its way to the body would come out as
    // another number.
    p.freeStorage = 5000000000LL;
    ZVProfile::setText(p.cpuModel, "PowerPC G4");
    p.cpuSpeed = 1250;
    p.totalMemory = 1073741824LL;
    ZVProfile::setText(p.locale, "de_DE");
    p.utcOffset = -60;
    ZVProfile::setText(p.country, "DE");
    p.uploadBandwidth = 40000;
    p.downloadBandwidth = 250000;
    p.firewallCheck = 1;
    p.internalAddress = ZVNetAddr("192.168.1.7:5000");
    p.externalAddress = ZVNetAddr("10.1.2.3:6000");
    ZVProfile::setText(p.proxyAgent, "Squid & Co");
    // The wide text goes out as UTF-8, where U+00E4 becomes the bytes C3 A4. The expected literal
    // is split after those bytes because the C of CHINE is a hex digit and would be read as part
    // of the escape.
    p.machineId = L"M\u00e4CHINE";
    // With a NAT type set, the body gains the five elements from natType to natAddress, which the
    // first test's body lacks. A false hairpin is then written as 0, not left out.
    p.natType = ZV_NAT_OPEN;
    p.portPreserved = true;
    p.hairpin = false;
    p.natPort = 4000;
    // The most significant byte comes first: 0x0A000001 is written as 10.0.0.1.
    p.natAddress = 0x0A000001u;
    p.stuntType = STUNT_PORT_DEPENDENT;
    p.torrents = 4;
    p.activeTorrents = 3;
    p.completedTorrents = 2;
    p.completedActiveTorrents = 1;
    p.rssSubscriptions = 7;
    // 1500 microseconds are one and a half milliseconds, cut to 1 and not rounded up to 2.
    const std::string body = p.writeStanzas(p.lastReported + 1500);
    EXPECT_EQ("<OS>Mac OS X</OS>\n"
              "<OSVersion>10.4 &lt;11&gt;</OSVersion>\n"
              "<zelvoBuildId>" + ZVBuildId::runningText() + "</zelvoBuildId>\n"
              "<lastReported>1</lastReported>\n"
              "<freeStorage>5000000000</freeStorage>\n"
              "<cpuModel>PowerPC G4</cpuModel>\n"
              "<cpuSpeed>1250</cpuSpeed>\n"
              "<totalMemory>1073741824</totalMemory>\n"
              "<locale>de_DE</locale>\n"
              "<utcOffset>-60</utcOffset>\n"
              "<country>DE</country>\n"
              "<uploadBandwidthBPS>40000</uploadBandwidthBPS>\n"
              "<downloadBandwidthBPS>250000</downloadBandwidthBPS>\n"
              "<firewallCheck>1</firewallCheck>\n"
              "<internalIPAddress>192.168.1.7</internalIPAddress>\n"
              "<externalIPAddress>10.1.2.3</externalIPAddress>\n"
              "<stuntType>STUNT_PORT_DEPENDENT</stuntType>\n"
              "<torrents>4</torrents>\n"
              "<activeTorrents>3</activeTorrents>\n"
              "<completedTorrents>2</completedTorrents>\n"
              "<completedActiveTorrents>1</completedActiveTorrents>\n"
              "<rssSubscriptions>7</rssSubscriptions>\n"
              "<proxyAgent>Squid &amp; Co</proxyAgent>\n"
              "<machineId>M\xc3\xa4" "CHINE</machineId>\n"
              "<natType>" + std::string(ZVNatType_getString(ZV_NAT_OPEN)) + "</natType>\n"
              "<preservePort>1</preservePort>\n"
              "<hairpin>0</hairpin>\n"
              "<natPort>4000</natPort>\n"
              "<natAddress>10.0.0.1</natAddress>\n",
              body);
}

TEST(ZVBuildIdTest, ParseAndWriteTable)
{
    struct Case {
        const char* text;
        int result;
        const char* written;
    };
    // Letters are accepted in either case and the space before the number may be missing or
    // doubled; toString writes capitals and one space. Text after the digits is ignored, so "Ll
    // 7abc" gives LL 7. A number that is 0, missing or too large (99999999999 doesn't fit 32 bits)
    // fails with -1, as do the prefixes MR and XG.
    const Case cases[] = {
        {"mg(d)  36944", 0, "MG(D) 36944"}, {"MG 36944", 0, "MG 36944"}, {"WB12", 0, "WB 12"},
        {"Ll 7abc", 0, "LL 7"},             {"MG 0", -1, ""},            {"MR 5", -1, ""},
        {"XG 5", -1, ""},                   {"MG", -1, ""},              {"MG 99999999999", -1, ""},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZVBuildId id;
        ASSERT_EQ(c.result, id.fromString(c.text));
        if (c.result == 0) {
            EXPECT_EQ(c.written, id.toString());
        }
    }
    ZVBuildId a, b;
    ASSERT_EQ(0, a.fromString("MG 10"));
    ASSERT_EQ(0, b.fromString("MG(D) 11"));
    // The higher number wins, 11 over 10, and the (D) on one side doesn't prevent it.
    EXPECT_TRUE(b.replaces(a));
    EXPECT_FALSE(a.replaces(b));
    // Parsing into a used id overwrites it. MB 11 has a higher number than MG 10 but a different
    // prefix, so it doesn't replace it.
    ASSERT_EQ(0, b.fromString("MB 11"));
    EXPECT_FALSE(b.replaces(a));
}

// The profile runner over a running facade, its test addresses given by a
// discovery answer.
class ProfileRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZV_OK, run.result);
        run.ci->pump().setObserver([this](const char* name, const ZVCoreMsg* m) {
            if (std::string(name) != "handleBandwidthTested")
                return;
            const XMPPBandwidthTestedParams* p = ZVCoreMsg_params<XMPPBandwidthTestedParams>(m);
            if (p && p->profile) {
                ++bandwidthEvents;
                // The values are copied out because the profile is reached through the message.
                // Passing lastReported as the current time makes the elapsed time 0, so the text
                // doesn't depend on the clock.
                lastBody = p->profile->writeStanzas(p->profile->lastReported);
                lastFirewall = p->profile->firewallCheck;
                lastDown = p->profile->downloadBandwidth;
            }
        });
    }
    void TearDown() override
    {
        // Back to ten minutes. Google Test calls TearDown after a failed ASSERT too, so the 300 ms
        // bound of one test can't reach the next.
        ZVProfileRunner_setMaxWaitMs(10u * 60u * 1000u);
        ZVProfileRunner_forceBandwidthDraw(-1);
    }
    void discover(const std::string& down, const std::string& fw, const std::string& ip, const std::string& stun,
                  const std::string& stunt)
    {
        run.ci->addCoreMessage(
            ZVCoreMsg_createFindClientServicesEvent(ZV_OK, down.c_str(), down.c_str(), fw.c_str(), "", ip.c_str(),
                                                    stun.c_str(), stunt, nullptr));
        // The event goes through the queue, so the addresses aren't in place when addCoreMessage
        // returns. A runner started before this wait ends could miss them.
        pump([&] { return run.ci->testAddress(0) == down; });
    }
    template <class Pred> bool pump(Pred done, int ms = 30000)
    {
        return zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                // Drains the queue until 20 ms pass without a message, and then asks done(), so a
                // condition is judged after the waiting events were handled.
                while (run.ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m)
                    ZVCoreMsg_destroy(m);
                return done();
            },
            ms);
    }

    zvtest::RunningCi run;
    int bandwidthEvents = 0;
    std::string lastBody;
    // -2 means no event has arrived yet; -1 is what a profile holds for something untested.
    int32_t lastFirewall = -2;
    int32_t lastDown = -2;
};

TEST_F(ProfileRunnerTest, TheEngineTestsFillTheProfileOnceARun)
{
    zvtest::ProfileServer server;
    zvtest::StuntServer stunt("{\"answer\": [1]}");
    zvtest::Stund stund;
    ASSERT_NE(0, server.port) << "python3 profile server did not start";
    ASSERT_NE(0, stunt.port) << "python3 STUNT server did not start";
    ASSERT_NE(0, stund.port) << "stund did not start";
    // Firewalled: the engine goes on to its STUNT and STUN tests.
    discover(server.url("/down?bytes=1000"), server.url("/say/FAILURE"), server.url("/ip"), stund.entry(),
             stunt.entry());
    // The new profile is handed over and not deleted here; the test sees it again through the
    // observer.
    ZVProfileRunner runner = ZVProfileRunner_create(new ZVProfile());
    ZVProfileRunner_runRemoteTests(runner, run.ci);
    // A second start of the same runner does nothing.
    ZVProfileRunner_runRemoteTests(runner, run.ci);
    ASSERT_TRUE(pump([&] { return bandwidthEvents > 0; }));
    ZVProfileRunner_destroy(runner);
    EXPECT_EQ(1, bandwidthEvents);
    EXPECT_EQ(1, lastFirewall);
    // Not the one run in a hundred that measures bandwidth.
    EXPECT_EQ(-1, lastDown);
    EXPECT_NE(std::string::npos, lastBody.find("<externalIPAddress>127.0.0.1</externalIPAddress>")) << lastBody;
    EXPECT_NE(std::string::npos, lastBody.find("<proxyAgent>test agent</proxyAgent>")) << lastBody;
    EXPECT_NE(std::string::npos, lastBody.find("<stuntType>STUNT_INDEPENDENT</stuntType>")) << lastBody;
    EXPECT_NE(std::string::npos, lastBody.find("<natAddress>127.0.0.1</natAddress>")) << lastBody;
    // Counts the address requests the server saw. One request shows that the second start didn't
    // repeat the tests, which the single event alone wouldn't prove.
    size_t ipChecks = 0;
    for (const std::string& line : server.drain())
        ipChecks += line.compare(0, 7, "REQ /ip") == 0 ? 1 : 0;
    EXPECT_EQ(1u, ipChecks);
}

TEST_F(ProfileRunnerTest, DestroyedMidRunItReturnsAtOnceAndPostsNothing)
{
    zvtest::ProfileServer server;
    ASSERT_NE(0, server.port) << "python3 profile server did not start";
    // The one run in a hundred: a bandwidth test that takes 20 s.
    ZVProfileRunner_forceBandwidthDraw(42);
    // What the runner appends lands in a parameter of its own.
    discover(server.url("/down?bytes=2000000&rate=100000&x="), "", "", "", "");
    ZVProfileRunner runner = ZVProfileRunner_create(new ZVProfile());
    ZVProfileRunner_runRemoteTests(runner, run.ci);
    // Waits until the download has reached the server; otherwise the runner might be destroyed
    // before the engine had begun.
    ASSERT_FALSE(server.waitFor("REQ /down").empty());
    const auto before = std::chrono::steady_clock::now();
    ZVProfileRunner_destroy(runner);
    const auto took = std::chrono::steady_clock::now() - before;
    // Far below the 20 s of the download, so a destroy that waited for the engine would fail here.
    EXPECT_LT(took, std::chrono::seconds(2));
    // The engine's late report finds no runner; nothing reaches the facade.
    run.ci->shutdown();
    EXPECT_EQ(0, bandwidthEvents);
}

TEST_F(ProfileRunnerTest, AnEngineThatNeverReportsIsWaitedForABoundedTime)
{
    zvtest::ProfileServer server;
    ASSERT_NE(0, server.port) << "python3 profile server did not start";
    ZVProfileRunner_forceBandwidthDraw(42);
    // The download would last 2000000 / 100000 = 20 s, so the 300 ms bound passes first. The 10 s
    // limit of the pump below is also shorter than the download, so the event can't stem from a
    // finished test.
    ZVProfileRunner_setMaxWaitMs(300);
    discover(server.url("/down?bytes=2000000&rate=100000&x="), "", "", "", "");
    ZVProfileRunner runner = ZVProfileRunner_create(new ZVProfile());
    ZVProfileRunner_runRemoteTests(runner, run.ci);
    // The profile goes out with what is known when the bound passes.
    ASSERT_TRUE(pump([&] { return bandwidthEvents > 0; }, 10000));
    // -1 and not the fixture's -2: the event did arrive, with the bandwidth still unmeasured.
    EXPECT_EQ(-1, lastDown);
    ZVProfileRunner_destroy(runner);
}

} // namespace ZV_UNIT_ID
