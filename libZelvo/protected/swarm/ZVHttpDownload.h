#pragma once

#include <cstdint>
#include <list>

#include <boost/shared_ptr.hpp>

#include "ZVDownload.h"
#include "ZVHttpPacket.h"
#include "ZVPeerType.h"
#include "ZVResult.h"

class ZVCDNProfile;
class ZVDownloader;
class ZVHttpPeerConn;
class ZVRequest;

// The fetching half of an HTTP/CDN source: one ranged GET at a time, paced by
// a timer so that the source fills the gap the swarm leaves below the
// transfer's target rate. Core thread only; the timer is tagged with the
// download and removed by its destructor.
class ZVHttpDownload : public ZVDownload {
public:
    // Arrival times of one request's body, for the rate the source achieved.
    struct ZVRequestTiming {
        explicit ZVRequestTiming(uint32_t sentAt)
            : sent(sentAt), firstTime(0), lastTime(0), firstBytes(0), bytes(0), gotFirst(false), gotMore(false)
        {
        }
        // Bytes per second from the first chunk's arrival to the last; 0
        // until a second chunk came.
        int64_t speed() const;

        uint32_t sent;
        uint32_t firstTime;
        uint32_t lastTime;
        uint32_t firstBytes;
        uint32_t bytes;
        bool gotFirst;
        bool gotMore;
    };

    // No request may need a body the HTTP client refuses.
    static constexpr uint32_t ZV_HTTP_DOWNLOAD_MAX_BLOCK = ZVHttpPacket::ZV_HTTP_PACKET_MAX_BODY;
    static constexpr uint32_t ZV_HTTP_DOWNLOAD_MIN_BLOCK = 4096;
    static constexpr uint32_t ZV_HTTP_DOWNLOAD_MAX_OUTSTANDING = 10;
    // Timer period while nothing could be requested.
    static constexpr uint32_t ZV_HTTP_DOWNLOAD_IDLE_DELAY_MS = 10000;
    // The most time lost to late timer wake-ups that the next waits make up.
    static constexpr uint32_t ZV_HTTP_DOWNLOAD_MAX_CATCH_UP_MS = 1000;

    ZVHttpDownload(ZVHttpPeerConn& conn, ZVDownloader& downloader, ZVCDNProfile& profile);
    ~ZVHttpDownload() override;

    bool forCDN() const override { return true; }
    unsigned int runningSpeed() override { return 2; }
    bool holdForBatch(unsigned int, unsigned int) override { return false; }
    ZVResult gotLowIndex(unsigned int) override { return ZV_FAILURE; }
    unsigned int maxOutstandingRequests() override;
    unsigned int preferredBlockSize() override;
    // Starts the request timer once; from then on the timer drives.
    void startNewRequests() override;
    void onBodyBytes(unsigned long count) override;
    // A block the connection checked and (when needed) encrypted.
    ZVResult gotBlock(const ZVRequest& request, const char* data, unsigned int length, ZVPeerType type) override;
    // The same for an answer's body that holds exactly the block: a whole
    // piece goes to storage without a copy, leaving body empty.
    ZVResult gotBody(const ZVRequest& request, ZVBuf& body, ZVPeerType type);
    void forgetRate();
    // The connection ends: no timer runs for it any more.
    void stopTimer();

    // The transfer's target rate with a tenth on top.
    int64_t modifiedTargetRate() const;
    int64_t getDesiredRate() const { return m_desiredRate; }
    void setDesiredRate(int64_t rate) { m_desiredRate = rate; }
    int64_t getOwnRate();
    uint32_t rateSpan();
    uint32_t timeSinceReceive();

    // The rate steering of one accepted block. 64 bits throughout: the
    // swarm's rate times 19 overflows 32 bits above about 113 MB/s.
    static int64_t nextDesiredRate(int64_t desired, int64_t achieved, int64_t swarmRate, int64_t target);
    static int64_t idealBlockSize(uint32_t requestTimeMs, int64_t desiredRate);
    static uint32_t blockSizeFor(uint32_t requestTimeMs, int64_t desiredRate);
    static unsigned int outstandingFor(std::size_t outstanding);
    // The request timer keeps to its planned times: a request due at
    // `planned` that ran at `now` plans the next one `delay` after `planned`,
    // so a late wake-up shortens the next wait (down to none) instead of
    // slowing the pace. No more than ZV_HTTP_DOWNLOAD_MAX_CATCH_UP_MS is made
    // up; an early wake-up counts as on time. Interval milliseconds, so the
    // clock may wrap. Gives the wait from now and sets *nextPlanned.
    static uint32_t nextWait(uint32_t planned, uint32_t now, uint32_t delay, uint32_t* nextPlanned);

private:
    void sendRequest();
    // One request from the piece strategy; the timer's delay for it (the
    // idle period when none could be made), and whether one was made.
    uint64_t requestOne(bool* made);
    void scheduleTimer(uint32_t delayMs);
    void calcNewRate();
    // What every accepted block does to the pace before it is stored.
    void paceBlock();
    int64_t swarmRate() const;

    ZVHttpPeerConn& m_httpConn;
    ZVCDNProfile& m_profile;
    bool m_started;
    bool m_waitingForRoom = false;
    // When the running or next timer run was due; valid while paced.
    bool m_planned = false;
    uint32_t m_plannedAt = 0;
    int64_t m_desiredRate;
    std::list<ZVRequestTiming> m_timings;
};
