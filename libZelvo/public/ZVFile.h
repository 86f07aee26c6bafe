#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ZVByteRange.h"

class ZVFilePlt;

// The engine's handle on one file on disk. Opens a wide-character path with
// mode flags, reads and writes at the current position or at an offset, and
// can give up its descriptor while idle and take it back on the next use.
// Used by one thread at a time; owners serialise their accesses.
class ZVFile {
public:
    enum Flags : unsigned int {
        ReadOnly = 0x1,
        WriteOnly = 0x2,
        ReadWrite = 0x4,
        Create = 0x8,
        Append = 0x10,
        Truncate = 0x20,      // at the first open only, never on a reopen
        FlushAlways = 0x40,
        FailIfExists = 0x80,  // with Create
        NoEffect = 0x100,
        DeleteFirst = 0x200,
    };

    // Throws ZVResultException when the file cannot be opened.
    ZVFile(const boost::filesystem::wpath& path, unsigned int flags);
    ~ZVFile();
    ZVFile(const ZVFile&) = delete;
    ZVFile& operator=(const ZVFile&) = delete;

    unsigned long read(char* buffer, unsigned long length);
    unsigned long readAt(int64_t offset, char* buffer, unsigned long length);
    void write(const char* data, unsigned long length);
    void write(const ZVByteRange& data);
    void writeAt(int64_t offset, const char* data, unsigned long length);
    // Grows the file with zero bytes; never shortens it.
    void setSize(int64_t size);
    int64_t getSize() const;
    // The whole file in a new vector that the caller owns and deletes.
    std::vector<char>* readAll();
    void closeIfIdle(unsigned int ms);

    // Set by owners that want the file removed when this handle closes.
    bool m_deleteOnClose;

private:
    boost::filesystem::wpath m_path;
    uint32_t m_lastUse;
    ZVFilePlt* m_plt;
};

// Creates one directory (not its parents); failures are logged at debug
// level and otherwise ignored.
void mkdir_noerror(const boost::filesystem::wpath& dir);
