#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The file table of the package information window: one row per file, its
// full path and its size in bytes. Columns by identifier: "0" the icon of
// the file's kind (its extension), "1" the file's name, "2" its size as
// text; any other column reads "Invalid".
class PackageInfo {
public:
    struct Row {
        std::string path;
        std::uint64_t bytes = 0;
    };

    void awakeFromNib() { m_files.clear(); }
    void setArray(std::vector<Row> rows) { m_files = std::move(rows); }
    const std::vector<Row>& array() const { return m_files; }
    int numberOfRowsInTableView() const { return static_cast<int>(m_files.size()); }
    std::string objectValue(const std::string& column, int row) const;
    // Every row's cells, in column order "0", "1", "2".
    std::vector<std::vector<std::string> > cells() const;

private:
    std::vector<Row> m_files;
};
