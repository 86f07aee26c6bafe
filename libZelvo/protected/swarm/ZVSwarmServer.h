#pragma once

#include <cstdint>

class ZVNetCore;
class ZVSwarmTransfer;
class ZVTorrentHash;

// What the swarm's connections ask of the engine's server: the started
// transfer a handshake names, and the port it takes peers on. ZVServer is
// the one implementation; through this the swarm stays below the core.
// getSwarmTransferInfo and getSwarmTransfer answer any thread.
class ZVSwarmServer {
public:
    virtual ~ZVSwarmServer() = default;
    virtual uint16_t getSwarmPort() const = 0;
    // Any of the three out-pointers may be null.
    virtual void getSwarmTransferInfo(const ZVTorrentHash& hash, bool* active, ZVNetCore** core,
                                      ZVSwarmTransfer** transfer) = 0;
    virtual ZVSwarmTransfer* getSwarmTransfer(const ZVTorrentHash& hash) = 0;
};
