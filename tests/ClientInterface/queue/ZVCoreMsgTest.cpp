// Event records: every kind made and destroyed (the sanitizer trees check
// that each frees what it owns), the clamping of progress values, the
// classification of transfer events and what a few kinds store.

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCoreMsg.h"
#include "ZVMidComErr.h"
#include "ZVProfile.h"
#include "ZVProgressBatch.h"

namespace ZV_UNIT_ID {

// Makes, inspects and destroys event records to pin down what each creator stores and who owns it.
// A table pairs the creators with the type their records should carry, and one loop takes each row
// through its whole life; the other tests look at clamping, classification and single fields. A
// record's type tells a reader which parameter struct to ask ZVCoreMsg_params for. Whoever makes a
// record passes it to ZVCoreMsg_destroy, and parameters still attached to it must not be used
// after that. A new creator is covered once it has a row in the table.
struct KindCase {
    const char* name;
    int32_t type;
    std::function<ZVCoreMsg*()> make;
};

// Every creator, with texts in every text argument, so a text a kind fails
// to free shows up as a leak.
std::vector<KindCase> allKinds()
{
    // The lambdas below run after this function has returned, so they capture the locals by value;
    // a reference to peers or subscription would dangle.
    ZVPeerTypeMap peers;
    peers[ZVPeerType::tcpOpen] = 10;
    std::map<std::string, std::string> subscription{{"edition", "2"}, {"ads", "1"}};
    // The fields are plain char pointers, hence the const_casts. They point at string literals,
    // which live for the whole run, so copying the struct into a lambda is enough, but nobody may
    // write to them or free them.
    ZVTokenForTorrentFields f = ZVTokenForTorrentFields();
    f.torrentId = const_cast<char*>("000000000000000000000000ABCD");
    f.tracker = const_cast<char*>("http://t/announce");
    f.token = const_cast<char*>("tok");
    f.splitKey = const_cast<char*>("split");
    f.packageURL = const_cast<char*>("http://p/u");
    f.packageId = const_cast<char*>("pid");
    f.bannerUrl = const_cast<char*>("http://b");
    f.httpUrl = const_cast<char*>("http://h");
    f.spToken = const_cast<char*>("sp");
    f.authUrl = const_cast<char*>("http://a");
    // A made-up address that serves as a cookie. Code that followed it or freed it would most
    // likely crash, so the records may just carry it.
    void* c = reinterpret_cast<void*>(0x1234);
    return {
        {"download", ZV_MSG_DOWNLOAD_PERCENT, [] { return ZVCoreMsg_createDownloadPct(5, 1); }},
        {"upload", ZV_MSG_UPLOAD_PERCENT, [] { return ZVCoreMsg_createUploadPct(5, 1); }},
        {"packaging", ZV_MSG_PACKAGING_PERCENT, [] { return ZVCoreMsg_createPkgPct(5, 1); }},
        {"shutting down", ZV_MSG_SHUTTING_DOWN, [] { return ZVCoreMsg_createShuttingDown(); }},
        {"error", ZV_MSG_ERROR, [] { return ZVCoreMsg_createTransferError(ZV_FAILURE, 3, "disk full"); }},
        {"token", ZV_XMPP_TOKENFORTORRENT, [c, f] { return ZVCoreMsg_createTokenForTorrentEvent(c, f); }},
        {"token error", ZV_XMPP_TOKENFORTORRENT,
         [c] { return ZVCoreMsg_createTokenForTorrentErrorEvent(c, 2, "id", 17, "no such", "http://a"); }},
        {"restart", ZV_MSG_TORRENTRESTART, [] { return ZVCoreMsg_createTorrentRestart(4); }},
        {"all restart", ZV_MSG_ALLTORRENTRESTART, [] { return ZVCoreMsg_createAllTorrentRestart(); }},
        {"mail", ZV_XMPP_MAILRESULT, [c] { return ZVCoreMsg_createMailResult(c, -5); }},
        {"publish mail", ZV_XMPP_PUBLISHMAILRESULT, [c] { return ZVCoreMsg_createPublishMailResult(c, 1, 2); }},
        {"send profile", ZV_XMPP_SENDPROFILERESULT,
         [c] { return ZVCoreMsg_createSendProfileResult(c, 1, 0.5, false, true, 0.1, 3, 2, 0.25f); }},
        {"upgrade available", ZV_XMPP_UPGRADEAVAILABLE,
         [] { return ZVCoreMsg_createUpgradeAvailable("/p/Upgrade7/app", "new", true); }},
        {"upgrade arrived", ZV_XMPP_UPGRADEMSGARRIVED,
         [] { return ZVCoreMsg_createUpgradeArrivedEvent("u", "s", "b", "t", "m", 100, false); }},
        {"find services", ZV_XMPP_FINDCLIENTSERVICES,
         [c] { return ZVCoreMsg_createFindClientServicesEvent(ZV_OK, "d", "u", "f", "c", "i", "s", "stunt", c); }},
        {"http result", ZV_MSG_HTTP_RESULT, [c] { return ZVCoreMsg_createHttpResult(c, 9, ZV_OK); }},
        {"login result", ZV_MSG_LOGIN_RESULT,
         [c] { return ZVCoreMsg_createLoginResult(c, ZV_OK, "http://captcha", true); }},
        {"login status", ZV_MSG_LOGIN_STATUS,
         [] { return ZVCoreMsg_createLoginStatus(ZVMidComErr(ZVMidComErr::ZV_MIDCOM_FAULT, "fault text")); }},
        {"torrent status", ZV_MSG_TORRENTSTATUS,
         [c] { return ZVCoreMsg_createTorrentStatus(c, 2, ZV_STATUS_IO_ERROR); }},
        {"tick", ZV_MSG_TICK, [c] { return ZVCoreMsg_createTick(c); }},
        {"core listener", ZV_XMPP_CORELISTENER,
         [peers] {
             // The address is that of the lambda's own copy of the map, which lives as long as the
             // table row and so outlasts the record.
             return ZVCoreMsg_createCoreListener(ZV_CLE_BYTES_ARRIVED, 1, 10, 0, 20, &peers, 500,
                                                 ZVTorrentStatusCode(0), 3);
         }},
        {"progress batch", ZV_XMPP_CORELISTENER,
         [peers] {
             // This record has the same type as the core listener row above, so destroying that
             // type has to cope with both forms. The local reference ends with the lambda, which
             // leaves the record to keep the batch alive and to release it.
             std::shared_ptr<ZVProgressBatch> batch = std::make_shared<ZVProgressBatch>();
             batch->addBytesArrived(1, 10, 20, &peers, 3);
             return ZVCoreMsg_createProgressBatch(batch);
         }},
        {"ip update", ZV_XMPP_IPUPDATE, [] { return ZVCoreMsg_createIpUpdate(0x7f000001); }},
        {"user profile", ZV_XMPP_USERPROFILE,
         [c] { return ZVCoreMsg_createUserProfileResult(c, ZV_OK, "a@b", "A B", 7, "ab"); }},
        {"session start", ZV_XMPP_SESSIONSTART,
         [c, subscription] {
             return ZVCoreMsg_createSessionStart(c, ZV_OK, "sid", "a@b", "A B", "42", "ab", true, subscription);
         }},
        {"email ok", ZV_MSG_EMAILSENDOK, [c] { return ZVCoreMsg_createEmailSendOk(ZV_OK, 2, c); }},
        {"net proxy", ZV_ERR_NETPROXY, [] { return ZVCoreMsg_createNetProxyErr(407, ZV_FAILURE); }},
        {"keep alive", ZV_XMPP_SETKEEPALIVE, [c] { return ZVCoreMsg_createSetKeepAlive(c, ZV_OK, 60000, true, 0); }},
        {"rss update", ZV_XMPP_RSSUPDATE, [] { return ZVCoreMsg_createRssUpdate("1", "http://g", true, "T", "L"); }},
        {"rss new", ZV_XMPP_RSS_NEW_ZELVO,
         [] { return ZVCoreMsg_createRssNewZelvo("/f", "g", "http://u", "T", "http://g", true); }},
        {"rss unsubscribed", ZV_XMPP_RSS_UNSUBSCRIBED,
         [] { return ZVCoreMsg_createRssUnsubscribed("1", "http://g", "T", "L"); }},
        {"rss get failed", ZV_XMPP_RSS_GET_FAILED,
         [] { return ZVCoreMsg_createRssGetFailed(ZV_FAILURE, "g", "http://u", "T", "http://g"); }},
        {"die", ZV_MSG_DIECOMMAND, [] { return ZVCoreMsg_createDieCommand(); }},
        {"connectivity", ZV_XMPP_CONNECTIVITYRESULT, [] { return ZVCoreMsg_createConnectivityResult(true, false); }},
        {"bug report", ZV_XMPP_BUGREPORTRESULT, [c] { return ZVCoreMsg_createBugReportResult(c, 1); }},
        {"bandwidth", ZV_XMPP_BANDWIDTH_TESTED, [] { return ZVCoreMsg_createBandwidthTested(new ZVProfile()); }},
        {"package opened", ZV_MSG_OPENTRANSFERRESULT,
         [c] { return ZVCoreMsg_createPackageOpenedResult(c, ZV_OK, "000000000000000000000000ABCD"); }},
        {"subscribed", ZV_MSG_RSS_SUBSCRIBE_RESULT, [c] { return ZVCoreMsg_createRssSubscribedResult(c, ZV_OK, "5"); }},
        {"unsubscribed", ZV_MSG_RSS_UNSUBSCRIBE_RESULT,
         [c] { return ZVCoreMsg_createRssUnsubscribedResult(c, ZV_OK, "5"); }},
        {"zone", ZV_MSG_ZONEMANAGER_RESULT,
         [c] { return ZVCoreMsg_createZoneManagerResult(c, ZV_OK, true, 3, "http://a", "key"); }},
        {"request package", ZV_MSG_REQUESTPACKAGE_RESULT,
         [c] { return ZVCoreMsg_createRequestPackageResult(c, ZV_OK, "0", "/f", "http://d", "none"); }},
        {"no service address", ZV_ERR_NOSERVADDR, [c] { return ZVCoreMsg_createNoServAddr(c); }},
        {"relogin", ZV_ERR_RELOGIN, [] { return ZVCoreMsg_createReloginEvent(); }},
    };
}

TEST(ZVCoreMsgTest, EveryKindIsMadeUnhandledAndFreedByItsOwnDeleter)
{
    // The table is a temporary that lives until the loop ends. Its rows hold functions, not
    // records, so one record exists at a time and a failed ASSERT leaves no later ones behind.
    for (const KindCase& k : allKinds()) {
        SCOPED_TRACE(k.name);
        ZVCoreMsg* m = k.make();
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(k.type, m->type);
        EXPECT_FALSE(m->handled);
        // Ties the table to the list of known kinds: a type that has a creator but isn't known
        // there fails here.
        EXPECT_TRUE(ZVCoreMsg_isKnownKind(m->type));
        ZVCoreMsg_destroy(m);
    }
}

// Download and upload values are held to 1 to 1000, packaging to 1 to 100. A packaging value below
// zero becomes -1, so it stays distinct from progress.
TEST(ZVCoreMsgTest, ProgressValuesAreClamped)
{
    struct Case {
        const char* name;
        std::function<ZVCoreMsg*(int)> make;
        int in;
        intptr_t want;
    };
    // The wrappers give the three creators one signature for the table. The cast turns -1 into
    // 4294967295, so the "download huge" row tests the upper limit and not a negative value.
    const std::function<ZVCoreMsg*(int)> dl = [](int v) {
        return ZVCoreMsg_createDownloadPct(static_cast<uint32_t>(v), 1);
    };
    const std::function<ZVCoreMsg*(int)> ul = [](int v) {
        return ZVCoreMsg_createUploadPct(static_cast<uint32_t>(v), 1);
    };
    const std::function<ZVCoreMsg*(int)> pkg = [](int v) { return ZVCoreMsg_createPkgPct(v, 1); };
    // For example, download 0 is raised to 1 and 1001 is lowered to 1000, while packaging 250
    // becomes 100 and -5 becomes -1.
    const Case cases[] = {
        {"download 0", dl, 0, 1},       {"download 1", dl, 1, 1},         {"download 1000", dl, 1000, 1000},
        {"download 1001", dl, 1001, 1000}, {"download huge", dl, -1, 1000}, {"upload 0", ul, 0, 1},
        {"upload 1001", ul, 1001, 1000}, {"packaging 0", pkg, 0, 1},      {"packaging -1", pkg, -1, -1},
        {"packaging -5", pkg, -5, -1},  {"packaging 100", pkg, 100, 100}, {"packaging 250", pkg, 250, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVCoreMsg* m = c.make(c.in);
        EXPECT_EQ(c.want, m->param);
        // The transfer number is the creator's second argument and must not be affected by the
        // clamping of the first.
        EXPECT_EQ(1u, m->torrent);
        ZVCoreMsg_destroy(m);
    }
}

TEST(ZVCoreMsgTest, IsTorrentMsgTable)
{
    struct Case {
        const char* name;
        ZVCoreMsg* msg;
        bool want;
    };
    // The records are made with the table, so all of them exist before the first check. The loop
    // uses EXPECT, which carries on after a mismatch, so that every row still reaches its destroy
    // call. An error counts as a transfer event when it names a transfer: 7 does, 0 doesn't. The
    // last row shows that a transfer number alone isn't enough, since the kind decides too.
    const Case cases[] = {
        {"packaging", ZVCoreMsg_createPkgPct(3, 7), true},
        {"download", ZVCoreMsg_createDownloadPct(3, 7), true},
        {"upload", ZVCoreMsg_createUploadPct(3, 7), true},
        {"restart", ZVCoreMsg_createTorrentRestart(7), true},
        {"status", ZVCoreMsg_createTorrentStatus(nullptr, 7, ZV_STATUS_STREAM_STARTED), true},
        {"error of transfer 7", ZVCoreMsg_createTransferError(ZV_FAILURE, 7, nullptr), true},
        {"error of no transfer", ZVCoreMsg_createTransferError(ZV_FAILURE, 0, nullptr), false},
        {"tick", ZVCoreMsg_createTick(nullptr), false},
        {"all restart", ZVCoreMsg_createAllTorrentRestart(), false},
        {"email ok with torrent", ZVCoreMsg_createEmailSendOk(ZV_OK, 7, nullptr), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, ZVCoreMsg_IsTorrentMsg(c.msg));
        ZVCoreMsg_destroy(c.msg);
    }
    // A null message is a permitted argument and counts as no transfer event.
    EXPECT_FALSE(ZVCoreMsg_IsTorrentMsg(nullptr));
}

TEST(ZVCoreMsgTest, FieldsOfTheKindsOthersReadClosely)
{
    // A token error: the error in value and detail, options not given.
    ZVCoreMsg* e = ZVCoreMsg_createTokenForTorrentErrorEvent(reinterpret_cast<void*>(5), 3, nullptr, 17,
                                                             "no such package", "http://a");
    // The result stays ZV_OK although the event reports an error, so a handler has to look at
    // value, here 17, to notice it.
    EXPECT_EQ(ZV_OK, e->result);
    EXPECT_EQ(17, e->value);
    EXPECT_STREQ("no such package", e->detail);
    EXPECT_EQ(reinterpret_cast<void*>(5), e->cookie);
    // The struct belongs to the record, so it is read before the destroy call below.
    const XMPPTokenForTorrentEventParams* tp = ZVCoreMsg_params<XMPPTokenForTorrentEventParams>(e);
    ASSERT_NE(nullptr, tp);
    EXPECT_EQ(3, tp->type);
    // The null id was turned into an empty text, so it can be read without a null check.
    EXPECT_STREQ("", tp->torrentId);
    EXPECT_STREQ("http://a", tp->authUrl);
    // Options that weren't given are unset, which a reader can tell from an explicit no.
    EXPECT_EQ(ZV_TRISTATE_UNSET, tp->leaveEncrypted);
    EXPECT_EQ(ZV_TRISTATE_UNSET, tp->httpEncrypted);
    EXPECT_EQ(ZV_TRISTATE_UNSET, tp->noP2PPermitted);
    // Unlike the id, the tracker stays null in an error event, so readers must check it before
    // use.
    EXPECT_EQ(nullptr, tp->tracker);
    ZVCoreMsg_destroy(e);

    // A user profile from null texts holds empty texts; the cookie is not kept.
    ZVCoreMsg* u = ZVCoreMsg_createUserProfileResult(reinterpret_cast<void*>(9), ZV_FAILURE, nullptr, nullptr, 3,
                                                     nullptr);
    EXPECT_EQ(nullptr, u->cookie);
    EXPECT_EQ(ZV_FAILURE, u->result);
    const XMPPUserProfileParams* up = ZVCoreMsg_params<XMPPUserProfileParams>(u);
    ASSERT_NE(nullptr, up);
    // Null texts became empty ones, so a handler can read them even from a failed result.
    EXPECT_STREQ("", up->emails);
    EXPECT_STREQ("", up->fullName);
    EXPECT_STREQ("", up->userName);
    ZVCoreMsg_destroy(u);

    // A session start whose map the handler took is freed without it.
    std::map<std::string, std::string> sub{{"a", "b"}};
    ZVCoreMsg* s = ZVCoreMsg_createSessionStart(nullptr, ZV_OK, "sid", nullptr, nullptr, "12", nullptr, false, sub);
    XMPPSessionStartParams* sp = ZVCoreMsg_params<XMPPSessionStartParams>(s);
    ASSERT_NE(nullptr, sp);
    // The id is passed as the text "12" and stored as a number.
    EXPECT_EQ(12, sp->userId);
    // To take the map, a handler keeps the pointer and then clears the field, in that order. If
    // the field stayed set, the record would free the map as well and the delete below would free
    // it a second time.
    std::map<std::string, std::string>* taken = sp->subscription;
    sp->subscription = nullptr;
    ZVCoreMsg_destroy(s);
    // Reading the map after the record is gone shows that destroying the record left it alone.
    // From here on the test owns it and has to delete it.
    EXPECT_EQ("b", (*taken)["a"]);
    delete taken;

    // The caller keeps its texts: the record holds copies.
    char text[] = "original";
    ZVCoreMsg* t = ZVCoreMsg_createTransferError(ZV_ERR_IO_ERROR, 1, text);
    // Both texts have eight characters, so the copy just fits the array with its terminating zero.
    std::strcpy(text, "changed!");
    EXPECT_STREQ("original", t->text);
    EXPECT_EQ(ZV_ERR_IO_ERROR, t->result);
    // An error has no progress value, and param holds -1.
    EXPECT_EQ(-1, t->param);
    ZVCoreMsg_destroy(t);

    // An HTTP result carries the request's serial beside its address.
    int request = 0;
    ZVCoreMsg* h = ZVCoreMsg_createHttpResult(&request, 0x1234567890ull, ZV_ERR_IO_ERROR);
    EXPECT_EQ(&request, h->cookie);
    // The number needs more than 32 bits, so a serial cut to 32 bits on the way would not compare
    // equal.
    EXPECT_EQ(0x1234567890ull, h->requestId);
    EXPECT_EQ(ZV_ERR_IO_ERROR, h->result);
    ZVCoreMsg_destroy(h);

    // The mid-communication error keeps at most 1024 bytes of the text.
    ZVCoreMsg* l = ZVCoreMsg_createLoginStatus(ZVMidComErr(ZVMidComErr::ZV_MIDCOM_UNRECOGNIZED, std::string(2000, 'x')));
    const ZVLoginStatusParams* lp = ZVCoreMsg_params<ZVLoginStatusParams>(l);
    ASSERT_NE(nullptr, lp);
    // 2000 characters go in and 1024 come out: a long text is cut, not refused.
    EXPECT_EQ(1024u, lp->error->m_unrecognizedErrText.size());
    ZVCoreMsg_destroy(l);
}

TEST(ZVCoreMsgTest, UnknownAndUnfinishedKindsAreFreedNotTrusted)
{
    // An unknown kind: logged, its record freed, its param never read.
    ZVCoreMsg* u = ZVCoreMsg_createTick(nullptr);
    // The type is changed after creation because no creator makes this kind. A tick is used since
    // it was given no cookie or texts that would be left unfreed once its type is gone.
    u->type = 12345;
    u->param = 0x10; // not a pointer: freeing it would crash
    EXPECT_FALSE(ZVCoreMsg_isKnownKind(u->type));
    ZVCoreMsg_destroy(u);
    // ZV_MSG_NOMSG marks a record that was never given a kind; destroying it must work as well.
    ZVCoreMsg* n = ZVCoreMsg_createTick(nullptr);
    n->type = ZV_MSG_NOMSG;
    ZVCoreMsg_destroy(n);
    // Destroying null does nothing, so callers need no check of their own.
    ZVCoreMsg_destroy(nullptr);
}

} // namespace ZV_UNIT_ID
