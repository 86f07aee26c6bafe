/*
 * Keeps a file usable while its stream comes and goes. m_position and m_size live here, apart from
 * the stream, so close can drop the stream and the next access reopens it at the same place
 * through ensureOpen. m_needSeek marks a stream whose state or place no longer fits m_position,
 * and syncPosition puts that right before the next transfer. Stream failures are caught, logged
 * and thrown on as ZVResultException.
 */
#include "ZVFilePlt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "ZVFStreamBase.h"
#include "ZVLog.h"
#include "ZVResultException.h"

#define ZV_FILE_THROW(text, code) \
    throw ZVResultException((text), (code), __FILE__, __FUNCTION__, __LINE__)

namespace {

// Creates a missing file empty. New files get the usual 0666 request, which
// the process umask narrows; nothing widens it afterwards. With exclusive
// set, an existing file is refused atomically (no test-then-create window).
// Returns false only when exclusive creation found the file already there.
bool createEmpty(const std::string& name, bool exclusive)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (exclusive)
        flags |= O_EXCL;
    const int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0)
        return !(exclusive && errno == EEXIST);  // other failures: the open reports them
    ::close(fd);
    return true;
}

}  // namespace

ZVFilePlt::ZVFilePlt(const boost::filesystem::path& path, unsigned int flags)
    : m_size(0),
      m_position(0),
      m_path(path),
      m_name(path.string()),
      m_flushAfterWrite(false),
      m_reopenMode(std::ios_base::binary),
      m_needSeek(false)
{
    // The first matching bit wins, so 0x4 opens both ways whatever 0x1 and 0x2 say.
    if (flags & 0x4)
        m_reopenMode |= std::ios_base::in | std::ios_base::out;
    else if (flags & 0x1)
        m_reopenMode |= std::ios_base::in;
    else if (flags & 0x2)
        m_reopenMode |= std::ios_base::out;
    else {
        ZVLOG_OBJ_ERROR(this, "no open mode given for %s", m_name.c_str());
        ZV_FILE_THROW("no open mode", ZV_FAILURE);
    }
    // Opening at the end lets tell below report the file's size.
    std::ios_base::openmode firstMode = m_reopenMode | std::ios_base::ate;

    if (!(flags & 0x8)) {
        // Only an open of a file that must be there asks: a create finds out
        // from its own open.
        boost::system::error_code ec;
        if (!boost::filesystem::exists(m_path, ec)) {
            ZVLOG_OBJ_ERROR(this, "File doesn't exist: %s", m_name.c_str());
            ZV_FILE_THROW("file doesn't exist", ZV_ERR_IO_ERROR);
        }
    } else if (!createEmpty(m_name, (flags & 0x80) != 0)) {
        ZVLOG_OBJ_ERROR(this, "file already exists: %s", m_name.c_str());
        ZV_FILE_THROW("file already exists", ZV_ERR_IO_ERROR);
    }

    if (flags & 0x10) {
        m_reopenMode |= std::ios_base::app;
        firstMode |= std::ios_base::app;
    }
    // Added to the first mode alone: a reopen must not ask to empty the file again.
    if (flags & 0x20)
        firstMode |= std::ios_base::trunc;
    if (flags & 0x40)
        m_flushAfterWrite = true;

    try {
        openStream(firstMode);
        m_size = m_stream->tell();
        if (m_size < 0)
            m_size = 0;
        // Appending starts at the end, anything else at the beginning, so the ate position has to
        // be undone.
        m_position = (flags & 0x10) ? m_size : 0;
        m_stream->seek(m_position);
    } catch (const std::ios_base::failure& e) {
        m_stream.reset();
        ZVLOG_OBJ_ERROR(this, "open error on %s: %s", m_name.c_str(), e.what());
        ZV_FILE_THROW("open error", ZV_ERR_IO_ERROR);
    }
}

ZVFilePlt::~ZVFilePlt() {}

void ZVFilePlt::openStream(std::ios_base::openmode mode)
{
    boost::shared_ptr<ZVFStreamBase> s(ZVFStreamBase::createForMode(mode));
    // A failed open must raise; afterwards only a bad stream does, so a read
    // that meets the end of the file is no error.
    s->exceptions(std::ios_base::failbit | std::ios_base::badbit);
    s->open(m_path, mode);
    s->exceptions(std::ios_base::badbit);
    // Stored only after the open succeeded; if it throws, the new stream is freed and m_stream is
    // untouched.
    m_stream = s;
    m_needSeek = false;
}

void ZVFilePlt::ensureOpen()
{
    if (!m_stream)
        reopen();
}

// Must run before each transfer, as an earlier error or short read may have left the stream
// failed. ZVFStream::seek clears that state as well as moving.
void ZVFilePlt::syncPosition()
{
    if (m_needSeek) {
        m_stream->seek(m_position);
        m_needSeek = false;
    }
}

// m_size stays as recorded and is not measured again. After a failure m_stream is null, so the
// next access tries to reopen once more.
void ZVFilePlt::reopen()
{
    ZVLOG_OBJ_DEBUG(this, "reopening file %s", m_name.c_str());
    try {
        openStream(m_reopenMode);
        m_stream->seek(m_position);
    } catch (const std::ios_base::failure& e) {
        m_stream.reset();
        ZVLOG_OBJ_ERROR(this, "reopen failed on %s: %s", m_name.c_str(), e.what());
        ZV_FILE_THROW("reopen error", ZV_ERR_IO_ERROR);
    }
}

// m_position and m_size are kept, which is what makes the later reopen invisible to callers.
void ZVFilePlt::close()
{
    m_stream.reset();
}

// A short count means the end of the file and is no error. At position 100 of a 120 byte file,
// asking for 50 returns 20, moves m_position to 120 and sets m_needSeek. An error leaves
// m_position where it was.
int ZVFilePlt::read(char* buffer, int length)
{
    ensureOpen();
    try {
        syncPosition();
        m_stream->read(buffer, length);
        const int got = m_stream->gcount();
        if (got < length)
            m_needSeek = true;  // end of file reached: the stream is now in a failed state
        m_position += static_cast<unsigned int>(got);
        return got;
    } catch (const std::ios_base::failure& e) {
        m_needSeek = true;
        ZVLOG_OBJ_ERROR(this, "read error on %s: %s", m_name.c_str(), e.what());
        ZV_FILE_THROW("read error", ZV_ERR_IO_ERROR);
    }
}

void ZVFilePlt::write(const char* data, int length)
{
    ensureOpen();
    try {
        syncPosition();
        m_stream->write(data, length);
        if (m_flushAfterWrite)
            m_stream->flush();
    } catch (const std::ios_base::failure& e) {
        m_needSeek = true;
        ZVLOG_OBJ_ERROR(this, "write error on %s: %s", m_name.c_str(), e.what());
        ZV_FILE_THROW("write error", ZV_ERR_IO_ERROR);
    }
    // Reached only when the write, and the flush if one is wanted, raised nothing; after an error
    // the next transfer starts from the old position. Writing 20 bytes at 90 in a file of 100
    // makes m_size 110.
    m_position += length;
    if (m_position > m_size)
        m_size = m_position;
}

// m_position changes only on success. An offset beyond m_size is accepted, and m_size does not
// grow until something is written there.
void ZVFilePlt::seek(int64_t offset)
{
    ensureOpen();
    if (offset < 0) {
        ZVLOG_OBJ_ERROR(this, "seek error on %s: %s", m_name.c_str(), "negative offset");
        ZV_FILE_THROW("seek error", ZV_ERR_IO_ERROR);
    }
    try {
        m_stream->seek(offset);
        m_needSeek = false;
    } catch (const std::ios_base::failure& e) {
        m_needSeek = true;
        ZVLOG_OBJ_ERROR(this, "seek error on %s: %s", m_name.c_str(), e.what());
        ZV_FILE_THROW("seek error", ZV_ERR_IO_ERROR);
    }
    m_position = offset;
}

// Only grows the file; an equal or smaller size returns at once. m_size is updated last, so an
// error leaves the old value.
void ZVFilePlt::setSize(int64_t size)
{
    if (size <= m_size)
        return;
    ensureOpen();
    try {
        const char zero = 0;
        // One zero at the last place is enough: going from 100 to 1000 bytes writes byte 999, and
        // the system reads the gap before it as zeros.
        m_stream->seek(size - 1);
        m_stream->write(&zero, 1);
        if (m_flushAfterWrite)
            m_stream->flush();
        // The stream has to return to m_position, or the next transfer would start behind the new
        // end.
        m_stream->seek(m_position);
        m_needSeek = false;
    } catch (const std::ios_base::failure& e) {
        m_needSeek = true;
        ZVLOG_OBJ_ERROR(this, "set size error on %s: %s", m_name.c_str(), e.what());
        ZV_FILE_THROW("setSize error", ZV_FAILURE);
    }
    m_size = size;
}
