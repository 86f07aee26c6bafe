/*
 * Answers questions about a live stream's pieces by asking the torrent at the time of each call,
 * keeping no copy of the answers. The piece reader held beside the torrent is built over the same
 * torrent, so both see the same stream.
 */
#include "ZVTorrentLiveSource.h"

#include "ZVFileLayout.h"
#include "ZVStorage.h"
#include "ZVTorrent.h"

ZVTorrentLiveSource::ZVTorrentLiveSource(ZVTorrent& torrent, ZVStreamEncrypter* encrypter)
    : m_torrent(torrent), m_pieces(torrent, encrypter)
{
}

uint64_t ZVTorrentLiveSource::pieceRateUs() { return m_torrent.getPieceRate(); }

uint32_t ZVTorrentLiveSource::firstLive() { return m_torrent.getFirstLive(); }

uint32_t ZVTorrentLiveSource::highPlayableIndex() { return m_torrent.highPlayableIndex(); }

uint32_t ZVTorrentLiveSource::lastPiece() { return m_torrent.liveLastPiece(); }

uint32_t ZVTorrentLiveSource::expiredBelow()
{
    // Expiry raises the layout's low index as it lets pieces go.
    ZVStorage* storage = m_torrent.getStorage();
    // Without storage the answer is 0, and as no index lies below 0, no piece then counts as
    // expired.
    return storage ? storage->getLayout().lowIndex() : 0;
}

void ZVTorrentLiveSource::fetchHeaderPiece(const HeaderDone& done) { m_torrent.fetchHeaderPiece(done); }

void ZVTorrentLiveSource::setSequentialStartPiece(uint32_t piece, bool burst)
{
    m_torrent.setSequentialStartPiece(piece, burst);
}
