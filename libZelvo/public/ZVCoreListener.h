#pragma once

#include <cstdint>

#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVTorrentStatusCode.h"

// Everything the engine reports upward, each transfer named by its id (0 for
// a transfer not in the id table at that moment). Called on engine threads:
// an implementation queues a record and never calls back into a blocking
// engine operation from here.
class ZVCoreListener {
public:
    virtual ~ZVCoreListener() {}
    virtual void onTorrentStarted(unsigned int id, uint64_t bytesDone) = 0;
    virtual void onTrackerConnectFailure(unsigned int id) = 0;
    virtual void onTrackerError(unsigned int id, int code) = 0;
    virtual void onBytesArrived(unsigned int id, uint64_t amountHave, uint64_t totalSize,
                                const ZVPeerTypeMap* bytesByKind, int value) = 0;
    virtual void onPeerProgress(unsigned int id, unsigned int perMille) = 0;
    virtual void onStatusUpdate(unsigned int id, ZVTorrentStatusCode code) = 0;
    virtual void onIpUpdate(unsigned int address) = 0;
    virtual void onProxyHttpError(unsigned int status, ZVResult result) = 0;
    // For the client; the engine never raises it.
    virtual void onDieCommand() = 0;
    virtual void onStreamedPackageOpen(unsigned int id) = 0;
    virtual void onNoSp() = 0;
    virtual void onSpTokenRetry(unsigned int id) = 0;
    virtual void onIdle(bool idle) = 0;
    // A posted creation failed on the core thread; the id names nothing.
    virtual void onCreateFailed(unsigned int id, ZVResult result)
    {
        (void)id;
        (void)result;
    }
};
