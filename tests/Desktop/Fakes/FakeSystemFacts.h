/*
 * Gives the code under test a machine whose facts are plain fields, set by the test before or
 * between queries.
 */
#pragma once

#include <map>

#include "SystemFacts.h"

namespace plat {

// Facts a test sets: every query answers the field of its name.
class FakeSystemFacts : public SystemFacts {
public:
    std::uint64_t clockHz = 0;
    bool memoryKnown = true;
    std::uint64_t memoryBytes = 0;
    std::string osName = "Linux";
    std::string osRelease;
    std::map<std::string, std::uint64_t> freeSpace;   // by exact path
    ProxySettings proxy;
    double since2001 = 0;
    int year = 2026;

    std::uint64_t processorClockHz() override { return clockHz; }
    // bytes is written even when memoryKnown is false, so a caller has to go by the returned flag.
    bool physicalMemory(std::uint64_t& bytes) override { bytes = memoryBytes; return memoryKnown; }
    std::string operatingSystemName() override { return osName; }
    std::string operatingSystemRelease() override { return osRelease; }
    bool freeDiskSpace(const std::string& path, std::uint64_t& bytes) override
    {
        auto it = freeSpace.find(path);
        // A path without an entry fails and leaves bytes as the caller had it; a parent folder's
        // entry doesn't stand in for it.
        if (it == freeSpace.end())
            return false;
        bytes = it->second;
        return true;
    }
    ProxySettings httpsProxy() override { return proxy; }
    double secondsSince2001() override { return since2001; }
    int currentYear() override { return year; }
};

} // namespace plat
