#pragma once

// What the facade's configuration calls set and initialize chose: its paths,
// its identity and its settings, read by the facade and the objects of its
// areas. Main thread only.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "ZVCore.h"

struct ZVCiSettings {
    // Paths.
    boost::filesystem::wpath dataDir;

    // Identity.
    std::string nodeId;
    std::vector<char> peerId;
    bool nodeVerified = false;

    // Configuration.
    bool useSsl = true;
    uint32_t maxUlRate = 0;
    // The engine's port as initialize chose it, and as the state file held it.
    uint16_t corePort = 0;
    uint16_t localPort = 0;
    uint16_t savedCorePort = 0;
    // The proxy the service's and the HTTP requests go through (setProxy).
    bool proxySet = false;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    // Owned by the facade (freed there); null when not given.
    char* proxyUser = nullptr;
    char* proxyPassword = nullptr;
    std::string (*guidCallback)() = nullptr;
    uint16_t connectivityPortLow = 0;
    uint16_t connectivityPortHigh = 0;
    bool latestBuild = true;
    ZVCoreOptions coreOptions;
    uint32_t shutdownPauseMs = 0;
    boost::posix_time::time_duration tickPeriod = boost::posix_time::seconds(1);
};
