#pragma once

#include <cstdint>
#include <string>

namespace plat {

// The system's HTTPS proxy.
struct ProxySettings {
    bool enabled = false;
    std::string host;   // empty when the system has none
    int port = 0;       // 0 when the system has none
};

// Facts about the machine and the clock that the shell reports or decides by.
class SystemFacts {
public:
    virtual ~SystemFacts() {}
    // Processor clock in Hz; 0 when unknown.
    virtual std::uint64_t processorClockHz() = 0;
    // Physical memory in bytes; false when the query failed.
    virtual bool physicalMemory(std::uint64_t& bytes) = 0;
    virtual std::string operatingSystemName() = 0;
    // Release of the operating system ("6.1.0-18-amd64"); empty when unknown.
    virtual std::string operatingSystemRelease() = 0;
    // Free bytes of the file system holding path; false when unknown.
    virtual bool freeDiskSpace(const std::string& path, std::uint64_t& bytes) = 0;
    virtual ProxySettings httpsProxy() = 0;
    // Wall clock: seconds since 1 January 2001 00:00 UTC.
    virtual double secondsSince2001() = 0;
    // The current year of the local calendar.
    virtual int currentYear() = 0;
};

} // namespace plat
