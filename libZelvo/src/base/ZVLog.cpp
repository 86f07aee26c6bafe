#include "ZVLog.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "ZVUtil.h"

// All switches are constant-initialised, so a static constructor anywhere may
// log before this file's dynamic initialisation has run.
std::atomic<bool> ZVLog_logError{true};
std::atomic<bool> ZVLog_logWarn{true};
std::atomic<bool> ZVLog_logInfo{true};
std::atomic<bool> ZVLog_logDebug{false};
std::atomic<bool> ZVLog_logStdout{true};
std::atomic<bool> ZVLog_logFlush{false};

namespace {

std::atomic<bool> s_shortMessages{true};
std::atomic<bool> s_replaceNonprintables{false};
std::atomic<int64_t> s_maxBytes{100000};

// Innermost lock of the process: nothing called under it may log.
std::mutex masterLogLock;

struct ZVLogFiles {
    std::string dir;
    std::string mainFile;
    std::string previousFile;
    std::ofstream out;
};

// Created on first use and never destroyed, so lines logged from other
// static constructors and destructors always find it. Guarded by masterLogLock.
ZVLogFiles& logFiles()
{
    static ZVLogFiles* files = new ZVLogFiles;
    return *files;
}

// Builds the file state before main and closes the file at exit so buffered
// lines reach the disk; lines logged after that go to standard output only.
struct ZVLogStartup {
    ZVLogStartup() { logFiles(); }
    ~ZVLogStartup()
    {
        std::lock_guard<std::mutex> lock(masterLogLock);
        if (logFiles().out.is_open())
            logFiles().out.close();
    }
} s_logStartup;

// Log file names arrive as wide text; the file system takes UTF-8 bytes.
std::string toUtf8(const std::wstring& in)
{
    std::string out;
    for (wchar_t wc : in) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = '_';
        ZVUtil_appendUtf8(out, c);
    }
    return out;
}

std::string inLogDir(const ZVLogFiles& files, const std::wstring& name)
{
    if (name.empty())
        return std::string();
    boost::filesystem::path p(files.dir.empty() ? std::string(".") : files.dir);
    p /= toUtf8(name);
    return p.string();
}

// Lock held. Appending keeps what the file holds; the write position then
// counts those bytes, so the size check sees them.
void openMain(ZVLogFiles& files, bool append)
{
    files.out.clear();
    if (append) {
        files.out.open(files.mainFile, std::ios::binary | std::ios::out | std::ios::app);
        if (files.out.is_open())
            files.out.seekp(0, std::ios::end);
    } else {
        files.out.open(files.mainFile, std::ios::binary | std::ios::out | std::ios::trunc);
    }
    if (!files.out.good() && files.out.is_open())
        files.out.close();
}

// Lock held. Moves the current file to the previous name and starts a new
// one. When the move fails, an open file is reopened for appending so that
// logging goes on; the next line past the limit tries again.
void rotateLogs(ZVLogFiles& files)
{
    if (files.mainFile.empty())
        return;
    const bool wasOpen = files.out.is_open();
    if (wasOpen) {
        files.out.close();
        files.out.clear();
    }
    boost::system::error_code ec;
    bool moved;
    if (!files.previousFile.empty()) {
        boost::filesystem::remove(files.previousFile, ec);
        moved = !ec;
        if (moved) {
            boost::filesystem::rename(files.mainFile, files.previousFile, ec);
            // A main file that is not there yet has nothing to move.
            moved = !ec || ec == boost::system::errc::no_such_file_or_directory;
        }
    } else {
        boost::filesystem::remove(files.mainFile, ec);
        moved = !ec;
    }
    if (wasOpen)
        openMain(files, !moved);
}

void writeTimeText(char (&out)[16])
{
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::local_time();
    const boost::posix_time::time_duration tod = now.time_of_day();
    std::snprintf(out, sizeof out, "%02u" "T" "%02u%02u%02u.%03u",
                  static_cast<unsigned>(now.date().day()) % 100u,
                  static_cast<unsigned>(tod.hours()) % 100u,
                  static_cast<unsigned>(tod.minutes()) % 100u,
                  static_cast<unsigned>(tod.seconds()) % 100u,
                  static_cast<unsigned>(tod.total_microseconds() % 1000000 / 1000));
}

} // namespace

std::string ZVLog_demangle(const char* mangled)
{
    int status = 0;
    char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || !text)
        return mangled;
    std::string name(text);
    std::free(text);
    return name;
}

char* ZVLog_nameObject(const char* type, const void* obj, char* message)
{
    char* text = PR_smprintf("[%s 0x%08x] %s", type, ZVLog_ptrId(obj), message ? message : "");
    PR_smprintf_free(message);
    return text;
}

void __ZVLog_printLog(const char* /*file*/, const char* function, int /*line*/, char level,
                      char* message)
{
    std::lock_guard<std::mutex> lock(masterLogLock);
    ZVLogFiles& files = logFiles();
    const bool toStdout = ZVLog_logStdout.load(std::memory_order_relaxed);
    if (!files.out.is_open() && !toStdout) {
        PR_smprintf_free(message);
        return;
    }

    char threadText[2 + 2 * sizeof(unsigned long) + 1];
    std::snprintf(threadText, sizeof threadText, "0x%lx",
                  static_cast<unsigned long>(pthread_self()));
    char timeText[16];
    writeTimeText(timeText);
    char* text = PR_smprintf("%s Thr(%s) %c:%s %s", timeText, threadText, level,
                             function ? function : "", message ? message : "");
    PR_smprintf_free(message);
    if (!text)
        return;

    const bool flush = level == 'E' || ZVLog_logFlush.load(std::memory_order_relaxed);
    if (files.out.is_open()) {
        files.out << text << "\r\n";
        if (flush)
            files.out.flush();
        const std::streamoff at = files.out.tellp();
        if (at >= 0 && at >= s_maxBytes.load(std::memory_order_relaxed))
            rotateLogs(files);
        // A stream that failed writing would stay failed; clear it and go on.
        files.out.clear();
    }

    if (toStdout) {
        if (s_replaceNonprintables.load(std::memory_order_relaxed)) {
            for (char* p = text; *p; ++p) {
                const unsigned char c = static_cast<unsigned char>(*p);
                if (c < 0x80 && c != '\n' && !std::isprint(c))
                    *p = '.';
            }
        }
        // One record is one line even when another thread of the program
        // prints on stdout between its text and its newline.
        flockfile(stdout);
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
        if (flush)
            std::fflush(stdout);
        funlockfile(stdout);
    }
    PR_smprintf_free(text);
}

void ZVLog_logLevels(bool error, bool warn, bool debug, bool info)
{
    ZVLog_logError = error;
    ZVLog_logWarn = warn;
    ZVLog_logDebug = debug;
    ZVLog_logInfo = info;
}

void ZVLog_logToStdout(bool on) { ZVLog_logStdout = on; }
void ZVLog_enableFlush(bool on) { ZVLog_logFlush = on; }
void ZVLog_replaceNonprintables(bool on) { s_replaceNonprintables = on; }
void ZVLog_enableShortMessages(bool on) { s_shortMessages = on; }
void ZVLog_setLogFileMax(unsigned int bytes) { s_maxBytes = bytes; }

void ZVLog_initApp(const boost::filesystem::path& dir)
{
    std::lock_guard<std::mutex> lock(masterLogLock);
    logFiles().dir = dir.empty() ? std::string(".") : dir.string();
}

void ZVLog_logToFiles(const std::wstring& mainName, const std::wstring& previousName,
                      unsigned int maxBytes, bool keep)
{
    std::lock_guard<std::mutex> lock(masterLogLock);
    ZVLogFiles& files = logFiles();
    files.mainFile = inLogDir(files, mainName);
    files.previousFile = inLogDir(files, previousName);
    if (files.out.is_open())
        files.out.close();
    files.out.clear();
    s_maxBytes = maxBytes;
    if (files.mainFile.empty())
        return;
    if (!keep)
        rotateLogs(files);
    openMain(files, keep);
}

void ZVLog_flushNow()
{
    ZVLOG_DEBUG("Flushing the log files");
    std::lock_guard<std::mutex> lock(masterLogLock);
    ZVLogFiles& files = logFiles();
    if (files.out.is_open()) {
        files.out.flush();
        files.out.clear();
    }
    if (ZVLog_logStdout.load(std::memory_order_relaxed))
        std::fflush(stdout);
}

void ZVLog_endApp()
{
    std::lock_guard<std::mutex> lock(masterLogLock);
    ZVLogFiles& files = logFiles();
    if (files.out.is_open())
        files.out.close();
    files.out.clear();
    files.mainFile.clear();
    files.previousFile.clear();
    files.dir.clear();
}
