/*
 * The write direction's own calls over std::ofstream; the base class supplies the unbuffered
 * stream, the exception mask and the check that turns a failed state into an exception.
 */
#pragma once

#include <fstream>

#include "ZVStdFStream.h"

// Output-only file stream; read and gcount raise.
class ZVOFStream : public ZVStdFStream<std::ofstream> {
public:
    void open(const boost::filesystem::path& path, std::ios_base::openmode mode) override;
    int64_t tell() override;
    void seek(int64_t position) override;
    int gcount() override;
    void read(char* buffer, int length) override;
    void write(const char* data, int length) override;
    void flush() override;
};
