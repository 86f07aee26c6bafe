/*
 * Describes file system entries as nodes that each hold one piece of a path and a shared pointer
 * to their parent. Full paths are rebuilt up the parent chain on each call, and every test asks
 * the system afresh. Listing a folder makes children that keep their parent alive, while the
 * parent holds none of them.
 */
#include "ZVNodeInfo.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

ZVNodeInfo::ZVNodeInfo(std::shared_ptr<const ZVNodeInfo> parent, const std::string& relativePath)
    : m_parent(std::move(parent)), m_relativePath(relativePath)
{
}

std::shared_ptr<ZVNodeInfo> makeZVNodeInfo(std::shared_ptr<const ZVNodeInfo> parent, const std::string& relativePath)
{
    std::shared_ptr<ZVNodeInfo> n = std::make_shared<ZVNodeInfo>(std::move(parent), relativePath);
    // Held weakly, since a shared pointer to itself would keep the node alive for ever; subNodes()
    // locks it to give each child its parent.
    n->m_self = n;
    return n;
}

std::string ZVNodeInfo::absolutePath() const
{
    if (!m_parent)
        return m_relativePath;
    const std::string up = m_parent->absolutePath();
    // A parent path of "/" counts as empty here, so "/" and "usr" give "/usr", not "//usr".
    return (up == "/" ? std::string() : up) + "/" + m_relativePath;
}

std::string ZVNodeInfo::lastPathComponent() const
{
    std::string p = m_relativePath;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    // "/a/b/" is trimmed to "/a/b" and yields "b"; "/" is returned whole, as cutting after its
    // slash would leave an empty, hence invisible, name.
    return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

std::vector<std::shared_ptr<ZVNodeInfo> > ZVNodeInfo::subNodes() const
{
    std::vector<std::shared_ptr<ZVNodeInfo> > out;
    DIR* d = opendir(absolutePath().c_str());
    if (!d)
        return out;
    std::shared_ptr<const ZVNodeInfo> self = m_self.lock();
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(makeZVNodeInfo(self, name));
    }
    closedir(d);
    return out;
}

std::vector<std::shared_ptr<ZVNodeInfo> > ZVNodeInfo::visibleSubNodes() const
{
    std::vector<std::shared_ptr<ZVNodeInfo> > out;
    for (auto& n : subNodes())
        if (n->isVisible())
            out.push_back(n);
    return out;
}

bool ZVNodeInfo::isVisible() const
{
    const std::string last = lastPathComponent();
    return !last.empty() && last[0] != '.';
}

bool ZVNodeInfo::isDirectory() const
{
    struct stat st;
    return stat(absolutePath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ZVNodeInfo::isLink() const
{
    struct stat st;
    // stat would follow the link and report its target; a dangling link counts as a link here but
    // not as a directory.
    return lstat(absolutePath().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool ZVNodeInfo::isReadable() const { return access(absolutePath().c_str(), R_OK) == 0; }
