/*
 * Remembers which pieces of a transfer are finished, as a bit field in memory backed by a file
 * with one bit per piece. The constructor loads an existing file or starts a zeroed one, and
 * reports which it did. After that gotPiece() writes through to the file, while lostPiece() and
 * gotAll() change only memory.
 */
#include "ZVFastResume.h"

#include <memory>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "ZVFile.h"
#include "ZVLog.h"
#include "ZVResultException.h"

namespace fs = boost::filesystem;

ZVFastResume::ZVFastResume(const fs::wpath& path, unsigned int pieceCount, bool removeFirst, bool* created)
    : m_pieceCount(pieceCount)
{
    bool isNew = false;
    if (removeFirst) {
        boost::system::error_code ec;
        // A failed removal is logged, not thrown; a file still there is then opened below.
        fs::remove(path, ec);
        if (ec)
            ZVLOG_OBJ_INFO(this, "remove failed on file %s : %s", path.string().c_str(), ec.message().c_str());
    }
    boost::system::error_code ec;
    if (fs::exists(path, ec)) {
        try {
            m_file.reset(new ZVFile(path, ZVFile::ReadWrite));
            ZVLOG_OBJ_DEBUG(this, "loaded fast resume file %s", path.string().c_str());
        } catch (const ZVResultException& e) {
            ZVLOG_OBJ_DEBUG(this, "failed to open fast resume file %s : %s", path.string().c_str(), e.toStr().c_str());
        }
    }
    // Reached with no file when none existed or when opening it failed; both start an empty
    // record.
    if (!m_file) {
        ZVLOG_OBJ_DEBUG(this, "creating empty fast resume file %s", path.string().c_str());
        createEmptyFile(path);
        m_bits.reset(new ZVBitField(pieceCount, nullptr));
        isNew = true;
    } else {
        ZVBitField* loaded = nullptr;
        const ZVResult r = loadBitField(pieceCount, &loaded);
        if (r == ZV_OK) {
            m_bits.reset(loaded);
        } else if (r == ZV_ERR_IO_ERROR) {
            // A read error says nothing about the record's content, so it is not overwritten as a
            // short one would be.
            ZV_THROW("failed to load bitfield", ZV_ERR_IO_ERROR);
        } else {
            // Short, or too large to be a record of this transfer: start afresh
            // (the storage then re-checks the data it finds).
            createEmptyFile(path);
            m_bits.reset(new ZVBitField(pieceCount, nullptr));
            isNew = true;
        }
    }
    m_bits->m_growable = true;
    if (created != nullptr)
        *created = isNew;
}

ZVFastResume::~ZVFastResume() {}

ZVResult ZVFastResume::loadBitField(unsigned int pieceCount, ZVBitField** bits)
{
    try {
        std::unique_ptr<std::vector<char> > all(m_file->readAll());
        // Rounded up to whole bytes: 10 pieces need 2. A longer file is accepted.
        const size_t need = (static_cast<size_t>(pieceCount) + 7) / 8;
        if (all->size() < need)
            return ZV_ERR_INVALID_CONTENT;
        *bits = new ZVBitField(pieceCount, all->data());
        return ZV_OK;
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_DEBUG(this, "ResultException: %s", e.toStr().c_str());
        return e.result;
    }
}

void ZVFastResume::createEmptyFile(const fs::wpath& path)
{
    // The old handle must be closed before the new file is opened, or its delete-on-close could
    // take the new file with it.
    if (m_file) {
        m_file->m_deleteOnClose = true;
        m_file.reset();
    }
    m_file.reset(new ZVFile(path, ZVFile::ReadWrite | ZVFile::Create | ZVFile::Truncate));
    // Written at full length, because loadBitField() rejects a shorter file.
    const std::vector<char> zeros((static_cast<size_t>(m_pieceCount) + 7) / 8, 0);
    if (!zeros.empty())
        m_file->write(zeros.data(), zeros.size());
}

ZVResult ZVFastResume::gotPiece(unsigned int piece)
{
    if (m_bits->set(piece) != ZV_OK)
        return ZV_FAILURE;
    // Piece 13 lies in byte 1, which is rewritten whole with its neighbours' bits from memory. If
    // the write fails, the bit stays set in memory.
    const unsigned int idx = piece / 8;
    const char b = static_cast<char>(m_bits->m_bytes[idx]);
    try {
        m_file->writeAt(static_cast<int64_t>(idx), &b, 1);
        return ZV_OK;
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_ERROR(this, "had writing problem with file: %s, error %d", e.toStr().c_str(), e.result);
        return e.result;
    }
}

// The file keeps the old bit until gotPiece() next rewrites that byte.
void ZVFastResume::lostPiece(unsigned int piece) { m_bits->unset(piece); }

void ZVFastResume::gotAll() { m_bits->setAll(); }

bool ZVFastResume::hasPiece(unsigned int piece) const { return m_bits->isSet(piece); }

void ZVFastResume::setDeleteFlag()
{
    if (m_file)
        m_file->m_deleteOnClose = true;
}

void ZVFastResume::closeIfIdle(unsigned int ms)
{
    if (m_file)
        m_file->closeIfIdle(ms);
}
