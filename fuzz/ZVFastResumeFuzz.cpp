// A fast-resume record is a file left by an earlier run, truncated, grown
// or damaged: loading it for any piece count either takes its bits (the
// pieces the file marks, wire order) or starts afresh with none, and a piece
// recorded afterwards reads back from the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "ZVFastResume.h"

namespace fs = boost::filesystem;

namespace {

const fs::path& scratch()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("zv-fastresume-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

bool marked(const std::string& bytes, unsigned int piece)
{
    return (static_cast<unsigned char>(bytes[piece / 8]) >> (7 - piece % 8)) & 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // Up to 4,095 pieces: records of a few hundred bytes.
    const unsigned int pieces = ((unsigned(data[0]) << 8) | data[1]) % 4096;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const fs::path file = scratch() / "record";
    {
        std::ofstream out(file.string().c_str(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bool created = false;
    {
        ZVFastResume record(fs::wpath(file.wstring()), pieces, false, &created);
        const bool fits = bytes.size() >= (pieces + 7) / 8;
        if (created == fits)
            abort();  // a record long enough is taken, a short one replaced
        for (unsigned int p = 0; p < pieces; ++p) {
            if (record.hasPiece(p) != (fits && marked(bytes, p)))
                abort();
        }
        if (pieces > 0 && record.gotPiece(pieces - 1) != ZV_OK)
            abort();
    }
    if (pieces > 0) {
        std::ifstream in(file.string().c_str(), std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (after.size() < (pieces + 7) / 8 || !marked(after, pieces - 1))
            abort();
    }
    return 0;
}
