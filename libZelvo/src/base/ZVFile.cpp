/*
 * Gives positioned and whole-file access on top of one ZVFilePlt, which holds the stream, the
 * position and the recorded size. Plain reads and writes go on from the current position; readAt
 * and writeAt move it first and leave it behind the bytes handled. Nothing here locks, so a seek
 * and the transfer after it must not be split by another caller.
 */
#include "ZVFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "ZVFilePlt.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"

namespace {

// ZVFilePlt counts in int; longer requests are split.
const unsigned long ZV_FILE_MAX_CHUNK = 1UL << 30;

}  // namespace

ZVFile::ZVFile(const boost::filesystem::wpath& path, unsigned int flags)
    : m_deleteOnClose(false), m_path(path), m_lastUse(PR_IntervalNow()), m_plt(nullptr)
{
    if (flags & 0x200) {
        boost::system::error_code ec;
        // symlink_status: a link is removed itself, never what it points to.
        const bool exists =
            boost::filesystem::symlink_status(path, ec).type() != boost::filesystem::file_not_found &&
            !ec;
        if (exists) {
            boost::filesystem::remove(path, ec);
            if (ec) {
                ZVLOG_OBJ_ERROR(this, "failed to remove file %s : %s", path.string().c_str(),
                                ec.message().c_str());
                throw ZVResultException("failed to remove file", ZV_FAILURE, __FILE__, __FUNCTION__,
                                        __LINE__);
            }
        }
    }
    m_plt = new ZVFilePlt(path, flags);
}

ZVFile::~ZVFile()
{
    delete m_plt;
    // Removal waits for destruction; closeIfIdle leaves the file in place, because the next access
    // opens it again.
    if (m_deleteOnClose) {
        boost::system::error_code ec;
        boost::filesystem::remove(m_path, ec);
        if (ec)
            ZVLOG_OBJ_DEBUG(this, "failed to remove file %s : %s", m_path.string().c_str(),
                            ec.message().c_str());
    }
}

unsigned long ZVFile::read(char* buffer, unsigned long length)
{
    m_lastUse = PR_IntervalNow();
    unsigned long done = 0;
    // A request for 2.5 GiB runs as 1, 1 and 0.5 GiB. A chunk that comes back short means the end
    // of the file, so the result can be less than length.
    while (done < length) {
        const unsigned long want = std::min(length - done, ZV_FILE_MAX_CHUNK);
        const int got = m_plt->read(buffer + done, static_cast<int>(want));
        done += static_cast<unsigned int>(got);
        if (static_cast<unsigned long>(got) < want)
            break;
    }
    return done;
}

unsigned long ZVFile::readAt(int64_t offset, char* buffer, unsigned long length)
{
    m_plt->seek(offset);
    return read(buffer, length);
}

// No count is returned: a failing chunk throws, and the chunks before it have already gone to the
// stream.
void ZVFile::write(const char* data, unsigned long length)
{
    m_lastUse = PR_IntervalNow();
    unsigned long done = 0;
    while (done < length) {
        const unsigned long n = std::min(length - done, ZV_FILE_MAX_CHUNK);
        m_plt->write(data + done, static_cast<int>(n));
        done += n;
    }
}

void ZVFile::write(const ZVByteRange& data)
{
    if (data.length == 0)
        return;
    write(reinterpret_cast<const char*>(data.data), data.length);
}

void ZVFile::writeAt(int64_t offset, const char* data, unsigned long length)
{
    m_plt->seek(offset);
    write(data, length);
}

void ZVFile::setSize(int64_t size)
{
    // A smaller size is logged and has no other effect, since ZVFilePlt::setSize returns early for
    // it.
    if (size < m_plt->m_size)
        ZVLOG_OBJ_ERROR(this, "setSize tried to reduce the size of %s. Was the file changed by another program?",
                        m_plt->name().c_str());
    m_plt->setSize(size);
}

int64_t ZVFile::getSize() const { return m_plt->m_size; }

// The caller must delete the returned vector. It is sized from the recorded size and filled with
// zeros, so a file that has since become shorter on disk leaves zeros at its end. The position
// moves as with readAt.
std::vector<char>* ZVFile::readAll()
{
    const int64_t size = m_plt->m_size;
    if (size >= 0x7FFFFFFF)
        throw ZVResultException("File is too big to read all at once", ZV_ERR_EOF_EXCEEDED, __FILE__,
                                __FUNCTION__, __LINE__);
    std::vector<char>* all = new std::vector<char>(static_cast<size_t>(size), 0);
    try {
        if (size > 0)
            readAt(0, all->data(), static_cast<unsigned long>(size));
    } catch (...) {
        delete all;
        throw;
    }
    return all;
}

void ZVFile::closeIfIdle(unsigned int ms)
{
    // The 32-bit difference survives a wrap of the interval counter: from 0xFFFFFFF0 to 0x10 it is
    // 32. Closing drops just the stream; a later read, write or seek reopens it.
    if (m_plt->isOpen() &&
        static_cast<uint32_t>(PR_IntervalNow() - m_lastUse) > PR_MillisecondsToInterval(ms)) {
        ZVLOG_OBJ_DEBUG(this, "closing %s on idle", m_plt->name().c_str());
        m_plt->close();
    }
}

// Makes a single level, so the parent must exist. Failure is logged and not reported to the
// caller.
void mkdir_noerror(const boost::filesystem::wpath& dir)
{
    // The usual 0777 request, narrowed by the process umask: directories the
    // engine makes are never opened to every local user.
    if (::mkdir(dir.c_str(), 0777) == 0)
        return;
    // Saved at once, because is_directory may change errno before it is tested and logged.
    const int err = errno;
    boost::system::error_code ec;
    if (err == EEXIST && boost::filesystem::is_directory(dir, ec))
        return;
    ZVLOG_DEBUG("could not create directory %s : %s", dir.string().c_str(), std::strerror(err));
}
