#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBitField.h"
#include "ZVResult.h"

class ZVFile;

// Which pieces of a transfer are verified and written, kept across runs: a
// bit field in memory and the same bits in a file of ceil(n / 8) bytes in
// wire order, one byte rewritten per verified piece. No lock: the storage
// serialises its calls.
class ZVFastResume : private boost::noncopyable {
public:
    // created (may be null) tells whether the record is new. Throws
    // ZVResultException "failed to load bitfield" on a read error.
    ZVFastResume(const boost::filesystem::wpath& path, unsigned int pieceCount, bool removeFirst, bool* created);
    ~ZVFastResume();

    ZVResult loadBitField(unsigned int pieceCount, ZVBitField** bits);
    void createEmptyFile(const boost::filesystem::wpath& path);
    ZVResult gotPiece(unsigned int piece);
    // Takes a bit back in memory (the piece could not be recorded on disk).
    void lostPiece(unsigned int piece);
    void gotAll();
    bool hasPiece(unsigned int piece) const;
    void setDeleteFlag();
    void closeIfIdle(unsigned int ms);

    const ZVBitField& bits() const { return *m_bits; }

    boost::shared_ptr<ZVFile> m_file;
    boost::shared_ptr<ZVBitField> m_bits;
    unsigned int m_pieceCount;
};
