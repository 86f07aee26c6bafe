// The facade's life cycle over the real engine: initialise and shut down
// many times with nothing left behind, failed starts that leave a facade
// that starts again, the checks before a start, ports, proxy settings, the
// tag on a null handle and the state-file time texts.

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiTestSupport.h"
#include "ZVCiZones.h"
#include "ZVCoreMsg.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

TEST(ZVCiCycleConcurrencyTest, AHundredStartsAndStopsLeaveNoThreadOrDescriptor)
{
    zvtest::ScratchDir dir;
    fs::create_directories(dir / "data");
    const uint16_t port = zvtest::freePort(100);
    ZVCi* ci = zvtest::makeTestCi(pt::milliseconds(5));
    // Counted after the first cycle: the sanitizer runtimes and the log
    // start helpers of their own on first use.
    unsigned int threads = 0, fds = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ZV_OK, ci->initialize((dir / "data").wstring(), port, 0, zvtest::testGuid())) << "cycle " << i;
        ASSERT_TRUE(ci->isRunning());
        EXPECT_EQ(port, ci->settings().corePort);
        EXPECT_EQ(20u, ci->settings().peerId.size());
        // Drive the pump a little, so that ticks and engine events flow.
        ZVCoreMsg* m = nullptr;
        if (ci->getCoreMessageTimeout(&m, i % 10 == 0 ? 20 : 0) != ZV_ERR_TIMEOUT)
            ZVCoreMsg_destroy(m);
        ci->shutdown();
        ASSERT_FALSE(ci->isRunning());
        if (i == 0) {
            threads = zvtest::threadCount();
            fds = zvtest::fdCount();
        } else {
            EXPECT_LE(zvtest::threadsDownTo(threads), threads) << "cycle " << i;
            EXPECT_EQ(fds, zvtest::fdCount()) << "cycle " << i;
        }
    }
    ZVCi_destroy(ci);
}

TEST(ZVCiTest, AFailedStartLeavesAFacadeThatStartsAgain)
{
    zvtest::ScratchDir dir;
    fs::create_directories(dir / "data");
    zvtest::writeFile(dir / "plain-file", "not a folder");
    ZVCi* ci = zvtest::makeTestCi();
    const unsigned int threads = zvtest::settledThreadCount();

    // The stale state file cannot even be opened in a "folder" that is a file.
    EXPECT_EQ(ZV_ERR_IO_ERROR, ci->initialize((dir / "plain-file").wstring(), zvtest::freePort(100), 0,
                                              zvtest::testGuid()));
    EXPECT_FALSE(ci->isRunning());
    EXPECT_TRUE(ci->settings().dataDir.empty());
    EXPECT_TRUE(ci->settings().nodeId.empty());

    // The engine refuses to start: everything built so far goes again.
    ZVCoreOptions bad = zvtest::loopbackOptions();
    bad.bindAddress = "not an address";
    ci->setCoreOptions(bad);
    EXPECT_EQ(ZV_FAILURE, ci->initialize((dir / "data").wstring(), zvtest::freePort(100), 0, zvtest::testGuid()));
    EXPECT_FALSE(ci->isRunning());
    EXPECT_TRUE(ci->settings().peerId.empty());
    EXPECT_LE(zvtest::threadsDownTo(threads), threads);
    // Records are refused (and freed) while it is down.
    ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, ci->peekCoreMessage(nullptr));

    ci->setCoreOptions(zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, ci->initialize((dir / "data").wstring(), zvtest::freePort(100), 0, zvtest::testGuid()));
    EXPECT_TRUE(ci->isRunning());
    EXPECT_EQ(ZV_MSG_NOMSG, ci->peekCoreMessage(nullptr));
    ci->shutdown();
    ZVCi_destroy(ci);
}

TEST(ZVCiTest, TheNodeGuidIsCheckedBeforeAnythingStarts)
{
    struct Case {
        const char* name;
        std::string guid;
        ZVResult want;
    };
    const Case cases[] = {
        {"empty", "", ZV_ERR_BAD_NODEID},
        {"33 characters", std::string(33, 'A'), ZV_ERR_BAD_NODEID},
        {"32 characters", std::string(32, 'A'), ZV_OK},
        {"1 character", "A", ZV_OK},
    };
    zvtest::ScratchDir dir;
    fs::create_directories(dir / "data");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVCi* ci = zvtest::makeTestCi();
        EXPECT_EQ(c.want, ci->initialize((dir / "data").wstring(), zvtest::freePort(100), 0, c.guid));
        EXPECT_EQ(c.want == ZV_OK, ci->isRunning());
        if (c.want == ZV_OK) {
            std::string node;
            uint64_t now = 0;
            ci->getNode(&node, &now);
            EXPECT_EQ(c.guid, node);
            EXPECT_GT(now, 1700000000u);
            // A second start changes nothing.
            EXPECT_EQ(ZV_OK, ci->initialize((dir / "other").wstring(), 1, 0, "B"));
            EXPECT_EQ(c.guid, ci->settings().nodeId);
            ci->shutdown();
        }
        ZVCi_destroy(ci);
    }
}

TEST(ZVCiTest, CorePortChoice)
{
    zvtest::ScratchDir dir;
    fs::create_directories(dir / "data");
    const uint16_t port = zvtest::freePort(100);
    {
        ZVCi* ci = zvtest::makeTestCi();
        ASSERT_EQ(ZV_OK, ci->initialize((dir / "data").wstring(), port, 0, zvtest::testGuid()));
        EXPECT_EQ(port, ci->settings().corePort);
        ci->shutdown();
        ZVCi_destroy(ci);
    }
    {
        // No port given: the one the state file saved.
        ZVCi* ci = zvtest::makeTestCi();
        const ZVResult r = ci->initialize((dir / "data").wstring(), 0, 0, zvtest::testGuid());
        EXPECT_EQ(port, ci->settings().corePort);
        if (r == ZV_OK)
            ci->shutdown();
        ZVCi_destroy(ci);
    }
    {
        // No port given and none saved: one of 56065..59165.
        fs::create_directories(dir / "fresh");
        ZVCi* ci = zvtest::makeTestCi();
        const ZVResult r = ci->initialize((dir / "fresh").wstring(), 0, 0, zvtest::testGuid());
        EXPECT_GE(ci->settings().corePort, 56065);
        EXPECT_LE(ci->settings().corePort, 59165);
        if (r == ZV_OK)
            ci->shutdown();
        ZVCi_destroy(ci);
    }
}

TEST(ZVCiTest, ConfigurationCallsBeforeTheStart)
{
    ZVCi* ci = ZVCi_create();
    EXPECT_EQ(443, ci->settings().connectivityPortLow);
    EXPECT_EQ(56065, ci->settings().connectivityPortHigh);
    EXPECT_EQ(ZVCi_getDefaultBaseAddress(), ci->getServiceAddress("FindServices"));
    EXPECT_EQ(ZVCi_getDefaultBaseAddress(), ci->getServiceAddress("findservices"));
    EXPECT_NE(std::string::npos, ZVCi_getDefaultBaseAddress().find("/soapservices/services/FindServices"));
    ci->setBaseAddress("http://127.0.0.1:1/find");
    EXPECT_EQ("http://127.0.0.1:1/find", ci->getServiceAddress("FindServices"));

    // Host and port both, or nothing; credentials both, or none.
    ci->setProxy("proxy", 0, "u", "p");
    EXPECT_FALSE(ci->settings().proxySet);
    ci->setProxy(nullptr, 8080, "u", "p");
    EXPECT_FALSE(ci->settings().proxySet);
    ci->setProxy("proxy", 8080, nullptr, "p");
    EXPECT_TRUE(ci->settings().proxySet);
    EXPECT_EQ("proxy", ci->settings().proxyHost);
    EXPECT_EQ(8080, ci->settings().proxyPort);
    EXPECT_EQ(nullptr, ci->settings().proxyUser);
    EXPECT_EQ(nullptr, ci->settings().proxyPassword);
    ci->setProxy("proxy2", 3128, "user", "secret");
    EXPECT_STREQ("user", ci->settings().proxyUser);
    EXPECT_STREQ("secret", ci->settings().proxyPassword);

    // The GUID maker: the built-in one, a caller's, then the built-in again.
    const std::string g = ci->generateGuid();
    EXPECT_EQ(32u, g.size());
    EXPECT_EQ(std::string::npos, g.find_first_not_of("0123456789ABCDEF"));
    ci->setGuidCallback([] { return std::string("mine"); });
    EXPECT_EQ("mine", ci->generateGuid());
    ci->setGuidCallback(nullptr);
    EXPECT_EQ(32u, ci->generateGuid().size());

    EXPECT_FALSE(ci->allTorrentsPaused());
    EXPECT_TRUE(ci->isLatestBuild());
    // Calls that need the engine refuse quietly before the start.
    ci->setMaxUlRate(1000);
    EXPECT_EQ(0u, ci->settings().maxUlRate);
    std::string node = "unchanged";
    ci->getNode(&node, nullptr);
    EXPECT_EQ("unchanged", node);
    ci->shutdown();
    ZVCi_destroy(ci);

    // A null handle is no facade.
    EXPECT_FALSE(ZVCi_allTorrentsPaused(nullptr));
    EXPECT_TRUE(ZVCi_isLatestBuild(nullptr));
    ZVCi_destroy(nullptr);
    EXPECT_FALSE(ZVCi::isZVCi(nullptr));
}

TEST(ZVCiTest, TheProxyReachesTheEngineAndDestroyingARunningFacadeStopsItFirst)
{
    zvtest::ScratchDir dir;
    fs::create_directories(dir / "data");
    ZVCi* ci = zvtest::makeTestCi();
    ci->setProxy("127.0.0.1", 3128, "user", "secret");
    const unsigned int threads = zvtest::settledThreadCount();
    ASSERT_EQ(ZV_OK, ci->initialize((dir / "data").wstring(), zvtest::freePort(100), 0, zvtest::testGuid()));
    ASSERT_NE(nullptr, ci->getProxySettings());
    ci->setMaxUlRate(5000);
    EXPECT_EQ(5000u, ci->settings().maxUlRate);
    ci->useOldEmail(true);
    ZVCi_destroy(ci);
    EXPECT_LE(zvtest::threadsDownTo(threads), threads);
}

TEST(ZVCiTest, StateFileTimeTexts)
{
    const pt::ptime t(boost::gregorian::date(2000, 1, 1), pt::seconds(1));
    EXPECT_EQ("20000101T00:00:01", ZVCi_timeAsString(t));
    EXPECT_EQ(t, ZVCi_parseTime("20000101T00:00:01"));
    const pt::ptime now = pt::second_clock::universal_time();
    EXPECT_EQ(now, ZVCi_parseTime(ZVCi_timeAsString(now)));
    EXPECT_EQ(17u, ZVCi_timeStringNow().size());
    for (const char* bad : {"", "yesterday", "20000101 00:00:01", "20001301T00:00:01", "20000230T00:00:01",
                            "20000101T24:00:00", "20000101T00:00:01Z", "2000010xT00:00:01"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(ZVCi_parseTime(bad).is_not_a_date_time());
    }
}

// Zone ids come from pages: a decimal number in the signed 32-bit range,
// blanks around it allowed, names a zone; anything else names none.
TEST(ZVCiTest, ZoneIdsAndMembership)
{
    struct Case {
        const char* text;
        bool valid;
        int32_t zone;
    };
    const Case cases[] = {
        {"12", true, 12},         {" \t12\n", true, 12},         {"-3", true, -3},
        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0},
        {"-2147483649", false, 0}, {"99999999999999999999999", false, 0}, {"", false, 0},
        {"-", false, 0},          {"12a", false, 0},              {"1 2", false, 0},
        {"+5", false, 0},         {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        int32_t zone = 0;
        EXPECT_EQ(c.valid, ZVCiZones::parseId(c.text, &zone)) << "[" << c.text << "]";
        if (c.valid) {
            EXPECT_EQ(c.zone, zone) << c.text;
        }
    }
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    EXPECT_FALSE(r.ci->inZone("12"));
    // The service's answers, as the pump hands them to the facade: only a
    // success changes the membership, every answer reaches the application.
    const auto answer = [&](ZVResult result, bool join, int32_t zone, const char* key) {
        r.ci->addCoreMessage(ZVCoreMsg_createZoneManagerResult(nullptr, result, join, zone, nullptr, key));
        std::vector<ZVResult> seen;
        ZVCoreMsg* m = nullptr;
        while (r.ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
            if (m->type == ZV_MSG_ZONEMANAGER_RESULT)
                seen.push_back(m->result);
            ZVCoreMsg_destroy(m);
        }
        return seen;
    };
    EXPECT_EQ(std::vector<ZVResult>{ZV_OK}, answer(ZV_OK, true, 12, "K12"));
    EXPECT_EQ(std::vector<ZVResult>{ZV_ERR_ZONE_INVALIDTOKEN}, answer(ZV_ERR_ZONE_INVALIDTOKEN, true, 13, "K13"));
    // A join answered without a key is no membership, and says so.
    EXPECT_EQ(std::vector<ZVResult>{ZV_ERR_ZONE_INVALIDKEY}, answer(ZV_OK, true, 14, ""));
    EXPECT_EQ(std::vector<ZVResult>{ZV_OK}, answer(ZV_OK, true, 9, "K9"));
    EXPECT_TRUE(r.ci->inZone(" 12 "));
    EXPECT_TRUE(r.ci->inZone("9"));
    EXPECT_FALSE(r.ci->inZone("13"));
    EXPECT_FALSE(r.ci->inZone("14"));
    EXPECT_FALSE(r.ci->inZone("12\nforged"));
    EXPECT_EQ(2u, r.ci->getZoneCount());
    // Saved at once: the state file holds both keys.
    const std::string saved = zvtest::readWholeFile((r.dir / "data" / "zelvo.save").string());
    EXPECT_NE(std::string::npos, saved.find("<Zone id=\"9\" key=\"K9\"/>")) << saved;
    EXPECT_NE(std::string::npos, saved.find("<Zone id=\"12\" key=\"K12\"/>")) << saved;
    // A failed leave keeps the zone; a leave the service took removes it, and
    // the file with it.
    EXPECT_EQ(std::vector<ZVResult>{ZV_ERR_BAD_DATA}, answer(ZV_ERR_BAD_DATA, false, 12, nullptr));
    EXPECT_TRUE(r.ci->inZone("12"));
    EXPECT_EQ(std::vector<ZVResult>{ZV_OK}, answer(ZV_OK, false, 12, nullptr));
    EXPECT_FALSE(r.ci->inZone("12"));
    EXPECT_EQ(1u, r.ci->getZoneCount());
    EXPECT_EQ(std::string::npos,
              zvtest::readWholeFile((r.dir / "data" / "zelvo.save").string()).find("<Zone id=\"12\""));
    r.ci->shutdown();
    EXPECT_FALSE(r.ci->inZone("9"));
    EXPECT_EQ(0u, r.ci->getZoneCount());

    // The next run restores the zone from the state file.
    ZVCi* next = zvtest::makeTestCi();
    ASSERT_EQ(ZV_OK, next->initialize((r.dir / "data").wstring(), zvtest::freePort(100), 0, zvtest::testGuid()));
    EXPECT_TRUE(next->inZone("9"));
    EXPECT_FALSE(next->inZone("12"));
    EXPECT_EQ(1u, next->getZoneCount());
    next->shutdown();
    ZVCi_destroy(next);
}

} // namespace ZV_UNIT_ID
