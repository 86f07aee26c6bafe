/*
 * Forwards volume and trash lookups to plat::Trash and adds the shell's own text helpers. Trashing
 * a file rejects an empty path first, then hands plat::Trash a generator for the random suffix,
 * and writes to stderr when either step fails. The string helpers keep no state between calls; the
 * random text and the date depend on the clock.
 */
#include "FileManagerAdditions.h"

#include <time.h>

#include <cstdio>
#include <random>

#include "Paths.h"
#include "Trash.h"

using plat::Paths;

std::vector<std::string> StringAdditions::mountedLocalVolumes()
{
    return plat::Trash::mountedLocalVolumes();
}

std::string StringAdditions::volumePathIn(const std::string& path, const std::vector<std::string>& volumes)
{
    return plat::Trash::volumePathIn(path, volumes);
}

std::string StringAdditions::volumePath(const std::string& path)
{
    return plat::Trash::volumePath(path);
}

std::string FileManagerAdditions::trashFolderFor(const std::string& path)
{
    return plat::Trash::trashFolderFor(path);
}

bool FileManagerAdditions::trashFileAtPath(const std::string& path)
{
    if (path.empty()) {
        std::fprintf(stderr, "Invalid parameter not satisfying: %s\n", "sourcePath != nil && [sourcePath length] != 0");
        return false;
    }
    std::string first;
    // The suffix goes in as a callable, so random text is made only when moveToTrash asks for it.
    if (plat::Trash::moveToTrash(path, [] { return StringAdditions::randomStringOfLength(6); }, &first))
        return true;
    std::fprintf(stderr, "Attempt to trash '%s' failed (full path: %s; full Trash path: %s).\n",
                 Paths::lastComponent(path).c_str(), path.c_str(), first.c_str());
    return false;
}


std::string StringAdditions::randomStringOfLength(std::size_t n)
{
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Seeded with the tick count (sixtieths of a second) at each call: two
    // calls in one tick give the same text.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds count 60 ticks each and the nanoseconds add 0 to 59: 2 s and 50000000 ns give
    // 120 + 2 = 122.
    std::minstd_rand gen(static_cast<unsigned>(ts.tv_sec * 60 + ts.tv_nsec / 16666667));
    std::string out(n, '0');
    // Filled from the last character to the first. The modulus is 36, not the array's size of 37,
    // which would let the terminating zero into the text.
    for (std::size_t i = n; i > 0; --i)
        out[i - 1] = alphabet[gen() % 36];
    return out;
}




std::string StringAdditions::stringByEscapingForShell(const std::string& text)
{
    std::string out;
    // Reserves an eighth more for the added backslashes; the string still grows if that is not
    // enough.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '\\': case '\'': case '"': case '`': case '!': case '$':
            out += '\\';
            out += c;
            break;
        case '\a': out += "\\a"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case ' ': out += "\\ "; break;
        default: out += c;
        }
    }
    return out;
}

std::string StringAdditions::dateString()
{
    char buf[32];
    const time_t now = time(nullptr);
    struct tm local;
    // Writes into the caller's struct, not the static buffer that localtime shares.
    localtime_r(&now, &local);
    strftime(buf, sizeof buf, "%I:%M:%S %p", &local);
    return std::string("[") + buf + "]:";
}


