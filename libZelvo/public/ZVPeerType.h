#pragma once

// Kinds of peer a transfer's bytes came from or went to. The values are
// stored in the state file, so they never change; stored maps may also hold
// values above the last kind, which are kept as they are.
enum class ZVPeerType : unsigned int {
    none = 0,
    tcpOpen = 1,
    sp = 2,
    dsp = 3,
    udpIndependent = 4,
    peerHttp = 5,
    tcpTimed = 6,
    udpDependent = 7,
    udpTimed = 8,
    tcpIndependent = 9,
    tcpDependent = 10,
    peerHttpLive = 11
};

// The kind's short name; "unknown" above the last kind.
const char* ZVPeerType_shortName(ZVPeerType t);
