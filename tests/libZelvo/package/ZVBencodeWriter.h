#pragma once

// A tiny bencode writer for tests: keys stay in the order given, so tests can
// build files the system itself would never write.

#include <initializer_list>
#include <string>
#include <utility>

namespace zvtest {

inline std::string bs(const std::string& s)
{
    return std::to_string(s.size()) + ":" + s;
}

inline std::string bi(long long v)
{
    return "i" + std::to_string(v) + "e";
}

inline std::string bl(std::initializer_list<std::string> items)
{
    std::string out = "l";
    for (const std::string& i : items)
        out += i;
    return out + "e";
}

inline std::string bd(std::initializer_list<std::pair<std::string, std::string> > entries)
{
    std::string out = "d";
    for (const auto& e : entries)
        out += bs(e.first) + e.second;
    return out + "e";
}

}  // namespace zvtest
