// The model's transfer life cycle over the recording facade: pause and
// resume, removal with its reason texts, progress, the failures reported by
// the engine and the service (with callbacks that delete records while the
// model walks them), and the managed cache's trimming.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"

namespace ZV_UNIT_ID {

typedef ZVTransferState S;

// The recorder with the life-cycle handlers of the model itself, and hooks
// that let a callback act on the model while it is being called.
class LifeApp : public zvtest::ZVAppRecorder {
public:
    using ZVAppRecorder::ZVAppRecorder;

    std::function<void(ZVTransferState*)> onCoreError;
    std::function<void(ZVTransferState*, bool*)> onDownloadStarted;

    void OnCoreError(ZVTransferState* t, ZVResult r) override
    {
        ZVAppRecorder::OnCoreError(t, r);
        if (onCoreError)
            onCoreError(t);
    }
    void OnDownloadStarted(ZVTransferState* t, bool* veto) override
    {
        ZVAppRecorder::OnDownloadStarted(t, veto);
        if (onDownloadStarted)
            onDownloadStarted(t, veto);
    }

    void UpdateTransferPercent(uint32_t torNo, int32_t value, int which) override
    {
        ZVApp::UpdateTransferPercent(torNo, value, which);
    }
    void UpdatePackagePercent(uint32_t torNo, int32_t value) override { ZVApp::UpdatePackagePercent(torNo, value); }
    void CoreError(uint32_t torNo, ZVResult r) override { ZVApp::CoreError(torNo, r); }
    void RestartActiveTorrents() override { ZVApp::RestartActiveTorrents(); }
    void PurgeTorrent(uint32_t torNo) override { ZVApp::PurgeTorrent(torNo); }
    void ZoneInvalidKey(uint32_t torNo) override { ZVApp::ZoneInvalidKey(torNo); }
    void ZoneNeedsAuth(uint32_t torNo, const std::string& url) override { ZVApp::ZoneNeedsAuth(torNo, url); }
    void ExpiredTorrent(uint32_t torNo) override { ZVApp::ExpiredTorrent(torNo); }
    void CanceledTorrent(uint32_t torNo) override { ZVApp::CanceledTorrent(torNo); }
    void BlacklistTorrent(uint32_t torNo) override { ZVApp::BlacklistTorrent(torNo); }
    void FileNameConflict(uint32_t torNo, bool bad) override { ZVApp::FileNameConflict(torNo, bad); }
    void MustRunP2P(uint32_t torNo) override { ZVApp::MustRunP2P(torNo); }
    using ZVApp::ClearManagedCache;
};

// A model over its own fake; several may live in one test.
struct TransfersModel {
    TransfersModel() : app(fake.log) { app.SetFacade(&fake); }

    ZVTransferState* add(uint32_t torNo, S::ZVTransferDirection dir, S::ZVTransferStates state,
                         uint32_t down = 0, uint32_t up = 0, uint32_t sizeKB = 0, double completed = 0)
    {
        const uint32_t id = GetNextTransID(app.GetTransferMap(), torNo);
        ZVTransferState* t =
            new ZVTransferState(L"", L"p", L"", L"", down, up, sizeKB, 100, dir, state, false, torNo, id);
        t->m_completed = completed;
        app.AddTransfer(t, false, false);
        return t;
    }
    // A tick with these snapshots, as the facade passes it on; the log
    // holds what it did.
    void tick(ZVTransferSnapshots snapshots)
    {
        ZVCoreMsg* m = ZVCoreMsg_createTick(nullptr);
        ZVCoreMsg_setTickSnapshots(m, std::move(snapshots));
        fake.log.clear();
        app.HandleCoreMessage(ZV_MSG_TICK, m);
        ZVCoreMsg_destroy(m);
    }
    void knows(uint32_t torNo)
    {
        unsigned char bytes[ZVTorrentHash::SIZE] = {};
        bytes[0] = static_cast<unsigned char>(torNo);
        bytes[1] = 0x5a;
        fake.hashes[torNo] = ZVTorrentHash(bytes);
    }
    ZVApp::RestTorrentData& rest(uint32_t torNo) { return app.GetRestTorrentData(torNo)->second; }
    std::vector<std::string> cancels() const
    {
        std::vector<std::string> out;
        for (const std::string& l : fake.log)
            if (l.compare(0, 14, "cancelTransfer") == 0)
                out.push_back(l);
        return out;
    }
    size_t count(uint32_t torNo) const { return GetTransCount(app.GetTransferMap(), torNo); }

    zvtest::ZVAppCiFake fake;
    LifeApp app;
};

struct TransfersFixture : public ::testing::Test, public TransfersModel {
};

// ---- Start ----

TEST_F(TransfersFixture, StartTakesTheFolderAndPasswordAndActivatesOnlyOnSuccess)
{
    ZVTransferState* waiting = add(2, S::ZV_RECEIVED, S::ZV_WAITING);
    ZVTransferState* done = add(2, S::ZV_SENT, S::ZV_COMPLETE);
    fake.files[2] = {ZVFileInfo(L"a.txt", 3), ZVFileInfo(L"dir/b.jpg", 40)};

    // A wrong password: reported, nothing resumed or changed.
    fake.passwordResult = ZV_ERR_PASSWORD;
    fake.log.clear();
    ZVResult result = ZV_OK;
    app.StartTorrent(2, L"/home/ann/in", "wrong", &result);
    EXPECT_EQ(ZV_ERR_PASSWORD, result);
    EXPECT_EQ((std::vector<std::string>{"setTorrentDirectory(2,/home/ann/in)", "setPassword(2,wrong)"}), fake.log);
    EXPECT_EQ(S::ZV_WAITING, waiting->m_state);

    // The facade refuses the resume: its result, nothing changed.
    fake.passwordResult = ZV_OK;
    fake.resumeResult = ZV_ERR_UNRECOGNIZED_TORRENT;
    app.StartTorrent(2, L"", "", &result);
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, result);
    EXPECT_EQ(S::ZV_WAITING, waiting->m_state);

    fake.resumeResult = ZV_OK;
    fake.log.clear();
    app.StartTorrent(2, L"/home/ann/in", "right", &result);
    EXPECT_EQ(ZV_OK, result);
    EXPECT_EQ((std::vector<std::string>{"setTorrentDirectory(2,/home/ann/in)", "setPassword(2,right)",
                                        "resumeTransfer(2,true)"}),
              fake.log);
    EXPECT_EQ(S::ZV_ACTIVE, waiting->m_state);
    EXPECT_EQ(L"/home/ann/in", waiting->m_path.wstring());
    ASSERT_EQ(2u, waiting->m_files.size());
    EXPECT_EQ(40u, waiting->m_files[1].GetSizeKB());
    EXPECT_EQ(S::ZV_COMPLETE, done->m_state);
    EXPECT_TRUE(done->m_files.empty());
    app.StartTorrent(2, L"", "", nullptr);   // no place for the result
}

// ---- Pause and resume ----

TEST_F(TransfersFixture, PauseTouchesOnlyRunningRecordsAndTheFacadeOnlyOnAChange)
{
    ZVTransferState* done = add(1, S::ZV_RECEIVED, S::ZV_COMPLETE, 1000);
    ZVTransferState* waiting = add(2, S::ZV_RECEIVED, S::ZV_WAITING);
    ZVTransferState* active = add(3, S::ZV_RECEIVED, S::ZV_ACTIVE, 300);
    ZVTransferState* failed = add(3, S::ZV_SENT, S::ZV_FAILED);
    fake.log.clear();
    app.PauseTorrent(1);
    app.PauseTorrent(2);
    EXPECT_TRUE(fake.log.empty());
    EXPECT_EQ(S::ZV_COMPLETE, done->m_state);
    EXPECT_EQ(S::ZV_WAITING, waiting->m_state);
    app.PauseTorrent(3);
    EXPECT_EQ(S::ZV_PAUSED, active->m_state);
    EXPECT_EQ(S::ZV_PAUSED, failed->m_state);
    EXPECT_EQ((std::vector<std::string>{"suspendTransfer(3,true)", "OnUpdateViews(3,0)"}), fake.log);
}

TEST_F(TransfersFixture, ResumeClearsARenameFailureAsksSeedsForASentRecordAndUnpausesAll)
{
    ZVTransferState* r = add(4, S::ZV_RECEIVED, S::ZV_FAILED, 1000);
    r->m_errorCode = ZV_RENAME_FAILURE;
    ZVTransferState* s = add(4, S::ZV_SENT, S::ZV_PAUSED);
    fake.paused = true;
    fake.log.clear();
    app.ResumeTorrent(4);
    EXPECT_EQ(S::ZV_ACTIVE, r->m_state);
    EXPECT_EQ(ZV_OK, r->m_errorCode);
    EXPECT_EQ(S::ZV_ACTIVE, s->m_state);
    EXPECT_EQ((std::vector<std::string>{"pauseAllTorrents(false)", "requestSeeds(4)", "resumeTransfer(4,true)",
                                        "OnUpdateViews(4,0)"}),
              fake.log);
}

// The row's progress lags the engine by the reports still queued: a pause
// shows the engine's count at once, and those reports, arriving after it,
// do not move the paused row (the user was told its bytes stopped) until it
// resumes; the last of the bytes still completes it.
TEST_F(TransfersFixture, APausedDownloadShowsTheEnginesCountAtOnceAndLaterReportsWaitForTheResume)
{
    ZVTransferState* r = add(3, S::ZV_RECEIVED, S::ZV_ACTIVE, 770);
    ZVTransferState* s = add(3, S::ZV_SENT, S::ZV_ACTIVE, 0, 400);
    fake.reportedDownload[3] = 800;
    fake.log.clear();
    app.PauseTorrent(3);
    EXPECT_EQ(S::ZV_PAUSED, r->m_state);
    EXPECT_EQ(800u, r->m_downloadProgress);
    EXPECT_EQ((std::vector<std::string>{"suspendTransfer(3,true)", "OnUpdateViews(3,0)"}), fake.log);
    for (int32_t queued : {780, 800, 810, 790}) {
        app.UpdateTransferPercent(3, queued, 1);
        EXPECT_EQ(800u, r->m_downloadProgress) << queued;
    }
    // A sent record's progress is what its recipients hold: not held.
    app.UpdateTransferPercent(3, 450, 0);
    EXPECT_EQ(450u, s->m_uploadProgress);

    app.ResumeTorrent(3);
    app.UpdateTransferPercent(3, 820, 1);
    EXPECT_EQ(820u, r->m_downloadProgress);

    // Paused again, the last bytes in a report already on its way: complete.
    fake.reportedDownload[3] = 999;
    app.PauseTorrent(3);
    EXPECT_EQ(999u, r->m_downloadProgress);
    app.UpdateTransferPercent(3, 1000, 1);
    EXPECT_EQ(S::ZV_COMPLETE, r->m_state);
    EXPECT_EQ(1000u, r->m_downloadProgress);
}

// Where the engine's count says nothing new, the paused row keeps taking its
// reports as before: no count, one of every byte (its report completes the
// download), or a download whose start the row has still to see.
TEST_F(TransfersFixture, APauseWithoutAUsableEngineCountLeavesTheReportsAsTheyWere)
{
    const struct {
        const char* what;
        int32_t count;
        uint32_t before;
        int32_t report;
        uint32_t after;
    } cases[] = {
        {"no count", -1, 500, 600, 600},
        {"all bytes in", 1000, 500, 600, 600},
        {"start not seen", 400, 0, 600, 600},
    };
    for (const auto& c : cases) {
        TransfersModel m;
        ZVTransferState* r = m.add(5, S::ZV_RECEIVED, S::ZV_ACTIVE, c.before);
        if (c.count >= 0)
            m.fake.reportedDownload[5] = c.count;
        m.app.PauseTorrent(5);
        EXPECT_EQ(c.before, r->m_downloadProgress) << c.what;
        m.app.UpdateTransferPercent(5, c.report, 1);
        EXPECT_EQ(c.after, r->m_downloadProgress) << c.what;
    }
    // Paused, but not from here (restored paused): the engine's start report
    // still gives the row its bytes.
    ZVTransferState* restored = add(6, S::ZV_RECEIVED, S::ZV_PAUSED, 100);
    app.UpdateTransferPercent(6, 300, 1);
    EXPECT_EQ(300u, restored->m_downloadProgress);
}

TEST_F(TransfersFixture, PauseAllPausesTheFacadeThenEveryTorrentOfEveryList)
{
    add(1, S::ZV_SENT, S::ZV_ACTIVE);
    add(2, S::ZV_MANAGED, S::ZV_ACTIVE);
    fake.log.clear();
    app.PauseAllTransfers();
    EXPECT_EQ((std::vector<std::string>{"pauseAllTorrents(true)", "suspendTransfer(1,true)", "OnUpdateViews(1,0)",
                                        "suspendTransfer(2,true)", "OnUpdateViews(2,0)"}),
              fake.log);
}

TEST_F(TransfersFixture, ARestartAfterSignInTouchesEachTorrentWithAnActiveRecordOnce)
{
    add(3, S::ZV_RECEIVED, S::ZV_ACTIVE);
    add(3, S::ZV_SENT, S::ZV_ACTIVE);
    add(3, S::ZV_MANAGED, S::ZV_ACTIVE);
    add(1, S::ZV_RECEIVED, S::ZV_PAUSED);
    add(2, S::ZV_RECEIVED, S::ZV_COMPLETE);
    add(2, S::ZV_SENT, S::ZV_ACTIVE);
    fake.log.clear();
    app.RestartActiveTorrents();
    EXPECT_EQ((std::vector<std::string>{"suspendTransfer(2,false)", "resumeTransfer(2,false)",
                                        "suspendTransfer(3,false)", "resumeTransfer(3,false)"}),
              fake.log);
}

// ---- Removal ----

TEST_F(TransfersFixture, DeleteSendsTheReasonOfTheOriginalRecordsStateAndCode)
{
    struct Case {
        S::ZVTransferStates state;
        int code;
        bool purged;
        const char* reason;
    };
    const Case cases[] = {
        {S::ZV_PAUSED, 0, false, "paused"},
        {S::ZV_ACTIVE, -10180, false, "active"},
        {S::ZV_COMPLETE, 0, false, "complete"},
        {S::ZV_FAILED, -10180, false, "err_no_peers"},
        {S::ZV_FAILED, ZV_ERR_TRACKER, false, "err_tracker"},
        {S::ZV_FAILED, 10350, false, "err_expired"},
        {S::ZV_FAILED, 10351, false, "err_expired"},
        {S::ZV_FAILED, -10200, false, "err_email"},
        {S::ZV_FAILED, -10190, false, "err_no_pieces"},
        {S::ZV_FAILED, ZV_RENAME_FAILURE, false, "rename_failure"},
        {S::ZV_FAILED, -10390, false, "unknown"},
        {S::ZV_WAITING, 0, false, "unknown"},
        {S::ZV_FAILED, -10190, true, "purged"},
        {S::ZV_ACTIVE, 0, true, "purged"},
    };
    fake.downloadRate = 4096;
    uint32_t torNo = 10;
    for (const Case& c : cases) {
        ZVTransferState* r = add(torNo, S::ZV_RECEIVED, c.state, 420);
        r->m_errorCode = static_cast<ZVResult>(c.code);
        fake.log.clear();
        app.DeleteTorrent(torNo, true, c.purged, false);
        EXPECT_EQ((std::vector<std::string>{"cancelTransfer(" + std::to_string(torNo) + ",true,4096," + c.reason +
                                                ",420)",
                                            "OnUpdateRSSQueue()"}),
                  fake.log)
            << c.reason;
        EXPECT_EQ(0u, count(torNo));
        ++torNo;
    }
}

TEST_F(TransfersFixture, DeleteOfASentPackageUsesTheUploadAndAFileConflictKeepsTheFiles)
{
    knows(7);
    add(7, S::ZV_SENT, S::ZV_COMPLETE, 0, 1000);
    add(7, S::ZV_SENT, S::ZV_ACTIVE, 0, 10)->m_forwarded = true;
    rest(7).fileConflict = true;
    fake.uploadRate = 77;
    fake.log.clear();
    app.DeleteTorrent(7, true, false, true);
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(7,false,77,complete,1000)", "OnUpdateViews(7,3)",
                                        "OnUpdateRSSQueue()"}),
              fake.log);
    EXPECT_TRUE(app.GetTransfers(S::ZV_SENT)->empty());
    EXPECT_TRUE(app.GetRestTorrentMap().empty());   // its REST record went with it

    // Nothing of the application holds it: still cancelled, as "unknown".
    fake.log.clear();
    app.DeleteTorrent(9, true, false, false);
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(9,true,0,unknown,0)", "OnUpdateRSSQueue()"}), fake.log);
}

TEST_F(TransfersFixture, DeleteTransferRemovesOneRecordAndLeavesTheFacadeAlone)
{
    ZVTransferState* ch = add(5, S::ZV_CHANNEL, S::ZV_COMPLETE, 1000);
    ZVTransferState* sent = add(5, S::ZV_SENT, S::ZV_COMPLETE);
    ZVTransferState* other = add(6, S::ZV_RECEIVED, S::ZV_COMPLETE);
    fake.log.clear();
    app.DeleteTransfer(other, S::ZV_SENT, true);   // not in that list: nothing
    app.DeleteTransfer(7, S::ZV_SENT, true);       // no such index: nothing
    EXPECT_TRUE(fake.log.empty());
    app.DeleteTransfer(ch, S::ZV_CHANNEL, true);
    EXPECT_EQ((std::vector<std::string>{"OnUpdateRSSQueue()", "OnUpdateViews(0,3)"}), fake.log);
    EXPECT_EQ(1u, count(5));
    EXPECT_EQ(sent, app.GetTransferMap().find(5)->second);
}

TEST_F(TransfersFixture, DeleteAllWithoutFilesCancelsOnlyTorrentsThatHaveNoOtherRecord)
{
    add(1, S::ZV_RECEIVED, S::ZV_COMPLETE);
    add(2, S::ZV_RECEIVED, S::ZV_COMPLETE);
    add(2, S::ZV_SENT, S::ZV_COMPLETE);
    add(3, S::ZV_RECEIVED, S::ZV_ACTIVE);
    fake.log.clear();
    app.DeleteAllTransfers(S::ZV_RECEIVED, false);
    EXPECT_TRUE(app.GetTransfers(S::ZV_RECEIVED)->empty());
    EXPECT_EQ(1u, count(2));
    // The list is newest first; from its end: torrent 1, then 3. Torrent 2
    // keeps its sent record.
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(1,false,0,complete,0)", "cancelTransfer(3,false,0,active,0)"}),
              cancels());
    EXPECT_EQ("OnUpdateViews(0,3)", fake.log.back());

    add(8, S::ZV_MANAGED, S::ZV_COMPLETE);
    add(9, S::ZV_MANAGED, S::ZV_COMPLETE);
    add(4, S::ZV_RECEIVED, S::ZV_COMPLETE);
    fake.log.clear();
    app.ClearManagedCache(true);
    EXPECT_TRUE(app.GetTransfers(S::ZV_MANAGED)->empty());
    EXPECT_TRUE(app.GetTransfers(S::ZV_RECEIVED)->empty());
    // A cache record is no original transfer: its cancel says "unknown".
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(9,true,0,unknown,0)", "cancelTransfer(8,true,0,unknown,0)",
                                        "cancelTransfer(4,false,0,complete,0)"}),
              cancels());
}

// ---- Progress ----

TEST_F(TransfersFixture, DownloadProgressCompletesOnceAndAVetoStopsEverything)
{
    ZVTransferState* r = add(3, S::ZV_RECEIVED, S::ZV_ACTIVE);
    app.onDownloadStarted = [](ZVTransferState*, bool* veto) { *veto = true; };
    fake.log.clear();
    app.UpdateTransferPercent(3, 200, 1);
    EXPECT_EQ(0u, r->m_downloadProgress);
    EXPECT_EQ((std::vector<std::string>{"OnDownloadStarted(3/1)"}), fake.log);

    app.onDownloadStarted = nullptr;
    fake.log.clear();
    app.UpdateTransferPercent(3, 200, 1);
    app.UpdateTransferPercent(3, 150, 1);   // a download may go down
    EXPECT_EQ(150u, r->m_downloadProgress);
    app.UpdateTransferPercent(3, 1000, 1);
    app.UpdateTransferPercent(3, 1000, 1);
    EXPECT_EQ(S::ZV_COMPLETE, r->m_state);
    EXPECT_TRUE(r->m_downloadedOnce);
    EXPECT_GT(r->m_completed, 0);
    EXPECT_EQ((std::vector<std::string>{"OnDownloadStarted(3/1)", "OnUpdateViews(3,3)", "OnUpdateViews(3,1)",
                                        "OnDownloadComplete(3/1)", "OnUpdateViews(3,3)", "saveState()"}),
              fake.log);
}

TEST_F(TransfersFixture, UploadProgressOnlyGrowsAndRevivesAFailedRecord)
{
    ZVTransferState* s = add(4, S::ZV_SENT, S::ZV_FAILED);
    fake.log.clear();
    app.UpdateTransferPercent(4, 600, 0);
    app.UpdateTransferPercent(4, 500, 0);
    EXPECT_EQ(600u, s->m_uploadProgress);
    EXPECT_EQ(S::ZV_ACTIVE, s->m_state);
    app.UpdateTransferPercent(4, 1000, 0);
    app.UpdateTransferPercent(4, 1000, 0);
    EXPECT_EQ(S::ZV_COMPLETE, s->m_state);
    EXPECT_EQ((std::vector<std::string>{"OnUploadStarted(4/1)", "OnUpdateViews(4,3)", "OnUpdateViews(4,2)",
                                        "OnUpdateViews(4,3)", "saveState()"}),
              fake.log);
}

// A full disk stops the transfer in the facade (failed, suspended) while
// reports of pieces stored just before it are still queued: those reports
// count, but the row keeps telling the failure until the transfer resumes.
// Any other failure a report revives as before.
TEST_F(TransfersFixture, ReportsAfterTheEngineStoppedATransferKeepItsFailureUntilItResumes)
{
    const struct {
        const char* name;
        bool known;
        uint32_t facadeState;
        bool suspended;
        S::ZVTransferStates after;
    } cases[] = {
        {"stopped by the engine", true, 5, true, S::ZV_FAILED},
        {"failed, still running", true, 5, false, S::ZV_ACTIVE},
        {"suspended, not failed", true, 4, true, S::ZV_ACTIVE},
        {"unknown to the facade", false, 0, false, S::ZV_ACTIVE},
    };
    for (const auto& c : cases) {
        TransfersModel m;
        ZVTransferState* r = m.add(6, S::ZV_RECEIVED, S::ZV_ACTIVE, 400);
        ZVTransferState* s = m.add(6, S::ZV_SENT, S::ZV_ACTIVE, 0, 300);
        // As the shells do: the record fails with the engine's result.
        m.app.onCoreError = [](ZVTransferState* t) {
            t->m_state = S::ZV_FAILED;
            t->m_errorCode = ZV_FAILURE;
        };
        if (c.known) {
            m.fake.facts[6].facadeState = c.facadeState;
            m.fake.facts[6].suspended = c.suspended;
        }
        m.app.CoreError(6, ZV_FAILURE);
        ASSERT_EQ(S::ZV_FAILED, r->m_state) << c.name;
        m.app.UpdateTransferPercent(6, 497, 1);
        m.app.UpdateTransferPercent(6, 350, 0);
        EXPECT_EQ(497u, r->m_downloadProgress) << c.name;
        EXPECT_EQ(350u, s->m_uploadProgress) << c.name;
        EXPECT_EQ(c.after, r->m_state) << c.name;
        EXPECT_EQ(c.after, s->m_state) << c.name;
        EXPECT_EQ(ZV_FAILURE, r->m_errorCode) << c.name;

        // The disk has room again: the facade resumes it, and the next
        // report shows it running.
        m.fake.facts[6].facadeState = 3;
        m.fake.facts[6].suspended = false;
        m.app.UpdateTransferPercent(6, 510, 1);
        EXPECT_EQ(S::ZV_ACTIVE, r->m_state) << c.name;
        // The last bytes complete a download also when they come while
        // it is stopped.
        m.fake.facts[6].facadeState = 5;
        m.fake.facts[6].suspended = true;
        m.app.CoreError(6, ZV_FAILURE);
        m.app.UpdateTransferPercent(6, 1000, 1);
        EXPECT_EQ(S::ZV_COMPLETE, r->m_state) << c.name;
    }
}

// The engine's figures come with the tick for the transfers that changed:
// the model keeps them, says which changed, and forgets the ones that went.
TEST_F(TransfersFixture, ATicksSnapshotsAreKeptAndTheChangedTransfersNamed)
{
    add(5, S::ZV_RECEIVED, S::ZV_ACTIVE);
    EXPECT_TRUE(app.TransferSnapshot(5) == nullptr);
    ZVTransferSnapshot five;
    five.torrent = 5;
    five.timeRemaining = 30;
    five.hasDownloadRate = true;
    five.downloadRate = 2048;
    ZVTransferSnapshot six;
    six.torrent = 6;
    six.timeRemaining = -2;
    tick({five, six});
    EXPECT_EQ(1, std::count(fake.log.begin(), fake.log.end(), "OnTransfersChanged(5,6)"));
    ASSERT_TRUE(app.TransferSnapshot(5) != nullptr);
    EXPECT_EQ(five, *app.TransferSnapshot(5));
    EXPECT_EQ(-2, app.TransferSnapshot(6)->timeRemaining);

    ZVTransferSnapshot gone;
    gone.torrent = 6;
    gone.gone = true;
    tick({gone});
    EXPECT_TRUE(app.TransferSnapshot(6) == nullptr);
    EXPECT_EQ(0, std::count_if(fake.log.begin(), fake.log.end(),
                               [](const std::string& l) { return l.compare(0, 18, "OnTransfersChanged") == 0; }));
    EXPECT_EQ(five, *app.TransferSnapshot(5));

    tick({}); // a tick without changes tells nothing
    EXPECT_EQ(0, std::count_if(fake.log.begin(), fake.log.end(),
                               [](const std::string& l) { return l.compare(0, 18, "OnTransfersChanged") == 0; }));
}

// The engine's progress comes with the tick, once a tick for each transfer
// that reported: the model applies it as the percent events it stands for
// (the download's value, the upload's highest), before it names the
// changed rows, and a snapshot of rates alone moves no progress.
TEST_F(TransfersFixture, ATicksProgressMovesTheRowsAsThePercentEventsWould)
{
    ZVTransferState* r = add(5, S::ZV_RECEIVED, S::ZV_ACTIVE);
    ZVTransferState* s = add(7, S::ZV_SENT, S::ZV_ACTIVE);
    ZVTransferSnapshot down;
    down.torrent = 5;
    down.hasDownloadPerMille = true;
    down.downloadPerMille = 420;
    ZVTransferSnapshot up;
    up.torrent = 7;
    up.hasUploadPerMille = true;
    up.uploadPerMille = 300;
    tick({down, up});
    EXPECT_EQ(420u, r->m_downloadProgress);
    EXPECT_EQ(300u, s->m_uploadProgress);
    const auto at = [&](const std::string& line) {
        return std::find(fake.log.begin(), fake.log.end(), line) - fake.log.begin();
    };
    ASSERT_LT(at("OnTransfersChanged(5,7)"), static_cast<long>(fake.log.size()));
    EXPECT_LT(at("OnDownloadStarted(5/1)"), at("OnTransfersChanged(5,7)"));
    EXPECT_LT(at("OnUploadStarted(7/1)"), at("OnTransfersChanged(5,7)"));

    // Rates alone: the rows keep their progress.
    ZVTransferSnapshot rates;
    rates.torrent = 5;
    rates.hasDownloadRate = true;
    rates.downloadRate = 10;
    tick({rates});
    EXPECT_EQ(420u, r->m_downloadProgress);

    // The completions, as their events complete the rows.
    down.downloadPerMille = 1000;
    up.uploadPerMille = 1000;
    tick({down, up});
    EXPECT_EQ(S::ZV_COMPLETE, r->m_state);
    EXPECT_EQ(S::ZV_COMPLETE, s->m_state);
    EXPECT_EQ(1, std::count(fake.log.begin(), fake.log.end(), "OnDownloadComplete(5/1)"));
}

// The peers' share reaches the sent row on the second's tick even when no
// progress event brought it (a recipient that completed and left), also on
// the ticks that no longer name the transfer, and a share that drops when a
// recipient leaves lowers nothing. The share comes with the ticks: the model
// asks the facade nothing.
TEST_F(TransfersFixture, EachTickRaisesAnActiveSentRecordToWhatThePeersHold)
{
    ZVTransferState* sent = add(5, S::ZV_SENT, S::ZV_ACTIVE);
    ZVTransferState* received = add(6, S::ZV_RECEIVED, S::ZV_ACTIVE);
    ZVTransferState* paused = add(7, S::ZV_SENT, S::ZV_PAUSED);
    auto tick = [&](ZVTransferSnapshots changed) {
        ZVCoreMsg* m = ZVCoreMsg_createTick(nullptr);
        ZVCoreMsg_setTickSnapshots(m, std::move(changed));
        app.HandleCoreMessage(ZV_MSG_TICK, m);
        ZVCoreMsg_destroy(m);
    };
    auto share = [](uint32_t torNo, uint32_t perMille) {
        ZVTransferSnapshot s;
        s.torrent = torNo;
        s.hasPeerShare = true;
        s.peerShare = perMille;
        return s;
    };
    fake.availableOnPeers = 999;   // what the facade would say: never asked
    tick({share(5, 800), share(6, 900), share(7, 900)});
    EXPECT_EQ(800u, sent->m_uploadProgress);
    EXPECT_EQ(S::ZV_ACTIVE, sent->m_state);
    EXPECT_EQ(0u, received->m_uploadProgress);
    EXPECT_EQ(0u, received->m_downloadProgress);
    EXPECT_EQ(0u, paused->m_uploadProgress);
    sent->m_uploadProgress = 500;   // an older progress event came after
    tick({});
    EXPECT_EQ(800u, sent->m_uploadProgress);
    tick({share(5, 300)});
    EXPECT_EQ(800u, sent->m_uploadProgress);
    tick({share(5, 1000)});
    EXPECT_EQ(1000u, sent->m_uploadProgress);
    EXPECT_EQ(S::ZV_COMPLETE, sent->m_state);
    EXPECT_GT(sent->m_completed, 0);
}

TEST_F(TransfersFixture, PackagingReportsItsPercentAndCompletesOrFails)
{
    ZVTransferState* s = add(6, S::ZV_SENT, S::ZV_PACKAGING);
    s->m_packagingPercent = 0;
    fake.log.clear();
    app.UpdatePackagePercent(6, 40);
    app.UpdatePackagePercent(6, 100);
    EXPECT_EQ(S::ZV_ACTIVE, s->m_state);
    EXPECT_EQ((std::vector<std::string>{"OnUpdateViews(6,2)", "OnPackageComplete(6/1)", "OnUpdateViews(6,3)",
                                        "saveState()"}),
              fake.log);
    app.UpdatePackagePercent(6, -1);
    EXPECT_EQ(S::ZV_FAILED, s->m_state);
    EXPECT_EQ(-1, s->m_packagingPercent);
}

// ---- Failures ----

TEST_F(TransfersFixture, CoreErrorSurvivesCallbacksThatDeleteRecords)
{
    ZVTransferState* a = add(2, S::ZV_RECEIVED, S::ZV_ACTIVE);
    ZVTransferState* b = add(2, S::ZV_SENT, S::ZV_ACTIVE);
    add(2, S::ZV_MANAGED, S::ZV_ACTIVE);
    // The first callback deletes the next record: it is not reported.
    app.onCoreError = [&](ZVTransferState* t) {
        if (t == a)
            app.DeleteTransfer(b, S::ZV_SENT, false);
    };
    fake.log.clear();
    app.CoreError(2, ZV_ERR_TRACKER);
    EXPECT_EQ((std::vector<std::string>{"OnCoreError(2/1,-10110)", "OnCoreError(2/3,-10110)"}), fake.log);

    // A callback that removes the whole transfer ends the walk.
    add(3, S::ZV_RECEIVED, S::ZV_ACTIVE);
    add(3, S::ZV_SENT, S::ZV_ACTIVE);
    app.onCoreError = [&](ZVTransferState* t) { app.DeleteTorrent(t->m_torrentNumber, false, false, false); };
    fake.log.clear();
    app.CoreError(3, static_cast<ZVResult>(-10180));
    EXPECT_EQ("OnCoreError(3/1,-10180)", fake.log.front());
    EXPECT_EQ(0u, count(3));
    for (const std::string& l : fake.log)
        EXPECT_NE("OnCoreError(3/2,-10180)", l);

    // Progress: a download start that deletes the torrent's other record.
    ZVTransferState* first = add(4, S::ZV_RECEIVED, S::ZV_ACTIVE);
    ZVTransferState* second = add(4, S::ZV_MANAGED, S::ZV_ACTIVE);
    app.onDownloadStarted = [&](ZVTransferState* t, bool*) {
        if (t == first)
            app.DeleteTransfer(second, S::ZV_MANAGED, false);
    };
    fake.log.clear();
    app.UpdateTransferPercent(4, 1000, 1);
    EXPECT_EQ((std::vector<std::string>{"OnDownloadStarted(4/1)", "OnDownloadComplete(4/1)", "OnUpdateViews(4,3)",
                                        "saveState()"}),
              fake.log);
    EXPECT_EQ(1u, count(4));
}

TEST_F(TransfersFixture, ZoneFailuresFailEveryRecordFlagTheRestRecordAndSuspend)
{
    add(5, S::ZV_RECEIVED, S::ZV_ACTIVE);
    ZVTransferState* r = add(5, S::ZV_SENT, S::ZV_ACTIVE);
    fake.log.clear();
    app.ZoneInvalidKey(5);   // unknown to the facade: nothing
    EXPECT_TRUE(fake.log.empty());
    knows(5);
    app.ZoneNeedsAuth(5, "https://zone.example/auth");
    EXPECT_EQ(S::ZV_FAILED, r->m_state);
    EXPECT_EQ(-10380, r->m_errorCode);
    EXPECT_TRUE(rest(5).zoneNeedsAuth);
    EXPECT_EQ("https://zone.example/auth", rest(5).zoneAuthUrl);
    EXPECT_EQ((std::vector<std::string>{"OnCoreError(5/1,-10380)", "OnCoreError(5/2,-10380)",
                                        "suspendTransfer(5,true)"}),
              fake.log);
    app.ZoneInvalidKey(5);
    EXPECT_TRUE(rest(5).zoneInvalidKey);
    EXPECT_EQ(-10390, r->m_errorCode);
}

TEST_F(TransfersFixture, ServiceVerdictsReachTheFirstUnfinishedRecord)
{
    knows(8);
    add(8, S::ZV_SENT, S::ZV_COMPLETE, 1000, 1000);
    ZVTransferState* r = add(8, S::ZV_RECEIVED, S::ZV_ACTIVE, 500);
    fake.log.clear();
    app.ExpiredTorrent(8);
    app.BlacklistTorrent(8);
    app.MustRunP2P(8);
    EXPECT_TRUE(r->m_expired);
    EXPECT_TRUE(rest(8).expired);
    EXPECT_TRUE(rest(8).blacklisted);
    EXPECT_TRUE(rest(8).mustRunP2P);
    app.CanceledTorrent(8);
    EXPECT_EQ(S::ZV_FAILED, r->m_state);
    EXPECT_EQ(ZV_ERR_EXPIRED, r->m_errorCode);
    EXPECT_EQ((std::vector<std::string>{"OnExpiredTorrent(8/2)", "OnBlacklistTorrent(8/2)",
                                        "suspendTransfer(8,true)", "OnCanceledTorrent(8/2)"}),
              fake.log);

    // A transfer with a web source does not expire.
    knows(7);
    ZVTransferState* served = add(7, S::ZV_RECEIVED, S::ZV_ACTIVE, 100);
    fake.cdnSources.insert(7);
    fake.log.clear();
    app.ExpiredTorrent(7);
    EXPECT_TRUE(fake.log.empty());
    EXPECT_FALSE(served->m_expired);
    EXPECT_FALSE(rest(7).expired);

    // Every record done: the cancel still suspends, nothing else.
    add(9, S::ZV_RECEIVED, S::ZV_COMPLETE, 1000);
    fake.log.clear();
    app.CanceledTorrent(9);
    app.ExpiredTorrent(9);
    EXPECT_EQ((std::vector<std::string>{"suspendTransfer(9,true)"}), fake.log);
}

TEST_F(TransfersFixture, APurgeWithoutARecordIsCancelledInTheFacade)
{
    knows(4);
    fake.purgeOnExpiry = true;
    fake.log.clear();
    app.PurgeTorrent(4);
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(4,true,0,purged,0)"}), fake.log);
    EXPECT_TRUE(rest(4).purged);

    add(5, S::ZV_RECEIVED, S::ZV_ACTIVE);
    fake.log.clear();
    app.PurgeTorrent(5);
    EXPECT_EQ((std::vector<std::string>{"OnCanceledTorrent(5/1)"}), fake.log);
}

TEST_F(TransfersFixture, FileNameConflictWaitsOneRecordPerListAndNamesTheLast)
{
    knows(6);
    ZVTransferState* r = add(6, S::ZV_RECEIVED, S::ZV_ACTIVE, 200);
    ZVTransferState* done = add(6, S::ZV_MANAGED, S::ZV_COMPLETE, 1000);
    ZVTransferState* m = add(6, S::ZV_MANAGED, S::ZV_ACTIVE, 999);
    fake.log.clear();
    app.FileNameConflict(6, true);
    EXPECT_EQ(S::ZV_WAITING, r->m_state);
    EXPECT_EQ(S::ZV_COMPLETE, done->m_state);
    EXPECT_EQ(S::ZV_WAITING, m->m_state);
    EXPECT_TRUE(rest(6).fileConflict);
    EXPECT_EQ((std::vector<std::string>{"OnFileNameConflict(6/3,true)"}), fake.log);
}

// A sent package whose files the engine cannot serve (gone, or named
// without their full paths) waits on no download: its sender is told as of
// a file error instead of watching 0 % for good.
TEST_F(TransfersFixture, FileNameConflictOfASentPackageIsAFileErrorOfItsRow)
{
    ZVTransferState* sent = add(8, S::ZV_SENT, S::ZV_ACTIVE, 1000, 0);
    fake.log.clear();
    app.FileNameConflict(8, true);
    EXPECT_EQ((std::vector<std::string>{"OnCoreError(8/1,-1)"}), fake.log);
    (void)sent;
    // A finished upload is left alone.
    ZVTransferState* done = add(9, S::ZV_SENT, S::ZV_COMPLETE, 1000, 1000);
    fake.log.clear();
    app.FileNameConflict(9, false);
    EXPECT_TRUE(fake.log.empty());
    EXPECT_EQ(S::ZV_COMPLETE, done->m_state);
}

// ---- Managed cache ----

TEST_F(TransfersFixture, TheCacheIsTrimmedOldestFirstAboveAThresholdOfTenNinthsOfItsLimit)
{
    struct Case {
        uint32_t limitMB;
        std::vector<uint32_t> sizesMB;
        std::vector<double> completed;
        size_t left;
    };
    const Case cases[] = {
        {1000, {1111}, {1}, 1},                     // one transfer: never trimmed
        {1000, {600, 511}, {1, 2}, 2},              // 1111 MB: at the threshold, left alone
        {1000, {600, 512}, {2, 1}, 1},              // 1112 MB: the older goes, 600 is below
        {1000, {1, 600, 512}, {3, 1, 2}, 2},        // stops once below 1111
        {0, {1, 1, 1}, {5, 5, 5}, 1},               // limit 0 trims to the last transfer
        {3000000, {3000000, 3000000}, {2, 1}, 1},   // 6 TB of KB would wrap in 32 bits
    };
    for (const Case& c : cases) {
        TransfersModel f;
        for (size_t i = 0; i < c.sizesMB.size(); ++i) {
            f.add(static_cast<uint32_t>(100 + i), S::ZV_MANAGED, S::ZV_COMPLETE, 1000, 0, c.sizesMB[i] * 1024,
                  c.completed[i]);
        }
        f.app.CheckManagedCache(c.limitMB);
        EXPECT_EQ(c.left, f.app.GetTransfers(S::ZV_MANAGED)->size()) << c.limitMB << " " << c.sizesMB.size();
    }

    // Equal completion times: the first in the list goes first.
    TransfersModel g;
    g.add(1, S::ZV_MANAGED, S::ZV_COMPLETE, 1000, 0, 1024, 7);
    g.add(2, S::ZV_MANAGED, S::ZV_COMPLETE, 1000, 0, 1024, 7);
    g.add(3, S::ZV_MANAGED, S::ZV_COMPLETE, 1000, 0, 1024, 7);
    const uint32_t first = g.app.GetTransfers(S::ZV_MANAGED)->front()->m_torrentNumber;
    g.fake.log.clear();
    g.app.CheckManagedCache(1);   // threshold 1 MB: goes on while at or above it
    ASSERT_EQ(1u, g.app.GetTransfers(S::ZV_MANAGED)->size());
    EXPECT_EQ("cancelTransfer(" + std::to_string(first) + ",true,0,unknown,0)", g.fake.log[0]);

    // A limit whose tenfold wraps in 32 bits (threshold about 555 TB)
    // keeps a cache of 80 TB.
    TransfersModel big;
    for (uint32_t i = 0; i < 20; ++i)
        big.add(i + 1, S::ZV_MANAGED, S::ZV_COMPLETE, 1000, 0, UINT32_MAX, i);
    big.app.CheckManagedCache(500000000);
    EXPECT_EQ(20u, big.app.GetTransfers(S::ZV_MANAGED)->size());

    // Below 1 MB and a limit of 0: left alone.
    TransfersModel h;
    h.add(1, S::ZV_MANAGED, S::ZV_COMPLETE, 1000, 0, 500, 1);
    h.add(2, S::ZV_MANAGED, S::ZV_COMPLETE, 1000, 0, 500, 2);
    h.app.CheckManagedCache(0);
    EXPECT_EQ(2u, h.app.GetTransfers(S::ZV_MANAGED)->size());
}

} // namespace ZV_UNIT_ID
