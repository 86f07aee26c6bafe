#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plat {

// The freedesktop.org trash: the home trash ($XDG_DATA_HOME/Trash) for the
// home folder's volume, "<volume>/.Trash-<uid>" for other volumes, each with
// "files" and "info" (one .trashinfo file per item).
class Trash {
public:
    // Moves path into its trash; true when it is there or did not exist. A
    // name already in the trash gets suffix() appended; nothing in the trash
    // is ever replaced. On failure the first destination tried is given.
    static bool moveToTrash(const std::string& path, const std::function<std::string()>& suffix,
                            std::string* failedDestination = nullptr);
    static std::string trashFolderFor(const std::string& path);
    // The mount point of the local volume holding path; "/" when none.
    static std::string volumePath(const std::string& path);
    // The same against a list of mount points.
    static std::string volumePathIn(const std::string& path, const std::vector<std::string>& volumes);
    // Mount points of the block devices in /proc/self/mounts, in its order.
    static std::vector<std::string> mountedLocalVolumes();
};

} // namespace plat
