#pragma once

#include <boost/filesystem/path.hpp>

// One file of a transfer: its path inside the transfer (components separated
// by "/"), its length, where it starts in the content and its position among
// the files.
class ZVFileDesc {
public:
    ZVFileDesc() : m_length(0), m_offset(0), m_index(0) {}
    ZVFileDesc(const boost::filesystem::wpath& path, unsigned long long length, unsigned long long offset,
               unsigned int index)
        : m_path(path), m_length(length), m_offset(offset), m_index(index)
    {
    }

    boost::filesystem::wpath m_path;
    unsigned long long m_length;
    unsigned long long m_offset;
    unsigned int m_index;
};
