/*
 * Carries a downloader's finished pieces, peer progress, I/O errors and rename failures to the
 * transfer it was built for.
 */
#pragma once

#include "ZVDownloadListener.h"

class ZVTorrent;

// The downloader's reports.
class ZVTorrentDownloaderListener : public ZVDownloadListener {
public:
    explicit ZVTorrentDownloaderListener(ZVTorrent* torrent) : m_torrent(torrent) {}
    void onPieceDone(unsigned int index, const ZVPeerTypeMap* bytesByKind) override;
    void onIoError() override;
    void onPeerProgress(unsigned int perMille) override;
    void onRenameFailure() override;

private:
    // Not owned; it must outlive the last report.
    ZVTorrent* m_torrent;
};
