// The one registry of a core thread's transfers: ids, info hashes and the
// started ones, on their own and as the engine uses them.

#include "ZVTransferRegistry.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVServer.h"
#include "ZVTorrent.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// The registry never looks inside a transfer: distinct addresses stand in.
struct Fakes {
    explicit Fakes(size_t n) : slots(n) {}
    ZVTorrent* at(size_t i) { return reinterpret_cast<ZVTorrent*>(&slots[i]); }
    std::vector<long> slots;
};

ZVTorrentHash hashOf(unsigned char first, unsigned char last = 0)
{
    unsigned char bytes[ZVTorrentHash::SIZE] = {};
    bytes[0] = first;
    bytes[ZVTorrentHash::SIZE - 1] = last;
    return ZVTorrentHash(bytes);
}

// A hash of its own for each id below 65536.
ZVTorrentHash hashFor(unsigned int id)
{
    return hashOf(static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8));
}

}  // namespace

// A reserved id is pending until a transfer takes it or its creation fails;
// fresh ids never reuse one, whatever became of it, and an id that is not
// pending (never reserved, taken, released) is taken by nothing.
TEST(ZVTransferRegistryTest, AReservedIdIsPendingUntilTakenOrReleasedAndIsNeverHandedOutAgain)
{
    Fakes f(4);
    ZVTransferRegistry r;
    const unsigned int taken = r.reserveId();
    const unsigned int failed = r.reserveId();
    EXPECT_EQ(1u, taken);
    EXPECT_EQ(2u, failed);
    bool pending = false;
    EXPECT_EQ(nullptr, r.findById(taken, &pending));
    EXPECT_TRUE(pending);
    EXPECT_EQ(3u, r.add(f.at(0), hashOf(1))) << "a fresh id skips the reserved ones";
    EXPECT_EQ(taken, r.add(f.at(1), hashOf(2), taken));
    EXPECT_EQ(f.at(1), r.findById(taken, &pending));
    EXPECT_FALSE(pending);
    r.release(failed);
    EXPECT_EQ(nullptr, r.findById(failed, &pending));
    EXPECT_FALSE(pending);
    const struct {
        unsigned int id;
        const char* why;
    } refused[] = {{failed, "released"}, {taken, "taken already"}, {99, "never reserved"}};
    for (const auto& c : refused)
        EXPECT_EQ(0u, r.add(f.at(2), hashOf(3), c.id)) << c.why;
    EXPECT_EQ(0u, r.add(f.at(2), hashOf(1), r.reserveId())) << "a second transfer of one hash";
    EXPECT_EQ(5u, r.add(f.at(3), hashOf(4))) << "the refused reservation is not reused";
    EXPECT_EQ(3u, r.size());
}

// A destroy on its way hides its id from the client's look-ups but not from
// the core thread's, which still run what was posted before it; a pending
// id hidden before its creation ran is hidden as it is added. The hash stays
// taken until the core thread removes the transfer.
TEST(ZVTransferRegistryTest, AHiddenIdNamesNothingForTheClientUntilTheCoreThreadRemovesIt)
{
    Fakes f(3);
    ZVTransferRegistry r;
    const unsigned int made = r.add(f.at(0), hashOf(1));
    const unsigned int queued = r.reserveId();
    EXPECT_TRUE(r.hide(made));
    EXPECT_TRUE(r.hide(queued));
    const struct {
        unsigned int id;
        const char* why;
    } refused[] = {{made, "hidden already"}, {queued, "pending, hidden already"}, {99, "never handed out"}};
    for (const auto& c : refused)
        EXPECT_FALSE(r.hide(c.id)) << c.why;
    bool pending = true;
    EXPECT_EQ(nullptr, r.findById(made, &pending));
    EXPECT_FALSE(pending);
    EXPECT_EQ(f.at(0), r.findById(made, nullptr, true));
    EXPECT_EQ(nullptr, r.findById(queued, &pending));
    EXPECT_FALSE(pending) << "no call of the client waits for a creation whose destroy is posted";
    EXPECT_EQ(nullptr, r.findById(queued, &pending, true));
    EXPECT_TRUE(pending);
    EXPECT_EQ(f.at(0), r.findByHash(hashOf(1)));
    EXPECT_TRUE(r.hashHidden(hashOf(1)));
    EXPECT_EQ(queued, r.add(f.at(1), hashOf(2), queued));
    EXPECT_EQ(nullptr, r.findById(queued));
    EXPECT_EQ(f.at(1), r.findById(queued, nullptr, true));
    EXPECT_EQ(2u, r.size());
    r.forget(f.at(0));
    EXPECT_FALSE(r.hashHidden(hashOf(1)));
    EXPECT_EQ(nullptr, r.findById(made, nullptr, true));
    EXPECT_FALSE(r.hide(made)) << "forgotten";
    const unsigned int next = r.add(f.at(2), hashOf(1));
    EXPECT_EQ(f.at(2), r.findById(next)) << "the hash's new transfer is not hidden";
    // A released reservation forgets that it was hidden.
    const unsigned int refusedLater = r.reserveId();
    EXPECT_TRUE(r.hide(refusedLater));
    r.release(refusedLater);
    EXPECT_FALSE(r.hide(refusedLater));
}

TEST(ZVTransferRegistryTest, AddsUnderFreshIdsAndRefusesASecondOfAHashOrTheSameTransfer)
{
    Fakes f(4);
    ZVTransferRegistry r;
    EXPECT_EQ(1u, r.add(f.at(0), hashOf(1)));
    EXPECT_EQ(2u, r.add(f.at(1), hashOf(2)));
    EXPECT_EQ(0u, r.add(f.at(2), hashOf(1))) << "a second transfer of one hash";
    EXPECT_EQ(0u, r.add(f.at(1), hashOf(3))) << "one transfer twice";
    EXPECT_EQ(2u, r.size());
    EXPECT_EQ(f.at(1), r.findById(2));
    EXPECT_EQ(nullptr, r.findById(3));
    EXPECT_EQ(nullptr, r.findById(0));
    EXPECT_EQ(1u, r.idOf(f.at(0)));
    EXPECT_EQ(0u, r.idOf(f.at(2)));
    EXPECT_EQ(f.at(0), r.findByHash(hashOf(1)));
    EXPECT_EQ((std::vector<ZVTorrent*>{f.at(0), f.at(1)}), r.transfers());
}

// Peers, streams and viewers reach a transfer only between its start and its
// stop; while it is destroyed it leaves every walk and hash look-up but what
// it reports still carries its id; its hash may then come back, never its id.
TEST(ZVTransferRegistryTest, AStartedTransferIsReachableAndALeavingOneKeepsOnlyItsId)
{
    Fakes f(3);
    ZVTransferRegistry r;
    ASSERT_EQ(1u, r.add(f.at(0), hashOf(7)));
    ASSERT_EQ(2u, r.add(f.at(1), hashOf(8)));
    EXPECT_EQ(nullptr, r.findStarted(hashOf(7))) << "registered is not started";
    EXPECT_TRUE(r.setStarted(f.at(0), true));
    EXPECT_FALSE(r.setStarted(f.at(0), true)) << "started twice";
    EXPECT_FALSE(r.setStarted(f.at(2), true)) << "never registered";
    EXPECT_EQ(f.at(0), r.findStarted(hashOf(7)));
    EXPECT_TRUE(r.setStarted(f.at(0), false));
    EXPECT_EQ(nullptr, r.findStarted(hashOf(7)));
    EXPECT_TRUE(r.setStarted(f.at(0), true));

    ASSERT_TRUE(r.beginRemoval(f.at(0)));
    EXPECT_FALSE(r.beginRemoval(f.at(0)));
    EXPECT_EQ(nullptr, r.findStarted(hashOf(7)));
    EXPECT_EQ(nullptr, r.findByHash(hashOf(7)));
    EXPECT_FALSE(r.contains(f.at(0)));
    EXPECT_FALSE(r.setStarted(f.at(0), true)) << "a leaving transfer cannot start again";
    EXPECT_EQ(1u, r.size());
    EXPECT_EQ(std::vector<ZVTorrent*>{f.at(1)}, r.transfers());
    EXPECT_EQ(1u, r.idOf(f.at(0))) << "what it reports on its way out";
    EXPECT_EQ(f.at(0), r.findById(1));

    r.forget(f.at(0));
    EXPECT_EQ(0u, r.idOf(f.at(0)));
    EXPECT_EQ(nullptr, r.findById(1));
    EXPECT_EQ(3u, r.add(f.at(2), hashOf(7)));
    // Forgetting one never begun removing takes it out of everything.
    r.forget(f.at(1));
    EXPECT_EQ(nullptr, r.findByHash(hashOf(8)));
    EXPECT_EQ(std::vector<ZVTorrent*>{f.at(2)}, r.transfers());
    EXPECT_EQ(1u, r.size());
}

// The status document lists transfers by their hash's bytes, unsigned: a
// first byte of 0x80 comes after 0x7f, and the last byte decides a tie.
TEST(ZVTransferRegistryTest, StartedTransfersWalkInUnsignedHashOrder)
{
    Fakes f(6);
    ZVTransferRegistry r;
    const ZVTorrentHash hashes[] = {hashOf(0xff), hashOf(0x80), hashOf(0x7f, 2), hashOf(0x01),
                                    hashOf(0x7f, 1), hashOf(0x40)};
    for (size_t i = 0; i < 6; ++i)
        ASSERT_NE(0u, r.add(f.at(i), hashes[i]));
    for (size_t i = 0; i < 5; ++i)
        r.setStarted(f.at(i), true);  // 0x40 stays unstarted
    std::vector<ZVTorrent*> walked;
    r.forEachStarted([&walked](ZVTorrent* t) { walked.push_back(t); });
    EXPECT_EQ((std::vector<ZVTorrent*>{f.at(3), f.at(4), f.at(2), f.at(1), f.at(0)}), walked);
}

// The client's look-ups run beside the core thread's writes: a look-up by id
// finds the transfer of that id or none, never another.
TEST(ZVTransferRegistryConcurrencyTest, LookUpsOnAnotherThreadSeeWholeEntries)
{
    const size_t n = 2000;
    Fakes f(n);
    ZVTransferRegistry r;
    std::atomic<bool> done(false);
    std::atomic<unsigned int> wrong(0);
    std::atomic<unsigned int> found(0);
    std::thread client([&] {
        while (!done) {
            for (unsigned int id = 1; id <= n; id += 7) {
                ZVTorrent* t = r.findById(id);
                if (t != nullptr && t != f.at(id - 1))
                    ++wrong;
                if (t != nullptr)
                    ++found;
                const unsigned int back = r.idOf(f.at(id - 1));
                if (back != 0 && back != id)
                    ++wrong;
                ZVTorrent* started = r.findStarted(hashFor(id));
                if (started != nullptr && started != f.at(id - 1))
                    ++wrong;
            }
        }
    });
    for (size_t i = 0; i < n; ++i) {
        const unsigned int id = static_cast<unsigned int>(i + 1);
        ASSERT_EQ(id, r.add(f.at(i), hashFor(id)));
        r.setStarted(f.at(i), true);
        if (i % 2 == 0) {
            r.beginRemoval(f.at(i));
            r.forget(f.at(i));
        }
    }
    // The client thread saw the registry change under it at least once.
    while (found == 0)
        std::this_thread::yield();
    done = true;
    client.join();
    EXPECT_EQ(0u, wrong.load());
    EXPECT_EQ(n / 2, r.size());
}

// Through the engine: the ids the client gets, the started transfers the
// server reaches, and the hashes the fast-resume removal refuses all come
// from the one registry.
TEST(ZVTransferRegistryConcurrencyTest, TheEngineKeepsIdsHashesAndStartsInOnePlace)
{
    zvtest::ScratchDir dir;
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {30000}, 4);
    ASSERT_FALSE(p.packageFile.empty());
    fs::create_directories(dir / "dest");
    zvtest::RecordingCoreListener* listener = new zvtest::RecordingCoreListener();
    std::unique_ptr<ZVCore> core(ZVCore::create(listener, nullptr, (dir / "data").wstring(), zvtest::freePort(100),
                                                0, false, std::vector<char>(), zvtest::loopbackOptions()));
    ASSERT_NE(nullptr, core.get());
    const auto create = [&](unsigned int* id) {
        ZVMetaInfoTorrentArgs args;
        args.packageFile = p.packageFile;
        args.destDir = dir / "dest";
        return core->createTorrent(args, id);
    };
    ZVServer* server = core->getCoreThread()->getServer();
    ASSERT_NE(nullptr, server);

    unsigned int first = 0;
    ASSERT_EQ(ZV_OK, create(&first));
    EXPECT_EQ(1u, first);
    ZVTorrent* t = core->lookupTorrent(first);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(first, core->lookupTorrentId(t));
    EXPECT_EQ(nullptr, server->getTorrent(p.hash)) << "created, not started";
    unsigned int again = 0;
    EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT, create(&again));
    EXPECT_EQ(-1, core->deleteFastResumeFile((dir / "dest").wstring(), p.hash)) << "its transfer exists";

    core->startTorrent(first, false, false);
    ASSERT_TRUE(listener->waitFor("started", first));
    EXPECT_EQ(t, server->getTorrent(p.hash));

    core->destroyTorrent(first, nullptr, nullptr, nullptr);
    EXPECT_EQ(nullptr, core->lookupTorrent(first));
    EXPECT_EQ(nullptr, server->getTorrent(p.hash));
    EXPECT_EQ(1, core->deleteFastResumeFile((dir / "dest").wstring(), p.hash));

    unsigned int second = 0;
    ASSERT_EQ(ZV_OK, create(&second));
    EXPECT_EQ(2u, second) << "ids are never reused";
    EXPECT_EQ(nullptr, core->lookupTorrent(first));
    EXPECT_NE(nullptr, core->lookupTorrent(second));
    core.reset();
}

}  // namespace ZV_UNIT_ID
