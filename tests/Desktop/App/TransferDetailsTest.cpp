// The bridge's smaller services: the rows' time and speed texts, the
// send-to-web page (its key only over https), the interstitial ad, the
// failure pages, the channel subscription (auto-download only once the
// user agreed), the transfer dump (tracker tokens redacted) and the bug
// report.

#include "AppFixture.h"
#include "Paths.h"

namespace ZV_UNIT_ID {

using zvtest::AppFixture;
using R = ZVTransferState;

// The fixture's facade with the answers these calls read.
class DetailCalls : public FakeZVCiCalls {
public:
    // The raw key bytes, handed out for whatever torrent number is asked. Tests set this field
    // directly, and clearing it stands for a transfer without a key.
    std::string key;
    int popup = 0;
    std::string getTorrentKey(unsigned) override { return key; }
    // The facade adds a channel with automatic downloads on.
    bool rssAddFeed(const std::string& url, int keep) override
    {
        // Nothing in the new record reflects a user's choice: autoDownload begins as true, so a
        // test that later reads false knows the bridge switched it off after adding the channel.
        ZVCiFeedRecord f;
        f.url = url;
        f.autoDownload = true;
        f.keep = keep;
        feedRecords.push_back(f);
        return true;
    }
    // Keeps the description and the attachment path of the latest report as UTF-8, so tests
    // compare them with plain literals, and returns result, which a test sets to make the post
    // fail.
    int postBugReport(const std::wstring&, const std::wstring& description, const std::string&, std::uint32_t,
                      bool, const std::wstring& attachment) override
    {
        reportDescription = ZVDesktopApp::ToUtf8(description);
        reportAttachment = ZVDesktopApp::ToUtf8(attachment);
        return result;
    }
    std::string reportDescription, reportAttachment;
    int getPopupAdPercent() override { return popup; }
};

class TransferDetails : public AppFixture {
protected:
    void SetUp() override
    {
        // The fixture has to be up before its bridge is replaced by one over detailEngine, since
        // only that engine reaches the answers in calls. The loop then runs for 0.3 s and both
        // logs are emptied last, so that entries from the start do not count in a test.
        AppFixture::SetUp();
        bridge.reset(new libZelvoController(detailEngine));
        bridge->setLists(&lists);
        bridge->setWindows(&windows);
        loop.advance(0.3);
        lists.log.clear();
        windows.log.clear();
    }
    void TearDown() override
    {
        // drawPercent is a static pointer shared by the whole process. Without this line the
        // replacement set by the ad test would still be in place for the tests that run after it.
        libZelvoController::drawPercent = saved;
        AppFixture::TearDown();
    }
    DetailCalls calls;
    std::vector<std::string> detailLog;
    // Declared after calls and detailLog because it is built on both: members are constructed in
    // this order and destroyed in reverse, so the engine goes before what it refers to.
    zvtest::FakeDesktopEngine detailEngine{calls, detailLog};
    // Read while the test object is constructed, before a test body can replace the pointer.
    unsigned (*saved)() = libZelvoController::drawPercent;
};

// The texts come from the figures the model's ticks brought, not from the
// facade.
TEST_F(TransferDetails, TimeAndSpeedTexts)
{
    // Hands one snapshot to the app as a tick message, directly and without the run loop, so the
    // texts can be read on the next line. The message stays the lambda's own and is destroyed once
    // handled.
    auto tick = [this](const ZVTransferSnapshot& s) {
        ZVCoreMsg* m = ZVCoreMsg_createTick(nullptr);
        ZVCoreMsg_setTickSnapshots(m, ZVTransferSnapshots{s});
        bridge->zvApp()->HandleCoreMessage(ZV_MSG_TICK, m);
        ZVCoreMsg_destroy(m);
    };
    // No tick has named torrent 1 yet: the time reads as connecting and the other two texts are
    // empty.
    EXPECT_EQ("Connecting...", libZelvoController::timeRemaining(1));
    EXPECT_EQ("", libZelvoController::timeRemainingExtended(1));
    EXPECT_EQ("", libZelvoController::getUploadRate(1));
    ZVTransferSnapshot s;
    s.torrent = 1;
    s.timeRemaining = -2;
    tick(s);
    EXPECT_EQ("Connected", libZelvoController::timeRemaining(1));
    EXPECT_EQ("", libZelvoController::timeRemainingExtended(1));
    s.timeRemaining = 125;
    s.hasDownloadRate = true;
    // 2560 bytes a second divided by 1024 is 2.50, the figure expected in brackets after the time.
    // The wording of the time itself is left open.
    s.downloadRate = 2048 + 512;
    tick(s);
    const std::string t = libZelvoController::timeRemaining(1);
    EXPECT_NE(std::string::npos, t.find(" (2.50 KB/s)")) << t;
    EXPECT_FALSE(libZelvoController::timeRemainingExtended(1).empty());
    s.hasUploadRate = true;
    s.uploadRate = 1024 * 3;
    tick(s);
    EXPECT_EQ("Speed: 3.00KB/s", libZelvoController::getUploadRate(1));
    // uploadRate still holds 3072 here, so the empty text shows that the flag decides and not the
    // number.
    s.hasUploadRate = false;
    tick(s);
    EXPECT_EQ("", libZelvoController::getUploadRate(1));
    // A snapshot marked gone drops the figures held for the torrent, and the text returns to what
    // it was before the first tick.
    ZVTransferSnapshot gone;
    gone.torrent = 1;
    gone.gone = true;
    tick(gone);
    EXPECT_EQ("Connecting...", libZelvoController::timeRemaining(1));
}

TEST_F(TransferDetails, SendToWebCarriesTheKeyOnlyOverHttps)
{
    R* link = addRecord(1, R::ZV_SENT, R::ZV_ACTIVE);
    link->m_sendType = 1;
    calls.attributes[1]["packageId"] = std::string("PKG42") + '\0';
    // The length is given so that the string holds exactly two raw bytes; the address carries them
    // as upper-case hex, 01AB. The identity above ends in a zero byte, which must not reach the
    // address.
    calls.key = std::string("\x01\xab", 2);
    // Send type 1 adds embed=im and type 2 does not. Over plain http both the key and the embed
    // part are left out, even for type 1.
    const struct {
        const char* address;
        unsigned sendType;
        const char* url;
    } cases[] = {
        {"https://web.zelvo.test/send", 1, "https://web.zelvo.test/send?action=html&id=PKG42&key=01AB&embed=im"},
        {"https://web.zelvo.test/send", 2, "https://web.zelvo.test/send?action=html&id=PKG42&key=01AB"},
        {"http://web.zelvo.test/send", 1, "http://web.zelvo.test/send?action=html&id=PKG42"},
    };
    for (const auto& c : cases) {
        calls.serviceAddresses["SendToWeb"] = c.address;
        link->m_sendType = c.sendType;
        windows.log.clear();
        bridge->showSendToWeb(link);
        EXPECT_EQ((std::vector<std::string>{std::string("sendToWeb ") + c.url}), windows.log);
    }
    // Without a key, without an identity, without a page address.
    calls.key.clear();
    windows.log.clear();
    bridge->showSendToWeb(link);
    EXPECT_EQ("sendToWeb http://web.zelvo.test/send?action=html&id=PKG42", windows.log.back());
    calls.attributes[1].erase("packageId");
    bridge->showSendToWeb(link);
    calls.attributes[1]["packageId"] = "PKG42";
    calls.serviceAddresses.erase("SendToWeb");
    bridge->showSendToWeb(link);
    // The one entry is from the call without a key. The calls without an identity and without an
    // address opened nothing. The log is not cleared after this, so the counts below build on it:
    // still 1 after type 4, then 2 after type 2.
    EXPECT_EQ(1u, windows.log.size());

    // The upload start opens it for packages sent to the web, not type 4.
    calls.serviceAddresses["SendToWeb"] = "https://web.zelvo.test/send";
    link->m_sendToWeb = true;
    link->m_sendType = 4;
    app().OnUploadStarted(link);
    EXPECT_EQ(1u, windows.log.size());
    link->m_sendType = 2;
    app().OnUploadStarted(link);
    EXPECT_EQ(2u, windows.log.size());
}

TEST_F(TransferDetails, InterstitialAd)
{
    R* r = addRecord(1, R::ZV_RECEIVED, R::ZV_ACTIVE);
    // Static because drawPercent is a plain function pointer: only a lambda without captures
    // converts to one, and such a lambda can read a static but not an ordinary local.
    static unsigned draw;
    libZelvoController::drawPercent = [] { return draw; };
    // Level 200 shows no ad whatever else is set. Otherwise a banner of type 2 with an address is
    // shown regardless of the draw, and without one the draw must not exceed the pop-up
    // percentage: with 30, a draw of 30 shows the ad and 31 does not.
    const struct {
        const char* level;
        int bannerType;
        const char* bannerUrl;
        int popup;
        unsigned draw;
        bool shown;
    } cases[] = {
        {"200", 2, "http://ads.test/i", 100, 0, false},
        {"", 0, "", 0, 0, true},       // no level is "100"; a 0 % pop-up still shows at a draw of 0
        {"100", 0, "", 0, 1, false},
        {"100", 0, "", 30, 30, true},
        {"100", 0, "", 30, 31, false},
        {"100", 2, "http://ads.test/i", 0, 99, true},
        {"100", 2, "", 0, 99, false},
    };
    for (const auto& c : cases) {
        calls.subscriptionParams["brandLevel"] = c.level;
        calls.transfers[1].bannerType = c.bannerType;
        calls.transfers[1].bannerUrl = c.bannerUrl;
        calls.popup = c.popup;
        draw = c.draw;
        windows.log.clear();
        EXPECT_EQ(c.shown, bridge->showAd(r)) << c.level << " " << c.popup << " " << c.draw;
        EXPECT_EQ(c.shown ? 1u : 0u, windows.log.size());
    }
}

TEST_F(TransferDetails, FailurePages)
{
    const struct {
        int code;
        const char* resource;
    } cases[] = {{-10170, "Package_unavailable"}, {-10130, "Package_unavailable"}, {-10110, "Please_wait"},
                 {-10180, "Currently_unavailable"}, {-1, "File_error"}, {-10050, "Publish_failed"},
                 {10340, "Publish_failed"}, {10440, "Email_error"}, {-200, "Error"}};
    R* r = addRecord(1, R::ZV_RECEIVED, R::ZV_FAILED);
    r->m_errorText = L"Package unavailable";
    // The code picks the page and the record's error text follows it unchanged. The log grows from
    // case to case, so only its last entry is compared.
    for (const auto& c : cases) {
        r->m_errorCode = static_cast<ZVResult>(c.code);
        bridge->showTransferError(r);
        EXPECT_EQ(std::string("information ") + c.resource + " Package unavailable", windows.log.back());
    }
}

TEST_F(TransferDetails, SubscribingAsksBeforeDownloadingOnItsOwn)
{
    // Known already: yes, nothing asked.
    ZVCiFeedRecord known;
    known.url = "http://feeds.test/known";
    calls.feedRecords.push_back(known);
    EXPECT_TRUE(bridge->subscribeRss("http://feeds.test/known"));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(lists.log.empty());

    // Too young: the age alert, nothing added.
    defaults->setValue("kAge", plat::SettingValue::integer(facts.year - 10));
    // kAge was given a year, ten before facts.year, and not an age in years, which makes this user
    // too young for the limit of 13.
    EXPECT_FALSE(bridge->subscribeRss("http://feeds.test/new"));
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("You must be 13 or older to subscribe to this channel", alerts.shown[0].alert.informativeText);
    EXPECT_EQ(0u, calls.feeds.count("http://feeds.test/new"));
    // With kAge at 0 the age check does not refuse, so the subscriptions below go through.
    defaults->setValue("kAge", plat::SettingValue::integer(0));

    // Added: the user decides about automatic downloads; keep count 3.
    for (int answer : {1001, 1000}) {
        // Each answer gets an address of its own, because a channel already known would return at
        // once without asking.
        const std::string url = "http://feeds.test/new" + std::to_string(answer);
        alerts.answers = {answer};
        lists.log.clear();
        EXPECT_TRUE(bridge->subscribeRss(url));
        EXPECT_EQ((std::vector<std::string>{"showRss"}), lists.log);
        ZVCiFeedRecord f;
        ASSERT_TRUE(calls.rssGetFeedInfo(url, f));
        // Answer 1000 agrees and 1001 declines. The fake adds every channel with automatic
        // downloads on, so the declined case passes only if the bridge turns them off.
        EXPECT_EQ(answer == 1000, f.autoDownload) << answer;
        EXPECT_EQ(3, f.keep);
    }
    // The age alert and one question for each of the two added channels; the known channel added
    // none.
    EXPECT_EQ(3u, alerts.shown.size());

    // The REST call answers with the outcome.
    std::vector<bool> answers;
    ZVDesktopApp::RestAnswers rest;
    rest.subscribe = [&](uint64_t, const std::string&, const std::string&, bool subscribed, const std::string&) {
        answers.push_back(subscribed);
    };
    app().SetRestAnswers(rest);
    app().OnRestSubscribe(1, "http://feeds.test/known", "", "json");
    EXPECT_EQ((std::vector<bool>{true}), answers);
}

TEST_F(TransferDetails, DumpRedactsTrackerTokens)
{
    R* a = addRecord(3, R::ZV_RECEIVED, R::ZV_ACTIVE, L"J\u00f6rg's files");
    a->m_errorText = L"Please wait...";
    // A second record on the same torrent number, with another transfer id: the two share one
    // facade block in the dump but have a record block each.
    addRecord(3, R::ZV_SENT, R::ZV_ACTIVE)->m_transferId = 2;
    addRecord(5, R::ZV_SENT, R::ZV_ACTIVE);   // its facade record is gone
    ZVCiTransferRecord& t = calls.transfers[3];
    t.packageName = L"J\u00f6rg's files";
    t.token = "SECRET-TRACKER-TOKEN";
    t.tracker = "http://tracker.test/announce";
    t.infoHash = std::string("\x01\x02", 2);
    t.engineId = 9;
    const std::string dump = libZelvoController::torrentStates();
    EXPECT_EQ(std::string::npos, dump.find("SECRET-TRACKER-TOKEN")) << dump;
    EXPECT_NE(std::string::npos, dump.find("token: <redacted>\n"));
    EXPECT_NE(std::string::npos, dump.find("gotOneToken: 1\n"));
    EXPECT_NE(std::string::npos, dump.find("\n-------------------------\ndumping torrent 3\n"));
    EXPECT_EQ(std::string::npos, dump.find("dumping torrent 5"));
    EXPECT_NE(std::string::npos, dump.find("name: J\xc3\xb6rg's files\n"));
    EXPECT_NE(std::string::npos, dump.find("coreId: 9\nt"));
    EXPECT_NE(std::string::npos, dump.find("hash: 0102\n"));
    EXPECT_NE(std::string::npos, dump.find("\t m_error: Please wait...\n\n"));
    // One facade block per torrent number, one record block per record.
    size_t blocks = 0;
    for (size_t at = dump.find("\n---------\n\t transfer: "); at != std::string::npos;
         at = dump.find("\n---------\n\t transfer: ", at + 1))
        ++blocks;
    // Two records on torrent 3 and one on torrent 5, whose record is still listed although it has
    // no facade block.
    EXPECT_EQ(3u, blocks);
}

TEST_F(TransferDetails, BugReportAttachesTheCrashLogOrTheDump)
{
    addRecord(3, R::ZV_RECEIVED, R::ZV_ACTIVE);
    calls.transfers[3].packageName = L"P";
    defaults->setValue("kEmailAddress", plat::SettingValue::text("ann@example.test"));
    // Without a crash log the dump goes with the description.
    EXPECT_TRUE(libZelvoController::postBugReport("It broke", "Steps", 2, true));
    // Found at position 0, so the user's own text comes first and the dump follows it directly.
    EXPECT_EQ(0u, calls.reportDescription.find("Steps\n-------------------------\ndumping torrent 3\n"));
    EXPECT_EQ("", calls.reportAttachment);
    EXPECT_TRUE(libZelvoController::postBugReport("It broke", "Steps", 2, false));
    EXPECT_EQ("Steps", calls.reportDescription);
    // With one, the log is attached and the description goes as typed.
    const std::string logs = plat::Paths::join(plat::Paths::applicationSupport(), "dat");
    // The log is a real file in the application support folder and stays there for the rest of the
    // test.
    ASSERT_EQ(0, zvtest::runCommand("mkdir -p '" + logs + "' && echo crash > '" + logs + "/Zelvo.crash.log'").exitCode);
    EXPECT_TRUE(libZelvoController::postBugReport("It broke", "Steps", 2, true));
    EXPECT_EQ("Steps", calls.reportDescription);
    EXPECT_EQ(logs + "/Zelvo.crash.log", calls.reportAttachment);
    // The last argument is false, so neither log nor dump is involved: the facade's failing result
    // alone turns the answer to false.
    calls.result = ZV_FAILURE;
    EXPECT_FALSE(libZelvoController::postBugReport("It broke", "Steps", 2, false));
}

} // namespace ZV_UNIT_ID
