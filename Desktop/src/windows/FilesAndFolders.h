#pragma once

// The composer's file list: the rows over the composer's paths, files and
// folders dropped on it, and the rows the user removes. Main thread only.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

class ComposerWndController;

class FilesAndFolders {
public:
    explicit FilesAndFolders(ComposerWndController& composer) : m_composer(composer) {}

    std::size_t numberOfRows() const;
    // A row's name: the last component of its path.
    std::string rowName(std::size_t row) const;
    // Each path not yet listed, appended (row below 0) or inserted at row;
    // the composer then measures the package again.
    void addFiles(const std::vector<std::string>& paths, int row);
    void addFile(const std::string& path, int row);
    // A drop of file names; refused while the list takes no input (a
    // package being forwarded) or when the drop holds no file names.
    bool acceptDrop(const std::vector<std::string>& paths);
    // The selected rows, removed in one step.
    void removeRows(const std::set<std::size_t>& rows);
    // The text drawn on an empty list.
    static const char* placeholder() { return "[Drag Files And Folders Here]"; }

private:
    ComposerWndController& m_composer;
};
