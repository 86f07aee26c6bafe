#pragma once

#include <cstdint>

class ZVStorage;
struct ZVTorrentParams;

// A live stream's clock: the piece duration, blocks per piece, the service
// and request delays, the stream's start, how far the tracker's clock runs
// from ours and how long pieces stay; and the piece indices these put at a
// moment (published, half and three quarters of the service delay back,
// dead, the highest playable, the first still live). A package keeps the
// defaults and is never asked. Owned by its transfer; core thread. Times
// are microseconds.
class ZVTorrentLiveTiming {
public:
    static const unsigned int NO_PIECE = 4294967295u;

    // The transfer's own timing (milliseconds there).
    explicit ZVTorrentLiveTiming(const ZVTorrentParams& params);

    // The announced timing; a piece duration of 0 keeps the one before,
    // since every index divides by it.
    void setStreamData(uint64_t pieceRate, unsigned int blockDivisor, uint64_t serviceDelay, int64_t startTime,
                       uint64_t pieceExpiration);
    // From the tracker: its clock, our request delay, the stream's start.
    void setTimeSkew(int64_t skew) { m_timeSkew = skew; }
    void setRequestDelay(int64_t delay) { m_requestDelay = delay; }
    // A request delay past half the service delay leaves no time to serve
    // the piece: true when it had to be cut to that.
    bool clampRequestDelay();
    // True when this made the start known.
    bool setStartTime(int64_t startTime);

    uint64_t pieceRate() const { return m_pieceRate; }
    unsigned int blockDivisor() const { return m_blockDivisor; }
    int64_t serviceDelay() const { return m_serviceDelay; }
    int64_t startTime() const { return m_startTime; }
    bool startKnown() const { return m_startKnown; }
    int64_t timeSkew() const { return m_timeSkew; }
    int64_t requestDelay() const { return m_requestDelay; }
    uint64_t pieceExpiration() const { return m_pieceExpiration; }

    // The stream's clock, and the pieces published since its start by it.
    int64_t now() const;
    unsigned int elapsedPieces() const;
    // The layout's high index, and while the last piece is not known the
    // pieces of ten service delays beyond.
    unsigned int saneHigh(unsigned int highIndex, bool lastKnown) const;
    // The indices at this moment, none above `sane` (NO_PIECE: not known).
    unsigned int published(unsigned int sane) const;
    unsigned int dead(unsigned int sane) const;
    void categories(unsigned int sane, unsigned int* published, unsigned int* halfBack,
                    unsigned int* threeQuarterBack, unsigned int* dead) const;
    // One service delay behind the stream, then on over the pieces the
    // storage holds (none without one).
    unsigned int highPlayable(unsigned int sane, ZVStorage* storage) const;
    // The first piece not yet expired at `now`; -1 while none has expired.
    int64_t firstLive(int64_t now) const;
    // How long until the next piece is published (an interval of ZVRuntime).
    uint32_t timeToNextPublish() const;

private:
    uint64_t m_pieceRate;
    unsigned int m_blockDivisor;
    int64_t m_serviceDelay;
    bool m_startKnown;
    int64_t m_startTime;
    int64_t m_timeSkew;
    int64_t m_requestDelay;
    uint64_t m_pieceExpiration;
};
