/*
 * Finds the user's folders from the environment and takes paths apart as plain text. Nothing read
 * from the environment is cached, so a changed variable counts from the next call; the one state
 * kept is the data folder chosen through setApplicationSupport. The folder getters build on each
 * other: applicationSupport on dataHome, userDir on configHome, and these on home when their
 * variable gives nothing. The text helpers leave the disk alone, but absolute asks for the working
 * folder and isLink looks for a file.
 */
#include "Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace plat {

namespace {

// A relative value counts as unset, as the XDG rules ask, so callers need test only for an empty
// result.
std::string absoluteEnv(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? std::string(v) : std::string();
}

} // namespace

std::string Paths::home()
{
    std::string h = absoluteEnv("HOME");
    if (!h.empty())
        return h;
    // With HOME unusable, the user database is asked, and "/" is the last resort, so the result is
    // never relative for want of a variable.
    const struct passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string("/");
}

std::string Paths::dataHome()
{
    const std::string v = absoluteEnv("XDG_DATA_HOME");
    return v.empty() ? join(home(), ".local/share") : v;
}

std::string Paths::configHome()
{
    const std::string v = absoluteEnv("XDG_CONFIG_HOME");
    return v.empty() ? join(home(), ".config") : v;
}

std::string Paths::runtimeDir()
{
    const std::string v = absoluteEnv("XDG_RUNTIME_DIR");
    return v.empty() ? tempDir() : v;
}

std::string Paths::tempDir()
{
    const std::string v = absoluteEnv("TMPDIR");
    return v.empty() ? std::string("/tmp") : v;
}

std::string Paths::userDir(const std::string& key, const std::string& fallback)
{
    // Lines of the form XDG_DESKTOP_DIR="$HOME/Desktop", as xdg-user-dirs writes them.
    std::ifstream in(join(configHome(), "user-dirs.dirs").c_str());
    std::string line;
    while (std::getline(in, line)) {
        // The "=" is part of the comparison, so a longer name that merely starts with key does not
        // match. The first matching line decides: if its value is unusable the loop ends and the
        // fallback is used.
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() < 2 || v.front() != '"' || v.back() != '"')
            break;
        v = v.substr(1, v.size() - 2);
        // With home "/home/u", the value "$HOME/Desktop" becomes "/home/u" plus "/Desktop".
        if (v.compare(0, 5, "$HOME") == 0)
            v = home() + v.substr(5);
        if (v.empty() || v[0] != '/' || v == home() || v == home() + "/")
            break;   // a folder set to the home folder means none of its own
        return v;
    }
    return join(home(), fallback);
}

namespace {
// Set once at start, before any other thread runs.
std::string& chosenApplicationSupport()
{
    static std::string folder;
    return folder;
}
} // namespace

std::string Paths::applicationSupport()
{
    if (!chosenApplicationSupport().empty())
        return chosenApplicationSupport();
    return join(dataHome(), "Zelvo");
}

void Paths::setApplicationSupport(const std::string& folder)
{
    chosenApplicationSupport() = folder;
}

std::string Paths::join(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    std::string out = a;
    // Slashes at the seam are dropped on both sides: "/a//" and "/b" give "/a/b". The root keeps
    // its single "/", and gets no second one below.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    std::string::size_type start = 0;
    while (start < b.size() && b[start] == '/')
        ++start;
    if (out != "/")
        out += '/';
    return out + b.substr(start);
}

std::string Paths::lastComponent(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == "/")
        return std::string();
    // A path without any "/" is its own last component; trailing slashes are gone by now, so
    // "/a/b/" gives "b".
    const std::string::size_type slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Paths::parent(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::string::size_type slash = p.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string Paths::absolute(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::string cwd;
    {
        std::vector<char> buf(4096);
        // ERANGE means the buffer is too small for the folder's name, so it is doubled until the
        // name fits.
        while (getcwd(buf.data(), buf.size()) == nullptr) {
            if (errno != ERANGE)
                return path;  // no working folder: nothing better to hand on
            buf.resize(buf.size() * 2);
        }
        cwd = buf.data();
    }
    std::vector<std::string> parts;
    const std::string joined = cwd + "/" + path;
    std::string::size_type at = 0;
    // Each pass takes the text up to the next "/". From "/home/u", the path "../x/./y" leaves the
    // parts home, x and y. A ".." with no part left is dropped, as the root is its own parent.
    while (at <= joined.size()) {
        std::string::size_type end = joined.find('/', at);
        if (end == std::string::npos)
            end = joined.size();
        const std::string part = joined.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    if (out.empty())
        out = "/";
    // "dir/" names the same folder as "dir": keep what the user typed.
    if (path.back() == '/' && out != "/")
        out += "/";
    return out;
}

bool Paths::isLink(const std::string& argument)
{
    const std::string::size_type colon = argument.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(argument[0])))
        return false;
    // Up to the colon only characters legal in a URL scheme may stand, so "my file:1" is no link
    // because of its blank.
    for (std::string::size_type i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(argument[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    struct stat st;
    // An existing file wins over a link of the same spelling. lstat does not follow symbolic
    // links, so a dangling one still counts as a file.
    return lstat(argument.c_str(), &st) != 0;
}

std::string Paths::extension(const std::string& path)
{
    // Searching the last component alone keeps a dot in a folder's name out: "/a.b/c" has no
    // extension.
    const std::string name = lastComponent(path);
    const std::string::size_type dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0)
        return std::string();
    return name.substr(dot + 1);
}

} // namespace plat
