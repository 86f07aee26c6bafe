// Engines and transfers made and torn down many times over, under the
// sanitizers: nothing leaks, nothing races, no thread is left.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVNetCore.h"
#include "ZVTorrent.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

TEST(ZVCoreCycleConcurrencyTest, TwoHundredEnginesComeAndGo)
{
    zvtest::ScratchDir dir;
    const uint16_t port = zvtest::freePort(100);
    // Counted after the first cycle: a sanitizer's runtime starts a thread of
    // its own on first use.
    unsigned int before = 0;
    for (int i = 0; i < 200; ++i) {
        if (i == 1)
            before = zvtest::threadCount();
        std::unique_ptr<ZVCore> core(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr,
                                                    (dir / "data").wstring(), port, 0, false, std::vector<char>(),
                                                    zvtest::loopbackOptions()));
        ASSERT_NE(nullptr, core.get()) << "cycle " << i;
    }
    EXPECT_LE(zvtest::threadsDownTo(before), before);
}

// A thousand transfers created, started and destroyed at once, so that a
// start still queued on the core thread meets its transfer's end.
TEST(ZVCoreCycleConcurrencyTest, AThousandTransfersComeAndGo)
{
    zvtest::ScratchDir dir;
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {40000, 3000}, 5);
    ASSERT_FALSE(p.packageFile.empty());
    fs::create_directories(dir / "dest");
    const unsigned int before = zvtest::threadCount();
    zvtest::RecordingCoreListener* listener = new zvtest::RecordingCoreListener();
    std::unique_ptr<ZVCore> core(ZVCore::create(listener, nullptr, (dir / "data").wstring(), zvtest::freePort(100),
                                                0, false, std::vector<char>(), zvtest::loopbackOptions()));
    ASSERT_NE(nullptr, core.get());
    ZVDestroyFlags all;
    all.deleteFiles = true;
    all.deleteFastResume = true;
    unsigned int last = 0;
    for (int i = 0; i < 1000; ++i) {
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = p.packageFile;
        args.destDir = dir / "dest";
        args.logLevel = 1;
        ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
        ASSERT_EQ(last + 1, id);
        last = id;
        core->startTorrent(id, false, (i % 2) == 0);
        if (i % 3 == 0)
            core->getUploadRate(id);
        ZVBuf log;
        core->destroyTorrentAndDelete(id, nullptr, nullptr, &log, all);
    }
    EXPECT_FALSE(fs::exists(dir / "dest" / "Pkg"));
    core.reset();
    EXPECT_LE(zvtest::threadsDownTo(before), before);
}

// An engine on loopback running one started transfer of a small package.
struct OneStartedTransfer {
    bool start()
    {
        const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {60000}, 8);
        fs::create_directories(dir / "dest");
        listener = new zvtest::RecordingCoreListener();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), zvtest::freePort(100), 0, false,
                                  std::vector<char>(), zvtest::loopbackOptions()));
        if (!core)
            return false;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = p.packageFile;
        args.destDir = dir / "dest";
        if (core->createTorrent(args, &id) != ZV_OK)
            return false;
        core->startTorrent(id, false, false);
        return listener->waitFor("started", id);
    }

    zvtest::ScratchDir dir;
    zvtest::RecordingCoreListener* listener = nullptr;   // the engine owns it
    std::unique_ptr<ZVCore> core;
    unsigned int id = 0;
};

// The client thread's direct getters while the core thread keeps changing
// what they read: counts, rates, the source URL, the upload series.
TEST(ZVCoreCycleConcurrencyTest, DirectGettersReadWhileTheCoreThreadChangesTheTransfer)
{
    OneStartedTransfer one;
    ASSERT_TRUE(one.start());
    ZVCore* const core = one.core.get();
    const unsigned int id = one.id;
    ZVTorrent* t = core->lookupTorrent(id);
    ZVNetCore& coreThread = core->getCoreThread()->getNetCore();
    std::atomic<bool> stop(false);
    std::atomic<unsigned int> changes(0);
    std::function<void()> churn = [&] {
        if (stop)
            return;
        const unsigned int n = ++changes;
        t->setTrackerCounts(static_cast<int>(n), static_cast<int>(n % 7), static_cast<int>(n % 5), 3);
        t->setTargetRates(n, n + 1);
        t->updateUpRate(n % 4096);
        t->setSourceUrl(n % 2 ? "http://127.0.0.1:1/a" : std::string());
        t->setSequentialDownload(n % 3 == 0);
        coreThread.sched(churn, 0u, &stop);
    };
    coreThread.sched(churn, 0u, &stop);
    uint64_t sink = 0;
    for (int i = 0; i < 20000 || changes < 100; ++i) {
        sink += core->getNumDownloads(id) + core->getUploadRate(id) + core->getBitRate(id) +
                core->getTimeRemaining(id) + core->getPctAvailableOnPeers(id) + core->getUnverifiedBytecount(id) +
                core->getNumSeeds(id) + core->getRawStats(id).getVal(ZVPeerType::tcpOpen);
        if (i % 1000 == 0) {
            sink += core->getPeerRates(id).size() + (core->getBeingStreamed(id) ? 1 : 0);
            core->setSequentialDownload(id, i % 2000 == 0);
            core->setTargetRates(id, i, i);
        }
    }
    stop = true;
    coreThread.unschedule(&stop, false);
    EXPECT_GT(changes.load(), 0u);
    EXPECT_NE(0u, sink);
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
}

// The figures only the core thread may read come back from it without the
// caller waiting: one entry for each transfer of the ids that exists, handed
// over on the core thread.
TEST(ZVCoreCycleConcurrencyTest, TransferFiguresAreReadOnTheCoreThreadAndAnsweredFromThere)
{
    OneStartedTransfer one;
    ASSERT_TRUE(one.start());
    ZVCore* const core = one.core.get();
    const unsigned int id = one.id;

    std::mutex mutex;
    std::condition_variable answered;
    bool got = false;
    ZVTransferFiguresList figures;
    std::thread::id answerThread;
    bool onCoreThread = false;
    core->readTransferFigures({id, id + 1000}, [&](const ZVTransferFiguresList& read) {
        std::lock_guard<std::mutex> lock(mutex);
        figures = read;
        answerThread = std::this_thread::get_id();
        onCoreThread = core->getCoreThread()->getNetCore().isCurrentThread();
        got = true;
        answered.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return got; }));
    }
    ASSERT_EQ(1u, figures.size());
    EXPECT_EQ(id, figures[0].id);
    EXPECT_FALSE(figures[0].beingStreamed);
    EXPECT_EQ(0u, figures[0].peerRates.size());
    EXPECT_NE(std::this_thread::get_id(), answerThread);
    EXPECT_TRUE(onCoreThread);
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
}

// The peer log is read on the core thread, which owns the transfer's logger,
// without the caller waiting; an id the engine does not know is answered
// null, and a destroy asked after the read finds the read done.
TEST(ZVCoreCycleConcurrencyTest, APeerLogIsReadOnTheCoreThreadAndAnsweredFromThere)
{
    OneStartedTransfer one;
    ASSERT_TRUE(one.start());
    ZVCore* const core = one.core.get();
    const unsigned int id = one.id;

    struct Answer {
        bool got = false;
        bool known = false;
        bool onCoreThread = false;
        std::string log;
    };
    std::mutex mutex;
    std::condition_variable answered;
    Answer known, unknown;
    auto reader = [&](Answer& into) {
        return [&] (const ZVBuf* log) {
            std::lock_guard<std::mutex> lock(mutex);
            into.known = log != nullptr;
            if (log != nullptr)
                into.log.assign(log->data, log->length);
            into.onCoreThread = core->getCoreThread()->getNetCore().isCurrentThread();
            into.got = true;
            answered.notify_all();
        };
    };
    core->readTorrentLogInfo(id, reader(known));
    core->readTorrentLogInfo(id + 1000, reader(unknown));
    ZVBuf direct;
    core->getTorrentLogInfo(id, &direct);
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return known.got && unknown.got; }));
    }
    EXPECT_TRUE(known.known);
    EXPECT_TRUE(known.onCoreThread);
    EXPECT_EQ(std::string(direct.data, direct.length), known.log);
    EXPECT_FALSE(unknown.known);
}

}  // namespace ZV_UNIT_ID
