// The facade's sending road and its BitTorrent downloads over a recording
// service client and engine binding: which messages a packaged record, an
// upload's completion, a forward or a ".torrent" leads to, with which
// e-mail, and what the application sees.

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiEngine.h"
#include "ZVCiRecordingEngine.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVMetaInfo.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVStanza.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

// Replaces the service client and the engine with recorders and feeds the facade the answers a
// service would give, as core messages. A test calls the facade, the recorders note the call in
// sent, created or calls, and the test then posts an answer through post(), which pumps the queue
// so that the facade reacts. The recorders do not answer by themselves, so a transfer stays where
// it is until a test posts something. Lists grow through the whole test, which is why sent, calls
// and seen are cleared before a step whose exact content is checked.
struct SendCall {
    // As the tests use it: 0 publishes, 1 is BTStart, 4 is PComplete and 7 is FStart. The answers
    // carry the same number, which tells the facade what is being answered.
    int subtype;
    uint32_t torrent;
    // Sharing ownership keeps the e-mail readable here after the transfer's record has let go of
    // it.
    boost::shared_ptr<ZVEmailTransaction> email;
    void* mailCookie;
    std::string httpUrl;
    int32_t rate;
    // BitTorrent messages.
    bool bitTorrent;
    ZVTorrentHash hash;
    std::string instanceId, transferType, rssUrl, trackerUrl;
};

class SendServices : public ZVServices {
public:
    explicit SendServices(ZVCi& ci) : ZVServices(ci, true) {}
    void torrentMessage(int32_t subtype, uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>&,
                        const std::string&, int, int32_t rate, const std::string&, int32_t, void*,
                        const std::string&, const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie,
                        int, const std::string& httpUrl) override
    {
        // The values are matched to SendCall's fields by position, so a field added or moved there
        // must be changed in both recording methods.
        SendCall s{subtype, torrent, email, mailCookie, httpUrl, rate, false, ZVTorrentHash(), "", "", "", ""};
        sent.push_back(s);
    }
    void bitTorrentMessage(int32_t subtype, uint32_t torrent, const ZVTorrentHash& hash, const std::string&,
                           int64_t, int32_t, const std::string& instanceId, int32_t rate, int32_t,
                           const std::string& transferType, const ZVPeerTypeMap*, void*, const std::string& rssUrl,
                           const std::string& trackerUrl, uint64_t) override
    {
        SendCall s{subtype, torrent, {}, nullptr, "", rate, true, hash, instanceId, transferType, rssUrl, trackerUrl};
        sent.push_back(s);
    }
    std::vector<SendCall> sent;
};

// The shared recorder, with the upload rate these tests read back.
struct SendEngine : ZVCiRecordingEngine {
    // An unusual number, so that finding it in a recorded call shows that the rate came from the
    // engine.
    SendEngine() { rate = 4321; }
};

// Answers find their transfer through this cookie, which is the transfer number itself stored as a
// pointer and not the address of anything.
void* sendCookie(uint32_t n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(n)); }

// A successful service answer of the given subtype. The char pointers lead to literals or to the
// caller's id, so nobody may write to or free them, and an id passed in must outlive the answer.
// Fields that have an unset value get it explicitly, and httpUrl stays null until a test fills it
// in.
ZVTokenForTorrentFields sendAnswer(int subtype, const char* id = "id")
{
    ZVTokenForTorrentFields f = {};
    f.type = subtype;
    f.torrentId = const_cast<char*>(id);
    f.tracker = const_cast<char*>("http://t/announce?k=1&x");
    f.token = const_cast<char*>("tok");
    f.bannerType = -1;
    f.shareable = true;
    f.leaveEncrypted = ZV_TRISTATE_UNSET;
    f.httpEncrypted = ZV_TRISTATE_UNSET;
    f.packageExpirationTime = ZV_ALLOWANCE_UNSET;
    f.timeDownloadToExpire = ZV_ALLOWANCE_UNSET;
    f.timePlayToExpire = ZV_ALLOWANCE_UNSET;
    f.noP2PPermitted = ZV_TRISTATE_UNSET;
    f.authUrl = const_cast<char*>("");
    return f;
}

struct SendSeen {
    int32_t type;
    ZVResult result;
    uint32_t torrent;
    // The scale depends on the type: packaging counts to 100, upload progress to 1000.
    intptr_t param;
    void* cookie;
};

class Sending : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZV_OK, run.result);
        ci = run.ci;
        ci->setEngineForTest(&engine);
        // The facade takes ownership on the next line. The plain pointer is kept for reading sent
        // and is valid only as long as the facade holds the client.
        services = new SendServices(*ci);
        ci->setServicesForTest(std::unique_ptr<ZVServices>(services));
        fs::create_directories(run.dir / "src");
        fs::create_directories(run.dir / "dest");
    }
    void TearDown() override
    {
        // Shutdown runs while the recorder is still attached, in case it calls into the engine;
        // only then is the engine taken away. Tests may already have shut the facade down, hence
        // the check.
        if (ci->isRunning())
            ci->shutdown();
        ci->setEngineForTest(nullptr);
    }
    // The discovery's answer (which lets the mass resume go further than
    // sleeping transfers) and the session start, as the service gives them.
    void login()
    {
        ci->addCoreMessage(ZVCoreMsg_createFindClientServicesEvent(ZV_OK, "", "", "", "", "", "", "", nullptr));
        ci->addCoreMessage(ZVCoreMsg_createSessionStart(nullptr, ZV_OK, "sid", "", "", "1", "u", false,
                                                        std::map<std::string, std::string>()));
        pump();
        ASSERT_TRUE(ci->isLoggedIn());
        // Messages caused by the login are dropped so that tests count from here. The calls in
        // sent are kept, because one test checks what the login itself sends.
        seen.clear();
    }
    // Drains the queue and returns what came in this call, while also adding it to seen. Only the
    // first message is waited for; after it the wait drops to zero, so a call lasts little longer
    // than waitMs.
    std::vector<SendSeen> pump(uint32_t waitMs = 0)
    {
        std::vector<SendSeen> now;
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, waitMs) != ZV_ERR_TIMEOUT && m != nullptr) {
            now.push_back(SendSeen{m->type, m->result, m->torrent, m->param, m->cookie});
            // Progress carried inside a tick is unpacked into entries of its own, so tests can
            // look for it in the same way as for separate messages.
            zvtest::forEachTickProgress(m, [&now](int32_t kind, uint32_t torrent, intptr_t perMille) {
                now.push_back(SendSeen{kind, ZV_OK, torrent, perMille, nullptr});
            });
            ZVCoreMsg_destroy(m);
            waitMs = 0;
        }
        seen.insert(seen.end(), now.begin(), now.end());
        return now;
    }
    // Posting alone changes nothing: the facade handles a message when it is taken from the queue,
    // so the pump belongs to the step.
    std::vector<SendSeen> post(ZVCoreMsg* m)
    {
        ci->addCoreMessage(m);
        return pump();
    }
    std::vector<SendSeen> of(int32_t type) const
    {
        std::vector<SendSeen> out;
        for (const SendSeen& s : seen)
            if (s.type == type)
                out.push_back(s);
        return out;
    }
    std::vector<int> subtypes() const
    {
        std::vector<int> out;
        for (const SendCall& s : services->sent)
            out.push_back(s.subtype);
        return out;
    }
    // A composed one-file package, closed by close(number) and packaged.
    uint32_t packaged(const std::string& content, const std::function<ZVResult(uint32_t)>& close,
                      bool suspended = false)
    {
        uint32_t no = 0;
        // The running number goes into both name and content ("content1" in f1.bin, "content2" in
        // f2.bin), so two packages of one test do not have the same content.
        ++made;
        const fs::path file = run.dir / "src" / ("f" + std::to_string(made) + ".bin");
        zvtest::writeFile(file, content + std::to_string(made));
        EXPECT_EQ(ZV_OK, ci->createZelvoFile(L"", (run.dir / ("out" + std::to_string(made) + ".zelvo")).wstring(),
                                             L"P", &no, "SEND"));
        EXPECT_EQ(ZV_OK, ci->addToZelvoFile(file.wstring(), file.filename().wstring(), no));
        // Set before the close, so that the suspension is already in place when packaging ends and
        // the facade decides whether to publish.
        ci->findTorrent(no)->m_suspend = suspended;
        EXPECT_EQ(ZV_OK, close(no));
        EXPECT_TRUE(zvtest::waitUntil(
            [&] {
                // Either 100 or -1 ends the wait, and the caller is not told which. Tests
                // therefore check the record's state afterwards.
                for (const SendSeen& s : pump(10))
                    if (s.type == ZV_MSG_PACKAGING_PERCENT && s.torrent == no && (s.param == 100 || s.param == -1))
                        return true;
                return false;
            },
            30000));
        return no;
    }
    // A ".torrent" by mktorrent over one file of its own.
    fs::path torrentFile(const std::string& name, const std::string& announce)
    {
        const fs::path file = run.dir / "src" / name;
        // A new seed for each file gives each torrent its own data and so its own hash.
        zvtest::writeFile(file, zvtest::pseudoRandom(100000, ++made));
        const fs::path t = run.dir / (name + ".torrent");
        // The option -l 15 asks for pieces of 2^15 = 32768 bytes, so 100000 bytes make three full
        // pieces and a last one of 1696. The announce address needs its quotes because an & would
        // otherwise end the command.
        EXPECT_EQ(0, zvtest::shellStatus("mktorrent -l 15 -a '" + announce + "' -o '" + t.string() + "' '" +
                                         file.string() + "' >/dev/null 2>&1"))
            << "mktorrent must be installed";
        return t;
    }
    // Counts package copies directly in the data directory, without looking into subfolders.
    // Comparing the count before and after a call shows whether that call left a copy behind.
    size_t copiesInDataDir()
    {
        size_t n = 0;
        for (fs::directory_iterator it(ci->settings().dataDir), end; it != end; ++it)
            if (it->path().extension() == ".zelvo")
                ++n;
        return n;
    }

    // Declared before run, so it is destroyed after it and outlives the facade that points to it.
    SendEngine engine;
    zvtest::RunningCi run;
    ZVCi* ci = nullptr;
    SendServices* services = nullptr;
    std::vector<SendSeen> seen;
    int made = 0;
};

// Runs the same publish twice, with and without recipients, then three special endings: no e-mail
// at all, suspended, and paused together with the rest.
TEST_F(Sending, APackagedRecordIsPublishedWithItsEmailUntilTheServiceTookIt)
{
    login();
    // Only its address matters: it serves as a recognizable cookie that must come back unchanged.
    int mailCookie = 0;
    const ZVEmailTransaction::Fields none;
    struct Case {
        const char* what;
        std::function<ZVResult(uint32_t)> close;
        bool mailsSomeone;
    };
    const std::vector<Case> cases = {
        {"no recipients", [&](uint32_t n) { return ci->uploadZelvoFile(n, &mailCookie); }, false},
        {"with recipients",
         [&](uint32_t n) {
             return ci->uploadZelvoFileAndEmail(n, L"me@x", L"you@x", L"Hi <there>", L"body", L"", L"My Pack.zelvo",
                                                true, false, none, &mailCookie);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        services->sent.clear();
        const uint32_t no = packaged("content", c.close);
        ZVTorrentStatus* ts = ci->findTorrent(no);
        ASSERT_TRUE(ts != nullptr);
        EXPECT_EQ(ZVTorrentStatus::StateWaiting, ts->m_state);
        ASSERT_EQ(std::vector<int>{0}, subtypes());
        const SendCall& publish = services->sent[0];
        EXPECT_EQ(no, publish.torrent);
        ASSERT_TRUE(publish.email != nullptr);
        // An upload without recipients still carries an e-mail object, only one with no "to"
        // field. That differs from the empty "to" further down, where there is no object.
        EXPECT_EQ(c.mailsSomeone, publish.email->hasToField());
        EXPECT_EQ(&mailCookie, publish.mailCookie);
        EXPECT_EQ(ts->m_relFile.wstring(), publish.email->m_packageFile.wstring());
        if (c.mailsSomeone) {
            // The space in the given name "My Pack.zelvo" becomes an underscore in the name shown
            // to recipients.
            EXPECT_EQ(L"My_Pack.zelvo", publish.email->fileNameForUser());
        }

        // Refused: the e-mail stays for the publish that comes again.
        post(ZVCoreMsg_createTokenForTorrentErrorEvent(sendCookie(no), 0, "id", 3, "busy", ""));
        EXPECT_EQ(publish.email, ts->m_emailTransaction);
        // Taken: the e-mail is gone, the sender seeds its own files.
        engine.created.clear();
        post(ZVCoreMsg_createTokenForTorrentEvent(sendCookie(no), sendAnswer(0)));
        EXPECT_EQ(nullptr, ts->m_emailTransaction);
        EXPECT_EQ(ZVTorrentStatus::StateTransferring, ts->m_state);
        ASSERT_EQ(1u, engine.created.size());
        // The engine is given the record's m_absFile, while the e-mail above refers to m_relFile;
        // the two paths must not be swapped.
        EXPECT_EQ(ts->m_absFile.wstring(), engine.created[0].packageFile.wstring());
        EXPECT_TRUE(engine.created[0].publishing);
    }

    // An empty "to" attaches no e-mail at all.
    services->sent.clear();
    packaged("nobody", [&](uint32_t n) {
        return ci->uploadZelvoFileAndEmail(n, L"me@x", L"", L"s", L"b", L"", L"", false, false, none, &mailCookie);
    });
    ASSERT_EQ(std::vector<int>{0}, subtypes());
    EXPECT_EQ(nullptr, services->sent[0].email);

    // Suspended at completion: state 3, nothing sent until a resume.
    services->sent.clear();
    const uint32_t held = packaged("held", [&](uint32_t n) { return ci->uploadZelvoFile(n, nullptr); }, true);
    EXPECT_EQ(ZVTorrentStatus::StateWaiting, ci->findTorrent(held)->m_state);
    EXPECT_TRUE(services->sent.empty());

    // Completed while every transfer is paused: published by the mass
    // resume that ends the pause, with its e-mail.
    ci->pauseAllTorrents(true);
    const uint32_t paused = packaged("paused", [&](uint32_t n) {
        return ci->uploadZelvoFileAndEmail(n, L"me@x", L"later@x", L"s", L"b", L"", L"", false, false, none, nullptr);
    });
    EXPECT_EQ(ZVTorrentStatus::StateWaiting, ci->findTorrent(paused)->m_state);
    EXPECT_TRUE(services->sent.empty());
    ci->pauseAllTorrents(false);
    pump();
    // (The one published without an answer yet is published again too.)
    const SendCall* republished = nullptr;
    // Searched by transfer number and not by position, since the mass resume sends for other
    // waiting transfers as well.
    for (const SendCall& c : services->sent)
        if (c.torrent == paused)
            republished = &c;
    ASSERT_TRUE(republished != nullptr);
    EXPECT_EQ(0, republished->subtype);
    ASSERT_TRUE(republished->email != nullptr);
    EXPECT_EQ(L"later@x", republished->email->m_to);
}

// A Publish answer with an HTTP source: the content is there already, so the
// upload is complete at once (PComplete, once), and the next tick tells the
// application 1000 per mille; a later tick tells nothing more.
TEST_F(Sending, AnAnswerWithAnHttpSourceCompletesTheUploadAndTheTickTellsIt)
{
    login();
    const uint32_t no = packaged("cdn", [&](uint32_t n) { return ci->uploadZelvoFile(n, nullptr); });
    // Drops the publish itself, so that what is recorded from here on comes from the answer.
    services->sent.clear();
    ZVTokenForTorrentFields f = sendAnswer(0);
    f.httpUrl = const_cast<char*>("http://cdn.invalid/pkg");
    const std::vector<SendSeen> answered = post(ZVCoreMsg_createTokenForTorrentEvent(sendCookie(no), f));
    ASSERT_EQ(std::vector<int>{4}, subtypes());
    // The answer alone must not show progress to the application; that is left to the tick.
    for (const SendSeen& e : answered)
        EXPECT_NE(ZV_MSG_UPLOAD_PERCENT, e.type);
    std::vector<SendSeen> told = post(ZVCoreMsg_createTick(nullptr));
    // Picks the upload progress out of one pump's result, so the second tick is judged without the
    // first one's entry.
    const auto upload = [](const std::vector<SendSeen>& all) {
        std::vector<SendSeen> out;
        for (const SendSeen& e : all)
            if (e.type == ZV_MSG_UPLOAD_PERCENT)
                out.push_back(e);
        return out;
    };
    ASSERT_EQ(1u, upload(told).size());
    EXPECT_EQ(no, upload(told)[0].torrent);
    EXPECT_EQ(1000, upload(told)[0].param);
    told = post(ZVCoreMsg_createTick(nullptr));
    EXPECT_TRUE(upload(told).empty());
    // The two ticks sent nothing further: PComplete remains the only call since the answer.
    EXPECT_EQ(1u, services->sent.size());
}

TEST_F(Sending, TheUploadsCompletionIsReportedOnceForAPackageSentFromHere)
{
    login();
    const uint32_t no = packaged("done", [&](uint32_t n) { return ci->uploadZelvoFile(n, nullptr); });
    post(ZVCoreMsg_createTokenForTorrentEvent(sendCookie(no), sendAnswer(0)));
    services->sent.clear();
    // Of the three events only the first 1000 leads to a report: 500 is not complete, and the
    // repeated 1000 finds it already made.
    for (uint32_t perMille : {500u, 1000u, 1000u})
        post(ZVCoreMsg_createUploadPct(perMille, no));
    ASSERT_EQ(std::vector<int>{4}, subtypes());
    EXPECT_EQ(4321, services->sent[0].rate);
    // The events themselves go on to the application.
    EXPECT_EQ(3u, of(ZV_MSG_UPLOAD_PERCENT).size());
    // A number that is not listed is ignored, even at 1000 per mille.
    post(ZVCoreMsg_createUploadPct(1000, no + 50));
    EXPECT_EQ(1u, services->sent.size());

    // Its first answer timed out: sent again a minute later, and settled
    // only by the answer that took it.
    zvservicetest::ManualClock clock;
    ZVTorrentStatus* ts = ci->findTorrent(no);
    // Both error numbers must lead to the same retry. The second round starts from the report that
    // the first round sent again, so it also shows that a retry can itself fail and be repeated.
    for (int32_t errorNumber : {static_cast<int32_t>(ZV_ERR_IO_TIMEOUT), static_cast<int32_t>(ZV_ERR_BAD_DATA)}) {
        SCOPED_TRACE(errorNumber);
        services->sent.clear();
        post(ZVCoreMsg_createTokenForTorrentErrorEvent(sendCookie(no), 4, "id", errorNumber, "", ""));
        EXPECT_FALSE(ts->m_completed);
        // Two flags work together: m_completionReported says a report is on its way and is taken
        // back by the error, while m_completed is set only by the answer that accepted it.
        EXPECT_FALSE(ts->m_completionReported);
        // 59 seconds stay below the one-minute delay and the 2 added below make 61, so the resend
        // is pinned between the two ticks.
        clock.advanceSeconds(59);
        post(ZVCoreMsg_createTick(nullptr));
        EXPECT_TRUE(services->sent.empty());
        clock.advanceSeconds(2);
        post(ZVCoreMsg_createTick(nullptr));
        EXPECT_EQ(std::vector<int>{4}, subtypes());
        EXPECT_TRUE(ts->m_completionReported);
    }
    post(ZVCoreMsg_createTokenForTorrentEvent(sendCookie(no), sendAnswer(4)));
    EXPECT_TRUE(ts->m_completed);
    services->sent.clear();
    // Twice the retry delay passes without a resend, which shows that the accepted report has left
    // the retry.
    clock.advanceSeconds(120);
    post(ZVCoreMsg_createTick(nullptr));
    EXPECT_TRUE(services->sent.empty());
}

TEST_F(Sending, ForwardingRefusalsPasswordAndTheReportAfterTheAnswer)
{
    const ZVEmailTransaction::Fields none;
    int mailCookie = 0;
    const auto forward = [&](uint32_t n) {
        return ci->forwardAndEmailTorrent(n, L"me@x", L"new@x", L"fw", L"look", false, none, &mailCookie, "");
    };
    // Packaged before the login, so the transfer is still waiting to be published when the first
    // refusals are checked.
    const uint32_t sent = packaged("fwd", [&](uint32_t n) { return ci->uploadZelvoFile(n, nullptr); });
    EXPECT_EQ(ZV_ERR_NOT_LOGGED_IN, forward(sent));
    login();
    // No transfer has this number, so the call is refused before any state is looked at.
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, forward(sent + 100));
    // Not yet published (state 3), composing (1): nothing to forward yet.
    EXPECT_EQ(ZV_ERR_NOT_RUNNING, forward(sent));
    uint32_t composing = 0;
    ci->createZelvoFile(L"", (run.dir / "c.zelvo").wstring(), L"C", &composing, "");
    EXPECT_EQ(ZV_ERR_NOT_RUNNING, forward(composing));
    ci->findTorrent(composing)->m_state = ZVTorrentStatus::StateCanceled;
    // A canceled record is treated as if it were not there, although findTorrent still returned it
    // for the line above.
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, forward(composing));
    services->sent.clear();

    // The publish answer is what makes the transfer forwardable; the same call was refused as not
    // running just before.
    post(ZVCoreMsg_createTokenForTorrentEvent(sendCookie(sent), sendAnswer(0)));
    services->sent.clear();
    seen.clear();
    ASSERT_EQ(ZV_OK, forward(sent));
    pump();
    ASSERT_EQ(std::vector<int>{7}, subtypes());
    ASSERT_TRUE(services->sent[0].email != nullptr);
    EXPECT_EQ(L"new@x", services->sent[0].email->m_to);
    EXPECT_EQ(&mailCookie, services->sent[0].mailCookie);
    // Reported sent only once the service has answered FStart.
    EXPECT_TRUE(of(ZV_MSG_EMAILSENDOK).empty());
    post(ZVCoreMsg_createTokenForTorrentEvent(sendCookie(sent), sendAnswer(7)));
    ASSERT_EQ(1u, of(ZV_MSG_EMAILSENDOK).size());
    EXPECT_EQ(ZV_OK, of(ZV_MSG_EMAILSENDOK)[0].result);
    EXPECT_EQ(&mailCookie, of(ZV_MSG_EMAILSENDOK)[0].cookie);
    EXPECT_EQ(sent, of(ZV_MSG_EMAILSENDOK)[0].torrent);
    ASSERT_EQ(ZV_OK, forward(sent));
    post(ZVCoreMsg_createTokenForTorrentErrorEvent(sendCookie(sent), 7, "id", 3, "no", ""));
    // A failed forward is reported with the same message type as a successful one, so a receiver
    // has to look at the result.
    ASSERT_EQ(2u, of(ZV_MSG_EMAILSENDOK).size());
    EXPECT_NE(ZV_OK, of(ZV_MSG_EMAILSENDOK)[1].result);

    // A suspended transfer is restarted by a forward only with its password.
    ZVTorrentStatus* ts = ci->findTorrent(sent);
    ts->m_suspend = true;
    ts->setPassword("not the package's");
    services->sent.clear();
    // The refusal must leave no trace: the transfer stays suspended and the service hears nothing.
    EXPECT_EQ(ZV_ERR_PASSWORD, forward(sent));
    EXPECT_TRUE(ts->m_suspend);
    EXPECT_TRUE(services->sent.empty());
    // With the wrong password removed the same call succeeds. It lifts the suspension itself and
    // sends only the forward, with no separate publish before it.
    ts->m_passwordHash.clear();
    ASSERT_EQ(ZV_OK, forward(sent));
    EXPECT_FALSE(ts->m_suspend);
    EXPECT_EQ(ZVTorrentStatus::StateWaiting, ts->m_state);
    EXPECT_EQ(std::vector<int>{7}, subtypes());
}

TEST_F(Sending, BitTorrentStartsResumesDuplicatesAndEngineFailures)
{
    const std::string announce = "http://127.0.0.1:1/announce?passkey=x&y=1";
    const fs::path first = torrentFile("one.bin", announce);
    const size_t copiesBefore = copiesInDataDir();

    // Logged out, not suspended: BTStart all the same, and into the engine,
    // the metainfo file read once and that reading handed down.
    uint32_t no = 0;
    // The counter runs for the whole process, so the difference around the call is checked and not
    // its value.
    const uint64_t readsBefore = ZVMetaInfo::filesRead();
    ASSERT_EQ(ZV_OK, ci->startDownload(first.wstring(), (run.dir / "dest").wstring(), &no, false, "URI", true));
    EXPECT_EQ(1u, ZVMetaInfo::filesRead() - readsBefore);
    ZVTorrentStatus* ts = ci->findTorrent(no);
    ASSERT_TRUE(ts != nullptr);
    EXPECT_TRUE(ts->m_isBitTorrent);
    EXPECT_EQ(ZVTorrentStatus::StateTransferring, ts->m_state);
    EXPECT_EQ(announce, ts->m_tracker);
    ASSERT_EQ(1u, services->sent.size());
    const SendCall& bt = services->sent[0];
    EXPECT_TRUE(bt.bitTorrent);
    EXPECT_EQ(1, bt.subtype);
    EXPECT_EQ(ts->m_hash, bt.hash);
    EXPECT_EQ(announce, bt.trackerUrl);
    EXPECT_EQ(ts->m_guid, bt.instanceId);
    EXPECT_EQ("URI", bt.transferType);
    ASSERT_EQ(1u, engine.created.size());
    EXPECT_EQ(ts->m_relFile.wstring(), engine.created[0].packageFile.wstring());
    EXPECT_TRUE(engine.created[0].trackerUrl.empty());
    EXPECT_EQ(nullptr, engine.created[0].passwordHash);
    ASSERT_TRUE(engine.created[0].metaInfo != nullptr);
    EXPECT_EQ(ts->m_hash, engine.created[0].metaInfo->m_info.m_infoHash);
    EXPECT_TRUE(engine.created[0].run.start);
    EXPECT_FALSE(engine.created[0].run.settings) << "a BitTorrent transfer keeps the file's tracker";
    // The order matters: the transfer is created first, then started under the number the engine
    // gave it.
    EXPECT_EQ((std::vector<std::string>{"create", "start 1"}), engine.calls);
    EXPECT_NE(0u, ts->getCoreId());
    EXPECT_TRUE(ts->m_startedOnce);

    // The same hash again: the listed number, and no copy left behind.
    uint32_t dup = 0;
    EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT,
              ci->startBittorrentDownload(first.wstring(), (run.dir / "dest").wstring(), &dup, false, ""));
    // Even though the call fails, it fills in the number of the transfer that already has this
    // hash, so a caller can lead the user to it.
    EXPECT_EQ(no, dup);
    // One copy more than before both calls: the one of the first download. The refused duplicate
    // must not add a second.
    EXPECT_EQ(copiesBefore + 1, copiesInDataDir());
    // A file that is no metainfo at all: its code, nothing listed.
    zvtest::writeFile(run.dir / "junk.torrent", "not bencode");
    const size_t listed = ci->transfers().size();
    EXPECT_NE(ZV_OK, ci->startBittorrentDownload((run.dir / "junk.torrent").wstring(), (run.dir / "dest").wstring(),
                                                 nullptr, false, ""));
    EXPECT_EQ(listed, ci->transfers().size());

    // Suspended: listed in state 4, nothing sent or created until a resume,
    // which (logged in) sends BTStart and creates it.
    services->sent.clear();
    engine.calls.clear();
    const fs::path second = torrentFile("two.bin", announce);
    uint32_t later = 0;
    ASSERT_EQ(ZV_OK, ci->startBittorrentDownload(second.wstring(), (run.dir / "dest").wstring(), &later, true, ""));
    ZVTorrentStatus* waiting = ci->findTorrent(later);
    // The state alone does not show that a transfer is running: a suspended one is listed as
    // transferring while it has no engine transfer.
    EXPECT_EQ(ZVTorrentStatus::StateTransferring, waiting->m_state);
    EXPECT_TRUE(services->sent.empty());
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_EQ(ZV_OK, ci->resumeTransfer(later, true));
    EXPECT_TRUE(services->sent.empty()) << "logged out: a resume waits for the login";
    EXPECT_EQ(0u, waiting->getCoreId());
    // At the login the mass resume asks for both (neither BTStart has an
    // answer), makes the waiting one in the engine and leaves the running
    // one's engine transfer as it is.
    services->sent.clear();
    // Emptied before the login so that the calls found afterwards are those of the mass resume.
    engine.calls.clear();
    login();
    ASSERT_EQ(2u, services->sent.size());
    // A set, because the order in which the mass resume goes through the transfers is not part of
    // what is checked.
    std::set<uint32_t> asked;
    for (const SendCall& c : services->sent) {
        EXPECT_TRUE(c.bitTorrent);
        asked.insert(c.torrent);
    }
    EXPECT_EQ((std::set<uint32_t>{no, later}), asked);
    // One create and one start, both for the waiting transfer. A second pair would mean that the
    // running one had been set up again.
    EXPECT_EQ((std::vector<std::string>{"create", "start " + std::to_string(waiting->getCoreId())}), engine.calls);
    EXPECT_EQ(ZVTorrentStatus::StateTransferring, ts->m_state);
    EXPECT_NE(0u, waiting->getCoreId());
    // The BTStart answer only marks the record: no tracker or token taken.
    post(ZVCoreMsg_createTokenForTorrentEvent(sendCookie(later), sendAnswer(1)));
    EXPECT_TRUE(waiting->m_gotToken);
    // The posted answer does carry a token, so the empty field shows that it was deliberately not
    // taken over.
    EXPECT_EQ("", waiting->m_token);

    // The engine refuses: listed in error, the metainfo copy kept for the
    // next resume, which (token held) sends no second BTStart.
    engine.fail = ZV_ERR_IO_ERROR;
    const fs::path third = torrentFile("three.bin", announce);
    uint32_t failed = 0;
    EXPECT_EQ(ZV_ERR_IO_ERROR,
              ci->startBittorrentDownload(third.wstring(), (run.dir / "dest").wstring(), &failed, false, ""));
    ZVTorrentStatus* bad = ci->findTorrent(failed);
    ASSERT_TRUE(bad != nullptr);
    EXPECT_EQ(ZVTorrentStatus::StateFailed, bad->m_state);
    EXPECT_EQ(ZV_ERR_IO_ERROR, bad->m_error);
    // The copy has to survive the failure, since a later resume has no other source for the
    // metainfo than the record's own file.
    EXPECT_TRUE(fs::exists(fs::path(bad->m_relFile)));
    engine.fail = ZV_OK;
    // The record is put by hand into the state of a transfer that had its answer, had run and then
    // ended with an error, so the resume below can be tested without playing all that through.
    bad->m_gotToken = true;
    bad->m_startedOnce = true;
    bad->m_error = ZV_ERR_DUPLICATE_FILE;
    services->sent.clear();
    engine.calls.clear();
    bad->m_suspend = true;
    EXPECT_EQ(ZV_OK, ci->resumeTransfer(failed, true));
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(ZVTorrentStatus::StateTransferring, bad->m_state);
    // An earlier run that ended with 10410 starts afresh.
    ASSERT_EQ(2u, engine.calls.size());
    EXPECT_EQ("start " + std::to_string(bad->getCoreId()), engine.calls[1]);
}

// Writes an e-mail out and reads it into a second record, using text that needs care in XML:
// markup characters, an accented letter and a line break.
TEST_F(Sending, TheEmailStillToGoIsKeptInTheStateFileElement)
{
    ZVEmailTransaction::Fields extra;
    // The value is stored with its length, 18 bytes, and the check below reads back exactly that
    // many without relying on a terminator.
    extra["rssUrl"].reset(new ZVBuf("http://feed/?a=1&b", 18));
    ZVTorrentStatus ts(*ci);
    ts.m_relFile = (run.dir / "copy.zelvo").wstring();
    ts.setEmailTransaction(boost::shared_ptr<ZVEmailTransaction>(new ZVEmailTransaction(
                               L"me@x", L"a@x, b@x", L"Caf\u00e9 <&>", L"two\nlines", ts.m_relFile,
                               L"/tmp/My Pack.zelvo", true, false, extra)),
                           &ts);
    std::stringstream out;
    ts.saveEmailTransaction(out, "  ");
    // The saved text is a single element meant to stand inside a larger file, so it is loaded
    // beneath an empty stanza and looked up there by name.
    ZVStanza root;
    root.loadXMLMultiple(ZVByteRange(out.str()), false);
    ZVTorrentStatus back(*ci);
    back.loadEmailTransaction(root.findStanza("EmailTransaction"));
    const ZVEmailTransaction* t = back.m_emailTransaction.get();
    ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(L"me@x", t->m_from);
    EXPECT_EQ(L"a@x, b@x", t->m_to);
    EXPECT_EQ(L"Caf\u00e9 <&>", t->m_subject);
    EXPECT_EQ(L"two\nlines", t->m_body);
    EXPECT_EQ(ts.m_relFile.wstring(), t->m_packageFile.wstring());
    EXPECT_EQ(L"My_Pack.zelvo", t->fileNameForUser());
    EXPECT_TRUE(t->m_sendCopyToSender);
    ASSERT_EQ(1u, t->extraFields().count("rssUrl"));
    EXPECT_EQ("http://feed/?a=1&b", std::string(t->extraFields().at("rssUrl")->data, 18));
    // The cookie was set on the first record but is not saved: a pointer has no meaning for a
    // later run of the program.
    EXPECT_EQ(nullptr, back.m_emailCookie);

    // Nothing to keep: no element, and none read back.
    std::stringstream none;
    back.setEmailTransaction(boost::shared_ptr<ZVEmailTransaction>(), nullptr);
    back.saveEmailTransaction(none, "  ");
    EXPECT_TRUE(none.str().empty());
    // A null element is accepted and leaves the record without an e-mail.
    back.loadEmailTransaction(nullptr);
    EXPECT_EQ(nullptr, back.m_emailTransaction);
}

} // namespace ZV_UNIT_ID
