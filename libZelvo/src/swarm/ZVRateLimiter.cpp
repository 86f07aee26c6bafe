#include "ZVRateLimiter.h"

#include <algorithm>
#include <unordered_set>

#include <boost/bind/bind.hpp>

#include "ZVByteRange.h"
#include "ZVConnMan.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerConn.h"
#include "ZVRequest.h"
#include "ZVRuntime.h"
#include "ZVUploadListener.h"
#include "ZVUploadReader.h"

namespace {

const unsigned int BURST = 65536;
// Doubling stops here, far above what a local network carries, so that the
// rate and the sums over it stay inside 32 bits; also the rate of a limiter
// whose adaptation is off and that has no cap.
const unsigned int LOCAL_RATE_CEILING = 1u << 30;
// A local network answers a change of rate within milliseconds, so the local
// group counts clear rounds and waits after a change for 10 ms, and a clear
// check doubles the rate once for every 10 ms of clear time it covers (at most
// LOCAL_MAX_DOUBLINGS times at once). Ten seconds a step kept a short
// transfer at the start rate throughout, a doubling every fifth of a second
// spent two of the three seconds a 1 GiB transfer takes on loopback ramping
// up, and one every twentieth still more than half a second (aria2 fetched
// at a fraction of its speed meanwhile). One doubling per check still spent
// a fifth of a second: at the start rate a round lasts 65 ms, so the first
// checks came far apart.
const unsigned int LOCAL_CLEAR_MS = 10;
const unsigned int LOCAL_PERIOD_MS = 10;
const unsigned int LOCAL_MAX_DOUBLINGS = 6;
// Blocks in the local group's send queue at once, one per connection. A
// round sends only to the connections in the queue, and rounds come at
// most every 5 ms: with three, a seed serving hundreds of transfers to
// one machine sent three blocks a round however many were ready, and 1000
// transfers of 1 MiB took 12 s. The reader still bounds what is read.
const unsigned int LOCAL_MAX_QUEUED = 32;

uint32_t intervalNowMs()
{
    return PR_IntervalNow();
}

} // namespace

ZVRateLimiter::ZVRateLimiter(ZVNetCore& netCore, ZVUploadReader& uploadReader, bool local)
    : m_netCore(netCore),
      m_uploadReader(uploadReader),
      m_local(local),
      m_maxQueued(local ? LOCAL_MAX_QUEUED : 5),
      m_baseBurst(BURST),
      m_congestionLimit(2),
      m_ratio(local ? LOCAL_CLEAR_MS : 10),
      m_step(local ? 16384 : 2048),
      m_periodMs(local ? LOCAL_PERIOD_MS : 2000),
      m_floor(local ? 10240 : 4096),
      m_rate(local ? 1000000 : 100000),
      m_cap(0),
      m_capped(false),
      m_congested(0),
      m_clear(0),
      m_lastChange(0),
      m_lastCongested(0),
      m_sentSinceChange(0),
      m_queuedAtChange(0),
      m_prevQueued(0),
      m_prevUnused(0),
      m_mode(Mode::idle),
      m_now(&intervalNowMs)
{
}

ZVRateLimiter::~ZVRateLimiter()
{
    m_netCore.unschedule(this, false);
}

unsigned int ZVRateLimiter::burst() const
{
    // The local group may run far faster than a burst per 5 ms timer floor
    // allows, so its burst grows with the rate.
    return m_local ? std::max(m_baseBurst, m_rate / 200) : m_baseBurst;
}

void ZVRateLimiter::setMaxRate(unsigned int cap)
{
    m_cap = cap;
    m_capped = cap != 0;
    if (cap != 0 && cap < m_rate)
        setRate(cap);
}

void ZVRateLimiter::dataReady()
{
    m_netCore.schedImmediate(boost::bind(&ZVRateLimiter::sendIfIdle, this), this);
}

void ZVRateLimiter::sendIfIdle()
{
    if (m_mode != Mode::sending)
        send();
    else if (!m_roundLeft.empty())
        continueRound();
}

void ZVRateLimiter::lostPeerConn(ZVPeerConn* conn)
{
    m_lost.push_back(conn);
    for (std::size_t i = 0; i < m_roundLeft.size(); ++i) {
        if (m_roundLeft[i].first == conn) {
            m_roundLeft.erase(m_roundLeft.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

bool ZVRateLimiter::hasBlockFor(ZVPeerConn* conn) const
{
    for (const ReqInfo& entry : m_queue)
        if (entry.m_conn == conn)
            return true;
    return false;
}

void ZVRateLimiter::fillReqs()
{
    const std::list<ZVUploadReader::ReqReadStatus>& ready = m_uploadReader.getReady();
    std::list<ZVUploadReader::ReqReadStatus>::const_iterator it = ready.begin();
    while (m_queue.size() < m_maxQueued && it != ready.end()) {
        if (hasBlockFor(it->m_spec.m_conn)) {
            ++it;
            continue;
        }
        const std::list<ZVUploadReader::ReqReadStatus>::const_iterator taken = it++;
        m_queue.push_back(ReqInfo(taken->m_spec.m_conn, taken->m_spec.m_request, taken->m_data, taken->m_begin,
                                  taken->m_data ? taken->size() : 0));
        // Taking may start another read but only appends to the ready list,
        // so the iterator to the next entry stays valid.
        m_uploadReader.takeReady(taken);
    }
}

bool ZVRateLimiter::takeNextReady(ZVPeerConn* conn, std::list<ReqInfo>::iterator at)
{
    const std::list<ZVUploadReader::ReqReadStatus>& ready = m_uploadReader.getReady();
    for (std::list<ZVUploadReader::ReqReadStatus>::const_iterator it = ready.begin(); it != ready.end(); ++it) {
        if (it->m_spec.m_conn != conn)
            continue;
        *at = ReqInfo(conn, it->m_spec.m_request, it->m_data, it->m_begin, it->m_data ? it->size() : 0);
        m_uploadReader.takeReady(it);
        return true;
    }
    return false;
}

// The reader keeps only a few blocks ready or in flight, far fewer than a
// round of a fast local link carries: a block that arrives between rounds
// goes out at once when its connection finished its last block within its
// share, so the round's budget, not the wait for the next round, sets the
// pace. The clear test needs no change: a connection's share counts as
// unused or queued either way.
void ZVRateLimiter::continueRound()
{
    // Runs for every block that becomes ready. With many connections that
    // still have share left, looking for each one's next block through the
    // whole ready list (hundreds of blocks with many transfers) took most of
    // the seeder's core thread: one pass finds the connections that have
    // one. Sending adds nothing to the ready list (reads come back posted),
    // so a connection missing here has nothing to take.
    std::unordered_set<ZVPeerConn*> withReady;
    for (const ZVUploadReader::ReqReadStatus& r : m_uploadReader.getReady())
        withReady.insert(r.m_spec.m_conn);
    std::size_t i = 0;
    while (i < m_roundLeft.size()) {
        ZVPeerConn* conn = m_roundLeft[i].first;
        uint32_t& left = m_roundLeft[i].second;
        while (left > 0 && withReady.count(conn) != 0 && !hasBlockFor(conn)) {
            m_queue.push_back(ReqInfo(conn, boost::shared_ptr<ZVRequest>(), boost::shared_ptr<ZVBuf>(), 0, 0));
            std::list<ReqInfo>::iterator entry = --m_queue.end();
            if (!takeNextReady(conn, entry)) {
                m_queue.erase(entry);
                break;
            }
            const bool done = sendFromReq(*entry, left);
            left -= entry->m_sent;
            // An unfinished block stays queued: its connection's share is spent.
            if (done)
                m_queue.erase(entry);
        }
        if (left == 0 || hasBlockFor(conn))
            m_roundLeft.erase(m_roundLeft.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
}

bool ZVRateLimiter::sendFromReq(ReqInfo& entry, uint32_t budget)
{
    const uint32_t length = entry.m_data ? entry.m_length : 0;
    if (entry.m_sent == 0)
        entry.m_conn->startSendBlock(*entry.m_request, length);
    const uint32_t n = std::min(length - entry.m_sent, budget);
    if (n > 0) {
        // The read's buffer is shared, not copied: nothing writes into it
        // once the disk thread handed it over.
        entry.m_conn->continueSendSharedBlock(entry.m_data, entry.m_begin + entry.m_sent, n);
        entry.m_sent += n;
        m_sentSinceChange += n;
        ZVConnMan* connMan = entry.m_conn->getConnMan();
        if (connMan != nullptr && connMan->getUploadListener())
            connMan->getUploadListener()->onBlockSent(n);
    }
    if (entry.m_sent < length)
        return false;
    entry.m_conn->finishSendBlock();
    return true;
}

void ZVRateLimiter::send()
{
    bool dropped = false;
    for (ZVPeerConn* conn : m_lost) {
        for (std::list<ReqInfo>::iterator it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (it->m_conn == conn) {
                m_queue.erase(it);
                dropped = true;
                break;
            }
        }
    }
    m_lost.clear();
    m_roundLeft.clear();

    fillReqs();

    if (m_queue.empty()) {
        if (m_mode == Mode::draining) {
            m_mode = Mode::idle;
        } else if (m_mode == Mode::sending) {
            m_mode = Mode::draining;
            timerForBytes(burst());
        }
        return;
    }
    const uint32_t now = m_now();
    if (m_mode == Mode::idle) {
        m_congested = m_clear = 0;
        m_lastChange = now;
        m_lastCongested = now;
        m_sentSinceChange = 0;
        m_queuedAtChange = 0;
    }
    m_mode = Mode::sending;

    uint32_t queued = 0;
    unsigned int waiting = 0;
    for (ReqInfo& entry : m_queue) {
        const unsigned int q = entry.m_conn->bytesQueued();
        if (q > 0)
            queued += q;
        else
            ++waiting;
    }
    const uint32_t roundBurst = burst();
    // Signed and wide: a connection that joins with bytes queued makes the
    // difference negative, which must count as not clear.
    const bool clear = dropped || static_cast<int64_t>(m_prevQueued) - static_cast<int64_t>(queued) +
                                              static_cast<int64_t>(m_prevUnused) >=
                                          static_cast<int64_t>(roundBurst);
    const uint32_t share = waiting == 0 ? 0 : (roundBurst + waiting - 1) / waiting;

    uint32_t unused = 0;
    for (std::size_t n = m_queue.size(); n > 0; --n) {
        std::list<ReqInfo>::iterator entry = m_queue.begin();
        ZVPeerConn* conn = entry->m_conn;
        bool done = false;
        if (conn->bytesQueued() == 0) {
            uint32_t budget = share;
            for (;;) {
                const uint32_t before = entry->m_sent;
                done = sendFromReq(*entry, budget);
                budget -= entry->m_sent - before;
                // A local connection that finished within its share goes
                // on with its next ready block, still one at a time.
                if (!done || !m_local || budget == 0 || !takeNextReady(conn, entry))
                    break;
                done = false;
            }
            if (done && m_local && budget > 0)
                m_roundLeft.push_back(std::make_pair(conn, budget));
            const unsigned int q = conn->bytesQueued();
            queued += q;
            if (q < share)
                unused += share - q;
        }
        if (done)
            m_queue.erase(entry);
        else
            m_queue.splice(m_queue.end(), m_queue, entry);
    }

    if (now - m_lastChange > m_periodMs) {
        if (clear) {
            ++m_clear;
            m_congested = 0;
        } else {
            ++m_congested;
            m_clear = 0;
            m_lastCongested = now;
        }
        speedChange(queued);
    }
    m_prevQueued = queued;
    m_prevUnused = unused;
    timerForBytes(roundBurst);
}

void ZVRateLimiter::timerForBytes(uint32_t bytes)
{
    const uint64_t ms = m_rate == 0 ? 1000ull * bytes : 1000ull * bytes / m_rate;
    const unsigned int delay = static_cast<unsigned int>(std::max<uint64_t>(ms, MIN_TIMER_MS));
    if (m_timerHook) {
        m_timerHook(delay);
        return;
    }
    m_netCore.unschedule(this, true);
    m_netCore.sched(boost::bind(&ZVRateLimiter::send, this), delay, this);
}

void ZVRateLimiter::speedChange(uint32_t queued)
{
    unsigned int rate = m_rate;
    if (m_capped) {
        // Adaptation switched off without a cap means no limit, not the
        // floor that a rate of 0 would be raised to.
        rate = m_cap != 0 ? m_cap : LOCAL_RATE_CEILING;
    } else if (m_congested > m_congestionLimit) {
        rate = m_rate / 2;
        // A local peer that takes a little less than the rate is the limit
        // itself: halved, the rate would stay well below what the peer takes
        // until the next doubling, so it falls to what the sockets drained
        // since the last change instead (what went into them less what still
        // waits there), and at most by half.
        if (m_local) {
            const uint64_t ms = static_cast<uint32_t>(m_now() - m_lastChange);
            const uint64_t left = m_sentSinceChange + m_queuedAtChange;
            const uint64_t drained = ms == 0 || left <= queued ? 0 : (left - queued) * 1000 / ms;
            const uint64_t below = m_rate - m_rate / 16;
            rate = static_cast<unsigned int>(std::max<uint64_t>(rate, std::min(drained, below)));
        }
    } else if (m_local) {
        if (m_clear >= 1 && static_cast<uint64_t>(m_clear) * burst() * 1000 / m_rate > m_ratio) {
            const uint32_t now = m_now();
            const uint32_t clearMs = std::min<uint32_t>(now - m_lastChange, now - m_lastCongested);
            const unsigned int doublings = std::max(1u, std::min(clearMs / m_periodMs, LOCAL_MAX_DOUBLINGS));
            rate = static_cast<unsigned int>(std::min(static_cast<unsigned long long>(m_rate) << doublings,
                                                      static_cast<unsigned long long>(LOCAL_RATE_CEILING)));
        }
    } else if (m_clear >= 2 && static_cast<uint64_t>(m_clear) * burst() / m_rate > m_ratio) {
        rate = m_rate + m_step;
    }
    if (rate != m_rate) {
        m_congested = m_clear = 0;
        m_lastChange = m_now();
        m_sentSinceChange = 0;
        m_queuedAtChange = queued;
    }
    if (rate < m_floor)
        rate = m_floor;
    if (m_cap != 0 && rate > m_cap)
        rate = m_cap;
    setRate(rate);
}

void ZVRateLimiter::setRate(unsigned int rate)
{
    if (rate == m_rate)
        return;
    m_rate = rate;
    ZVLOG_OBJ_DEBUG(this, "Setting upload rate to %u B/s", rate);
}
