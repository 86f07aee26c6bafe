/*
 * Works out from the clock which pieces of a live stream are published, playable or too old. The
 * time since the start divided by the piece rate gives a piece index, and multiples of the service
 * delay move that index back. Callers pass in a ceiling, as saneHigh() computes it, so that a
 * wrong clock or start time cannot push a time-based index too far. Times are kept in
 * microseconds, while the parameters come in milliseconds.
 */
#include "ZVTorrentLiveTiming.h"

#include <algorithm>

#include "ZVRuntime.h"
#include "ZVStorage.h"
#include "ZVTorrentParams.h"

namespace {

// Until the tracker names the stream's start, nothing counts as published.
const int64_t ZV_LIVE_UNKNOWN_START = 9223372036854775807LL;

}  // namespace

const unsigned int ZVTorrentLiveTiming::NO_PIECE;

ZVTorrentLiveTiming::ZVTorrentLiveTiming(const ZVTorrentParams& params)
    : m_pieceRate(static_cast<uint64_t>(params.pieceRateMs) * 1000),
      m_blockDivisor(params.blockDivisor),
      m_serviceDelay(static_cast<int64_t>(params.serviceDelayMs) * 1000),
      m_startKnown(false),
      m_startTime(ZV_LIVE_UNKNOWN_START),
      m_timeSkew(5000000),
      m_requestDelay(3000000),
      m_pieceExpiration(static_cast<uint64_t>(params.pieceExpirationMs) * 1000)
{
}

void ZVTorrentLiveTiming::setStreamData(uint64_t pieceRate, unsigned int blockDivisor, uint64_t serviceDelay,
                                        int64_t startTime, uint64_t pieceExpiration)
{
    // A rate of 0 leaves the earlier one in place, because the rate is the divisor in the index
    // calculations.
    if (pieceRate != 0)
        m_pieceRate = pieceRate;
    m_blockDivisor = blockDivisor;
    m_serviceDelay = static_cast<int64_t>(serviceDelay);
    // Storing the time here does not mark the start as known. That is left to setStartTime(), and
    // until it runs published(), dead() and highPlayable() answer NO_PIECE.
    m_startTime = startTime;
    m_pieceExpiration = pieceExpiration;
}

bool ZVTorrentLiveTiming::clampRequestDelay()
{
    // Requests may lag by at most half the service delay. With the initial 3 s and a service delay
    // of 4 s the delay drops to 2 s and the result is true; with 10 s nothing changes.
    if (m_requestDelay <= m_serviceDelay / 2)
        return false;
    m_requestDelay = m_serviceDelay / 2;
    return true;
}

bool ZVTorrentLiveTiming::setStartTime(int64_t startTime)
{
    m_startTime = startTime;
    // A later call still replaces the time, but true comes back for the first one alone, so the
    // caller can hang one-time work on it.
    if (m_startKnown)
        return false;
    m_startKnown = true;
    return true;
}

int64_t ZVTorrentLiveTiming::now() const
{
    return PR_Now() + m_timeSkew;
}

unsigned int ZVTorrentLiveTiming::elapsedPieces() const
{
    if (m_pieceRate == 0)
        return 0;
    // While the start is unknown m_startTime is the largest int64_t, so the difference is negative
    // and the answer is 0.
    const int64_t elapsed = now() - m_startTime;
    // Before the stream's start nothing is published yet.
    if (elapsed < 0)
        return 0;
    // Rounds down: 2.5 s into a stream of 1 s pieces gives 2.
    return static_cast<unsigned int>(static_cast<uint64_t>(elapsed) / m_pieceRate);
}

unsigned int ZVTorrentLiveTiming::saneHigh(unsigned int highIndex, bool lastKnown) const
{
    unsigned int high = highIndex;
    // While the last piece is unknown, the reported index may trail the stream, so ten service
    // delays of pieces are allowed on top. A 10 s delay and 1 s pieces add 100. Once the last
    // piece is known nothing is added.
    if (!lastKnown && m_pieceRate != 0)
        high += static_cast<unsigned int>(10 * static_cast<uint64_t>(std::max<int64_t>(m_serviceDelay, 0)) /
                                          m_pieceRate);
    return high;
}

unsigned int ZVTorrentLiveTiming::published(unsigned int sane) const
{
    if (!m_startKnown)
        return NO_PIECE;
    return std::min(elapsedPieces(), sane);
}

unsigned int ZVTorrentLiveTiming::dead(unsigned int sane) const
{
    if (!m_startKnown || m_pieceRate == 0)
        return NO_PIECE;
    const unsigned int t = elapsedPieces();
    const uint64_t d = 5 * static_cast<uint64_t>(std::max<int64_t>(m_serviceDelay, 0)) / m_pieceRate;
    // Subtracting more than t would wrap the unsigned index to a huge one. With 1 s pieces and a
    // 10 s delay d is 50, so at t = 40 there is no dead piece yet, and at t = 100 it is piece 50.
    if (d > t)
        return NO_PIECE;
    const unsigned int r = t - static_cast<unsigned int>(d);
    return r > sane ? sane : r;
}

void ZVTorrentLiveTiming::categories(unsigned int sane, unsigned int* published, unsigned int* halfBack,
                                     unsigned int* threeQuarterBack, unsigned int* dead) const
{
    *published = *halfBack = *threeQuarterBack = *dead = NO_PIECE;
    if (!m_startKnown || m_pieceRate == 0)
        return;
    const unsigned int t = elapsedPieces();
    const uint64_t delay = static_cast<uint64_t>(std::max<int64_t>(m_serviceDelay, 0));
    *published = std::min(t, sane);
    // The products are formed before the single division, so rounding happens once. For a 10 s
    // delay and 1 s pieces the offsets are 5, 7 and 50, so at t = 60 the marks are 60, 55, 53 and
    // 10, each limited by sane.
    const uint64_t half = delay / (2 * m_pieceRate);
    const uint64_t threeQuarter = 3 * delay / (4 * m_pieceRate);
    const uint64_t five = 5 * delay / m_pieceRate;
    // A mark that would fall before piece 0 stays NO_PIECE.
    if (half <= t)
        *halfBack = std::min(t - static_cast<unsigned int>(half), sane);
    if (threeQuarter <= t)
        *threeQuarterBack = std::min(t - static_cast<unsigned int>(threeQuarter), sane);
    if (five <= t)
        *dead = std::min(t - static_cast<unsigned int>(five), sane);
}

unsigned int ZVTorrentLiveTiming::highPlayable(unsigned int sane, ZVStorage* storage) const
{
    if (!m_startKnown || m_pieceRate == 0)
        return NO_PIECE;
    const unsigned int t = elapsedPieces();
    const uint64_t b = static_cast<uint64_t>(std::max<int64_t>(m_serviceDelay, 0)) / m_pieceRate;
    // Less than one service delay into the stream the answer is piece 0, not NO_PIECE as in
    // dead().
    if (b > t)
        return 0;
    unsigned int p = t - static_cast<unsigned int>(b);
    if (p > sane)
        return sane;
    // Pieces already stored beyond the time-based edge can be played too. The walk ends at the
    // first gap, so what lies behind a missing piece is not counted.
    while (storage != nullptr && p != NO_PIECE && storage->hasPiece(p + 1))
        ++p;
    return p;
}

int64_t ZVTorrentLiveTiming::firstLive(int64_t now) const
{
    if (m_pieceRate == 0)
        return -1;
    const int64_t e = m_startTime + static_cast<int64_t>(m_pieceExpiration);
    // -1 means that nothing has expired. With 1 s pieces and an expiration of 60 s, a time 62.5 s
    // after the start gives 2.
    if (now <= e)
        return -1;
    return (now - e) / static_cast<int64_t>(m_pieceRate);
}

uint32_t ZVTorrentLiveTiming::timeToNextPublish() const
{
    if (m_pieceRate == 0)
        return 0;
    const int64_t rate = static_cast<int64_t>(m_pieceRate);
    int64_t mod = now() % rate;
    // The remainder takes the sign of the clock value, so a negative one is brought back into 0 to
    // rate - 1. With a 1 s rate and a remainder of 0.4 s the wait is 600 ms.
    if (mod < 0)
        mod += rate;
    return PR_MillisecondsToInterval(static_cast<uint32_t>((rate - mod) / 1000));
}
