#include "ZVTorrentDownloaderListener.h"

#include "ZVAnnounceSequencer.h"
#include "ZVConnMan.h"
#include "ZVDownloader.h"
#include "ZVFileLayout.h"
#include "ZVTorrent.h"

void ZVTorrentDownloaderListener::onPieceDone(unsigned int, const ZVPeerTypeMap* bytesByKind)
{
    ZVTorrent& t = *m_torrent;
    if (t.m_connMan && t.m_connMan->isBursting() && t.m_downloader &&
        !t.m_downloader->shouldBurstPiece(t.m_burstStartPiece))
        t.m_connMan->finishBurst();
    if (bytesByKind != nullptr)
        t.m_validStats += *bytesByKind;
    if (t.m_listener)
        t.m_listener->onBytesArrived(t, t.getStorage() ? t.getStorage()->getAmountHave() : 0, bytesByKind,
                                     t.m_totalPeers.load());
    // A live stream has nothing left after each piece it stores while it
    // goes on: it is complete only once its last piece is known and held.
    // Taken for complete at every piece, it announced at once each time,
    // past the tracker's interval and any back-off.
    const ZVFileLayout* layout = t.getLayout();
    const bool canBeComplete = layout == nullptr || !layout->openEnded() || layout->isComplete();
    if (canBeComplete && t.getStorage() && t.getStorage()->getAmountLeft() == 0) {
        if (t.m_host != nullptr)
            t.m_host->downloadComplete(&t);
        if (t.m_announceSequencer && t.m_announceSequencer->isRunning())
            t.m_announceSequencer->reschedule(0);
    }
}

void ZVTorrentDownloaderListener::onIoError()
{
    m_torrent->reportStorageFailure(ZV_STATUS_IO_ERROR);
}

void ZVTorrentDownloaderListener::onPeerProgress(unsigned int perMille)
{
    ZVTorrent& t = *m_torrent;
    if (t.m_listener)
        t.m_listener->onPeerProgress(t, perMille);
    if (perMille == 1000) {
        if (t.m_publishing) {
            t.m_publishing = false;
            if (t.m_host != nullptr)
                t.m_host->publishComplete(&t);
        }
        t.m_showSeeds = false;
    }
}

void ZVTorrentDownloaderListener::onRenameFailure()
{
    m_torrent->reportStorageFailure(ZV_STATUS_RENAME_FAILURE);
}
