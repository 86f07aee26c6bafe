// Sending end to end, with real engines on 127.0.0.1, the tests' stand-in
// service over HTTPS and opentracker: a folder composed and packaged on its
// thread, published with its e-mail (the service decodes the package it was
// sent and recomputes its info hash), seeded by the sender's engine and
// downloaded byte for byte by a second facade; the same content composed
// again is dropped at completion; a forward mails the package again. And an
// ordinary .torrent seeded by transmission-cli, whose announce URL carries
// a query of its own, downloaded through the facade and reported with the
// BitTorrent messages.
//
// ZV_SEND_E2E_MIB sets the folder's size (default 24 MiB; 1024 shows a
// 1 GiB folder end to end).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVExtensionManager.h"
#include "ZVMetaInfo.h"
#include "ZVPackager.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVCoreTestSupport.h"
#include "ZVTrackerTestPeers.h"
#include "ZVTransmissionTestPeer.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvservicetest::field;

const char* const E2E_NS = "http://127.0.0.1/services/0.8.0";

std::string e2eLower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string e2eIdText(const ZVTorrentHash& h)
{
    char id[65];
    TorrentIDToJSrv(h, id);
    return id;
}

// A facade of its own on the loopback interface, signed in as far as the
// facade is concerned, its service messages going to the stand-in.
class E2EFacade {
public:
    E2EFacade(const fs::path& dir, const ZVCoreOptions& options) : ci(zvtest::makeTestCi(boost::posix_time::seconds(1)))
    {
        fs::create_directories(dir / "data");
        ci->setCoreOptions(options);
        result = ci->initialize((dir / "data").wstring(), zvtest::freePort(100), 0, zvtest::testGuid());
    }
    ~E2EFacade()
    {
        if (ci->isRunning())
            ci->shutdown();
        ZVCi_destroy(ci);
    }
    // Signs in through the stand-in's discovery and SessionStart, which the
    // fixture scripted.
    bool login(const zvservicetest::TestService& service)
    {
        ci->getServiceAddresses().setAddressOf("FindServices", service.https("/services/FindServices"), E2E_NS);
        ci->login("user", "pw", this);
        return zvtest::waitUntil(
            [&] {
                pump();
                return ci->isLoggedIn();
            },
            30000);
    }
    // What reaches the application now.
    void pump()
    {
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
            events.push_back({m->type, m->result, m->torrent, m->param, m->value});
            zvtest::forEachTickProgress(m, [this](int32_t kind, uint32_t torrent, intptr_t value) {
                events.push_back({kind, ZV_OK, torrent, value, 0});
            });
            ZVCoreMsg_destroy(m);
        }
    }
    bool saw(int32_t type, uint32_t torrent, intptr_t param) const
    {
        for (const Event& e : events)
            if (e.type == type && e.torrent == torrent && e.param == param)
                return true;
        return false;
    }
    const std::vector<ZVResult> results(int32_t type, uint32_t torrent) const
    {
        std::vector<ZVResult> out;
        for (const Event& e : events)
            if (e.type == type && e.torrent == torrent)
                out.push_back(e.result);
        return out;
    }

    std::string describe() const
    {
        std::string out;
        for (const Event& e : events)
            out += std::string(ZVResult_name(static_cast<ZVResult>(e.type))) + "/" + ZVResult_name(e.result) + "/" +
                   std::to_string(e.param) + " ";
        return out;
    }
    struct Event {
        int32_t type;
        ZVResult result;
        uint32_t torrent;
        intptr_t param;
        int32_t value;
    };
    ZVCi* ci;
    ZVResult result;
    std::vector<Event> events;
};

class SendEndToEnd : public ::testing::Test {
protected:
    SendEndToEnd()
    {
        // What the process's start registers: the wire extensions that
        // other clients' extended handshakes speak to.
        static const ZVResult registered = ZVExtensionManager::initApp();
        EXPECT_EQ(ZV_OK, registered);
        ZVProtocol::setServiceNamespace(E2E_NS);
        ZVServices::setGuestLogin("guest");
        g_certFileName = service.pki.cert("ca");
    }
    ~SendEndToEnd() override
    {
        g_certFileName.clear();
        ZVServices::setGuestLogin("");
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
    }
    void SetUp() override
    {
        ASSERT_TRUE(service.up());
        std::string items;
        for (const char* n : {"SessionStart", "SessionEnd", "SessionKeepAlive", "PStart", "PComplete", "PCancel",
                              "FStart", "DStart", "DComplete", "DCancel", "DInProgress", "BTStart", "BTComplete",
                              "BTCancel"})
            items += std::string("<item xmlns=''><name>") + n + "</name><address>" +
                     service.https(std::string("/services/") + n) + "</address></item>";
        ASSERT_TRUE(service.script("/services/FindServices",
                                   "\"result\": \"FindServicesResult\", \"inner\": \"<Services>" + items +
                                       "</Services>\""));
        ASSERT_TRUE(service.script("/services/SessionStart",
                                   "\"result\": \"SessionStartResult\", \"inner\": \"<sessionId>sid</sessionId>"
                                   "<userProfile><userName>ann</userName></userProfile>\", \"session\": \"sid\""));
    }
    std::string answerFor(const char* name, const ZVTorrentHash& hash, const std::string& tracker)
    {
        std::string inner = "<torrentId>" + e2eIdText(hash) + "</torrentId>";
        if (!tracker.empty())
            inner += "<tracker>" + tracker + "</tracker><token>tok</token>";
        return "\"result\": \"" + std::string(name) + "Result\", \"inner\": \"" + inner + "\"";
    }
    std::string body(const std::string& name, size_t i = 0) const
    {
        return field(service.received("/services/" + name).at(i), "body");
    }
    // Pumps every facade until pred holds.
    template <class Pred>
    bool pumpUntil(const std::vector<E2EFacade*>& facades, Pred pred, int timeoutMs)
    {
        return zvtest::waitUntil(
            [&] {
                for (E2EFacade* f : facades)
                    f->pump();
                return pred();
            },
            timeoutMs);
    }

    zvtest::ScratchDir dir;
    zvservicetest::TestService service;
};

TEST_F(SendEndToEnd, AFolderPublishedWithItsEmailIsSeededAndDownloadedByAnotherFacade)
{
    const char* mibText = std::getenv("ZV_SEND_E2E_MIB");
    const size_t mib = mibText != nullptr ? static_cast<size_t>(std::atoi(mibText)) : 24;
    // Three files in a folder and a subfolder.
    const std::vector<std::pair<std::string, size_t> > layout = {
        {"Holiday/big.bin", mib * 1024 * 1024 - 300001}, {"Holiday/notes.txt", 1}, {"Holiday/sub/photo.jpg", 300000}};
    ZVPackagerFileList sources;
    ZVPackagerFileList names;
    for (const auto& f : layout) {
        const fs::path p = dir / "src" / f.first;
        fs::create_directories(p.parent_path());
        zvtest::writeFile(p, zvtest::pseudoRandom(f.second, f.second));
        sources.push_back(p.wstring());
        names.push_back(fs::path(f.first).wstring());
    }
    // The user's own file beside an original, named as a partial copy would be.
    zvtest::writeFile(dir / "src" / "Holiday" / "big.bin.downloading", "the user's, not a partial copy");
    const std::map<std::string, std::string> sendersFolder = zvtest::treeSums(dir / "src");
    // The content decides the info hash: packaged here first, so that the
    // tracker can be told which one to serve.
    zvtest::MadePackage predicted;
    predicted.packageFile = dir / "predicted.zelvo";
    zvtest::packageInto(sources, names, L"Holiday", false, &predicted);
    ASSERT_FALSE(predicted.packageFile.empty());
    zvtrackertest::Opentracker tracker({predicted.hash.shortHex()});
    ASSERT_NE(0, tracker.port) << "opentracker must be installed";

    E2EFacade sender(dir / "sender", zvtest::seedingOptions());
    E2EFacade receiver(dir / "receiver", zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, sender.result);
    ASSERT_EQ(ZV_OK, receiver.result);
    ASSERT_TRUE(sender.login(service));
    ASSERT_TRUE(receiver.login(service));
    ASSERT_TRUE(service.script("/services/PStart", answerFor("PStart", predicted.hash, tracker.announceUrl())));
    ASSERT_TRUE(service.script("/services/DStart", answerFor("DStart", predicted.hash, tracker.announceUrl())));
    ASSERT_TRUE(service.script("/services/FStart", answerFor("FStart", predicted.hash, tracker.announceUrl())));

    uint32_t no = 0;
    const fs::path userFile = dir / "Holiday.zelvo";
    ASSERT_EQ(ZV_OK, sender.ci->createZelvoFile(L"see you", userFile.wstring(), L"Holiday", &no, "SEND"));
    for (const auto& f : layout)
        ASSERT_EQ(ZV_OK, sender.ci->addToZelvoFile((dir / "src" / f.first).wstring(), fs::path(f.first).wstring(), no));
    int mailCookie = 0;
    ASSERT_EQ(ZV_OK, sender.ci->uploadZelvoFileAndEmail(no, L"me@127.0.0.1", L"you@127.0.0.1", L"Photos & notes",
                                                        L"Enjoy", L"", L"Holiday.zelvo", false, false,
                                                        ZVEmailTransaction::Fields(), &mailCookie));
    // Packaged, published, and the sender's engine seeding.
    ASSERT_TRUE(pumpUntil({&sender}, [&] {
        const ZVTorrentStatus* ts = sender.ci->findTorrent(no);
        return ts != nullptr && (ts->getCoreId() != 0 || ts->m_state == ZVTorrentStatus::StateFailed);
    }, 120000)) << "state " << sender.ci->findTorrent(no)->m_state << ", packaged "
                 << sender.ci->findTorrent(no)->m_packagingPercent << ", publishes "
                 << service.received("/services/PStart").size() << ", events " << sender.describe();
    const ZVTorrentStatus* sent = sender.ci->findTorrent(no);
    ASSERT_EQ(ZVTorrentStatus::StateTransferring, sent->m_state) << ZVResult_name(sent->m_error);
    ASSERT_EQ(predicted.hash, sent->m_hash);
    EXPECT_TRUE(sender.saw(ZV_MSG_PACKAGING_PERCENT, no, 100));

    // What the service received, decoded there.
    const std::vector<std::string> publishes = service.received("/services/PStart");
    ASSERT_EQ(1u, publishes.size());
    EXPECT_EQ(e2eLower(predicted.hash.shortHex()), field(publishes[0], "packageInfoHash"));
    EXPECT_EQ("Holiday", field(publishes[0], "packageName"));
    const std::string publish = body("PStart");
    EXPECT_NE(std::string::npos, publish.find("<to>you@127.0.0.1</to>"));
    EXPECT_NE(std::string::npos, publish.find("<subject>Photos &amp; notes</subject>"));
    EXPECT_NE(std::string::npos, publish.find("<packageFileName>Holiday.zelvo</packageFileName>"));

    // A second facade downloads it from the sender's engine.
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    uint32_t got = 0;
    ASSERT_EQ(ZV_OK, receiver.ci->startDownload(userFile.wstring(), dest.wstring(), &got, false, "URI", true));
    ASSERT_TRUE(pumpUntil({&sender, &receiver}, [&] {
        const ZVTorrentStatus* ts = receiver.ci->findTorrent(got);
        return receiver.saw(ZV_MSG_DOWNLOAD_PERCENT, got, 1000) || ts == nullptr ||
               ts->m_state == ZVTorrentStatus::StateFailed;
    }, 300000));
    ASSERT_TRUE(receiver.saw(ZV_MSG_DOWNLOAD_PERCENT, got, 1000));
    for (const auto& f : layout)
        EXPECT_EQ(zvtest::fileSha1((dir / "src" / f.first).string()), zvtest::fileSha1((dest / f.first).string()))
            << f.first;
    // The report goes in a later pump turn, once the engine's peer log came.
    EXPECT_TRUE(pumpUntil({&sender, &receiver},
                          [&] { return service.received("/services/DComplete").size() >= 1; }, 30000));

    // The same content composed again is dropped at completion, copies and all.
    uint32_t again = 0;
    ASSERT_EQ(ZV_OK, sender.ci->createZelvoFile(L"", (dir / "again.zelvo").wstring(), L"Holiday", &again, ""));
    const fs::path againCopy = fs::path(sender.ci->findTorrent(again)->m_relFile);
    for (const auto& f : layout)
        sender.ci->addToZelvoFile((dir / "src" / f.first).wstring(), fs::path(f.first).wstring(), again);
    ASSERT_EQ(ZV_OK, sender.ci->uploadZelvoFile(again, nullptr));
    ASSERT_TRUE(pumpUntil({&sender}, [&] { return sender.ci->findTorrent(again) == nullptr; }, 120000));
    EXPECT_EQ(std::vector<ZVResult>{ZV_ERR_DUPLICATE_TORRENT}, sender.results(ZV_MSG_ERROR, again));
    EXPECT_FALSE(sender.saw(ZV_MSG_PACKAGING_PERCENT, again, 100));
    EXPECT_FALSE(fs::exists(againCopy));
    EXPECT_EQ(1u, service.received("/services/PStart").size());

    // Forwarded to someone new: the same package, reported once FStart is answered.
    int forwardCookie = 0;
    ASSERT_EQ(ZV_OK, sender.ci->forwardAndEmailTorrent(no, L"me@127.0.0.1", L"friend@127.0.0.1", L"fw", L"look",
                                                       false, ZVEmailTransaction::Fields(), &forwardCookie, ""));
    ASSERT_TRUE(pumpUntil({&sender}, [&] { return !sender.results(ZV_MSG_EMAILSENDOK, no).empty(); }, 30000));
    EXPECT_EQ(std::vector<ZVResult>{ZV_OK}, sender.results(ZV_MSG_EMAILSENDOK, no));
    const std::vector<std::string> forwards = service.received("/services/FStart");
    ASSERT_EQ(1u, forwards.size());
    EXPECT_EQ(e2eLower(predicted.hash.shortHex()), field(forwards[0], "packageInfoHash"));
    EXPECT_NE(std::string::npos, body("FStart").find("<to>friend@127.0.0.1</to>"));

    // The sender cancels it with its files while the engine seeds it: the
    // package's own copies go, every file of the sender's folder stays as it was.
    const fs::path copy = fs::path(sent->m_relFile);
    ASSERT_TRUE(fs::exists(copy));
    ASSERT_EQ(ZV_OK, sender.ci->cancelTransfer(no, true, 0, "active", 100));
    EXPECT_EQ(nullptr, sender.ci->findTorrent(no));
    // The copies go once the engine has let go of the transfer, a pump turn later.
    EXPECT_TRUE(pumpUntil({&sender}, [&] { return !fs::exists(copy); }, 10000));
    EXPECT_TRUE(fs::exists(userFile));
    EXPECT_EQ(sendersFolder, zvtest::treeSums(dir / "src"));
}

TEST_F(SendEndToEnd, ATorrentFromTransmissionWithAPasskeyInItsAnnounceUrl)
{
    ASSERT_TRUE(zvtest::haveTool("mktorrent")) << "mktorrent must be installed";
    const std::string content = zvtest::pseudoRandom(3 * 1024 * 1024 + 77, 91);
    fs::create_directories(dir / "seed");
    zvtest::writeFile(dir / "seed" / "film.bin", content);
    // The tracker's port first: the announce URL is in the metainfo.
    const uint16_t trackerPort = zvtest::freePort("127.0.0.1");
    const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce?passkey=x&y=1";
    const fs::path torrent = dir / "film.torrent";
    ASSERT_EQ(0, zvtest::shellStatus("mktorrent -l 16 -a '" + announce + "' -o '" + torrent.string() + "' '" +
                                     (dir / "seed" / "film.bin").string() + "' >/dev/null 2>&1"));
    boost::shared_ptr<ZVMetaInfo> mi;
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile(torrent.wstring(), &mi));
    zvtrackertest::Opentracker tracker({mi->m_info.m_infoHash.shortHex()}, trackerPort);
    ASSERT_NE(0, tracker.port) << "opentracker must be installed";

    zvtest::TransmissionPeer transmission;
    const uint16_t seedPort = zvtest::freePort();
    ASSERT_TRUE(transmission.start((dir / "tr").string(), seedPort, (dir / "seed").string(), torrent.string()))
        << "transmission-cli must be installed";
    ASSERT_TRUE(transmission.waitSeeding(120000)) << transmission.tail();

    // The service takes both reports.
    ASSERT_TRUE(service.script("/services/BTStart", answerFor("BTStart", mi->m_info.m_infoHash, "")));
    ASSERT_TRUE(service.script("/services/BTComplete", answerFor("BTComplete", mi->m_info.m_infoHash, "")));
    E2EFacade facade(dir / "leech", zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, facade.result);
    ASSERT_TRUE(facade.login(service));
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    uint32_t no = 0;
    ASSERT_EQ(ZV_OK, facade.ci->startDownload(torrent.wstring(), dest.wstring(), &no, false, "URI", true));
    ZVTorrentStatus* ts = facade.ci->findTorrent(no);
    ASSERT_TRUE(ts != nullptr);
    EXPECT_TRUE(ts->m_isBitTorrent);
    EXPECT_EQ(announce, ts->m_tracker);
    ASSERT_TRUE(transmission.waitUntil(
        [&] {
            facade.pump();
            return facade.saw(ZV_MSG_DOWNLOAD_PERCENT, no, 1000) ||
                   facade.ci->findTorrent(no)->m_state == ZVTorrentStatus::StateFailed;
        },
        240000))
        << transmission.tail();
    ASSERT_TRUE(facade.saw(ZV_MSG_DOWNLOAD_PERCENT, no, 1000));
    EXPECT_EQ(zvtest::fileSha1((dir / "seed" / "film.bin").string()), zvtest::fileSha1((dest / "film.bin").string()));

    // Reported with its own messages, the announce URL escaped in the body.
    ASSERT_TRUE(service.waitReceived("/services/BTStart", 1));
    const std::string start = body("BTStart");
    EXPECT_NE(std::string::npos, start.find("/announce?passkey=x&amp;y=1"));
    EXPECT_NE(std::string::npos, start.find(e2eIdText(mi->m_info.m_infoHash).substr(24)));
    // The report goes in a later pump turn, once the engine's peer log came.
    ASSERT_TRUE(transmission.waitUntil(
        [&] {
            facade.pump();
            return service.received("/services/BTComplete").size() >= 1;
        },
        30000));
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            facade.pump();
            return ts->m_completed;
        },
        15000));
    EXPECT_TRUE(ts->m_gotToken);
    transmission.stop();

    // After a restart the record is back, still a BitTorrent download with
    // its announce URL and its metainfo copy, its files complete.
    const ZVTorrentHash hash = ts->m_hash;
    const std::string guid = ts->m_guid;
    ASSERT_EQ(ZV_OK, facade.ci->saveState());
    facade.ci->shutdown();
    E2EFacade again(dir / "leech", zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, again.result);
    ASSERT_EQ(ZV_OK, again.ci->loadState());
    ZVTorrentStatus* back = again.ci->torrentByHash(hash, nullptr);
    ASSERT_TRUE(back != nullptr);
    EXPECT_TRUE(back->m_isBitTorrent);
    EXPECT_EQ(announce, back->m_tracker);
    EXPECT_EQ(guid, back->m_guid);
    EXPECT_TRUE(back->m_completed);
    EXPECT_TRUE(back->m_gotToken);
    EXPECT_TRUE(fs::exists(fs::path(back->m_relFile)));
    ASSERT_EQ(1u, back->m_files.size());
    EXPECT_EQ((dest / "film.bin").wstring(), back->m_files.front()->m_srcPath.wstring());
    EXPECT_FALSE(back->missingFiles());
}

} // namespace ZV_UNIT_ID
