// A hostile page against the real local server: the model over the real
// facade and engine answers curl on 127.0.0.1, sent by a page of another
// site (its Origin) without a validated token. The page cannot cancel the
// user's send (the sender's files keep their sha256, as sha256sum reads
// them), cannot leave a zone, and reads no package key; a local program
// with a validated token removes the send but still keeps its files.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVCiTestSupport.h"
#include "ZVAppCiForwarder.h"
#include "ZVAppCiRestOut.h"
#include "ZVAppRest.h"
#include "ZVAppRestHandler.h"
#include "ZVAppRestTokens.h"
#include "ZVCi.h"
#include "ZVTestCommand.h"
#include "ZVTestPorts.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

// The shell's cancel, as the desktop does it: the transfer goes, with its
// files when the model says so.
class DeletingApp : public zvtest::ZVAppRecorder {
public:
    using ZVAppRecorder::ZVAppRecorder;
    void OnCanceledTorrent(ZVTransferState* t, bool, bool deleteFiles, bool purged) override
    {
        DeleteTorrent(t->m_torrentNumber, deleteFiles, purged, true);
    }
};

class HostilePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"curl", "sha256sum"})
            ASSERT_EQ(0, zvtest::runCommand(std::string("command -v ") + tool).exitCode) << "missing " << tool;
        ci = zvtest::makeTestCi();
        fs::create_directories(work.path() / "data");
        port = zvtest::freePort();
        ASSERT_EQ(ZV_OK, ci->initialize((work.path() / "data").wstring(), zvtest::freePort(100), port,
                                        zvtest::testGuid()));
        forwarder.reset(new ZVAppCiForwarder(ci));
        app.reset(new DeletingApp(log));
        app->SetFacade(forwarder.get());
        out.reset(new ZVAppCiRestOut(*ci));
        rest.reset(new ZVAppRest(*app, *out));
        alive = std::make_shared<std::atomic<bool> >(true);
        ZVCi* c = ci;
        ci->registerRestHandler(boost::shared_ptr<ZVRestHandler>(
            new ZVAppRestHandler(rest.get(), alive, [c](ZVCoreMessage* m) { c->addCoreMessage(m); })));
        app->LoginSuccessful(false);
    }
    void TearDown() override
    {
        if (alive)
            alive->store(false);
        if (ci != nullptr && ci->isRunning())
            ci->shutdown();
        rest.reset();
        out.reset();
        app.reset();
        forwarder.reset();
        if (ci != nullptr)
            ZVCi_destroy(ci);
    }

    // curl's answer body, while this thread pumps the model as the shell
    // would: the request is dispatched here, on the main thread.
    std::string get(const std::string& pathAndQuery, bool fromHostilePage = true)
    {
        std::atomic<bool> done(false);
        zvtest::CommandResult r{-1, ""};
        const std::string origin = fromHostilePage ? "-H 'Origin: https://evil.example' " : "";
        std::thread client([&] {
            r = zvtest::runCommand("curl -s --max-time 20 " + origin + "'http://127.0.0.1:" + std::to_string(port) +
                                   pathAndQuery + "'");
            done = true;
        });
        while (!done) {
            ZVCoreMsg* m = nullptr;
            const ZVResult kind = forwarder->getCoreMessageTimeout(&m, 20);
            if (kind == ZV_ERR_TIMEOUT || m == nullptr)
                continue;
            app->HandleCoreMessage(kind, m);
            forwarder->destroyCoreMessage(m);
        }
        client.join();
        EXPECT_EQ(0, r.exitCode) << pathAndQuery;
        return r.out;
    }
    std::string sha256Of(const std::vector<fs::path>& files)
    {
        std::string list;
        for (const fs::path& f : files)
            list += " '" + f.string() + "'";
        return zvtest::runCommand("sha256sum" + list).out;
    }
    std::string validatedToken()
    {
        ZVAppRestTokens::Issued t;
        EXPECT_TRUE(rest->Tokens().Issue(work.path() / "data", &t));
        std::ofstream(t.filePath) << t.diskToken;
        EXPECT_TRUE(rest->Tokens().Validate(t.netToken));
        return t.netToken;
    }

    zvtest::ScratchDir work;
    ZVCi* ci = nullptr;
    uint16_t port = 0;
    std::vector<std::string> log;
    std::unique_ptr<ZVAppCiForwarder> forwarder;
    std::unique_ptr<DeletingApp> app;
    std::unique_ptr<ZVAppCiRestOut> out;
    std::unique_ptr<ZVAppRest> rest;
    std::shared_ptr<std::atomic<bool> > alive;
};

TEST_F(HostilePage, CannotCancelASendLeaveAZoneOrReadTheKey)
{
    // The user's send: the facade's record of the package, whose files are
    // the user's originals, and the model's sent record of it.
    const zvtest::MadePackage made = zvtest::makePackage(work.path() / "src", L"Holiday", {20000, 3000}, 61);
    ASSERT_FALSE(made.packageFile.empty());
    const fs::path originals = work.path() / "originals";
    zvtest::placeFiles(made, originals);
    uint32_t n = 0;
    ASSERT_EQ(ZV_OK, ci->startDownload(made.packageFile.wstring(), originals.wstring(), &n, true, "", true));
    auto* sent = new ZVTransferState(L"friend@example.com", L"Holiday", originals.wstring(), L"", 1000, 400, 23, 100,
                                     ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE, true, n, 1);
    ASSERT_NE(-1, app->AddTransfer(sent, false, false));
    std::vector<fs::path> files;
    for (const std::wstring& name : made.names)
        files.push_back(originals / name);
    const std::string before = sha256Of(files);
    ASSERT_EQ(2u, std::count(before.begin(), before.end(), '\n')) << before;
    const std::string id = made.hash.longHex();

    std::string body = get("/rest/transfer.cancel?torrentId=" + id + "&delete=1");
    EXPECT_NE(std::string::npos, body.find("\"statusId\": 902")) << body;
    body = get("/rest/transfer.cancel?torrentId=" + id);
    EXPECT_NE(std::string::npos, body.find("\"statusId\": 902")) << body;
    EXPECT_EQ(before, sha256Of(files));
    EXPECT_EQ(sent, app->LookupTransferState(id));

    body = get("/rest/leaveZone?token=t&zoneId=5&format=xml");
    EXPECT_NE(std::string::npos, body.find("<LeaveZone>\n\t<status>\n\t\t<statusStr>denied</statusStr>")) << body;

    // The info answers, without the key that would open the package.
    char* key = nullptr;
    int keyLength = 0;
    ci->getTorrentKey(n, &key, &keyLength);
    ASSERT_EQ(32, keyLength);
    const std::string keyHex = ZVUtil_hexEncode(key, static_cast<unsigned int>(keyLength));
    body = get("/rest/transfer.info?torrentId=" + id);
    EXPECT_NE(std::string::npos, body.find("\"description\": \"Holiday\"")) << body;
    EXPECT_EQ(std::string::npos, body.find("\"key\"")) << body;
    EXPECT_EQ(std::string::npos, body.find(keyHex)) << body;

    // A local program with a validated token reads the key and takes the
    // send away; the originals stay as they were.
    const std::string token = validatedToken();
    body = get("/rest/transfer.info?torrentId=" + id + "&netToken=" + token, false);
    EXPECT_NE(std::string::npos, body.find("\"key\": \"" + keyHex + "\"")) << body;
    body = get("/rest/transfer.cancel?torrentId=" + id + "&delete=1&netToken=" + token, false);
    EXPECT_NE(std::string::npos, body.find("\"statusId\": 205")) << body;
    EXPECT_EQ(nullptr, app->LookupTransferState(id));
    EXPECT_EQ(nullptr, ci->findTorrent(n));
    EXPECT_EQ(before, sha256Of(files));
}

// The facade's zone requests: a zone id that is no unsigned number, or a
// service without the message's address, comes back as a zone result with
// the cookie at once, so the page's request is answered, never held.
TEST_F(HostilePage, ZoneRequestsTheFacadeRefusesComeBackAsResults)
{
    int cookies[4];
    EXPECT_EQ(ZV_ERR_ZONE_INVALIDZONE, ci->joinZone("t", "-5", &cookies[0]));
    EXPECT_EQ(ZV_ERR_ZONE_INVALIDZONE, ci->leaveZone("t", "5x", &cookies[1]));
    EXPECT_EQ(ZV_ERR_NOSERVADDR, ci->joinZone("t", " 5 ", &cookies[2]));
    EXPECT_EQ(ZV_ERR_NOSERVADDR, ci->leaveZone("t", "7", &cookies[3]));
    std::vector<std::string> got;
    ZVCoreMsg* m = nullptr;
    while (got.size() < 4 && forwarder->getCoreMessageTimeout(&m, 2000) != ZV_ERR_TIMEOUT && m != nullptr) {
        if (m->type == ZV_MSG_ZONEMANAGER_RESULT) {
            XMPPZoneManagerParams* p = ZVCoreMsg_params<XMPPZoneManagerParams>(m);
            got.push_back(std::to_string(static_cast<int*>(m->cookie) - cookies) + " " + std::to_string(m->result) +
                          (p != nullptr && p->join ? " join" : " leave"));
            m->cookie = nullptr;
        }
        forwarder->destroyCoreMessage(m);
    }
    EXPECT_EQ((std::vector<std::string>{"0 " + std::to_string(ZV_ERR_ZONE_INVALIDZONE) + " join",
                                        "1 " + std::to_string(ZV_ERR_ZONE_INVALIDZONE) + " leave",
                                        "2 " + std::to_string(ZV_ERR_NOSERVADDR) + " join",
                                        "3 " + std::to_string(ZV_ERR_NOSERVADDR) + " leave"}),
              got);
    ci->shutdown();
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, ci->joinZone("t", "5", &cookies[0]));
}

} // namespace ZV_UNIT_ID
