// Pausing and restarting transfers, with every engine call and service
// message recorded: the hold table of the mass resume, the global pause,
// suspension and resumption (passwords, reports), cancel by state and flags
// with the files it deletes and its notice, the purge events, the
// peer-to-peer switch and the logout's removal of every engine transfer.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiRecordingEngine.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVResultException.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

struct Sent {
    int32_t subtype;
    uint32_t torrent;
    int32_t rate;
    std::string status;
    int32_t percent;
    std::string httpUrl;
    uint64_t rawBytes;
};

// Every service message the facade sends, none of them going anywhere.
class RecordingServices : public ZVServices {
public:
    explicit RecordingServices(ZVCi& ci) : ZVServices(ci, true) {}
    void torrentMessage(int32_t subtype, uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                        const std::string&, int, int32_t rate, const std::string& status, int32_t percent, void*,
                        const std::string&, const boost::shared_ptr<ZVEmailTransaction>&, void*, int,
                        const std::string& httpUrl) override
    {
        sent.push_back({subtype, torrent, rate, status, percent, httpUrl, record ? record->m_rawBytes.total() : 0});
    }
    void downloadInProgress(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>&, const std::vector<char>&,
                            int, int32_t, int, void*, int kind) override
    {
        reports.push_back(std::make_pair(torrent, kind));
    }
    void bitTorrentMessage(int32_t subtype, uint32_t torrent, const ZVTorrentHash&, const std::string&, int64_t,
                           int32_t, const std::string&, int32_t rate, int32_t percent, const std::string&,
                           const ZVPeerTypeMap* counters, void*, const std::string&, const std::string&,
                           uint64_t realBytes) override
    {
        bt.push_back({subtype, torrent, rate, std::string(), percent, std::string(), realBytes});
        btValid = counters != nullptr ? counters->total() : 0;
    }
    void sessionStart(const std::string&, const std::string&, void*) override {}
    void sessionEnd(const std::string&, int, const std::string&, int, const std::string&, void*) override {}
    void logout(void*) override {}
    std::vector<int32_t> subtypes() const
    {
        std::vector<int32_t> out;
        for (const Sent& s : sent)
            out.push_back(s.subtype);
        return out;
    }
    std::vector<Sent> sent;
    std::vector<Sent> bt;
    uint64_t btValid = 0;
    std::vector<std::pair<uint32_t, int> > reports;
};

// The engine calls these tests follow, in the order made since the last
// look: a transfer's start, sleep, wake and destroy, the fast-resume file's
// deletion, the upload throttle and a switch to source-only. A creation and
// the settings it replays are left out; the ids of the switches to
// source-only are in the engine's list, which this empties as well.
std::vector<std::string> take(ZVCiRecordingEngine& engine)
{
    static const std::vector<std::string> followed = {"start", "sleep", "wake", "destroy", "deleteFastResume",
                                                      "throttle", "noP2P"};
    std::vector<std::string> out;
    for (const std::string& call : engine.calls)
        if (std::find(followed.begin(), followed.end(), call.substr(0, call.find(' '))) != followed.end())
            out.push_back(call);
    engine.calls.clear();
    engine.noP2POn.clear();
    return out;
}

class PauseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZV_OK, run.result);
        // The engine's counters: three bytes from open TCP peers and four
        // from timed UDP ones, and five more that a destroy hands back.
        engine.rawStats = ZVPeerTypeMap();
        engine.rawStats[ZVPeerType::tcpOpen] = 3;
        engine.rawStats[ZVPeerType::udpTimed] = 4;
        engine.destroyRaw = 5;
        ci = run.ci;
        services = new RecordingServices(*ci);
        ci->setServicesForTest(std::unique_ptr<ZVServices>(services));
        ci->setEngineForTest(&engine);
    }
    void TearDown() override
    {
        ci->setEngineForTest(nullptr);
    }
    // The service's answers, as the pump takes them: the discovery (the
    // service addresses are known) and the session start (logged in).
    void discover()
    {
        ci->addCoreMessage(ZVCoreMsg_createFindClientServicesEvent(ZV_OK, "", "", "", "", "", "", "", nullptr));
        events();
    }
    void sessionStart()
    {
        ci->addCoreMessage(
            ZVCoreMsg_createSessionStart(nullptr, ZV_OK, "sid", "", "", "1", "u", false, std::map<std::string, std::string>()));
        events();
    }
    // The records that reach the application, destroyed; (type, result).
    std::vector<std::pair<int32_t, ZVResult> > events()
    {
        std::vector<std::pair<int32_t, ZVResult> > out;
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
            out.emplace_back(m->type, m->result);
            ZVCoreMsg_destroy(m);
        }
        return out;
    }
    // A record in the table that needs no package file.
    ZVTorrentStatus* record(uint32_t state, bool token, unsigned char hashByte)
    {
        boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*ci));
        ts->m_state = state;
        ts->m_hash.fromHex(std::string(38, '0') + "0123456789ABCDEF"[hashByte >> 4] + "0123456789ABCDEF"[hashByte & 15]);
        ts->m_dstDir = (run.dir / "dest").wstring();
        if (token) {
            ts->m_token = "k";
            ts->m_tracker = "http://127.0.0.1:1/announce";
            ts->m_gotToken = true;
        }
        ci->addTorrent(ts);
        return ts.get();
    }

    zvtest::RunningCi run;
    ZVCi* ci = nullptr;
    RecordingServices* services = nullptr;
    ZVCiRecordingEngine engine;
};

TEST_F(PauseTest, TheHoldTableOfTheMassResume)
{
    enum Stage { LoggedOut, Paused, DiscoveryPending, Released };
    for (Stage stage : {LoggedOut, Paused, DiscoveryPending, Released}) {
        SCOPED_TRACE(stage);
        // A facade of its own per stage: the login flags only go one way.
        zvtest::RunningCi fresh;
        ASSERT_EQ(ZV_OK, fresh.result);
        RecordingServices* s = new RecordingServices(*fresh.ci);
        fresh.ci->setServicesForTest(std::unique_ptr<ZVServices>(s));
        ZVCiRecordingEngine e;
        fresh.ci->setEngineForTest(&e);
        ci = fresh.ci;
        services = s;
        if (stage == Paused || stage == Released)
            discover();
        if (stage != LoggedOut)
            sessionStart();
        if (stage == Paused)
            ci->pauseAllTorrents(true);
        take(e);

        ZVTorrentStatus* tokenHolder = record(ZVTorrentStatus::StateTransferring, true, 1);
        ZVTorrentStatus* asker = record(ZVTorrentStatus::StateWaiting, false, 2);
        ZVTorrentStatus* sleeper = record(ZVTorrentStatus::StateTransferring, true, 3);
        ASSERT_EQ(ZV_OK, ci->createTorrent(sleeper, true, true, false));
        ci->pauseInCore(sleeper, false);
        ZVTorrentStatus* suspended = record(ZVTorrentStatus::StateTransferring, true, 4);
        suspended->m_suspend = true;
        ZVTorrentStatus* packaging = record(ZVTorrentStatus::StatePackaging, false, 5);
        take(e);

        ci->tryMassResume();
        std::vector<std::string> calls = take(e);
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(0u, suspended->getCoreId());
        EXPECT_EQ(0u, packaging->getCoreId());
        if (stage != Released) {
            // Held: sleeping engine transfers for the two without one, and
            // not a word to the service.
            EXPECT_EQ((std::vector<std::string>{"start 2 asleep", "start 3 asleep"}), calls);
            EXPECT_TRUE(services->sent.empty());
            EXPECT_TRUE(tokenHolder->m_pausedInEngine);
            EXPECT_TRUE(asker->m_pausedInEngine);
        } else {
            // Released: the token holders are woken silently (one made
            // awake, one woken), the other asks for its token.
            EXPECT_EQ((std::vector<std::string>{"start 2", "wake 1"}), calls);
            ASSERT_EQ(1u, services->sent.size());
            EXPECT_EQ(1, services->sent[0].subtype);
            EXPECT_EQ(asker->getTorrentNo(), services->sent[0].torrent);
            EXPECT_EQ(0u, asker->getCoreId());
            EXPECT_FALSE(tokenHolder->m_pausedInEngine);
            EXPECT_FALSE(sleeper->m_pausedInEngine);
            EXPECT_EQ(static_cast<uint32_t>(ZVTorrentStatus::StateTransferring), sleeper->m_state);
        }
        ci->setEngineForTest(nullptr);
        ci = run.ci;
        services = nullptr;
    }
}

// A sent package that an older copy recorded with a relative file name (or
// whose files went away) cannot be seeded at the next start: the sender is
// told once, held or released, and a received record's refusal stays the
// service's business as before.
TEST_F(PauseTest, ASentPackageThatCannotBeSeededAgainIsToldOnce)
{
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "released");
        zvtest::RunningCi fresh;
        ASSERT_EQ(ZV_OK, fresh.result);
        RecordingServices* s = new RecordingServices(*fresh.ci);
        fresh.ci->setServicesForTest(std::unique_ptr<ZVServices>(s));
        ZVCiRecordingEngine e;
        fresh.ci->setEngineForTest(&e);
        ci = fresh.ci;
        services = s;
        if (!held) {
            discover();
            sessionStart();
        }
        events();
        ZVTorrentStatus* sent = record(ZVTorrentStatus::StateTransferring, true, 1);
        sent->m_absFile = L"big.bin";
        ZVTorrentStatus* received = record(ZVTorrentStatus::StateTransferring, true, 2);
        e.fail = ZV_ERR_BAD_FILENAME;

        ci->tryMassResume();
        std::vector<std::pair<int32_t, ZVResult> > told = events();
        told.erase(std::remove_if(told.begin(), told.end(),
                                  [](const std::pair<int32_t, ZVResult>& m) { return m.first != ZV_MSG_ERROR; }),
                   told.end());
        EXPECT_EQ((std::vector<std::pair<int32_t, ZVResult> >{{ZV_MSG_ERROR, ZV_ERR_BAD_FILENAME}}), told);
        EXPECT_EQ(0u, sent->getCoreId());
        EXPECT_EQ(static_cast<uint32_t>(ZVTorrentStatus::StateFailed), sent->m_state);
        EXPECT_EQ(0u, received->getCoreId());

        // The next resumes try again without a second alert.
        ci->tryMassResume();
        ci->tryMassResume();
        for (const auto& m : events())
            EXPECT_NE(ZV_MSG_ERROR, m.first);
        ci->setEngineForTest(nullptr);
        ci = run.ci;
        services = nullptr;
    }
}

TEST_F(PauseTest, GlobalPauseInStagesAsTheShellDrivesIt)
{
    // The shell pauses before it loads the state: the restored records
    // wait asleep in the engine.
    ci->pauseAllTorrents(true);
    ZVTorrentStatus* a = record(ZVTorrentStatus::StateTransferring, true, 1);
    ZVTorrentStatus* b = record(ZVTorrentStatus::StateWaiting, true, 2);
    a->m_dInProgressRate = b->m_dInProgressRate = 10;
    ci->tryMassResume();
    std::vector<std::string> calls = take(engine);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::string>{"start 1 asleep", "start 2 asleep"}), calls);
    // The login itself releases nothing while the pause holds.
    discover();
    sessionStart();
    EXPECT_TRUE(take(engine).empty());
    // The model un-pauses after the login: the token holders are woken
    // without a word to the service.
    ci->pauseAllTorrents(false);
    calls = take(engine);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::string>{"wake 1", "wake 2"}), calls);
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(static_cast<uint32_t>(ZVTorrentStatus::StateTransferring), b->m_state);
    EXPECT_FALSE(a->m_pausedInEngine);
    // Paused by the user: each sleeps once, reporting "PAU"; again: nothing.
    services->reports.clear();
    ci->pauseAllTorrents(true);
    ci->pauseAllTorrents(true);
    calls = take(engine);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::string>{"sleep 1", "sleep 2"}), calls);
    ASSERT_EQ(2u, services->reports.size());
    EXPECT_EQ(static_cast<int>(ZV_DIP_PAUSE), services->reports[0].second);
    EXPECT_TRUE(ci->allTorrentsPaused());
}

TEST_F(PauseTest, SuspendAndResumeWithPasswordsAndReports)
{
    const zvtest::MadePackage plain = zvtest::makePackage(run.dir / "plain", L"Plain", {3000}, 1, true);
    const zvtest::MadePackage locked = zvtest::makePackage(run.dir / "locked", L"Locked", {3000}, 2, false);
    const auto load = [&](const zvtest::MadePackage& p) {
        boost::shared_ptr<ZVTorrentStatus> ts =
            ZVTorrentStatus::createFromFile(*ci, p.packageFile.wstring(), (run.dir / "dest").wstring(), true, true);
        ci->addTorrent(ts);
        return ts.get();
    };
    ZVTorrentStatus* p = load(plain);
    // A package whose password check the record cannot pass.
    ZVTorrentStatus* l = load(locked);
    l->setPassword("not the one");

    // Not suspended: nothing to do, nothing sent.
    p->m_suspend = false;
    EXPECT_EQ(ZV_OK, ci->resumeTransfer(p->getTorrentNo(), true));
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, ci->resumeTransfer(999, true));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, ci->suspendTransfer(999, true));

    // Running in the engine with reports on: the suspension reports "PAU".
    p->m_dInProgressRate = 10;
    ASSERT_EQ(ZV_OK, ci->createTorrent(p, false, false, false));
    take(engine);
    services->reports.clear();
    EXPECT_EQ(ZV_OK, ci->suspendTransfer(p->getTorrentNo(), true));
    EXPECT_EQ(ZV_OK, ci->suspendTransfer(p->getTorrentNo(), true));
    EXPECT_TRUE(p->m_suspend);
    EXPECT_EQ((std::vector<std::string>{"sleep 1"}), take(engine));
    ASSERT_EQ(1u, services->reports.size());
    EXPECT_EQ(static_cast<int>(ZV_DIP_PAUSE), services->reports[0].second);

    // Logged out: the resume clears the suspension and waits for the login.
    EXPECT_EQ(ZV_OK, ci->resumeTransfer(p->getTorrentNo(), false));
    EXPECT_FALSE(p->m_suspend);
    EXPECT_TRUE(p->m_skipNextReport);
    EXPECT_TRUE(services->sent.empty());
    // The wrong password keeps the other suspended.
    EXPECT_EQ(ZV_ERR_PASSWORD, ci->resumeTransfer(l->getTorrentNo(), true));
    EXPECT_TRUE(l->m_suspend);

    // Logged in, a resume asks the service: DStart, or ReqToken for a
    // record that had a token.
    discover();
    sessionStart();
    services->sent.clear();
    ci->suspendTransfer(p->getTorrentNo(), false);
    EXPECT_EQ(ZV_OK, ci->resumeTransfer(p->getTorrentNo(), true));
    p->m_gotToken = true;
    ci->suspendTransfer(p->getTorrentNo(), false);
    EXPECT_EQ(ZV_OK, ci->resumeTransfer(p->getTorrentNo(), true));
    EXPECT_EQ((std::vector<int32_t>{1, 3}), services->subtypes());
    EXPECT_EQ(static_cast<uint32_t>(ZVTorrentStatus::StateWaiting), p->m_state);
}

TEST_F(PauseTest, CancelByStateAndFlagsDeletesExactlyTheAskedFiles)
{
    const zvtest::MadePackage pkg = zvtest::makePackage(run.dir / "pkg", L"Pkg", {2000, 3000}, 7, true);
    const struct {
        uint32_t state;
        bool inEngine;
        bool deleteFiles;
    } cases[] = {
        {ZVTorrentStatus::StatePackaging, false, false}, {ZVTorrentStatus::StatePackaging, false, true},
        {ZVTorrentStatus::StateWaiting, false, false},   {ZVTorrentStatus::StateWaiting, false, true},
        {ZVTorrentStatus::StateTransferring, true, false}, {ZVTorrentStatus::StateTransferring, true, true},
        {ZVTorrentStatus::StateCanceled, false, false},  {ZVTorrentStatus::StateCanceled, false, true},
    };
    discover();
    sessionStart();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.deleteFiles ? " with files" : ""));
        const fs::path dest = run.dir / ("dest" + std::to_string(n++));
        boost::shared_ptr<ZVTorrentStatus> ts =
            ZVTorrentStatus::createFromFile(*ci, pkg.packageFile.wstring(), dest.wstring(), false, true);
        ci->addTorrent(ts);
        ts->m_state = c.state;
        ts->m_gotToken = true;
        zvtest::placeFiles(pkg, dest);
        // The first file whole, the second still downloading.
        const fs::path whole = ts->m_files.front()->m_srcPath;
        const fs::path second = ts->m_files.back()->m_srcPath;
        fs::rename(second, second.string() + ".downloading");
        const fs::path partial = second.string() + ".downloading";
        const fs::path copy = ts->m_relFile;
        if (c.inEngine) {
            ASSERT_EQ(ZV_OK, ci->createTorrent(ts.get(), false, false, false));
        }
        take(engine);
        services->sent.clear();

        EXPECT_EQ(ZV_OK, ci->cancelTransfer(ts->getTorrentNo(), c.deleteFiles, 1234, "paused", 40));
        const std::vector<std::string> calls = take(engine);
        const bool packaging = c.state == ZVTorrentStatus::StatePackaging || c.state == ZVTorrentStatus::StateCanceled;
        if (packaging) {
            // The packaging thread's: listed as canceled until it ends,
            // nothing on disk touched but the fast-resume file.
            EXPECT_EQ(ts.get(), ci->findTorrent(ts->getTorrentNo()));
            EXPECT_EQ(static_cast<uint32_t>(ZVTorrentStatus::StateCanceled), ts->m_state);
            EXPECT_EQ(c.state == ZVTorrentStatus::StatePackaging, ts->m_packagingCancel.load());
            EXPECT_TRUE(fs::exists(copy));
            EXPECT_TRUE(fs::exists(whole));
            EXPECT_TRUE(fs::exists(partial));
            EXPECT_EQ((std::vector<std::string>{"deleteFastResume"}), calls);
            ci->removeTorrent(ts.get());
        } else {
            EXPECT_EQ(nullptr, ci->findTorrent(ts->getTorrentNo()));
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_FALSE(fs::exists(partial));
            EXPECT_EQ(!c.deleteFiles, fs::exists(whole));
            // The user's own package file is never the facade's to delete.
            EXPECT_TRUE(fs::exists(pkg.packageFile));
            // The fast-resume file goes once: with the engine transfer, or
            // on its own.
            const std::string destroy =
                "destroy " + std::to_string(engine.lastId) + " fastresume" + (c.deleteFiles ? " files" : "");
            EXPECT_EQ((std::vector<std::string>{c.inEngine ? destroy : std::string("deleteFastResume")}), calls);
        }
        // A download that had a token and is not complete tells the service,
        // with its own speed, the status and percentage, the engine's bytes.
        ASSERT_EQ(1u, services->sent.size());
        EXPECT_EQ(5, services->sent[0].subtype);
        EXPECT_EQ(0, services->sent[0].rate);
        EXPECT_EQ("paused", services->sent[0].status);
        EXPECT_EQ(40, services->sent[0].percent);
        EXPECT_EQ(c.inEngine ? 7u : 0u, services->sent[0].rawBytes);
    }

    // A package sent from here: PCancel with the caller's rate; a complete
    // download, or one that never had a token: no notice.
    ZVTorrentStatus* sent = record(ZVTorrentStatus::StateTransferring, true, 0x51);
    sent->m_absFile = (run.dir / "abs.zelvo").wstring();
    ZVTorrentStatus* complete = record(ZVTorrentStatus::StateTransferring, true, 0x52);
    complete->m_completed = true;
    ZVTorrentStatus* tokenless = record(ZVTorrentStatus::StateWaiting, false, 0x53);
    services->sent.clear();
    for (ZVTorrentStatus* t : {sent, complete, tokenless})
        EXPECT_EQ(ZV_OK, ci->cancelTransfer(t->getTorrentNo(), false, 99, "", -1));
    ASSERT_EQ(1u, services->sent.size());
    EXPECT_EQ(6, services->sent[0].subtype);
    EXPECT_EQ(99, services->sent[0].rate);
    EXPECT_EQ(-1, services->sent[0].percent);
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, ci->cancelTransfer(999, false, 0, "", 0));
}

// The keep-alive settings carry the service's upload throttle: every
// successful one reaches the engine through the pump, a failed one does not.
TEST_F(PauseTest, TheServicesUploadThrottleReachesTheEngine)
{
    take(engine);
    ci->addCoreMessage(ZVCoreMsg_createSetKeepAlive(nullptr, ZV_OK, 900000, false, 0));
    ci->addCoreMessage(ZVCoreMsg_createSetKeepAlive(nullptr, ZV_FAILURE, 900000, false, 1));
    ci->addCoreMessage(ZVCoreMsg_createSetKeepAlive(nullptr, ZV_OK, 900000, false, 1));
    events();
    EXPECT_EQ((std::vector<std::string>{"throttle 0", "throttle 1"}), take(engine));
}

// A download that met files of its names in its folder: those are the
// user's, and a cancel that asks for the files deletes none of them,
// whether the engine said so in this run or the saved error says so.
TEST_F(PauseTest, CancelKeepsFilesTheTransferMetInItsFolder)
{
    const zvtest::MadePackage pkg = zvtest::makePackage(run.dir / "pkg", L"Pkg", {2000, 3000}, 7, true);
    discover();
    sessionStart();
    int n = 0;
    for (const ZVResult why : {ZV_ERR_DUPLICATE_FILE, ZV_ERR_FILE_CREATE, ZV_OK}) {
        SCOPED_TRACE(static_cast<int>(why));
        const fs::path dest = run.dir / ("conflict" + std::to_string(n++));
        boost::shared_ptr<ZVTorrentStatus> ts =
            ZVTorrentStatus::createFromFile(*ci, pkg.packageFile.wstring(), dest.wstring(), false, true);
        ci->addTorrent(ts);
        ts->m_state = ZVTorrentStatus::StateTransferring;
        ts->m_gotToken = true;
        zvtest::placeFiles(pkg, dest);
        ASSERT_EQ(ZV_OK, ci->createTorrent(ts.get(), false, false, false));
        if (why == ZV_OK)
            ts->m_filesNotOurs = true;  // the event's mark, the error since cleared by a resume
        else
            ts->m_error = why;          // as the saved state brings it back
        const std::vector<fs::path> files = {ts->m_files.front()->m_srcPath, ts->m_files.back()->m_srcPath};
        take(engine);
        EXPECT_EQ(ZV_OK, ci->cancelTransfer(ts->getTorrentNo(), true, 0, "active", 10));
        EXPECT_EQ(nullptr, ci->findTorrent(ts->getTorrentNo()));
        for (const fs::path& f : files)
            EXPECT_TRUE(fs::exists(f)) << f;
        EXPECT_EQ((std::vector<std::string>{"destroy " + std::to_string(engine.lastId) + " fastresume"}), take(engine));
    }
    // A new folder is no conflict: that transfer's files are its own.
    const fs::path dest = run.dir / "moved";
    boost::shared_ptr<ZVTorrentStatus> ts =
        ZVTorrentStatus::createFromFile(*ci, pkg.packageFile.wstring(), (run.dir / "old").wstring(), true, true);
    ci->addTorrent(ts);
    ts->m_state = ZVTorrentStatus::StateFailed;
    ts->m_filesNotOurs = true;
    ts->m_error = ZV_ERR_DUPLICATE_FILE;
    ASSERT_EQ(ZV_OK, ci->setTorrentDirectory(ts->getTorrentNo(), dest.wstring()));
    EXPECT_TRUE(ts->filesAreOurs());
}

// A cancel that comes before the engine met the user's file (it answers
// the start at once; the engine opens the files later) still deletes only
// what the transfer wrote: the one file that was in the folder when the
// transfer was given it stays, the other goes. A new folder counts anew.
TEST_F(PauseTest, CancelBeforeTheEngineMetTheFileKeepsWhatWasThere)
{
    const zvtest::MadePackage pkg = zvtest::makePackage(run.dir / "pkg", L"Pkg", {2000, 3000}, 7, true);
    discover();
    sessionStart();
    const fs::path dest = run.dir / "race";
    boost::shared_ptr<ZVTorrentStatus> probe =
        ZVTorrentStatus::createFromFile(*ci, pkg.packageFile.wstring(), dest.wstring(), true, true);
    const fs::path mine = probe->m_files.front()->m_srcPath, written = probe->m_files.back()->m_srcPath;
    probe.reset();
    fs::create_directories(mine.parent_path());
    { std::ofstream(mine.string()) << "the user's own"; }
    boost::shared_ptr<ZVTorrentStatus> ts =
        ZVTorrentStatus::createFromFile(*ci, pkg.packageFile.wstring(), dest.wstring(), false, true);
    ci->addTorrent(ts);
    ts->m_state = ZVTorrentStatus::StateTransferring;
    ts->m_gotToken = true;
    EXPECT_TRUE(ts->filesAreOurs());  // nothing reported yet
    fs::create_directories(written.parent_path());
    { std::ofstream(written.string()) << "the transfer's"; }
    EXPECT_EQ(ZV_OK, ci->cancelTransfer(ts->getTorrentNo(), true, 0, "active", 10));
    EXPECT_TRUE(fs::exists(mine));
    std::ifstream in(mine.string());
    EXPECT_EQ("the user's own", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    EXPECT_FALSE(fs::exists(written));

    // Given a folder that holds nothing of its names, every file is its own.
    boost::shared_ptr<ZVTorrentStatus> moved =
        ZVTorrentStatus::createFromFile(*ci, pkg.packageFile.wstring(), dest.wstring(), true, true);
    ci->addTorrent(moved);
    EXPECT_EQ(1u, moved->m_filesInTheWay.size());
    ASSERT_EQ(ZV_OK, ci->setTorrentDirectory(moved->getTorrentNo(), (run.dir / "empty").wstring()));
    EXPECT_TRUE(moved->m_filesInTheWay.empty());
}

TEST_F(PauseTest, ExpiredRecordsAreReportedEverySecondUntilCanceled)
{
    discover();
    sessionStart();
    ZVTorrentStatus* expired = record(ZVTorrentStatus::StateTransferring, false, 1);
    expired->m_expireAt = PR_Now() - 1000000;
    ZVTorrentStatus* later = record(ZVTorrentStatus::StateTransferring, false, 2);
    later->m_expireAt = PR_Now() + 3600LL * 1000000;
    const auto purges = [&] {
        ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
        size_t n = 0;
        for (const auto& e : events())
            n += e.first == ZV_MSG_ERROR && e.second == ZV_MSG_PURGE ? 1 : 0;
        return n;
    };
    EXPECT_EQ(1u, purges());
    EXPECT_EQ(1u, purges());
    EXPECT_EQ(ZV_OK, ci->cancelTransfer(expired->getTorrentNo(), false, 0, "purged", 100));
    EXPECT_EQ(0u, purges());
}

TEST_F(PauseTest, PeerToPeerSwitchAndTheLogoutsRemovalOfEngineTransfers)
{
    ZVTorrentStatus* t = record(ZVTorrentStatus::StateTransferring, true, 1);
    ASSERT_EQ(ZV_OK, ci->createTorrent(t, false, false, false));
    take(engine);
    events();
    // Not given by the service: peer to peer it stays.
    EXPECT_EQ(ZV_ERR_MUSTRUNP2P, ci->setP2P(t->getTorrentNo(), false));
    const auto e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZV_MSG_ERROR, e[0].first);
    EXPECT_EQ(ZV_ERR_MUSTRUNP2P, e[0].second);
    EXPECT_EQ(ZV_OK, ci->setP2P(t->getTorrentNo(), true));
    t->m_noP2PPermitted = ZV_TRISTATE_TRUE;
    EXPECT_EQ(ZV_OK, ci->setP2P(t->getTorrentNo(), false));
    EXPECT_TRUE(t->m_noP2P);
    EXPECT_TRUE(t->m_ranNoP2P);
    EXPECT_EQ((std::vector<unsigned int>{1}), engine.noP2POn);
    EXPECT_EQ((std::vector<std::string>{"noP2P"}), take(engine));

    // The logout takes every transfer out of the engine; the records stay.
    ZVTorrentStatus* u = record(ZVTorrentStatus::StateTransferring, true, 2);
    ASSERT_EQ(ZV_OK, ci->createTorrent(u, false, false, false));
    take(engine);
    ci->logout(8000, nullptr);
    std::vector<std::string> calls = take(engine);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::string>{"destroy 1", "destroy 2"}), calls);
    EXPECT_EQ(0u, t->getCoreId());
    EXPECT_EQ(0u, u->getCoreId());
    EXPECT_EQ(2u, ci->transfers().size());
}

TEST_F(PauseTest, AMovedTransferLeavesTheEngineAndItsOldPieceRecord)
{
    const zvtest::MadePackage pkg = zvtest::makePackage(run.dir / "pkg", L"Moved", {2000, 1000}, 3, true);
    boost::shared_ptr<ZVTorrentStatus> ts =
        ZVTorrentStatus::createFromFile(*ci, pkg.packageFile.wstring(), (run.dir / "old").wstring(), true, true);
    ci->addTorrent(ts);
    ts->m_state = ZVTorrentStatus::StateFailed;
    ts->m_error = ZV_ERR_IO_ERROR;
    ASSERT_EQ(ZV_OK, ci->createTorrent(ts.get(), true, false, false));
    take(engine);
    EXPECT_EQ(ZV_OK, ci->setTorrentDirectory(ts->getTorrentNo(), (run.dir / "new").wstring()));
    EXPECT_EQ((std::vector<std::string>{"destroy 1", "deleteFastResume"}), take(engine));
    EXPECT_EQ(0u, ts->getCoreId());
    EXPECT_EQ(static_cast<uint32_t>(ZVTorrentStatus::StateWaiting), ts->m_state);
    EXPECT_EQ(ZV_OK, ts->m_error);
    EXPECT_EQ((run.dir / "new" / "Moved" / "f0.bin").wstring(), ts->m_files.front()->m_srcPath.wstring());
    // A running transfer is not moved under itself.
    ts->m_suspend = false;
    EXPECT_EQ(ZV_ERR_ALREADY_RUNNING, ci->setTorrentDirectory(ts->getTorrentNo(), (run.dir / "third").wstring()));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, ci->setTorrentDirectory(999, (run.dir / "x").wstring()));
}

TEST_F(PauseTest, BitTorrentRecordsResumeAndCancelTheirOwnWay)
{
    discover();
    sessionStart();
    ZVTorrentStatus* t = record(ZVTorrentStatus::StateTransferring, false, 1);
    t->m_isBitTorrent = true;
    t->m_validBytes[ZVPeerType::tcpOpen] = 40;
    // Released: BTStart for one without a token, and into the engine at
    // once; no package message.
    ci->tryMassResume();
    ASSERT_EQ(1u, services->bt.size());
    EXPECT_EQ(1, services->bt[0].subtype);
    EXPECT_NE(0u, t->getCoreId());
    EXPECT_TRUE(services->sent.empty());
    // Its cancel is BTCancel with the caller's rate and percentage, the
    // valid counters and the engine's bytes from open TCP peers.
    t->m_gotToken = true;
    services->bt.clear();
    EXPECT_EQ(ZV_OK, ci->cancelTransfer(t->getTorrentNo(), false, 321, "active", 55));
    ASSERT_EQ(1u, services->bt.size());
    EXPECT_EQ(5, services->bt[0].subtype);
    EXPECT_EQ(321, services->bt[0].rate);
    EXPECT_EQ(55, services->bt[0].percent);
    EXPECT_EQ(40u, services->btValid);
    EXPECT_EQ(3u, services->bt[0].rawBytes);
    EXPECT_TRUE(services->sent.empty());
}

} // namespace ZV_UNIT_ID
