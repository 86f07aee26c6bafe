#pragma once

#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "ZVBitField.h"
#include "ZVFileLayout.h"

// The layout of a live transfer: pieces become known one at a time (from the
// swarm, the HTTP source or a layout file), each is a file of its own (file
// number = piece index), and together the known pieces always describe one
// gap-free byte stream from offset 0. The total length and the last piece
// become known at the end, if at all. Shared by the core thread and the disk
// threads: every operation on the piece set holds the recursive mutex.
class ZVLiveStreamLayout : public ZVFileLayout {
public:
    // Used while no piece is known.
    static const unsigned int DEFAULT_PIECE_SIZE = 125000;

    typedef FileDescs Pieces;

    ZVLiveStreamLayout(const ZVTorrentHash& hash, const boost::filesystem::wpath& destDir);

    const ZVTorrentHash& getHash() const override { return m_hash; }
    bool includesPos(unsigned long long pos, bool open) override;
    unsigned int pieceForOffset(unsigned long long pos) const override;
    unsigned int fileForOffset(unsigned long long pos) const override;
    bool originater() const override { return m_destDir.empty(); }
    bool openEnded() const override { return true; }
    std::list<unsigned int> filesInPiece(unsigned int piece) const override;
    std::list<unsigned int> piecesInFile(unsigned int file) const override;
    const boost::filesystem::wpath& destDir() const override { return m_destDir; }
    bool isComplete() const override;
    unsigned long long currentSize() const override;
    unsigned long long totalSize() const override;
    // The reference stays valid until the calling thread's next fileDesc:
    // another thread may drop the piece meanwhile.
    const ZVFileDesc& fileDesc(unsigned int file) const override;
    unsigned int fileCount() const override;
    unsigned int knownPieceCount() const override;
    bool pieceCountFinal() const override;
    unsigned int pieceLen(unsigned int piece) const override;
    unsigned long long pieceOffset(unsigned int piece) const override;
    bool havePieceInfo(unsigned int piece) const override;
    unsigned int normalPieceSize() const override;
    unsigned int estimateIndex(unsigned long long pos) const override;
    unsigned long long lowestOffsetFrom(unsigned long long pos) const override;
    unsigned int lowestPieceFrom(unsigned int index) const override;
    void setLowIndex(unsigned int index) override;
    unsigned int lowIndex() const override;
    void setHighIndex(unsigned int index) override;
    unsigned int highIndex() const override;
    void forgetBefore(unsigned int index) override;
    std::vector<unsigned int> knownPiecesVec() override;
    void serialize(const boost::filesystem::wpath& path) override;
    void deserialize(const boost::filesystem::wpath& path) override;

    bool canAddPiece(unsigned int index, unsigned long long offset, unsigned int size) const;
    void addPiece(unsigned int index, unsigned long long offset, unsigned int size);
    void setTotalLength(unsigned long long length);
    void setLastPiece(unsigned int index);
    // The stream's last piece is known (setLastPiece): the high index is final.
    bool lastPieceKnown() const;
    void knownPiecesFrom(unsigned int start, ZVBitField* bits) const;
    unsigned int estimateIndexFrom(unsigned int fromIndex, unsigned long long fromOffset,
                                   unsigned long long pos) const;
    unsigned int estimateIndexBetween(unsigned int fromIndex, unsigned long long fromOffset, unsigned int toIndex,
                                      unsigned long long toOffset, unsigned long long pos) const;
    boost::filesystem::wpath makePath(unsigned int index) const;
    std::string makeUrlSuffix(unsigned int index) const;

    boost::filesystem::wpath m_destDir;
    mutable boost::recursive_mutex m_mutex;
    ZVTorrentHash m_hash;
    std::string m_hashHex;
    std::wstring m_hexDir;
    unsigned long long m_totalLength;
    unsigned long long m_currentSize;
    bool m_totalKnown;
    unsigned int m_highIndex;
    bool m_lastFinal;
    ZVBitField m_known;
    unsigned int m_lowIndex;
    ZVFileDesc m_emptyDesc;
    Pieces m_pieces;

private:
    // The known piece holding pos, the end counted in.
    unsigned int lookupOffset(unsigned long long pos) const;
};
