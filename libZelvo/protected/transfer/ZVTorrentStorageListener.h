/*
 * Ties a storage's callbacks to one transfer, chosen at construction and not changed by any method
 * declared here.
 */
#pragma once

#include "ZVStorageListener.h"

class ZVTorrent;

// The storage's piece reports.
class ZVTorrentStorageListener : public ZVStorageListener {
public:
    explicit ZVTorrentStorageListener(ZVTorrent* torrent) : m_torrent(torrent) {}
    void onPieceDone(ZVResult result, unsigned int index) override;
    void onWriteBacklogDrained() override;
    void onRoomForPieces() override;

private:
    // Held as a plain pointer, so the listener does not keep the transfer alive.
    ZVTorrent* m_torrent;
};
