#pragma once

// Helpers shared by the package-side tests: scratch directories and running
// the independent tools (openssl, python3, mktorrent, transmission-show).

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include "ZVTestCommand.h"
#include "ZVTestRandom.h"

namespace zvtest {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string tmpl = (boost::filesystem::temp_directory_path() / "zvpkg-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        m_path = ::mkdtemp(buf.data()) ? boost::filesystem::path(buf.data()) : boost::filesystem::path();
    }
    ~ScratchDir()
    {
        boost::system::error_code ec;
        if (!m_path.empty())
            boost::filesystem::remove_all(m_path, ec);
    }
    const boost::filesystem::path& path() const { return m_path; }
    boost::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    boost::filesystem::path m_path;
};

// Runs a shell command; returns its standard output and sets status to its
// exit status (-1 when it could not run).
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The exit status of a shell command.
inline int shellStatus(const std::string& command)
{
    int status = -1;
    run(command, &status);
    return status;
}

// The SHA-1 of a file by sha1sum, in hex; "missing <path>" when there is
// none to read, which no digest equals.
inline std::string fileSha1(const std::string& path)
{
    const std::string out = run("sha1sum '" + path + "' 2>/dev/null");
    return out.size() >= 40 ? out.substr(0, 40) : std::string("missing " + path);
}

inline bool haveTool(const std::string& name)
{
    int status = 0;
    run("command -v " + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

inline void writeFile(const boost::filesystem::path& p, const std::string& bytes)
{
    std::ofstream f(p.string().c_str(), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const boost::filesystem::path& p)
{
    return readWholeFile(p.string());
}

inline std::string toHex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace zvtest
