#include "ZVCoreThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVConnMan.h"
#include "ZVFinalAnnounceHolder.h"
#include "ZVNetCore.h"
#include "ZVTorrent.h"
#include "ZVTrackerConn.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// What ending start-up mode over a held seed found (endStartupOverHeldSeed).
struct HeldInStartup {
    bool held = false;
    bool running = false;
    ZVTorrent::ZVTorrentSeedState state = ZVTorrent::SEED_STATE_UNSET;
};

// An engine whose core thread reads a clock the test moves.
class StartupFixture : public ::testing::Test {
protected:
    StartupFixture() : now(1000000), port(zvtest::freePort(100))
    {
        for (int i = 0; i < 6; ++i)
            packages.push_back(zvtest::makePackage(dir / ("src" + std::to_string(i)), L"P" + std::to_wstring(i),
                                                   {1000u + i}, 40 + i));
        ZVCoreOptions options = zvtest::loopbackOptions();
        options.clock = [this] { return now.load(); };
        core.reset(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(), port, 0,
                                  false, std::vector<char>(), options));
    }
    ~StartupFixture() override { core.reset(); }

    void create(int i)
    {
        fs::create_directories(dir / "dest");
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = packages[i].packageFile;
        args.destDir = dir / "dest";
        ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
    }
    ZVCoreThread& ct() { return *core->getCoreThread(); }
    void advance(uint32_t ms) { now += ms; }
    HeldInStartup endStartupOverHeldSeed(bool decidedRun);

    zvtest::ScratchDir dir;
    std::atomic<uint32_t> now;
    uint16_t port;
    std::vector<zvtest::MadePackage> packages;
    std::unique_ptr<ZVCore> core;
};

typedef StartupFixture ZVCoreThreadConcurrencyTest;

// A final announce whose answer the test brings (or never does).
class QuietConn : public ZVTrackerConn {
public:
    QuietConn() : ZVTrackerConn(boost::shared_ptr<ZVTrackerConnListener>()) {}
    ZVResult sendRequest(const ZVAnnounceRequest&) override { return ZV_OK; }
};

// Puts a final announce in the engine's holder, answered after answerMs
// (never when negative).
void holdFinalAnnounce(ZVCore& engine, int answerMs)
{
    ZVNetCore& net = engine.getCoreThread()->getNetCore();
    net.schedBlock([&net, answerMs] {
        boost::shared_ptr<ZVTrackerConn> conn(new QuietConn());
        ZVFinalAnnounceHolder& holder = net.getFinalAnnounceHolder();
        holder.addConn(conn);
        if (answerMs < 0)
            return;
        const boost::weak_ptr<ZVTrackerConn> weak(conn);
        net.sched([&holder, weak] {
            if (boost::shared_ptr<ZVTrackerConn> c = weak.lock())
                holder.connFinished(*c);
        }, static_cast<unsigned int>(answerMs), &holder);
    }, false);
}

}  // namespace

// Without transfers start-up lasts 25,140 ms from construction.
TEST_F(ZVCoreThreadConcurrencyTest, StartupWithoutTransfersLasts25140Ms)
{
    ASSERT_NE(nullptr, core.get());
    EXPECT_TRUE(ct().inStartup());
    EXPECT_EQ(25140u, ct().getStartupDelay());
    advance(25140);
    create(0);
    EXPECT_FALSE(ct().inStartup()) << "the window had passed: start-up ends at once";
    EXPECT_EQ(1u, ct().getStartupTransfers()) << "the late transfer counted, then ended start-up";
}

// One transfer 3 s in: start-up ends 500 ms later, by the real timer.
TEST_F(ZVCoreThreadConcurrencyTest, OneTransferEndsStartupAfterHalfASecond)
{
    ASSERT_NE(nullptr, core.get());
    advance(3000);
    create(0);
    EXPECT_EQ(500u, ct().getStartupDelay());
    EXPECT_TRUE(ct().inStartup());
    // The timer's own delay is real: wait on the condition.
    for (int i = 0; i < 400 && ct().inStartup(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ct().inStartup());
    // A transfer after start-up changes neither the count nor the timer.
    const unsigned int n = ct().getStartupTransfers();
    create(1);
    EXPECT_EQ(n, ct().getStartupTransfers());
}

// The window grows with the transfers: 200 ms each, at least 500 ms, from
// the first; never past 25,140 ms from construction.
TEST_F(ZVCoreThreadConcurrencyTest, TheWindowGrowsWithTheTransfersAndIsCapped)
{
    ASSERT_NE(nullptr, core.get());
    advance(2000);
    create(0);                  // first at t
    EXPECT_EQ(500u, ct().getStartupDelay());
    advance(30);
    create(1);                  // window max(400, 500) = 500, 30 in
    EXPECT_EQ(470u, ct().getStartupDelay());
    advance(30);
    create(2);                  // window 600, 60 in
    EXPECT_EQ(540u, ct().getStartupDelay());
    advance(40);
    create(3);                  // window 800, 100 in: ends 800 after the first
    EXPECT_EQ(700u, ct().getStartupDelay());
    advance(600);
    create(4);                  // fifth 700 in: window 1000, ends 1000 after the first
    EXPECT_EQ(300u, ct().getStartupDelay());
    EXPECT_TRUE(ct().inStartup());
}

// A complete transfer seeding from `seed`, started while start-up mode
// holds it stopped. In one turn of the core thread (`decidedRun`: first the
// run state the scheduler gives a transfer still checking its data) the
// hold is checked, start-up ends, and whether its connections run is read.
HeldInStartup StartupFixture::endStartupOverHeldSeed(bool decidedRun)
{
    HeldInStartup out;
    const zvtest::MadePackage p = zvtest::makePackage(dir / "two", L"Two", {3000, 2000}, 77);
    EXPECT_FALSE(p.packageFile.empty());
    zvtest::placeFiles(p, dir / "seed");
    zvtest::RecordingCoreListener* listener = static_cast<zvtest::RecordingCoreListener*>(core->getListener());
    advance(3000);
    unsigned int id = 0;
    ZVMetaInfoTorrentArgs args;
    args.packageFile = p.packageFile;
    args.destDir = dir / "seed";
    EXPECT_EQ(ZV_OK, core->createTorrent(args, &id));
    core->startTorrent(id, true, false);
    EXPECT_TRUE(listener->waitFor("started", id, 60000));
    ZVTorrent* torrent = core->lookupTorrent(id);
    if (torrent == nullptr)
        return out;
    EXPECT_EQ(ZV_OK, torrent->getNetCore()->schedBlock(
                         [&] {
                             if (!ct().inStartup())
                                 return;
                             if (decidedRun) {
                                 torrent->setSeedState(ZVTorrent::SEED_STATE_RUN);
                                 torrent->applyRunControls();
                             }
                             out.held = !torrent->getConnMan()->isRunning();
                             ct().clearInStartup();
                             out.running = torrent->getConnMan()->isRunning();
                             out.state = torrent->getSeedState();
                         },
                         true));
    return out;
}

// A seed whose files are checked takes links at once, inside start-up
// mode, and still runs when start-up ends with the scheduler's decision for
// it unchanged, whether the decision was "run" (made while it still checked
// its data) or none yet (no tracker has answered: the tracker here refuses).
TEST_F(ZVCoreThreadConcurrencyTest, ACheckedSeedRunsInStartupAndWhenStartupEndsWithItsStateUnchanged)
{
    ASSERT_NE(nullptr, core.get());
    const HeldInStartup r = endStartupOverHeldSeed(true);
    EXPECT_FALSE(r.held) << "a checked seed waited for start-up mode to end";
    EXPECT_TRUE(r.running) << "start-up ended with the transfer stopped";
    EXPECT_EQ(ZVTorrent::SEED_STATE_RUN, r.state);
}

TEST_F(ZVCoreThreadConcurrencyTest, ACheckedSeedRunsInStartupAndWhenStartupEndsBeforeAnyDecision)
{
    ASSERT_NE(nullptr, core.get());
    const HeldInStartup r = endStartupOverHeldSeed(false);
    EXPECT_FALSE(r.held) << "a checked seed waited for start-up mode to end";
    EXPECT_TRUE(r.running) << "start-up ended with the transfer stopped";
    EXPECT_EQ(ZVTorrent::SEED_STATE_UNSET, r.state) << "no tracker answered";
}

TEST_F(ZVCoreThreadConcurrencyTest, ALateTransferIsCappedAt25140Ms)
{
    ASSERT_NE(nullptr, core.get());
    advance(25000);
    create(0);
    EXPECT_EQ(140u, ct().getStartupDelay());
}

// 1,000 recalculation requests made within one turn of the core thread make
// one pass. A request soon after a pass waits for the spacing's end: the
// next turns run no pass, and then one does; a request once the clock has
// moved past the spacing makes its pass in the next turn. (No transfer: its
// start-up timer could add a pass of its own in between.)
TEST_F(ZVCoreThreadConcurrencyTest, RecalculationRequestsMakeOnePassPerSpacing)
{
    ASSERT_NE(nullptr, core.get());
    ZVNetCore& net = ct().getNetCore();
    uint64_t before = 0, after = 0;
    net.schedBlock([&] {
        before = ct().ossRecalcCount();
        for (int i = 0; i < 1000; ++i)
            ct().schedOssRecalcAll();
    }, false);
    net.schedBlock([&] { after = ct().ossRecalcCount(); }, false);
    EXPECT_EQ(before + 1, after);

    // The test's clock stands still: the pass waits on the core's timer.
    net.schedBlock([&] {
        for (int i = 0; i < 1000; ++i)
            ct().schedOssRecalcAll();
    }, false);
    for (int i = 0; i < 3; ++i) {
        net.schedBlock([&] { after = ct().ossRecalcCount(); }, false);
        EXPECT_EQ(before + 1, after) << "a pass ran within the spacing, turn " << i;
    }
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    net.schedBlock([&] {
        // Runs after the pending pass: both are the core's timed operations,
        // and this one is due later.
        net.sched(
            [&] {
                std::lock_guard<std::mutex> l(m);
                ran = true;
                after = ct().ossRecalcCount();
                cv.notify_all();
            },
            2 * ZVCoreThread::OSS_RECALC_SPACING_MS, nullptr);
    }, false);
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return ran; });
    }
    EXPECT_EQ(before + 2, after) << "the waiting requests made no pass, or more than one";

    advance(ZVCoreThread::OSS_RECALC_SPACING_MS);
    net.schedBlock([&] { ct().schedOssRecalcAll(); }, false);
    net.schedBlock([&] { after = ct().ossRecalcCount(); }, false);
    EXPECT_EQ(before + 3, after) << "a request after the spacing waited";
}

// At stop, held final announces get at most 250 ms: the stop goes on as soon
// as the last one is answered, and waits the whole time for one that never is.
TEST_F(ZVCoreThreadConcurrencyTest, StopWaitsForFinalAnnouncesOnlyUntilTheyAreAnswered)
{
    typedef std::chrono::steady_clock Clock;
    // A wait far longer than any stop takes, even on a loaded machine: only
    // the answer can have ended it.
    const unsigned int longWaitMs = 60000;
    ZVCoreOptions options = zvtest::loopbackOptions();
    options.finalAnnounceWaitMs = longWaitMs;
    std::unique_ptr<ZVCore> answering(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr,
                                                     (dir / "data1").wstring(), zvtest::freePort(100), 0, false,
                                                     std::vector<char>(), options));
    ASSERT_NE(nullptr, answering.get());
    holdFinalAnnounce(*answering, 20);
    Clock::time_point start = Clock::now();
    answering.reset();
    const Clock::duration answered = Clock::now() - start;
    EXPECT_LT(answered, std::chrono::milliseconds(longWaitMs / 2));

    // Unanswered, the stop takes the engine's whole default wait of 250 ms,
    // and not much more than that over what a stop takes anyway (the one
    // above, whose announce was answered at once).
    EXPECT_EQ(250u, ZVCoreOptions().finalAnnounceWaitMs);
    std::unique_ptr<ZVCore> other(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr,
                                                 (dir / "data2").wstring(), zvtest::freePort(100), 0, false,
                                                 std::vector<char>(), zvtest::loopbackOptions()));
    ASSERT_NE(nullptr, other.get());
    holdFinalAnnounce(*other, -1);
    start = Clock::now();
    other.reset();
    const Clock::duration unanswered = Clock::now() - start;
    // The wait is measured on the engine's interval clock, which counts whole
    // milliseconds: it may begin up to one before this clock's start.
    EXPECT_GE(unanswered, std::chrono::milliseconds(250 - 1));
    EXPECT_LT(unanswered, answered + std::chrono::milliseconds(250 + 1000));
}

}  // namespace ZV_UNIT_ID
