/*
 * Edits the composer's path list in place and keeps no copy, so row numbers are indexes into that
 * vector, and an edit ends with the composer's new size calculation.
 */
#include "FilesAndFolders.h"

#include <algorithm>

#include "ComposerWndController.h"
#include "Paths.h"

std::size_t FilesAndFolders::numberOfRows() const { return m_composer.files.size(); }

std::string FilesAndFolders::rowName(std::size_t row) const
{
    return row < m_composer.files.size() ? plat::Paths::lastComponent(m_composer.files[row]) : std::string();
}

void FilesAndFolders::addFiles(const std::vector<std::string>& paths, int row)
{
    std::vector<std::string>& files = m_composer.files;
    for (const auto& given : paths) {
        // Drops and the file dialog may hand relative names; the engine
        // seeds only full paths.
        const std::string p = plat::Paths::absolute(given);
        // Compared in absolute form, and against paths added earlier in this same call, so a name
        // given twice is listed once.
        if (std::find(files.begin(), files.end(), p) != files.end())
            continue;
        if (row < 0 || static_cast<std::size_t>(row) >= files.size())
            files.push_back(p);
        else
            files.insert(files.begin() + row, p);
    }
    m_composer.calculatePackageSize();
}

void FilesAndFolders::addFile(const std::string& path, int row) { addFiles(std::vector<std::string>(1, path), row); }

bool FilesAndFolders::acceptDrop(const std::vector<std::string>& paths)
{
    if (!m_composer.filesEditable || paths.empty())
        return false;
    addFiles(paths, -1);
    return true;
}

void FilesAndFolders::removeRows(const std::set<std::size_t>& rows)
{
    // Collects the survivors in order; erasing one by one would shift the later indexes. With a,
    // b, c and rows {0, 1} only c stays, and rows past the end match nothing.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < m_composer.files.size(); ++i)
        if (!rows.count(i))
            kept.push_back(m_composer.files[i]);
    m_composer.files.swap(kept);
    m_composer.calculatePackageSize();
}
