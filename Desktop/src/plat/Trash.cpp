/*
 * Moves a file or folder into the trash of the volume it is on. The path is made absolute and
 * matched against the mount points to pick a trash folder, then its name is claimed by writing the
 * .trashinfo record. Only after that is the file renamed into "files", so a name in use is found
 * before anything moves, and a failed rename takes the record back. Nothing is cached: the mount
 * table is read again on each lookup.
 */
#include "Trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Paths.h"

namespace plat {

namespace {

// Creates the levels of path one by one, reading it as absolute: "/a/b" makes "/a", then "/a/b".
// The results of mkdir are ignored because an existing level fails too; a folder that could not be
// made shows up later, when reserve or the rename fails.
void makeFolders(const std::string& path)
{
    std::string sofar;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        sofar += "/" + part;
        mkdir(sofar.c_str(), 0700);
    }
}

// Percent-encoded for the Path line of a .trashinfo file.
std::string encodePath(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-_.~", c))
            out += static_cast<char>(c);
        else {
            // High half first: a space, 0x20, becomes %20.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? Paths::join(cwd, path) : path;
}

// Reserves name in the trash by creating its info file; false when taken.
bool reserve(const std::string& trash, const std::string& name, const std::string& source)
{
    const std::string info = trash + "/info/" + name + ".trashinfo";
    // O_EXCL makes the check and the creation one step, so two processes cannot both claim a name.
    const int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    char date[32];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string text = "[Trash Info]\nPath=" + encodePath(source) + "\nDeletionDate=" + date + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // A partly written record would keep the name taken, so it is removed.
    if (!ok)
        unlink(info.c_str());
    return ok;
}

bool moveWithoutReplacing(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These two errors mean the flag is not supported here; others, such as EEXIST, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: the info file reserved the name, so
    // only a file put there behind our back could be replaced.
    struct stat st;
    // lstat also sees a dangling symbolic link, which rename would replace.
    if (lstat(to.c_str(), &st) == 0)
        return false;
    return rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

std::vector<std::string> Trash::mountedLocalVolumes()
{
    std::vector<std::string> out;
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        if (device.compare(0, 5, "/dev/") != 0)
            continue;
        // Blanks and the like in mount points are written as octal escapes.
        std::string decoded;
        for (std::size_t i = 0; i < point.size(); ++i) {
            // "\040" is octal for 32, a space. Adding 3 lands on the last digit, and the loop's
            // own step passes it.
            if (point[i] == '\\' && i + 3 < point.size() + 0 && std::isdigit(static_cast<unsigned char>(point[i + 1]))) {
                decoded += static_cast<char>(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        out.push_back(decoded);
    }
    return out;
}

std::string Trash::volumePathIn(const std::string& path, const std::vector<std::string>& volumes)
{
    // The deepest mount point that holds the path: with /home and
    // /home/u/disk both mounted, a file on the disk is on the disk's volume.
    std::string best = "/";
    for (const std::string& v : volumes) {
        if (v == "/" || v.empty())
            continue;
        // The added slash keeps /home/u from claiming /home/user/a. It also means that the path of
        // a mount point itself counts as on the volume above it.
        if (path.compare(0, v.size() + 1, v + "/") == 0 && v.size() > best.size())
            best = v;
    }
    return best;
}

std::string Trash::volumePath(const std::string& path)
{
    return Trash::volumePathIn(path, mountedLocalVolumes());
}

std::string Trash::trashFolderFor(const std::string& path)
{
    const std::string volume = volumePath(absolute(path));
    if (volume == volumePath(Paths::home()))
        return Paths::join(Paths::dataHome(), "Trash");
    // rename cannot cross file systems, so the trash of another volume lies on that volume.
    return Paths::join(volume, ".Trash-" + std::to_string(getuid()));
}

bool Trash::moveToTrash(const std::string& path, const std::function<std::string()>& suffix,
                        std::string* failedDestination)
{
    if (path.empty())
        return false;
    struct stat st;
    // lstat looks at a link itself, so a dangling link is still moved.
    if (lstat(path.c_str(), &st) != 0)
        return true;
    const std::string source = absolute(path);
    const std::string trash = trashFolderFor(source);
    makeFolders(trash + "/files");
    makeFolders(trash + "/info");
    const std::string name = Paths::lastComponent(source);
    const std::string first = trash + "/files/" + name;
    std::string chosen = name;
    bool reserved = reserve(trash, chosen, source);
    if (!reserved) {
        // suffix is called at most once, after the plain name could not be reserved; a second
        // refusal ends the attempt.
        chosen = name + suffix();
        reserved = reserve(trash, chosen, source);
    }
    if (reserved && moveWithoutReplacing(source, trash + "/files/" + chosen))
        return true;
    if (reserved)
        unlink((trash + "/info/" + chosen + ".trashinfo").c_str());
    if (failedDestination)
        *failedDestination = first;
    return false;
}

} // namespace plat
