#pragma once

#include "SystemFacts.h"

namespace plat {

// The facts of this machine: /proc, sysconf, uname, statvfs and the proxy
// variables of the environment.
class PosixSystemFacts : public SystemFacts {
public:
    std::uint64_t processorClockHz() override;
    bool physicalMemory(std::uint64_t& bytes) override;
    std::string operatingSystemName() override;
    std::string operatingSystemRelease() override;
    bool freeDiskSpace(const std::string& path, std::uint64_t& bytes) override;
    ProxySettings httpsProxy() override;
    double secondsSince2001() override;
    int currentYear() override;

    // The first "cpu MHz" line of a /proc/cpuinfo text, in Hz; 0 without one.
    static std::uint64_t clockFromCpuinfo(const std::string& cpuinfo);
    // An https_proxy value ("http://user@host:3128/", "host:8080", "") as
    // the system proxy answer.
    static ProxySettings proxyFromEnvironmentValue(const std::string& value);
};

} // namespace plat
