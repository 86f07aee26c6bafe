#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

// A file of size pseudo-random bytes (xorshift, the same bytes every run:
// nothing compresses and runs compare), read once so that the page cache
// holds it before a benchmark reads it.
inline void zvBenchWriteContent(const std::string& path, unsigned long long size)
{
    {
        std::ofstream out(path.c_str(), std::ios::binary);
        std::vector<unsigned long long> block(1 << 16);
        unsigned long long x = 88172645463325252ULL;
        for (unsigned long long written = 0; written < size; written += block.size() * 8) {
            for (unsigned long long& v : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v = x;
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(std::min<unsigned long long>(block.size() * 8, size - written)));
        }
    }
    std::ifstream warm(path.c_str(), std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (warm.read(buf.data(), static_cast<std::streamsize>(buf.size())))
        ;
}
