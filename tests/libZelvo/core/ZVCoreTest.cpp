#include "ZVCore.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvtest::RecordingCoreListener;

namespace {

// An engine in a scratch data directory, listening on loopback only.
class CoreFixture : public ::testing::Test {
protected:
    CoreFixture() : listener(nullptr), port(zvtest::freePort(100)) {}
    ~CoreFixture() override { core.reset(); }

    // Each engine gets a listener of its own, which it owns.
    ZVCore* start(const std::vector<char>& peerId = std::vector<char>())
    {
        core.reset();
        listener = new RecordingCoreListener();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, 0, false, peerId,
                                  zvtest::loopbackOptions()));
        return core.get();
    }
    ZVResult create(const zvtest::MadePackage& p, const fs::path& dest, unsigned int* id)
    {
        if (!dest.empty())
            fs::create_directories(dest);
        ZVMetaInfoTorrentArgs args;
        args.packageFile = p.packageFile;
        args.destDir = dest;
        return core->createTorrent(args, id);
    }

    zvtest::ScratchDir dir;
    RecordingCoreListener* listener;  // owned by the engine of the last start()
    uint16_t port;
    std::unique_ptr<ZVCore> core;
};

typedef CoreFixture ZVCoreConcurrencyTest;

}  // namespace

// The whole life of a headless engine: three transfers from packages made by
// the packager start and are destroyed, and deleting the engine leaves no
// thread behind.
TEST_F(ZVCoreConcurrencyTest, HeadlessEngineStartsThreeTransfersAndLeavesNoThread)
{
    std::vector<zvtest::MadePackage> packages;
    for (int i = 0; i < 3; ++i) {
        packages.push_back(zvtest::makePackage(dir / ("src" + std::to_string(i)), L"Pkg" + std::to_wstring(i),
                                               {150000, 70000}, 100 + i * 10));
        ASSERT_FALSE(packages.back().packageFile.empty());
    }
    const unsigned int before = zvtest::threadCount();
    ASSERT_NE(nullptr, start());
    EXPECT_GT(zvtest::threadCount(), before);
    EXPECT_EQ(20u, core->getPeerId().size());
    EXPECT_NE(0, core->getSwarmPort());

    std::vector<unsigned int> ids;
    for (int i = 0; i < 3; ++i) {
        unsigned int id = 0;
        ASSERT_EQ(ZV_OK, create(packages[i], dir / ("dest" + std::to_string(i)), &id));
        ids.push_back(id);
    }
    EXPECT_EQ((std::vector<unsigned int>{1, 2, 3}), ids);
    for (unsigned int id : ids)
        core->startTorrent(id, false, false);
    for (unsigned int id : ids) {
        zvtest::CoreEvent e;
        ASSERT_TRUE(listener->waitFor("started", id, 20000, &e)) << "transfer " << id;
        EXPECT_EQ(0u, e.value) << "nothing on disk yet";
    }
    for (unsigned int id : ids) {
        EXPECT_NE(~0ULL, core->getUnverifiedBytecount(id)) << "started: the storage exists";
        ZVBuf log;
        core->destroyTorrent(id, nullptr, nullptr, &log);
    }
    EXPECT_EQ(~0ULL, core->getUnverifiedBytecount(1)) << "a destroyed id is unknown";
    core.reset();
    EXPECT_LE(zvtest::threadsDownTo(before), before);
}

// Ids start at 1, grow by one per created transfer, are never given again,
// and a failed creation uses none up.
TEST_F(ZVCoreConcurrencyTest, IdsGrowAndFailuresUseNone)
{
    const zvtest::MadePackage a = zvtest::makePackage(dir / "a", L"A", {5000}, 1);
    const zvtest::MadePackage b = zvtest::makePackage(dir / "b", L"B", {6000}, 2);
    ASSERT_NE(nullptr, start());
    unsigned int id = 0;
    ASSERT_EQ(ZV_OK, create(a, dir / "da", &id));
    EXPECT_EQ(1u, id);

    unsigned int untouched = 77;
    zvtest::MadePackage missing = a;
    missing.packageFile = dir / "none.zelvo";
    EXPECT_NE(ZV_OK, create(missing, dir / "dm", &untouched));
    EXPECT_EQ(77u, untouched);
    ZVMetaInfoTorrentArgs args;
    args.packageFile = fs::wpath();
    args.destDir = dir / "d";
    EXPECT_EQ(ZV_FAILURE, core->createTorrent(args, &untouched))
        << "no package file";

    // The same package again while the first lives: refused, it would share
    // (and on destroy delete) the first one's fast-resume record.
    EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT, create(a, dir / "da2", &untouched));
    // No destination: storage would land in the working directory.
    EXPECT_EQ(ZV_ERR_WRONG_DIR, create(b, fs::path(), &untouched));
    EXPECT_EQ(77u, untouched);

    core->destroyTorrent(1, nullptr, nullptr, nullptr);
    ASSERT_EQ(ZV_OK, create(b, dir / "db", &id));
    EXPECT_EQ(2u, id);
    ASSERT_EQ(ZV_OK, create(a, dir / "da", &id)) << "the hash is free again";
    EXPECT_EQ(3u, id);
}

// A package sent from here seeds the sender's own files where they lie: its
// local package file names them by their full paths, the copy peers get comes
// second, and there is no destination. Full paths are refused everywhere
// else, a relative name never resolves against the working directory, and
// deleting the transfer with its files leaves the originals.
TEST_F(ZVCoreConcurrencyTest, ASentPackageSeedsTheOriginalsWhereTheyLie)
{
    const fs::path src = dir / "src";
    fs::create_directories(src);
    const std::vector<fs::path> sources = {src / "one.bin", src / "two.bin"};
    zvtest::writeFile(sources[0], zvtest::pseudoRandom(150000, 7));
    zvtest::writeFile(sources[1], zvtest::pseudoRandom(70000, 8));
    std::vector<std::string> sums;
    for (const fs::path& f : sources)
        sums.push_back(zvtest::fileSha1(f.string()));
    const fs::path rel = dir / "Sent.zelvo", abs = dir / "Sent.zelvo.abs";
    bool cancel = false;
    ASSERT_EQ(ZV_OK, ZVPackager_packageFileList({sources[0].wstring(), sources[1].wstring()},
                                                {L"Sent/one.bin", L"Sent/two.bin"}, L"Sent", rel.wstring(), nullptr,
                                                L"", abs.wstring(), ZVPackagerAttributes(), nullptr, nullptr, nullptr,
                                                &cancel, ZVPackagerProgress(), fs::wpath(), false));
    ASSERT_NE(nullptr, start());
    auto create = [&](const fs::path& package, const fs::path& dest, const fs::path& second, unsigned int* id) {
        ZVMetaInfoTorrentArgs args;
        args.packageFile = package;
        args.destDir = dest;
        args.secondPackageFile = second.wstring();
        args.publishing = true;
        return core->createTorrent(args, id);
    };

    struct Case {
        fs::path package, dest, second;
        ZVResult result;
        const char* why;
    };
    fs::create_directories(dir / "recv");
    const std::vector<Case> refused = {
        {abs, dir / "recv", fs::path(), ZV_ERR_BAD_FILENAME, "full paths in a received package"},
        {abs, dir / "recv", rel, ZV_ERR_BAD_FILENAME, "full paths below a destination"},
        {abs, fs::path(), fs::path(), ZV_ERR_WRONG_DIR, "no destination and nothing sent from here"},
        {rel, fs::path(), rel, ZV_ERR_BAD_FILENAME, "relative names without a destination"},
    };
    unsigned int id = 77;
    for (const Case& c : refused)
        EXPECT_EQ(c.result, create(c.package, c.dest, c.second, &id)) << c.why;
    EXPECT_EQ(77u, id);
    EXPECT_TRUE(fs::is_empty(dir / "recv"));

    ASSERT_EQ(ZV_OK, create(abs, fs::path(), rel, &id));
    core->startTorrent(id, false, false);
    zvtest::CoreEvent e;
    ASSERT_TRUE(listener->waitFor("started", id, 20000, &e));
    EXPECT_EQ(220000u, e.value) << "every piece is there to send";
    ZVDestroyFlags all;
    all.deleteFiles = true;
    all.deleteFastResume = true;
    core->destroyTorrentAndDelete(id, nullptr, nullptr, nullptr, all);
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_EQ(sums[i], zvtest::fileSha1(sources[i].string())) << sources[i];
}

// The peer id: "-ZV2514-" and upper-case hex digits when none is given, a
// given one completed to or cut at 20 bytes.
TEST_F(ZVCoreConcurrencyTest, PeerIdIsCompletedOrCut)
{
    struct Case {
        std::string given;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"", "-ZV2514-"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},
        {"abcde", "abcde"},
        {"0123456789012345678901234", "01234567890123456789"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(nullptr, start(std::vector<char>(c.given.begin(), c.given.end()))) << c.given;
        const std::string id(core->getPeerId().begin(), core->getPeerId().end());
        ASSERT_EQ(20u, id.size()) << c.given;
        EXPECT_EQ(c.prefix, id.substr(0, c.prefix.size())) << c.given;
        for (size_t i = c.prefix.size(); i < id.size(); ++i)
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F')) << id;
        core.reset();
    }
}

// The data directory: one level is made, for the user only; a missing parent
// fails the engine, and the listener still goes with it.
TEST_F(ZVCoreConcurrencyTest, DataDirectoryIsMadeOneLevelForTheUserOnly)
{
    ASSERT_NE(nullptr, start());
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "data").string().c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077) << std::oct << st.st_mode;
    EXPECT_EQ(dir / "data", fs::path(core->getDataDirectory()));
    core.reset();

    const unsigned int before = zvtest::threadCount();
    ZVCore* failed = ZVCore::create(new RecordingCoreListener(), nullptr, (dir / "no" / "such").wstring(), port, 0,
                                    false, std::vector<char>(), zvtest::loopbackOptions());
    EXPECT_EQ(nullptr, failed);
    EXPECT_FALSE(fs::exists(dir / "no"));
    EXPECT_LE(zvtest::threadsDownTo(before), before);
}

// The swarm listener: a plain TCP client connects to it; with the core port
// taken it binds the next free port of the range, only on the bind address.
TEST_F(ZVCoreConcurrencyTest, SwarmListenerTakesTheNextFreePort)
{
    ASSERT_TRUE(zvtest::haveTool("nc")) << "nc (netcat-openbsd) is needed";
    ASSERT_NE(nullptr, start());
    EXPECT_EQ(port, core->getSwarmPort());
    int status = -1;
    zvtest::run("nc -z -w 5 127.0.0.1 " + std::to_string(core->getSwarmPort()), &status);
    EXPECT_EQ(0, status) << "nc could not connect";
    core.reset();

    // The core port busy (held by a listener of our own): the next one. A
    // fresh range, since the connection nc made holds the first port.
    port = zvtest::freePort(100);
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(0, ::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, ::listen(busy, 4));
    ASSERT_NE(nullptr, start());
    EXPECT_EQ(port + 1, core->getSwarmPort());
    zvtest::run("nc -z -w 5 127.0.0.1 " + std::to_string(core->getSwarmPort()), &status);
    EXPECT_EQ(0, status);
    core.reset();
    ::close(busy);
}

// Every port of the range taken: no engine, since every transfer would fail.
TEST_F(ZVCoreConcurrencyTest, NoFreeSwarmPortFailsTheEngine)
{
    std::vector<int> held;
    for (unsigned int p = port; p <= static_cast<unsigned int>(port) + 100; ++p) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 1) == 0)
            held.push_back(fd);
        else
            ::close(fd);
    }
    ASSERT_EQ(101u, held.size());
    // One thread made and joined first: a sanitizer's runtime starts a thread
    // of its own on the first one, which is not the engine's to take down.
    std::thread([] {}).join();
    const unsigned int before = zvtest::threadCount();
    EXPECT_EQ(nullptr, start());
    EXPECT_LE(zvtest::threadsDownTo(before), before);
    for (int fd : held)
        ::close(fd);
    EXPECT_NE(nullptr, start()) << "the range is free again";
}

}  // namespace ZV_UNIT_ID
