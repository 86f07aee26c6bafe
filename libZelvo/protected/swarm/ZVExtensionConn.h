#pragma once

#include <string>

#include "ZVResult.h"

class ZVByteRange;
class ZVExtensionManager;
class ZVPexConnMan;

// What the peer wire extensions need of the connection they run on (the
// swarm connection implements it). Used on the connection's thread.
class ZVExtensionConn {
public:
    virtual ~ZVExtensionConn() {}

    // Message 20 under the given extension id.
    virtual ZVResult sendExtension(char extensionId, const ZVByteRange& payload) = 0;
    // The peer's address as text, for log lines.
    virtual const std::string& getName() = 0;
    // The peer-exchange side of the transfer's connection manager; null while
    // the connection has none.
    virtual ZVPexConnMan* getPexConnMan() = 0;
    // The connection's own extension state.
    virtual ZVExtensionManager& getExtensionManager() = 0;
};
