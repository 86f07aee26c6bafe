#include "ZVRateLimiter.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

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
// The rate of an internet limiter whose adaptation is off and that has no cap.
const unsigned int UNLIMITED_RATE = 1u << 30;
// Doubling stops here, above what a local network or the loopback carries
// (a connection on 127.0.0.1 takes 2.3-3.1 GB/s), and a round's burst (5 ms
// of it, 10.7 MB) stays below the 16 MiB a peer socket lets wait unsent. At
// 1 GiB/s the ceiling itself was what bounded a transfer to the machine
// itself; it could not be raised while a socket that drained at full speed
// but still held the end of a round's bytes counted as congested.
const unsigned int LOCAL_RATE_CEILING = 1u << 31;
// A local round is clear when the connections' sockets took at least this
// share (in quarters) of the last round's burst, counting the share they had
// no block for: a link as fast as the rate still holds the blocks given it
// late in the round when the next one starts, one that takes half of what
// it is given holds half a round.
const unsigned int LOCAL_CLEAR_QUARTERS = 3;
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
// A late local round makes up for at most this many rounds' wait.
const uint64_t LOCAL_MAX_CATCH_UP = 4;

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
      m_clearMs(0),
      m_lastRound(0),
      m_roundDelayMs(0),
      m_drainedSinceChange(0),
      m_prevQueued(0),
      m_prevUnused(0),
      m_mode(Mode::idle),
      m_prevBurst(0),
      m_timerCarryUs(0),
      m_cut(false),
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
    // A local round's share outlasts the round's blocks: what becomes ready
    // before the next round uses it, whether the round found blocks or not.
    if (m_mode != Mode::idle &&
        std::any_of(m_served.begin(), m_served.end(), [](const Served& s) { return s.m_left > 0; })) {
        continueRound();
        return;
    }
    if (m_mode != Mode::sending)
        send();
}

void ZVRateLimiter::lostPeerConn(ZVPeerConn* conn)
{
    m_lost.push_back(conn);
    for (std::size_t i = 0; i < m_served.size(); ++i) {
        if (m_served[i].m_conn == conn) {
            m_served.erase(m_served.begin() + static_cast<std::ptrdiff_t>(i));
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
// pace. The clear test counts what it gives as given in the round.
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
    for (Served& s : m_served) {
        ZVPeerConn* conn = s.m_conn;
        while (s.m_left > 0 && withReady.count(conn) != 0 && !hasBlockFor(conn)) {
            m_queue.push_back(ReqInfo(conn, boost::shared_ptr<ZVRequest>(), boost::shared_ptr<ZVBuf>(), 0, 0));
            std::list<ReqInfo>::iterator entry = --m_queue.end();
            if (!takeNextReady(conn, entry)) {
                m_queue.erase(entry);
                break;
            }
            const bool done = sendFromReq(*entry, s.m_left);
            s.m_left -= entry->m_sent;
            s.m_given += entry->m_sent;
            m_mode = Mode::sending;
            // An unfinished block stays queued: its connection's share is spent.
            if (done)
                m_queue.erase(entry);
        }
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

    fillReqs();

    if (m_queue.empty()) {
        if (m_mode == Mode::draining) {
            m_mode = Mode::idle;
            m_served.clear();
        } else if (m_mode == Mode::sending) {
            m_mode = Mode::draining;
            if (m_local)
                localRound(m_now(), dropped);
            else
                timerForBytes(burst());
        }
        return;
    }
    const uint32_t now = m_now();
    if (m_mode == Mode::idle) {
        m_congested = m_clear = 0;
        m_lastChange = now;
        m_clearMs = 0;
        m_lastRound = now;
        m_drainedSinceChange = 0;
        m_timerCarryUs = 0;
        // m_cut is kept: the rate is kept across an idle spell as what the
        // link took, and a spell without blocks (a reader or a processor
        // that fell behind) says nothing of the link, so the probing goes on
        // by single doublings rather than leaping back to the ceiling.
        m_served.clear();
    }
    m_mode = Mode::sending;
    if (m_local)
        localRound(now, dropped);
    else
        internetRound(now, dropped);
}

void ZVRateLimiter::internetRound(uint32_t now, bool dropped)
{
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
            done = sendFromReq(*entry, share);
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
    countCheck(now, clear ? Check::clear : Check::congested);
    m_prevQueued = queued;
    m_prevUnused = unused;
    timerForBytes(roundBurst);
}

namespace {

// The level, at most `burst`, that filling every queue below it up to it
// takes `burst` bytes: the connections whose sockets still hold more get
// nothing, the others share the round and what those left.
uint32_t fillLevel(std::vector<uint32_t>& queued, uint32_t burst)
{
    std::sort(queued.begin(), queued.end());
    uint64_t below = 0;
    for (std::size_t k = 0; k < queued.size(); ++k) {
        below += queued[k];
        const uint64_t level = (burst + below + k) / (k + 1);
        if (k + 1 == queued.size() || level <= queued[k + 1])
            return static_cast<uint32_t>(std::min<uint64_t>(level, burst));
    }
    return burst;
}

} // namespace

// A local link answers within milliseconds and may be far faster than a
// round's granularity: a connection whose socket still holds part of what it
// was given gets the rest of its share behind it at once, rather than sitting
// the round out, so its socket never runs dry while the rate allows more. The
// round is judged by what the sockets took since the last one against what
// that round gave them room for, not by whether bytes still wait: what was
// handed over just before this round cannot have gone yet.
void ZVRateLimiter::localRound(uint32_t now, bool dropped)
{
    int64_t took = 0;
    int64_t room = 0;
    bool dry = true;
    for (const Served& s : m_served) {
        const int64_t left = s.m_conn->bytesQueued();
        const int64_t drained = static_cast<int64_t>(s.m_queuedAtStart) + s.m_given - left;
        took += drained;
        room += drained + s.m_left;
        dry = dry && left == 0;
    }
    if (took > 0)
        m_drainedSinceChange += static_cast<uint64_t>(took);
    // A round the processor let come late (its timer fired late, the thread
    // was busy) makes up for the wait: it shares out what the rate allows
    // for the time since the last round, up to LOCAL_MAX_CATCH_UP bursts, and
    // the sockets must have taken as much more for it to be clear. Otherwise
    // a starved machine sends a fraction of its rate, and its rounds find
    // the sockets clear whatever the link.
    const uint32_t gap = now - m_lastRound;
    const uint64_t lateness =
        m_roundDelayMs == 0 || gap <= m_roundDelayMs
            ? 1000
            : std::min<uint64_t>(uint64_t(gap) * 1000 / m_roundDelayMs, LOCAL_MAX_CATCH_UP * 1000);
    // Only what the sockets took tells the link's pace. A round that served
    // nobody, or whose sockets fell short only by the share they had no block
    // for or by what they were offered (a reader or a processor that fell
    // behind), says nothing of the link: it holds the rate. Counted as clear,
    // a starved machine's rounds doubled the rate over a slower link up to
    // the ceiling. So does a late round whose sockets took nothing at all:
    // the completions of their writes run on this thread, as late as the
    // round; counted as congested, a few of them in a row cut the rate to a
    // fraction of what the link takes.
    const int64_t clearAt = static_cast<int64_t>(m_prevBurst * lateness / 1000) * LOCAL_CLEAR_QUARTERS;
    Check check = Check::congested;
    if (dropped || took * 4 >= clearAt)
        check = Check::clear;
    else if (m_served.empty() || dry || room * 4 >= clearAt || (took <= 0 && lateness > 1000))
        check = Check::hold;
    // A late round says no more than one on time: its clear time is at most
    // what its timer was set for, or a loaded processor's late rounds would
    // each count for several and double the rate several times at once.
    if (check == Check::clear)
        m_clearMs += std::min(gap, m_roundDelayMs);
    m_lastRound = now;

    // The round shares out among the connections with a block queued and
    // those that took bytes in the last round without one queued now: their
    // next blocks are being read and use their share as they become ready.
    std::vector<std::pair<ZVPeerConn*, uint32_t> > between;
    for (const Served& s : m_served)
        if (s.m_given > 0 && !hasBlockFor(s.m_conn))
            between.push_back(std::make_pair(s.m_conn, s.m_conn->bytesQueued()));
    m_served.clear();

    const uint32_t roundBurst = burst();
    // What a socket may hold stays under what a peer socket lets wait.
    const uint32_t shared = static_cast<uint32_t>(std::max<uint64_t>(
        roundBurst, std::min<uint64_t>(uint64_t(roundBurst) * lateness / 1000, LOCAL_RATE_CEILING / 200)));
    std::vector<uint32_t> levels;
    levels.reserve(m_queue.size() + between.size());
    for (ReqInfo& entry : m_queue)
        levels.push_back(entry.m_conn->bytesQueued());
    for (const std::pair<ZVPeerConn*, uint32_t>& b : between)
        levels.push_back(b.second);
    const uint32_t level = fillLevel(levels, shared);
    for (const std::pair<ZVPeerConn*, uint32_t>& b : between) {
        const Served s = {b.first, b.second, 0, level > b.second ? level - b.second : 0};
        m_served.push_back(s);
    }

    for (std::size_t n = m_queue.size(); n > 0; --n) {
        std::list<ReqInfo>::iterator entry = m_queue.begin();
        ZVPeerConn* conn = entry->m_conn;
        const uint32_t q = conn->bytesQueued();
        Served s = {conn, q, 0, 0};
        bool done = false;
        uint32_t budget = level > q ? level - q : 0;
        while (budget > 0) {
            const uint32_t before = entry->m_sent;
            done = sendFromReq(*entry, budget);
            budget -= entry->m_sent - before;
            s.m_given += entry->m_sent - before;
            // A connection that finished within its share goes on with its
            // next ready block, still one at a time.
            if (!done || budget == 0 || !takeNextReady(conn, entry))
                break;
            done = false;
        }
        if (done)
            s.m_left = budget;
        m_served.push_back(s);
        if (done)
            m_queue.erase(entry);
        else
            m_queue.splice(m_queue.end(), m_queue, entry);
    }
    countCheck(now, check);
    m_prevBurst = roundBurst;
    timerForBytes(roundBurst);
}

void ZVRateLimiter::countCheck(uint32_t now, Check check)
{
    if (now - m_lastChange <= m_periodMs || check == Check::hold)
        return;
    if (check == Check::clear) {
        ++m_clear;
        m_congested = 0;
    } else {
        ++m_congested;
        m_clear = 0;
        m_clearMs = 0;
    }
    speedChange();
}

void ZVRateLimiter::timerForBytes(uint32_t bytes)
{
    // Timers count whole milliseconds: the part of one that a wait leaves
    // out is carried into the next, or a cap such as 10 MB/s (6.55 ms a
    // round, waited as 6) would run a tenth above itself.
    const uint64_t us = (m_rate == 0 ? 1000000ull * bytes : 1000000ull * bytes / m_rate) + m_timerCarryUs;
    uint64_t ms = us / 1000;
    m_timerCarryUs = static_cast<uint32_t>(us % 1000);
    if (ms < MIN_TIMER_MS) {
        ms = MIN_TIMER_MS;
        m_timerCarryUs = 0;
    }
    const unsigned int delay = static_cast<unsigned int>(ms);
    m_roundDelayMs = delay;
    if (m_timerHook) {
        m_timerHook(delay);
        return;
    }
    m_netCore.unschedule(this, true);
    m_netCore.sched(boost::bind(&ZVRateLimiter::send, this), delay, this);
}

void ZVRateLimiter::speedChange()
{
    unsigned int rate = m_rate;
    if (m_capped) {
        // Adaptation switched off without a cap means no limit, not the
        // floor that a rate of 0 would be raised to.
        rate = m_cap != 0 ? m_cap : (m_local ? LOCAL_RATE_CEILING : UNLIMITED_RATE);
    } else if (m_congested > m_congestionLimit) {
        rate = m_rate / 2;
        m_cut = true;
        // A local peer that takes a little less than the rate is the limit
        // itself: halved, the rate would stay well below what the peer takes
        // until the next doubling, so it falls to what the sockets drained
        // since the last change instead, and at most by half.
        if (m_local) {
            const uint64_t ms = static_cast<uint32_t>(m_now() - m_lastChange);
            const uint64_t drained = ms == 0 ? 0 : m_drainedSinceChange * 1000 / ms;
            const uint64_t below = m_rate - m_rate / 16;
            rate = static_cast<unsigned int>(std::max<uint64_t>(rate, std::min(drained, below)));
        }
    } else if (m_local) {
        if (m_clear >= 1 && static_cast<uint64_t>(m_clear) * burst() * 1000 / m_rate > m_ratio) {
            // Once the sockets could not take the rate, it probes above what
            // they took by one doubling at a time: several at once would put
            // it at four or eight times what the link carries for the two or
            // three cuts back down.
            const unsigned int doublings =
                m_cut ? 1u : std::max(1u, std::min(m_clearMs / m_periodMs, LOCAL_MAX_DOUBLINGS));
            rate = static_cast<unsigned int>(std::min(static_cast<unsigned long long>(m_rate) << doublings,
                                                      static_cast<unsigned long long>(LOCAL_RATE_CEILING)));
        }
    } else if (m_clear >= 2 && static_cast<uint64_t>(m_clear) * burst() / m_rate > m_ratio) {
        rate = m_rate + m_step;
    }
    if (rate != m_rate) {
        m_congested = m_clear = 0;
        m_clearMs = 0;
        m_lastChange = m_now();
        m_drainedSinceChange = 0;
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
