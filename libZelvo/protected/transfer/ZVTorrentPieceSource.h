#pragma once

#include <boost/noncopyable.hpp>

#include "ZVMediaPieceSource.h"

class ZVStreamEncrypter;
class ZVStoredTransfer;
class ZVTorrent;

// A transfer's pieces as a media manager reads them: the storage's
// verified pieces, its file layout, and reads on the storage manager's
// disk threads, deciphered with the viewer's stream key (or the transfer's
// own cipher when the encrypter is null). Core thread.
class ZVTorrentPieceSource : public ZVMediaPieceSource, private boost::noncopyable {
public:
    // The encrypter is borrowed and must outlive the source.
    ZVTorrentPieceSource(ZVStoredTransfer& torrent, ZVStreamEncrypter* encrypter);
    // The transfer's own storage view.
    ZVTorrentPieceSource(ZVTorrent& torrent, ZVStreamEncrypter* encrypter);

    uint64_t fileLength() override;
    uint32_t pieceForOffset(uint64_t offset) override;
    uint64_t pieceOffset(uint32_t piece) override;
    uint32_t pieceLength(uint32_t piece) override;
    bool hasPiece(uint32_t piece) override;
    void setSequentialStart(uint64_t offset, bool burst) override;
    void read(uint32_t piece, uint32_t begin, uint32_t length, void* tag,
              ReadDone const& done) override;
    // The storage reads by offset, across pieces and files alike.
    bool readsAcrossPieces() override { return true; }
    void cancelReads(void* tag) override;

private:
    ZVStoredTransfer& m_torrent;
    ZVStreamEncrypter* m_encrypter;
};
