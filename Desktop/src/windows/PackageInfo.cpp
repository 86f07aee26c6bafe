/*
 * Turns the stored file rows into display text one cell at a time, answering "Invalid" for a row
 * out of range or an unknown column instead of failing.
 */
#include "PackageInfo.h"

#include "Paths.h"
#include "StringFormatter.h"

std::string PackageInfo::objectValue(const std::string& column, int row) const
{
    if (row < 0 || static_cast<size_t>(row) >= m_files.size())
        return "Invalid";
    const Row& r = m_files[static_cast<size_t>(row)];
    if (column == "0") {
        const std::string name = plat::Paths::lastComponent(r.path);
        const size_t dot = name.rfind('.');
        // A leading dot starts no extension: "a.tar.gz" gives "gz", while ".profile" and "README"
        // both give empty text.
        return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    }
    if (column == "1")
        return plat::Paths::lastComponent(r.path);
    if (column == "2")
        return StringFormatter::formatBytes(static_cast<float>(r.bytes));
    return "Invalid";
}

std::vector<std::vector<std::string> > PackageInfo::cells() const
{
    std::vector<std::vector<std::string> > out;
    for (int i = 0; i < numberOfRowsInTableView(); ++i)
        out.push_back({objectValue("0", i), objectValue("1", i), objectValue("2", i)});
    return out;
}
