#include "ZVFStream.h"

void ZVFStream::open(const boost::filesystem::path& path, std::ios_base::openmode mode)
{
    m_stream.open(path.native(), mode | std::ios_base::in | std::ios_base::out);
}

int64_t ZVFStream::tell() { return static_cast<int64_t>(m_stream.tellp()); }

void ZVFStream::seek(int64_t position)
{
    // A file buffer has one position for reading and writing: one seek
    // moves both (a second would only repeat the system call).
    m_stream.clear();
    m_stream.seekp(static_cast<std::streamoff>(position), std::ios_base::beg);
    raiseIfFailed("seek failed");
}

int ZVFStream::gcount() { return static_cast<int>(m_stream.gcount()); }

void ZVFStream::read(char* buffer, int length) { m_stream.read(buffer, length); }

void ZVFStream::write(const char* data, int length)
{
    m_stream.write(data, length);
    raiseIfFailed("write failed");
}

void ZVFStream::flush()
{
    m_stream.flush();
    raiseIfFailed("flush failed");
}
