/*
 * Name, root and folder come from the path's text alone, while size and existence ask the file
 * system through error codes, so a missing file has size 0, like an empty one.
 */
#include "ZVFileName.h"

#include <boost/filesystem/operations.hpp>

std::wstring ZVFileName::GetFileName() const { return m_path.filename().wstring(); }

std::wstring ZVFileName::GetFileRoot() const { return m_path.stem().wstring(); }

boost::filesystem::wpath ZVFileName::GetRoot() const { return m_path.parent_path(); }

uint64_t ZVFileName::GetSize() const
{
    boost::system::error_code ec;
    uintmax_t size = boost::filesystem::file_size(m_path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

bool ZVFileName::Exist() const
{
    if (m_path.empty())
        return false;
    boost::system::error_code ec;
    bool there = boost::filesystem::exists(m_path, ec);
    return !ec && there;
}
