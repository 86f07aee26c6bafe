#pragma once

#include <cstdint>

#include <boost/noncopyable.hpp>

#include "ZVPeerRates.h"
#include "ZVPeerTypeMap.h"

class ZVTorrent;

// What the facade's thread reads of a transfer for its status: the amounts,
// rates and the peers' share, read there under the locks and atomics of the
// parts that count them (each tells "not running yet" by its own value),
// and the few figures only the core thread may read, which the caller waits
// for. Owned by its transfer.
class ZVTorrentFigures : private boost::noncopyable {
public:
    explicit ZVTorrentFigures(ZVTorrent& torrent) : m_torrent(torrent) {}

    // All bits set while there is no storage.
    uint64_t unverifiedBytecount() const;
    uint64_t downloaded() const;
    uint64_t bytesSent() const;
    // -2 while not initialized.
    unsigned int bitRate() const;
    unsigned int timeRemaining() const;
    unsigned int pctAvailableOnPeers() const;

    // Any thread: asked on the core thread, waited for elsewhere (never
    // while holding a lock a core-thread handler could need).
    ZVPeerRates peerRates();
    void validStats(ZVPeerTypeMap& out);
    bool beingStreamed();
    bool query(bool (*query)(ZVTorrent*));

private:
    ZVTorrent& m_torrent;
};
