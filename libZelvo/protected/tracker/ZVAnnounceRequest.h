#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVConnectivitySnapshot.h"
#include "ZVProxySettings.h"
#include "ZVStuntType.h"
#include "ZVTrackerEvent.h"

// Everything one announce sends besides the transfer's identity, copied
// from the transfer and the engine when the announce starts: the connection
// may outlive both (a final announce does), so it holds no reference to
// either.
struct ZVAnnounceRequest {
    ZVAnnounceRequest()
        : uploaded(0), downloaded(0), left(-1), event(ZV_TRACKER_EVENT_NONE), numwant(0), port(0),
          showSeeds(false), fw(-1), bg(false), tcpVersion(false), stuntType(STUNT_NONE), udpUploaded(0),
          udpDownloaded(0)
    {
    }

    // A proxy set with an empty host is no proxy.
    bool proxyCounts() const { return proxy && !proxy->host.empty(); }
    // The token's bytes, two hexadecimal digits (either case) to a byte.
    // False, with *bytes empty, for text of odd length or with any other
    // character: such a token is never sent.
    bool tokenBytes(std::string* bytes) const;

    uint64_t uploaded;
    uint64_t downloaded;
    int64_t left;               // -1 when not known
    ZVTrackerEvent event;
    uint32_t numwant;
    std::string token;          // the tracker token: hexadecimal text, possibly empty
    uint16_t port;              // the swarm port peers connect to
    boost::optional<ZVProxySettings> proxy;
    bool showSeeds;
    int fw;                     // firewalled: -1 not known, 0 reachable, 1 not reachable
    bool bg;                    // a background seed, or a final announce
    // Null when the engine has no STUN tester.
    boost::shared_ptr<const ZVConnectivitySnapshot> connectivity;
    bool tcpVersion;            // the NAT keeps local TCP ports
    ZVStuntType stuntType;
    uint64_t udpUploaded;
    uint64_t udpDownloaded;
};
