// The event pump over a running facade: what the first look consumes, holds
// or passes on, executable records, pump calls from inside the pump, stale
// HTTP results, and records that never reach a handler.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiPump.h"
#include "ZVCiRecordingEngine.h"
#include "ZVCiRequests.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMessage.h"
#include "ZVCoreMsg.h"
#include "ZVTSQueue.h"
#include "ZVTorrentStatus.h"

namespace ZV_UNIT_ID {

// Records which facade handlers the first look ran.
struct HandlerLog {
    std::vector<std::string> names;
    ZVCiPump::HandlerObserver observer()
    {
        return [this](const char* name, const ZVCoreMsg*) { names.push_back(name); };
    }
    size_t count(const std::string& name) const
    {
        size_t n = 0;
        for (const std::string& s : names)
            n += s == name ? 1 : 0;
        return n;
    }
};

TEST(ZVCiPumpTest, PeekLooksOnceAndTheNextGetReturnsTheSameRecord)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    HandlerLog log;
    r.ci->pump().setObserver(log.observer());
    r.ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
    r.ci->addCoreMessage(ZVCoreMsg_createDownloadPct(500, 3));
    ZVCoreMsg* peeked = nullptr;
    EXPECT_EQ(ZV_MSG_TICK, r.ci->peekCoreMessage(&peeked));
    ASSERT_NE(nullptr, peeked);
    EXPECT_TRUE(peeked->handled);
    EXPECT_EQ(ZV_MSG_TICK, r.ci->peekCoreMessage(nullptr));
    ZVCoreMsg* got = nullptr;
    EXPECT_EQ(ZV_MSG_TICK, r.ci->getCoreMessage(&got));
    EXPECT_EQ(peeked, got);
    ZVCoreMsg_destroy(got);
    EXPECT_EQ(1u, log.count("handleTick"));
    EXPECT_EQ(ZV_MSG_DOWNLOAD_PERCENT, r.ci->getCoreMessage(&got));
    EXPECT_EQ(500, got->param);
    ZVCoreMsg_destroy(got);
    EXPECT_EQ(1u, log.count("handleMsgDownloadPercent"));
}

// Which kinds the facade keeps to itself and which go on, and which handler
// each one meets (the dispatch table).
TEST(ZVCiPumpTest, DispatchTable)
{
    struct Case {
        const char* name;
        ZVCoreMsg* (*make)();
        const char* handler; // null: none
        bool passedOn;
    };
    const Case cases[] = {
        {"download", [] { return ZVCoreMsg_createDownloadPct(1, 9); }, "handleMsgDownloadPercent", true},
        {"upload", [] { return ZVCoreMsg_createUploadPct(1, 9); }, "handleMsgUploadPercent", true},
        {"packaging", [] { return ZVCoreMsg_createPkgPct(1, 9); }, "handleMsgPackagingPercent", true},
        {"relogin", [] { return ZVCoreMsg_createReloginEvent(); }, "handleRelogin", false},
        {"token", [] { return ZVCoreMsg_createTokenForTorrentErrorEvent(nullptr, 1, "x", 1, "e", nullptr); },
         "handleXmppTokenForTorrent", false},
        {"profile result",
         [] { return ZVCoreMsg_createSendProfileResult(nullptr, 1, 1.0, true, false, 0.0, 0, 0, -1.0f); },
         "handleXmppSendProfileResult", false},
        {"find services",
         [] {
             return ZVCoreMsg_createFindClientServicesEvent(ZV_OK, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, std::string(), nullptr);
         },
         "handleFindClientServices", false},
        {"http result", [] { return ZVCoreMsg_createHttpResult(nullptr, 77, ZV_OK); }, "handleHttpResult", false},
        {"login result", [] { return ZVCoreMsg_createLoginResult(nullptr, ZV_OK, nullptr, false); }, nullptr, true},
        {"tick", [] { return ZVCoreMsg_createTick(nullptr); }, "handleTick", true},
        {"core listener",
         [] {
             return ZVCoreMsg_createCoreListener(ZV_CLE_STARTED, 1, 0, 0, 0, nullptr, 0, ZVTorrentStatusCode(0), 0);
         },
         "handleCoreListener", false},
        {"keep alive", [] { return ZVCoreMsg_createSetKeepAlive(nullptr, ZV_OK, 1000, false, 0); },
         "handleSetKeepAlive", false},
        {"rss update", [] { return ZVCoreMsg_createRssUpdate("1", "g", false, "t", "l"); }, "handleRssUpdate", true},
        {"rss unsubscribed", [] { return ZVCoreMsg_createRssUnsubscribed("1", "g", "t", "l"); },
         "handleRssUnsubscribed", true},
        {"bandwidth", [] { return ZVCoreMsg_createBandwidthTested(nullptr); }, "handleBandwidthTested", false},
        {"zone", [] { return ZVCoreMsg_createZoneManagerResult(nullptr, ZV_OK, true, 1, nullptr, "K1"); },
         "handleZoneManager", true},
        {"error", [] { return ZVCoreMsg_createTransferError(ZV_FAILURE, 9, "x"); }, nullptr, true},
        {"mail result", [] { return ZVCoreMsg_createMailResult(nullptr, 1); }, nullptr, true},
        // Last: it starts a discovery, whose answer comes when it comes and
        // would otherwise meet the case after it.
        {"jabber login", [] { return ZVCoreMsg_createLoginResult(nullptr, ZV_MSG_JABBER_LOGIN, nullptr, false); },
         "findClientServices", false},
    };
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerLog log;
        r.ci->pump().setObserver(log.observer());
        ZVCoreMsg* m = c.make();
        const int32_t type = m->type;
        r.ci->addCoreMessage(m);
        std::vector<int32_t> seen = r.drainTypes();
        // A successful discovery asks for a session start, which these
        // addresses cannot serve: its refusal is the session's, not the pump's.
        seen.erase(std::remove(seen.begin(), seen.end(), static_cast<int32_t>(ZV_ERR_NOSERVADDR)), seen.end());
        if (std::string(c.handler ? c.handler : "") == "findClientServices") {
            // The discovery it starts may answer while the drain still runs:
            // that answer is the discovery's, not this record's.
            ZVCoreMsg* like = ZVCoreMsg_createFindClientServicesEvent(ZV_OK, nullptr, nullptr, nullptr, nullptr,
                                                                      nullptr, nullptr, std::string(), nullptr);
            const int32_t answer = like->type;
            ZVCoreMsg_destroy(like);
            seen.erase(std::remove(seen.begin(), seen.end(), answer), seen.end());
            log.names.erase(std::remove(log.names.begin(), log.names.end(), std::string("handleFindClientServices")),
                            log.names.end());
        }
        EXPECT_EQ(c.passedOn ? std::vector<int32_t>{type} : std::vector<int32_t>(), seen);
        EXPECT_EQ(c.handler ? std::vector<std::string>{c.handler} : std::vector<std::string>(), log.names);
    }
    // The zone row's handler did its work: the joined zone is held.
    EXPECT_TRUE(r.ci->inZone("1"));
}

TEST(ZVCiPumpTest, ConsumedRecordsLeaveNothingToPeek)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    r.ci->addCoreMessage(ZVCoreMsg_createReloginEvent());
    r.ci->addCoreMessage(ZVCoreMsg_createHttpResult(nullptr, 5, ZV_OK));
    // (Not the jabber login: the discovery it starts answers with a record of
    // its own whenever it ends; the dispatch table shows it is consumed.)
    ZVCoreMsg* m = reinterpret_cast<ZVCoreMsg*>(1);
    EXPECT_EQ(ZV_MSG_NOMSG, r.ci->peekCoreMessage(&m));
    EXPECT_EQ(nullptr, m);
    EXPECT_TRUE(r.ci->getEventQueue()->empty());
}

TEST(ZVCiPumpTest, AnUpgradeOfferWaitsForTheSession)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    HandlerLog log;
    r.ci->pump().setObserver(log.observer());
    r.ci->addCoreMessage(ZVCoreMsg_createUpgradeArrivedEvent("http://u", "s", "MB 9", "t", "m", 10, false));
    EXPECT_EQ(ZV_MSG_NOMSG, r.ci->peekCoreMessage(nullptr));
    EXPECT_EQ(1u, r.ci->pump().heldCount());
    EXPECT_EQ(0u, log.count("upgradeArrived"));
    // A failed session start releases nothing.
    r.ci->addCoreMessage(ZVCoreMsg_createSessionStart(nullptr, ZV_FAILURE, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, false, {}));
    EXPECT_EQ(std::vector<int32_t>{ZV_MSG_LOGIN_RESULT}, r.drainTypes());
    EXPECT_EQ(1u, r.ci->pump().heldCount());
    r.ci->addCoreMessage(ZVCoreMsg_createSessionStart(nullptr, ZV_OK, "sid", nullptr, nullptr, "1", nullptr, true, {}));
    EXPECT_EQ((std::vector<int32_t>{ZV_MSG_LOGIN_RESULT, ZV_XMPP_USERPROFILE}), r.drainTypes());
    EXPECT_TRUE(r.ci->isLoggedIn());
    EXPECT_EQ(0u, r.ci->pump().heldCount());
    EXPECT_EQ(1u, log.count("upgradeArrived"));
    // Once logged in, an offer goes straight to the upgrader.
    r.ci->addCoreMessage(ZVCoreMsg_createUpgradeArrivedEvent("http://u", "s", "MB 9", "t", "m", 10, false));
    EXPECT_TRUE(r.drainTypes().empty());
    EXPECT_EQ(2u, log.count("upgradeArrived"));
}

TEST(ZVCiPumpTest, APrivateTransfersEventsStayInTheFacade)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    boost::shared_ptr<ZVTorrentStatus> hidden(new ZVTorrentStatus(*r.ci));
    hidden->setPrivate(true);
    r.ci->addTorrent(hidden);
    const uint32_t priv = hidden->getTorrentNo();
    boost::shared_ptr<ZVTorrentStatus> shown(new ZVTorrentStatus(*r.ci));
    r.ci->addTorrent(shown);
    const uint32_t pub = shown->getTorrentNo();
    HandlerLog log;
    r.ci->pump().setObserver(log.observer());
    r.ci->addCoreMessage(ZVCoreMsg_createPkgPct(40, priv));
    r.ci->addCoreMessage(ZVCoreMsg_createDownloadPct(40, priv));
    r.ci->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, priv, "x"));
    r.ci->addCoreMessage(ZVCoreMsg_createPkgPct(40, pub));
    EXPECT_EQ((std::vector<int32_t>{ZV_MSG_PACKAGING_PERCENT}), r.drainTypes());
    EXPECT_EQ(2u, log.count("handleMsgPackagingPercent"));
    EXPECT_EQ(1u, log.count("handleMsgDownloadPercent"));
}

TEST(ZVCiPumpTest, AnAddressChangeStartsOneConnectivityTestAndEveryUpdateGoesOn)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    HandlerLog log;
    r.ci->pump().setObserver(log.observer());
    for (uint32_t a : {0x0a000001u, 0x0a000001u, 0x0a000002u})
        r.ci->addCoreMessage(ZVCoreMsg_createIpUpdate(a));
    EXPECT_EQ((std::vector<int32_t>{ZV_XMPP_IPUPDATE, ZV_XMPP_IPUPDATE, ZV_XMPP_IPUPDATE}), r.drainTypes());
    EXPECT_EQ(2u, log.count("runConnectivityTest"));
}

TEST(ZVCiPumpTest, TimedGetOnAnEmptyQueueTimesOut)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    ZVCoreMsg* m = reinterpret_cast<ZVCoreMsg*>(1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ZV_ERR_TIMEOUT, r.ci->getCoreMessageTimeout(&m, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(nullptr, m);
}

// Runs once on the pump's thread: posts three records, and tries the pump
// from inside it.
class PostingMessage : public ZVCoreMessage {
public:
    PostingMessage(ZVCi& ci, int& runs, ZVResult& nested) : m_ci(ci), m_runs(runs), m_nested(nested) {}
    void operator()() override
    {
        ++m_runs;
        for (uint32_t i = 1; i <= 3; ++i)
            m_ci.addCoreMessage(ZVCoreMsg_createDownloadPct(i, 1));
        ZVCoreMsg* m = nullptr;
        m_nested = m_ci.getCoreMessageTimeout(&m, 10);
    }

private:
    ZVCi& m_ci;
    int& m_runs;
    ZVResult& m_nested;
};

TEST(ZVCiPumpTest, AnExecutableRecordRunsOnceItsRecordsFollowInOrderAndItCannotPump)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    int runs = 0;
    ZVResult nested = ZV_OK;
    r.ci->addCoreMessage(new PostingMessage(*r.ci, runs, nested));
    std::vector<intptr_t> values;
    ZVCoreMsg* m = nullptr;
    while (r.ci->getCoreMessageTimeout(&m, 0) == ZV_MSG_DOWNLOAD_PERCENT) {
        values.push_back(m->param);
        ZVCoreMsg_destroy(m);
    }
    EXPECT_EQ(1, runs);
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), values);
    EXPECT_EQ(ZV_ERR_WOULD_BLOCK, nested);

    // From a facade handler too; the pump works again afterwards.
    std::vector<ZVResult> fromHandler;
    r.ci->pump().setObserver([&](const char*, const ZVCoreMsg*) {
        fromHandler.push_back(r.ci->peekCoreMessage(nullptr));
        ZVCoreMsg* x = nullptr;
        fromHandler.push_back(r.ci->getCoreMessage(&x));
    });
    r.ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
    EXPECT_EQ((std::vector<int32_t>{ZV_MSG_TICK}), r.drainTypes());
    EXPECT_EQ((std::vector<ZVResult>{ZV_ERR_WOULD_BLOCK, ZV_ERR_WOULD_BLOCK}), fromHandler);
    r.ci->pump().setObserver(ZVCiPump::HandlerObserver());
    r.ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
    EXPECT_EQ((std::vector<int32_t>{ZV_MSG_TICK}), r.drainTypes());
}

TEST(ZVCiPumpTest, AnHttpResultIsMatchedByTheRequestsSerialNotItsAddress)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    int slot = 0; // the address both requests had
    int mailCookie = 0;
    r.ci->requests().addMailRequest(2, &mailCookie);
    // The result of the destroyed request 1, still queued when request 2
    // took over its address: nobody's.
    r.ci->addCoreMessage(ZVCoreMsg_createHttpResult(&slot, 1, ZV_ERR_IO_ERROR));
    EXPECT_TRUE(r.drainTypes().empty());
    EXPECT_EQ(1u, r.ci->requests().outstandingCount());
    r.ci->addCoreMessage(ZVCoreMsg_createHttpResult(&slot, 2, ZV_OK));
    ZVCoreMsg* m = nullptr;
    ASSERT_EQ(ZV_XMPP_MAILRESULT, r.ci->getCoreMessageTimeout(&m, 0));
    EXPECT_EQ(&mailCookie, m->cookie);
    EXPECT_EQ(ZV_OK, m->value);
    ZVCoreMsg_destroy(m);
    EXPECT_EQ(0u, r.ci->requests().outstandingCount());
}

// The sanitizer trees' leak check is the verdict here: each record below
// would otherwise be lost.
TEST(ZVCiPumpTest, RecordsThatReachNoHandlerAreStillFreed)
{
    ZVCi* stopped = zvtest::makeTestCi();
    stopped->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, 1, "refused before initialize"));
    stopped->addCoreMessage(ZVCoreMsg_createTick(nullptr));
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, stopped->peekCoreMessage(nullptr));
    ZVCi_destroy(stopped);

    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    // Taken without a place to put it.
    r.ci->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, 1, "taken without out"));
    EXPECT_EQ(ZV_MSG_ERROR, r.ci->getCoreMessageTimeout(nullptr, 0));
    r.ci->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, 1, "taken without out"));
    EXPECT_EQ(ZV_MSG_ERROR, r.ci->getCoreMessage(nullptr));
    EXPECT_TRUE(r.ci->getEventQueue()->empty());
    // Left in the queue and the held queue at shutdown and destruction,
    // with the shutdown's own record.
    r.ci->addCoreMessage(ZVCoreMsg_createUpgradeArrivedEvent("http://u", "s", "b", "t", "m", 1, true));
    r.ci->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, 1, "left in the queue"));
    EXPECT_EQ(ZV_MSG_ERROR, r.ci->peekCoreMessage(nullptr));
    EXPECT_EQ(1u, r.ci->pump().heldCount());
    r.ci->shutdown();
    EXPECT_FALSE(r.ci->isRunning());
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, r.ci->getCoreMessageTimeout(nullptr, 0));
    // Refused after the shutdown.
    r.ci->addCoreMessage(ZVCoreMsg_createTransferError(ZV_FAILURE, 1, "refused after shutdown"));
    int runs = 0;
    ZVResult nested = ZV_OK;
    r.ci->addCoreMessage(new PostingMessage(*r.ci, runs, nested));
    EXPECT_EQ(0, runs);
}

// Eight producers post while the main thread pumps: each producer's records
// arrive in its order, every one exactly once.
TEST(ZVCiPumpConcurrencyTest, EightProducersAndOnePump)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    const int producers = 8;
    const uint32_t each = 50000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&r, p] {
            for (uint32_t i = 0; i < each; ++i)
                r.ci->addCoreMessage(ZVCoreMsg_createTorrentStatus(reinterpret_cast<void*>(uintptr_t(i)),
                                                                   1000 + p, ZV_STATUS_STREAM_STARTED));
        });
    }
    std::vector<uint32_t> next(producers, 0);
    uint64_t total = 0;
    bool inOrder = true;
    while (total < uint64_t(each) * producers) {
        ZVCoreMsg* m = nullptr;
        if (r.ci->getCoreMessageTimeout(&m, 1000) != ZV_MSG_TORRENTSTATUS || m == nullptr) {
            ZVCoreMsg_destroy(m); // an engine event of its own, if any
            continue;
        }
        const int p = static_cast<int>(m->torrent) - 1000;
        const uint32_t seq = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m->cookie));
        if (p < 0 || p >= producers || seq != next[p])
            inOrder = false;
        else
            ++next[p];
        ++total;
        ZVCoreMsg_destroy(m);
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(uint64_t(each) * producers, total);
    EXPECT_TRUE(r.ci->getEventQueue()->empty());
    for (int p = 0; p < producers; ++p)
        EXPECT_EQ(each, next[p]);
}

// Peer rates and whether a transfer is streamed are the engine thread's to
// read: each tick asks for them without waiting, the answer may come later
// from another thread, and from then on the facade answers from it. Until
// the first answer, and for a transfer the answer left out, there are none:
// the main thread never waits on the engine's for them.
TEST(ZVCiPumpTest, ATicksFiguresAnswerPeerRatesAndStreamingWithoutAskingTheEngine)
{
    struct Engine : ZVCiRecordingEngine {
        std::atomic<int> asked{0};
        std::vector<unsigned int> ids;
        FiguresAnswer answer;
        ZVPeerRates getPeerRates(unsigned int) override
        {
            ++asked;
            ZVPeerRates r;
            r.add(1, 1);
            return r;
        }
        bool getBeingStreamed(unsigned int) override
        {
            ++asked;
            return false;
        }
        void readFigures(const std::vector<unsigned int>& read, const FiguresAnswer& a) override
        {
            ids = read;
            answer = a;
        }
    } engine;
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    r.ci->setEngineForTest(&engine);
    boost::shared_ptr<ZVTorrentStatus> a(new ZVTorrentStatus(*r.ci)), b(new ZVTorrentStatus(*r.ci));
    a->m_coreId = 7;
    b->m_coreId = 8;
    for (const auto& ts : {a, b}) {
        r.ci->addTorrent(ts);
        r.ci->addTorrentByCoreId(ts.get());
    }

    EXPECT_TRUE(r.ci->getPeerRates(a->getTorrentNo()).empty());
    EXPECT_FALSE(r.ci->isBeingStreamed(7));

    r.ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
    r.drainTypes();
    std::vector<unsigned int> ids = engine.ids;
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ((std::vector<unsigned int>{7, 8}), ids);
    std::thread core([&] {
        ZVTransferFigures f;
        f.id = 7;
        f.peerRates.add(300, 4000);
        f.peerRates.add(20, 10);
        f.beingStreamed = true;
        engine.answer(ZVTransferFiguresList{f});
    });
    core.join();

    const ZVPeerRates rates = r.ci->getPeerRates(a->getTorrentNo());
    ASSERT_EQ(2u, rates.size());
    EXPECT_EQ(300u, rates.begin()->downRate);
    EXPECT_EQ(4000u, rates.begin()->bytesReceived);
    EXPECT_TRUE(r.ci->isBeingStreamed(7));
    // Left out of the answer (gone from the engine meanwhile): none.
    EXPECT_FALSE(r.ci->isBeingStreamed(8));
    EXPECT_TRUE(r.ci->getPeerRates(b->getTorrentNo()).empty());
    // Out of the engine, the figures go with it.
    r.ci->removeTorrentByCoreId(a.get());
    a->m_coreId = 0;
    EXPECT_FALSE(r.ci->isBeingStreamed(7));
    EXPECT_TRUE(r.ci->getPeerRates(a->getTorrentNo()).empty());
    EXPECT_EQ(0, engine.asked.load());

    for (const auto& ts : {a, b})
        r.ci->removeTorrent(ts.get());
    r.ci->removeTorrentByCoreId(b.get());
    r.ci->setEngineForTest(nullptr);
}

} // namespace ZV_UNIT_ID
