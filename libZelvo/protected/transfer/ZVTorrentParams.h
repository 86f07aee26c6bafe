#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVTorrentHash.h"

class ZVAnnounceListener;
class ZVConnectivity;
class ZVDnsResolver;
class ZVNetCore;
class ZVStorageManager;
class ZVTransferHost;

// Everything a transfer is created from, by name. A package transfer reads
// the package files and ignores the live fields; a live stream has no
// package files and is named by its hash. The links may be null in tests
// that build a transfer without an engine around it.
struct ZVTorrentParams {
    // The engine parts the transfer lives on.
    // The core thread, and through it the server.
    ZVTransferHost* host = nullptr;
    ZVNetCore* netCore = nullptr;
    ZVStorageManager* storageManager = nullptr;
    ZVConnectivity* connectivity = nullptr;
    ZVDnsResolver* resolver = nullptr;

    // What the transfer is and where it lives. Empty for a package sent
    // from here (its local package file names the files by full path).
    boost::filesystem::wpath destDir;
    boost::filesystem::wpath packageFile;
    // The copy peers get of a package sent from here.
    boost::filesystem::wpath secondPackageFile;

    // The tracker: this one, else the package file's.
    std::string trackerUrl;
    uint16_t udpTrackerPort = 0;
    boost::shared_ptr<ZVAnnounceListener> announceListener;

    // Borrowed; the transfer keeps its own copy of what it needs.
    const char* passwordHash = nullptr;
    bool publishing = false;
    bool storageFlag = false;
    bool cdnEncrypted = false;
    bool suspendUntilStreamed = false;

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
