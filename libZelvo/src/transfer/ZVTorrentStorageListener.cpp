#include "ZVTorrentStorageListener.h"

#include "ZVConnMan.h"
#include "ZVDownloader.h"
#include "ZVFileLayout.h"
#include "ZVTorrent.h"
#include "ZVTorrentLive.h"

void ZVTorrentStorageListener::onPieceDone(ZVResult result, unsigned int index)
{
    ZVTorrent& t = *m_torrent;
    if (result == ZV_ERR_PIECE_HASH) {
        if (t.m_downloader)
            t.m_downloader->pieceCheckFailed(index);
        return;
    }
    if (result == ZV_RENAME_FAILURE) {
        t.reportStorageFailure(ZV_STATUS_RENAME_FAILURE);
        return;
    }
    if (result != ZV_OK) {
        // Whatever the code (a full disk, a file that could not be opened or
        // made, a piece that left the layout), nothing of the piece is kept:
        // counted as stored, peers would be told of bytes we do not have and
        // the transfer would end with a hole. Unless it is asked for again
        // the transfer stops one piece short once the disk takes writes.
        if (t.m_downloader)
            t.m_downloader->pieceWriteFailed(index);
        // A live piece that expired while it was written is wanted by no
        // one: no failure the user could act on.
        const ZVFileLayout* layout = t.getLayout();
        if (layout != nullptr && layout->openEnded() && index < layout->lowIndex())
            return;
        t.reportStorageFailure(ZV_STATUS_IO_ERROR);
        return;
    }
    t.m_storageFailure = 0;  // the disk takes writes again
    if (t.m_connMan)
        t.m_connMan->broadcastHave(index);
    if (t.m_downloader)
        t.m_downloader->pieceCompleted(index);
    if (t.m_live)
        t.m_live->pieceStored();
    if (t.m_host != nullptr)
        t.m_host->notifyStreams(t, index);
    t.m_viewers.pieceStored(index);
}

void ZVTorrentStorageListener::onWriteBacklogDrained()
{
    if (m_torrent->m_downloader)
        m_torrent->m_downloader->restartRequests();
}

void ZVTorrentStorageListener::onRoomForPieces()
{
    if (m_torrent->m_downloader)
        m_torrent->m_downloader->restartRequests();
}
