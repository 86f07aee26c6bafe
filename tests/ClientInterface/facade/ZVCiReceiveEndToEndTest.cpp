// A package received end to end on loopback: two facades over the real
// engine log in to the tests' stand-in service over HTTPS; the service
// hands both a token for opentracker; one holds the files and seeds, the
// other opens the package file, downloads from it and reports the
// completion once.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVMetaInfo.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"
#include "ZVCoreTestSupport.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvservicetest::field;

const char* const NS = "http://127.0.0.1/services/0.8.0";

std::string lowerHex(const ZVTorrentHash& h)
{
    std::string s = h.shortHex();
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One facade over its own engine, logged in to the stand-in service.
class Node {
public:
    Node(const zvservicetest::TestService& service, const ZVCoreOptions& options)
        : ci(zvtest::makeTestCi(boost::posix_time::seconds(1)))
    {
        ci->setCoreOptions(options);
        fs::create_directories(dir / "data");
        result = ci->initialize((dir / "data").wstring(), zvtest::freePort(100), 0, zvtest::testGuid());
        if (result != ZV_OK)
            return;
        ci->getServiceAddresses().setAddressOf("FindServices", service.https("/services/FindServices"), NS);
    }
    ~Node()
    {
        if (ci->isRunning())
            ci->shutdown();
        ZVCi_destroy(ci);
    }
    // Takes what the application would see; true once the kind came.
    bool pump(int32_t kind = 0)
    {
        bool hit = false;
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 5) != ZV_ERR_TIMEOUT && m) {
            types.push_back(m->type);
            zvtest::forEachTickProgress(m, [this](int32_t kind, uint32_t, intptr_t value) {
                if (kind == ZV_MSG_DOWNLOAD_PERCENT)
                    perMille.push_back(static_cast<int>(value));
            });
            hit = hit || m->type == kind;
            ZVCoreMsg_destroy(m);
        }
        return hit;
    }
    // As the service reads it: the engine's 20 bytes as 40 upper-case hex digits.
    std::string peerId() const
    {
        std::string hex;
        for (char c : ci->settings().peerId) {
            hex += "0123456789ABCDEF"[static_cast<unsigned char>(c) >> 4];
            hex += "0123456789ABCDEF"[static_cast<unsigned char>(c) & 15];
        }
        return hex;
    }

    zvtest::ScratchDir dir;
    ZVCi* ci;
    ZVResult result = ZV_FAILURE;
    std::vector<int32_t> types;
    std::vector<int> perMille;
};

std::string item(const zvservicetest::TestService& s, const char* name)
{
    return std::string("<item xmlns=''><name>") + name + "</name><address>" + s.https(std::string("/services/") + name) +
           "</address></item>";
}

std::string scripted(const std::string& name, const std::string& inner, const std::string& session = "")
{
    std::string a = "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
    if (!session.empty())
        a += ", \"session\": \"" + session + "\"";
    return a;
}

TEST(ReceiveEndToEnd, APackageOpenedHereDownloadsFromASeedAndIsReportedOnce)
{
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    ZVProtocol::setServiceNamespace(NS);
    g_certFileName = service.pki.cert("ca");
    ZVServices::setGuestLogin("guest");

    zvtest::ScratchDir work;
    const zvtest::MadePackage made = zvtest::makePackage(work.path() / "src", L"Holiday", {300000, 70000, 1}, 52);
    ASSERT_FALSE(made.packageFile.empty());
    zvtrackertest::Opentracker tracker({lowerHex(made.hash)});
    ASSERT_NE(0, tracker.port) << "opentracker did not start";

    char id[65];
    TorrentIDToJSrv(made.hash, id);
    std::string services;
    for (const char* n : {"SessionStart", "SessionEnd", "SessionKeepAlive", "DStart", "ReqToken", "DComplete",
                          "DInProgress"})
        services += item(service, n);
    ASSERT_TRUE(service.script("/services/FindServices", scripted("FindServicesResult", "<Services>" + services + "</Services>")));
    ASSERT_TRUE(service.script("/services/SessionStart", scripted("SessionStartResult", "<sessionId>s</sessionId>", "s")));
    // The tracker URL holds "&": it must arrive whole.
    const std::string trackerUrl = tracker.announceUrl() + "?a=1&amp;b=2";
    ASSERT_TRUE(service.script("/services/DStart",
                               scripted("DStartResult", std::string("<torrentId>") + id + "</torrentId><tracker>" +
                                                            trackerUrl + "</tracker><token>tk</token>")));
    ASSERT_TRUE(service.script("/services/DComplete",
                               scripted("DCompleteResult", std::string("<torrentId>") + id + "</torrentId>")));

    // The seed holds the files where its download would put them.
    Node seed(service, zvtest::seedingOptions());
    Node receiver(service, zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, seed.result);
    ASSERT_EQ(ZV_OK, receiver.result);
    ASSERT_TRUE(seed.ci->getServices()->thread() != nullptr);
    ASSERT_TRUE(receiver.ci->getServices()->thread() != nullptr);
    seed.ci->login("user", "pw", nullptr);
    receiver.ci->login("user", "pw", nullptr);
    ASSERT_TRUE(zvtest::waitUntil(
        [&] { return seed.pump(), receiver.pump(), seed.ci->isLoggedIn() && receiver.ci->isLoggedIn(); }, 20000))
        << "events seen: seed " << seed.types.size() << ", receiver " << receiver.types.size();
    zvtest::placeFiles(made, seed.dir / "files");
    uint32_t seedNo = 0;
    ASSERT_EQ(ZV_OK, seed.ci->startDownload(made.packageFile.wstring(), (seed.dir / "files").wstring(), &seedNo,
                                            false, "", true));
    // As after an earlier run of this node: the engine checks the files it
    // finds instead of refusing to overwrite them.
    seed.ci->findTorrent(seedNo)->m_startedOnce = true;
    ASSERT_TRUE(zvtest::waitUntil([&] { return seed.pump(), seed.ci->findTorrent(seedNo)->m_completed; }, 30000))
        << "the seed did not find its files complete";

    // The receiver opens the package file into its download folder.
    fs::create_directories(receiver.dir / "got");
    uint32_t n = 0;
    const uint64_t readsBefore = ZVMetaInfo::filesRead();
    ASSERT_EQ(ZV_OK, receiver.ci->startDownload(made.packageFile.wstring(), (receiver.dir / "got").wstring(), &n,
                                                false, "", true));
    ZVTorrentStatus* ts = receiver.ci->findTorrent(n);
    ASSERT_TRUE(ts != nullptr);
    // One open, one reading of the package: the record's listing, its
    // password check and the engine's transfer all use it.
    ASSERT_TRUE(zvtest::waitUntil([&] { return seed.pump(), receiver.pump(), ts->getCoreId() != 0; }, 30000))
        << "the service's answer did not create the transfer";
    EXPECT_EQ(1u, ZVMetaInfo::filesRead() - readsBefore);
    ASSERT_TRUE(zvtest::waitUntil([&] { return seed.pump(), receiver.pump(), ts->m_completed; }, 60000))
        << "the download did not complete";
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateTransferring), ts->m_state);
    EXPECT_EQ(trackerUrl.substr(0, trackerUrl.find("&amp;")) + "&b=2", ts->m_tracker);
    EXPECT_EQ("tk", ts->m_token);

    for (size_t i = 0; i < made.names.size(); ++i)
        EXPECT_EQ(made.contents[i], zvtest::readFile(receiver.dir / "got" / made.names[i])) << i;
    // The application hears of it with the next tick.
    EXPECT_TRUE(zvtest::waitUntil(
        [&] { return receiver.pump(), !receiver.perMille.empty() && receiver.perMille.back() == 1000; }, 10000));
    ASSERT_FALSE(receiver.perMille.empty());
    EXPECT_EQ(1000, receiver.perMille.back());

    // One DStart and one DComplete from the receiver, whose body counts the
    // bytes it got.
    const auto from = [&](const std::string& path, const Node& node) {
        std::vector<std::string> out;
        for (const std::string& line : service.received(path))
            if (field(line, "body").find("<peerId>" + ZVUtil_XMLEntityEncode(node.peerId(), false) + "</peerId>") !=
                std::string::npos)
                out.push_back(field(line, "body"));
        return out;
    };
    EXPECT_EQ(40u, receiver.peerId().size());
    EXPECT_EQ(receiver.peerId(), receiver.ci->getPid());
    EXPECT_EQ(1u, from("/services/DStart", receiver).size());
    EXPECT_LE(1u, from("/services/SessionStart", receiver).size());
    const std::vector<std::string> completes = from("/services/DComplete", receiver);
    ASSERT_EQ(1u, completes.size());
    EXPECT_NE(std::string::npos, completes[0].find(std::string("<torrentId>") + id + "</torrentId>"));
    EXPECT_NE(std::string::npos, completes[0].find("<percentComplete>1000</percentComplete>"));
    // The engine's raw count of what came from peers covers the content.
    const size_t at = completes[0].find("<actualBytesFromPeers>");
    ASSERT_NE(std::string::npos, at);
    EXPECT_GE(std::strtoull(completes[0].c_str() + at + 22, nullptr, 10), 370001u);
    EXPECT_EQ(std::string::npos, completes[0].find("<bytesFromPeers>0</bytesFromPeers>"));
    // More progress after the answer reports nothing again.
    receiver.ci->addCoreMessage(ZVCoreMsg_createDownloadPct(1000, n));
    receiver.pump();
    EXPECT_EQ(1u, from("/services/DComplete", receiver).size());

    ZVServices::setGuestLogin("");
    g_certFileName.clear();
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

} // namespace ZV_UNIT_ID
