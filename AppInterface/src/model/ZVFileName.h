#pragma once

// One wide path and the few questions the model asks of it. The file-system
// questions never throw: a failing call answers 0 or false.

#include <cstdint>

#include <boost/filesystem/path.hpp>

class ZVFileName {
public:
    ZVFileName() {}
    explicit ZVFileName(const boost::filesystem::wpath& path) : m_path(path) {}

    const boost::filesystem::wpath& GetFullPath() const { return m_path; }
    std::wstring GetFileName() const;
    std::wstring GetFileRoot() const;
    boost::filesystem::wpath GetRoot() const;
    uint64_t GetSize() const;
    bool Exist() const;

private:
    boost::filesystem::wpath m_path;
};

class ZVFileInfo : public ZVFileName {
public:
    ZVFileInfo(const boost::filesystem::wpath& path, uint64_t sizeKB) : ZVFileName(path), m_sizeKB(sizeKB) {}
    uint64_t GetSizeKB() const { return m_sizeKB; }

private:
    uint64_t m_sizeKB;
};
