#include "ZVIFStream.h"

#include "ZVLog.h"
#include "ZVResultException.h"

ZVIFStream::ZVIFStream()
{
    // Unbuffered: every read goes to the file at the handle's own position,
    // so nothing stale survives a seek or an idle close.
    m_stream.rdbuf()->pubsetbuf(nullptr, 0);
}

ZVIFStream::~ZVIFStream() {}

void ZVIFStream::open(const boost::filesystem::path& path, std::ios_base::openmode mode)
{
    m_stream.open(path.native(), mode | std::ios_base::in);
}

void ZVIFStream::exceptions(std::ios_base::iostate mask) { m_stream.exceptions(mask); }

int64_t ZVIFStream::tell() { return static_cast<int64_t>(m_stream.tellg()); }

void ZVIFStream::seek(int64_t position)
{
    m_stream.clear();
    m_stream.seekg(static_cast<std::streamoff>(position), std::ios_base::beg);
}

int ZVIFStream::gcount() { return static_cast<int>(m_stream.gcount()); }

void ZVIFStream::read(char* buffer, int length) { m_stream.read(buffer, length); }

void ZVIFStream::write(const char*, int)
{
    ZVLOG_ERROR("Tried to write a ZVIFStream");
    throw ZVResultException("Tried to write a ZVIFStream", ZV_ERR_IO_ERROR, __FILE__, __FUNCTION__,
                            __LINE__);
}

void ZVIFStream::flush() {}
