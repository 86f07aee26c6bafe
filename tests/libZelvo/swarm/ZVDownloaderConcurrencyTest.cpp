#include "ZVDownloader.h"

#include <sched.h>

#include <algorithm>
#include <set>

#include <openssl/evp.h>

#include "ZVConnectivity.h"
#include "ZVCoreThread.h"
#include "ZVDownload.h"
#include "ZVDownloadTestSupport.h"
#include "ZVPieceManager.h"
#include "ZVStorageManager.h"
#include "ZVStorageOp.h"
#include "ZVStorageTestSupport.h"
#include "ZVStunTester.h"
#include "ZVTestSync.h"

namespace ZV_UNIT_ID {

namespace {

std::string sha1Of(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
    return zvtest::toHex(std::string(reinterpret_cast<char*>(md), len));
}

// Two engines on one package: a seed of its plain files, and a receiver.
class EnginePair : public zvtest::DownloadFixture {
protected:
    ~EnginePair() override
    {
        core.reset();
        seedCore.reset();
    }

    // An engine seeding the package from its plain files in dir/sent; a cap
    // of 0 leaves the upload pace adaptive. A cap holds for the receiver on
    // loopback only with `capLoopback`.
    void startSeedEngine(const zvtest::MadePackage& package, unsigned int cap, bool capLoopback = false)
    {
        zvtest::placeFiles(package, dir / "sent");
        seedListener = new zvtest::RecordingCoreListener();
        ZVCoreOptions seedOptions = zvtest::loopbackOptions();
        seedOptions.loopbackIsInternet = capLoopback;
        // A clock that runs fast leaves start-up mode (which holds complete
        // transfers back) at the first look.
        seedOptions.clock = [] {
            static std::atomic<uint32_t> ms{0};
            return ms += 60000;
        };
        seedCore.reset(ZVCore::create(seedListener, nullptr, (dir / "seeddata").wstring(), zvtest::freePort(100), 0,
                                      false, std::vector<char>(), seedOptions));
        ASSERT_NE(nullptr, seedCore);
        if (cap != 0)
            seedCore->setMaxUlRate(cap);
        unsigned int seedId = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = package.packageFile;
        args.destDir = dir / "sent";
        ASSERT_EQ(ZV_OK, seedCore->createTorrent(args, &seedId));
        seedCore->startTorrent(seedId, true, false);
        zvtest::CoreEvent started;
        ASSERT_TRUE(seedListener->waitFor("started", seedId, 120000, &started));
        size_t size = 0;
        for (const std::string& c : package.contents)
            size += c.size();
        ASSERT_EQ(size, started.value) << "the plain files in place make a complete transfer";
    }

    // The receiving engine's transfer of the package into dir/received.
    void startReceiver(const zvtest::MadePackage& package)
    {
        listener = new zvtest::RecordingCoreListener();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, 0, false, std::vector<char>(),
                                  zvtest::loopbackOptions()));
        ASSERT_NE(nullptr, core);
        boost::filesystem::create_directories(dir / "received");
        ZVMetaInfoTorrentArgs args;
        args.packageFile = package.packageFile;
        args.destDir = dir / "received";
        ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
        core->startTorrent(id, false, false);
        ASSERT_TRUE(listener->waitFor("started", id, 20000));
        content.clear();
        for (const std::string& c : package.contents)
            content.append(c);
    }

    // The receiving disk holds the sender's plain files.
    void expectReceivedFiles(const zvtest::MadePackage& package)
    {
        for (size_t i = 0; i < package.names.size(); ++i)
            EXPECT_EQ(sha1Of(package.contents[i]), sha1Of(zvtest::readFile(dir / "received" / package.names[i])))
                << "file " << i;
    }

    zvtest::RecordingCoreListener* seedListener = nullptr;
    std::unique_ptr<ZVCore> seedCore;
};

typedef EnginePair ZVDownloaderConcurrencyTest;

}  // namespace

// The engine dials a libtorrent seed it is told of and fetches an ordinary
// .torrent of several pieces, the last one short, byte for byte.
TEST_F(ZVDownloaderConcurrencyTest, DownloadsFromLibtorrentSeed)
{
    makeTorrent(4 * 1024 * 1024 - 1000, 262144);
    const uint16_t seedPort = startSeed({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py",
                                         (dir / "t.torrent").string(), (dir / "seed").string()});
    ASSERT_NE(0, seedPort) << "python3-libtorrent must be installed";
    startEngine();
    announce({"127.0.0.1:" + std::to_string(seedPort)});
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
}

// Three seeds holding disjoint thirds: every one serves, and no byte is
// fetched twice (no piece is on two peers, so not even endgame duplicates).
TEST_F(ZVDownloaderConcurrencyTest, RarestFirstDrawsFromDisjointSeeds)
{
    makeTorrent(3 * 1024 * 1024, 65536);
    std::vector<std::string> peers;
    for (int k = 0; k < 3; ++k) {
        const uint16_t p = startFixtureSeed("s" + std::to_string(k) + ".json", {"--pieces", "3:" + std::to_string(k)});
        ASSERT_NE(0, p);
        peers.push_back("127.0.0.1:" + std::to_string(p));
    }
    startEngine();
    announce(peers);
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
    long long served = 0;
    for (int k = 0; k < 3; ++k) {
        const long long b = zvtest::seedStat(dir / ("s" + std::to_string(k) + ".json"), "bytes");
        EXPECT_GT(b, 0) << "seed " << k;
        served += b;
    }
    EXPECT_LE(served, static_cast<long long>(content.size() * 1.01));
}

// A seed that corrupts the first block of every third piece: each bad piece
// fails its check and is fetched again; after its fourth bad piece the
// seed's address is banned and its link closed, and the honest seed
// finishes the download.
TEST_F(ZVDownloaderConcurrencyTest, CorruptingSeedIsBannedAfterFourBadPieces)
{
    makeTorrent(4 * 1024 * 1024, 65536);
    const uint16_t bad = startFixtureSeed("bad.json", {"--bind", "127.0.0.2", "--corrupt", "3:0"});
    ASSERT_NE(0, bad);
    startEngine();
    announce({"127.0.0.2:" + std::to_string(bad)});
    ASSERT_TRUE(zvtest::waitUntil([&] { return zvtest::seedStat(dir / "bad.json", "closed") >= 1; }, 60000))
        << "the corrupting seed was never dropped";
    EXPECT_GE(zvtest::seedStat(dir / "bad.json", "corrupted"), 4);
    const long long servedByBad = zvtest::seedStat(dir / "bad.json", "blocks");
    // The banned address stays a candidate; once it is due for a retry, the
    // fill that the next announce starts passes it over.
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    const std::string badName = "127.0.0.2:" + std::to_string(bad);
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            bool due = false;
            t->getNetCore()->schedBlock(
                [&] {
                    ZVPeerInfo* info = t->getConnMan() != nullptr ? t->getConnMan()->findPeerInfo(badName) : nullptr;
                    due = info != nullptr && info->worthTrying();
                },
                true);
            return due;
        },
        30000));
    const uint16_t good = startFixtureSeed("good.json", {});
    ASSERT_NE(0, good);
    announce({"127.0.0.1:" + std::to_string(good)});
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
    EXPECT_EQ(servedByBad, zvtest::seedStat(dir / "bad.json", "blocks")) << "a banned address gets no request";
    EXPECT_EQ(1, zvtest::seedStat(dir / "bad.json", "links")) << "a banned address is not dialled again";
}

// A seed that chokes in the middle of a full pipeline and answers nothing
// more: its outstanding requests go back to the pool and another seed
// serves them.
TEST_F(ZVDownloaderConcurrencyTest, ChokedMidPipelineRequestsMoveElsewhere)
{
    makeTorrent(2 * 1024 * 1024, 65536);
    const uint16_t choker = startFixtureSeed("choker.json", {"--choke-after", "20"});
    ASSERT_NE(0, choker);
    startEngine();
    announce({"127.0.0.1:" + std::to_string(choker)});
    ASSERT_TRUE(zvtest::waitUntil([&] { return zvtest::seedStat(dir / "choker.json", "choked") >= 1; }, 60000));
    const uint16_t other = startFixtureSeed("other.json", {});
    ASSERT_NE(0, other);
    announce({"127.0.0.1:" + std::to_string(other)});
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
    EXPECT_EQ(20, zvtest::seedStat(dir / "choker.json", "blocks"));
}

// Two engines exchange an encrypted package of two files: the receiving
// disk ends with the sender's plain files.
TEST_F(ZVDownloaderConcurrencyTest, EngineToEngineEncryptedPackage)
{
    const zvtest::MadePackage package =
        zvtest::makePackage(dir / "src", L"Pkg", {60 * 1024 * 1024 + 123, 40 * 1024 * 1024}, 5, false);
    ASSERT_FALSE(package.packageFile.empty());
    ASSERT_NO_FATAL_FAILURE(startSeedEngine(package, 0));
    ASSERT_NO_FATAL_FAILURE(startReceiver(package));
    announce({"127.0.0.1:" + std::to_string(seedCore->getSwarmPort())});
    ASSERT_TRUE(waitComplete(240000)) << "have " << amountHave() << " of " << content.size();
    expectReceivedFiles(package);
}

// The receiving transfer is destroyed in full flight, with pieces between
// their last block and their check's verdict (the sanitizer trees show any
// use of the gone transfer by a check or a verdict), and the engine quits;
// its next run resumes the transfer from what it recorded and completes it.
TEST_F(ZVDownloaderConcurrencyTest, ATransferDestroyedWhileItsPiecesAreCheckedResumesAndCompletes)
{
    const zvtest::MadePackage package =
        zvtest::makePackage(dir / "src", L"Pkg", {40 * 1024 * 1024, 8 * 1024 * 1024 + 77}, 6, false);
    ASSERT_FALSE(package.packageFile.empty());
    // A paced seed (16 MiB/s), so that the stop lands in the middle.
    ASSERT_NO_FATAL_FAILURE(startSeedEngine(package, 16 * 1024 * 1024, true));
    ASSERT_NO_FATAL_FAILURE(startReceiver(package));
    const std::string seed = "127.0.0.1:" + std::to_string(seedCore->getSwarmPort());
    announce({seed});
    ASSERT_TRUE(zvtest::waitUntil([&] { return amountHave() >= 8 * 1024 * 1024; }, 120000)) << amountHave();
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
    EXPECT_EQ(nullptr, core->lookupTorrent(id));
    core.reset();

    listener = new zvtest::RecordingCoreListener();
    core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, 0, false, std::vector<char>(),
                              zvtest::loopbackOptions()));
    ASSERT_NE(nullptr, core);
    ZVMetaInfoTorrentArgs args;
    args.packageFile = package.packageFile;
    args.destDir = dir / "received";
    ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
    core->startTorrent(id, true, false);
    zvtest::CoreEvent started;
    ASSERT_TRUE(listener->waitFor("started", id, 60000, &started));
    EXPECT_GT(started.value, 0u) << "the pieces recorded before the stop are kept";
    EXPECT_LT(started.value, content.size()) << "the stop came after the last piece";
    announce({seed});
    ASSERT_TRUE(waitComplete(120000)) << "have " << amountHave() << " of " << content.size();
    expectReceivedFiles(package);
}

// A transfer a player streams, fetched from one seed: the pieces are asked
// for strictly in order, as the player reads them.
TEST_F(ZVDownloaderConcurrencyTest, SequentialModeFetchesInOrder)
{
    makeTorrent(2 * 1024 * 1024, 32768);
    const uint16_t a = startFixtureSeed("a.json", {});
    ASSERT_NE(0, a);
    startEngine(true);
    // What a player reading the transfer turns on.
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    t->getNetCore()->schedBlock([t] { t->getDownloader()->setSequential(true); }, false);
    announce({"127.0.0.1:" + std::to_string(a)});
    ASSERT_TRUE(waitComplete(120000)) << "have " << amountHave() << " of " << content.size();
    expectSameBytes();
    const std::string text = zvtest::readFile(dir / "a.json");
    const size_t at = text.find("\"first\": [");
    ASSERT_NE(std::string::npos, at) << text;
    std::istringstream list(text.substr(at + 10, text.find(']', at) - at - 10));
    std::string item;
    unsigned int expected = 0;
    while (std::getline(list, item, ','))
        EXPECT_EQ(expected++, static_cast<unsigned int>(std::stoul(item))) << text;
    EXPECT_EQ(content.size() / pieceLength, expected);
}

// The receiving engine knows the seed only by its UDP port: it dials a
// pseudo-TCP stream to the seed's STUN socket, and the package arrives
// through it alone.
TEST_F(ZVDownloaderConcurrencyTest, EngineToEngineOverPseudoTcp)
{
    const zvtest::MadePackage package =
        zvtest::makePackage(dir / "src", L"Udp", {10 * 1024 * 1024 + 4321, 1000}, 9, false);
    ASSERT_FALSE(package.packageFile.empty());
    // The link, not the adaptive pace, is under test.
    ASSERT_NO_FATAL_FAILURE(startSeedEngine(package, 50 * 1000 * 1000));
    // The STUN socket opens with the tester's first run; no server is asked.
    ZVStunTester* tester = seedCore->getCoreThread()->getConnectivity()->getStunTester();
    uint16_t udpPort = 0;
    ASSERT_EQ(ZV_OK, seedCore->getNetCore()->schedBlock(
                         [tester, &udpPort] {
                             tester->InitStunTests();
                             if (tester->primarySocket())
                                 udpPort = tester->udpPort();
                         },
                         true));
    ASSERT_NE(0, udpPort);
    ASSERT_NO_FATAL_FAILURE(startReceiver(package));
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    ZVTrackerResponse::AddrList udp{ZVNetAddr("127.0.0.1:" + std::to_string(udpPort))};
    t->getNetCore()->schedBlock(
        [t, udp] {
            if (t->getConnMan() != nullptr)
                t->getConnMan()->announceList(ZVTrackerResponse::AddrList(), udp, ZVTrackerResponse::TimedPeerList(),
                                              t->getIsZelvoTorrent());
        },
        false);
    // The link is up over pseudo-TCP, and no TCP connection is made.
    std::vector<ZVProtocolType> kinds;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            kinds.clear();
            t->getNetCore()->schedBlock(
                [&] {
                    if (t->getConnMan() != nullptr)
                        for (const auto& c : t->getConnMan()->getConnections())
                            kinds.push_back(c.second->getProtocolType());
                },
                true);
            return !kinds.empty();
        },
        60000));
    EXPECT_EQ(std::vector<ZVProtocolType>{PROTOCOL_TYPE_PSEUDOTCP}, kinds);
    ASSERT_TRUE(waitComplete(240000)) << "have " << amountHave() << " of " << content.size();
    expectReceivedFiles(package);
}

// A stream seeks while a seed holds requests it never answers. A burst keeps
// the connection while those requests lie among the pieces the stream needs
// next, and drops it once the stream needs pieces elsewhere.
TEST_F(ZVDownloaderConcurrencyTest, BurstDropsConnectionsBusyOutsideTheStreamWindow)
{
    makeTorrent(4 * 1024 * 1024, 32768);
    const uint16_t a = startFixtureSeed("a.json", {"--stall-after", "8"});
    ASSERT_NE(0, a);
    startEngine(true);
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    ZVNetCore* net = t->getNetCore();
    net->schedBlock([t] { t->getDownloader()->setSequential(true); }, false);
    announce({"127.0.0.1:" + std::to_string(a)});
    // Stalled with requests outstanding: the pieces just after the first few.
    const auto outstanding = [&] {
        size_t n = 0;
        net->schedBlock(
            [&] {
                for (const auto& c : t->getConnMan()->getConnections())
                    if (const auto* r = c.second->activeRequests())
                        n += r->size();
            },
            false);
        return n;
    };
    ASSERT_TRUE(zvtest::waitUntil(
        [&] { return zvtest::seedStat(dir / "a.json", "stalled") >= 1 && outstanding() > 0; }, 60000));

    // A window of 100 pieces from piece 0 holds them: nothing is dropped.
    net->schedBlock(
        [t] {
            t->setTargetRates(100 * 32768 / 5, 0);
            t->setSequentialStartPiece(0, true);
        },
        false);
    const auto bursting = [&] {
        bool b = false;
        net->schedBlock([&] { b = t->getConnMan()->isBursting(); }, false);
        return b;
    };
    ASSERT_TRUE(zvtest::waitUntil(bursting, 20000));
    size_t established = 0;
    net->schedBlock([&] { established = t->getConnMan()->establishedConnCount(); }, false);
    EXPECT_EQ(1u, established);
    EXPECT_EQ(0, zvtest::seedStat(dir / "a.json", "closed"));

    // The stream jumps to piece 100: the requests lie below its window.
    net->schedBlock(
        [t] {
            t->getConnMan()->finishBurst();
            t->setSequentialStartPiece(100, true);
        },
        false);
    ASSERT_TRUE(zvtest::waitUntil([&] { return zvtest::seedStat(dir / "a.json", "closed") >= 1; }, 20000));
    EXPECT_TRUE(bursting());
}

// A disk that stops while an engine sends: the verified pieces waiting for
// their writes stop short of the transfer, no further than the limit plus
// what was already asked for, the requests stop, and once the disk moves
// again the pieces that the pause left begun with nothing asked for are
// asked for before any new piece, and the download completes with the
// sender's files.
TEST_F(ZVDownloaderConcurrencyTest, StoppedDiskHoldsRequestsBackAtTheWriteBacklogLimit)
{
    const zvtest::MadePackage package = zvtest::makePackage(dir / "src", L"Pkg", {24 * 1024 * 1024 + 77, 24 * 1024 * 1024}, 9, false);
    ASSERT_FALSE(package.packageFile.empty());
    // The state the pause must begin in (a piece asked for in part) comes
    // only from a batch of requests of odd length, and at 20 MB/s the
    // pipeline soon sits at its byte bound, whose batches of 32 blocks end
    // on a piece's end every time: the state came only while the pipeline
    // grew, for a few hundred milliseconds, and a loaded machine's look
    // could miss all of it. Below about 2 MB/s the pipeline follows the
    // measured rate and its batches keep changing length. The sender goes
    // to 20 MB/s once the pause has begun, so that the test sees the rest
    // of the download between its rounds.
    const unsigned int pauseRate = 1500 * 1000;
    const unsigned int fullRate = 20 * 1000 * 1000;
    ASSERT_NO_FATAL_FAILURE(startSeedEngine(package, pauseRate, true));
    ASSERT_NO_FATAL_FAILURE(startReceiver(package));
    ZVTorrent* t = core->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    ZVNetCore* net = t->getNetCore();
    unsigned int pieceLen = 0;
    // No pause before the test sets the limit below.
    net->schedBlock(
        [&] {
            t->getStorage()->setWriteBacklogLimit(content.size() * 2);
            pieceLen = t->getStorage()->getPieceLen(0);
        },
        false);
    ASSERT_LT(pieceLen, 2 * ZVDownload::ZELVO_BLOCK_SIZE + 1) << "a piece of two blocks at most";
    const uint32_t pieceCount = static_cast<uint32_t>((content.size() + pieceLen - 1) / pieceLen);

    // A disk that has stopped; it opens again however the test ends.
    zvtest::HeldDiskThreads disk(*t->getStorageManager(), *t->getStorage());
    ASSERT_TRUE(disk.entered());

    struct Seen {
        unsigned long long backlog = 0;
        unsigned long long peak = 0;
        size_t downloads = 0;
        size_t outstanding = 0;
        uint64_t downloaded = 0;
    };
    const auto look = [&] {
        Seen s;
        net->schedBlock(
            [&] {
                s.backlog = t->getStorage()->getWriteBacklogBytes();
                s.peak = t->getStorage()->getPeakWriteBacklogBytes();
                s.downloaded = t->getDownloader()->getDownloaded();
                for (const ZVDownload* d : t->getDownloader()->getDownloads()) {
                    ++s.downloads;
                    s.outstanding += d->getRequests().size();
                }
            },
            false);
        return s;
    };
    // A piece begun whose every byte has not been asked for, with nothing
    // out for it: what a pause leaves behind.
    const auto stalledPiece = [](const ZVPieceInformation& info) {
        return !info.unrequested() && info.outstanding().empty() &&
               !info.fullyRequested(ZVPieceInformation::RequestList());
    };
    announce({"127.0.0.1:" + std::to_string(seedCore->getSwarmPort())});
    // The pause starts, with the limit at the backlog of the moment, while
    // a piece is asked for in part and more blocks are out (a piece among
    // them completes and marks the backlog full): the requests of that
    // piece's other half never go out, and it stays begun with a gap.
    unsigned long long limit = 0;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            net->schedBlock(
                [&] {
                    const unsigned long long backlog = t->getStorage()->getWriteBacklogBytes();
                    size_t out = 0;
                    for (const ZVDownload* d : t->getDownloader()->getDownloads())
                        out += d->getRequests().size();
                    if (backlog < 2ull * 1024 * 1024 || out < 4)
                        return;
                    for (const auto& e : t->getDownloader()->getPieceManager().getPieces())
                        if (!e.second.unrequested() && !e.second.fullyRequested(ZVPieceInformation::RequestList())) {
                            limit = backlog;
                            t->getStorage()->setWriteBacklogLimit(limit);
                            return;
                        }
                },
                false);
            return limit != 0;
        },
        120000))
        << "no piece was ever asked for in part";
    seedCore->setMaxUlRate(fullRate);
    // Full, and nothing asked for any more: the download waits on the disk.
    Seen held;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            held = look();
            return held.backlog >= limit && held.downloads > 0 && held.outstanding == 0;
        },
        120000))
        << "backlog " << held.backlog << ", " << held.outstanding << " requests out";
    // Past the limit only by the requests one seed may have had out (at
    // most the pipeline's bytes) and the pieces they completed.
    const unsigned long long pipeline =
        std::min<unsigned long long>(ZVDownload::MAX_PIPELINE_BYTES, 512ull * ZVDownload::ZELVO_BLOCK_SIZE);
    const unsigned long long bound = limit + pipeline + 2ull * pieceLen;
    EXPECT_LE(held.peak, bound);
    EXPECT_LE(held.downloaded, bound + pieceLen);
    // Held short of the end, wherever the pause began (a slow tree, as the
    // thread checker's, begins it later than half way).
    EXPECT_LT(held.downloaded, content.size());

    // What the pause left: the pieces done, those begun, and among these
    // the ones with a gap and nothing asked for.
    std::set<uint32_t> done, begun, stalled;
    net->schedBlock(
        [&] {
            const ZVPieceManager::Pieces& pieces = t->getDownloader()->getPieceManager().getPieces();
            for (uint32_t p = 0; p < pieceCount; ++p) {
                const ZVPieceManager::Pieces::const_iterator it = pieces.find(p);
                if (it == pieces.end())
                    done.insert(p);
                else if (!it->second.unrequested())
                    begun.insert(p);
                if (it != pieces.end() && stalledPiece(it->second))
                    stalled.insert(p);
            }
        },
        false);
    ASSERT_FALSE(stalled.empty()) << "the pause left no piece with a gap";

    // Once the disk runs again, the first request for a piece the pause had
    // not begun finds every gap it left asked for already: the round that
    // asks for new pieces is the round that asked for those gaps, or a
    // later one.
    struct Progress {
        bool newPiece = false;
        size_t stalledLeft = 0;
    };
    const auto progress = [&] {
        Progress g;
        net->schedBlock(
            [&] {
                const ZVPieceManager::Pieces& pieces = t->getDownloader()->getPieceManager().getPieces();
                for (uint32_t p = 0; p < pieceCount; ++p) {
                    const ZVPieceManager::Pieces::const_iterator it = pieces.find(p);
                    if (done.count(p) == 0 && begun.count(p) == 0 &&
                        (it == pieces.end() || !it->second.unrequested()))
                        g.newPiece = true;
                    if (stalled.count(p) != 0 && it != pieces.end() && stalledPiece(it->second))
                        ++g.stalledLeft;
                }
            },
            false);
        return g;
    };
    disk.release();
    Progress first;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            first = progress();
            return first.newPiece;
        },
        120000))
        << "no new piece was asked for";
    EXPECT_EQ(0u, first.stalledLeft) << "pieces left unfinished at the pause waited for later ones";
    ASSERT_TRUE(waitComplete(240000)) << "have " << amountHave() << " of " << content.size();
    expectReceivedFiles(package);
    EXPECT_LE(look().peak, bound);
}

// The receiving disk fills up half way through: the pieces whose writes
// failed are asked for again once the transfer, put to sleep as the facade
// does on the disk error, is woken with room on the disk; every byte arrives.
// (They were lost for good: the transfer stopped short of its last pieces.)
TEST_F(ZVDownloaderConcurrencyTest, PiecesAFullDiskRefusedAreFetchedAgainOnceThereIsRoom)
{
    // A tmpfs of the test's own, in a mount namespace of this thread's own
    // that the engine's threads and the seed inherit.
    ASSERT_EQ(0, unshare(CLONE_NEWNS));
    const size_t size = 8 * 1024 * 1024;
    makeTorrent(size, 256 * 1024);
    const boost::filesystem::path dest = dir / "dest";
    boost::filesystem::create_directories(dest);
    const zvtest::CommandResult mounted = zvtest::runCommand(
        "mount --make-rprivate / && mount -t tmpfs -o size=12m zvfull '" + dest.string() + "' 2>&1");
    ASSERT_EQ(0, mounted.exitCode) << mounted.out;
    struct Unmount {
        std::string at;
        ~Unmount() { (void)zvtest::runCommand("umount -l '" + at + "' 2>&1"); }
    } unmount{dest.string()};
    // Room for half of the content.
    zvtest::writeFile(dest / "filler", std::string(8 * 1024 * 1024, 'f'));
    const uint16_t seed = startFixtureSeed("seed.json", {});
    ASSERT_NE(0, seed);
    startEngine();
    announce({"127.0.0.1:" + std::to_string(seed)});
    auto ioErrors = [&] {
        size_t n = 0;
        for (const zvtest::CoreEvent& e : listener->events("status"))
            n += e.id == id && e.value == 3 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(zvtest::waitUntil([&] { return ioErrors() > 0; }, 60000)) << "no input/output error reported";
    core->sleepTorrent(id);
    const uint64_t before = amountHave();
    EXPECT_LT(before, size);
    boost::filesystem::remove(dest / "filler");
    core->wakeTorrent(id);
    announce({"127.0.0.1:" + std::to_string(seed)});
    ASSERT_TRUE(waitComplete(60000)) << "have " << amountHave() << " of " << size << " (" << before
                                     << " before the disk had room)";
    expectSameBytes();
}

}  // namespace ZV_UNIT_ID
