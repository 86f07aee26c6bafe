/*
 * Runs a seeding engine and a downloading engine in one process and joins them by hand, with the
 * peer address injected straight into the viewer's transfer. startSeed and startViewer must
 * succeed first. The id that download returns is then passed to announceSeed or announcePeer. Both
 * engines keep their files below the shared scratch directory.
 */
#include "ZVSeedAndViewer.h"

#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVConnMan.h"
#include "ZVMetaInfoTorrentArgs.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVTestPorts.h"
#include "ZVTorrent.h"
#include "ZVTrackerResponse.h"

namespace zvtest {

SeedAndViewer::SeedAndViewer(unsigned int seedRate) : m_seedRate(seedRate) {}

SeedAndViewer::~SeedAndViewer()
{
    // Both engines end here, viewer first, while dir, which holds their files, still exists.
    viewer.reset();
    seed.reset();
}

// A failed ASSERT returns from this function only, leaving later packages unstarted, so callers
// must check for fatal failures themselves.
void SeedAndViewer::startSeed(const std::vector<MadePackage>& packages)
{
    ZVCoreOptions options = seedingOptions();
    options.loopbackIsInternet = true;
    seedListener = new RecordingCoreListener();
    seed.reset(ZVCore::create(seedListener, nullptr, (dir / "seeddata").wstring(), freePort(100), 0, false,
                              std::vector<char>(), options));
    ASSERT_NE(nullptr, seed);
    seed->setMaxUlRate(m_seedRate);
    for (const MadePackage& p : packages) {
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = p.packageFile;
        args.destDir = dir / "sent";
        args.run.start = true;
        args.run.resumeCheck = true;
        ASSERT_EQ(ZV_OK, seed->createTorrent(args, &id));
        CoreEvent started;
        ASSERT_TRUE(seedListener->waitFor("started", id, 60000, &started));
        // Only contents[0] is measured, so each package is expected to hold a single file.
        ASSERT_EQ(p.contents[0].size(), started.value) << "the seed holds the whole file";
    }
}

void SeedAndViewer::startViewer()
{
    localPort = freePort();
    viewerListener = new RecordingCoreListener();
    viewer.reset(ZVCore::create(viewerListener, nullptr, (dir / "viewerdata").wstring(), freePort(100), localPort,
                                false, std::vector<char>(), loopbackOptions()));
    ASSERT_NE(nullptr, viewer);
    boost::filesystem::create_directories(dir / "received");
}

// ASSERT macros need a void function, so failures here are recorded with EXPECT and the run goes
// on; the id returned may then be 0.
unsigned int SeedAndViewer::download(const MadePackage& p, bool sequential)
{
    unsigned int id = 0;
    ZVMetaInfoTorrentArgs args;
    args.packageFile = p.packageFile;
    args.destDir = dir / "received";
    EXPECT_EQ(ZV_OK, viewer->createTorrent(args, &id));
    // Set on its own: the creation's settings would replace the tracker the
    // package names as well.
    if (sequential)
        viewer->setSequentialDownload(id, true);
    viewer->startTorrent(id, false, false);
    CoreEvent started;
    EXPECT_TRUE(viewerListener->waitFor("started", id, 20000, &started));
    EXPECT_EQ(0u, started.value);
    return id;
}

void SeedAndViewer::announceSeed(unsigned int id) { announcePeer(id, seed->getSwarmPort()); }

void SeedAndViewer::announcePeer(unsigned int id, uint16_t port)
{
    ZVTorrent* t = viewer->lookupTorrent(id);
    ASSERT_NE(nullptr, t);
    ZVTrackerResponse::AddrList tcp;
    tcp.push_back(ZVNetAddr("127.0.0.1:" + std::to_string(port)));
    // The block holds t as a bare pointer, so the transfer must outlive it; tcp is its own copy.
    t->getNetCore()->schedBlock(
        [t, tcp] {
            // Without a connection manager the announcement is dropped silently, and the transfer
            // learns of no peer.
            if (t->getConnMan() != nullptr)
                t->getConnMan()->announceList(tcp, ZVTrackerResponse::AddrList(), ZVTrackerResponse::TimedPeerList(),
                                              t->getIsZelvoTorrent());
        },
        false);
}

}  // namespace zvtest
