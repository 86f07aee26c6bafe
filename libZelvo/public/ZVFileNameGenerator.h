#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// A content-addressed file name under a two-level directory fan-out:
// dir / H0H1 / H2H3 / <hex of digest><suffix>, the hex in upper case. The two
// directory levels are created (errors ignored) before the path is returned.
boost::filesystem::wpath ZVFileNameGenerator_makeFileName(const boost::filesystem::wpath& dir,
                                                          const std::vector<char>& digest,
                                                          const std::string& suffix);
