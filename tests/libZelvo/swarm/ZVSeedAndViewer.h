#pragma once

// Two engines on 127.0.0.1 (each made with ZVCore::create): a seed holding
// whole packages under a capped upload rate, and a viewer downloading them
// with its local server up, as the players' tests use them.

#include <cstdint>
#include <memory>
#include <vector>

#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVPackageTestSupport.h"

namespace zvtest {

class SeedAndViewer {
public:
    // seedRate: the seed's upload cap in bytes a second, which holds for
    // loopback peers too, so that a download lasts.
    explicit SeedAndViewer(unsigned int seedRate);
    virtual ~SeedAndViewer();

    // The seed, each package's transfer started over its files below
    // dir/"sent" and seen whole.
    void startSeed(const std::vector<MadePackage>& packages);
    // The viewer, its local server on localPort, downloading into
    // dir/"received".
    void startViewer();
    // The package's transfer in the viewer (in-order download when
    // sequential), with nothing on disk and no peer yet.
    unsigned int download(const MadePackage& p, bool sequential);
    // Tells the viewer's transfer of the seed, as a tracker answer would,
    // or of another peer on 127.0.0.1 at the port.
    void announceSeed(unsigned int id);
    void announcePeer(unsigned int id, uint16_t port);

    ScratchDir dir;
    uint16_t localPort = 0;
    // Owned by their engines.
    RecordingCoreListener* seedListener = nullptr;
    RecordingCoreListener* viewerListener = nullptr;
    std::unique_ptr<ZVCore> seed;
    std::unique_ptr<ZVCore> viewer;

private:
    unsigned int m_seedRate;
};

}  // namespace zvtest
