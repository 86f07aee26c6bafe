#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVTorrentHash.h"
#include "ZVTransferArgs.h"

class ZVAnnounceListener;
class ZVConnectivity;
class ZVDnsResolver;
class ZVMetaInfo;
class ZVNetCore;
class ZVStorageManager;
class ZVTransferHost;

// Everything a transfer is created from, by name: what its creator asked
// for (the shared fields, as the creator named them) and the engine parts it
// lives on. A package transfer reads the package files and ignores the live
// fields; a live stream has no package files and is named by its hash. The
// links may be null in tests that build a transfer without an engine around
// it.
struct ZVTorrentParams : ZVTransferArgs {
    // The engine parts the transfer lives on.
    // The core thread, and through it the server.
    ZVTransferHost* host = nullptr;
    ZVNetCore* netCore = nullptr;
    ZVStorageManager* storageManager = nullptr;
    ZVConnectivity* connectivity = nullptr;
    ZVDnsResolver* resolver = nullptr;

    // The package files (empty for a live stream); for a package sent from
    // here the local one naming the files by full path, and the copy peers get.
    boost::filesystem::wpath packageFile;
    boost::filesystem::wpath secondPackageFile;
    // packageFile already read by the creator (see ZVMetaInfoTorrentArgs).
    boost::shared_ptr<ZVMetaInfo> metaInfo;
    boost::shared_ptr<ZVAnnounceListener> announceListener;

    // A live stream's hash and timing.
    ZVTorrentHash liveHash;
    unsigned int pieceRateMs = 1000;
    unsigned int blockDivisor = 10;
    unsigned int serviceDelayMs = 10000;
    bool lastPieceKnown = false;
    unsigned int lastPiece = 0;
    // 0: live pieces never expire.
    unsigned int pieceExpirationMs = 0;
};
