#pragma once

#include "ZVUploadListener.h"

class ZVTorrent;

// The upload side's reports: bytes sent and failed reads.
class ZVTorrentUploadListener : public ZVUploadListener {
public:
    explicit ZVTorrentUploadListener(ZVTorrent* torrent) : m_torrent(torrent) {}
    void onBlockSent(unsigned int bytes) override;
    void onIoError() override;

private:
    ZVTorrent* m_torrent;
};
