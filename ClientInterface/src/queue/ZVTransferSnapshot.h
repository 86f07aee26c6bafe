#pragma once

#include <cstdint>
#include <vector>

// What a transfer's row shows of the engine at one tick: its time remaining
// and its rates, as the facade's getters give them. The facade's tick
// carries the snapshots of the transfers whose values changed since the last
// tick (and of those that went), so the application reads them from its own
// copy instead of asking the facade for each row.
struct ZVTransferSnapshot {
    uint32_t torrent = 0;
    // The transfer left the facade's table: forget it.
    bool gone = false;
    // getTimeRemaining: seconds, -1 for no record, -2 when not in the engine.
    int32_t timeRemaining = -1;
    // getDownloadRate and getUploadRate: the rate when it answered ZV_OK.
    bool hasDownloadRate = false;
    uint32_t downloadRate = 0;
    bool hasUploadRate = false;
    uint32_t uploadRate = 0;
    // getNumberDownloads of a package sent from here, in the engine: the
    // tracker's count of its downloads (0xFFFFFFFF while unknown).
    bool hasDownloads = false;
    uint32_t downloads = 0;
    // getPctAvailableOnPeers of a package sent from here: what the peers
    // hold of it, per mille, when it answered ZV_OK.
    bool hasPeerShare = false;
    uint32_t peerShare = 0;

    bool operator==(const ZVTransferSnapshot& o) const
    {
        return torrent == o.torrent && gone == o.gone && timeRemaining == o.timeRemaining &&
               hasDownloadRate == o.hasDownloadRate && downloadRate == o.downloadRate &&
               hasUploadRate == o.hasUploadRate && uploadRate == o.uploadRate && hasDownloads == o.hasDownloads &&
               downloads == o.downloads && hasPeerShare == o.hasPeerShare && peerShare == o.peerShare;
    }
    bool operator!=(const ZVTransferSnapshot& o) const { return !(*this == o); }
};

typedef std::vector<ZVTransferSnapshot> ZVTransferSnapshots;
