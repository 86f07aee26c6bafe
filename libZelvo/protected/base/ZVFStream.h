#pragma once

#include <fstream>

#include "ZVStdFStream.h"

// Input-output file stream; read and write share one position.
class ZVFStream : public ZVStdFStream<std::fstream> {
public:
    void open(const boost::filesystem::path& path, std::ios_base::openmode mode) override;
    int64_t tell() override;
    void seek(int64_t position) override;
    int gcount() override;
    void read(char* buffer, int length) override;
    void write(const char* data, int length) override;
    void flush() override;
};
