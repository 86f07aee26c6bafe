#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

class ZVBuf;

// What every transfer is created from, package or live stream, by name: the
// client fills it once and the engine hands it on to the transfer as it is.
struct ZVTransferArgs {
    // Where the transfer lives. Empty only for a package sent from here,
    // whose local package file names its files by their full paths.
    boost::filesystem::wpath destDir;
    // The tracker: this one, else the package file's.
    std::string trackerUrl;
    uint16_t udpTrackerPort = 0;
    // Borrowed for the creation; the transfer keeps its own copy.
    const char* passwordHash = nullptr;
    // A package sent from here that is not yet complete.
    bool publishing = false;
    // The transfer's logger: its level and the peer log of earlier runs
    // (borrowed for the creation, may be null).
    unsigned int logLevel = 0;
    ZVBuf* savedLog = nullptr;
    // Set: the peer log is the one this buffer holds when the core thread
    // makes the transfer, in place of savedLog. A destroy of the transfer's
    // earlier run, posted before this creation, writes its last log there,
    // which the client has not seen yet. Written and read on the core thread.
    std::shared_ptr<ZVBuf> savedLogOnCore;
    // The facade's "encrypt on disk": data stays encrypted in the files.
    bool storageFlag = false;
    // The facade's "HTTP encrypted": CDN blocks arrive already encrypted.
    bool cdnEncrypted = false;
    // The facade's donor mode: the downloader runs only while streamed.
    bool suspendUntilStreamed = false;

    // What runs in the same trip to the core thread as the creation, in this
    // order, so that no second call is needed before the transfer starts.
    struct Start {
        // Set: the transfer is started (after the settings, when given).
        bool start = false;
        // The transfer ran before: its files are checked against the
        // fast-resume record.
        bool resumeCheck = false;
        // Initialised but making no connections until woken.
        bool asleep = false;
        // Set: the settings below replace the transfer's own defaults.
        bool settings = false;
        std::string sourceUrl;
        bool sequentialDownload = false;
        unsigned int streamedTargetRate = 0;
        unsigned int idleTargetRate = 0;
        unsigned int maxHttpConns = 2;
        std::string spToken;
        long long lastPlayTime = 0;
        bool noP2P = false;
        std::string trackerToken;
        bool requestSeeds = false;
    };
    Start run;
};
