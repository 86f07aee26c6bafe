#pragma once

#include <cstdint>
#include <string>

#include "SystemFacts.h"

// Facts about the machine for the node profile and the free-space checks.
// The processor-family questions of another architecture answer as on a
// machine that is not of that family.
class SysInfo {
public:
    static std::uint64_t processorClockSpeed();        // Hz, 0 when unknown
    static std::uint64_t processorClockSpeedInMHz();
    static bool isPowerPC();
    static bool isG3();
    static bool isG4();
    static bool isG5();
    static std::string powerPCTypeString();
    static std::string operatingSystemString();
    // Binary-coded decimal of the first three numbers of the release
    // (0x0601 for "6.1.0-18-amd64", 0x1049 for "10.4.9"); 0 when unknown.
    static unsigned systemVersion();
    // Bytes; 0 when the query fails. 64-bit: machines hold more than 4 GiB.
    static std::uint64_t physicalRamSizeInBytes();
    static std::uint64_t freeDiskSpace(const std::string& path);
    static plat::ProxySettings proxySettings();

    static unsigned versionFromRelease(const std::string& release);
};
