/*
 * Adapts m_stream to a read-only stream interface: a short read shows in gcount, and writing is
 * refused.
 */
#include "ZVIFStream.h"

void ZVIFStream::open(const boost::filesystem::path& path, std::ios_base::openmode mode)
{
    m_stream.open(path.native(), mode | std::ios_base::in);
}

int64_t ZVIFStream::tell() { return static_cast<int64_t>(m_stream.tellg()); }

void ZVIFStream::seek(int64_t position)
{
    // seekg does nothing on a failed stream, and reading past the end fails it, so the state is
    // cleared first.
    m_stream.clear();
    m_stream.seekg(static_cast<std::streamoff>(position), std::ios_base::beg);
    raiseIfFailed("seek failed");
}

int ZVIFStream::gcount() { return static_cast<int>(m_stream.gcount()); }

void ZVIFStream::read(char* buffer, int length) { m_stream.read(buffer, length); }

void ZVIFStream::write(const char*, int)
{
    refuse("Tried to write a ZVIFStream");
}

void ZVIFStream::flush() {}
