#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVStoredTransfer.h"

class ZVRtmpConn;
class ZVStreamEncrypter;
class ZVTransferViewer;

// One transfer as the local streams see it (the HTTP file and FLV streams,
// the RTMP access and the viewers it adopts): its stored pieces (the
// storage view), expiry, the key checks, its size, and what a stream
// reports back. The transfer is
// the one implementation; through this the streams need nothing else of
// it, and tests hand a fake. Core thread.
class ZVStreamTransfer : public ZVStoredTransfer {
public:
    // The time (microseconds since 1970) after which the transfer may no
    // longer be played; 0 or less: no limit.
    virtual int64_t getLastPlayTime() const = 0;
    // The transfer keeps its data encrypted in its files, so players need a key.
    virtual bool getStorageFlag() const = 0;
    // The 16-byte start value of the transfer's cipher (empty without one).
    virtual std::vector<char> getEncStart() const = 0;
    // ZV_OK when the encrypter's key (null: the package's own) passes the
    // package's key check.
    virtual ZVResult checkKey(ZVStreamEncrypter* encrypter) const = 0;
    // Total size in bytes of the transfer's files.
    virtual unsigned long long getTotalSize() const = 0;
    // A live transfer: open-ended, played over RTMP only.
    virtual bool isLive() const = 0;
    // A live stream that has given no piece for as long as a player waits:
    // there is nothing to play, and a new viewer is refused at once.
    virtual bool liveStreamEnded() const { return false; }

    // A player has taken enough of the package to count it as opened.
    virtual void notifyStreamedPackageOpen() = 0;
    // Adopts an RTMP viewer: keeps it and tells it of the pieces to come.
    virtual ZVResult addConn(const boost::shared_ptr<ZVTransferViewer>& viewer) = 0;
    // The viewer's connection is going (its destructor runs), and it is
    // finished (the transfer lets go of its viewer, which may destroy the
    // connection once this call has returned).
    virtual void viewerClosing(ZVRtmpConn& conn) = 0;
    virtual void viewerClosed(ZVRtmpConn& conn) = 0;
};
