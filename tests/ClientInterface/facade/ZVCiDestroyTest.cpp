// Taking transfers out of the engine without the main thread waiting on it:
// what a record learns at once, what it takes when the engine's answer
// comes (counters, peer log, the files it may then delete, the state save
// that waited for it), the order of a cancel's notice, and the stop with
// destroys still on their way.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiDestroys.h"
#include "ZVCiRecordingEngine.h"
#include "ZVCiReports.h"
#include "ZVCiStateStore.h"
#include "ZVCiTestSupport.h"
#include "ZVCiTransfers.h"
#include "ZVCoreTestSupport.h"
#include "ZVPeerType.h"
#include "ZVTorrentStatus.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

// A recorder whose destroys and peer log reads answer only when the test
// lets them, in the order they were asked for, from a thread of their own
// as the engine's thread would.
struct HeldEngine : ZVCiRecordingEngine {
    void postDestroy(unsigned int id, bool deleteFastResume, bool deleteFiles, const DestroyAnswer& answer) override
    {
        calls.push_back("destroy " + std::to_string(id) + (deleteFastResume ? " fastresume" : "") +
                        (deleteFiles ? " files" : ""));
        held.push_back([answer](const std::string& log, uint64_t raw, uint64_t valid) {
            ZVDestroyedTransfer d;
            d.known = true;
            d.raw[ZVPeerType::tcpOpen] = raw;
            d.valid[ZVPeerType::tcpOpen] = valid;
            d.log.assign(log.data(), static_cast<uint32_t>(log.size()));
            answer(d);
        });
    }
    void readLogInfo(unsigned int id, const LogAnswer& answer) override
    {
        calls.push_back("read " + std::to_string(id));
        held.push_back([answer](const std::string& log, uint64_t, uint64_t) {
            ZVBuf b;
            b.assign(log.data(), static_cast<uint32_t>(log.size()));
            answer(&b);
        });
    }
    // The next held answer, given on another thread.
    void answerNext(const std::string& log, uint64_t raw = 0, uint64_t valid = 0)
    {
        ASSERT_FALSE(held.empty());
        const Held h = held.front();
        held.pop_front();
        std::thread([&] { h(log, raw, valid); }).join();
    }
    typedef std::function<void(const std::string&, uint64_t, uint64_t)> Held;
    std::deque<Held> held;
};

std::string text(const ZVBuf& b) { return std::string(b.data, b.length); }

// Pumps the facade's queue (its executable entries run there) until pred.
template <class Pred>
bool pumpUntil(zvtest::RunningCi& r, Pred pred)
{
    return zvtest::waitUntil(
        [&] {
            r.drainTypes();
            return pred();
        },
        10000);
}

boost::shared_ptr<ZVTorrentStatus> receivedRecord(zvtest::RunningCi& r, const zvtest::MadePackage& p,
                                                  const fs::path& dest)
{
    boost::shared_ptr<ZVTorrentStatus> ts =
        ZVTorrentStatus::createFromFile(*r.ci, p.packageFile.wstring(), dest.wstring(), true, false);
    r.ci->addTorrent(ts);
    return ts;
}

// The record lets go of its transfer at once, but its counters, peer log
// and the state file take what the transfer ended with only once the
// engine answered: a save asked for meanwhile waits for it, and a creation
// of the record made meanwhile continues the log the destroy ends with.
TEST(ZVCiDestroyTest, ARecordTakesItsCountersAndLogWhenItsDestroyAnswersAndASaveWaitsForThem)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    HeldEngine engine;
    r.ci->setEngineForTest(&engine);
    const zvtest::MadePackage p = zvtest::makePackageOf(r.dir / "src", L"Album", {{L"one.jpg", "jpeg one"}});
    ASSERT_FALSE(p.packageFile.empty());
    boost::shared_ptr<ZVTorrentStatus> ts = receivedRecord(r, p, r.dir / "recv");
    ts->m_logInfo.assign("before;", 7);
    ZVPeerTypeMap earlier;
    earlier[ZVPeerType::tcpOpen] = 5;
    ts->addRawBytes(earlier);
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(ts.get(), false, false, false));
    const uint32_t first = ts->getCoreId();
    ASSERT_NE(0u, first);
    EXPECT_EQ(nullptr, engine.created.back().savedLogOnCore);

    r.ci->cancelInCore(ts.get());
    EXPECT_EQ(0u, ts->getCoreId());
    EXPECT_EQ(nullptr, r.ci->getTorrentByCoreId(first));
    EXPECT_EQ(5u, ts->m_rawBytes.getVal(ZVPeerType::tcpOpen));
    EXPECT_EQ(1u, r.ci->transfers().destroys().outstanding());
    const uint64_t writes = r.ci->stateStore().writes();
    EXPECT_EQ(ZV_OK, r.ci->saveState());
    EXPECT_EQ(writes, r.ci->stateStore().writes()) << "written before the counters were final";

    // Made again before the answer came: it is told where the log will be.
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(ts.get(), false, false, false));
    const std::shared_ptr<ZVBuf> handedOn = engine.created.back().savedLogOnCore;
    ASSERT_NE(nullptr, handedOn);

    engine.answerNext("before;ran", 7654321, 7654000);
    ASSERT_TRUE(pumpUntil(r, [&] { return r.ci->transfers().destroys().outstanding() == 0; }));
    EXPECT_EQ(5u + 7654321u, ts->m_rawBytes.getVal(ZVPeerType::tcpOpen));
    EXPECT_EQ(7654000u, ts->m_validBytes.getVal(ZVPeerType::tcpOpen));
    EXPECT_EQ("before;ran", text(ts->m_logInfo));
    EXPECT_EQ("before;ran", text(*handedOn));
    EXPECT_NE(0u, ts->getCoreId()) << "the new run stays bound";
    ASSERT_EQ(writes + 1, r.ci->stateStore().writes());
    const std::string saved = zvtest::readWholeFile((r.dir / "data" / "zelvo.save").string());
    EXPECT_NE(std::string::npos, saved.find("<count>7654326</count>")) << saved;
    r.ci->setEngineForTest(nullptr);
}

// A cancel with its files: the notice's peer log is asked for before the
// destroy and comes back first; the record takes the destroy's later log,
// and the files go only once the engine has closed them.
TEST(ZVCiDestroyTest, ACancelsNoticeTakesItsLogFirstAndTheFilesGoOnlyOnceTheEngineLetGo)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    HeldEngine engine;
    r.ci->setEngineForTest(&engine);
    const zvtest::MadePackage p =
        zvtest::makePackageOf(r.dir / "src", L"Album", {{L"one.jpg", "jpeg one"}, {L"two.jpg", "jpeg two"}});
    ASSERT_FALSE(p.packageFile.empty());
    const fs::path dest = r.dir / "recv";
    boost::shared_ptr<ZVTorrentStatus> ts = receivedRecord(r, p, dest);
    fs::create_directories(dest / "Album");
    zvtest::writeFile(dest / "Album" / "one.jpg", "jpeg one");
    zvtest::writeFile(dest / "Album" / "two.jpg.downloading", "jpeg");
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(ts.get(), false, false, false));
    const uint32_t coreId = ts->getCoreId();
    ts->m_state = ZVTorrentStatus::StateTransferring;
    ts->m_gotToken = true;
    engine.calls.clear();

    EXPECT_EQ(ZV_OK, r.ci->cancelTransfer(ts->getTorrentNo(), true, 0, "active", 50));
    const std::string id = std::to_string(coreId);
    EXPECT_EQ((std::vector<std::string>{"read " + id, "destroy " + id + " fastresume files"}), engine.calls);
    EXPECT_EQ(nullptr, r.ci->findTorrent(ts->getTorrentNo()));
    EXPECT_EQ(1u, r.ci->transfers().reports().waiting());
    EXPECT_EQ(1u, r.ci->transfers().destroys().outstanding());
    EXPECT_TRUE(fs::exists(dest / "Album" / "one.jpg")) << "deleted while the engine may still write it";

    engine.answerNext("read log");
    ASSERT_TRUE(pumpUntil(r, [&] { return r.ci->transfers().reports().waiting() == 0; }));
    EXPECT_EQ(1u, r.ci->transfers().destroys().outstanding());
    EXPECT_TRUE(fs::exists(dest / "Album" / "one.jpg"));
    engine.answerNext("read log;final");
    ASSERT_TRUE(pumpUntil(r, [&] { return r.ci->transfers().destroys().outstanding() == 0; }));
    EXPECT_EQ("read log;final", text(ts->m_logInfo));
    EXPECT_FALSE(fs::exists(dest / "Album"));
    EXPECT_TRUE(fs::exists(dest));
    r.ci->setEngineForTest(nullptr);
}

// The stop with destroys still on their way over the real engine: it waits
// for them (the process ends anyway), so each record has its transfer's
// last peer log and the engine goes with nothing left in it.
TEST(ZVCiDestroyTest, AShutdownWithDestroysStillOnTheirWayTakesEveryAnswer)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    std::vector<boost::shared_ptr<ZVTorrentStatus> > records;
    for (int i = 0; i < 4; ++i) {
        const std::wstring name = L"Pkg" + std::to_wstring(i);
        const zvtest::MadePackage p =
            zvtest::makePackageOf(r.dir / "src" / name, name, {{L"a.bin", std::string(20000 + i, 'x')}});
        ASSERT_FALSE(p.packageFile.empty());
        boost::shared_ptr<ZVTorrentStatus> ts = receivedRecord(r, p, r.dir / "recv");
        ts->m_logLevel = 1;
        ts->m_logInfo.assign("earlier run;", 12);
        ASSERT_EQ(ZV_OK, r.ci->createTorrent(ts.get(), false, false, false));
        // The engine took its copy: what comes back is the transfer's.
        ts->m_logInfo.assign("", 0);
        records.push_back(ts);
    }
    for (const boost::shared_ptr<ZVTorrentStatus>& ts : records)
        r.ci->cancelInCore(ts.get());
    r.ci->shutdown();
    EXPECT_EQ(0u, r.ci->transfers().destroys().outstanding());
    for (const boost::shared_ptr<ZVTorrentStatus>& ts : records) {
        EXPECT_EQ(0u, ts->getCoreId());
        EXPECT_EQ("earlier run;", text(ts->m_logInfo).substr(0, 12)) << ts->getTorrentNo();
    }
}

} // namespace ZV_UNIT_ID
