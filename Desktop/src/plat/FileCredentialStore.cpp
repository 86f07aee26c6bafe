/*
 * Keeps credentials in a private text file, one escaped line per item. The constructor loads the
 * file into m_items, and save(), reached through stored(), writes the whole map back. parse() and
 * format() are inverses built on unescape() and escape(), so tabs and line breaks inside a value
 * cannot be mistaken for separators.
 */
#include "FileCredentialStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace plat {

namespace {

// The backslash is escaped as well, so that a real tab (written as a backslash and t) differs from
// a backslash followed by t (written as two backslashes and t).
std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Returns false on an unknown escape or a lone backslash at the end; out then holds just the part
// decoded so far.
bool unescape(const std::string& s, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size())
            return false;
        switch (s[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return false;
        }
    }
    return true;
}

} // namespace

FileCredentialStore::FileCredentialStore(const std::string& path) : m_path(path)
{
    // The result is dropped: a missing or refused file is no error, and nothing is taken from it.
    load();
}

std::map<std::pair<std::string, std::string>, std::string> FileCredentialStore::parse(const std::string& text)
{
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string::size_type start = 0;
        // Yields one field more than there are tabs. A line ending in its second tab therefore
        // still has three fields, the last being an empty password.
        for (;;) {
            const std::string::size_type tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        std::string service, account, password;
        if (fields.size() != 3 || !unescape(fields[0], service) || !unescape(fields[1], account) ||
            !unescape(fields[2], password))
            continue;
        // When a service and account occur twice, the later line wins.
        items[std::make_pair(service, account)] = password;
    }
    return items;
}

std::string FileCredentialStore::format(const std::map<std::pair<std::string, std::string>, std::string>& items)
{
    std::string out;
    for (const auto& kv : items)
        out += escape(kv.first.first) + "\t" + escape(kv.first.second) + "\t" + escape(kv.second) + "\n";
    return out;
}

bool FileCredentialStore::load()
{
    // O_NOFOLLOW makes the open fail if the path itself is a symbolic link. The checks below use
    // the descriptor, not the path, so they apply to the very file that is read. Mode 0600 passes,
    // while 0640 leaves 040 after the mask and is refused.
    const int fd = open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // A file others can read is not trusted with secrets, nor read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        close(fd);
        std::fprintf(stderr, "credential file %s: not a private file of this user, ignored\n", m_path.c_str());
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    m_items = parse(text);
    return true;
}

bool FileCredentialStore::save()
{
    const std::string tmp = m_path + ".tmp";
    // A temporary file left by an interrupted save would make the O_EXCL open fail.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    fchmod(fd, 0600);   // whatever the umask
    const std::string text = format(m_items);
    // A short write counts as a failure. The fsync comes before the rename, so the new name does
    // not point at contents that have not reached the disk.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    // Until the rename succeeds the previous file is untouched, so a failed save loses nothing
    // already stored.
    if (!written || rename(tmp.c_str(), m_path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace plat
