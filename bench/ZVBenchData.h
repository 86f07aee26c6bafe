#pragma once

#include <unistd.h>

#include <string>

// tests/data/<sub> of the source tree. A relative source path (the compiler
// cache writes them) is relative to the build directory, which is where the
// program lies.
inline std::string zvBenchDataDir(const std::string& sub)
{
    std::string f = __FILE__;
    if (!f.empty() && f[0] != '/') {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            const std::string e(exe, static_cast<size_t>(n));
            f = e.substr(0, e.rfind('/') + 1) + f;
        }
    }
    return f.substr(0, f.rfind('/')) + "/../tests/data/" + sub;
}
