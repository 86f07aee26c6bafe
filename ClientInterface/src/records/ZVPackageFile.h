#pragma once

#include <cstdint>

#include <boost/filesystem/path.hpp>

// One file of a package held by a transfer record: its name inside the
// package, where it is on disk, and its length.
class ZVPackageFile {
public:
    ZVPackageFile() : m_size(0) {}
    ZVPackageFile(const boost::filesystem::wpath& relName, const boost::filesystem::wpath& srcPath, uint64_t size)
        : m_relName(relName), m_srcPath(srcPath), m_size(size)
    {
    }

    boost::filesystem::wpath m_relName;
    boost::filesystem::wpath m_srcPath;
    uint64_t m_size;
};
