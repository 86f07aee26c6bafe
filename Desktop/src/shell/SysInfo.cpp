/*
 * Answers questions about the machine by passing them to the platform's facts service, with 0 or
 * an empty value when that service is absent. The processor family is settled when the program is
 * built, not when it runs. The system version takes a longer path: the release text is split into
 * up to three numbers, which are then packed as decimal digits. The memory and disk queries also
 * write what they found to stderr.
 */
#include "SysInfo.h"

#include <cctype>
#include <cstdio>

#include "Services.h"

namespace {

// Looked up anew on each call and possibly null, so callers test it before use.
plat::SystemFacts* facts()
{
    return plat::services().facts;
}

// Each number as decimal digits in a nibble each, the last number in one
// nibble, the two before in one byte each: 10.4.9 -> 0x1049.
unsigned bcd(unsigned n, unsigned digits)
{
    // The lowest digit goes into the lowest nibble: 10 with two digits gives 0x10. Digits beyond
    // the given count are dropped, so callers limit the number first.
    unsigned out = 0;
    for (unsigned i = 0; i < digits; ++i) {
        out |= (n % 10) << (4 * i);
        n /= 10;
    }
    return out;
}

} // namespace

std::uint64_t SysInfo::processorClockSpeed()
{
    return facts() ? facts()->processorClockHz() : 0;
}

std::uint64_t SysInfo::processorClockSpeedInMHz()
{
    return processorClockSpeed() / 1000000;
}

bool SysInfo::isPowerPC()
{
#if defined(__powerpc__) || defined(__ppc__) || defined(__PPC__)
    return true;
#else
    return false;
#endif
}

// The host information these tests read is Mach's; no other system tells a
// G3 from a G4, so they answer as the failed query does.
bool SysInfo::isG3() { return false; }
bool SysInfo::isG4() { return false; }
bool SysInfo::isG5() { return false; }

std::string SysInfo::powerPCTypeString()
{
    // The first match wins; with all three tests false, the build's architecture alone decides the
    // text.
    if (isG3())
        return "G3";
    if (isG4())
        return "G4";
    if (isG5())
        return "G5";
    return isPowerPC() ? "PowerPC pre-G3" : "Non-PowerPC";
}

std::string SysInfo::operatingSystemString()
{
    return facts() ? facts()->operatingSystemName() : std::string();
}

unsigned SysInfo::versionFromRelease(const std::string& release)
{
    unsigned parts[3] = {0, 0, 0};
    std::size_t i = 0;
    int n = 0;
    bool any = false;
    // Reading ends at the first part that does not start with a digit, and parts not reached stay
    // 0: "10.4" counts as 10.4.0.
    while (n < 3 && i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
        unsigned v = 0;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
            v = v * 10 + static_cast<unsigned>(release[i] - '0');
            // Holding the value at 99 keeps a long run of digits from overflowing and fits the two
            // digits of the first part.
            if (v > 99)
                v = 99;
            ++i;
        }
        parts[n++] = v;
        any = true;
        if (i < release.size() && release[i] == '.')
            ++i;
        else
            break;
    }
    if (!any)
        return 0;
    // The later parts have one nibble each, so they are held at 9; without that, 15 would lose its
    // tens digit and read as 5. 10.15.7 therefore gives 0x1097.
    return (bcd(parts[0], 2) << 8) | (bcd(parts[1] > 9 ? 9 : parts[1], 1) << 4) | bcd(parts[2] > 9 ? 9 : parts[2], 1);
}

unsigned SysInfo::systemVersion()
{
    return facts() ? versionFromRelease(facts()->operatingSystemRelease()) : 0;
}

std::uint64_t SysInfo::physicalRamSizeInBytes()
{
    std::uint64_t bytes = 0;
    if (!facts() || !facts()->physicalMemory(bytes)) {
        std::fprintf(stderr, "sysctl error occured!\n");
        return 0;
    }
    std::fprintf(stderr, "Machine has %llu Bytes of RAM (%f GB)\n", static_cast<unsigned long long>(bytes),
                 static_cast<double>(bytes) / 1073741824.0);
    return bytes;
}

std::uint64_t SysInfo::freeDiskSpace(const std::string& path)
{
    std::uint64_t bytes = 0;
    // An empty path and a failed query both give 0, which a caller cannot tell from a full volume.
    if (!facts() || path.empty() || !facts()->freeDiskSpace(path, bytes))
        return 0;
    std::fprintf(stderr, "The current free space on the volume containing \"%s\" is %llu\n", path.c_str(),
                 static_cast<unsigned long long>(bytes));
    return bytes;
}

plat::ProxySettings SysInfo::proxySettings()
{
    return facts() ? facts()->httpsProxy() : plat::ProxySettings();
}
