/*
 * Counts sent bytes under the torrent's mutex and reports upload I/O errors as storage failures.
 */
#include "ZVTorrentUploadListener.h"

#include "ZVTorrent.h"

void ZVTorrentUploadListener::onBlockSent(unsigned int bytes)
{
    boost::mutex::scoped_lock lock(m_torrent->m_mutex);
    m_torrent->m_bytesSent += bytes;
}

void ZVTorrentUploadListener::onIoError()
{
    m_torrent->reportStorageFailure(ZV_STATUS_IO_ERROR);
}
