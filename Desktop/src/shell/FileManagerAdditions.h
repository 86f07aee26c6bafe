#pragma once

#include <string>
#include <vector>

// Moving files to the desktop's trash (plat::Trash, the freedesktop.org
// trash), with the shell's log line when it fails.
class FileManagerAdditions {
public:
    // YES when the path is in the trash or did not exist; a name already in
    // the trash gets six random characters appended. Nothing is ever
    // replaced in the trash.
    static bool trashFileAtPath(const std::string& path);
    // The trash folder (holding "files" and "info") for a path.
    static std::string trashFolderFor(const std::string& path);
};

class StringAdditions {
public:
    static std::string randomStringOfLength(std::size_t n);
    // The mount point of the local volume holding path; "/" when none.
    static std::string volumePath(const std::string& path);
    // The same against a list of mount points.
    static std::string volumePathIn(const std::string& path, const std::vector<std::string>& volumes);
    // Mount points of the block devices in /proc/self/mounts, in its order.
    static std::vector<std::string> mountedLocalVolumes();
    static std::string stringByEscapingForShell(const std::string& text);
    // "[03:04:05 PM]:" for the current local time.
    static std::string dateString();
};
