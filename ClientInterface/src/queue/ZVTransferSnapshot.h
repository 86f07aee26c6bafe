#pragma once

#include <cstdint>
#include <vector>

// What a transfer's row shows of the engine at one tick: its time remaining
// and its rates, as the facade's getters give them, and the progress the
// engine reported since the last tick. The facade's tick carries the
// snapshots of the transfers whose values changed since the last tick (and
// of those that went), so the application reads them from its own copy
// instead of asking the facade for each row, and applies a transfer's
// progress once a tick instead of once a report.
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
    // The download and upload progress reported since the last tick, per
    // mille in 1..1000 as ZV_MSG_DOWNLOAD_PERCENT and ZV_MSG_UPLOAD_PERCENT
    // carry it: the last download value (a completion stays), the highest
    // upload value. Not set when nothing was reported.
    bool hasDownloadPerMille = false;
    uint32_t downloadPerMille = 0;
    bool hasUploadPerMille = false;
    uint32_t uploadPerMille = 0;

    bool reportsProgress() const { return hasDownloadPerMille || hasUploadPerMille; }

    bool operator==(const ZVTransferSnapshot& o) const
    {
        return torrent == o.torrent && gone == o.gone && timeRemaining == o.timeRemaining &&
               hasDownloadRate == o.hasDownloadRate && downloadRate == o.downloadRate &&
               hasUploadRate == o.hasUploadRate && uploadRate == o.uploadRate && hasDownloads == o.hasDownloads &&
               downloads == o.downloads && hasPeerShare == o.hasPeerShare && peerShare == o.peerShare &&
               hasDownloadPerMille == o.hasDownloadPerMille && downloadPerMille == o.downloadPerMille &&
               hasUploadPerMille == o.hasUploadPerMille && uploadPerMille == o.uploadPerMille;
    }
    bool operator!=(const ZVTransferSnapshot& o) const { return !(*this == o); }
};

typedef std::vector<ZVTransferSnapshot> ZVTransferSnapshots;
