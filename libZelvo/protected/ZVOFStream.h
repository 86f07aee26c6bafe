/*
 * Puts a std::ofstream behind the ZVFStreamBase interface, so callers can write, seek and flush
 * through the base type.
 */
#pragma once

#include <fstream>

#include "ZVFStreamBase.h"

// Output-only file stream; read and gcount raise.
class ZVOFStream : public ZVFStreamBase {
public:
    ZVOFStream();
    ~ZVOFStream() override;

    void open(const boost::filesystem::path& path, std::ios_base::openmode mode) override;
    void exceptions(std::ios_base::iostate mask) override;
    int64_t tell() override;
    void seek(int64_t position) override;
    int gcount() override;
    void read(char* buffer, int length) override;
    void write(const char* data, int length) override;
    void flush() override;

private:
    // Its destruction closes the file, and an error while writing out the last buffered bytes then
    // goes unreported.
    std::ofstream m_stream;
};
