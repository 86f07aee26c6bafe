/*
 * Judges and cleans up what comes with a package before it is used. URLs are cut down to a host,
 * and a host that is a numeric address is judged by its bits; outside names are reduced to single
 * path components; received files are tested by extension, mode and first bytes. The functions
 * keep no state, but makeTempPackageFile and removeTempPackageFile belong together and must be
 * given the same folder.
 */
#include "PackageSafety.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Only ASCII letters change, whatever the locale, and the length stays the same, so an offset in
// the result also fits the original text.
std::string packageSafetyLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The address is in host byte order, with its first number in the top byte.
bool packageSafetyPublicV4(std::uint32_t a)
{
    // Tests whether the top bits of the address equal net. For 0xac140001 and 12 bits the mask is
    // 0xfff00000 and the result 0xac100000, which is in the list below, so that address is not
    // public. Zero bits need their own case because shifting a 32-bit value by 32 is undefined.
    const auto in = [a](std::uint32_t net, int bits) {
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
        return (a & mask) == net;
    };
    return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x7f000000, 8) || in(0x64400000, 10) ||
             in(0xa9fe0000, 16) || in(0xac100000, 12) || in(0xc0000000, 24) || in(0xc0a80000, 16) ||
             in(0xc6120000, 15) || in(0xe0000000, 4) || in(0xf0000000, 4));
}

} // namespace

std::string PackageSafety::urlHost(const std::string& url)
{
    const std::string lowered = packageSafetyLower(url);
    std::size_t start;
    if (lowered.compare(0, 7, "http://") == 0)
        start = 7;
    else if (lowered.compare(0, 8, "https://") == 0)
        start = 8;
    else
        return std::string();
    std::size_t end = lowered.find_first_of("/?#\\", start);
    std::string authority = lowered.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last "@" ends the user part, so in "a@b@c" the host is "c".
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host;
    // An IPv6 host holds colons of its own, so it is read up to the bracket: "[::1]:8080" gives
    // "::1". Without brackets the first colon starts the port.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return std::string();
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    // A trailing dot names the same host, so "localhost." must compare equal to "localhost".
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

bool PackageSafety::isPublicAddress(const std::string& literal)
{
    in_addr v4;
    // inet_aton comes first because it also reads short and hexadecimal forms: "127.1" and
    // "0x7f000001" both become 127.0.0.1.
    if (inet_aton(literal.c_str(), &v4) != 0)
        return packageSafetyPublicV4(ntohl(v4.s_addr));
    in6_addr v6;
    if (inet_pton(AF_INET6, literal.c_str(), &v6) != 1)
        return false;
    const unsigned char* b = v6.s6_addr;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char zero[12] = {};
    // ::1 carries the IPv4 value 1, which lies in the first refused range, so IPv6 loopback needs
    // no test of its own.
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, zero, 12) == 0) {
        // v4-mapped and v4-compatible forms (and :: and ::1) are judged as
        // the IPv4 address they carry.
        const std::uint32_t a = (std::uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15];
        return packageSafetyPublicV4(a);
    }
    // The mask drops the lowest bit, so a first byte of 0xfc or 0xfd matches.
    if ((b[0] & 0xfe) == 0xfc)                          // unique local
        return false;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)          // link-local
        return false;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)          // site-local
        return false;
    if (b[0] == 0xff)                                   // multicast
        return false;
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b)   // NAT64 of any v4
        return false;
    return true;
}

bool PackageSafety::isFetchableUrl(const std::string& url)
{
    for (char c : url)
        // Blanks, controls and backslashes are read differently by
        // different URL parsers: a URL that holds one is not fetched.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\')
            return false;
    const std::string host = urlHost(url);
    if (host.empty())
        return false;
    // ".localhost" is 10 characters long; the size test asks for at least one more in front and
    // keeps the subtraction from wrapping.
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
        return false;
    // Anything made of digits, dots and hex letters that inet_aton or
    // inet_pton reads is an address literal, judged as such.
    in_addr v4;
    in6_addr v6;
    if (inet_aton(host.c_str(), &v4) != 0 || inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return isPublicAddress(host);
    // urlHost leaves a colon only in a bracketed host, so this is an IPv6 form that inet_pton
    // could not read, such as one with a zone.
    if (host.find(':') != std::string::npos)
        return false;
    return true;
}

int PackageSafety::makeTempPackageFile(const std::string& folder, std::string& path, const std::string& name)
{
    if (!name.empty()) {
        // The name must stay one component, or the file would land outside the folder made for it.
        if (name.find('/') != std::string::npos || name == "." || name == "..")
            return -1;
        std::string pattern = (folder.empty() ? std::string("/tmp") : folder) + "/zelvoXXXXXX";
        // mkdtemp writes the chosen letters over the X's, so it needs a writable, NUL-terminated
        // copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            return -1;
        const std::string dir(buffer.data());
        const std::string file = dir + "/" + name;
        // O_EXCL refuses a file that already exists, and O_CLOEXEC keeps the descriptor out of
        // programs started later. The caller has to close it.
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            ::rmdir(dir.c_str());
            return -1;
        }
        path = file;
        return fd;
    }
    std::string pattern = (folder.empty() ? std::string("/tmp") : folder) + "/zelvoXXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0)
        return -1;
    path.assign(buffer.data());
    return fd;
}

void PackageSafety::removeTempPackageFile(const std::string& folder, const std::string& path)
{
    ::unlink(path.c_str());
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return;
    const std::string parent = path.substr(0, slash);
    // The same fallback as in makeTempPackageFile, or the comparison below would not find the
    // folder. With base "/tmp", "/tmp/zelvoAb12Cd/x.zelvo" has a parent that begins with
    // "/tmp/zelvo" and is removed; "/tmp/zelvoAb12Cd" has "/tmp" itself as parent, which stays.
    // rmdir takes only an empty folder.
    const std::string base = folder.empty() ? std::string("/tmp") : folder;
    // A file made with a name has a folder of its own.
    if (parent != base && parent.compare(0, base.size() + 6, base + "/zelvo") == 0)
        ::rmdir(parent.c_str());
}

std::string PackageSafety::packageFileNameOfUrl(const std::string& url)
{
    std::string path = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = path.find("://");
    // The search starts after "://", so a URL without a path gives no name instead of its host.
    const std::size_t start = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    path = start == std::string::npos ? std::string() : path.substr(start);
    std::string last = path.substr(path.find_last_of('/') + 1);
    std::string name;
    for (char c : last) {
        // Percent escapes are not decoded: "My%20Pkg" becomes "My_20Pkg", and an escaped slash
        // cannot turn into a real one.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_' || c == ' ';
        name += plain ? c : '_';
        if (name.size() >= 100)
            break;
    }
    while (!name.empty() && (name[0] == '.' || name[0] == ' '))
        name.erase(0, 1);
    // The ending is taken off in any case and put back once at the end, so "A.ZELVO" becomes
    // "A.zelvo". Dots left before it go too: "a..zelvo" becomes "a.zelvo".
    if (packageSafetyLower(name).size() >= 6 && packageSafetyLower(name).compare(name.size() - 6, 6, ".zelvo") == 0)
        name.erase(name.size() - 6);
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
    return (name.empty() ? std::string("package") : name) + ".zelvo";
}

std::string PackageSafety::channelFolderName(const std::string& title)
{
    std::string name;
    for (char c : title)
        if (c != '/' && c != '\0')
            name += c;
    // Slashes must be gone first, since removing the one in "./." creates "..". The search begins
    // again after each removal: "...." takes two rounds, and "..." leaves ".", which becomes
    // "Channel".
    for (std::size_t at = name.find(".."); at != std::string::npos; at = name.find(".."))
        name.erase(at, 2);
    if (name.empty() || name == ".")
        return "Channel";
    return name;
}

bool PackageSafety::isFileOfTransfer(const std::string& keyfile, const std::vector<std::string>& fileNames)
{
    if (keyfile.empty() || keyfile[0] == '/' || keyfile[0] == '\\')
        return false;
    std::size_t start = 0;
    while (start <= keyfile.size()) {
        std::size_t end = keyfile.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = keyfile.size();
        // Whole components are compared, so "a..b" passes while "a/../b" and "a\..\b" are refused.
        if (keyfile.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    for (const std::string& name : fileNames)
        if (name == keyfile)
            return true;
    return false;
}

bool PackageSafety::mustReveal(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    // A dot in first place marks a hidden file, not an extension. Lower case makes "run.SH" match
    // "sh".
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : packageSafetyLower(base.substr(dot + 1));
    static const char* const launchers[] = {
        "desktop", "sh",  "bash", "zsh", "csh", "ksh", "fish", "command", "tool", "py",  "pyw", "pl",
        "rb",      "php", "js",   "jar", "run", "bin", "appimage", "exe", "msi", "bat", "cmd", "com",
        "ps1",     "vbs", "app",  "deb", "rpm", "flatpakref", "snap", "elf", "out", "so",  "scpt", "applescript",
    };
    for (const char* l : launchers)
        if (ext == l)
            return true;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    // Folders usually carry execute bits, so they must leave before the mode test. One with a
    // listed extension, such as "x.app", has already been caught above.
    if (S_ISDIR(st.st_mode))
        return false;
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))
        return true;
    // A program or script without the mode bit still has its signature.
    char head[4] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n >= 2 && head[0] == '#' && head[1] == '!')
        return true;
    // The literal is split because "E" would otherwise be read as part of the hex escape.
    if (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0)
        return true;
    if (n >= 2 && head[0] == 'M' && head[1] == 'Z')
        return true;
    return false;
}
