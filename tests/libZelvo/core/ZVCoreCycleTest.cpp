// Engines and transfers made and torn down many times over, under the
// sanitizers: nothing leaks, nothing races, no thread is left.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVNetCore.h"
#include "ZVPeerType.h"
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

// Whether the local server got its port is known once the engine is made,
// and asking for it waits on nothing: a port another program holds is told
// as down, a free one as up, from a thread that is not the core thread while
// the core thread is held.
TEST(ZVCoreCycleConcurrencyTest, TheLocalServersStateIsKnownWithoutWaitingOnTheCoreThread)
{
    zvtest::ScratchDir dir;
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(held, 1));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len));
    const uint16_t taken = ntohs(a.sin_port);
    for (const bool free : {false, true}) {
        const uint16_t local = free ? zvtest::freePort(100) : taken;
        // Made before the engine: they outlive its core thread, which the
        // engine's end joins.
        std::mutex m;
        std::condition_variable cv;
        bool holding = false, release = false;
        std::unique_ptr<ZVCore> core(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr,
                                                    (dir / "data").wstring(), zvtest::freePort(100), local, false,
                                                    std::vector<char>(), zvtest::loopbackOptions()));
        ASSERT_NE(nullptr, core.get());
        // The core thread is held: an answer that waited on it would never
        // come before the release.
        core->getCoreThread()->getNetCore().sched(
            [&] {
                std::unique_lock<std::mutex> lock(m);
                holding = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            },
            0u, core->getCoreThread());
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return holding; });
        }
        EXPECT_EQ(free, core->isLocalServerUp()) << "port " << local;
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
    }
    ::close(held);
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

// Holds the core thread inside one op until released, so that whatever the
// client posts meanwhile queues behind it and cannot have run yet.
class CoreThreadHold {
public:
    explicit CoreThreadHold(ZVNetCore& net) : m_net(net)
    {
        m_net.sched(
            [this] {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_held = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_released; });
            },
            0u, this);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_held; });
    }
    ~CoreThreadHold()
    {
        release();
        m_net.unschedule(this, false);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    ZVNetCore& m_net;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

// An engine on loopback with one small package to make transfers of.
struct PostedCreations {
    bool start()
    {
        package = zvtest::makePackage(dir / "src", L"Pkg", {60000}, 8);
        fs::create_directories(dir / "dest");
        listener = new zvtest::RecordingCoreListener();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), zvtest::freePort(100), 0, false,
                                  std::vector<char>(), zvtest::loopbackOptions()));
        return core && !package.packageFile.empty();
    }
    ZVMetaInfoTorrentArgs args() const
    {
        ZVMetaInfoTorrentArgs a;
        a.packageFile = package.packageFile;
        a.destDir = dir / "dest";
        a.logLevel = 1;
        return a;
    }
    ZVNetCore& coreThread() { return core->getCoreThread()->getNetCore(); }

    zvtest::ScratchDir dir;
    zvtest::MadePackage package;
    zvtest::RecordingCoreListener* listener = nullptr;   // the engine owns it
    std::unique_ptr<ZVCore> core;
};

// A posted creation names its transfer at once. The calls made for it
// before the core thread made it (held here, so it cannot have) follow it
// there in their order instead of being dropped, and the saved peer log it
// was given is the one of the moment of the call, not what the caller's
// buffer holds by the time the creation runs.
TEST(ZVCoreCycleConcurrencyTest, CallsMadeBeforeAPostedCreationRanFollowItToTheCoreThread)
{
    PostedCreations e;
    ASSERT_TRUE(e.start());
    ZVCore* const core = e.core.get();
    unsigned int id = 0;
    {
        CoreThreadHold hold(e.coreThread());
        ZVBuf saved;
        saved.assign("earlier run;", 12);
        ZVMetaInfoTorrentArgs a = e.args();
        a.savedLog = &saved;
        ASSERT_EQ(ZV_OK, core->postCreateTorrent(a, &id));
        ASSERT_NE(0u, id);
        saved.assign("changed", 7);
        bool pending = false;
        EXPECT_EQ(nullptr, core->lookupTorrent(id, &pending));
        EXPECT_TRUE(pending);
        core->setSourceUrl(id, "http://127.0.0.1:1/source");
        core->setSequentialDownload(id, true);
        core->startTorrent(id, false, false);
    }
    ASSERT_TRUE(e.listener->waitFor("started", id));
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    std::string source;
    ASSERT_EQ(ZV_OK, e.coreThread().schedBlock([&] { source = t->getSourceUrl(); }, false));
    EXPECT_EQ("http://127.0.0.1:1/source", source);
    ZVBuf log;
    core->getTorrentLogInfo(id, &log);
    EXPECT_EQ("earlier run;", std::string(log.data, std::min<uint32_t>(log.length, 12)));
    EXPECT_TRUE(e.listener->events("createFailed").empty());
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
    EXPECT_EQ(nullptr, core->lookupTorrent(id));
}

// A creation the core thread refuses (a second transfer of one hash, a
// package that is not named) reaches the listener under the id the caller
// was given, with the reason; the id then names nothing, and the calls made
// for it meanwhile went nowhere. The first transfer of the hash is whole.
TEST(ZVCoreCycleConcurrencyTest, APostedCreationThatFailsIsReportedUnderItsIdWhichThenNamesNothing)
{
    PostedCreations e;
    ASSERT_TRUE(e.start());
    ZVCore* const core = e.core.get();
    unsigned int first = 0, twin = 0, unnamed = 0;
    {
        CoreThreadHold hold(e.coreThread());
        ASSERT_EQ(ZV_OK, core->postCreateTorrent(e.args(), &first));
        core->startTorrent(first, false, false);
        ASSERT_EQ(ZV_OK, core->postCreateTorrent(e.args(), &twin));
        core->startTorrent(twin, false, false);
        core->setSpToken(twin, "token");
        ZVMetaInfoTorrentArgs none = e.args();
        none.packageFile.clear();
        ASSERT_EQ(ZV_OK, core->postCreateTorrent(none, &unnamed));
        EXPECT_EQ(std::set<unsigned int>({first, twin, unnamed}).size(), 3u);
    }
    zvtest::CoreEvent failed;
    ASSERT_TRUE(e.listener->waitFor("createFailed", twin, 20000, &failed));
    EXPECT_EQ(static_cast<uint64_t>(ZV_ERR_DUPLICATE_TORRENT), failed.value);
    ASSERT_TRUE(e.listener->waitFor("createFailed", unnamed, 20000, &failed));
    EXPECT_EQ(static_cast<uint64_t>(ZV_FAILURE), failed.value);
    ASSERT_TRUE(e.listener->waitFor("started", first));
    for (unsigned int gone : {twin, unnamed}) {
        bool pending = true;
        EXPECT_EQ(nullptr, core->lookupTorrent(gone, &pending));
        EXPECT_FALSE(pending);
        EXPECT_EQ(0u, core->getUploadRate(gone));
    }
    EXPECT_EQ(2u, e.listener->events("createFailed").size());
    EXPECT_EQ(1u, e.listener->events("started").size());
    core->destroyTorrent(first, nullptr, nullptr, nullptr);
}

// A destroy and, right after it, a creation of the same package: the
// creation runs after the destroy, so the hash is free again and the new
// transfer is made and started under a new id.
TEST(ZVCoreCycleConcurrencyTest, ADestroyFollowedAtOnceByACreateOfTheSameHashMakesTheNewTransfer)
{
    PostedCreations e;
    ASSERT_TRUE(e.start());
    ZVCore* const core = e.core.get();
    unsigned int old = 0;
    ASSERT_EQ(ZV_OK, core->postCreateTorrent(e.args(), &old));
    core->startTorrent(old, false, false);
    ASSERT_TRUE(e.listener->waitFor("started", old));
    for (int round = 0; round < 20; ++round) {
        ZVPeerTypeMap raw, valid;
        ZVBuf log;
        core->destroyTorrentAndDelete(old, &raw, &valid, &log, ZVDestroyFlags());
        unsigned int again = 0;
        ASSERT_EQ(ZV_OK, core->postCreateTorrent(e.args(), &again));
        EXPECT_GT(again, old);
        core->startTorrent(again, true, false);
        ASSERT_TRUE(e.listener->waitFor("started", again)) << "round " << round;
        EXPECT_EQ(nullptr, core->lookupTorrent(old));
        old = again;
    }
    EXPECT_TRUE(e.listener->events("createFailed").empty());
    core->destroyTorrent(old, nullptr, nullptr, nullptr);
}

// The answers of posted destroys (and peer log reads), as they come on the
// core thread, in their order.
struct PostedAnswers {
    struct Answer {
        std::string what;
        unsigned int id;
        bool known;
        bool onCoreThread;
        std::string log;
        uint64_t raw;
    };
    ZVCore::DestroyAnswer destroyed(ZVCore& core, unsigned int id)
    {
        return [this, &core, id](const ZVDestroyedTransfer& d) {
            add(Answer{"destroyed", id, d.known, onCore(core), std::string(d.log.data, d.log.length),
                       d.raw.getVal(ZVPeerType::tcpOpen)});
        };
    }
    boost::function<void(const ZVBuf*)> read(ZVCore& core, unsigned int id)
    {
        return [this, &core, id](const ZVBuf* log) {
            add(Answer{"read", id, log != nullptr, onCore(core), log ? std::string(log->data, log->length) : "", 0});
        };
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() >= n; });
    }
    std::vector<Answer> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return answers;
    }
    static bool onCore(ZVCore& core)
    {
        return core.getCoreThread() != nullptr && core.getCoreThread()->getNetCore().isCurrentThread();
    }
    void add(const Answer& a)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(a);
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
};

// A destroy posted without waiting hides its id from the caller at once:
// calls for it go nowhere, a second destroy is answered at once as unknown,
// and a creation of the same package right after is made after the destroy.
// What was asked for before it (a peer log read) still reaches the
// transfer, and the answer carries the log it ended with; a creation given
// that buffer continues the log. The core thread is held throughout, so
// nothing posted can have run before the checks.
TEST(ZVCoreCycleConcurrencyTest, APostedDestroyHidesItsIdAtOnceAndAnswersWithWhatTheTransferEndedWith)
{
    PostedCreations e;
    ASSERT_TRUE(e.start());
    ZVCore* const core = e.core.get();
    ZVBuf saved;
    saved.assign("earlier run;", 12);
    ZVMetaInfoTorrentArgs a = e.args();
    a.savedLog = &saved;
    unsigned int old = 0;
    ASSERT_EQ(ZV_OK, core->postCreateTorrent(a, &old));
    core->startTorrent(old, false, false);
    ASSERT_TRUE(e.listener->waitFor("started", old));
    PostedAnswers answers;
    unsigned int again = 0, queued = 0;
    // The log the destroy ends with, for the creation that follows it.
    const std::shared_ptr<ZVBuf> handedOn = std::make_shared<ZVBuf>();
    {
        CoreThreadHold hold(e.coreThread());
        core->readTorrentLogInfo(old, answers.read(*core, old));
        core->postDestroyTorrent(old, ZVDestroyFlags(), [&answers, core, old, handedOn](const ZVDestroyedTransfer& d) {
            *handedOn = d.log;
            answers.destroyed(*core, old)(d);
        });
        bool pending = true;
        EXPECT_EQ(nullptr, core->lookupTorrent(old, &pending));
        EXPECT_FALSE(pending);
        core->startTorrent(old, false, false);
        EXPECT_EQ(0u, core->getUploadRate(old));
        core->postDestroyTorrent(old, ZVDestroyFlags(), answers.destroyed(*core, old));
        {
            const std::vector<PostedAnswers::Answer> now = answers.all();
            ASSERT_EQ(1u, now.size());
            EXPECT_EQ("destroyed", now[0].what);
            EXPECT_FALSE(now[0].known);
            EXPECT_FALSE(now[0].onCoreThread);
        }
        // A transfer of the same package whose creation is still queued:
        // made after the first destroy, destroyed after it was made.
        ASSERT_EQ(ZV_OK, core->postCreateTorrent(e.args(), &queued));
        core->startTorrent(queued, false, false);
        core->postDestroyTorrent(queued, ZVDestroyFlags(), answers.destroyed(*core, queued));
        EXPECT_EQ(nullptr, core->lookupTorrent(queued, &pending));
        EXPECT_FALSE(pending);
        ZVMetaInfoTorrentArgs next = e.args();
        next.savedLogOnCore = handedOn;
        ASSERT_EQ(ZV_OK, core->postCreateTorrent(next, &again));
        core->startTorrent(again, true, false);
    }
    ASSERT_TRUE(answers.waitFor(4));
    ASSERT_TRUE(e.listener->waitFor("started", again));
    const std::vector<PostedAnswers::Answer> got = answers.all();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("read", got[1].what);
    EXPECT_TRUE(got[1].known) << "a read asked for before the destroy reaches the transfer";
    EXPECT_EQ("destroyed", got[2].what);
    EXPECT_EQ(old, got[2].id);
    EXPECT_TRUE(got[2].known);
    EXPECT_TRUE(got[2].onCoreThread);
    EXPECT_EQ("earlier run;", got[2].log.substr(0, 12));
    EXPECT_EQ(got[1].log, got[2].log.substr(0, got[1].log.size()));
    // The queued creation ran and was destroyed; the new one is the hash's.
    EXPECT_EQ(queued, got[3].id);
    EXPECT_TRUE(got[3].known);
    EXPECT_EQ(nullptr, core->lookupTorrent(old));
    EXPECT_EQ(nullptr, core->lookupTorrent(queued));
    // The new transfer continues the log the first one ended with.
    ZVBuf log;
    core->getTorrentLogInfo(again, &log);
    EXPECT_EQ(got[2].log, std::string(log.data, std::min<uint32_t>(log.length, static_cast<uint32_t>(got[2].log.size()))));
    EXPECT_TRUE(e.listener->events("createFailed").empty());
    for (const zvtest::CoreEvent& ev : e.listener->events("started"))
        EXPECT_NE(queued, ev.id) << "a start asked for after the destroy of its id ran";
    core->destroyTorrent(again, nullptr, nullptr, nullptr);
}

// An engine deleted while posted destroys are still queued: those that ran
// answered, the rest are dropped with the stop, which destroys what is left;
// nothing leaks, no thread is left. The client's stop waits first.
TEST(ZVCoreCycleConcurrencyTest, AnEngineDeletedWithPostedDestroysStillQueuedEndsWhole)
{
    std::thread([] {}).join();
    const unsigned int before = zvtest::threadCount();
    {
        PostedCreations e;
        ASSERT_TRUE(e.start());
        PostedAnswers answers;
        std::vector<unsigned int> ids(6);
        for (unsigned int& id : ids)
            ASSERT_EQ(ZV_OK, e.core->postCreateTorrent(e.args(), &id));
        {
            CoreThreadHold hold(e.coreThread());
            for (size_t i = 0; i < ids.size(); ++i)
                if (i % 2 == 0)
                    e.core->postDestroyTorrent(ids[i], ZVDestroyFlags(), answers.destroyed(*e.core, ids[i]));
        }
        e.core->waitForPosted();
        EXPECT_EQ(3u, answers.all().size());
        std::unique_ptr<CoreThreadHold> hold(new CoreThreadHold(e.coreThread()));
        for (size_t i = 0; i < ids.size(); ++i)
            if (i % 2 == 1)
                e.core->postDestroyTorrent(ids[i], ZVDestroyFlags(), answers.destroyed(*e.core, ids[i]));
        // Released and the engine deleted at once: the destroys are still
        // queued, or running.
        hold.reset();
        e.core.reset();
        EXPECT_LE(answers.all().size(), ids.size());
    }
    EXPECT_LE(zvtest::threadsDownTo(before), before);
}

// The engine deleted while creations and calls for them are still queued on
// the core thread: each creation runs or fails there before the stop, and
// the stop takes what was made; no thread is left.
TEST(ZVCoreCycleConcurrencyTest, AnEngineDeletedWithPostedCreationsStillQueuedEndsWhole)
{
    // A sanitizer's runtime starts a thread of its own with the first thread
    // the process makes: that one is made here, before the count.
    std::thread([] {}).join();
    const unsigned int before = zvtest::threadCount();
    {
        PostedCreations e;
        ASSERT_TRUE(e.start());
        {
            CoreThreadHold hold(e.coreThread());
            for (int i = 0; i < 10; ++i) {
                unsigned int id = 0;
                ZVBuf saved;
                saved.assign("log", 3);
                ZVMetaInfoTorrentArgs a = e.args();
                a.savedLog = &saved;
                ASSERT_EQ(ZV_OK, e.core->postCreateTorrent(a, &id));
                // Left unstarted: what this shows is the creations, not
                // the tracker connects a start would queue.
                e.core->setSourceUrl(id, "http://127.0.0.1:1/s");
                e.core->setSequentialDownload(id, i % 2 == 0);
            }
        }
        e.core.reset();
    }
    EXPECT_LE(zvtest::threadsDownTo(before), before);
}

}  // namespace ZV_UNIT_ID
