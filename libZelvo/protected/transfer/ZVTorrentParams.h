#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVLiveStreamTorrentArgs.h"
#include "ZVMetaInfoTorrentArgs.h"
#include "ZVTransferArgs.h"

class ZVAnnounceListener;
class ZVConnectivity;
class ZVDnsResolver;
class ZVNetCore;
class ZVStorageManager;
class ZVTransferHost;

// Everything a transfer is created from, by name: what its creator asked
// for (the fields as the creator named them) and the engine parts it lives
// on. A package transfer reads the package files and ignores the live
// fields; a live stream has no package files and is named by its hash. The
// links may be null in tests that build a transfer without an engine around
// it.
struct ZVTorrentParams : ZVTransferArgs, ZVMetaInfoFiles, ZVLiveStreamTiming {
    // The engine parts the transfer lives on.
    // The core thread, and through it the server.
    ZVTransferHost* host = nullptr;
    ZVNetCore* netCore = nullptr;
    ZVStorageManager* storageManager = nullptr;
    ZVConnectivity* connectivity = nullptr;
    ZVDnsResolver* resolver = nullptr;

    boost::shared_ptr<ZVAnnounceListener> announceListener;
};
