/*
 * Answers questions about the machine by asking the system anew on each call; nothing is cached.
 * Facts that cannot be had come back as 0, false or an empty string, according to the method. The
 * two parsers, for the processor clock and for the proxy variable, take plain text, apart from the
 * methods that fetch it, so they can be run on any sample.
 */
#include "PosixSystemFacts.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace plat {

std::uint64_t PosixSystemFacts::clockFromCpuinfo(const std::string& cpuinfo)
{
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "cpu MHz") != 0)
            continue;
        const std::string::size_type colon = line.find(':');
        if (colon == std::string::npos)
            return 0;
        // strtod skips the blanks after the colon and yields 0 for text that is no number. "cpu
        // MHz : 2400.5" gives 2400500000; adding 0.5 rounds to the nearest hertz instead of
        // cutting off.
        const double mhz = std::strtod(line.c_str() + colon + 1, nullptr);
        return mhz > 0 ? static_cast<std::uint64_t>(mhz * 1e6 + 0.5) : 0;
    }
    return 0;
}

std::uint64_t PosixSystemFacts::processorClockHz()
{
    std::ifstream in("/proc/cpuinfo");
    std::ostringstream text;
    // If the file cannot be read the text stays empty, the parser returns 0 and the frequency file
    // is tried next.
    text << in.rdbuf();
    const std::uint64_t hz = clockFromCpuinfo(text.str());
    if (hz)
        return hz;
    // Machines that do not list a clock in cpuinfo often give the maximum
    // frequency of the first processor, in kHz.
    std::ifstream freq("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    unsigned long long khz = 0;
    if (freq >> khz)
        return khz * 1000ULL;
    return 0;
}

bool PosixSystemFacts::physicalMemory(std::uint64_t& bytes)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return false;
    // Both factors are widened first, so the product does not overflow where long has 32 bits.
    bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    return true;
}

std::string PosixSystemFacts::operatingSystemName()
{
    struct utsname u;
    return uname(&u) == 0 ? std::string(u.sysname) : std::string();
}

std::string PosixSystemFacts::operatingSystemRelease()
{
    struct utsname u;
    return uname(&u) == 0 ? std::string(u.release) : std::string();
}

bool PosixSystemFacts::freeDiskSpace(const std::string& path, std::uint64_t& bytes)
{
    if (path.empty())
        return false;
    struct statvfs s;
    if (statvfs(path.c_str(), &s) != 0)
        return false;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize.
    bytes = static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
    return true;
}

ProxySettings PosixSystemFacts::proxyFromEnvironmentValue(const std::string& value)
{
    ProxySettings p;
    std::string rest = value;
    const std::string::size_type scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    const std::string::size_type at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    const std::string::size_type slash = rest.find('/');
    if (slash != std::string::npos)
        rest = rest.substr(0, slash);
    if (rest.empty())
        return p;
    std::string host = rest;
    int port = 0;
    const std::string::size_type colon = rest.rfind(':');
    // A colon with a "]" after it belongs to an IPv6 address: "[::1]" has no port, while
    // "[::1]:3128" splits at the last colon. The brackets come off afterwards.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        host = rest.substr(0, colon);
        port = std::atoi(rest.c_str() + colon + 1);
        // An out-of-range port is treated like a missing one and ends up as the default below.
        if (port < 0 || port > 65535)
            port = 0;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        return p;
    p.enabled = true;
    p.host = host;
    // A proxy named without a port listens where HTTP proxies usually do.
    p.port = port ? port : 8080;
    return p;
}

ProxySettings PosixSystemFacts::httpsProxy()
{
    const char* names[] = {"https_proxy", "HTTPS_PROXY"};
    // The lower-case name takes precedence; an empty variable is passed over.
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v && *v)
            return proxyFromEnvironmentValue(v);
    }
    return ProxySettings();
}

double PosixSystemFacts::secondsSince2001()
{
    // 978307200 s lie between 1970 and 2001.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) - 978307200.0 + ts.tv_nsec / 1e9;
}

int PosixSystemFacts::currentYear()
{
    const std::time_t t = std::time(nullptr);
    struct tm local;
    localtime_r(&t, &local);
    // tm_year counts from 1900, so 2024 is held as 124.
    return local.tm_year + 1900;
}

} // namespace plat
