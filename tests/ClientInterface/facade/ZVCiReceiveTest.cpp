// The facade's receive path and its handling of the engine's reports, over
// a recording engine binding and a recording service client: which service
// messages a start, an answer, a progress event or an engine report leads
// to, and what the application sees.

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CoreListener.h"
#include "ZVCi.h"
#include "ZVCiEngine.h"
#include "ZVCiEngineEvents.h"
#include "ZVCiPump.h"
#include "ZVCiReceiving.h"
#include "ZVCiRecordingEngine.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVMetaInfo.h"
#include "ZVPackager.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVStreamEncrypter.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"
#include "ZVCoreTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

// One transfer message the facade asked for.
struct SentMessage {
    int subtype;
    uint32_t torrent;
    boost::shared_ptr<ZVTorrentStatusService> record;
    int32_t rate;
    int32_t percent;
    void* cookie;
    int kind;
};

class ReceiveServices : public ZVServices {
public:
    explicit ReceiveServices(ZVCi& ci) : ZVServices(ci, true) {}
    void torrentMessage(int32_t subtype, uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                        const std::string&, int, int32_t rate, const std::string&, int32_t percent, void* cookie,
                        const std::string&, const boost::shared_ptr<ZVEmailTransaction>&, void*, int kind,
                        const std::string&) override
    {
        sent.push_back(SentMessage{subtype, torrent, record, rate, percent, cookie, kind});
    }
    std::vector<int> subtypes() const
    {
        std::vector<int> out;
        for (const SentMessage& s : sent)
            out.push_back(s.subtype);
        return out;
    }
    std::vector<SentMessage> sent;
};

// The shared recorder, with the peer log a completion report takes and the
// engine's figures by engine id (0 for the others).
struct ReceiveEngine : ZVCiRecordingEngine {
    ReceiveEngine() { logInfo = "peer log"; }
    // Held: the peer logs are answered when the test says, from its thread.
    void readLogInfo(unsigned int id, const LogAnswer& answer) override
    {
        if (!holdLogs) {
            ZVCiRecordingEngine::readLogInfo(id, answer);
            return;
        }
        heldLogs.emplace_back(id, answer);
    }
    bool holdLogs = false;
    std::vector<std::pair<unsigned int, LogAnswer> > heldLogs;
    unsigned int getUploadRate(unsigned int id) override { return valueOf(uploadRates, id); }
    unsigned int getBitRate(unsigned int id) override { return valueOf(bitRates, id); }
    unsigned int getTimeRemaining(unsigned int id) override { return valueOf(timesLeft, id); }

    static unsigned int valueOf(const std::map<unsigned int, unsigned int>& m, unsigned int id)
    {
        const auto found = m.find(id);
        return found == m.end() ? 0 : found->second;
    }

    std::map<unsigned int, unsigned int> bitRates, uploadRates, timesLeft;
};

// What the application saw of one event.
struct SeenEvent {
    int32_t type;
    ZVResult result;
    uint32_t torrent;
    intptr_t param;
    int32_t value;
    std::string text;
};

void* cookieOf(uint32_t n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(n)); }

// A token answer with the reader's defaults.
ZVTokenForTorrentFields answer(int subtype)
{
    ZVTokenForTorrentFields f = {};
    f.type = subtype;
    f.torrentId = const_cast<char*>("id");
    f.tracker = const_cast<char*>("http://t/announce?k=1&x");
    f.token = const_cast<char*>("tok");
    f.bannerType = -1;
    f.shareable = true;
    f.maxHttpConns = 2;
    f.leaveEncrypted = ZV_TRISTATE_UNSET;
    f.httpEncrypted = ZV_TRISTATE_UNSET;
    f.packageExpirationTime = ZV_ALLOWANCE_UNSET;
    f.timeDownloadToExpire = ZV_ALLOWANCE_UNSET;
    f.timePlayToExpire = ZV_ALLOWANCE_UNSET;
    f.noP2PPermitted = ZV_TRISTATE_UNSET;
    f.authUrl = const_cast<char*>("");
    f.blockDivisor = 10;
    f.pieceRate = 1000;
    f.serviceDelay = 10000;
    f.streamStartTime = 0x7000000000000000LL;
    f.streamComplete = true;
    f.highestPieceNum = 0xFFFFFFFFu;
    return f;
}

class Receiving : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZV_OK, run.result);
        ci = run.ci;
        ci->setEngineForTest(&engine);
        services = new ReceiveServices(*ci);
        ci->setServicesForTest(std::unique_ptr<ZVServices>(services));
        ci->receiving().setPlaceholderSourceUrl("http://placeholder/");
    }
    void TearDown() override
    {
        if (ci->isRunning())
            ci->shutdown();
        ci->setEngineForTest(nullptr);
    }
    void login()
    {
        ci->addCoreMessage(ZVCoreMsg_createSessionStart(nullptr, ZV_OK, "sid", "", "", "1", "u", false,
                                                        std::map<std::string, std::string>()));
        pump();
        ASSERT_TRUE(ci->isLoggedIn());
        seen.clear();
    }
    // Everything the application would see now.
    std::vector<SeenEvent> pump()
    {
        std::vector<SeenEvent> now;
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
            now.push_back(SeenEvent{m->type, m->result, m->torrent, m->param, m->value, m->text ? m->text : ""});
            zvtest::forEachTickProgress(m, [&now](int32_t kind, uint32_t torrent, intptr_t perMille) {
                now.push_back(SeenEvent{kind, ZV_OK, torrent, perMille, 0, ""});
            });
            ZVCoreMsg_destroy(m);
        }
        seen.insert(seen.end(), now.begin(), now.end());
        return now;
    }
    std::vector<SeenEvent> post(ZVCoreMsg* m)
    {
        ci->addCoreMessage(m);
        return pump();
    }
    // The second's tick: it carries the progress reported since the last.
    std::vector<SeenEvent> tick() { return post(ZVCoreMsg_createTick(nullptr)); }
    std::vector<SeenEvent> of(const std::vector<SeenEvent>& all, int32_t type)
    {
        std::vector<SeenEvent> out;
        for (const SeenEvent& s : all)
            if (s.type == type)
                out.push_back(s);
        return out;
    }
    zvtest::MadePackage package(const std::wstring& name, const std::string& content = "abcdefgh")
    {
        // The content tells packages apart: the info hash is the content's.
        ++made;
        return zvtest::makePackageOf(run.dir / ("src-" + std::to_string(made)), name,
                                     {{L"a.txt", content + std::to_string(made)}});
    }
    uint32_t start(const zvtest::MadePackage& p, bool suspended = false, bool p2p = true,
                   ZVResult expected = ZV_OK)
    {
        uint32_t n = 0;
        EXPECT_EQ(expected, ci->startDownload(p.packageFile.wstring(), (run.dir / "dest").wstring(), &n, suspended,
                                              "", p2p));
        return n;
    }
    // A started download whose DStart the service answered: in the engine.
    ZVTorrentStatus* running(const std::wstring& name)
    {
        const uint32_t n = start(package(name));
        post(ZVCoreMsg_createTokenForTorrentEvent(cookieOf(n), answer(1)));
        ZVTorrentStatus* ts = ci->findTorrent(n);
        EXPECT_TRUE(ts != nullptr && ts->getCoreId() != 0);
        return ts;
    }
    size_t copiesInDataDir()
    {
        size_t n = 0;
        for (fs::directory_iterator it(ci->settings().dataDir), end; it != end; ++it)
            if (it->path().extension() == ".zelvo")
                ++n;
        return n;
    }

    ReceiveEngine engine;
    zvtest::RunningCi run;
    ZVCi* ci = nullptr;
    ReceiveServices* services = nullptr;
    std::vector<SeenEvent> seen;
    int made = 0;
};

TEST_F(Receiving, AStartAsksTheServiceOnlyWhenLoggedInAndNotSuspended)
{
    const zvtest::MadePackage a = package(L"A");
    const uint32_t first = start(a);
    ZVTorrentStatus* ts = ci->findTorrent(first);
    ASSERT_TRUE(ts != nullptr);
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateWaiting), ts->m_state);
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(1u, copiesInDataDir());

    // The same content again: the first record's number, no second copy.
    uint32_t n = 0;
    EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT,
              ci->startDownload(a.packageFile.wstring(), (run.dir / "dest").wstring(), &n, false, "", true));
    EXPECT_EQ(first, n);
    EXPECT_EQ(1u, copiesInDataDir());
    EXPECT_EQ(1u, ci->transfers().size());

    login();
    const uint32_t second = start(package(L"B"));
    ASSERT_EQ(1u, services->sent.size());
    EXPECT_EQ(1, services->sent[0].subtype);
    EXPECT_EQ(second, services->sent[0].torrent);
    EXPECT_EQ(cookieOf(second), services->sent[0].cookie);
    EXPECT_TRUE(ci->findTorrent(second)->m_skipNextReport);
    start(package(L"C"), true);
    EXPECT_EQ(1u, services->sent.size());

    // Not a package at all: its failure, nothing listed.
    zvtest::writeFile(run.dir / "junk.zelvo", "d4:junk");
    EXPECT_NE(ZV_OK, ci->startDownload((run.dir / "junk.zelvo").wstring(), (run.dir / "dest").wstring(), &n, false,
                                       "", true));
    EXPECT_EQ(3u, ci->transfers().size());
}

// A package is read once per open: the record lists its files from that
// reading, checks the password against it, and hands it to the engine with
// the destination and the start in one call. The package URL the service
// sends, written into the copy before the engine gets it, is in that reading
// just as a fresh read of the copy has it.
TEST_F(Receiving, AStartIntoAFolderWithoutRoomIsListedAsFailedAndAsksNothing)
{
    login();
    // The destination on a 1 MiB volume of the test's own; the package holds 2 MiB.
    const fs::path small = run.dir / "small";
    fs::create_directories(small);
    ASSERT_EQ(0, ::mount("zvtest-small", small.c_str(), "tmpfs", 0, "size=1m"))
        << "mounting a tmpfs needs root: " << std::strerror(errno);
    const std::shared_ptr<void> unmount(nullptr, [&small](void*) { ::umount2(small.c_str(), MNT_DETACH); });
    const zvtest::MadePackage big = package(L"Big", std::string(2 * 1024 * 1024, 'x'));

    uint32_t n = 0;
    EXPECT_EQ(ZV_OK, ci->startDownload(big.packageFile.wstring(), (small / "dest").wstring(), &n, false, "", true));
    ZVTorrentStatus* ts = ci->findTorrent(n);
    ASSERT_TRUE(ts != nullptr);
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateFailed), ts->m_state);
    EXPECT_EQ(ZV_ERR_INSUFFICIENT_SPACE, ts->m_error);
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(0u, ts->getCoreId());

    // Listed, so the same package again is the duplicate of that record.
    uint32_t again = 0;
    EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT,
              ci->startDownload(big.packageFile.wstring(), (run.dir / "dest").wstring(), &again, false, "", true));
    EXPECT_EQ(n, again);
    EXPECT_EQ(1u, ci->transfers().size());
}

TEST_F(Receiving, AnOpenReadsThePackageOnceAndTheEngineGetsThatReading)
{
    login();
    const zvtest::MadePackage p = package(L"Once");
    const uint64_t before = ZVMetaInfo::filesRead();
    const uint32_t n = start(p);
    ZVTokenForTorrentFields f = answer(1);
    f.packageURL = const_cast<char*>("http://pkg/1");
    post(ZVCoreMsg_createTokenForTorrentEvent(cookieOf(n), f));
    EXPECT_EQ(1u, ZVMetaInfo::filesRead() - before);

    ZVTorrentStatus* ts = ci->findTorrent(n);
    ASSERT_TRUE(ts != nullptr);
    ASSERT_EQ(1u, engine.created.size());
    const ZVMetaInfoTorrentArgs& a = engine.created[0];
    ASSERT_TRUE(a.metaInfo != nullptr);
    EXPECT_EQ(ts->m_relFile, a.packageFile);
    EXPECT_EQ(ts->m_dstDir, a.destDir);
    EXPECT_TRUE(a.run.start);
    EXPECT_TRUE(a.run.settings);
    EXPECT_EQ("tok", a.run.trackerToken);
    EXPECT_EQ(ts->m_hash, a.metaInfo->m_info.m_infoHash);
    EXPECT_EQ(1u, a.metaInfo->m_attributes.count("packageURL"));
    boost::shared_ptr<ZVMetaInfo> fresh;
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile(a.packageFile, &fresh));
    ASSERT_TRUE(fresh->m_noKeyEncoding && a.metaInfo->m_noKeyEncoding);
    EXPECT_EQ(std::string(fresh->m_noKeyEncoding->data, fresh->m_noKeyEncoding->length),
              std::string(a.metaInfo->m_noKeyEncoding->data, a.metaInfo->m_noKeyEncoding->length));
    // Handed over: the record keeps none of it.
    EXPECT_FALSE(ts->takeOpenedPackage());

    // A record left suspended lets its reading go; its later start reads.
    const uint32_t waiting = start(package(L"Later"), true);
    ASSERT_TRUE(ci->findTorrent(waiting) != nullptr);
    EXPECT_FALSE(ci->findTorrent(waiting)->takeOpenedPackage());
}

TEST_F(Receiving, ATokenCreatesTheEngineTransferWithWhatTheServiceSent)
{
    login();
    ci->addCoreMessage(ZVCoreMsg_createCoreListener(ZV_CLE_NO_SP, 0, 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(0), 0));
    pump();
    ASSERT_TRUE(ci->receiving().noSuperPeer());
    const uint32_t n = start(package(L"A"), false, false);
    ZVTorrentStatus* ts = ci->findTorrent(n);
    ASSERT_TRUE(ts->m_noP2P);
    const int64_t expireBefore = ts->m_expireAt;
    const std::vector<SeenEvent> got = post(ZVCoreMsg_createTokenForTorrentEvent(cookieOf(n), answer(1)));
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateTransferring), ts->m_state);
    EXPECT_TRUE(ts->m_gotToken);
    EXPECT_FALSE(ts->m_skipNextReport);
    EXPECT_EQ("http://t/announce?k=1&x", ts->m_tracker);
    EXPECT_EQ("tok", ts->m_token);
    // No super peer and no source from the service: the placeholder.
    EXPECT_EQ("http://placeholder/", ts->m_cdn);
    EXPECT_EQ(expireBefore, ts->m_expireAt);
    // Peer-to-peer may not be switched off unless the service permits it.
    EXPECT_FALSE(ts->m_noP2P);
    ASSERT_EQ(1u, of(got, ZV_MSG_ERROR).size());
    EXPECT_EQ(ZV_ERR_MUSTRUNP2P, of(got, ZV_MSG_ERROR)[0].result);
    EXPECT_NE(0u, ts->getCoreId());
    ASSERT_EQ(1u, engine.created.size());
    EXPECT_EQ("http://t/announce?k=1&x", engine.created[0].trackerUrl);
    EXPECT_EQ("start 1", engine.calls.back());

    // A later token for the running transfer hands the engine the new token.
    ZVTokenForTorrentFields f = answer(3);
    f.token = const_cast<char*>("tok2");
    f.httpUrl = const_cast<char*>("http://cdn/");
    f.packageExpirationTime = 5000;
    f.timeDownloadToExpire = 60;
    post(ZVCoreMsg_createTokenForTorrentEvent(cookieOf(n), f));
    EXPECT_EQ("http://cdn/", ts->m_cdn);
    EXPECT_EQ(5000LL * 1000000LL, ts->m_expireAt);
    EXPECT_EQ(60, ts->m_downToExp);
    EXPECT_EQ("seeds 1", engine.calls.back());
    EXPECT_EQ("token tok2 http://t/announce?k=1&x 0", engine.calls[engine.calls.size() - 2]);
    EXPECT_EQ(1u, engine.created.size());

    // An answer for a number that is gone only logs.
    const std::vector<SeenEvent> none = post(ZVCoreMsg_createTokenForTorrentEvent(cookieOf(999), answer(1)));
    EXPECT_TRUE(of(none, ZV_MSG_ERROR).empty());
}

TEST_F(Receiving, RefusalsOfTheService)
{
    login();
    const uint32_t n = start(package(L"A"));
    ZVTorrentStatus* ts = ci->findTorrent(n);
    struct Case {
        int32_t errorNumber;
        ZVResult error;
    };
    const Case cases[] = {
        {100, ZV_ERR_NO_SUCH_TORRENT},
        {ZV_ERR_TOO_MANY_DOWNLOADS, ZV_ERR_TOO_MANY_DOWNLOADS},
        {ZV_ERR_ZONE_NEEDSAUTH, ZV_ERR_ZONE_NEEDSAUTH},
        {ZV_ERR_IO_TIMEOUT, ZV_ERR_IO_TIMEOUT},
        {ZV_ERR_BAD_DATA, ZV_ERR_NO_TRACKERTOKEN},
        {12345, ZV_ERR_NO_TRACKERTOKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorNumber);
        ts->m_state = ZVTorrentStatus::StateWaiting;
        const std::vector<SeenEvent> got = post(
            ZVCoreMsg_createTokenForTorrentErrorEvent(cookieOf(n), 1, "id", c.errorNumber, "no", "http://auth/"));
        EXPECT_EQ(uint32_t(ZVTorrentStatus::StateFailed), ts->m_state);
        EXPECT_EQ(c.error, ts->m_error);
        ASSERT_EQ(1u, of(got, ZV_MSG_ERROR).size());
        EXPECT_EQ(c.error, of(got, ZV_MSG_ERROR)[0].result);
        EXPECT_EQ(n, of(got, ZV_MSG_ERROR)[0].torrent);
        EXPECT_EQ("http://auth/", of(got, ZV_MSG_ERROR)[0].text);
    }
    EXPECT_EQ(0u, ts->getCoreId());

    // Not shareable: the application hears of it, the record is unchanged.
    ts->m_state = ZVTorrentStatus::StateWaiting;
    std::vector<SeenEvent> got = post(ZVCoreMsg_createTokenForTorrentErrorEvent(cookieOf(n), 1, "id", ZV_ERR_NOT_SHAREABLE, "", ""));
    ASSERT_EQ(1u, of(got, ZV_MSG_ERROR).size());
    EXPECT_EQ(ZV_ERR_NOT_SHAREABLE, of(got, ZV_MSG_ERROR)[0].result);
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateWaiting), ts->m_state);

    // The service knows the download already: a token request follows.
    services->sent.clear();
    got = post(ZVCoreMsg_createTokenForTorrentErrorEvent(cookieOf(n), 1, "id", ZV_ERR_DUP_DSTART, "", ""));
    EXPECT_TRUE(of(got, ZV_MSG_ERROR).empty());
    EXPECT_TRUE(ts->m_gotToken);
    EXPECT_EQ((std::vector<int>{3}), services->subtypes());
    EXPECT_EQ(cookieOf(n), services->sent[0].cookie);

    // An answer to a record canceled meanwhile takes it out of the table.
    ts->m_state = ZVTorrentStatus::StateCanceled;
    post(ZVCoreMsg_createTokenForTorrentEvent(cookieOf(n), answer(3)));
    EXPECT_TRUE(ci->findTorrent(n) == nullptr);
    EXPECT_EQ(0u, copiesInDataDir());
}

TEST_F(Receiving, TheCompletionIsReportedOnceAndAgainUntilTheServiceHasIt)
{
    zvservicetest::ManualClock clock;
    login();
    ZVTorrentStatus* ts = running(L"A");
    const uint32_t n = ts->getTorrentNo();
    services->sent.clear();
    post(ZVCoreMsg_createDownloadPct(1000, n));
    post(ZVCoreMsg_createDownloadPct(1000, n));
    ASSERT_EQ((std::vector<int>{2}), services->subtypes());
    EXPECT_EQ(7u, services->sent[0].record->m_rawBytes.getVal(ZVPeerType::udpTimed));
    EXPECT_EQ(cookieOf(n), services->sent[0].cookie);
    EXPECT_TRUE(ts->m_completionReported);
    EXPECT_FALSE(ts->m_completed);

    struct Case {
        int32_t errorNumber;
        bool settled;
    };
    // Not delivered (the service never answered, the line failed, the
    // answer could not be read, the service refused it): the report goes
    // again a minute later. Only an answer that took it settles it.
    const Case cases[] = {{ZV_ERR_IO_TIMEOUT, false}, {ZV_ERR_NOT_CONNECTED, false}, {ZV_ERR_BAD_DATA, false},
                          {ZV_ERR_PARSING_CONTENT, false}, {ZV_ERR_UNRECOGNIZED_TORRENT, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorNumber);
        services->sent.clear();
        post(ZVCoreMsg_createTokenForTorrentErrorEvent(cookieOf(n), 2, "id", c.errorNumber, "", ""));
        EXPECT_EQ(c.settled, ts->m_completed);
        if (c.settled)
            break;
        EXPECT_FALSE(ts->m_completionReported);
        clock.advanceSeconds(59);
        post(ZVCoreMsg_createTick(nullptr));
        EXPECT_TRUE(services->sent.empty());
        clock.advanceSeconds(2);
        post(ZVCoreMsg_createTick(nullptr));
        EXPECT_EQ((std::vector<int>{2}), services->subtypes());
        EXPECT_TRUE(ts->m_completionReported);
    }
    EXPECT_TRUE(ts->m_completed);
    EXPECT_NE(0, ts->m_completedAt);
    EXPECT_EQ(0u, engine.calls.back().find("purge "));

    // Complete: later progress is not reported again.
    services->sent.clear();
    post(ZVCoreMsg_createDownloadPct(1000, n));
    EXPECT_TRUE(services->sent.empty());

    // A success settles it at once.
    ZVTorrentStatus* b = running(L"B");
    post(ZVCoreMsg_createDownloadPct(1000, b->getTorrentNo()));
    ZVTokenForTorrentFields f = answer(2);
    f.tracker = nullptr;
    f.token = nullptr;
    post(ZVCoreMsg_createTokenForTorrentEvent(cookieOf(b->getTorrentNo()), f));
    EXPECT_TRUE(b->m_completed);
}

// A report carries the engine's peer log, which the core thread reads: the
// pump turn that makes the report does not wait for it, the report goes when
// the log came, and a report made meanwhile (a cancel's) waits behind it, so
// the service hears them in the order they were made, each with its own log.
TEST_F(Receiving, AReportWaitsForItsPeerLogWithoutHoldingThePumpAndKeepsItsTurn)
{
    login();
    ZVTorrentStatus* a = running(L"A");
    ZVTorrentStatus* b = running(L"B");
    const uint32_t na = a->getTorrentNo(), nb = b->getTorrentNo();
    const unsigned int coreA = a->getCoreId(), coreB = b->getCoreId();
    const boost::shared_ptr<ZVTorrentStatus> heldB = ci->getTorrent(nb);
    engine.destroyLog = "destroyed B";
    services->sent.clear();
    engine.holdLogs = true;

    post(ZVCoreMsg_createDownloadPct(1000, na));
    EXPECT_TRUE(a->m_completionReported);
    ASSERT_EQ(ZV_OK, ci->cancelTransfer(nb, false, 0, "paused", 40));
    pump();
    EXPECT_TRUE(services->sent.empty());
    ASSERT_EQ(2u, engine.heldLogs.size());
    EXPECT_EQ(coreA, engine.heldLogs[0].first);
    EXPECT_EQ(coreB, engine.heldLogs[1].first);

    // The later report's log first: it still waits for the earlier one.
    auto answerFromAnotherThread = [this](size_t which, const std::string& text) {
        std::thread core([&] {
            ZVBuf log(text.data(), static_cast<uint32_t>(text.size()));
            engine.heldLogs[which].second(&log);
        });
        core.join();
    };
    answerFromAnotherThread(1, "log B");
    pump();
    EXPECT_TRUE(services->sent.empty());
    answerFromAnotherThread(0, "log A");
    pump();
    ASSERT_EQ((std::vector<int>{2, 5}), services->subtypes());
    EXPECT_EQ(na, services->sent[0].torrent);
    EXPECT_EQ(nb, services->sent[1].torrent);
    auto packed = [](const std::string& text) {
        ZVTorrentStatusService s;
        s.setLogInfo(ZVBuf(text.data(), static_cast<uint32_t>(text.size())));
        return s.m_logInfo;
    };
    EXPECT_EQ(packed("log A"), services->sent[0].record->m_logInfo);
    EXPECT_EQ(packed("log B"), services->sent[1].record->m_logInfo);
    // The record still in the engine keeps the log read; the cancelled one
    // keeps what its destroy, which came after the read, wrote.
    EXPECT_EQ("log A", std::string(a->m_logInfo.data, a->m_logInfo.length));
    EXPECT_EQ("destroyed B", std::string(heldB->m_logInfo.data, heldB->m_logInfo.length));
}

TEST_F(Receiving, PerMilleOfTheEnginesProgress)
{
    login();
    ZVTorrentStatus* ts = running(L"A");
    const uint32_t id = ts->getCoreId();
    const uint64_t ALL = UINT64_MAX;
    struct Case {
        ZVCoreListenerEventType kind;
        uint64_t done;
        uint64_t total; // the record's size for a start
        intptr_t perMille;
    };
    const Case cases[] = {
        {ZV_CLE_STARTED, 0, 1000, 1},      {ZV_CLE_STARTED, 999, 1000, 999},
        {ZV_CLE_STARTED, 1000, 1000, 1000}, {ZV_CLE_STARTED, 1001, 1000, 999},
        {ZV_CLE_STARTED, ALL, 1000, 1},    {ZV_CLE_STARTED, 5, 0, 1},
        {ZV_CLE_BYTES_ARRIVED, 500, 1000, 500}, {ZV_CLE_BYTES_ARRIVED, 1000, 1000, 1000},
        {ZV_CLE_BYTES_ARRIVED, 1001, 1000, 1000}, {ZV_CLE_BYTES_ARRIVED, 5, ALL, 1},
        {ZV_CLE_BYTES_ARRIVED, 0, 1000, 1}, {ZV_CLE_BYTES_ARRIVED, 999999, 1000000, 999},
        // Large contents: no overflow of the product.
        {ZV_CLE_BYTES_ARRIVED, 1ULL << 60, 1ULL << 61, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.done) + "/" + std::to_string(c.total));
        ts->m_completionReported = true; // keeps the 1000s away from the report
        if (c.kind == ZV_CLE_STARTED)
            ts->m_totalLength = c.total;
        EXPECT_TRUE(of(post(ZVCoreMsg_createCoreListener(c.kind, id, c.done, 0, c.total, nullptr, 0,
                                                         ZVTorrentStatusCode(0), 0)),
                       ZV_MSG_DOWNLOAD_PERCENT)
                        .empty());
        const std::vector<SeenEvent> got = of(tick(), ZV_MSG_DOWNLOAD_PERCENT);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.perMille, got[0].param);
        EXPECT_EQ(ts->getTorrentNo(), got[0].torrent);
    }

    // Counters add up; a peer count of 0 leaves the last one.
    ZVPeerTypeMap bytes;
    bytes[ZVPeerType::tcpOpen] = 10;
    post(ZVCoreMsg_createCoreListener(ZV_CLE_BYTES_ARRIVED, id, 1, 0, 10, &bytes, 0, ZVTorrentStatusCode(0), 3));
    post(ZVCoreMsg_createCoreListener(ZV_CLE_BYTES_ARRIVED, id, 1, 0, 10, &bytes, 0, ZVTorrentStatusCode(0), 0));
    EXPECT_EQ(3, ts->m_latestPeers);
    EXPECT_EQ(20u, ts->getBytecount(ZVPeerType::tcpOpen));

    tick();
    post(ZVCoreMsg_createCoreListener(ZV_CLE_PEER_PROGRESS, id, 0, 0, 0, nullptr, 640, ZVTorrentStatusCode(0), 0));
    std::vector<SeenEvent> up = of(tick(), ZV_MSG_UPLOAD_PERCENT);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(640, up[0].param);
    // A report of 0 counts as started (1); the next tick without reports
    // tells no progress.
    post(ZVCoreMsg_createCoreListener(ZV_CLE_PEER_PROGRESS, id, 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(0), 0));
    up = of(tick(), ZV_MSG_UPLOAD_PERCENT);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(1, up[0].param);
    EXPECT_TRUE(of(tick(), ZV_MSG_UPLOAD_PERCENT).empty());

    // Reports for an engine id without a record only log.
    for (ZVCoreListenerEventType k : {ZV_CLE_STARTED, ZV_CLE_BYTES_ARRIVED, ZV_CLE_PEER_PROGRESS, ZV_CLE_TRACKER_ERROR,
                                      ZV_CLE_STATUS_UPDATE, ZV_CLE_STREAMED_PACKAGE_OPEN, ZV_CLE_SP_TOKEN_RETRY,
                                      ZV_CLE_TRACKER_CONNECT_FAILURE}) {
        services->sent.clear();
        EXPECT_TRUE(post(ZVCoreMsg_createCoreListener(k, 99, 1, -500, 2, nullptr, 1, ZVTorrentStatusCode(7), 1)).empty())
            << k;
        const std::vector<SeenEvent> next = tick();
        EXPECT_TRUE(of(next, ZV_MSG_DOWNLOAD_PERCENT).empty() && of(next, ZV_MSG_UPLOAD_PERCENT).empty()) << k;
        EXPECT_TRUE(services->sent.empty());
    }
}

// The engine's progress travels in batches: a tick of reports from many
// transfers is one record, each transfer once with what its reports add up
// to, and a transfer that reported nothing is not in it.
TEST_F(Receiving, AProgressTickOfManyTransfersArrivesAsOneBatch)
{
    login();
    ZVTorrentStatus* a = running(L"A");
    ZVTorrentStatus* b = running(L"B");
    ZVTorrentStatus* c = running(L"C");
    int records = 0;
    ci->pump().setObserver([&records](const char* handler, const ZVCoreMsg*) {
        if (std::string(handler) == "handleCoreListener")
            ++records;
    });
    CoreListener listener(*ci);
    ZVPeerTypeMap bytes;
    bytes[ZVPeerType::tcpOpen] = 10;
    for (int step = 1; step <= 3; ++step) {
        listener.onBytesArrived(a->getCoreId(), 100 * step, 1000, &bytes, step);
        listener.onBytesArrived(b->getCoreId(), 200 * step, 1000, &bytes, 0);
    }
    listener.onPeerProgress(b->getCoreId(), 700);
    listener.onPeerProgress(b->getCoreId(), 400);
    std::vector<SeenEvent> got = pump();
    EXPECT_EQ(1, records);
    // Nothing goes on to the application before the tick: no record per
    // report, nor per transfer.
    EXPECT_TRUE(got.empty());
    got = tick();
    // A tick's transfers come in no particular order.
    std::vector<SeenEvent> down = of(got, ZV_MSG_DOWNLOAD_PERCENT);
    std::sort(down.begin(), down.end(), [](const SeenEvent& x, const SeenEvent& y) { return x.torrent < y.torrent; });
    ASSERT_EQ(2u, down.size());
    EXPECT_EQ(a->getTorrentNo(), down[0].torrent);
    EXPECT_EQ(300, down[0].param);
    EXPECT_EQ(b->getTorrentNo(), down[1].torrent);
    EXPECT_EQ(600, down[1].param);
    const std::vector<SeenEvent> up = of(got, ZV_MSG_UPLOAD_PERCENT);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(b->getTorrentNo(), up[0].torrent);
    EXPECT_EQ(700, up[0].param); // the highest, as the model keeps it
    for (const SeenEvent& e : got)
        EXPECT_NE(c->getTorrentNo(), e.torrent) << e.type;
    EXPECT_EQ(30u, a->getBytecount(ZVPeerType::tcpOpen));
    EXPECT_EQ(30u, b->getBytecount(ZVPeerType::tcpOpen));
    EXPECT_EQ(3, a->m_latestPeers);

    // Nothing moved: nothing is posted, and the next tick tells no progress.
    records = 0;
    EXPECT_TRUE(pump().empty());
    EXPECT_EQ(0, records);
    got = tick();
    EXPECT_TRUE(of(got, ZV_MSG_DOWNLOAD_PERCENT).empty() && of(got, ZV_MSG_UPLOAD_PERCENT).empty());

    // An event between reports goes on at once; the tick after it tells
    // the transfer's last progress, once.
    listener.onBytesArrived(a->getCoreId(), 400, 1000, nullptr, 0);
    listener.onStatusUpdate(a->getCoreId(), ZV_STATUS_STREAM_STARTED);
    listener.onBytesArrived(a->getCoreId(), 500, 1000, nullptr, 0);
    got = pump();
    EXPECT_EQ(3, records);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ZV_MSG_TORRENTSTATUS, got[0].type);
    got = of(tick(), ZV_MSG_DOWNLOAD_PERCENT);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(a->getTorrentNo(), got[0].torrent);
    EXPECT_EQ(500, got[0].param);

    // A completion in a batch, or in the batches of one tick, stays one:
    // what follows it does not undo it.
    a->m_completionReported = true;
    listener.onBytesArrived(a->getCoreId(), 1000, 1000, nullptr, 0);
    listener.onBytesArrived(a->getCoreId(), 990, 1000, nullptr, 0);
    pump();
    listener.onBytesArrived(a->getCoreId(), 980, 1000, nullptr, 0);
    pump();
    const std::vector<SeenEvent> done = of(tick(), ZV_MSG_DOWNLOAD_PERCENT);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(1000, done[0].param);
    ci->pump().setObserver(ZVCiPump::HandlerObserver());
}

// The listener's latest count of a transfer runs ahead of the records still
// queued, which is what a pause shows at once: the start's count, then each
// report's, with the record's length where the start gave none.
TEST_F(Receiving, TheEnginesLatestCountIsKnownBeforeItsQueuedReportsArrive)
{
    login();
    ZVTorrentStatus* a = running(L"A");
    CoreListener listener(*ci);
    uint64_t have = 0, total = 0;
    EXPECT_FALSE(listener.latestBytes(a->getCoreId(), &have, &total));
    listener.onTorrentStarted(a->getCoreId(), 250);
    ASSERT_TRUE(listener.latestBytes(a->getCoreId(), &have, &total));
    EXPECT_EQ(250u, have);
    EXPECT_EQ(0u, total);
    listener.onBytesArrived(a->getCoreId(), 770, 1000, nullptr, 0);
    listener.onBytesArrived(a->getCoreId(), 800, 1000, nullptr, 0);
    ASSERT_TRUE(listener.latestBytes(a->getCoreId(), &have, &total));
    EXPECT_EQ(800u, have);
    EXPECT_EQ(1000u, total);
    pump();
    std::vector<SeenEvent> down = of(tick(), ZV_MSG_DOWNLOAD_PERCENT);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(800, down.back().param);
    EXPECT_FALSE(listener.latestBytes(a->getCoreId() + 1000, &have, &total));
    // The per mille of a count, as a report carries it.
    EXPECT_EQ(1u, ZVCiEngineEvents::downloadPerMille(UINT64_MAX, 1000));
    EXPECT_EQ(999u, ZVCiEngineEvents::downloadPerMille(9999, 10000));
    EXPECT_EQ(1000u, ZVCiEngineEvents::downloadPerMille(10000, 10000));
    EXPECT_EQ(770u, ZVCiEngineEvents::downloadPerMille(770, 1000));
    // A facade whose engine never reported on it knows no count.
    EXPECT_EQ(-1, ci->getReportedDownloadPerMille(a->getTorrentNo()));
    EXPECT_EQ(-1, ci->getReportedDownloadPerMille(9999));
}

// Engine threads report while the pump drains: every count arrives once and
// each transfer's last report is the last one seen.
TEST_F(Receiving, ProgressFromEngineThreadsWhileThePumpDrainsLosesNothing)
{
    login();
    std::vector<ZVTorrentStatus*> transfers = {running(L"A"), running(L"B"), running(L"C"), running(L"D")};
    const uint64_t reports = 2000;
    CoreListener listener(*ci);
    std::atomic<int> finished(0);
    std::vector<std::thread> threads;
    for (ZVTorrentStatus* ts : transfers) {
        const uint32_t id = ts->getCoreId();
        threads.emplace_back([&listener, &finished, id] {
            ZVPeerTypeMap one;
            one[ZVPeerType::tcpOpen] = 1;
            for (uint64_t i = 1; i <= reports; ++i) {
                listener.onBytesArrived(id, i, reports * 2, &one, 0);
                listener.onPeerProgress(id, static_cast<unsigned>(i % 1000));
            }
            ++finished;
        });
    }
    std::map<uint32_t, intptr_t> last;
    auto drain = [&] {
        pump();
        for (const SeenEvent& e : of(tick(), ZV_MSG_DOWNLOAD_PERCENT))
            last[e.torrent] = e.param;
    };
    while (finished.load() < static_cast<int>(threads.size()))
        drain();
    for (std::thread& t : threads)
        t.join();
    drain();
    for (ZVTorrentStatus* ts : transfers) {
        EXPECT_EQ(reports, ts->getBytecount(ZVPeerType::tcpOpen));
        EXPECT_EQ(500, last[ts->getTorrentNo()]);
    }
}

// The second's tick carries the engine's figures of the transfers whose
// figures changed since the last tick, and of the transfers that went.
TEST_F(Receiving, ATickCarriesTheFiguresOfTheTransfersThatChangedOnly)
{
    login();
    ZVTorrentStatus* a = running(L"A");
    ZVTorrentStatus* b = running(L"B");
    const uint32_t waiting = start(package(L"C"), true);
    ASSERT_EQ(0u, ci->findTorrent(waiting)->getCoreId());
    // The snapshots of one tick, by torrent number.
    auto tick = [this] {
        std::map<uint32_t, ZVTransferSnapshot> got;
        int ticks = 0;
        ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
            if (m->type == ZV_MSG_TICK) {
                ++ticks;
                if (const ZVTransferSnapshots* s = ZVCoreMsg_tickSnapshots(m))
                    for (const ZVTransferSnapshot& one : *s)
                        got[one.torrent] = one;
            }
            ZVCoreMsg_destroy(m);
        }
        EXPECT_EQ(1, ticks);
        return got;
    };
    std::map<uint32_t, ZVTransferSnapshot> got = tick();
    ASSERT_EQ(3u, got.size());
    EXPECT_TRUE(got[a->getTorrentNo()].hasDownloadRate);
    EXPECT_EQ(0, got[a->getTorrentNo()].timeRemaining);
    EXPECT_EQ(-2, got[waiting].timeRemaining); // not in the engine
    EXPECT_FALSE(got[waiting].hasDownloadRate);
    EXPECT_FALSE(got[waiting].hasUploadRate);

    EXPECT_TRUE(tick().empty()); // nothing changed

    engine.bitRates[a->getCoreId()] = 5000;
    engine.timesLeft[b->getCoreId()] = 42;
    engine.uploadRates[b->getCoreId()] = 7;
    got = tick();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(5000u, got[a->getTorrentNo()].downloadRate);
    EXPECT_EQ(0, got[a->getTorrentNo()].timeRemaining);
    EXPECT_EQ(42, got[b->getTorrentNo()].timeRemaining);
    EXPECT_EQ(7u, got[b->getTorrentNo()].uploadRate);
    EXPECT_EQ(0u, got[b->getTorrentNo()].downloadRate);

    // Only a package sent from here carries its download count and what the
    // peers hold of it.
    EXPECT_FALSE(got[b->getTorrentNo()].hasDownloads);
    EXPECT_FALSE(got[b->getTorrentNo()].hasPeerShare);
    engine.downloads = 3;
    engine.pctAvailable = 400;
    EXPECT_TRUE(tick().empty());
    b->m_absFile = (run.dir / "composed.zelvo").wstring();
    got = tick();
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[b->getTorrentNo()].hasDownloads);
    EXPECT_EQ(3u, got[b->getTorrentNo()].downloads);
    EXPECT_TRUE(got[b->getTorrentNo()].hasPeerShare);
    EXPECT_EQ(400u, got[b->getTorrentNo()].peerShare);
    engine.downloads = 4;
    got = tick();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(4u, got[b->getTorrentNo()].downloads);

    ASSERT_EQ(ZV_OK, ci->cancelTransfer(waiting, false, 0, "gone", 0));
    ASSERT_TRUE(ci->findTorrent(waiting) == nullptr);
    got = tick();
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[waiting].gone);
    EXPECT_TRUE(tick().empty());
}

TEST_F(Receiving, TrackerCodes)
{
    zvservicetest::ManualClock clock;
    login();
    struct Case {
        int32_t code;
        ZVResult error;
    };
    const Case stops[] = {{-400, ZV_ERR_NO_SUCH_TORRENT},
                          {-700, ZV_ERR_NO_SUCH_TORRENT},
                          {-600, ZV_ERR_TORRENT_CANCELLED},
                          {-500, ZV_ERR_TRACKER}};
    int i = 0;
    for (const Case& c : stops) {
        SCOPED_TRACE(c.code);
        ZVTorrentStatus* ts = running(L"S" + std::to_wstring(i++));
        const std::vector<SeenEvent> got = post(ZVCoreMsg_createCoreListener(ZV_CLE_TRACKER_ERROR, ts->getCoreId(), 0, c.code,
                                                                        0, nullptr, 0, ZVTorrentStatusCode(0), 0));
        EXPECT_TRUE(ts->m_suspend);
        EXPECT_EQ(uint32_t(ZVTorrentStatus::StateFailed), ts->m_state);
        EXPECT_EQ(c.error, ts->m_error);
        ASSERT_EQ(1u, of(got, ZV_MSG_ERROR).size());
        EXPECT_EQ(c.error, of(got, ZV_MSG_ERROR)[0].result);
        EXPECT_EQ("sleep " + std::to_string(ts->getCoreId()), engine.calls.back());
    }

    // Any other code is a warning: the transfer goes on.
    ZVTorrentStatus* ts = running(L"W");
    std::vector<SeenEvent> got = post(ZVCoreMsg_createCoreListener(ZV_CLE_TRACKER_ERROR, ts->getCoreId(), 0, -900, 0,
                                                              nullptr, 0, ZVTorrentStatusCode(0), 0));
    ASSERT_EQ(1u, of(got, ZV_MSG_ERROR).size());
    EXPECT_EQ(ZV_WARN_TRACKER, of(got, ZV_MSG_ERROR)[0].result);
    EXPECT_EQ(ZV_WARN_TRACKER, ts->m_error);
    EXPECT_FALSE(ts->m_suspend);
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateTransferring), ts->m_state);

    // An expired token: one quiet refresh, a second within the minute stops
    // the transfer, a minute later a refresh again.
    ZVTorrentStatus* t = running(L"T");
    const auto expired = [&] {
        return post(ZVCoreMsg_createCoreListener(ZV_CLE_TRACKER_ERROR, t->getCoreId(), 0, -200, 0, nullptr, 0,
                                                 ZVTorrentStatusCode(0), 0));
    };
    services->sent.clear();
    got = expired();
    EXPECT_TRUE(of(got, ZV_MSG_ERROR).empty());
    EXPECT_EQ((std::vector<int>{3}), services->subtypes());
    EXPECT_FALSE(t->m_suspend);
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateWaiting), t->m_state);
    clock.advanceSeconds(59);
    got = expired();
    ASSERT_EQ(1u, of(got, ZV_MSG_ERROR).size());
    EXPECT_EQ(ZV_ERR_TRACKER, of(got, ZV_MSG_ERROR)[0].result);
    EXPECT_TRUE(t->m_suspend);
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateFailed), t->m_state);
    EXPECT_EQ(1u, services->sent.size());
    clock.advanceSeconds(60);
    got = expired();
    EXPECT_TRUE(of(got, ZV_MSG_ERROR).empty());
    EXPECT_EQ((std::vector<int>{3, 3}), services->subtypes());
    EXPECT_FALSE(t->m_suspend);
}

TEST_F(Receiving, StatusReports)
{
    login();
    struct Case {
        int status;
        ZVResult error; // ZV_OK: no error
    };
    const Case cases[] = {{3, ZV_FAILURE}, {6, ZV_ERR_DUPLICATE_FILE}, {7, ZV_ERR_FILE_CREATE},
                          {10, ZV_RENAME_FAILURE}, {4, ZV_OK}, {8, ZV_OK}, {9, ZV_OK}};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ZVTorrentStatus* ts = running(L"S" + std::to_wstring(i++));
        ts->m_dInProgressRate = 4;
        services->sent.clear();
        const std::vector<SeenEvent> got = post(ZVCoreMsg_createCoreListener(
            ZV_CLE_STATUS_UPDATE, ts->getCoreId(), 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(c.status), 0));
        const std::vector<SeenEvent> status = of(got, ZV_MSG_TORRENTSTATUS);
        ASSERT_EQ(1u, status.size());
        EXPECT_EQ(c.status, static_cast<int>(status[0].result));
        EXPECT_EQ(ts->getTorrentNo(), status[0].torrent);
        EXPECT_EQ(c.error == ZV_OK ? 0u : 1u, of(got, ZV_MSG_ERROR).size());
        EXPECT_EQ(c.error != ZV_OK, ts->m_suspend);
        if (c.error != ZV_OK) {
            EXPECT_EQ(c.error, of(got, ZV_MSG_ERROR)[0].result);
            EXPECT_EQ(uint32_t(ZVTorrentStatus::StateFailed), ts->m_state);
            EXPECT_EQ(c.error, ts->m_error);
        }
        // A stream that stops or starts again is a progress report of its own.
        if (c.status == 8 || c.status == 9) {
            ASSERT_EQ(1u, services->sent.size());
            EXPECT_EQ(8, services->sent[0].subtype);
            EXPECT_EQ(c.status == 8 ? 5 : 6, services->sent[0].kind);
        }
    }
}

// A download the disk refused (status 3) waits suspended while its folder
// has no room and resumes by itself at the next check once it has: the
// user need not find the Resume button after freeing space.
TEST_F(Receiving, ADiskErrorResumesByItselfOnceTheFolderHasRoom)
{
    login();
    ZVTorrentStatus* ts = running(L"Full");
    const uint32_t n = ts->getTorrentNo();
    const fs::path folder(ts->m_dstDir);
    fs::create_directories(folder);
    // A full disk of the test's own: a tmpfs smaller than the room the check
    // asks for, in a mount namespace of this thread's own (the check runs on
    // it, in the pump).
    ASSERT_EQ(0, unshare(CLONE_NEWNS));
    const zvtest::CommandResult mounted = zvtest::runCommand(
        "mount --make-rprivate / && mount -t tmpfs -o size=1m zvfull '" + folder.string() + "' 2>&1");
    ASSERT_EQ(0, mounted.exitCode) << mounted.out;
    bool unmounted = false;
    struct Unmount {
        std::string at;
        bool* done;
        ~Unmount()
        {
            if (!*done)
                (void)zvtest::runCommand("umount -l '" + at + "' 2>&1");
        }
    } unmount{folder.string(), &unmounted};

    const std::vector<SeenEvent> got = post(ZVCoreMsg_createCoreListener(
        ZV_CLE_STATUS_UPDATE, ts->getCoreId(), 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(3), 0));
    ASSERT_EQ(1u, of(got, ZV_MSG_ERROR).size()) << "the user is told";
    ASSERT_TRUE(ci->findTorrent(n)->m_suspend);
    auto ticks = [&](int count) {
        for (int i = 0; i < count; ++i)
            post(ZVCoreMsg_createTick(nullptr));
    };
    ticks(20);
    EXPECT_TRUE(ci->findTorrent(n)->m_suspend) << "resumed onto a disk without room";
    EXPECT_EQ(uint32_t(ZVTorrentStatus::StateFailed), ci->findTorrent(n)->m_state);

    ASSERT_EQ(0, zvtest::runCommand("umount '" + folder.string() + "' 2>&1").exitCode);
    unmounted = true;
    services->sent.clear();
    // The next check: within ten ticks (the facade's own ticker adds some).
    for (int i = 0; i < 10 && ci->findTorrent(n) != nullptr && ci->findTorrent(n)->m_suspend; ++i)
        ticks(1);
    ts = ci->findTorrent(n);
    ASSERT_TRUE(ts != nullptr);
    EXPECT_FALSE(ts->m_suspend) << "still suspended with room on the disk";
    EXPECT_NE(uint32_t(ZVTorrentStatus::StateFailed), ts->m_state);
    bool asked = false;
    for (const SentMessage& m : services->sent)
        asked = asked || m.torrent == n;
    EXPECT_TRUE(asked) << "the service is asked for the transfer again";
}

TEST_F(Receiving, Passwords)
{
    const fs::path secret = zvtest::makeProtectedPackage(run.dir / "secret", "pw");
    ASSERT_FALSE(secret.empty());
    uint32_t n = 0;
    // Started at once, a protected package without its password fails and
    // leaves no copy behind.
    EXPECT_EQ(ZV_ERR_PASSWORD, ci->startDownload(secret.wstring(), (run.dir / "dest").wstring(), &n, false, "", true));
    EXPECT_EQ(0u, copiesInDataDir());
    EXPECT_EQ(ZV_OK, ci->startDownload(secret.wstring(), (run.dir / "dest").wstring(), &n, true, "", true));
    EXPECT_EQ(ZV_ERR_PASSWORD, ci->isPassword(n));
    EXPECT_EQ(ZV_ERR_PASSWORD, ci->setPassword(n, "wrong"));
    EXPECT_EQ(ZV_OK, ci->setPassword(n, "pw"));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, ci->isPassword(999));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, ci->setPassword(999, "x"));

    const uint32_t plain = start(package(L"Plain"), true);
    ZVTorrentStatus* ts = ci->findTorrent(plain);
    // Being packaged, the package file is not whole yet: nothing is cached.
    ts->m_state = ZVTorrentStatus::StatePackaging;
    EXPECT_EQ(ZV_ERR_IO_ERROR, ci->isPassword(plain));
    EXPECT_FALSE(ts->m_passwordCheckKnown);
    ts->m_state = ZVTorrentStatus::StateWaiting;
    EXPECT_EQ(ZV_OK, ci->isPassword(plain));
    EXPECT_TRUE(ts->m_passwordCheckKnown);
    ts->m_coreId = 5;
    EXPECT_EQ(ZV_ERR_ALREADY_RUNNING, ci->setPassword(plain, "x"));
    ts->m_coreId = 0;

    ci->shutdown();
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, ci->isPassword(plain));
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, ci->startDownload(secret.wstring(), (run.dir / "dest").wstring(), &n, true, "", true));
}

} // namespace ZV_UNIT_ID
