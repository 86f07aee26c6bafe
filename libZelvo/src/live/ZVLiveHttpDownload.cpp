/*
 * Decides when to ask an HTTP source for live pieces, so that requests are spread over time
 * instead of following each publication at once. A ticker wakes after each publication and fills
 * the schedule with three moments per new piece, and a single timer waits for the earliest useful
 * moment. When that timer fires, getPiece lets the base class pick and send requests, then arms
 * the next moment. Times are microseconds on the live clock, while timers take milliseconds. Timer
 * tasks are keyed by the addresses of m_times and m_tickerStarted, so each can be replaced or
 * cancelled on its own.
 */
#include "ZVLiveHttpDownload.h"

#include <algorithm>

#include <boost/bind/bind.hpp>

#include "ZVDownloader.h"
#include "ZVHttpPeerConn.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPieceInformation.h"
#include "ZVPieceManager.h"
#include "ZVPropBlock.h"
#include "ZVRuntime.h"
#include "ZVSwarmTransfer.h"

// Adds moments for pieces published since the last call and returns how many pieces were added.
// Complete pieces and those with a negative delay get none, and since m_lastFilled moves past
// them, later calls do not look at them again.
unsigned int ZVLiveHttpDownload::Schedule::fill(uint32_t published, uint32_t firstWanted, const Timing& timing,
                                                const IsComplete& complete, const DelayOf& delay)
{
    if (published == NO_PIECE)
        return 0;
    // Counted in 64 bits, so neither the plus one nor the loop can wrap at the top of the 32-bit
    // piece range.
    uint64_t from = m_lastFilled == NO_PIECE ? firstWanted : static_cast<uint64_t>(m_lastFilled) + 1;
    from = std::max<uint64_t>(from, firstWanted);
    unsigned int added = 0;
    for (uint64_t i = from; i <= published; ++i) {
        const uint32_t piece = static_cast<uint32_t>(i);
        if (complete(piece))
            continue;
        const int64_t d = delay(piece);
        if (d < 0)
            continue;
        const int64_t at = publishedAt(piece, timing);
        // Signed divisions that cut toward zero, as the service delay may be
        // any value the transfer was given.
        const int64_t moments[3] = {at + d, at + timing.serviceDelay / 2, at + (3 * timing.serviceDelay) / 4};
        // The iterators are kept so that drop can erase exactly these entries without a search by
        // time; erasing other entries leaves them valid.
        std::vector<ByTime::iterator>& mine = m_byIndex[piece];
        for (int64_t m : moments)
            mine.push_back(m_byTime.insert(ByTime::value_type(m, piece)));
        ++added;
    }
    if (m_lastFilled == NO_PIECE || published > m_lastFilled)
        m_lastFilled = published;
    return added;
}

// Removes a piece from both indexes together, since an iterator left in one would dangle. An
// unknown piece is ignored.
void ZVLiveHttpDownload::Schedule::drop(uint32_t piece)
{
    std::map<uint32_t, std::vector<ByTime::iterator> >::iterator it = m_byIndex.find(piece);
    if (it == m_byIndex.end())
        return;
    for (ByTime::iterator e : it->second)
        m_byTime.erase(e);
    m_byIndex.erase(it);
}

// Finds the wait until the next moment of a piece still needed, dropping passed and complete
// pieces on the way. The moment found is not removed, so an overdue one keeps giving 0 until its
// piece is complete or passed; laterOnly skips such moments.
bool ZVLiveHttpDownload::Schedule::nextDelayMs(int64_t now, uint32_t firstWanted, const IsComplete& complete,
                                               int64_t* delayMs, bool laterOnly)
{
    while (!m_byIndex.empty() && m_byIndex.begin()->first < firstWanted)
        drop(m_byIndex.begin()->first);
    for (;;) {
        const ByTime::iterator first = laterOnly ? m_byTime.upper_bound(now) : m_byTime.begin();
        if (first == m_byTime.end())
            break;
        // Each drop removes at least this entry, so the loop ends.
        if (complete(first->second)) {
            drop(first->second);
            continue;
        }
        // Rounded up: a timer that fired a little before the moment would
        // find nothing due and leave the piece waiting for the next event.
        *delayMs = first->first > now ? (first->first - now + 999) / 1000 : 0;
        return true;
    }
    return false;
}

std::vector<int64_t> ZVLiveHttpDownload::Schedule::momentsOf(uint32_t piece) const
{
    std::vector<int64_t> out;
    std::map<uint32_t, std::vector<ByTime::iterator> >::const_iterator it = m_byIndex.find(piece);
    if (it != m_byIndex.end())
        for (ByTime::iterator e : it->second)
            out.push_back(e->first);
    std::sort(out.begin(), out.end());
    return out;
}

// Returns the wait in milliseconds, or -1 when no timer should be set. The limit on open requests
// goes before everything else.
int64_t ZVLiveHttpDownload::nextGetDelay(std::size_t inFlight, uint32_t deadPiece, uint32_t startPiece,
                                         Schedule& schedule, int64_t now, uint32_t firstWanted,
                                         const Schedule::IsComplete& complete)
{
    if (inFlight >= MAX_OUTSTANDING) {
        ZVLOG_DEBUG(" no getPieces scheduled (maxOutstanding)");
        return -1;
    }
    // When the dead piece is at or past the piece needed next, the schedule is bypassed: one
    // request at a time, sent without delay.
    if (deadPiece != NO_PIECE && deadPiece >= startPiece) {
        if (inFlight > 0) {
            ZVLOG_DEBUG("no getPieces scheduled (dead zone, one request outstanding)");
            return -1;
        }
        return 0;
    }
    int64_t delay = 0;
    if (!schedule.nextDelayMs(now, firstWanted, complete, &delay)) {
        ZVLOG_DEBUG("no getPieces scheduled");
        return -1;
    }
    return delay;
}

ZVLiveHttpDownload::ZVLiveHttpDownload(ZVHttpPeerConn& conn, ZVDownloader& downloader)
    : ZVDownload(conn, downloader), m_httpConn(conn), m_tickerStarted(false), m_requestStart(0)
{
}

ZVLiveHttpDownload::~ZVLiveHttpDownload()
{
    ZVNetCore* core = m_httpConn.getNetCore();
    ZVLOG_OBJ_DEBUG(this, "deleting ZVLiveHttpDownload %x, unscheduling on netcore %x",
                    (unsigned int)(uintptr_t)this, (unsigned int)(uintptr_t)core);
    // The tasks hold a raw pointer to this object, so every key they were scheduled under must be
    // cleared before it goes.
    if (core != nullptr) {
        core->unschedule(&m_times, true);
        core->unschedule(&m_tickerStarted, true);
        core->unschedule(this, true);
    }
}

int64_t ZVLiveHttpDownload::liveNow() const
{
    return PR_Now() + m_httpConn.getTorrent().getLiveTimeSkew();
}

// Copies the transfer's figures into signed values, because the schedule subtracts times and can
// go below zero.
ZVLiveHttpDownload::Schedule::Timing ZVLiveHttpDownload::timing() const
{
    const ZVSwarmTransfer& t = m_httpConn.getTorrent();
    Schedule::Timing timing;
    timing.pieceRate = static_cast<int64_t>(t.getPieceRate());
    timing.liveStart = t.getLiveStartTime();
    timing.serviceDelay = t.getServiceDelay();
    return timing;
}

// The lowest piece worth asking for: the highest of the viewer's start, the low mark and the first
// piece the layout still has.
uint32_t ZVLiveHttpDownload::firstWanted() const
{
    const ZVPieceManager& pm = m_downloader.getPieceManager();
    return std::max(std::max(pm.getSequentialStartPiece(), pm.getLowMark()), pm.getLayout().lowIndex());
}

// Does not send anything itself, but sets the timer that leads to getPiece. The ticker is started
// on the first call only.
void ZVLiveHttpDownload::startNewRequests()
{
    if (!m_tickerStarted) {
        m_tickerStarted = true;
        fillTicker();
    }
    // Needed even after the ticker ran, because fillTBlocks returns before scheduling while
    // nothing is published.
    scheduleGet();
}

void ZVLiveHttpDownload::getPiece()
{
    // Calls the base version by name; the override would only set the timer again and no request
    // would be sent.
    ZVDownload::startNewRequests();
    armNextMoment();
}

// A moment that found nothing to ask for (its piece has come and is being
// stored, or the strategy passed it over) stays due for the next event, but
// would otherwise hold back every later moment until then: the next piece
// would wait for the next publication instead of its own random delay, and
// every viewer would ask the source at the same piece boundaries.
void ZVLiveHttpDownload::armNextMoment()
{
    ZVNetCore* core = m_httpConn.getNetCore();
    if (core == nullptr || m_requests.size() >= MAX_OUTSTANDING)
        return;
    ZVPieceManager& pm = m_downloader.getPieceManager();
    int64_t delay = 0;
    if (!m_times.nextDelayMs(liveNow(), firstWanted(), [&pm](uint32_t p) { return pm.isPieceComplete(p); }, &delay,
                             true))
        return;
    // Replaces any timer already set, so at most one getPiece is pending.
    core->unschedule(&m_times, false);
    const unsigned int ms = static_cast<unsigned int>(std::min<int64_t>(delay, 0xFFFFFFFFu));
    ZVLOG_OBJ_DEBUG(this, "scheduling getPiece for %u milliseconds", ms);
    core->sched(boost::bind(&ZVLiveHttpDownload::getPiece, this), ms, &m_times);
}

void ZVLiveHttpDownload::scheduleGet()
{
    ZVNetCore* core = m_httpConn.getNetCore();
    if (core == nullptr)
        return;
    // Cancelled before the new delay is known, so that a result of -1 leaves no old timer behind.
    core->unschedule(&m_times, false);
    ZVSwarmTransfer& t = m_httpConn.getTorrent();
    ZVPieceManager& pm = m_downloader.getPieceManager();
    // The piece the viewer needs next: the first one missing from its
    // position on (the position itself stays put while no viewer moves it).
    const ZVPieceManager::Pieces::const_iterator missing = pm.getPieces().lower_bound(pm.getSequentialStartPiece());
    const uint32_t need = missing == pm.getPieces().end() ? NO_PIECE : missing->first;
    const int64_t delay = nextGetDelay(m_requests.size(), t.deadPiece(), need, m_times, liveNow(), firstWanted(),
                                       [&pm](uint32_t p) { return pm.isPieceComplete(p); });
    if (delay < 0)
        return;
    const unsigned int ms = static_cast<unsigned int>(std::min<int64_t>(delay, 0xFFFFFFFFu));
    ZVLOG_OBJ_DEBUG(this, "scheduling getPiece for %u milliseconds", ms);
    core->sched(boost::bind(&ZVLiveHttpDownload::getPiece, this), ms, &m_times);
}

// Brings the schedule up to the newest published piece, then sets the timer anew, as an added
// moment may be earlier than the one waited for.
unsigned int ZVLiveHttpDownload::fillTBlocks()
{
    ZVSwarmTransfer& t = m_httpConn.getTorrent();
    ZVPieceManager& pm = m_downloader.getPieceManager();
    const uint32_t published = t.publishedPiece();
    if (published == NO_PIECE)
        return 0;
    const unsigned int n = m_times.fill(
        published, firstWanted(), timing(), [&pm](uint32_t p) { return pm.isPieceComplete(p); },
        [&pm, &t](uint32_t p) {
            const uint64_t d = pm.getDBlock(p, t);
            // The missing-delay marker becomes -1, which fill takes as a piece to skip.
            return d == ZVPieceInformation::NO_DELAY ? int64_t(-1) : static_cast<int64_t>(d);
        });
    scheduleGet();
    return n;
}

void ZVLiveHttpDownload::fillTicker()
{
    ZVNetCore* core = m_httpConn.getNetCore();
    if (core == nullptr)
        return;
    core->unschedule(&m_tickerStarted, false);
    // Runs before the end test below, so the last piece is scheduled before the ticker stops.
    fillTBlocks();
    ZVSwarmTransfer& t = m_httpConn.getTorrent();
    ZVLiveStreamLayout* live = dynamic_cast<ZVLiveStreamLayout*>(t.getLayout());
    if (live == nullptr) {
        ZVLOG_OBJ_ERROR(this, "ZVLiveHttpDownload needs a ZVLiveStreamLayout");
        return;
    }
    // Once the piece count is final and the highest piece has been filled in, no tick is set and
    // the ticker ends.
    if (live->pieceCountFinal() && m_times.lastFilled() != NO_PIECE && m_times.lastFilled() >= live->highIndex())
        return;
    // The next tick lands just after the next piece's publication, measured
    // from the stream's own start so it holds for any start time.
    const Schedule::Timing tm = timing();
    int64_t waitMs = tm.pieceRate / 1000;
    const uint32_t published = t.publishedPiece();
    if (published != NO_PIECE && tm.pieceRate > 0) {
        const int64_t next = Schedule::publishedAt(published + 1, tm) - liveNow();
        // If the next publication is 2500 microseconds away, the tick is set for 3 milliseconds. A
        // publication already overdue gives the minimum of 1.
        waitMs = std::max<int64_t>(next / 1000 + 1, 1);
    }
    core->sched(boost::bind(&ZVLiveHttpDownload::fillTicker, this),
                static_cast<unsigned int>(std::min<int64_t>(std::max<int64_t>(waitMs, 1), 0xFFFFFFFFu)),
                &m_tickerStarted);
}

void ZVLiveHttpDownload::deadRequest(const ZVRequest& request)
{
    const ZVPropBlock* prop = request.asProp();
    if (prop == nullptr) {
        ZVLOG_OBJ_ERROR(this, "Expected a ZVPropBlock, got %s", request.log().c_str());
        return;
    }
    m_requestStart = liveNow();
    // A copy is kept, so the record does not depend on the lifetime of the caller's request.
    m_lastRequest.reset(prop->newCopy());
}
