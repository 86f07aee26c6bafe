/*
 * Maps between byte offsets, piece numbers and file numbers of content whose size is fixed. As the
 * end is known from the start, the questions about growth get constant answers: the layout is
 * complete, not open-ended, and its current size is its total size. None of the inline answers
 * tells whether a piece's data has arrived.
 */
#pragma once

#include "ZVFileLayout.h"

class ZVMetaInfo;

// The layout of a package: fixed pieces over the files of its package file,
// below a destination directory (empty on the node that made the package,
// whose files are named by their own paths). Read-only after construction.
class ZVMetaInfoLayout : public ZVFileLayout {
public:
    typedef FileDescs Files;

    ZVMetaInfoLayout(const ZVMetaInfo& metaInfo, const boost::filesystem::wpath& destDir);

    const ZVTorrentHash& getHash() const override { return m_hash; }
    // The end is exclusive: with a total of 1000, position 999 is inside and 1000 is not. The flag
    // makes no difference here.
    bool includesPos(unsigned long long pos, bool) override { return pos < m_totalSize; }
    unsigned int pieceForOffset(unsigned long long offset) const override;
    unsigned int fileForOffset(unsigned long long offset) const override;
    // Derived from the directory alone, so an empty destDir passed on any other node would make it
    // count as the maker.
    bool originater() const override { return m_destDir.empty(); }
    bool openEnded() const override { return false; }
    std::list<unsigned int> filesInPiece(unsigned int piece) const override;
    std::list<unsigned int> piecesInFile(unsigned int file) const override;
    bool pieceRunOfFile(unsigned int file, unsigned int* first, unsigned int* last) const override;
    const boost::filesystem::wpath& destDir() const override { return m_destDir; }
    bool isComplete() const override { return true; }
    unsigned long long currentSize() const override { return m_totalSize; }
    unsigned long long totalSize() const override { return m_totalSize; }
    const ZVFileDesc& fileDesc(unsigned int file) const override;
    unsigned int fileCount() const override { return static_cast<unsigned int>(m_files.size()); }
    unsigned int knownPieceCount() const override { return static_cast<unsigned int>(m_pieceCount); }
    bool pieceCountFinal() const override { return true; }
    unsigned int pieceLen(unsigned int piece) const override;
    unsigned long long pieceOffset(unsigned int piece) const override;
    // A bound check on the index, not a sign that the piece is on disk.
    bool havePieceInfo(unsigned int piece) const override { return piece < m_pieceCount; }
    unsigned int normalPieceSize() const override { return static_cast<unsigned int>(m_pieceSize); }
    unsigned int estimateIndex(unsigned long long offset) const override { return pieceForOffset(offset); }
    unsigned long long lowestOffsetFrom(unsigned long long offset) const override { return offset; }
    unsigned int lowestPieceFrom(unsigned int piece) const override { return piece; }
    void setLowIndex(unsigned int) override;
    // Stays 0 whatever setLowIndex was given.
    unsigned int lowIndex() const override { return 0; }
    void setHighIndex(unsigned int) override;
    // Pieces count from 0, so 10 pieces give 9; this presumes at least one piece.
    unsigned int highIndex() const override { return static_cast<unsigned int>(m_pieceCount - 1); }
    void forgetBefore(unsigned int) override;
    std::vector<unsigned int> knownPiecesVec() override;

    boost::filesystem::wpath m_destDir;
    ZVTorrentHash m_hash;
    unsigned long long m_totalSize;
    // Being 64-bit, it keeps products with a piece index from wrapping: piece 5000 of 1048576
    // bytes starts at 5242880000, beyond 32 bits.
    unsigned long long m_pieceSize;
    unsigned long long m_pieceCount;
    unsigned long long m_lastPieceSize;
    ZVFileDesc m_noFile;
    Files m_files;
};
