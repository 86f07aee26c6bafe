// The application model over the real facade and engine, with the tests'
// stand-in service over HTTPS and opentracker on 127.0.0.1: a package sent
// through the model (its mail as the service received it) is seeded and
// downloaded through a second model, progress reaching the records; both
// are removed with the reason texts the service receives; the service's
// refusals reach their callbacks; saved transfers of every blob version
// come back in a second run; the managed cache and the channel rotation
// drop the oldest transfers from the facade.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVAttributeBlobFixtures.h"
#include "ZVCiStateTestSupport.h"
#include "ZVServiceSignIn.h"
#include "ZVAppCiForwarder.h"
#include "ZVExtensionManager.h"
#include "ZVPackager.h"
#include "ZVTransferHelpers.h"
#include "ZVTorrentStatus.h"
#include "ZVCoreTestSupport.h"
#include "ZVPackageTestSupport.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
typedef ZVTransferState S;
using zvservicetest::field;

// The model's own handlers behind the recorder's log, and a hook on the
// failure callback.
class AppE2eModel : public zvtest::ZVAppRecorder {
public:
    using ZVAppRecorder::ZVAppRecorder;
    std::function<void(ZVTransferState*, ZVResult)> onCoreError;

    void sendEmail(ZVTransferState* record) { ZVApp::SendEmail(record, true, false); }
    void OnCoreError(ZVTransferState* t, ZVResult r) override
    {
        ZVAppRecorder::OnCoreError(t, r);
        if (onCoreError)
            onCoreError(t, r);
    }

protected:
    void UpdateTransferPercent(uint32_t torNo, int32_t value, int which) override
    {
        ZVApp::UpdateTransferPercent(torNo, value, which);
    }
    void UpdatePackagePercent(uint32_t torNo, int32_t value) override { ZVApp::UpdatePackagePercent(torNo, value); }
    void RestartTorrent(uint32_t torNo) override { ZVApp::RestartTorrent(torNo); }
    void CoreError(uint32_t torNo, ZVResult r) override { ZVApp::CoreError(torNo, r); }
    void ExpiredTorrent(uint32_t torNo) override { ZVApp::ExpiredTorrent(torNo); }
    void BlacklistTorrent(uint32_t torNo) override { ZVApp::BlacklistTorrent(torNo); }
    void SendEmail(ZVTransferState* t, bool n, bool f) override { ZVApp::SendEmail(t, n, f); }
};

// A facade of its own with a model over it.
struct AppE2eNode {
    AppE2eNode(const fs::path& data, const ZVCoreOptions& options)
        : ci(zvtest::makeTestCi(boost::posix_time::seconds(1))), forwarder(ci), app(log)
    {
        fs::create_directories(data);
        ci->setCoreOptions(options);
        result = ci->initialize(data.wstring(), zvtest::freePort(100), 0, zvtest::testGuid());
        app.SetFacade(&forwarder);
    }
    ~AppE2eNode()
    {
        if (ci->isRunning())
            ci->shutdown();
        ZVCi_destroy(ci);
    }
    bool logged(const std::string& entry) const
    {
        return std::find(log.begin(), log.end(), entry) != log.end();
    }

    ZVCi* ci;
    ZVAppCiForwarder forwarder;
    std::vector<std::string> log;
    AppE2eModel app;
    ZVResult result = ZV_FAILURE;
};

// Pumps every model until pred holds.
template <class Pred>
bool appE2ePump(const std::vector<AppE2eNode*>& nodes, Pred pred, int timeoutMs)
{
    return zvtest::waitUntil(
        [&] {
            for (AppE2eNode* n : nodes)
                n->app.ProcessCoreMessages();
            return pred();
        },
        timeoutMs);
}

std::string appE2eIdText(const ZVTorrentHash& h)
{
    char id[65];
    TorrentIDToJSrv(h, id);
    return id;
}

std::string appE2eAnswer(const char* name, const ZVTorrentHash& hash, const std::string& tracker)
{
    return "\"result\": \"" + std::string(name) + "Result\", \"inner\": \"<torrentId>" + appE2eIdText(hash) +
           "</torrentId><tracker>" + tracker + "</tracker><token>tok</token>\"";
}

// The text of <tag> in a service body; "<absent>" when there is none.
std::string appE2eElement(const std::string& body, const std::string& tag)
{
    const size_t at = body.find("<" + tag + ">");
    if (at == std::string::npos)
        return "<absent>";
    const size_t from = at + tag.size() + 2;
    return body.substr(from, body.find("</" + tag + ">", from) - from);
}

const std::vector<std::string> kAppE2eServices = {"SessionEnd", "SessionKeepAlive", "PStart", "PComplete",
                                                  "PCancel", "FStart", "DStart", "DComplete", "DCancel",
                                                  "DInProgress"};

class AppEndToEnd : public ::testing::Test {
protected:
    AppEndToEnd() : session(service)
    {
        static const ZVResult registered = ZVExtensionManager::initApp();
        EXPECT_EQ(ZV_OK, registered);
    }
    void SetUp() override { ASSERT_TRUE(service.up()); }

    zvtest::ScratchDir dir;
    zvservicetest::TestService service;
    zvservicetest::ServiceSession session;
};

// Files of a package under root, and the info hash the packager will give
// them (the tracker must know it before the package exists).
struct AppE2eContent {
    std::vector<std::pair<std::string, size_t> > layout;
    ZVTorrentHash hash;
};

AppE2eContent appE2eContent(const fs::path& root, const std::wstring& name,
                            const std::vector<std::pair<std::string, size_t> >& layout)
{
    AppE2eContent c;
    c.layout = layout;
    ZVPackagerFileList sources;
    ZVPackagerFileList names;
    for (const auto& f : layout) {
        const fs::path p = root / f.first;
        fs::create_directories(p.parent_path());
        zvtest::writeFile(p, zvtest::pseudoRandom(f.second, f.second));
        sources.push_back(p.wstring());
        names.push_back(fs::path(f.first).wstring());
    }
    zvtest::MadePackage predicted;
    predicted.packageFile = root / "predicted.zelvo";
    zvtest::packageInto(sources, names, name, false, &predicted);
    c.hash = predicted.hash;
    return c;
}

// Composed as the shell composes it, then mailed by the model; the sent
// record is the model's once this returns.
ZVTransferState* appE2eSend(AppE2eNode& sender, const fs::path& root, const AppE2eContent& c, const std::wstring& name,
                            const fs::path& userFile, const std::wstring& to)
{
    uint32_t no = 0;
    if (sender.ci->createZelvoFile(L"see you", userFile.wstring(), name, &no, "SEND") != ZV_OK)
        return nullptr;
    for (const auto& f : c.layout)
        sender.ci->addToZelvoFile((root / f.first).wstring(), fs::path(f.first).wstring(), no);
    ZVTransferState* sent = new ZVTransferState(to, name, root.wstring(), L"see you", 0, 0, 1, 0, S::ZV_SENT,
                                                S::ZV_PACKAGING, false, no, 1);
    sent->SetMessage(L"Photos & notes", L"Enjoy");
    sender.app.sendEmail(sent);
    return sent;
}

TEST_F(AppEndToEnd, APackageSentAndReceivedThroughTheModelsAndRemovedWithItsReasons)
{
    const AppE2eContent a = appE2eContent(dir.path() / "a", L"Holiday",
                                          {{"Holiday/big.bin", 3 * 1024 * 1024 + 17}, {"Holiday/notes.txt", 5}});
    const AppE2eContent b = appE2eContent(dir.path() / "b", L"Other", {{"Other/one.bin", 70000}});
    ASSERT_FALSE(a.hash == b.hash);
    zvtrackertest::Opentracker tracker({a.hash.shortHex(), b.hash.shortHex()});
    ASSERT_NE(0, tracker.port) << "opentracker must be installed";

    AppE2eNode sender(dir.path() / "sender", zvtest::seedingOptions());
    AppE2eNode receiver(dir.path() / "receiver", zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, sender.result);
    ASSERT_EQ(ZV_OK, receiver.result);
    ASSERT_TRUE(session.signIn(sender.ci, kAppE2eServices));
    ASSERT_TRUE(session.signIn(receiver.ci, kAppE2eServices));
    for (const char* n : {"PStart", "DStart"}) {
        ASSERT_TRUE(service.script(std::string("/services/") + n, appE2eAnswer(n, a.hash, tracker.announceUrl()), "0"));
        ASSERT_TRUE(service.script(std::string("/services/") + n, appE2eAnswer(n, b.hash, tracker.announceUrl()), "1"));
    }
    ASSERT_TRUE(service.script("/services/DComplete", "\"result\": \"DCompleteResult\", \"inner\": \"<torrentId>" +
                                                          appE2eIdText(a.hash) + "</torrentId>\""));

    // The sender's identity as the service's profile gives it; its name
    // tries to add a header of its own.
    ZVCoreMsg* profile = ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "me@127.0.0.1", "Ann \"A\"\r\nBcc: x@y.z",
                                                           7, "ann");
    sender.app.HandleCoreMessage(ZV_XMPP_USERPROFILE, profile);
    ZVCoreMsg_destroy(profile);

    const fs::path userFile = dir.path() / "Holiday.zelvo";
    ZVTransferState* sent = appE2eSend(sender, dir.path() / "a", a, L"Holiday", userFile, L"you@127.0.0.1, nobody");
    ASSERT_NE(nullptr, sent);
    const uint32_t no = sent->m_torrentNumber;
    ASSERT_TRUE(appE2ePump({&sender}, [&] {
        const ZVTorrentStatus* ts = sender.ci->findTorrent(no);
        return ts != nullptr && (ts->getCoreId() != 0 || ts->m_state == ZVTorrentStatus::StateFailed);
    }, 120000));
    ASSERT_EQ(ZVTorrentStatus::StateTransferring, sender.ci->findTorrent(no)->m_state);
    EXPECT_TRUE(sender.logged("OnPackageComplete(" + std::to_string(no) + "/1)"));
    EXPECT_EQ(S::ZV_ACTIVE, sent->m_state);

    // The mail as the service received it: the valid recipient only (no
    // separator after the last), the display name quoted on one line, the
    // package attached.
    const std::vector<std::string> publishes = service.received("/services/PStart");
    ASSERT_EQ(1u, publishes.size());
    EXPECT_EQ("Holiday", field(publishes[0], "packageName"));
    const std::string publish = field(publishes[0], "body");
    EXPECT_EQ("you@127.0.0.1", appE2eElement(publish, "to"));
    EXPECT_EQ("Photos &amp; notes", appE2eElement(publish, "subject"));
    EXPECT_EQ("Enjoy", appE2eElement(publish, "body"));
    EXPECT_EQ("Holiday.zelvo", appE2eElement(publish, "packageFileName"));
    const std::string from = appE2eElement(publish, "from");
    EXPECT_EQ(std::string::npos, from.find_first_of("\r\n")) << from;
    EXPECT_NE(std::string::npos, from.find("Bcc: x@y.z")) << from;
    EXPECT_NE(std::string::npos, from.find("me@127.0.0.1&gt;")) << from;

    // Received: opened suspended by the shell, started by the model, its
    // progress reaching the record.
    const fs::path dest = dir.path() / "dest";
    fs::create_directories(dest);
    uint32_t got = 0;
    ASSERT_EQ(ZV_OK, receiver.ci->startDownload(userFile.wstring(), dest.wstring(), &got, true, "", true));
    ZVTransferState* received = new ZVTransferState(L"me@127.0.0.1", L"Holiday", dest.wstring(), L"", 0, 0, 3 * 1024,
                                                    100, S::ZV_RECEIVED, S::ZV_WAITING, false, got, 1);
    ASSERT_EQ(0, receiver.app.AddTransfer(received, true, true));
    ZVResult started = ZV_FAILURE;
    receiver.app.StartTorrent(got, dest.wstring(), "", &started);
    ASSERT_EQ(ZV_OK, started);
    EXPECT_EQ(S::ZV_ACTIVE, received->m_state);
    ASSERT_TRUE(appE2ePump({&sender, &receiver}, [&] { return received->m_state == S::ZV_COMPLETE; }, 120000))
        << "download at " << received->m_downloadProgress;
    EXPECT_EQ(1000u, received->m_downloadProgress);
    EXPECT_TRUE(received->m_downloadedOnce);
    EXPECT_TRUE(receiver.logged("OnDownloadStarted(" + std::to_string(got) + "/1)"));
    EXPECT_TRUE(receiver.logged("OnDownloadComplete(" + std::to_string(got) + "/1)"));
    for (const auto& f : a.layout)
        EXPECT_EQ(zvtest::fileSha1((dir.path() / "a" / f.first).string()), zvtest::fileSha1((dest / f.first).string()))
            << f.first;
    // The report goes in a later pump turn, once the engine's peer log came;
    // the service's answer settles it.
    ASSERT_TRUE(appE2ePump({&sender, &receiver}, [&] {
        const ZVTorrentStatus* ts = receiver.ci->findTorrent(got);
        return ts != nullptr && ts->m_completed;
    }, 30000));
    EXPECT_EQ(1u, service.received("/services/DComplete").size());
    // The sender sees the delivery: the recipient holds the package whole.
    EXPECT_TRUE(appE2ePump({&sender}, [&] { return sent->m_state == S::ZV_COMPLETE; }, 30000))
        << "upload at " << sent->m_uploadProgress;
    EXPECT_EQ(1000u, sent->m_uploadProgress);
    // Removed with its files; a download reported complete sends no cancel.
    EXPECT_EQ("complete", std::string(ZVApp::CancelReason(*received)));
    receiver.app.DeleteTorrent(got, true, false, true);
    EXPECT_EQ(nullptr, receiver.ci->findTorrent(got));
    EXPECT_TRUE(receiver.app.GetTransfers(S::ZV_RECEIVED)->empty());
    // The files go once the engine has closed them, a pump turn later.
    EXPECT_TRUE(appE2ePump({&receiver}, [&] { return !fs::exists(dest / "Holiday" / "big.bin"); }, 10000));

    // A second package, published and paused by its sender, so that the
    // receiver who opens it finds no one to download from: the receiver
    // removes it while it runs, the sender while it is paused. Each cancel
    // carries its record's reason.
    const fs::path otherFile = dir.path() / "Other.zelvo";
    ZVTransferState* other = appE2eSend(sender, dir.path() / "b", b, L"Other", otherFile, L"you@127.0.0.1");
    ASSERT_NE(nullptr, other);
    const uint32_t otherNo = other->m_torrentNumber;
    ASSERT_TRUE(appE2ePump({&sender}, [&] { return sender.ci->findTorrent(otherNo)->getCoreId() != 0; }, 60000));
    sender.app.PauseTorrent(otherNo);
    EXPECT_EQ(S::ZV_PAUSED, other->m_state);
    uint32_t got2 = 0;
    ASSERT_EQ(ZV_OK, receiver.ci->startDownload(otherFile.wstring(), dest.wstring(), &got2, true, "", true));
    ZVTransferState* running = new ZVTransferState(L"me@127.0.0.1", L"Other", dest.wstring(), L"", 0, 0, 68, 100,
                                                   S::ZV_RECEIVED, S::ZV_WAITING, false, got2, 1);
    receiver.app.AddTransfer(running, true, true);
    receiver.app.StartTorrent(got2, dest.wstring(), "", &started);
    ASSERT_TRUE(appE2ePump({&receiver}, [&] { return receiver.ci->findTorrent(got2)->m_gotToken; }, 30000));
    EXPECT_EQ("active", std::string(ZVApp::CancelReason(*running)));
    // Nothing came: no report yet, or one of no bytes, which the facade
    // passes up as 1 per mille (0 would read as not started).
    EXPECT_LE(running->m_downloadProgress, 1u);
    receiver.app.DeleteTorrent(got2, true, false, true);
    sender.app.DeleteTorrent(otherNo, false, false, true);
    // Each notice goes once its peer log came back, in a later pump turn.
    ASSERT_TRUE(appE2ePump({&sender, &receiver}, [&] {
        return !service.received("/services/DCancel").empty() && !service.received("/services/PCancel").empty();
    }, 30000));
    const std::string dcancel = field(service.received("/services/DCancel").at(0), "body");
    const std::string pcancel = field(service.received("/services/PCancel").at(0), "body");
    EXPECT_EQ("active", appE2eElement(dcancel, "transferStatus")) << dcancel;
    EXPECT_EQ("paused", appE2eElement(pcancel, "transferStatus")) << pcancel;
    EXPECT_EQ(appE2eIdText(b.hash), appE2eElement(dcancel, "torrentId"));
    EXPECT_EQ(appE2eIdText(b.hash), appE2eElement(pcancel, "torrentId"));
    EXPECT_EQ(1u, service.received("/services/DCancel").size());
    EXPECT_TRUE(fs::exists(dir.path() / "b" / "Other" / "one.bin")) << "the sender's own files stay";
}

TEST_F(AppEndToEnd, TheServicesRefusalsReachTheirCallbacks)
{
    AppE2eNode node(dir.path() / "node", zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, node.result);
    ASSERT_TRUE(session.signIn(node.ci, kAppE2eServices));
    // One refusal per start, in order.
    const char* const faults[] = {"ERROR_TORRENT_IS_BLACKLISTED", "ERROR_TORRENT_EXPIRED", "ERROR_TOO_MANY_DOWNLOADS"};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(service.script("/services/DStart", std::string("\"fault\": \"") + faults[i] + "\"",
                                   std::to_string(i)));
    // The failure callback removes the whole transfer while the model walks
    // its records.
    node.app.onCoreError = [&](ZVTransferState* t, ZVResult) { node.app.DeleteTorrent(t->m_torrentNumber, true, false, true); };
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 3; ++i) {
        const zvtest::MadePackage pkg = zvtest::makePackageOf(dir.path() / ("src" + std::to_string(i)),
                                                              L"P" + std::to_wstring(i), {{L"a.txt", "abc" + std::to_string(i)}});
        uint32_t n = 0;
        ASSERT_EQ(ZV_OK, node.ci->startDownload(pkg.packageFile.wstring(), (dir.path() / "got").wstring(), &n, true, "", true));
        for (uint32_t id = 1; id <= 2; ++id)
            node.app.AddTransfer(new ZVTransferState(L"x@y.z", L"P", L"/got", L"", 0, 0, 1, 100, S::ZV_RECEIVED,
                                                     S::ZV_WAITING, false, n, id),
                                 false, false);
        ZVResult r = ZV_FAILURE;
        node.app.StartTorrent(n, fs::wpath(), "", &r);
        ASSERT_EQ(ZV_OK, r);
        const std::string callback = i == 0 ? "OnBlacklistTorrent(" : i == 1 ? "OnExpiredTorrent(" : "OnCoreError(";
        ASSERT_TRUE(appE2ePump({&node}, [&] {
            for (const std::string& l : node.log)
                if (l.compare(0, callback.size(), callback) == 0)
                    return true;
            return false;
        }, 30000)) << callback;
        numbers.push_back(n);
    }
    EXPECT_TRUE(node.logged("OnBlacklistTorrent(" + std::to_string(numbers[0]) + "/1)"));
    EXPECT_TRUE(node.logged("OnExpiredTorrent(" + std::to_string(numbers[1]) + "/1)"));
    EXPECT_TRUE(node.logged("OnCoreError(" + std::to_string(numbers[2]) + "/1," +
                            std::to_string(ZV_ERR_TOO_MANY_DOWNLOADS) + ")"));
    // Its second record was never handed on: the first callback took the transfer.
    EXPECT_FALSE(node.logged("OnCoreError(" + std::to_string(numbers[2]) + "/2," +
                             std::to_string(ZV_ERR_TOO_MANY_DOWNLOADS) + ")"));
    EXPECT_EQ(nullptr, node.ci->findTorrent(numbers[2]));
    EXPECT_EQ(0u, node.app.GetTransferMap().count(numbers[2]));
    // The model remembers what the service said for the REST pages.
    ZVTorrentHash hash;
    ASSERT_TRUE(node.forwarder.getTorrentHash(numbers[0], &hash));
    EXPECT_TRUE(node.app.GetRestTorrentData(hash)->second.blacklisted);
    ASSERT_TRUE(node.forwarder.getTorrentHash(numbers[1], &hash));
    EXPECT_TRUE(node.app.GetRestTorrentData(hash)->second.expired);
}

std::string appE2eBlob(uint32_t version, const std::vector<zvtest::ZVBlobRecord>& records)
{
    zvtest::ZVBlobWriter w(version, static_cast<uint32_t>(records.size()));
    for (const zvtest::ZVBlobRecord& r : records)
        zvtest::appendRecord(w, version, r);
    return w.bytes;
}

TEST_F(AppEndToEnd, SavedTransfersOfEveryBlobVersionComeBackInTheNextRun)
{
    const fs::path data = dir.path() / "data";
    std::vector<ZVTorrentHash> hashes(6);
    {
        zvstatetest::CiOver first(data);
        ASSERT_EQ(ZV_OK, first.result);
        for (uint32_t v = 1; v <= 5; ++v) {
            const zvtest::MadePackage pkg =
                zvtest::makePackageOf(dir.path() / ("src" + std::to_string(v)), L"Pkg" + std::to_wstring(v),
                                      {{L"a.bin", std::string(4096 * v, 'a')}, {L"b.txt", "b"}});
            uint32_t n = 0;
            ASSERT_EQ(ZV_OK, first.ci->startDownload(pkg.packageFile.wstring(), (dir.path() / "got").wstring(), &n,
                                                     true, "", true));
            hashes[v] = pkg.hash;
            const char* const name = v == 5 ? "Ren\xc3\xa9" : "Ren\xe9";
            // A download not begun, one under way, a finished send.
            const std::string blob = appE2eBlob(v, {{1, 1, 0, 0, 10, name, "/got/a", "", false, false, false, 1},
                                                    {2, 1, 0, 400, 20, "b@x.y", "/got/b", "", false, false, false, 1},
                                                    {3, 0, 1000, 0, 30, "c@x.y", "/out", "", false, false, true, 1}});
            ASSERT_EQ(ZV_OK, first.ci->setLocalTorrentAttribute(n, "transferAttributes", blob.data(),
                                                                static_cast<int>(blob.size())));
        }
        ASSERT_EQ(ZV_OK, first.ci->saveState());
    }
    AppE2eNode second(data, zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, second.result);
    ASSERT_EQ(ZV_OK, second.ci->loadState());
    ASSERT_TRUE(appE2ePump({&second}, [&] { return second.app.GetTransferMap().size() == 15; }, 10000))
        << second.app.GetTransferMap().size() << " records";
    for (uint32_t v = 1; v <= 5; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        ZVTorrentStatus* ts = second.ci->torrentByHash(hashes[v], nullptr);
        ASSERT_NE(nullptr, ts);
        const uint32_t n = ts->getTorrentNo();
        ZVTransferState* waiting = GetTransferByID(second.app.GetTransferMap(), n, 1);
        ZVTransferState* paused = GetTransferByID(second.app.GetTransferMap(), n, 2);
        ZVTransferState* done = GetTransferByID(second.app.GetTransferMap(), n, 3);
        ASSERT_TRUE(waiting && paused && done);
        EXPECT_EQ(S::ZV_WAITING, waiting->m_state);
        EXPECT_EQ(S::ZV_COMPLETE, done->m_state);
        EXPECT_EQ(L"Ren\u00e9", waiting->m_counterpart);
        EXPECT_EQ(v == 1 ? L"" : L"/got/a", waiting->m_path.wstring());
        EXPECT_EQ(L"Pkg" + std::to_wstring(v), waiting->m_packageName);
        EXPECT_EQ((4096 * v + 1) / 1024, waiting->m_size);
        EXPECT_EQ(2u, waiting->m_files.size());
        // Not signed in yet: everything saved stays held.
        EXPECT_TRUE(ts->m_suspend);
        EXPECT_EQ(S::ZV_PAUSED, paused->m_state);
    }
    EXPECT_TRUE(second.logged("OnUpdateViews(0,3)"));
    // From the second version on, once signed in, the finished send keeps
    // serving: the facade transfer is resumed and the paused download runs
    // again.
    second.app.LoginSuccessful(false);
    for (uint32_t v = 1; v <= 5; ++v) {
        SCOPED_TRACE("signed in, version " + std::to_string(v));
        ZVTorrentStatus* ts = second.ci->torrentByHash(hashes[v], nullptr);
        ASSERT_NE(nullptr, ts);
        ZVTransferState* paused = GetTransferByID(second.app.GetTransferMap(), ts->getTorrentNo(), 2);
        ASSERT_NE(nullptr, paused);
        EXPECT_EQ(v == 1, ts->m_suspend);
        EXPECT_EQ(v == 1 ? S::ZV_PAUSED : S::ZV_ACTIVE, paused->m_state);
    }
}

TEST_F(AppEndToEnd, TheCacheAndTheChannelRotationDropTheOldestTransfers)
{
    AppE2eNode node(dir.path() / "node", zvtest::loopbackOptions());
    ASSERT_EQ(ZV_OK, node.result);
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 5; ++i) {
        const zvtest::MadePackage pkg = zvtest::makePackageOf(dir.path() / ("src" + std::to_string(i)),
                                                              L"C" + std::to_wstring(i), {{L"a.txt", "cache" + std::to_string(i)}});
        uint32_t n = 0;
        ASSERT_EQ(ZV_OK, node.ci->startDownload(pkg.packageFile.wstring(), (dir.path() / "got").wstring(), &n, true, "", true));
        numbers.push_back(n);
    }
    // Three cache entries of 600 MB against a limit of 1000 MB: trimming
    // starts above 1111 MB and goes on while the rest is at or above it.
    for (int i = 0; i < 3; ++i) {
        auto* t = new ZVTransferState(L"", L"C", L"/cache", L"", 1000, 0, 600 * 1024, 100, S::ZV_MANAGED,
                                      S::ZV_COMPLETE, true, numbers[i], 1);
        t->m_completed = 100 - i;  // the first is the newest
        node.app.AddTransfer(t, false, false);
    }
    node.app.CheckManagedCache(1000);
    EXPECT_NE(nullptr, node.ci->findTorrent(numbers[0]));
    EXPECT_EQ(nullptr, node.ci->findTorrent(numbers[1]));
    EXPECT_EQ(nullptr, node.ci->findTorrent(numbers[2]));
    EXPECT_EQ(1u, node.app.GetTransfers(S::ZV_MANAGED)->size());

    // A channel allowed one complete item: the one that completed first goes.
    const std::string feed = "http://127.0.0.1:9/feed.xml";  // never read: loopback is refused here
    ASSERT_NE(nullptr, node.ci->rssAddFeed(feed, 1));
    for (int i = 3; i < 5; ++i) {
        auto* t = new ZVTransferState(L"", L"C", L"/ch", L"", 1000, 0, 1, 100, S::ZV_CHANNEL, S::ZV_COMPLETE, true,
                                      numbers[i], 1);
        t->m_completed = 10 * i;
        t->m_channelAddress = feed;
        node.app.AddTransfer(t, false, false);
    }
    node.app.CheckRssFifo(feed.c_str());
    EXPECT_EQ(nullptr, node.ci->findTorrent(numbers[3]));
    EXPECT_NE(nullptr, node.ci->findTorrent(numbers[4]));
    EXPECT_EQ(1u, node.app.GetTransfers(S::ZV_CHANNEL)->size());
}

} // namespace ZV_UNIT_ID
