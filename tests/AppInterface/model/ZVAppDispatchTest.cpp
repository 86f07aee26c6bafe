// The model's event dispatch over the recording fake: each kind and what it
// calls, the login state machine, the profile rules, the mail cookie and its
// one retry, and the pump's stop at a shutdown record. Records the model
// takes are freed once each (the sanitizer trees check it).

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVMidComErr.h"

namespace ZV_UNIT_ID {

using zvtest::ZVAppCiFake;
using zvtest::ZVAppRecorder;
typedef std::vector<std::string> Log;

// The fake facade and the recording model write to the same log, so one list shows the calls of
// both in the order they happened.
struct AppFixture : public ::testing::Test {
    AppFixture() : app(fake.log) { app.SetFacade(&fake); }

    // The model takes the record over; the returned pointer is there for checking its state
    // afterwards. An upload of 1000 stands for a finished one in the mail tests, and the default
    // of 0 for one not begun.
    ZVTransferState* addRecord(uint32_t torNo, uint32_t transId, ZVTransferState::ZVTransferDirection dir,
                               uint32_t upload = 0)
    {
        ZVTransferState* t = new ZVTransferState(L"a@b.c", L"pkg", L"/tmp/x", L"", 0, upload, 1, 100, dir,
                                                 ZVTransferState::ZV_ACTIVE, false, torNo, transId);
        app.AddTransfer(t, false, false);
        return t;
    }

    // Hands one record to the dispatcher as the pump would and frees it.
    Log dispatch(ZVCoreMsg* m, ZVResult kind = static_cast<ZVResult>(0))
    {
        // Only the calls caused by this one record are to be compared, so whatever the setup
        // logged goes first.
        fake.log.clear();
        // A kind of 0 means the record's own type. Any other value sends the same record through
        // under that kind, which the tracker rows rely on.
        app.HandleCoreMessage(kind ? kind : static_cast<ZVResult>(m->type), m);
        // The model has only borrowed the record. Freeing it before the test's checks also shows
        // that what the model keeps does not point into it.
        ZVCoreMsg_destroy(m);
        return fake.log;
    }

    // Has to be declared before app, whose constructor takes the fake's log. Members are destroyed
    // in reverse order, so the fake also outlives the model.
    ZVAppCiFake fake;
    ZVAppRecorder app;
};

struct KindRow {
    const char* what;
    // A maker and not a finished record: each one is created just before its dispatch, which frees
    // it.
    std::function<ZVCoreMsg*()> make;
    ZVResult kind; // 0: the record's own
    Log expected;
};

// Counts its deletions in an int that belongs to the test, which can still be read once the object
// is gone.
class CountedRequest : public ZVAppZoneRequest {
public:
    explicit CountedRequest(int& deleted) : m_deleted(deleted) {}
    ~CountedRequest() override { ++m_deleted; }
    int& m_deleted;
};

// Writes to a log of its own instead of the fake's, so the handler's call is checked apart from
// the model's calls.
class CountedHandler : public ZVAppRequestPackageResultHandler {
public:
    CountedHandler(int& deleted, Log& log) : m_deleted(deleted), m_log(log) {}
    ~CountedHandler() override { ++m_deleted; }
    void handleResult(ZVResult result, const char* code, const char* file, const char* url,
                      const char* error) override
    {
        // Appending a null char pointer to a string is undefined, so a test using this handler
        // must give all four texts.
        m_log.push_back("handleResult(" + std::to_string(result) + "," + code + "," + file + "," + url + "," +
                        error + ")");
    }
    int& m_deleted;
    Log& m_log;
};

TEST_F(AppFixture, EachKindCallsItsHandlers)
{
    const ZVResult none = static_cast<ZVResult>(0);
    // Builds a maker for an error on transfer 7. The text pointer is captured as it is, so it must
    // outlive the row, as a string literal does.
    auto err = [](ZVResult code, const char* text = nullptr) {
        return [code, text] { return ZVCoreMsg_createTransferError(code, 7, text); };
    };
    // The tracker rows pass the same ZV_FAILURE record under two kinds and expect -10111 and
    // -10110, so the kind decides and not the record's code. A status or error for transfer 0
    // calls nothing. In the connectivity rows the first flag is the low half and the second the
    // high half: 65537 is 65536 + 1, and 65536 has only the second set.
    std::vector<KindRow> rows = {
        {"download", [] { return ZVCoreMsg_createDownloadPct(500, 7); }, none, {"UpdateTransferPercent(7,500,1)"}},
        {"upload", [] { return ZVCoreMsg_createUploadPct(300, 7); }, none, {"UpdateTransferPercent(7,300,0)"}},
        {"packaging", [] { return ZVCoreMsg_createPkgPct(40, 7); }, none, {"UpdatePackagePercent(7,40)"}},
        {"restart", [] { return ZVCoreMsg_createTorrentRestart(7); }, none, {"RestartTorrent(7)"}},
        {"all restarted", [] { return ZVCoreMsg_createAllTorrentRestart(); }, none, {"OnAllTorrentsStarted()"}},
        {"status 0", [] { return ZVCoreMsg_createTorrentStatus(nullptr, 7, static_cast<ZVTorrentStatusCode>(0)); },
         none, {"CoreError(7,-10180)"}},
        {"status 4", [] { return ZVCoreMsg_createTorrentStatus(nullptr, 7, static_cast<ZVTorrentStatusCode>(4)); },
         none, {}},
        {"status 0 without transfer",
         [] { return ZVCoreMsg_createTorrentStatus(nullptr, 0, static_cast<ZVTorrentStatusCode>(0)); }, none, {}},
        {"tick", [] { return ZVCoreMsg_createTick(nullptr); }, none, {"OnTick()"}},
        {"mail sent ok", [] { return ZVCoreMsg_createEmailSendOk(ZV_OK, 7, nullptr); }, none, {}},
        {"proxy", [] { return ZVCoreMsg_createNetProxyErr(407, static_cast<ZVResult>(407)); }, none,
         {"OnProxyError(407)"}},
        {"channel item", [] { return ZVCoreMsg_createRssNewZelvo("/f", "g", "u", "t", "http://c/", true); }, none,
         {"NewRssItem(http://c/)"}},
        {"channel item failed",
         [] { return ZVCoreMsg_createRssGetFailed(ZV_FAILURE, "guid", "http://i/", "Title", "http://c/"); }, none,
         {"OnRssItemFailed(http://c/,Title,http://i/)"}},
        {"channel item failed, no title",
         [] { return ZVCoreMsg_createRssGetFailed(ZV_FAILURE, "guid", "http://i/", nullptr, "http://c/"); }, none,
         {"OnRssItemFailed(http://c/,,http://i/)"}},
        {"connectivity", [] { return ZVCoreMsg_createConnectivityResult(true, true); }, none,
         {"OnConnectiveityTest(65537)"}},
        {"connectivity untested", [] { return ZVCoreMsg_createConnectivityResult(false, true); }, none,
         {"OnConnectiveityTest(65536)"}},
        {"bug report ok", [] { return ZVCoreMsg_createBugReportResult(nullptr, 1); }, none, {}},
        {"bug report failed", [] { return ZVCoreMsg_createBugReportResult(nullptr, 0); }, none,
         {"OnFailedBugReport()"}},
        {"warn tracker", err(ZV_FAILURE), ZV_WARN_TRACKER, {"CoreError(7,-10111)"}},
        {"error tracker", err(ZV_FAILURE), ZV_ERR_TRACKER, {"CoreError(7,-10110)"}},
        {"unlisted kind", [] { return ZVCoreMsg_createShuttingDown(); }, none, {}},
        // The error sub-codes.
        {"duplicate", [] {
             ZVCoreMsg* m = ZVCoreMsg_createTransferError(ZV_ERR_DUPLICATE_TORRENT, 7, nullptr);
             // The creating call has no argument for this number, so it is set by hand; it comes
             // back as the second argument of DuplicateTorrent.
             m->value = 3;
             return m;
         }, none, {"DuplicateTorrent(7,3)"}},
        {"purge", err(ZV_MSG_PURGE), none, {"PurgeTorrent(7)"}},
        {"zone key", err(ZV_ERR_ZONE_INVALIDKEY), none, {"ZoneInvalidKey(7)"}},
        {"zone auth", err(ZV_ERR_ZONE_NEEDSAUTH, "http://z/<a>"), none, {"ZoneNeedsAuth(7,http://z/<a>)"}},
        {"zone auth, no text", err(ZV_ERR_ZONE_NEEDSAUTH), none, {"ZoneNeedsAuth(7,)"}},
        {"must p2p", err(ZV_ERR_MUSTRUNP2P), none, {"MustRunP2P(7)"}},
        {"expired", err(ZV_ERR_EXPIRED), none, {"ExpiredTorrent(7)"}},
        {"expired on time", err(ZV_ERR_EXPIREDONTIME), none, {"ExpiredTorrent(7)"}},
        {"cancelled", err(ZV_ERR_TORRENT_CANCELLED), none, {"CanceledTorrent(7)"}},
        {"blacklisted", err(ZV_ERR_TORRENT_BLACKLISTED), none, {"BlacklistTorrent(7)"}},
        {"duplicate file", err(ZV_ERR_DUPLICATE_FILE), none, {"FileNameConflict(7,false)"}},
        {"file create", err(ZV_ERR_FILE_CREATE), none, {"FileNameConflict(7,true)"}},
        {"bad file name", err(ZV_ERR_BAD_FILENAME), none, {"FileNameConflict(7,true)"}},
        {"other error", err(ZV_ERR_PASSWORD), none, {"CoreError(7,-10250)"}},
        {"other error, no transfer", [] { return ZVCoreMsg_createTransferError(ZV_ERR_PASSWORD, 0, nullptr); },
         none, {}},
    };
    // The row's name is added to a failure, and as EXPECT does not end the test, the remaining
    // rows still run.
    for (const KindRow& row : rows)
        EXPECT_EQ(row.expected, dispatch(row.make(), row.kind)) << row.what;
}

TEST_F(AppFixture, UpgradeOfferAndLoginStatusAreKept)
{
    // The path goes in as UTF-8, where the bytes c3 a9 are one letter, and is expected back below
    // as the single wide character U+00E9.
    EXPECT_EQ(Log{"OnUpgradeAvailable()"},
              dispatch(ZVCoreMsg_createUpgradeAvailable("/up/\xc3\xa9.pkg", "msg", true)));
    EXPECT_TRUE(app.IsUpgradeAvailable());
    EXPECT_TRUE(app.IsMajorUpgrade());
    EXPECT_EQ(L"/up/\u00e9.pkg", app.GetUpgradeFile().GetFullPath().wstring());

    dispatch(ZVCoreMsg_createLoginStatus(ZVMidComErr(ZVMidComErr::ZV_MIDCOM_CERTIFICATE, "bad cert")));
    // The record was destroyed inside dispatch(), so the code and text read here must be the
    // model's own copies.
    EXPECT_EQ(ZVMidComErr::ZV_MIDCOM_CERTIFICATE, app.GetServiceStatus().m_err);
    EXPECT_EQ("bad cert", app.GetServiceStatus().m_unrecognizedErrText);
}

TEST_F(AppFixture, ZoneResultAndPackageRequestOwnTheirCookies)
{
    int deleted = 0;
    // The flag after the result picks the handler: true leads to the join result and false to the
    // leave result. ZV_OK shows up as 1 in the log.
    EXPECT_EQ(Log{"HandleJoinZoneResult(1,http://auth/,key)"},
              dispatch(ZVCoreMsg_createZoneManagerResult(new CountedRequest(deleted), ZV_OK, true, 5, "http://auth/",
                                                         "key")));
    // A failed leave carries neither address nor key, and the model has to cope with both being
    // null.
    EXPECT_EQ(Log{"HandleLeaveZoneResult(10650)"},
              dispatch(ZVCoreMsg_createZoneManagerResult(new CountedRequest(deleted), ZV_ERR_ZONE_INVALIDZONE, false,
                                                         5, nullptr, nullptr)));
    // Two requests went in and two deletions are counted, one for each, whether the result was a
    // success or an error.
    EXPECT_EQ(2, deleted);

    deleted = 0;
    Log handled;
    // The handler must be called before it is deleted. Its entry survives in the test's log, and
    // the count below shows a single deletion.
    dispatch(ZVCoreMsg_createRequestPackageResult(new CountedHandler(deleted, handled), ZV_OK, "0", "UEs=",
                                                  "http://d/", "none"));
    EXPECT_EQ(Log{"handleResult(1,0,UEs=,http://d/,none)"}, handled);
    EXPECT_EQ(1, deleted);
}

// The states seen here are 0 for logged out, 1 for logged in, 2 while a first login is under way
// and 5 while a repeated one is. A result moves 2 or 5 to 1 on success and to 0 on failure.
TEST_F(AppFixture, LoginStateMachine)
{
    struct Row {
        const char* what;
        bool login;   // call Login first
        // Passed to Login as its last argument; it decides whether the wait is state 5 or 2.
        bool again;
        ZVResult result;
        int32_t stateAfter;
        Log expected; // after the result
    };
    // A repeated login differs in two ways: success also restarts the active torrents, and failure
    // is reported as a lost connection and not as a failed login. In the last row no login was
    // under way, so the result calls nothing and the state stays 0.
    std::vector<Row> rows = {
        {"first login ok", true, false, ZV_OK, 1,
         {"pauseAllTorrents(false)", "OnLoginSuccessful()", "OnUpdateViews(0,0)"}},
        {"first login fails", true, false, ZV_ERR_PASSWORD, 0, {"OnLoginFailed(-10250)", "OnUpdateViews(0,0)"}},
        {"again ok", true, true, ZV_OK, 1,
         {"pauseAllTorrents(false)", "RestartActiveTorrents()", "OnLoginSuccessful()", "OnUpdateViews(0,0)"}},
        {"again fails", true, true, ZV_ERR_PASSWORD, 0, {"OnDisconnected(-10250)", "OnUpdateViews(0,0)"}},
        {"while logged out", false, false, ZV_OK, 0, {}},
    };
    for (const Row& row : rows) {
        // Each row gets a model of its own, since the state, node flag and captcha address left by
        // one row would spoil the next.
        ZVAppCiFake f;
        ZVAppRecorder a(f.log);
        a.SetFacade(&f);
        if (row.login) {
            EXPECT_EQ(ZV_OK, a.Login("u", "p", row.again));
            EXPECT_EQ(row.again ? 5 : 2, a.GetLoginState()) << row.what;
        }
        // Removes what Login itself logged, leaving only the effects of the result.
        f.log.clear();
        // The flag and address are put into failed results too, so those rows show that the model
        // ignores them there.
        ZVCoreMsg* m = ZVCoreMsg_createLoginResult(nullptr, row.result, "http://captcha/", true);
        a.HandleCoreMessage(static_cast<ZVResult>(m->type), m);
        ZVCoreMsg_destroy(m);
        EXPECT_EQ(row.expected, f.log) << row.what;
        EXPECT_EQ(row.stateAfter, a.GetLoginState()) << row.what;
        // Every successful result carries the node flag and captcha address.
        EXPECT_EQ(row.result == ZV_OK, a.IsNodeVerified()) << row.what;
        // This holds for the last row as well: a success taken while logged out still stores both
        // values.
        EXPECT_EQ(row.result == ZV_OK ? "http://captcha/" : "", a.GetCaptchaAddress()) << row.what;
    }
}

TEST_F(AppFixture, GuestWordIsASettingAndSentOnlyForEmptyCredentials)
{
    // No guest word is set yet, so even two empty credentials are sent as they are.
    app.Login("", "", false);
    app.Login("u", "", false);
    app.Login("", "p", false);
    app.SetGuestWord("guestword");
    // The same call as the first one, now with a guest word set: it takes the place of both name
    // and password. The two calls in between, each with one credential given, are sent unchanged.
    app.Login("", "", false);
    EXPECT_EQ((Log{"login(,,10080)", "login(u,,10080)", "login(,p,10080)", "login(guestword,guestword,10080)"}),
              fake.log);

    fake.log.clear();
    ZVCoreMsg* m = ZVCoreMsg_createLoginResult(nullptr, ZV_OK, nullptr, false);
    // Completes the last login above, the one made with the guest word, which is what makes the
    // user a guest.
    app.HandleCoreMessage(ZV_MSG_LOGIN_RESULT, m);
    ZVCoreMsg_destroy(m);
    EXPECT_TRUE(app.IsGuest());
    // The guest gets no sender identity from the profile.
    dispatch(ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "g@x.y", "Guest", 1, "guestword"));
    EXPECT_EQ("", app.GetSenderAddress());
}

TEST_F(AppFixture, LogoutOrderAndTheIncompleteProfile)
{
    // The result of this login never arrives, so the logout below starts from a login still under
    // way.
    app.Login("u", "p", false);
    // An empty address makes the profile incomplete. The order matters: transfers are paused
    // before the facade logs out, and the views and the application are told only after that.
    EXPECT_EQ((Log{"pauseAllTorrents(true)", "logout(6000,null)", "OnUpdateViews(0,0)", "OnLogout()",
                   "OnUpgrade07User()"}),
              dispatch(ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "", "Full Name", 1, "u")));
    EXPECT_EQ(0, app.GetLoginState());
    // An empty name counts as incomplete too. The model is already in state 0 here, and the whole
    // sequence still runs again.
    EXPECT_EQ((Log{"pauseAllTorrents(true)", "logout(6000,null)", "OnUpdateViews(0,0)", "OnLogout()",
                   "OnUpgrade07User()"}),
              dispatch(ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "a@b.c", "", 1, "u")));
    // A failed profile answer is ignored.
    EXPECT_EQ(Log{}, dispatch(ZVCoreMsg_createUserProfileResult(nullptr, ZV_FAILURE, "", "", 1, "u")));

    // With both address and name present the profile is taken, even though the model is logged
    // out. The UTF-8 bytes c3 b6 become the single character U+00F6 in the wide name.
    EXPECT_EQ(Log{"OnProfileUpdated()"},
              dispatch(ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "a@b.c", "J\xc3\xb6rg", 1, "u")));
    EXPECT_EQ("a@b.c", app.GetSenderAddress());
    EXPECT_EQ(L"J\u00f6rg", app.GetSenderName());
    // Stored values are kept.
    dispatch(ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "other@b.c", "Other", 1, "u"));
    // A later profile does not replace an address or name that is already there.
    EXPECT_EQ("a@b.c", app.GetSenderAddress());
    EXPECT_EQ(L"J\u00f6rg", app.GetSenderName());
}

TEST_F(AppFixture, SameAddressTwiceIsOneUpdate)
{
    EXPECT_EQ(Log{"OnIPUpdate()"}, dispatch(ZVCoreMsg_createIpUpdate(0x7f000001)));
    // The address is compared with the stored one, so only a change is announced; the different
    // address further down is reported again.
    EXPECT_EQ(Log{}, dispatch(ZVCoreMsg_createIpUpdate(0x7f000001)));
    EXPECT_EQ(0x7f000001u, app.GetExternalAddress());
    EXPECT_EQ(Log{"OnIPUpdate()"}, dispatch(ZVCoreMsg_createIpUpdate(0x0a000001)));
}

TEST_F(AppFixture, MailFailureRetriesOnceWithoutSoapMail)
{
    // Switches on the path with a retry; with SOAP mail the first failure is already final, as the
    // next test shows.
    app.soapEmail = false;
    ZVTransferState* t = addRecord(7, 2, ZVTransferState::ZV_SENT, 500);
    // The cookie names the record by torrent number and transfer id, and the model finds it again
    // from these two.
    void* cookie = ZVApp::MailCookie(7, 2);
    EXPECT_EQ(Log{}, dispatch(ZVCoreMsg_createMailResult(cookie, 1)));
    // The first failure sends the mail again and leaves the record active.
    EXPECT_EQ(Log{"SendEmail(7/2)"}, dispatch(ZVCoreMsg_createMailResult(cookie, 0)));
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, t->m_state);
    // The second failure is final. The upload stands at 500 of 1000, so the transfer is suspended
    // before the failure is reported.
    EXPECT_EQ((Log{"suspendTransfer(7,true)", "OnEmailFail(7/2)"}), dispatch(ZVCoreMsg_createMailResult(cookie, 0)));
    EXPECT_EQ(ZVTransferState::ZV_FAILED, t->m_state);
    EXPECT_EQ(-10200, t->m_errorCode);
    // Both failures are counted, the final one included.
    EXPECT_EQ(2, t->m_mailRetries);
}

TEST_F(AppFixture, MailFailureWithSoapMailOrPublishIsFinal)
{
    // soapEmail is left as the fixture has it, so there is no second attempt. This record is fully
    // uploaded and the next one is not, which decides whether a suspend call is expected.
    ZVTransferState* done = addRecord(7, 1, ZVTransferState::ZV_SENT, 1000);
    addRecord(8, 1, ZVTransferState::ZV_SENT, 10);
    // A finished upload is not suspended.
    EXPECT_EQ(Log{"OnEmailFail(7/1)"}, dispatch(ZVCoreMsg_createMailResult(ZVApp::MailCookie(7, 1), 0)));
    EXPECT_EQ(ZVTransferState::ZV_FAILED, done->m_state);
    // The publish result ends in failure at once, and as this upload had only reached 10, the
    // transfer is suspended first.
    EXPECT_EQ((Log{"suspendTransfer(8,true)", "OnEmailFail(8/1)"}),
              dispatch(ZVCoreMsg_createPublishMailResult(ZVApp::MailCookie(8, 1), 0, 8)));
    // A success after the failure calls nothing, just like a success in the retry test.
    EXPECT_EQ(Log{}, dispatch(ZVCoreMsg_createPublishMailResult(ZVApp::MailCookie(8, 1), 1, 8)));
}

TEST_F(AppFixture, MailCookieNamesTransfersPast16Bits)
{
    // With 16-bit halves torrent 70000 would be torrent 4464 and id 65537
    // id 1: the failure would land on the wrong record.
    addRecord(4464, 1, ZVTransferState::ZV_SENT);
    // Both records are in the map, so a cookie cut to 16 bits would find the wrong one instead of
    // none, and the test would notice.
    addRecord(70000, 65537, ZVTransferState::ZV_SENT);
    EXPECT_EQ((Log{"suspendTransfer(70000,true)", "OnEmailFail(70000/65537)"}),
              dispatch(ZVCoreMsg_createPublishMailResult(ZVApp::MailCookie(70000, 65537), 0, 70000)));
    // The record with the shortened numbers must be untouched.
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, GetTransferByID(app.GetTransferMap(), 4464, 1)->m_state);
    // A null cookie, or one of a record that is gone, is dropped.
    EXPECT_EQ(Log{}, dispatch(ZVCoreMsg_createPublishMailResult(nullptr, 0, 0)));
    // No record 9/1 was added, so the cookie is well formed but leads nowhere.
    EXPECT_EQ(Log{}, dispatch(ZVCoreMsg_createMailResult(ZVApp::MailCookie(9, 1), 0)));
}

TEST_F(AppFixture, PumpStopsAtShutdownAndFreesEachRecordOnce)
{
    // An empty queue returns 0 at once, the same value as a queue that was worked off without a
    // shutdown record.
    EXPECT_EQ(0u, app.ProcessCoreMessages());

    fake.post(ZVCoreMsg_createTick(nullptr));
    fake.post(ZVCoreMsg_createShuttingDown());
    fake.post(ZVCoreMsg_createTick(nullptr));
    fake.post(ZVCoreMsg_createAllTorrentRestart());
    fake.log.clear();
    // The shutdown record ends the pump with 10040. The tick before it was handled and the
    // shutdown record itself was taken, which makes two freed; the two records behind it stay
    // queued.
    EXPECT_EQ(10040u, app.ProcessCoreMessages());
    EXPECT_EQ(Log{"OnTick()"}, fake.log);
    EXPECT_EQ(2, fake.destroyed);
    ASSERT_EQ(2u, fake.queue.size());
    // The next record must be the second tick, so the pump neither skipped nor reordered anything.
    EXPECT_EQ(ZV_MSG_TICK, fake.queue.front()->type);

    fake.log.clear();
    // A further call carries on with what was left and returns 0, as no shutdown record is among
    // it.
    EXPECT_EQ(0u, app.ProcessCoreMessages());
    EXPECT_EQ((Log{"OnTick()", "OnAllTorrentsStarted()"}), fake.log);
    // The count runs on from the first call: two freed then and two now, one for each record
    // posted.
    EXPECT_EQ(4, fake.destroyed);
}

TEST_F(AppFixture, RunEndsAfterShutdown)
{
    fake.post(ZVCoreMsg_createTick(nullptr));
    fake.post(ZVCoreMsg_createShuttingDown());
    fake.post(ZVCoreMsg_createTick(nullptr));
    fake.log.clear();
    // Run hands back 0 after the shutdown and not the pump's 10040.
    EXPECT_EQ(0, app.Run());
    EXPECT_EQ(Log{"OnTick()"}, fake.log);
    // Of the three records the tick and the shutdown were taken; the second tick is still waiting,
    // so Run did not go on pumping.
    EXPECT_EQ(1u, fake.queue.size());
}

} // namespace ZV_UNIT_ID
