#pragma once

#include <list>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "ZVFileDesc.h"
#include "ZVTorrentHash.h"

// The mapping between pieces, files and byte offsets of a transfer. Index and
// length answers are 0xFFFFFFFF when there is none; pieceOffset gives all ones.
class ZVFileLayout {
public:
    // Files (or pieces) of a layout, by index and by offset; each kind of
    // layout keeps its entries in one.
    struct byIndex {};
    struct byOffset {};
    typedef boost::multi_index_container<
        ZVFileDesc,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<boost::multi_index::tag<byIndex>,
                                               boost::multi_index::member<ZVFileDesc, unsigned int, &ZVFileDesc::m_index> >,
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<byOffset>,
                boost::multi_index::member<ZVFileDesc, unsigned long long, &ZVFileDesc::m_offset> > > >
        FileDescs;

    static constexpr unsigned int NOT_FOUND = 0xFFFFFFFFu;
    static constexpr unsigned long long NO_OFFSET = ~0ULL;

    virtual ~ZVFileLayout() {}

    virtual const ZVTorrentHash& getHash() const = 0;
    virtual bool includesPos(unsigned long long pos, bool flag) = 0;
    virtual unsigned int pieceForOffset(unsigned long long offset) const = 0;
    virtual unsigned int fileForOffset(unsigned long long offset) const = 0;
    virtual bool originater() const = 0;
    virtual bool openEnded() const = 0;
    virtual std::list<unsigned int> filesInPiece(unsigned int piece) const = 0;
    virtual std::list<unsigned int> piecesInFile(unsigned int file) const = 0;
    // A file's pieces when they are one run, first to last; false when the
    // file has none or the layout numbers them otherwise (piecesInFile lists
    // them). Asked at every recorded piece: no list of a large file's pieces.
    virtual bool pieceRunOfFile(unsigned int, unsigned int*, unsigned int*) const { return false; }
    virtual const boost::filesystem::wpath& destDir() const = 0;
    virtual bool isComplete() const = 0;
    virtual unsigned long long currentSize() const = 0;
    virtual unsigned long long totalSize() const = 0;
    virtual const ZVFileDesc& fileDesc(unsigned int file) const = 0;
    virtual unsigned int fileCount() const = 0;
    virtual unsigned int knownPieceCount() const = 0;
    virtual bool pieceCountFinal() const = 0;
    virtual unsigned int pieceLen(unsigned int piece) const = 0;
    virtual unsigned long long pieceOffset(unsigned int piece) const = 0;
    virtual bool havePieceInfo(unsigned int piece) const = 0;
    virtual unsigned int normalPieceSize() const = 0;
    virtual unsigned int estimateIndex(unsigned long long offset) const = 0;
    virtual unsigned long long lowestOffsetFrom(unsigned long long offset) const = 0;
    virtual unsigned int lowestPieceFrom(unsigned int piece) const = 0;
    virtual void setLowIndex(unsigned int index) = 0;
    virtual unsigned int lowIndex() const = 0;
    virtual void setHighIndex(unsigned int index) = 0;
    virtual unsigned int highIndex() const = 0;
    virtual void forgetBefore(unsigned int index) = 0;
    // The file indices the file pool opens a container for.
    virtual std::vector<unsigned int> knownPiecesVec() = 0;
    virtual void serialize(const boost::filesystem::wpath&) {}
    virtual void deserialize(const boost::filesystem::wpath&) {}
};
