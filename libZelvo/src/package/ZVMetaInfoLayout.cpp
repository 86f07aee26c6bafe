/*
 * Maps between byte offsets, pieces and files of a package. The constructor derives the piece
 * count and copies the file list into a container that is searched by offset or by index; the
 * other methods only read these. Pieces and files both divide the same byte range, so each lookup
 * goes through an offset. Failed lookups return NOT_FOUND, NO_OFFSET, an empty list or an empty
 * descriptor.
 */
#include "ZVMetaInfoLayout.h"

#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVUtil.h"

ZVMetaInfoLayout::ZVMetaInfoLayout(const ZVMetaInfo& metaInfo, const boost::filesystem::wpath& destDir)
    : m_destDir(destDir),
      m_hash(metaInfo.m_info.m_infoHash),
      m_totalSize(metaInfo.m_info.m_length),
      m_pieceSize(metaInfo.m_info.m_pieceLength),
      m_pieceCount(0),
      m_lastPieceSize(0)
{
    // A read package never has a piece length of 0; one built in memory might.
    if (m_pieceSize != 0) {
        // Rounds up so that a partial piece counts: 250 bytes in pieces of 100 give 3 pieces, the
        // last of 50. For 200 bytes the remainder is 0, and the last of the 2 pieces is a full
        // one.
        m_pieceCount = (m_totalSize + m_pieceSize - 1) / m_pieceSize;
        m_lastPieceSize = m_totalSize % m_pieceSize;
        if (m_lastPieceSize == 0)
            m_lastPieceSize = m_pieceSize;
    }
    const auto place = [this](const boost::filesystem::wpath& path) {
        return m_destDir.empty() ? path : ZVUtil_makeSafeFilePath(path.wstring(), false);
    };
    if (metaInfo.m_info.m_files.empty()) {
        // A single file gets a descriptor of its own at offset 0, so the lookups need no special
        // case for it.
        m_files.insert(ZVFileDesc(place(boost::filesystem::wpath(metaInfo.m_info.m_name)), m_totalSize, 0, 0));
    } else {
        for (const boost::shared_ptr<ZVFileDesc>& f : metaInfo.m_info.m_files)
            m_files.insert(ZVFileDesc(place(f->m_path), f->m_length, f->m_offset, f->m_index));
    }
}

unsigned int ZVMetaInfoLayout::pieceForOffset(unsigned long long offset) const
{
    if (offset >= m_totalSize || m_pieceSize == 0) {
        ZVLOG_OBJ_ERROR(this, "Couldn't find offset %llu", offset);
        return NOT_FOUND;
    }
    return static_cast<unsigned int>(offset / m_pieceSize);
}

unsigned int ZVMetaInfoLayout::fileForOffset(unsigned long long offset) const
{
    const Files::index<byOffset>::type& files = m_files.get<byOffset>();
    if (offset < m_totalSize) {
        // Finds the first file that starts after the offset; the one before it holds the byte.
        // With files at offsets 0 and 5, offset 4 steps back to the first and offset 5 to the
        // second.
        Files::index<byOffset>::type::const_iterator it = files.upper_bound(offset);
        if (it != files.begin())
            return (--it)->m_index;
    }
    ZVLOG_OBJ_ERROR(this, "Couldn't find offset %llu", offset);
    return NOT_FOUND;
}

std::list<unsigned int> ZVMetaInfoLayout::filesInPiece(unsigned int piece) const
{
    std::list<unsigned int> out;
    if (piece >= m_pieceCount)
        return out;
    const unsigned long long offset = pieceOffset(piece);
    const unsigned int length = pieceLen(piece);
    if (offset == NO_OFFSET || length == NOT_FOUND || length == 0)
        return out;
    const unsigned int last = fileForOffset(offset + length - 1);
    const unsigned int first = fileForOffset(offset);
    if (first == NOT_FOUND || last == NOT_FOUND)
        return out;
    // Counting from first to last relies on file indexes rising by one in offset order, as
    // processNode assigns them.
    for (unsigned int i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

bool ZVMetaInfoLayout::pieceRunOfFile(unsigned int file, unsigned int* first, unsigned int* last) const
{
    const ZVFileDesc& f = fileDesc(file);
    // An empty path marks the descriptor of an unknown file. A length of 0 has no last byte, and
    // subtracting 1 would point before the file.
    if (f.m_path.empty() || f.m_length == 0)
        return false;
    *last = pieceForOffset(f.m_offset + f.m_length - 1);
    *first = pieceForOffset(f.m_offset);
    return *first != NOT_FOUND && *last != NOT_FOUND;
}

std::list<unsigned int> ZVMetaInfoLayout::piecesInFile(unsigned int file) const
{
    std::list<unsigned int> out;
    unsigned int first = 0;
    unsigned int last = 0;
    if (!pieceRunOfFile(file, &first, &last))
        return out;
    // With pieces of 100, a file of 100 bytes at offset 150 ends at byte 249 and so lies in pieces
    // 1 and 2.
    for (unsigned int i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

// The reference points into this object and must not outlive it. For an unknown index it refers to
// m_noFile, so callers have to test the result as pieceRunOfFile does.
const ZVFileDesc& ZVMetaInfoLayout::fileDesc(unsigned int file) const
{
    const Files::index<byIndex>::type& files = m_files.get<byIndex>();
    const Files::index<byIndex>::type::const_iterator it = files.find(file);
    if (it == files.end()) {
        ZVLOG_OBJ_ERROR(this, "File number %u not found", file);
        return m_noFile;
    }
    return *it;
}

unsigned int ZVMetaInfoLayout::pieceLen(unsigned int piece) const
{
    if (piece >= m_pieceCount) {
        ZVLOG_OBJ_ERROR(this, "Couldn't find piece index %u", piece);
        return NOT_FOUND;
    }
    return static_cast<unsigned int>(piece == m_pieceCount - 1 ? m_lastPieceSize : m_pieceSize);
}

unsigned long long ZVMetaInfoLayout::pieceOffset(unsigned int piece) const
{
    if (piece >= m_pieceCount) {
        ZVLOG_OBJ_ERROR(this, "Couldn't find piece index %u", piece);
        return NO_OFFSET;
    }
    return piece * m_pieceSize;
}

// The layout is fixed by the constructor, so this and the two methods after it only log the call.
void ZVMetaInfoLayout::setLowIndex(unsigned int)
{
    ZVLOG_OBJ_DEBUG(this, "setLowIndex called on a ZVMetaInfoLayout");
}

void ZVMetaInfoLayout::setHighIndex(unsigned int)
{
    ZVLOG_OBJ_DEBUG(this, "setHighIndex called on a ZVMetaInfoLayout");
}

void ZVMetaInfoLayout::forgetBefore(unsigned int)
{
    ZVLOG_OBJ_DEBUG(this, "forgetBefore called on a ZVMetaInfoLayout");
}

std::vector<unsigned int> ZVMetaInfoLayout::knownPiecesVec()
{
    std::vector<unsigned int> out;
    for (unsigned int i = 0; i < fileCount(); ++i)
        out.push_back(i);
    return out;
}
