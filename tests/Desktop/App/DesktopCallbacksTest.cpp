// The desktop callbacks of the application model through the fakes: what
// each shows or changes (alerts, error texts, lists, notifications, the
// Dock icon, the account), the rebuild of the lists, the precedence of core
// errors, the disconnection's timer, and channel downloads one at a time.

#include "AppFixture.h"
#include "PackageSafety.h"
#include "DesktopWindowBridge.h"
#include "ReceiverSubviewController.h"
#include "RssSubviewController.h"
#include "SenderSubviewController.h"
#include "FakeLoginWindow.h"
#include "KeyChain.h"
#include "ZVCoreMsg.h"

namespace ZV_UNIT_ID {

using zvtest::AppFixture;
using R = ZVTransferState;

class DesktopCallbacks : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        loop.advance(0.3);
        lists.log.clear();
        windows.log.clear();
        posted.clear();
        ci.calls.clear();
    }
    std::vector<std::string> alertTexts()
    {
        std::vector<std::string> out;
        for (const auto& a : alerts.shown)
            out.push_back(a.alert.messageText);
        return out;
    }
};

TEST_F(DesktopCallbacks, RebuildWalksEveryListByIndex)
{
    // Newest first in the model's lists.
    R* r1 = addRecord(1, R::ZV_RECEIVED, R::ZV_ACTIVE);
    R* r2 = addRecord(2, R::ZV_RECEIVED, R::ZV_ACTIVE);
    R* s1 = addRecord(3, R::ZV_SENT, R::ZV_ACTIVE);
    R* c1 = addRecord(4, R::ZV_CHANNEL, R::ZV_WAITING);
    R* c2 = addRecord(5, R::ZV_CHANNEL, R::ZV_WAITING);
    lists.rows[TransferListsView::Received] = {nullptr};   // one row exists already
    app().OnUpdateViews(0, ZVApp::ZV_VIEW_ALL);
    EXPECT_EQ((std::vector<ZVTransferState*>{r2, r1}), lists.rows[TransferListsView::Received]);
    EXPECT_EQ((std::vector<ZVTransferState*>{s1}), lists.rows[TransferListsView::Sent]);
    EXPECT_EQ((std::vector<ZVTransferState*>{c2, c1}), lists.rows[TransferListsView::Channels]);
    // Each list is reloaded once, after all its rows have their records.
    EXPECT_EQ((std::vector<std::string>{"setTransfer received 0", "addNewTransfer received 1",
                                        "reloadTableView received", "validateButtons received",
                                        "addNewTransfer sent 0", "reloadTableView sent", "validateButtons sent",
                                        "addNewTransfer channels 0", "addNewTransfer channels 1",
                                        "reloadTableView channels", "validateButtons channels"}),
              lists.log);

    // A channel list longer than the model's: rebuilt from the last record.
    lists.rows[TransferListsView::Channels].push_back(nullptr);
    lists.log.clear();
    app().OnUpdateViews(0, ZVApp::ZV_VIEW_ALL);
    EXPECT_EQ((std::vector<ZVTransferState*>{c1, c2}), lists.rows[TransferListsView::Channels]);
    EXPECT_EQ((std::vector<std::string>{"clearSubViews channels", "addNewTransfer channels 0",
                                        "addNewTransfer channels 1"}),
              std::vector<std::string>(lists.log.end() - 3, lists.log.end()));

    // The other kinds refresh the rows of one torrent number.
    const struct {
        ZVApp::UpdateViewType type;
        std::vector<std::string> log;
    } cases[] = {
        {ZVApp::ZV_VIEW_BOTH, {"update sent 7", "validateButtons sent", "update received 7", "validateButtons received"}},
        {ZVApp::ZV_VIEW_RECEIVED, {"update received 7", "validateButtons received"}},
        {ZVApp::ZV_VIEW_SENT, {"update sent 7", "validateButtons sent"}},
    };
    for (const auto& c : cases) {
        lists.log.clear();
        app().OnUpdateViews(7, c.type);
        EXPECT_EQ(c.log, lists.log) << c.type;
    }
}

// A tick refreshes the rows of the transfers whose engine figures changed,
// in every list, and touches no other row; a tick that changed nothing
// touches none.
TEST_F(DesktopCallbacks, ATickRefreshesTheRowsOfTheTransfersThatChangedOnly)
{
    addRecord(1, R::ZV_RECEIVED, R::ZV_ACTIVE);
    addRecord(2, R::ZV_RECEIVED, R::ZV_ACTIVE);
    addRecord(3, R::ZV_SENT, R::ZV_ACTIVE);
    auto tick = [this](ZVTransferSnapshots changed) {
        ZVCoreMsg* m = ZVCoreMsg_createTick(nullptr);
        ZVCoreMsg_setTickSnapshots(m, std::move(changed));
        lists.log.clear();
        app().HandleCoreMessage(ZV_MSG_TICK, m);
        ZVCoreMsg_destroy(m);
    };
    ZVTransferSnapshot two;
    two.torrent = 2;
    two.timeRemaining = 9;
    ZVTransferSnapshot three = two;
    three.torrent = 3;
    tick({two, three});
    EXPECT_EQ((std::vector<std::string>{"update received 2", "update received 3", "update sent 2", "update sent 3",
                                        "update channels 2", "update channels 3"}),
              lists.log);
    tick({});
    EXPECT_TRUE(lists.log.empty());
}

// The rows read whether a package waits for its password and whether the
// facade holds every transfer from the model's copy; the copy follows the
// facade for the transfers a tick names and an update concerns, and on a
// rebuild for every transfer whose row shows the lock.
TEST_F(DesktopCallbacks, TheRowsCopyOfThePasswordAndPauseAnswersFollowsTicksAndUpdates)
{
    addRecord(1, R::ZV_RECEIVED, R::ZV_WAITING);
    addRecord(2, R::ZV_RECEIVED, R::ZV_COMPLETE);
    addRecord(3, R::ZV_SENT, R::ZV_ACTIVE);
    auto tick = [this](unsigned torNo) {
        ZVTransferSnapshot s;
        s.torrent = torNo;
        s.timeRemaining = 9;
        ZVCoreMsg* m = ZVCoreMsg_createTick(nullptr);
        ZVCoreMsg_setTickSnapshots(m, ZVTransferSnapshots{s});
        app().HandleCoreMessage(ZV_MSG_TICK, m);
        ZVCoreMsg_destroy(m);
    };
    ci.passwordProtected = {1, 2};
    ci.paused = true;
    tick(1);
    EXPECT_FALSE(app().NeedsPassword(1));   // waiting: its row shows no lock
    EXPECT_FALSE(app().NeedsPassword(2));   // not named yet
    EXPECT_TRUE(app().AllTransfersPaused());
    tick(2);
    EXPECT_TRUE(app().NeedsPassword(2));

    // The password was given and the sign-in let the transfers go: the
    // update of one transfer copies its answer and the pause.
    ci.passwordProtected.erase(2);
    ci.paused = false;
    app().OnUpdateViews(2, ZVApp::ZV_VIEW_RECEIVED);
    EXPECT_FALSE(app().NeedsPassword(2));
    EXPECT_FALSE(app().AllTransfersPaused());

    // A rebuild copies the answer of every transfer whose row can show it:
    // those with a complete record.
    ci.passwordProtected = {1, 2, 3};
    const int before = ci.flagReads;
    app().OnUpdateViews(0, ZVApp::ZV_VIEW_ALL);
    EXPECT_FALSE(app().NeedsPassword(1));   // waiting
    EXPECT_TRUE(app().NeedsPassword(2));    // complete
    EXPECT_FALSE(app().NeedsPassword(3));   // sending
    EXPECT_EQ(before + 2, ci.flagReads);    // the pause and transfer 2

    // A row of the client's window bridge shows that copy, and its repaints
    // ask the facade nothing.
    DesktopWindowBridge windowsBridge(*bridge);
    setWindowBridge(&windowsBridge);
    ReceiverSubviewController row;
    row.setTransfer(app().GetTransferByID(2, 1));
    const int reads = ci.flagReads;
    for (int i = 0; i < 3; ++i)
        row.display();
    EXPECT_EQ(reads, ci.flagReads);
    EXPECT_FALSE(row.fields().lockIcon.hidden);
    row.setTransfer(nullptr);
    setWindowBridge(nullptr);
}

// A sent package's download count comes with the ticks that name it and
// never goes down; the account's choice to show it is copied with the pause
// answer. The sent and channel rows of the client's window bridge repaint
// from those copies and ask the facade nothing.
TEST_F(DesktopCallbacks, TheDownloadCountAndItsAccountChoiceComeWithTheTicks)
{
    R* sent = addRecord(3, R::ZV_SENT, R::ZV_COMPLETE);
    R* received = addRecord(4, R::ZV_RECEIVED, R::ZV_COMPLETE);
    R* channel = addRecord(5, R::ZV_CHANNEL, R::ZV_COMPLETE);
    auto tick = [this](unsigned torNo, uint32_t downloads) {
        ZVTransferSnapshot s;
        s.torrent = torNo;
        s.hasDownloads = true;
        s.downloads = downloads;
        ZVCoreMsg* m = ZVCoreMsg_createTick(nullptr);
        ZVCoreMsg_setTickSnapshots(m, ZVTransferSnapshots{s});
        app().HandleCoreMessage(ZV_MSG_TICK, m);
        ZVCoreMsg_destroy(m);
    };
    const struct {
        uint32_t downloads;
        int32_t count;
    } counts[] = {{0xFFFFFFFFu, -1}, {0, 0}, {7, 7}, {3, 7}, {8, 8}};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.downloads);
        tick(3, c.downloads);
        EXPECT_EQ(c.count, sent->m_downloadCount);
    }
    tick(4, 5);   // only a sent record counts its downloads
    EXPECT_EQ(-1, received->m_downloadCount);

    const struct {
        const char* param;
        bool shown;
    } params[] = {{"", true}, {"true", true}, {"false", false}, {"TRUE", false}, {"always true", true}};
    for (const auto& p : params) {
        SCOPED_TRACE(p.param);
        ci.subscriptionParams["showDownloadCount"] = p.param;
        tick(3, 8);
        EXPECT_EQ(p.shown, app().ShowsDownloadCount());
    }
    ci.subscriptionParams.clear();
    tick(3, 8);

    DesktopWindowBridge windowsBridge(*bridge);
    setWindowBridge(&windowsBridge);
    SenderSubviewController sentRow;
    RssSubviewController channelRow;
    sentRow.setTransfer(sent);
    channelRow.setTransfer(channel);
    ci.rowReads.clear();
    const int flags = ci.flagReads;
    for (int i = 0; i < 3; ++i) {
        sentRow.display();
        channelRow.display();
    }
    EXPECT_TRUE(ci.rowReads.empty());
    EXPECT_EQ(flags, ci.flagReads);
    EXPECT_FALSE(sentRow.fields().downloads.hidden);
    EXPECT_EQ("Downloads: 8", sentRow.fields().downloads.text);
    sentRow.setTransfer(nullptr);
    channelRow.setTransfer(nullptr);
    setWindowBridge(nullptr);
}

TEST_F(DesktopCallbacks, CoreErrorPrecedenceAndTexts)
{
    const struct {
        R::ZVTransferDirection dir;
        R::ZVTransferStates state;
        ZVResult before;
        ZVResult code;
        R::ZVTransferStates stateAfter;
        ZVResult codeAfter;
        const wchar_t* text;
    } cases[] = {
        {R::ZV_RECEIVED, R::ZV_ACTIVE, ZV_OK, ZV_ERR_NO_TRACKERTOKEN, R::ZV_FAILED, ZV_ERR_NO_TRACKERTOKEN,
         L"Package unavailable"},
        {R::ZV_CHANNEL, R::ZV_ACTIVE, ZV_OK, ZV_ERR_NO_TRACKERTOKEN, R::ZV_FAILED, ZV_ERR_NO_TRACKERTOKEN,
         L"Package unavailable"},
        {R::ZV_SENT, R::ZV_ACTIVE, ZV_OK, ZV_ERR_NO_TRACKERTOKEN, R::ZV_FAILED, ZV_MSG_SERVER_ERROR,
         L"Publish failed..."},
        {R::ZV_RECEIVED, R::ZV_ACTIVE, ZV_OK, ZV_ERR_TRACKER, R::ZV_FAILED, ZV_ERR_TRACKER, L"Please wait..."},
        {R::ZV_RECEIVED, R::ZV_ACTIVE, ZV_OK, ZV_ERR_NO_SUCH_TORRENT, R::ZV_FAILED, ZV_ERR_NO_SUCH_TORRENT,
         L"Package unavailable"},
        {R::ZV_RECEIVED, R::ZV_ACTIVE, ZV_OK, ZVResult(-10180), R::ZV_FAILED, ZVResult(-10180), L"Not available"},
        {R::ZV_SENT, R::ZV_ACTIVE, ZV_OK, ZVResult(-10180), R::ZV_ACTIVE, ZV_OK, L""},
        {R::ZV_RECEIVED, R::ZV_ACTIVE, ZV_OK, ZV_FAILURE, R::ZV_FAILED, ZV_FAILURE, L"File error"},
        {R::ZV_SENT, R::ZV_ACTIVE, ZV_OK, ZV_ERR_NODE_NOT_VERIFIED, R::ZV_FAILED, ZV_ERR_NODE_NOT_VERIFIED,
         L"Publish failed..."},
        {R::ZV_SENT, R::ZV_ACTIVE, ZV_OK, ZV_ERR_UNAUTHORIZED, R::ZV_FAILED, ZV_ERR_UNAUTHORIZED, L"Publish failed..."},
        {R::ZV_SENT, R::ZV_ACTIVE, ZV_OK, ZV_MSG_SERVER_ERROR, R::ZV_FAILED, ZV_MSG_SERVER_ERROR, L"Publish failed..."},
        {R::ZV_RECEIVED, R::ZV_ACTIVE, ZV_OK, ZV_ERR_IO_ERROR, R::ZV_FAILED, ZV_ERR_IO_ERROR, L""},
        // A complete record stays complete; an e-mail failure is kept.
        {R::ZV_RECEIVED, R::ZV_COMPLETE, ZV_OK, ZV_FAILURE, R::ZV_COMPLETE, ZV_OK, L""},
        {R::ZV_SENT, R::ZV_FAILED, ZV_ERR_BADEMAILADDR, ZV_FAILURE, R::ZV_FAILED, ZV_ERR_BADEMAILADDR, L""},
        {R::ZV_SENT, R::ZV_FAILED, ZVResult(-10200), ZV_FAILURE, R::ZV_FAILED, ZVResult(-10200), L""},
        // Another earlier failure is replaced.
        {R::ZV_SENT, R::ZV_FAILED, ZV_ERR_TRACKER, ZV_FAILURE, R::ZV_FAILED, ZV_FAILURE, L"File error"},
    };
    unsigned n = 10;
    for (const auto& c : cases) {
        R* r = addRecord(++n, c.dir, c.state);
        r->m_errorCode = c.before;
        app().OnCoreError(r, c.code);
        EXPECT_EQ(c.stateAfter, r->m_state) << n;
        EXPECT_EQ(c.codeAfter, r->m_errorCode) << n;
        EXPECT_EQ(std::wstring(c.text), r->m_errorText) << n;
    }
    EXPECT_TRUE(lists.log.empty());
    // A package sent to the web brings the main window forward.
    R* web = addRecord(99, R::ZV_SENT, R::ZV_ACTIVE);
    web->m_sendType = 4;
    app().OnCoreError(web, ZV_FAILURE);
    app().OnPackageError(web);
    EXPECT_EQ((std::vector<std::string>{"front", "front"}), lists.log);
    EXPECT_EQ(L"Packaging error", web->m_errorText);
}

TEST_F(DesktopCallbacks, SessionCallbacksPostAndChangeTheIcon)
{
    // A successful sign-in stores the account it was made with, and only then.
    libZelvoController::loginWithUser("ann@example.test", "pw1");
    EXPECT_EQ("", defaults->stringForKey("kZelvoName"));
    std::string stored;
    EXPECT_FALSE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "ann@example.test", stored));
    app().OnLoginSuccessful();
    EXPECT_EQ("ann@example.test", defaults->stringForKey("kZelvoName"));
    ASSERT_TRUE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "ann@example.test", stored));
    EXPECT_EQ("pw1", stored);

    app().OnLoginFailed(ZV_ERR_UNAUTHORIZED);
    app().OnLogout();
    EXPECT_EQ((std::vector<std::string>{"ZVLoginComplete", "ZVLoginFailed -10050", "ZVLoggedOut"}), posted);
    EXPECT_EQ((std::vector<std::string>{"dock online", "dock offline", "dock offline"}), windows.log);

    // Unauthorised: told, no retries. Others: told once per run, one timer
    // however often, logged out, offline.
    posted.clear();
    windows.log.clear();
    app().OnDisconnected(ZV_ERR_UNAUTHORIZED);
    EXPECT_EQ((std::vector<std::string>{"ZVLoginFailed -10050"}), posted);
    EXPECT_EQ(0u, bridge->silentLoginTimer());
    EXPECT_TRUE(windows.log.empty());
    const size_t timers = loop.pendingTimers();
    app().OnDisconnected(ZV_ERR_IO_ERROR);
    app().OnDisconnected(ZV_ERR_TIMEOUT);
    EXPECT_EQ((std::vector<std::string>{"ZVLoginFailed -10050", "ZVLoginFailed -200", "ZVLoggedOut", "ZVLoggedOut"}),
              posted);
    EXPECT_EQ((std::vector<std::string>{"dock offline", "dock offline"}), windows.log);
    EXPECT_NE(0u, bridge->silentLoginTimer());
    EXPECT_EQ(timers + 1, loop.pendingTimers());
    EXPECT_FALSE(bridge->showLoginError());
}

TEST_F(DesktopCallbacks, TransferCallbacks)
{
    R* expired = addRecord(1, R::ZV_RECEIVED, R::ZV_ACTIVE, L"Old");
    app().OnExpiredTorrent(expired);
    EXPECT_EQ(L"Expired", expired->m_errorText);
    EXPECT_EQ((std::vector<std::string>{"expired Old 1"}), windows.log);

    R* mail = addRecord(2, R::ZV_SENT, R::ZV_ACTIVE);
    app().OnEmailFail(mail);
    EXPECT_EQ(L"Publish failed; retry", mail->m_errorText);
    mail->m_forwarded = true;
    app().OnEmailFail(mail);
    EXPECT_EQ(L"Email error; retry", mail->m_errorText);
    // Each failed send is told to its sender, not only written in its row.
    ASSERT_EQ(2u, alerts.shown.size());
    for (const auto& a : alerts.shown) {
        EXPECT_EQ("Send email failed!", a.alert.messageText);
        EXPECT_EQ("Could not send email.", a.alert.informativeText);
    }
    alerts.shown.clear();

    // Cancelled: the alert when asked, the row and the torrent go.
    R* cancelled = addRecord(3, R::ZV_RECEIVED, R::ZV_ACTIVE, L"Gone");
    lists.rows[TransferListsView::Received] = {cancelled};
    app().OnCanceledTorrent(cancelled, true, true, false);
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(3,true,0,active,0)"}), modelCancels());
    EXPECT_EQ(0, std::count(lists.rows[TransferListsView::Received].begin(),
                            lists.rows[TransferListsView::Received].end(), cancelled));
    EXPECT_EQ("deleteItem received", lists.log.at(0));
    EXPECT_EQ(nullptr, app().GetTransferByID(3, 1));
    ASSERT_EQ(1u, alerts.shown.size());
    R* quiet = addRecord(4, R::ZV_RECEIVED, R::ZV_ACTIVE);
    app().OnCanceledTorrent(quiet, false, false, false);
    EXPECT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("cancelTransfer(4,false,0,active,0)", modelCancels().back());

    R* black = addRecord(5, R::ZV_RECEIVED, R::ZV_ACTIVE, L"Bad");
    app().OnBlacklistTorrent(black);
    EXPECT_EQ(2u, alerts.shown.size());
    EXPECT_EQ("cancelTransfer(5,true,0,active,0)", modelCancels().back());
    EXPECT_EQ(nullptr, app().GetTransferByID(5, 1));

    // An unknown attribute version: one alert per run, the transfer dropped
    // without its files.
    app().OnUnknownAttributeVersion(6);
    app().OnUnknownAttributeVersion(7);
    EXPECT_EQ(3u, alerts.shown.size());
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer 6", "cancelTransfer 7"}),
              std::vector<std::string>(ci.calls.end() - 2, ci.calls.end()));

    // Display errors: only code 100 says something.
    app().OnDisplayError(99);
    EXPECT_EQ(3u, alerts.shown.size());
    app().OnDisplayError(100);
    ASSERT_EQ(4u, alerts.shown.size());
    EXPECT_EQ("Error - no email address", alerts.shown.back().alert.messageText);

    EXPECT_TRUE(app().CCSelfOnEmails());
    EXPECT_TRUE(app().UseSoapEmail());
}

// Files sent again fold into the package that holds them: the sender is
// told, after the pump's turn, that the earlier package (by its name) goes
// to the new recipients; a received duplicate says nothing here.
TEST_F(DesktopCallbacks, APackageBuiltAgainTellsTheSenderWhichPackageGoesOut)
{
    addRecord(8, R::ZV_SENT, R::ZV_ACTIVE, L"Holiday");
    R* again = addRecord(9, R::ZV_SENT, R::ZV_ACTIVE, L"Holiday again");
    model().facts[8] = ZVAppCi::TransferFacts();
    ZVCoreMsg* dup = ZVCoreMsg_createTransferError(ZV_ERR_DUPLICATE_TORRENT, 9, nullptr);
    dup->value = 8;
    app().HandleCoreMessage(ZV_MSG_ERROR, dup);
    ZVCoreMsg_destroy(dup);
    EXPECT_EQ(8u, again->m_torrentNumber);
    EXPECT_TRUE(alerts.shown.empty()) << "told inside the pump's turn";
    loop.runPosted();
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("You have sent these files before.", alerts.shown[0].alert.messageText);
    EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("\"Holiday\""))
        << alerts.shown[0].alert.informativeText;

    addRecord(10, R::ZV_RECEIVED, R::ZV_ACTIVE, L"Film");
    addRecord(11, R::ZV_RECEIVED, R::ZV_ACTIVE, L"Film");
    model().facts[10] = ZVAppCi::TransferFacts();
    dup = ZVCoreMsg_createTransferError(ZV_ERR_DUPLICATE_TORRENT, 11, nullptr);
    dup->value = 10;
    app().HandleCoreMessage(ZV_MSG_ERROR, dup);
    ZVCoreMsg_destroy(dup);
    loop.runPosted();
    EXPECT_EQ(1u, alerts.shown.size());
}

TEST_F(DesktopCallbacks, AllTransfersStartedTrimsTheManagedCacheToItsSetting)
{
    // Two cache transfers of 1 MB each against a limit of 1 MB (trimming
    // from 1 MB on): the one that completed first goes with its files.
    ZVTransferState* old = addRecord(8, R::ZV_MANAGED, R::ZV_COMPLETE, L"Old");
    ZVTransferState* fresh = addRecord(9, R::ZV_MANAGED, R::ZV_COMPLETE, L"New");
    old->m_size = fresh->m_size = 1024;
    old->m_completed = 1;
    fresh->m_completed = 2;
    ASSERT_TRUE(defaults->setValue("kCacheSize", plat::SettingValue::integer(1)));
    app().OnAllTorrentsStarted();
    EXPECT_EQ((std::vector<ZVTransferState*>{fresh}), *app().GetTransfers(R::ZV_MANAGED));
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(8,true,0,unknown,0)"}), modelCancels());

    // The initial 1000 MB leaves a small cache alone.
    ASSERT_TRUE(defaults->setValue("kCacheSize", plat::SettingValue::integer(1000)));
    addRecord(10, R::ZV_MANAGED, R::ZV_COMPLETE)->m_size = 1024;
    app().OnAllTorrentsStarted();
    EXPECT_EQ(2u, app().GetTransfers(R::ZV_MANAGED)->size());
}

TEST_F(DesktopCallbacks, FileNameConflictByDirection)
{
    R* sent = addRecord(1, R::ZV_SENT, R::ZV_ACTIVE);
    lists.rows[TransferListsView::Sent] = {sent};
    app().OnFileNameConflict(sent, false);
    EXPECT_TRUE(lists.rows[TransferListsView::Sent].empty());
    EXPECT_EQ((std::vector<std::string>{"setTransfer sent 0", "removeRow sent 0", "reloadTableView sent",
                                        "validateButtons sent"}),
              lists.log);
    EXPECT_EQ(nullptr, app().GetTransferByID(1, 1));

    const std::string managedDir = root + "/managed-copy";
    ASSERT_EQ(0, ::mkdir(managedDir.c_str(), 0755));
    windows.managed = managedDir;
    R* cache = addRecord(2, R::ZV_MANAGED, R::ZV_ACTIVE);
    app().OnFileNameConflict(cache, false);
    EXPECT_FALSE(exists(managedDir));
    EXPECT_EQ("start 2/1 " + managedDir, windows.log.back());

    for (bool bad : {true, false}) {
        R* r = addRecord(bad ? 3 : 4, R::ZV_RECEIVED, R::ZV_ACTIVE);
        app().OnFileNameConflict(r, bad);
        EXPECT_EQ("packageInfo " + zvtest::recordName(r), windows.log.back());
    }
    EXPECT_EQ(3u, alerts.shown.size());
}

TEST_F(DesktopCallbacks, DownloadStartedAndComplete)
{
    // A banner of the package shows while it downloads and goes after.
    R* r = addRecord(1, R::ZV_RECEIVED, R::ZV_ACTIVE, L"Holiday");
    ci.transfers[1].bannerType = 1;
    ci.transfers[1].bannerUrl = "http://ads.zelvo.test/b";
    ci.transfers[1].shareable = true;
    libZelvoController::drawPercent = [] { return 99u; };
    bool veto = false;
    app().OnDownloadStarted(r, &veto);
    EXPECT_FALSE(veto);
    EXPECT_EQ((std::vector<std::string>{"banner http://ads.zelvo.test/b", "refreshAdBanner"}), lists.log);
    lists.log.clear();
    app().OnDownloadComplete(r);
    EXPECT_EQ((std::vector<std::string>{"banner ", "refreshAdBanner"}), lists.log);
    ASSERT_EQ(1u, notifier.posts.size());
    EXPECT_EQ("Package Received", notifier.posts[0].title);
    EXPECT_EQ("Holiday", notifier.posts[0].body);

    // A package that must not be shared is refused and vetoed (not a cache one).
    R* restricted = addRecord(2, R::ZV_RECEIVED, R::ZV_ACTIVE);
    ci.transfers[2].shareable = false;
    veto = false;
    app().OnDownloadStarted(restricted, &veto);
    EXPECT_TRUE(veto);
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Restricted package", alerts.shown[0].alert.messageText);
    EXPECT_EQ("cancelTransfer(2,true,0,active,0)", modelCancels().back());
    R* cached = addRecord(3, R::ZV_MANAGED, R::ZV_ACTIVE);
    ci.transfers[3].shareable = false;
    veto = false;
    app().OnDownloadStarted(cached, &veto);
    EXPECT_FALSE(veto);
    EXPECT_EQ(1u, alerts.shown.size());

    // A sent package completes without a notification.
    R* sent = addRecord(4, R::ZV_SENT, R::ZV_ACTIVE);
    app().OnDownloadComplete(sent);
    EXPECT_EQ(1u, notifier.posts.size());
    libZelvoController::drawPercent = nullptr;
}

TEST_F(DesktopCallbacks, ChannelItemsDownloadOneAtATime)
{
    R* active = addRecord(1, R::ZV_CHANNEL, R::ZV_ACTIVE);
    R* second = addRecord(2, R::ZV_CHANNEL, R::ZV_WAITING);
    R* first = addRecord(3, R::ZV_CHANNEL, R::ZV_WAITING);
    R* notQueued = addRecord(4, R::ZV_CHANNEL, R::ZV_WAITING);
    second->m_queued = first->m_queued = true;
    app().OnUpdateRSSQueue();
    EXPECT_TRUE(windows.log.empty());
    active->m_state = R::ZV_COMPLETE;
    // List order is newest first: 4, 3, 2, 1.
    app().OnUpdateRSSQueue();
    EXPECT_EQ((std::vector<std::string>{"start 3/1 /in/Holiday"}), windows.log);
    EXPECT_FALSE(first->m_queued);
    EXPECT_TRUE(second->m_queued);
    EXPECT_FALSE(notQueued->m_queued);
}

TEST_F(DesktopCallbacks, ProxyErrorOffersThePanelOnce)
{
    bridge.reset();
    defaults->setValue("kUseProxy", plat::SettingValue::integer(2));
    defaults->setValue("kProxyHost", plat::SettingValue::text("proxy.test"));
    defaults->setValue("kProxyPort", plat::SettingValue::integer(3128));
    defaults->setValue("kProxyAuthReq", plat::SettingValue::flag(true));
    PreferencesWndController::setProxyUsername("bob");
    PreferencesWndController::storeProxyPassword("bob", "pw");
    start();
    windows.log.clear();
    app().OnProxyError(ZV_PROXYERR_AUTHTYPE);
    // The panel opens after the pump's run, not inside it.
    EXPECT_TRUE(windows.log.empty());
    loop.runPosted();
    EXPECT_EQ((std::vector<std::string>{"proxyPanel"}), windows.log);
    EXPECT_TRUE(bridge->receivedProxyError());
    EXPECT_EQ("bob", defaults->stringForKey("kProxyUsername"));
    EXPECT_FALSE(defaults->hasStoredValue("kProxyPwd"));
    std::string pw;
    EXPECT_TRUE(PreferencesWndController::proxyPassword(pw));
    EXPECT_EQ("pw", pw);
    app().OnProxyError(ZV_PROXYERR_MISCONFIGURED);
    loop.runPosted();
    EXPECT_EQ(1u, windows.log.size());
}

TEST_F(DesktopCallbacks, OtherProxyErrorsOfferNothing)
{
    app().OnProxyError(10432);
    loop.runPosted();
    EXPECT_TRUE(windows.log.empty());
    EXPECT_FALSE(bridge->receivedProxyError());
}

TEST_F(DesktopCallbacks, RestCallbacks)
{
    // A package handed over by a page: written to a file of our own and
    // opened quietly through the bridge.
    R* opened = addRecord(8, R::ZV_RECEIVED, R::ZV_WAITING);
    windows.opened = opened;
    ZVTransferState* out = nullptr;
    ZVResult result = ZV_FAILURE;
    unsigned torNo = 0;
    saveEnv("TMPDIR", root);
    // Named after the URL's last segment (made safe), so that a package of
    // one file is listed under that name, not the temporary file's.
    app().OnRestLoadPackageFromUrl("http://pkgs.example.test/d/My%20Clip..x?session=1", {'d', '8', ':', 'x'}, "pw",
                                   true, L"/dl", "stream", &out, &result, &torNo);
    EXPECT_EQ(opened, out);
    EXPECT_EQ(ZV_OK, result);
    EXPECT_EQ(77u, torNo);
    ASSERT_EQ(1u, windows.log.size());
    const std::string line = windows.log[0];
    EXPECT_EQ(0u, line.find("open " + root + "/zelvo")) << line;
    EXPECT_NE(std::string::npos, line.find(" type=REST p2p=1 stream=1 dest=/dl quiet")) << line;
    const std::string file = line.substr(5, line.find(' ', 5) - 5);
    EXPECT_EQ(PackageSafety::packageFileNameOfUrl("http://pkgs.example.test/d/My%20Clip..x?session=1"),
              boost::filesystem::path(file).filename().string());
    EXPECT_EQ("d8:x", windows.openedContent);
    // Gone once the facade has its copy, with its private folder.
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(boost::filesystem::path(file).parent_path().string()));
    // The model's load for a fetched URL reaches the same path.
    windows.log.clear();
    static_cast<ZVApp&>(app()).OnRestLoadPackageFromUrl("http://pkgs.example.test/Holiday.zelvo", {'d', 'e'}, "",
                                                         false, L"", "download", &out, &result, &torNo);
    ASSERT_EQ(1u, windows.log.size());
    EXPECT_NE(std::string::npos, windows.log[0].find("/Holiday.zelvo type=REST")) << windows.log[0];

    // An unwritable folder fails with an input/output error.
    saveEnv("TMPDIR", root + "/missing");
    app().OnRestLoadPackage({'x'}, "", false, L"", "download", &out, &result, &torNo);
    EXPECT_EQ(ZV_ERR_IO_ERROR, result);
    EXPECT_EQ(nullptr, out);

    // Open: without a valid token the files are only revealed; with one
    // they open; either way quietly, and -1 when nothing was shown.
    std::vector<int> statuses;
    ZVDesktopApp::RestAnswers answers;
    answers.open = [&](uint64_t, ZVTransferState*, int status, const std::string&, const std::string&) {
        statuses.push_back(status);
    };
    app().SetRestAnswers(answers);
    windows.log.clear();
    app().OnRestOpenPackage(1, opened, false, "", "json");
    app().OnRestOpenPackage(2, opened, true, "", "json");
    windows.opens = false;
    app().OnRestOpenPackage(3, opened, true, "", "json");
    app().OnRestOpenPackage(4, opened, false, "", "json");
    app().OnRestOpenPackage(5, nullptr, true, "", "json");
    EXPECT_EQ((std::vector<int>{1, 1, -1, -1, -1}), statuses);
    EXPECT_EQ((std::vector<std::string>{"revealTransfer 8/1 quiet", "openTransfer 8/1 quiet", "openTransfer 8/1 quiet",
                                        "revealTransfer 8/1 quiet"}),
              windows.log);

    // Shutdown goes the normal quit path.
    int asked = 0;
    bridge->setTerminateHandler([&] { ++asked; });
    app().OnRestShutdown();
    EXPECT_EQ(1, asked);
    EXPECT_EQ("", app().OnRestGetKeyValue("a", "b"));
}

TEST_F(DesktopCallbacks, ProfileUpgradeAndChannelEventsThroughThePump)
{
    // The account's profile, as the service sends it: kept in the settings.
    libZelvoController::loginWithUser("ann@example.test", "pw");
    model().post(ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "ann@example.test", "Ann \xc3\x85" "berg", 7,
                                                   "ann@example.test"));
    loop.advance(0.05);
    EXPECT_EQ("ann@example.test", defaults->stringForKey("kEmailAddress"));
    EXPECT_EQ("Ann \xc3\x85" "berg", defaults->stringForKey("kEmailName"));
    EXPECT_FALSE(defaults->boolForKey("kIsAnon"));

    // A profile without an address: the old account must confirm it.
    LoginWndController::setWindowFactory([] { return std::unique_ptr<ui::LoginWindow>(new ui::FakeLoginWindow()); });
    model().post(ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "", "", 7, "ann@example.test"));
    loop.advance(0.05);
    EXPECT_EQ(1u, alertTexts().size());
    EXPECT_EQ((std::vector<std::string>{"url:http://www.zelvo.test/link/verify_profile"}), shell.opened);
    ASSERT_NE(nullptr, LoginWndController::instance().window());
    EXPECT_TRUE(LoginWndController::instance().window()->isVisible());

    // A downloaded installer: offered, revealed on "Install", never run.
    alerts.answers = {1000};
    model().post(ZVCoreMsg_createUpgradeAvailable("/dl/Zelvo-2.6.run", "", false));
    loop.advance(0.05);
    EXPECT_EQ((std::vector<std::string>{"/dl/Zelvo-2.6.run"}), shell.revealed);

    // A channel item's package goes to the bridge's opening.
    app().OnRssUpdate(L"/rss/item.zelvo", L"Films", "t1", "t2", "http://feeds.test/films", true);
    EXPECT_EQ("openRss /rss/item.zelvo http://feeds.test/films start", windows.log.back());
    windows.managed = "/cache/abc";
    EXPECT_EQ(L"/cache/abc", app().GetManagedPath(static_cast<ZVTransferState*>(nullptr)).wstring());
}

// A bug report the service did not take, answered after its form closed,
// is told to the user; one it took says nothing.
TEST_F(DesktopCallbacks, ABugReportTheServiceDidNotTakeIsTold)
{
    model().post(ZVCoreMsg_createBugReportResult(nullptr, 1));
    loop.advance(0.05);
    EXPECT_TRUE(alerts.shown.empty());
    model().post(ZVCoreMsg_createBugReportResult(nullptr, ZV_FAILURE));
    loop.advance(0.05);
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Error", alerts.shown[0].alert.messageText);
    EXPECT_EQ("Your problem report could not be delivered. Please check your connection and send it again.",
              alerts.shown[0].alert.informativeText);
}

} // namespace ZV_UNIT_ID
