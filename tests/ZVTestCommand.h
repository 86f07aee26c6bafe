#pragma once

// Runs an independent tool (python3, gzip, iconv, xmllint ...) through the
// shell for the tests that check our codecs against it. Bytes go in and come
// out through temporary files, so binary data passes unchanged.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zvtest {

// Waits until pred holds, checking it as events arrive (at most every 20 ms).
template <class Pred>
bool waitUntil(Pred pred, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Through the stream buffer in one go: the sanitizer trees compile the tests
// unoptimised, where a character iterator costs seconds per 100 MiB.
inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void writeWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file name in the temporary directory that exists (empty) until removed.
inline std::string makeTempFile()
{
    char name[] = "/tmp/zvtestXXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    return name;
}

struct CommandResult {
    int exitCode;
    std::string out;
};

// cmd runs with input as its standard input; its standard output is returned.
inline CommandResult runCommand(const std::string& cmd, const std::string& input = std::string())
{
    const std::string in = makeTempFile();
    const std::string out = makeTempFile();
    writeWholeFile(in, input);
    const std::string full = "(" + cmd + ") < '" + in + "' > '" + out + "'";
    const int status = std::system(full.c_str());
    CommandResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readWholeFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return r;
}

} // namespace zvtest
