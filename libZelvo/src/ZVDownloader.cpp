/*
 * Keeps what a download works with, namely storage, connection manager, listener and torrent,
 * together with its mode and progress figures, which start at zero.
 */
#include "ZVDownloader.h"

#include "ZVDownloadListener.h"

ZVDownloader::ZVDownloader(ZVStorage& storage, ZVConnMan& connMan,
                           const boost::shared_ptr<ZVDownloadListener>& listener, unsigned int mode,
                           ZVTorrent* torrent)
    : m_storage(storage), m_connMan(connMan), m_listener(listener), m_torrent(torrent), m_mode(mode),
      m_sequential(false), m_sequentialStartPiece(0), m_suspended(false), m_downloaded(0), m_rate(0),
      m_timeRemaining(0), m_pctAvailable(0)
{
}

ZVDownloader::~ZVDownloader() {}

void ZVDownloader::setSequentialStartPiece(unsigned int piece, bool)
{
    m_sequentialStartPiece = piece;
}

void ZVDownloader::pieceCompleted(unsigned int) {}

bool ZVDownloader::shouldBurstPiece(unsigned int) const
{
    return false;
}

void ZVDownloader::forgetBelow(unsigned int) {}

uint64_t ZVDownloader::getDownloaded() const
{
    // A 64-bit count may take two reads on a 32-bit platform; the mutex keeps it whole provided
    // writers hold it too.
    boost::mutex::scoped_lock lock(m_mutex);
    return m_downloaded;
}
