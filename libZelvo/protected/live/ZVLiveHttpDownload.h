#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVDownload.h"

class ZVHttpPeerConn;
class ZVRequest;

// The download of a live HTTP source. It stays idle except at three moments
// after each piece's publication (its random delay, half and three quarters
// of the service delay), keeps at most two requests in flight, and inside
// the dead zone (the viewer needs a piece the stream has already given up
// on) asks again as soon as nothing is in flight. Which piece it asks for at
// such a moment is the live strategy's choice. Core thread only; its two
// timers carry their own tags and go with the download.
class ZVLiveHttpDownload : public ZVDownload {
public:
    static constexpr unsigned int MAX_OUTSTANDING = 2;
    static constexpr uint32_t NO_PIECE = 0xFFFFFFFFu;

    // The due moments of the pieces looked at so far, on whatever clock the
    // caller reads: the engine's live clock, or a test's.
    class Schedule {
    public:
        struct Timing {
            int64_t pieceRate;     // microseconds per piece
            int64_t liveStart;     // publication of piece 0
            int64_t serviceDelay;  // microseconds
        };
        typedef std::function<bool(uint32_t)> IsComplete;
        // A piece's random delay in microseconds; negative for none.
        typedef std::function<int64_t(uint32_t)> DelayOf;

        Schedule() : m_lastFilled(NO_PIECE) {}

        // Looks at the pieces published since the last fill (the first fill
        // starts at firstWanted, not at piece 0: what came before is no
        // viewer's business and would all be due at once), giving three
        // moments to each that is not complete and has a delay. Returns how
        // many got them; 0 and nothing done before the stream starts.
        unsigned int fill(uint32_t published, uint32_t firstWanted, const Timing& timing,
                          const IsComplete& complete, const DelayOf& delay);
        // Drops the entries of complete pieces and of pieces below
        // firstWanted (expired, or behind the viewer); then the wait in ms
        // until the earliest remaining moment (rounded up), 0 when it is due.
        // False when no entry is left. With laterOnly, moments at or before
        // now are passed over (kept for the next event) and the wait is to
        // the first one still to come.
        bool nextDelayMs(int64_t now, uint32_t firstWanted, const IsComplete& complete, int64_t* delayMs,
                         bool laterOnly = false);

        uint32_t lastFilled() const { return m_lastFilled; }
        std::size_t entryCount() const { return m_byTime.size(); }
        // The moments of one piece, earliest first.
        std::vector<int64_t> momentsOf(uint32_t piece) const;
        static int64_t publishedAt(uint32_t piece, const Timing& timing)
        {
            return static_cast<int64_t>(piece) * timing.pieceRate + timing.liveStart;
        }

    private:
        typedef std::multimap<int64_t, uint32_t> ByTime;
        void drop(uint32_t piece);

        ByTime m_byTime;
        std::map<uint32_t, std::vector<ByTime::iterator> > m_byIndex;
        uint32_t m_lastFilled;
    };

    // What scheduleGet does: -1 schedule nothing, else the wait in ms.
    static int64_t nextGetDelay(std::size_t inFlight, uint32_t deadPiece, uint32_t startPiece, Schedule& schedule,
                                int64_t now, uint32_t firstWanted, const Schedule::IsComplete& complete);

    ZVLiveHttpDownload(ZVHttpPeerConn& conn, ZVDownloader& downloader);
    ~ZVLiveHttpDownload() override;

    bool forCDN() const override { return true; }
    unsigned int runningSpeed() override { return 2; }
    unsigned int maxOutstandingRequests() override { return MAX_OUTSTANDING; }
    // Starts the ticker once; then decides when the next request may go.
    void startNewRequests() override;
    void deadRequest(const ZVRequest& request) override;
    bool holdForBatch(unsigned int, unsigned int) override { return false; }
    bool amInteresting() override { return true; }

    const Schedule& schedule() const { return m_times; }

private:
    void getPiece();
    void scheduleGet();
    void armNextMoment();
    void fillTicker();
    unsigned int fillTBlocks();
    Schedule::Timing timing() const;
    uint32_t firstWanted() const;
    int64_t liveNow() const;

    ZVHttpPeerConn& m_httpConn;
    bool m_tickerStarted;
    Schedule m_times;
    boost::shared_ptr<ZVRequest> m_lastRequest;
    int64_t m_requestStart;
};
