#pragma once

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>

class ZVCoreThread;
class ZVLanFinder;
class ZVProxySettings;
class ZVRateLimiter;
class ZVServer;
class ZVSwarmServer;
class ZVTorrent;
class ZVUploadReader;

// What a transfer asks of the engine thread it lives on and of that
// thread's server: its identity and settings, the shared upload groups,
// the seeding scheduler's events and the local streams. The core thread is
// the one implementation; through this the transfer stays below the core.
// Core thread, except inStartup (any thread).
class ZVTransferHost {
public:
    virtual ~ZVTransferHost() = default;

    // The engine's own objects, for the layers above that hold a transfer
    // (opaque here). The server is null once the engine stops.
    virtual ZVCoreThread* hostCoreThread() = 0;
    virtual ZVServer* getServer() const = 0;
    virtual ZVSwarmServer* hostSwarmServer() = 0;

    virtual const std::vector<char>& getPeerId() const = 0;
    virtual const boost::filesystem::wpath& getDataDirectory() const = 0;
    virtual const ZVProxySettings* getProxySettings() const = 0;
    // The swarm port the server bound; 0 without a server.
    virtual uint16_t getSwarmPort() const = 0;
    virtual bool inStartup() const = 0;

    // The upload groups (local network or internet) every transfer shares.
    virtual ZVRateLimiter* getRateLimiter(bool local) const = 0;
    virtual ZVUploadReader* getUploadReader(bool local) const = 0;
    virtual const ZVLanFinder& getLanFinder() const = 0;

    // The seeding scheduler's events.
    virtual void ossScoreChanged(ZVTorrent* torrent) = 0;
    virtual void startedStreaming(ZVTorrent* torrent) = 0;
    virtual void finishedStreaming(ZVTorrent* torrent) = 0;
    virtual void publishComplete(ZVTorrent* torrent) = 0;
    virtual void downloadComplete(ZVTorrent* torrent) = 0;

    // The server's side: its local streams of the transfer, and its
    // registry of started transfers. Without a server they do nothing.
    virtual bool hasStreams(ZVTorrent* torrent) = 0;
    virtual void notifyStreams(ZVTorrent& torrent, uint32_t piece) = 0;
    virtual void closeStreams(ZVTorrent* torrent) = 0;
    virtual void removeStartedTorrent(ZVTorrent* torrent) = 0;
};
