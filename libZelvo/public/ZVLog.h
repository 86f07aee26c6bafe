#pragma once

// The process's one diagnostic log. Every thread writes through the sink
// __ZVLog_printLog, which serialises lines under one lock, writes them to a
// size-limited file with one predecessor and optionally echoes them to
// standard output. Lines look like
//   16T213005.123 Thr(0x7f1c2a3b4640) I:function message\r\n
// (day of the month, local time with milliseconds, thread, level, function).
//
// Call sites use the ZVLOG_* macros: they read the level's switch first and
// format nothing when it is off. A line about an object goes through the
// ZVLOG_OBJ_* macros, which put the object's class and id in front of the
// message, so one connection's whole life can be read out of a log:
//   ZVLOG_OBJ_DEBUG(this, "seq %u sent, %lu queued", m_seq, queued);
//   ... D:send [ZVPinger 0x55d0c2a0] seq 7 sent, 3 queued
// Another object named inside a message is written the same way, as
// "0x%08x" with ZVLog_ptrId(p). The sink never logs, throws or reports a
// failure; nothing may log while the log lock is held.

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>

#include <boost/filesystem/path.hpp>

#include "ZVRuntime.h"

// Switches read by every call site on every thread; a change applies to later
// lines. Set them with ZVLog_logLevels, ZVLog_logToStdout, ZVLog_enableFlush.
extern std::atomic<bool> ZVLog_logError;  // level 'E', default on
extern std::atomic<bool> ZVLog_logWarn;   // level 'W', default on
extern std::atomic<bool> ZVLog_logInfo;   // level 'I', default on
extern std::atomic<bool> ZVLog_logDebug;  // level 'D', default off
extern std::atomic<bool> ZVLog_logStdout; // echo to standard output, default on
extern std::atomic<bool> ZVLog_logFlush;  // flush every line ('E' always is), default off

// The sink: takes ownership of message (from PR_smprintf; null is allowed) and
// frees it. The file and line are not written.
void __ZVLog_printLog(const char* file, const char* function, int line, char level, char* message);

void ZVLog_logLevels(bool error, bool warn, bool debug, bool info);
void ZVLog_logToStdout(bool on);
void ZVLog_enableFlush(bool on);
// Standard output gets "." for control bytes below 0x80 except line feed; the
// file always gets the line unchanged.
void ZVLog_replaceNonprintables(bool on);
// Kept for callers; the line format is the same either way.
void ZVLog_enableShortMessages(bool on);
// Size in bytes at which the file is rotated (default 100000).
void ZVLog_setLogFileMax(unsigned int bytes);

// Directory of the log files; empty means ".".
void ZVLog_initApp(const boost::filesystem::path& dir);
// Names the files (relative to the log directory), sets the size limit and
// opens the main file: with keep, appending to what it holds; without, after
// moving the old file to the previous name. An empty main name writes no file.
void ZVLog_logToFiles(const std::wstring& mainName, const std::wstring& previousName,
                      unsigned int maxBytes, bool keep);
void ZVLog_flushNow();
// Closes the file and forgets the names; later lines go to standard output only.
void ZVLog_endApp();

#define ZVLOG_AT_LEVEL(enabled, letter, ...)                                              \
    do {                                                                                  \
        if ((enabled).load(std::memory_order_relaxed))                                    \
            __ZVLog_printLog(__FILE__, __FUNCTION__, __LINE__, (letter), PR_smprintf(__VA_ARGS__)); \
    } while (0)

#define ZVLOG_ERROR(...) ZVLOG_AT_LEVEL(ZVLog_logError, 'E', __VA_ARGS__)
#define ZVLOG_WARN(...) ZVLOG_AT_LEVEL(ZVLog_logWarn, 'W', __VA_ARGS__)
#define ZVLOG_INFO(...) ZVLOG_AT_LEVEL(ZVLog_logInfo, 'I', __VA_ARGS__)
#define ZVLOG_DEBUG(...) ZVLOG_AT_LEVEL(ZVLog_logDebug, 'D', __VA_ARGS__)

// The id the log gives an object: the low 32 bits of its address.
inline unsigned int ZVLog_ptrId(const void* p)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// Readable name of a type from its typeid name; the mangled name when it
// cannot be demangled.
std::string ZVLog_demangle(const char* mangled);

// The name of T as the object macros write it, worked out once per type.
template <class T>
const char* ZVLog_typeName(const T*)
{
    static const std::string name = ZVLog_demangle(typeid(T).name());
    return name.c_str();
}

// "[type 0x%08x] message": takes ownership of message (may be null) and
// returns a new text of the same kind.
char* ZVLog_nameObject(const char* type, const void* obj, char* message);

#define ZVLOG_OBJ_AT_LEVEL(enabled, letter, obj, ...)                                      \
    do {                                                                                  \
        if ((enabled).load(std::memory_order_relaxed))                                    \
            __ZVLog_printLog(__FILE__, __FUNCTION__, __LINE__, (letter),                  \
                             ZVLog_nameObject(ZVLog_typeName(obj), (obj), PR_smprintf(__VA_ARGS__))); \
    } while (0)

#define ZVLOG_OBJ_ERROR(obj, ...) ZVLOG_OBJ_AT_LEVEL(ZVLog_logError, 'E', obj, __VA_ARGS__)
#define ZVLOG_OBJ_WARN(obj, ...) ZVLOG_OBJ_AT_LEVEL(ZVLog_logWarn, 'W', obj, __VA_ARGS__)
#define ZVLOG_OBJ_INFO(obj, ...) ZVLOG_OBJ_AT_LEVEL(ZVLog_logInfo, 'I', obj, __VA_ARGS__)
#define ZVLOG_OBJ_DEBUG(obj, ...) ZVLOG_OBJ_AT_LEVEL(ZVLog_logDebug, 'D', obj, __VA_ARGS__)
