#pragma once

#include <string>

// One service of the central service: its name as given, the URL its
// messages are POSTed to, and its version.
class ZVServiceAddressInfo {
public:
    ZVServiceAddressInfo(const std::string& n, const std::string& a, const std::string& v)
        : name(n), address(a), version(v) {}
    virtual ~ZVServiceAddressInfo();

    std::string name;
    std::string address;
    std::string version;
};
