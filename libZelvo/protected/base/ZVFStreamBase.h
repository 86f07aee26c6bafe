#pragma once

#include <cstdint>
#include <ios>

#include <boost/filesystem/path.hpp>

// One file stream behind one interface, whatever the access direction, so a
// file handle can hold a single stream object. Operations the direction does
// not support raise instead of quietly doing nothing.
class ZVFStreamBase {
public:
    virtual ~ZVFStreamBase();

    virtual void open(const boost::filesystem::path& path, std::ios_base::openmode mode) = 0;
    virtual void exceptions(std::ios_base::iostate mask) = 0;
    virtual int64_t tell() = 0;
    // Absolute position from the start of the file. A seek also clears a
    // failed or end-of-file state left by an earlier short read, so the next
    // operation is not silently dropped.
    virtual void seek(int64_t position) = 0;
    virtual int gcount() = 0;
    virtual void read(char* buffer, int length) = 0;
    virtual void write(const char* data, int length) = 0;
    virtual void flush() = 0;

    // Input only gives a ZVIFStream, output only a ZVOFStream, anything else
    // (both or neither) a ZVFStream. The caller owns the new, unopened stream.
    static ZVFStreamBase* createForMode(std::ios_base::openmode mode);

protected:
    // An operation the direction does not have: logged, then thrown as
    // ZV_ERR_IO_ERROR with this text.
    [[noreturn]] static void refuse(const char* what);
};
