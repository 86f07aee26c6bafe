#pragma once

// One entry of the file system as the composer's drawer shows it: its
// path, whether it is shown at all (hidden entries are not), whether it
// can be opened (unreadable ones are shown disabled), and the visible
// entries of a folder in listing order. Nodes are made on demand; nothing
// caches them.

#include <memory>
#include <string>
#include <vector>

class ZVNodeInfo {
public:
    // A root node (no parent) holds an absolute path; a child holds its name.
    ZVNodeInfo(std::shared_ptr<const ZVNodeInfo> parent, const std::string& relativePath);

    const std::string& relativePath() const { return m_relativePath; }
    std::string absolutePath() const;
    std::string lastPathComponent() const;
    // Every entry of the folder's listing, in listing order ("." and ".."
    // left out); nothing for a file or an unreadable folder.
    std::vector<std::shared_ptr<ZVNodeInfo> > subNodes() const;
    std::vector<std::shared_ptr<ZVNodeInfo> > visibleSubNodes() const;
    // The name is not empty and does not begin with ".".
    bool isVisible() const;
    // Links followed.
    bool isDirectory() const;
    // The entry itself is a symbolic link.
    bool isLink() const;
    bool isReadable() const;
    const char* fsType() const { return isDirectory() ? "Directory" : "Non-Directory"; }

private:
    std::shared_ptr<const ZVNodeInfo> m_parent;
    std::string m_relativePath;
    // The node itself as the parent of its children.
    std::weak_ptr<const ZVNodeInfo> m_self;
    friend std::shared_ptr<ZVNodeInfo> makeZVNodeInfo(std::shared_ptr<const ZVNodeInfo>, const std::string&);
};

// A node as the drawer makes them.
std::shared_ptr<ZVNodeInfo> makeZVNodeInfo(std::shared_ptr<const ZVNodeInfo> parent, const std::string& relativePath);
