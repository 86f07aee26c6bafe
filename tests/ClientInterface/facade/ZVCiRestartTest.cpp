// The real facade over the real engine and the tests' stand-in service: a
// download started, paused and resumed in stages with its reports, a cancel
// with its notice, then a restart whose restored transfer waits asleep,
// wakes at the login without asking the service again and announces on the
// real engine with the token it kept.

#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiStateTestSupport.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvservicetest::field;
using zvstatetest::CiOver;

const char* const NS = "http://127.0.0.1/services/0.8.0";

class RestartTest : public ::testing::Test {
protected:
    RestartTest()
    {
        ZVProtocol::setServiceNamespace(NS);
        g_certFileName = service.pki.cert("ca");
        ZVServices::setGuestLogin("guest");
    }
    ~RestartTest() override
    {
        g_certFileName.clear();
        ZVServices::setGuestLogin("");
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
    }
    std::string url(const std::string& name) const { return service.https("/services/" + name); }
    std::string item(const std::string& name) const
    {
        return "<item xmlns=''><name>" + name + "</name><address>" + url(name) + "</address></item>";
    }
    size_t count(const std::string& name) const { return service.received("/services/" + name).size(); }
    std::string body(const std::string& name, size_t i) const
    {
        return field(service.received("/services/" + name).at(i), "body");
    }
    void scriptService()
    {
        std::string list;
        for (const char* n : {"SessionStart", "SessionEnd", "DStart", "DComplete", "DInProgress", "ReqToken", "DCancel"})
            list += item(n);
        ASSERT_TRUE(service.script("/services/FindServices",
                                   "\"result\": \"FindServicesResult\", \"inner\": \"<Services>" + list + "</Services>\""));
        ASSERT_TRUE(service.script("/services/SessionStart", "\"result\": \"SessionStartResult\", \"inner\": "
                                                             "\"<sessionId>s</sessionId>\", \"session\": \"hdr\""));
    }
    // The service's DStart answer for a package: a token, the stand-in's
    // own address as the tracker (it logs every announce) and progress
    // reports on.
    void scriptDStart(const ZVTorrentHash& hash, const std::string& attempt)
    {
        ASSERT_TRUE(service.script("/services/DStart",
                                   "\"result\": \"DStartResult\", \"inner\": \"<torrentId>" + hash.longHex() +
                                       "</torrentId><tracker>" + service.http("/announce") + "</tracker><token>0A1B2C3D</token>"
                                       "<DInProgressRate>10</DInProgressRate>\"",
                                   attempt));
    }
    // Pumps until cond holds.
    bool pumpUntil(ZVCi* ci, const std::function<bool()>& cond, int ms = 15000)
    {
        return zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                while (ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m != nullptr) {
                    if (m->type == ZV_MSG_LOGIN_RESULT && m->result == ZV_OK)
                        loggedIn = true;
                    ZVCoreMsg_destroy(m);
                }
                return cond();
            },
            ms);
    }
    void login(ZVCi* ci)
    {
        loggedIn = false;
        ci->getServiceAddresses().setAddressOf("FindServices", url("FindServices"), NS);
        ci->login("user", "pw", nullptr);
        ASSERT_TRUE(pumpUntil(ci, [&] { return loggedIn; }));
    }

    zvservicetest::TestService service;
    bool loggedIn = false;
};

TEST_F(RestartTest, PauseStagesCancelAndARestartThatAnnouncesAgain)
{
    ASSERT_TRUE(service.up());
    scriptService();
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    const zvtest::MadePackage pkg = zvtest::makePackage(dir / "src", L"Pkg", {300000}, 11, true);
    const zvtest::MadePackage other = zvtest::makePackage(dir / "src2", L"Other", {40000}, 12, true);
    scriptDStart(pkg.hash, "0");
    scriptDStart(other.hash, "1");
    {
        CiOver a(data);
        ASSERT_EQ(ZV_OK, a.result);
        login(a.ci);
        uint32_t n = 0;
        ASSERT_EQ(ZV_OK, a.ci->startDownload(pkg.packageFile.wstring(), dest.wstring(), &n, false, "URI", true));
        ZVTorrentStatus* ts = a.ci->findTorrent(n);
        ASSERT_NE(nullptr, ts);
        // The service's answer makes the engine transfer.
        ASSERT_TRUE(pumpUntil(a.ci, [&] { return ts->getCoreId() != 0; }));
        EXPECT_EQ(1u, count("DStart"));

        // Paused: a "PAU" report; resumed: a "RES" report, and the token it
        // holds spares asking the service again.
        const size_t reports = count("DInProgress");
        a.ci->pauseAllTorrents(true);
        ASSERT_TRUE(service.waitReceived("/services/DInProgress", reports + 1));
        EXPECT_NE(std::string::npos, body("DInProgress", reports).find("PAU")) << body("DInProgress", reports);
        a.ci->pauseAllTorrents(false);
        ASSERT_TRUE(service.waitReceived("/services/DInProgress", reports + 2));
        EXPECT_NE(std::string::npos, body("DInProgress", reports + 1).find("RES"));
        EXPECT_EQ(1u, count("DStart"));
        EXPECT_EQ(0u, count("ReqToken"));

        // A second download canceled by the user: DCancel with what the
        // user saw.
        uint32_t m = 0;
        ASSERT_EQ(ZV_OK, a.ci->startDownload(other.packageFile.wstring(), dest.wstring(), &m, false, "URI", true));
        ZVTorrentStatus* o = a.ci->findTorrent(m);
        ASSERT_TRUE(pumpUntil(a.ci, [&] { return o->getCoreId() != 0; }));
        ASSERT_EQ(ZV_OK, a.ci->cancelTransfer(m, true, 1234, "active", 10));
        // It goes in a pump turn, once the engine's peer log has come.
        ASSERT_TRUE(pumpUntil(a.ci, [&] { return service.received("/services/DCancel").size() >= 1; }));
        EXPECT_NE(std::string::npos, body("DCancel", 0).find("<transferStatus>active</transferStatus>"));
        EXPECT_EQ(nullptr, a.ci->findTorrent(m));
        ASSERT_EQ(ZV_OK, a.ci->saveState());
    }
    const size_t dstarts = count("DStart");
    CiOver b(data);
    ASSERT_EQ(ZV_OK, b.result);
    // As the shell starts: paused, the state loaded, then the login.
    b.ci->pauseAllTorrents(true);
    ASSERT_EQ(ZV_OK, b.ci->loadState());
    ASSERT_EQ(1u, b.ci->transfers().size());
    ZVTorrentStatus* ts = b.ci->torrentByHash(pkg.hash, nullptr);
    ASSERT_NE(nullptr, ts);
    EXPECT_NE(0u, ts->getCoreId());
    EXPECT_TRUE(ts->m_pausedInEngine);
    login(b.ci);
    // Released by the model after the login: woken with the token it
    // kept, the transfer announces again on the real engine, and the
    // service was never asked for a token again.
    const size_t announces = service.received("/announce").size();
    b.ci->pauseAllTorrents(false);
    EXPECT_FALSE(ts->m_pausedInEngine);
    EXPECT_NE(0u, ts->getCoreId());
    ASSERT_TRUE(pumpUntil(b.ci, [&] { return service.received("/announce").size() > announces; }));
    const std::string query = field(service.received("/announce").back(), "query");
    EXPECT_NE(std::string::npos, query.find("token=")) << query;
    EXPECT_NE(std::string::npos, query.find("info_hash=")) << query;
    EXPECT_EQ(dstarts, count("DStart"));
    EXPECT_EQ(0u, count("ReqToken"));
}

} // namespace ZV_UNIT_ID
