#pragma once

// Lets a test put another file under a handle's feet: the descriptor an
// open handle holds is found by its path and replaced (dup2) by one on a
// pipe, which cannot seek, or on /dev/full, which takes no byte.
// Descriptors are process-wide: only for tests that open no files on other
// threads meanwhile.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

namespace zvtest {

// The one descriptor of this process open on `path`; -1 when there is none
// or more than one.
inline int descriptorOn(const boost::filesystem::path& path)
{
    const std::string want = boost::filesystem::canonical(path).string();
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    const int own = ::dirfd(d);
    int found = -1;
    int count = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own)
            continue;
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) {
            found = fd;
            ++count;
        }
    }
    ::closedir(d);
    return count == 1 ? found : -1;
}

// Descriptor `fd` refers to a pipe's writing end from now on, so a seek
// fails. Returns the reading end (the caller closes it), -1 on failure.
inline int swapForPipe(int fd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    const bool ok = ::dup2(ends[1], fd) == fd;
    ::close(ends[1]);
    if (!ok) {
        ::close(ends[0]);
        return -1;
    }
    return ends[0];
}

// Bytes waiting in a pipe's reading end.
inline std::string drain(int readEnd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(readEnd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Descriptor `fd` refers to /dev/full from now on: it seeks, and every write
// fails with ENOSPC.
inline bool swapForFullDevice(int fd)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        return false;
    const bool ok = ::dup2(full, fd) == fd;
    ::close(full);
    return ok;
}

}  // namespace zvtest
