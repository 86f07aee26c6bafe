#include "ZVOFStream.h"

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

int64_t ZVOFStream::tell() { return static_cast<int64_t>(m_stream.tellp()); }

void ZVOFStream::seek(int64_t position)
{
    m_stream.clear();
    m_stream.seekp(static_cast<std::streamoff>(position), std::ios_base::beg);
    raiseIfFailed("seek failed");
}

int ZVOFStream::gcount()
{
    refuse("Tried to gcount a ZVOFStream");
}

void ZVOFStream::read(char*, int)
{
    refuse("Tried to read a ZVOFStream");
}

void ZVOFStream::write(const char* data, int length)
{
    m_stream.write(data, length);
    raiseIfFailed("write failed");
}

void ZVOFStream::flush()
{
    m_stream.flush();
    raiseIfFailed("flush failed");
}
