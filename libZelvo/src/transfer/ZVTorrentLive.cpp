/*
 * Runs the live side of a transfer, joining the layout, which knows the piece indices, to the
 * timing, which knows the clock. Tracker responses feed both: the highest or last piece goes to
 * the layout, and the clock skew, request delay and start time go to the timing. The index queries
 * then combine the two, and give NO_PIECE while the start time is unknown. Separately, each stored
 * piece stamps a time that a repeating watch compares with a limit, to end the stream for viewers
 * who would otherwise wait on.
 */
#include "ZVTorrentLive.h"

#include <boost/bind/bind.hpp>

#include "ZVByteRange.h"
#include "ZVLayoutFiller.h"
#include "ZVLiveHeaderFetch.h"
#include "ZVLiveHttpConn.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRuntime.h"
#include "ZVTorrent.h"
#include "ZVTorrentLiveTiming.h"
#include "ZVTrackerResponse.h"

// The last piece time starts at the moment of construction, so a stream that has stored nothing
// yet still gets the full wait before ended() turns true.
ZVTorrentLive::ZVTorrentLive(ZVTorrent& torrent, ZVLiveStreamLayout& layout, ZVTorrentLiveTiming& timing)
    : m_torrent(torrent), m_layout(layout), m_timing(timing), m_expiry(torrent, layout, timing),
      m_lastPieceUs(PR_Now())
{
}

ZVTorrentLive::~ZVTorrentLive()
{
    // A scheduled watchTick holds a bare this pointer, so it has to be cancelled before the object
    // goes.
    unschedule();
}

void ZVTorrentLive::unschedule()
{
    m_expiry.stop();
    // The address of m_lastPieceUs serves as the tag under which watchViewers() schedules the
    // tick; both places must use the same one.
    if (m_watching && m_torrent.getNetCore() != nullptr)
        m_torrent.getNetCore()->unschedule(&m_lastPieceUs, false);
    m_watching = false;
}

void ZVTorrentLive::pieceStored()
{
    m_lastPieceUs = PR_Now();
}

bool ZVTorrentLive::ended() const
{
    // PR_Now() counts microseconds, as does the limit. Any call to pieceStored() starts the wait
    // afresh.
    return PR_Now() - m_lastPieceUs >= END_WAIT_US;
}

void ZVTorrentLive::watchViewers()
{
    ZVNetCore* core = m_torrent.getNetCore();
    // At most one tick is pending at a time, so calling this repeatedly does not speed up the
    // watch.
    if (m_watching || core == nullptr)
        return;
    m_watching = true;
    core->sched(boost::bind(&ZVTorrentLive::watchTick, this), WATCH_INTERVAL_MS, &m_lastPieceUs);
}

void ZVTorrentLive::watchTick()
{
    // Cleared first, because watchViewers() returns at once while it is set and the watch would
    // stop after one round.
    m_watching = false;
    // With no viewers the watch lapses, and it takes a new watchViewers() call to start it again.
    if (!m_torrent.hasViewers())
        return;
    if (ended()) {
        // No source and no peer has given anything for as long as a player
        // waits: the players hear the stream has ended rather than wait on
        // in silence (a player such as ffmpeg would never end by itself).
        // Those still playing what is held keep it, and hear the end once
        // they have played it: the watch goes on while any is left.
        ZVLOG_OBJ_DEBUG(this, "no live piece for %lld s: ending the stream for its waiting viewers",
                        static_cast<long long>((PR_Now() - m_lastPieceUs) / 1000000));
        // The time stamp is not reset, so later ticks call this again until a piece is stored or
        // no viewers are left.
        m_torrent.endViewers();
    }
    watchViewers();
}

void ZVTorrentLive::addPiece(unsigned int index, uint64_t offset, unsigned int size)
{
    m_layout.addPiece(index, offset, size);
}

void ZVTorrentLive::onTrackerResponse(const ZVTrackerResponse& r)
{
    // The last piece is fixed only when the tracker says the stream has finished and also gives a
    // number. A finished flag without a number leaves the layout as it was.
    if (r.streamFinished && *r.streamFinished == 1 && r.highestPieceNum)
        m_layout.setLastPiece(*r.highestPieceNum);
    else if (r.highestPieceNum)
        m_layout.setHighIndex(*r.highestPieceNum);
    // The tracker's time is in milliseconds and PR_Now() in microseconds, hence the factor 1000.
    // If the tracker's clock is 3 s ahead of the local one, the skew is 3000000 - 10000000 =
    // -7000000.
    if (r.timeNow) {
        // The transfer's live clock runs 10 s behind the tracker's.
        m_timing.setTimeSkew(*r.timeNow * 1000 - PR_Now() - 10000000);
        ZVLOG_OBJ_DEBUG(this, "m_liveTimeSkew is %lld", (long long)m_timing.timeSkew());
    }
    // Widened to 64 bits before multiplying, so the product cannot overflow a narrower type. A
    // delay of 2000 ms is stored as 2000000.
    if (r.requestDelay)
        m_timing.setRequestDelay(static_cast<int64_t>(*r.requestDelay) * 1000);
    // Runs on every response, even one without a delay of its own.
    if (m_timing.clampRequestDelay())
        ZVLOG_OBJ_WARN(this, "Got a requestDelay > serviceDelay / 2, clamping");
    ZVLOG_OBJ_DEBUG(this, "requestDelay is %lld", (long long)m_timing.requestDelay());
    // Comes after the skew and delay are set, so that the expiry round and the playable index
    // worked out below already use the new values.
    if (r.streamStartTime && m_timing.setStartTime(*r.streamStartTime * 1000)) {
        // The viewers hear of it from a fresh call, under the transfer's
        // tag so that its stop drops the news with it.
        ZVTorrent* torrent = &m_torrent;
        m_torrent.getNetCore()->sched([torrent] { torrent->notifyViewersGotTracker(); }, 0u, torrent);
        if (m_timing.pieceExpiration() > 0) {
            // The first expiry round runs now; each round schedules the next.
            m_torrent.expirePiecesTick();
            const unsigned int start = m_torrent.highPlayableIndex();
            ZVLOG_OBJ_DEBUG(this, "setting sequential start to %u", start);
            m_torrent.setSequentialStartPiece(start, false);
        }
    }
}

void ZVTorrentLive::fetchHeaderPiece(const HeaderCallback& callback)
{
    // Created on first use and kept for later fetches. The core is dereferenced untested, so the
    // transfer must have one.
    if (!m_headerFetch)
        m_headerFetch.reset(new ZVLiveHeaderFetch(*m_torrent.getNetCore()));
    // With a hash of ab12 the path added to the source URL is /ab12/head.bin.
    const std::string url = m_torrent.getSourceUrl() + "/" + m_torrent.getHashHex() + "/head.bin";
    m_headerFetch->fetch(url, m_torrent.getProxySettings(), callback);
}

// Returns a bare pointer from new, so the caller takes ownership.
ZVHttpPeerConn* ZVTorrentLive::newHttpConn(ZVDnsResolver& resolver, const boost::shared_ptr<ZVPeerConnListener>& owner,
                                           ZVCDNProfile& profile)
{
    return new ZVLiveHttpConn(resolver, m_torrent, owner, profile);
}

// Gives an empty pointer when there is no core, which callers must check for.
boost::shared_ptr<ZVLivePeerWatcher> ZVTorrentLive::newPeerWatcher()
{
    ZVNetCore* core = m_torrent.getNetCore();
    if (core == nullptr)
        return boost::shared_ptr<ZVLivePeerWatcher>();
    // The transfer owns the downloader that owns the filler.
    ZVTorrent* torrent = &m_torrent;
    return boost::shared_ptr<ZVLivePeerWatcher>(
        new ZVLayoutFiller(&m_layout, *core, [torrent] { return torrent->publishedPiece(); }));
}

// The layout's high index may come straight from a tracker, so the queries below take it through
// the timing's check instead of using it raw.
unsigned int ZVTorrentLive::saneHighPiece() const
{
    return m_timing.saneHigh(m_layout.highIndex(), m_layout.lastPieceKnown());
}

// Needs only the start time, whereas the dead, category and playable queries also want a nonzero
// piece rate.
unsigned int ZVTorrentLive::publishedPiece() const
{
    if (!m_timing.startKnown())
        return ZVTorrentLiveTiming::NO_PIECE;
    return m_timing.published(saneHighPiece());
}

unsigned int ZVTorrentLive::deadPiece() const
{
    if (!m_timing.startKnown() || m_timing.pieceRate() == 0)
        return ZVTorrentLiveTiming::NO_PIECE;
    return m_timing.dead(saneHighPiece());
}

void ZVTorrentLive::indexCategories(unsigned int* published, unsigned int* halfBack, unsigned int* threeQuarterBack,
                                    unsigned int* dead) const
{
    // All four outputs are written on this path too, so callers never read stale values, but none
    // of the pointers may be null.
    if (!m_timing.startKnown() || m_timing.pieceRate() == 0) {
        *published = *halfBack = *threeQuarterBack = *dead = ZVTorrentLiveTiming::NO_PIECE;
        return;
    }
    // Taken once, so the categories and the log line rest on the same index.
    const unsigned int sanity = saneHighPiece();
    m_timing.categories(sanity, published, halfBack, threeQuarterBack, dead);
    const int64_t now = m_timing.now();
    const int64_t start = m_timing.startTime();
    ZVLOG_OBJ_DEBUG(&m_torrent, "now = %lld, m_liveStartTime = %lld, duration = %lld, m_pieceRate = %lld, "
                                "timePub = %u, sanity = %u",
                    static_cast<long long>(now), static_cast<long long>(start), static_cast<long long>(now - start),
                    static_cast<long long>(m_timing.pieceRate()), m_timing.elapsedPieces(), sanity);
}

unsigned int ZVTorrentLive::highPlayableIndex() const
{
    if (!m_timing.startKnown() || m_timing.pieceRate() == 0)
        return ZVTorrentLiveTiming::NO_PIECE;
    return m_timing.highPlayable(saneHighPiece(), m_torrent.getStorage());
}

// Until the layout knows the last piece, its high index is merely the highest so far and must not
// be taken for the end. With a high index of 120 this gives 120 for a stream whose end is known
// and NO_PIECE for one still running.
unsigned int ZVTorrentLive::lastPiece() const
{
    return m_layout.lastPieceKnown() ? m_layout.highIndex() : ZVTorrentLiveTiming::NO_PIECE;
}
