/*
 * Paces block requests to an HTTP source so that it supplies the rate the swarm lacks.
 * startNewRequests sets the first m_desiredRate and starts a chain of timers: sendRequest asks for
 * a block through requestOne, works out from its size when the next is due, and schedules itself
 * again. New requests get entries in m_timings, which onBodyBytes fills from the front, so answers
 * must arrive in request order. When a block is complete, paceBlock corrects the rate from the
 * front entry, drops it, and restarts the timer if a full pipeline had held up sending.
 */
#include "ZVHttpDownload.h"

#include <algorithm>
#include <climits>

#include <boost/bind/bind.hpp>

#include "ZVBlock.h"
#include "ZVCDNProfile.h"
#include "ZVConnMan.h"
#include "ZVHttpPacket.h"
#include "ZVHttpPeerConn.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRequest.h"
#include "ZVRuntime.h"
#include "ZVSwarmTransfer.h"

// Bytes per second after the first chunk, whose own transfer time is unknown because firstTime is
// taken on its arrival. With 4000 bytes at 100 ms and 24000 in total at 300 ms this gives 1000 *
// 20000 / 200 = 100000. nextDesiredRate takes 0 to mean that there is no measurement.
int64_t ZVHttpDownload::ZVRequestTiming::speed() const
{
    if (!gotMore)
        return 0;
    if (firstTime == lastTime) {
        ZVLOG_OBJ_WARN(this, "Packet took 0 time to transfer. Server on localhost?");
        return 0;
    }
    const uint32_t span = lastTime - firstTime;
    return static_cast<int64_t>(1000) * static_cast<int64_t>(bytes - firstBytes) / static_cast<int64_t>(span);
}

ZVHttpDownload::ZVHttpDownload(ZVHttpPeerConn& conn, ZVDownloader& downloader, ZVCDNProfile& profile)
    : ZVDownload(conn, downloader), m_httpConn(conn), m_profile(profile), m_started(false), m_desiredRate(0)
{
}

ZVHttpDownload::~ZVHttpDownload()
{
    ZVNetCore* core = m_httpConn.getNetCore();
    ZVLOG_OBJ_DEBUG(this, "deleting ZVHttpDownload %x, unscheduling on netcore %x",
                    (unsigned int)(uintptr_t)this, (unsigned int)(uintptr_t)core);
    // The timer holds a bare pointer to this object, so it has to go before the object does.
    if (core != nullptr)
        core->unschedule(this, true);
}

// Allows one more than is pending, up to the cap, so that requestOne adds a single block per call:
// 3 pending give a limit of 4, cap permitting.
unsigned int ZVHttpDownload::outstandingFor(std::size_t outstanding)
{
    return static_cast<unsigned int>(std::min<std::size_t>(outstanding + 1, ZV_HTTP_DOWNLOAD_MAX_OUTSTANDING));
}

unsigned int ZVHttpDownload::maxOutstandingRequests()
{
    return outstandingFor(m_requests.size());
}

// The bytes that the desired rate moves in one request time, but not less than the minimum block:
// 2000 ms at 50000 bytes per second make 100000.
int64_t ZVHttpDownload::idealBlockSize(uint32_t requestTimeMs, int64_t desiredRate)
{
    const int64_t rate = std::min<int64_t>(std::max<int64_t>(desiredRate, 0), INT64_MAX / 100000);
    // requestTimeMs is at most 10000, so the product stays inside 64 bits.
    return std::max<int64_t>(ZV_HTTP_DOWNLOAD_MIN_BLOCK, static_cast<int64_t>(requestTimeMs) * rate / 1000);
}

uint32_t ZVHttpDownload::blockSizeFor(uint32_t requestTimeMs, int64_t desiredRate)
{
    return static_cast<uint32_t>(
        std::min<int64_t>(idealBlockSize(requestTimeMs, desiredRate), ZV_HTTP_DOWNLOAD_MAX_BLOCK));
}

unsigned int ZVHttpDownload::preferredBlockSize()
{
    return blockSizeFor(m_profile.requestTimeLength(), m_desiredRate);
}

int64_t ZVHttpDownload::modifiedTargetRate() const
{
    const int64_t active = m_httpConn.getTorrent().activeRate();
    return active + active / 10;
}

int64_t ZVHttpDownload::swarmRate() const
{
    ZVConnMan* man = m_httpConn.getConnMan();
    return man != nullptr ? static_cast<int64_t>(man->swarmDownloadRate()) : 0;
}

void ZVHttpDownload::startNewRequests()
{
    if (m_started)
        return;
    // This source is asked only for the shortfall: an active rate of 100000 gives a target of
    // 110000, and a swarm rate of 80000 leaves 30000.
    m_desiredRate = std::max<int64_t>(0, modifiedTargetRate() - swarmRate());
    sendRequest();
    // Stays false when no request came out of it, so a later call tries again.
    m_started = !m_requests.empty();
}

// Counts the next due time from the planned time, not from now, so small delays don't add up.
// Planned 1000, now 1300 and delay 500 make the next one due at 1500, a wait of 200. If now is
// 1700, the wait is 0 and sendRequest may send again at once. Lateness above the catch-up limit
// (both examples are taken to be below it) is written off, so a long sleep can't cause a long
// burst. Coming early counts as being on time.
uint32_t ZVHttpDownload::nextWait(uint32_t planned, uint32_t now, uint32_t delay, uint32_t* nextPlanned)
{
    // Signed distance on the wrapping interval clock.
    int64_t late = static_cast<int32_t>(now - planned);
    if (late < 0)
        late = 0;
    if (late > ZV_HTTP_DOWNLOAD_MAX_CATCH_UP_MS)
        late = ZV_HTTP_DOWNLOAD_MAX_CATCH_UP_MS;
    *nextPlanned = now - static_cast<uint32_t>(late) + delay;
    return late >= delay ? 0 : static_cast<uint32_t>(delay - late);
}

uint64_t ZVHttpDownload::requestOne(bool* made)
{
    const std::size_t before = m_requests.size();
    // The piece strategy hands out at most one block of preferredBlockSize.
    ZVDownload::startNewRequests();
    uint64_t delay = ZV_HTTP_DOWNLOAD_IDLE_DELAY_MS;
    int64_t bytes = 0;
    *made = m_requests.size() > before;
    if (!*made) {
        ZVLOG_OBJ_DEBUG(this, "Didn't create any new requests");
        // A full pipeline on a fast source drains long before the idle
        // period ends: the next answer restarts the timer instead.
        m_waitingForRoom = m_requests.size() >= ZV_HTTP_DOWNLOAD_MAX_OUTSTANDING;
        return delay;
    }
    if (m_requests.size() > before + 1)
        ZVLOG_OBJ_ERROR(this, "sent more than one request");
    const uint32_t now = PR_IntervalNow();
    std::list<boost::shared_ptr<ZVRequest> >::const_iterator it = m_requests.begin();
    // Moves to the first new request. m_timings has to grow in the order of m_requests, because
    // its front entry is taken to belong to the next answer.
    std::advance(it, before);
    for (; it != m_requests.end(); ++it) {
        const unsigned int len = (*it)->len(m_httpConn.getTorrent().getPieceLen((*it)->m_piece));
        if (len == 0xFFFFFFFFu) {
            ZVLOG_OBJ_ERROR(this, "Couldn't get request length");
            bytes += 1;
        } else {
            bytes += len;
        }
        m_timings.push_back(ZVRequestTiming(now));
    }
    if (bytes > 0) {
        // The unclamped size, so that the pace stays the desired rate
        // however small the blocks the pieces allow.
        const int64_t block = idealBlockSize(m_profile.requestTimeLength(), m_desiredRate);
        ZVLOG_OBJ_DEBUG(this,
                        "bytesRequested = %lld, mProfile.requestTimeLength() = %u, preferredBlockSize() = %u, "
                        "mRequests.size() = %u",
                        (long long)bytes, (unsigned int)m_profile.requestTimeLength(), (unsigned int)preferredBlockSize(),
                        (unsigned int)m_requests.size());
        // A block smaller than the ideal shortens the delay in proportion: 16384 bytes, where
        // 100000 are ideal for 2000 ms, give 327 ms.
        delay = static_cast<uint64_t>(bytes) * m_profile.requestTimeLength() / static_cast<uint64_t>(block);
    }
    ZVLOG_OBJ_DEBUG(this, "%lld bytes requested, next request in %u ms", (long long)bytes, (unsigned int)delay);
    return delay;
}

void ZVHttpDownload::sendRequest()
{
    m_waitingForRoom = false;
    const uint32_t now = PR_IntervalNow();
    uint32_t planned = m_planned ? m_plannedAt : now;
    uint32_t wait = 0;
    // A wake-up that came late sends what the pace owed since, at once, as
    // long as the pipeline has room; a source that leaves after its next
    // answer would only lose what it sent beyond that.
    ZVConnMan* man = m_httpConn.getConnMan();
    const bool catchUp = man == nullptr || man->needHttpConnection(&m_httpConn);
    for (;;) {
        bool made = false;
        const uint64_t delay = requestOne(&made);
        if (!made) {
            // Idle, or waiting for room (the next answer restarts the
            // timer): the next run starts a fresh plan.
            m_planned = false;
            wait = static_cast<uint32_t>(delay);
            break;
        }
        m_planned = true;
        wait = nextWait(planned, now, static_cast<uint32_t>(std::min<uint64_t>(delay, ZV_HTTP_DOWNLOAD_IDLE_DELAY_MS)),
                        &planned);
        m_plannedAt = planned;
        if (wait > 0 || !catchUp || m_requests.size() >= ZV_HTTP_DOWNLOAD_MAX_OUTSTANDING)
            break;
    }
    scheduleTimer(wait);
}

void ZVHttpDownload::scheduleTimer(uint32_t delayMs)
{
    ZVNetCore* core = m_httpConn.getNetCore();
    if (core == nullptr)
        return;
    // Taking out the earlier entry first keeps two chains of sendRequest from running side by
    // side, which would double the pace.
    core->unschedule(this, true);
    ZVLOG_OBJ_DEBUG(this, "scheduling sendRequest for ZVHttpDownload %x on netcore %x",
                    (unsigned int)(uintptr_t)this, (unsigned int)(uintptr_t)core);
    core->sched(boost::bind(&ZVHttpDownload::sendRequest, this), delayMs, this);
}

void ZVHttpDownload::onBodyBytes(unsigned long count)
{
    const uint32_t now = PR_IntervalNow();
    if (!m_timings.empty()) {
        ZVRequestTiming& t = m_timings.front();
        if (!t.gotFirst) {
            // The first chunk only marks the starting point. A body that comes in a single chunk
            // never sets gotMore and so yields no speed.
            t.firstTime = now;
            t.firstBytes = t.bytes + static_cast<uint32_t>(count);
            t.gotFirst = true;
        } else {
            t.gotMore = true;
        }
        t.lastTime = now;
        t.bytes += static_cast<uint32_t>(count);
    }
    ZVDownload::onBodyBytes(count);
}

// Moves the rate towards the target less 95% of the swarm rate, rising by 4/5 of the gap but
// falling by only 1/3. A measured speed limits the step to achieved - desired, so the rate doesn't
// run ahead of the server. Take desired 100000, swarm 200000, target 400000: with 300000 achieved
// the gap is 400000 - 290000 = 110000 and the result 188000; with 70000 achieved the step is
// -30000 and the result 90000. Without a measurement the target alone decides.
int64_t ZVHttpDownload::nextDesiredRate(int64_t desired, int64_t achieved, int64_t swarmRate, int64_t target)
{
    const int64_t swarm = 19 * swarmRate / 20;
    int64_t delta;
    if (achieved > 0) {
        const int64_t deltaSaturation = achieved - desired;
        const int64_t current = swarm + std::min(achieved, desired);
        delta = std::min(target - current, deltaSaturation);
    } else {
        delta = target - (swarm + desired);
    }
    int64_t next = desired + (delta >= 0 ? 4 * delta / 5 : delta / 3);
    return next < 0 ? 0 : next;
}

void ZVHttpDownload::calcNewRate()
{
    const int64_t achieved = m_timings.empty() ? 0 : m_timings.front().speed();
    const int64_t swarm = swarmRate();
    const int64_t target = modifiedTargetRate();
    const int64_t before = m_desiredRate;
    m_desiredRate = nextDesiredRate(before, achieved, swarm, target);
    ZVLOG_OBJ_DEBUG(this,
                    "mDesiredRate = %lld, newRate = %lld, deltaTarget = %lld, achievedRate = %lld, "
                    "myRate = %lld, modifiedTargetRate = %lld, swarmRate = %lld",
                    (long long)before, (long long)m_desiredRate, (long long)(target - (19 * swarm / 20 + before)),
                    (long long)achieved, (long long)getOwnRate(), (long long)target, (long long)swarm);
}

ZVResult ZVHttpDownload::gotBlock(const ZVRequest& request, const char* data, unsigned int length, ZVPeerType type)
{
    paceBlock();
    return ZVDownload::gotBlock(request, data, length, type);
}

ZVResult ZVHttpDownload::gotBody(const ZVRequest& request, ZVBuf& body, ZVPeerType type)
{
    paceBlock();
    return deliverBlock(request, body.data, body.length, type, &body);
}

void ZVHttpDownload::paceBlock()
{
    // Has to come before the pop, since it reads the front entry, the one for the block that has
    // just arrived.
    calcNewRate();
    if (!m_timings.empty())
        m_timings.pop_front();
    if (m_waitingForRoom) {
        m_waitingForRoom = false;
        scheduleTimer(0);
    }
}

void ZVHttpDownload::forgetRate()
{
    m_rate.reset(PR_IntervalNow());
}

void ZVHttpDownload::stopTimer()
{
    ZVNetCore* core = m_httpConn.getNetCore();
    if (core != nullptr)
        core->unschedule(this, true);
    m_timings.clear();
}

int64_t ZVHttpDownload::getOwnRate()
{
    return m_rate.getTotalPerTime(PR_IntervalNow());
}

uint32_t ZVHttpDownload::rateSpan()
{
    return m_rate.sampleDuration(PR_IntervalNow());
}

uint32_t ZVHttpDownload::timeSinceReceive()
{
    return m_rate.timeSinceEvent(PR_IntervalNow());
}
