/*
 * Keeps the connection history of one peer address and answers from it whether the peer may be
 * dialled now and whether it may be passed on to others. Failures feed a time series whose total
 * picks the wait before the next attempt. Two comparators order peers for trimming and for
 * filling.
 */
#include "ZVPeerInfo.h"

#include <algorithm>
#include <cstring>

#include "ZVLog.h"
#include "ZVRuntime.h"
#include "ZVTimeSeries.h"
#include "ZVUtil.h"

namespace {

int64_t (*g_peerInfoClock)() = nullptr;

// Three hours of failures, in interval milliseconds.
const uint32_t PEER_INFO_FAILURE_WINDOW_MS = 10800u * 1000u;

}  // namespace

// Microseconds to wait after the last attempt, indexed by failureCount(): three failures mean 10
// seconds, seven or more 20 minutes.
const int64_t ZVPeerInfo::CONN_INTERVALS_US[8] = {0,        2000000,   5000000,   10000000,
                                                  30000000, 60000000, 300000000, 1200000000};

// Replaces the time source for all peers; null brings back PR_Now(). The replacement must count
// microseconds too.
void ZVPeerInfo::setClock(int64_t (*now)())
{
    g_peerInfoClock = now;
}

int64_t ZVPeerInfo::now()
{
    return g_peerInfoClock != nullptr ? g_peerInfoClock() : PR_Now();
}

ZVPeerInfo::ZVPeerInfo(const std::string& address, ZVProtocolType kind, bool isZelvo, uint32_t sequence)
    : m_addressText(address), m_address(address), m_kind(kind), m_isZelvo(isZelvo), m_sequence(sequence),
      m_dontConnect(false), m_seed(false), m_oneUse(false), m_lastAnnounced(0), m_lastIncoming(0),
      m_lastAttempt(0), m_lastSuccess(0), m_burstRate(0),
      m_connectFailures(new ZVTimeSeries(PEER_INFO_FAILURE_WINDOW_MS, 1000, false, PR_IntervalNow())),
      m_routable(ZVUtil_isRoutable(m_address))
{
}

ZVPeerInfo::~ZVPeerInfo() {}

unsigned int ZVPeerInfo::failureCount() const
{
    const int64_t f = m_connectFailures->total();
    // The clamp to 0..7 keeps the result a valid index into CONN_INTERVALS_US.
    return static_cast<unsigned int>(std::min<int64_t>(std::max<int64_t>(f, 0), 7));
}

bool ZVPeerInfo::worthTrying() const
{
    if (m_dontConnect)
        return false;
    return now() >= m_lastAttempt + CONN_INTERVALS_US[failureCount()];
}

bool ZVPeerInfo::canConnectFilterFn(const ZVPeerInfo* info)
{
    return info->worthTrying();
}

void ZVPeerInfo::connectFailed()
{
    m_loadRefusals = 0;
    m_connectFailures->add(1, PR_IntervalNow());
}

// The recorded failures stay, so a success does not by itself shorten the next wait.
void ZVPeerInfo::connectSucceeded()
{
    m_loadRefusals = 0;
    m_lastSuccess = now();
}

void ZVPeerInfo::markDontConnect(bool isSeed)
{
    // The first call decides: a later one cannot change m_seed.
    if (m_dontConnect)
        return;
    m_dontConnect = true;
    m_seed = isSeed;
}

void ZVPeerInfo::setPid(const std::vector<char>& pid)
{
    if (!m_pid.empty() && m_pid != pid)
        ZVLOG_OBJ_INFO(this, "Peer at %s changed its pid", m_addressText.c_str());
    m_pid = pid;
}

bool ZVPeerInfo::exchangeable() const
{
    if (m_pid.empty() || (m_pid.size() >= 3 && std::memcmp(m_pid.data(), "ZSP", 3) == 0))
        return false;
    if (m_kind == PROTOCOL_TYPE_STUNT)
        return false;
    // The later contact counts, incoming or outgoing, and it must be newer than our last attempt:
    // success at 105 after an attempt at 100 passes, until an attempt at 200.
    const int64_t m = m_lastIncoming != 0 && m_lastIncoming > m_lastSuccess ? m_lastIncoming : m_lastSuccess;
    return m != 0 && m > m_lastAttempt;
}

bool ZVPeerInfo::trimSortFn(const ZVPeerInfo* a, const ZVPeerInfo* b)
{
    if (a->m_lastAnnounced != b->m_lastAnnounced)
        return a->m_lastAnnounced < b->m_lastAnnounced;
    // The sequence breaks ties, so the order does not depend on the input's.
    return a->m_sequence < b->m_sequence;
}

// Fastest burst rate first, then the latest attempt, then the highest sequence.
bool ZVPeerInfo::fillSortFn(const ZVPeerInfo* a, const ZVPeerInfo* b)
{
    if (a->m_burstRate != b->m_burstRate)
        return a->m_burstRate > b->m_burstRate;
    if (a->m_lastAttempt != b->m_lastAttempt)
        return a->m_lastAttempt > b->m_lastAttempt;
    return a->m_sequence > b->m_sequence;
}
