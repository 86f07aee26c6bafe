#pragma once

// The node profile: what kind of machine and network this client runs on,
// sent to the central service as the body of NodeProfile. The desktop
// shell's callback fills the system part, the profile runner the network
// part (from the engine's tests), the facade the usage figures.

#include <cstdint>
#include <string>

#include "ZVNatType.h"
#include "ZVNetAddr.h"
#include "ZVRuntime.h"
#include "ZVStuntType.h"

class ZVCi;

class ZVProfile {
public:
    ZVProfile();
    virtual ~ZVProfile();

    // The callback's system part, the last profile time, the machine id and
    // the channel and transfer counts of the facade.
    void gatherLocalInformation(ZVCi& ci);

    // The body of NodeProfile, one element a line, without an enclosing
    // element; lastReported counts the milliseconds up to now (UTC).
    std::string writeStanzas() const;
    std::string writeStanzas(PRTime now) const;

    // Replaces an owned C text with a copy of text (null clears it).
    static void setText(char*& field, const char* text);

    std::string osName;
    std::string extraSystemText;
    std::string osVersion;
    int64_t freeStorage;
    char* cpuModel;
    uint32_t cpuSpeed;
    int64_t totalMemory;
    char* pluginVersions;
    char* sourceTag;
    char* locale;
    int32_t utcOffset;
    char* sex;
    char* country;
    char* zip;
    char* age;
    char* appBuildVersion;
    PRTime lastReported;
    int32_t uploadBandwidth;
    int32_t downloadBandwidth;
    int32_t firewallCheck;
    ZVNetAddr internalAddress;
    ZVNetAddr externalAddress;
    char* proxyAgent;
    std::wstring machineId;
    ZVNatType natType;
    bool portPreserved;
    bool hairpin;
    uint16_t natPort;
    uint32_t natAddress;
    ZVStuntType stuntType;
    uint32_t torrents;
    uint32_t activeTorrents;
    uint32_t completedTorrents;
    uint32_t completedActiveTorrents;
    uint32_t rssSubscriptions;

private:
    ZVProfile(const ZVProfile&) = delete;
    ZVProfile& operator=(const ZVProfile&) = delete;
};
