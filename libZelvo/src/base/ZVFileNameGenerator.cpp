#include "ZVFileNameGenerator.h"

#include <cerrno>

#include <sys/stat.h>

#include "ZVByteRange.h"
#include "ZVFile.h"
#include "ZVUtil.h"

boost::filesystem::wpath ZVFileNameGenerator_makeFileName(const boost::filesystem::wpath& dir,
                                                          const std::vector<char>& digest,
                                                          const std::string& suffix)
{
    // The name is UTF-8 (hex digits and the caller's suffix); paths keep the
    // system's narrow form, which is UTF-8 here, so no conversion is needed.
    const std::string name = ZVUtil_hexEncode(ZVByteRange(digest)) + suffix;
    const boost::filesystem::wpath level1 = dir / name.substr(0, 2);
    const boost::filesystem::wpath level2 = level1 / name.substr(2, 2);
    // Nearly always the two levels exist already (every transfer of an
    // engine makes its record here as it starts): one call finds that, and
    // only a missing parent costs the walk down from the top.
    if (::mkdir(level2.c_str(), 0777) != 0 && errno == ENOENT) {
        mkdir_noerror(dir);
        mkdir_noerror(level1);
        mkdir_noerror(level2);
    }
    return level2 / name;
}
