#include "ZVOFStream.h"

#include "ZVLog.h"
#include "ZVResultException.h"

ZVOFStream::ZVOFStream()
{
    // Unbuffered: a failed write is reported by the write itself, not lost
    // in a buffer that is flushed only when the file closes.
    m_stream.rdbuf()->pubsetbuf(nullptr, 0);
}

ZVOFStream::~ZVOFStream() {}

void ZVOFStream::open(const boost::filesystem::path& path, std::ios_base::openmode mode)
{
    mode |= std::ios_base::out;
    // Output alone would open like fopen "w" and empty the file on every
    // open, also on a reopen after an idle close. Only an explicit truncate
    // may do that; appending keeps the contents by itself.
    if (!(mode & (std::ios_base::trunc | std::ios_base::app)))
        mode |= std::ios_base::in;
    m_stream.open(path.native(), mode);
}

void ZVOFStream::exceptions(std::ios_base::iostate mask) { m_stream.exceptions(mask); }

int64_t ZVOFStream::tell() { return static_cast<int64_t>(m_stream.tellp()); }

void ZVOFStream::seek(int64_t position)
{
    m_stream.clear();
    m_stream.seekp(static_cast<std::streamoff>(position), std::ios_base::beg);
}

int ZVOFStream::gcount()
{
    ZVLOG_ERROR("Tried to gcount a ZVOFStream");
    throw ZVResultException("Tried to gcount a ZVOFStream", ZV_ERR_IO_ERROR, __FILE__, __FUNCTION__,
                            __LINE__);
}

void ZVOFStream::read(char*, int)
{
    ZVLOG_ERROR("Tried to read a ZVOFStream");
    throw ZVResultException("Tried to read a ZVOFStream", ZV_ERR_IO_ERROR, __FILE__, __FUNCTION__,
                            __LINE__);
}

void ZVOFStream::write(const char* data, int length) { m_stream.write(data, length); }

void ZVOFStream::flush() { m_stream.flush(); }
