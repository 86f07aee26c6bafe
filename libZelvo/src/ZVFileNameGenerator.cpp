#include "ZVFileNameGenerator.h"

#include "ZVFile.h"

namespace {

// Private until the shared hex helper is available here.
std::string hexUpper(const std::vector<char>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace

boost::filesystem::wpath ZVFileNameGenerator_makeFileName(const boost::filesystem::wpath& dir,
                                                          const std::vector<char>& digest,
                                                          const std::string& suffix)
{
    // The name is UTF-8 (hex digits and the caller's suffix); paths keep the
    // system's narrow form, which is UTF-8 here, so no conversion is needed.
    const std::string name = hexUpper(digest) + suffix;
    const boost::filesystem::wpath level1 = dir / name.substr(0, 2);
    const boost::filesystem::wpath level2 = level1 / name.substr(2, 2);
    mkdir_noerror(dir);
    mkdir_noerror(level1);
    mkdir_noerror(level2);
    return level2 / name;
}
