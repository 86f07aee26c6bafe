#pragma once

#include <cstdint>
#include <ios>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

class ZVFStreamBase;

// Platform layer of ZVFile: owns the open stream, keeps position and size
// itself (no system call to learn them) and reopens the stream transparently
// after an idle close. Used by one thread at a time; no locks.
class ZVFilePlt {
public:
    // Throws ZVResultException when the file cannot be opened as asked.
    ZVFilePlt(const boost::filesystem::path& path, unsigned int flags);
    virtual ~ZVFilePlt();

    // Every operation reopens an idle-closed stream first. Stream failures
    // are logged and raised as ZVResultException; position and size are then
    // unchanged.
    int read(char* buffer, int length);
    void write(const char* data, int length);
    void seek(int64_t offset);
    void setSize(int64_t size);
    void close();
    void reopen();

    bool isOpen() const { return m_stream.get() != nullptr; }
    int64_t position() const { return m_position; }
    const std::string& name() const { return m_name; }

    // The file's length as this handle knows it: found at the first open,
    // raised by writes past the end and by setSize; never re-read.
    int64_t m_size;

private:
    void openStream(std::ios_base::openmode mode);
    void ensureOpen();
    // Brings the stream to m_position when an earlier short read or failure
    // may have left it elsewhere or in a failed state.
    void syncPosition();

    int64_t m_position;
    boost::filesystem::path m_path;
    std::string m_name;
    bool m_flushAfterWrite;
    std::ios_base::openmode m_reopenMode;
    boost::shared_ptr<ZVFStreamBase> m_stream;
    bool m_needSeek;
};
