#pragma once

#include <boost/noncopyable.hpp>

#include "ZVLiveMediaSource.h"
#include "ZVTorrentPieceSource.h"

class ZVStreamEncrypter;
class ZVTorrent;

// A live transfer as the live media manager sees it: reads go through the
// transfer's storage like any media read, timing and the header piece come
// from the transfer. Core thread.
class ZVTorrentLiveSource : public ZVLiveMediaSource, private boost::noncopyable {
public:
    // The encrypter is borrowed and must outlive the source.
    ZVTorrentLiveSource(ZVTorrent& torrent, ZVStreamEncrypter* encrypter);

    uint64_t fileLength() override { return m_pieces.fileLength(); }
    uint32_t pieceForOffset(uint64_t offset) override { return m_pieces.pieceForOffset(offset); }
    uint64_t pieceOffset(uint32_t piece) override { return m_pieces.pieceOffset(piece); }
    uint32_t pieceLength(uint32_t piece) override { return m_pieces.pieceLength(piece); }
    bool hasPiece(uint32_t piece) override { return m_pieces.hasPiece(piece); }
    void setSequentialStart(uint64_t offset, bool burst) override { m_pieces.setSequentialStart(offset, burst); }
    void read(uint32_t piece, uint32_t begin, uint32_t length, void* tag, ReadDone const& done) override
    {
        m_pieces.read(piece, begin, length, tag, done);
    }
    void cancelReads(void* tag) override { m_pieces.cancelReads(tag); }

    uint64_t pieceRateUs() override;
    uint32_t firstLive() override;
    uint32_t highPlayableIndex() override;
    uint32_t lastPiece() override;
    uint32_t expiredBelow() override;
    void fetchHeaderPiece(const HeaderDone& done) override;
    void setSequentialStartPiece(uint32_t piece, bool burst) override;

private:
    ZVTorrent& m_torrent;
    ZVTorrentPieceSource m_pieces;
};
