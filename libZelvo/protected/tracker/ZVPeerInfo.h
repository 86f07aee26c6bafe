#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVNetAddr.h"
#include "ZVProtocolType.h"

class ZVTimeSeries;

// One candidate peer of a transfer: where it is, how it was heard of, and
// when it was tried; its connect failures of the last three hours space out
// the retries. Core thread only.
class ZVPeerInfo {
public:
    static const int64_t CONN_INTERVALS_US[8];

    // Throws ZVResultException for an address text that does not parse.
    ZVPeerInfo(const std::string& address, ZVProtocolType kind, bool isZelvo, uint32_t sequence);
    ~ZVPeerInfo();

    bool worthTrying() const;
    void connectFailed();
    void connectSucceeded();
    void markDontConnect(bool isSeed);
    bool exchangeable() const;
    void setPid(const std::vector<char>& pid);
    unsigned int failureCount() const;

    static bool trimSortFn(const ZVPeerInfo* a, const ZVPeerInfo* b);
    static bool fillSortFn(const ZVPeerInfo* a, const ZVPeerInfo* b);
    static bool canConnectFilterFn(const ZVPeerInfo* info);

    // Tests move the clock (PR_Now microseconds); null: the real one.
    static void setClock(int64_t (*now)());
    static int64_t now();

    std::string m_addressText;
    ZVNetAddr m_address;
    ZVProtocolType m_kind;
    bool m_isZelvo;
    uint32_t m_sequence;
    bool m_dontConnect;
    bool m_seed;
    bool m_oneUse;
    int64_t m_lastAnnounced;
    int64_t m_lastIncoming;
    int64_t m_lastAttempt;
    int64_t m_lastSuccess;
    uint64_t m_burstRate;
    boost::shared_ptr<ZVTimeSeries> m_connectFailures;
    std::vector<char> m_pid;
    bool m_routable;
    // Dials refused before the handshake since the last success or counted failure.
    unsigned int m_loadRefusals = 0;
};
