/*
 * Takes a test from random payload bytes to a downloaded copy compared with them, all inside one
 * scratch directory. The steps lean on each other in order: makeTorrent leaves the payload, the
 * .torrent, the hash and the piece length; the seeds and startEngine read these; announce needs
 * the running transfer. Progress returns through the events the listener records, and a fixture
 * seed's own counts through its stats file. A failed ASSERT in a helper leaves only that helper,
 * so the test body goes on unless it checks.
 */
#pragma once

// An engine that downloads one ordinary .torrent from seeds the tests start
// on 127.0.0.1: python3-libtorrent, aria2, transmission or the fixture seed
// of tests/data/download.

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVExtensionManager.h"
#include "ZVHttpTestServers.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPackageTestSupport.h"
#include "ZVStorage.h"
#include "ZVTorrent.h"
#include "ZVTestCommand.h"

namespace zvtest {

inline std::string fixtureSeedScript()
{
    return std::string(ZV_TEST_DATA_DIR) + "/download/fixture_seed.py";
}

// A value of the fixture seed's JSON stats (integers only).
inline long long seedStat(const boost::filesystem::path& stats, const std::string& key)
{
    const std::string text = readFile(stats);
    // The match is on plain text: the quoted key, a colon and exactly one space, so "blocks": 20,
    // gives 20.
    const std::string k = "\"" + key + "\": ";
    const size_t at = text.find(k);
    // A key not found gives -1, which differs from a count of 0 and lets a poll for >= 1 simply go
    // on waiting.
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + k.size());
}

class DownloadFixture : public ::testing::Test {
protected:
    DownloadFixture() : port(freePort(100))
    {
        // Once per process, as the engine's start-up does.
        static const ZVResult registered = ZVExtensionManager::initApp();
        (void)registered;
    }
    ~DownloadFixture() override
    {
        // The engine goes first, while its seeds and the scratch directory still exist; a derived
        // destructor may have reset it already, which makes this a no-op.
        core.reset();
        for (std::unique_ptr<ChildProcess>& c : children)
            c->stop();
    }

    // size random bytes in dir/seed/<name> and a .torrent of them.
    void makeTorrent(size_t size, unsigned int pieceLength, const std::string& announce = "http://127.0.0.1:1/announce")
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        ASSERT_TRUE(boost::filesystem::exists("/usr/bin/python3")) << "python3 is needed";
        boost::filesystem::create_directories(dir / "seed");
        content = pseudoRandom(size, 22);
        writeFile(dir / "seed" / "payload.bin", content);
        int status = -1;
        infoHash = run("/usr/bin/python3 " + fixtureSeedScript() + " make " + (dir / "seed" / "payload.bin").string() + " " +
                           std::to_string(pieceLength) + " " + announce + " " + (dir / "t.torrent").string(),
                       &status);
        ASSERT_EQ(0, status) << infoHash;
        // Cut only after the status check, so that a failure shows the script's whole output. The
        // 40 characters are a SHA-1 in hex; a line end after them is dropped.
        infoHash = infoHash.substr(0, 40);
        this->pieceLength = pieceLength;
    }

    // Starts a child whose first line is "port N"; the port, 0 on failure.
    uint16_t startSeed(const std::vector<std::string>& args, int timeoutMs = 60000)
    {
        // Stored before it starts, so the destructor stops it on any outcome, and children[i]
        // follows the order of the calls.
        children.emplace_back(new ChildProcess());
        if (!children.back()->start(args))
            return 0;
        const std::string line = children.back()->readLine(timeoutMs);
        if (line.compare(0, 5, "port ") != 0)
            return 0;
        // "port 51413" gives 51413.
        return static_cast<uint16_t>(std::stoi(line.substr(5)));
    }

    uint16_t startFixtureSeed(const std::string& statsName, const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {"/usr/bin/python3", fixtureSeedScript(),
                                         "seed",       (dir / "seed" / "payload.bin").string(),
                                         std::to_string(pieceLength), infoHash,
                                         (dir / statsName).string()};
        // Options go after the fixed arguments, whose hash and piece length come from makeTorrent.
        args.insert(args.end(), options.begin(), options.end());
        return startSeed(args, 20000);
    }

    void startEngine(bool sequential = false)
    {
        listener = new RecordingCoreListener();
        ZVCoreOptions options = loopbackOptions();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, 0, false, std::vector<char>(),
                                  options));
        ASSERT_NE(nullptr, core);
        boost::filesystem::create_directories(dir / "dest");
        ZVMetaInfoTorrentArgs args;
        args.packageFile = dir / "t.torrent";
        args.destDir = dir / "dest";
        ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
        if (sequential)
            core->setSequentialDownload(id, true);
        core->startTorrent(id, false, false);
        // Peers can be announced as soon as this returns.
        ASSERT_TRUE(listener->waitFor("started", id, 20000));
    }

    // Hands the transfer peers as a tracker reply would.
    void announce(const std::vector<std::string>& peers)
    {
        ZVTorrent* t = core->lookupTorrent(id);
        ASSERT_NE(nullptr, t);
        ZVTrackerResponse::AddrList tcp;
        for (const std::string& p : peers)
            tcp.push_back(ZVNetAddr(p));
        t->getNetCore()->schedBlock(
            [t, tcp] {
                // Looked up inside the block, on the network core; without a connection manager
                // the peers are dropped silently.
                if (t->getConnMan() != nullptr)
                    t->getConnMan()->announceList(tcp, ZVTrackerResponse::AddrList(),
                                                  ZVTrackerResponse::TimedPeerList(), t->getIsZelvoTorrent());
            },
            false);
    }

    uint64_t amountHave()
    {
        uint64_t have = 0;
        // The highest value counts, not the last or the sum: 100, 300, 200 gives 300, and no event
        // gives 0.
        for (const CoreEvent& e : listener->events("bytesArrived"))
            have = std::max<uint64_t>(have, e.value);
        return have;
    }

    bool waitComplete(int timeoutMs)
    {
        return waitUntil([this] { return amountHave() >= content.size(); }, timeoutMs);
    }

    // The downloaded file equals the seed's, byte for byte.
    void expectSameBytes()
    {
        const std::string got = readFile(dir / "dest" / "payload.bin");
        ASSERT_EQ(content.size(), got.size());
        // Compared as a bool so that a mismatch does not print both files.
        EXPECT_TRUE(got == content) << "the downloaded bytes differ";
    }

    // Declared first, hence destroyed last, after the members that use its files.
    ScratchDir dir;
    uint16_t port;
    std::string content;
    std::string infoHash;
    unsigned int pieceLength = 0;
    RecordingCoreListener* listener = nullptr;
    std::unique_ptr<ZVCore> core;
    unsigned int id = 0;
    std::vector<std::unique_ptr<ChildProcess> > children;
};

}  // namespace zvtest
