#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVTrackerConnListener.h"
#include "ZVTrackerEvent.h"

class ZVAnnounceSource;
class ZVTrackerConn;
class ZVTrackerResponse;

// Announces one transfer to its tracker on a schedule: UDP first, HTTP
// beside it until UDP has worked once and instead of it after three UDP
// failures, each announce with its own time-out, the tracker's interval after
// a success, a back-off after failures, a lone UDP retry long after UDP was
// given up, and one final announce when a transfer that was announced stops.
// Core thread only.
class ZVAnnounceSequencer : private boost::noncopyable {
public:
    // Every duration of the schedule. unitMs is the length of the tracker's
    // second: intervals, retries and the back-off are counted in it, so tests
    // run the whole timeline scaled down.
    struct Timing {
        Timing() : unitMs(1000), timeoutMs(45000), udpRestartMs(900000), finalTimeoutMs(45000) {}
        // Every duration in units of unitMs (45 units of time-out and so on).
        static Timing scaled(unsigned int unitMs);
        unsigned int unitMs;
        unsigned int timeoutMs;
        unsigned int udpRestartMs;
        unsigned int finalTimeoutMs;
    };

    class ZVAnnounceConnListener;

    // One protocol's announce in flight and its record since the last start.
    struct Info {
        Info() : successes(0), failures(0), completedSent(false), startedSent(false), failureCounted(false),
                 inRun(false)
        {
        }
        boost::shared_ptr<ZVTrackerConn> conn;
        boost::shared_ptr<ZVAnnounceConnListener> listener;
        uint32_t successes;
        uint32_t failures;
        bool completedSent;
        bool startedSent;
        // This announce has already counted its failure.
        bool failureCounted;
        // This announce belongs to the scheduled round (not the lone UDP retry).
        bool inRun;
    };

    // Passes one connection's events to the sequencer until detached.
    class ZVAnnounceConnListener : public ZVTrackerConnListener {
    public:
        ZVAnnounceConnListener(ZVAnnounceSequencer* sequencer, bool isUdp) : m_sequencer(sequencer), m_isUdp(isUdp) {}
        void detach() { m_sequencer = nullptr; }
        void onResponse(const boost::shared_ptr<ZVTrackerResponse>& response,
                        const boost::posix_time::time_duration& rtt) override;
        void onError() override;
        void onConnectFailure() override;
        void onIpDiscovered(unsigned int address) override;
        void onClose() override;
        void onProxyHttpError(unsigned int status, ZVResult result) override;

    private:
        ZVAnnounceSequencer* m_sequencer;
        bool m_isUdp;
    };

    explicit ZVAnnounceSequencer(ZVAnnounceSource& source, const Timing& timing = Timing());
    virtual ~ZVAnnounceSequencer();

    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // Announces after delayMs (0: now) when running.
    void reschedule(unsigned int delayMs);
    void announceNow();
    std::string name() const;

    // The wait before the next round after failedRuns rounds in a row got
    // no successful reply, while nothing has succeeded since the start:
    // 1 unit up to 3 rounds, then 30 more for each round up to 301.
    static uint64_t backoffUnits(uint32_t failedRuns);
    // The tracker's interval in seconds, bounded to 30 s .. 24 h.
    static uint64_t clampInterval(uint64_t seconds);

    const Info& udpInfo() const { return m_udp; }
    const Info& httpInfo() const { return m_http; }
    uint32_t getInterval() const { return m_interval; }
    uint32_t getFailedRuns() const { return m_failedRuns; }
    bool hasAnnounced() const { return m_announced; }
    const Timing& getTiming() const { return m_timing; }

    // From the connections' listeners.
    void onResponse(const boost::shared_ptr<ZVTrackerResponse>& response, const boost::posix_time::time_duration& rtt,
                    bool isUdp);
    void onError(bool isUdp);
    void onConnectFailure(bool isUdp);
    void onIpDiscovered(unsigned int address);
    void onClose(bool isUdp);
    void onProxyHttpError(unsigned int status, ZVResult result, bool isUdp);

private:
    void run();
    void timeout(bool isUdp);
    bool hasUdpTracker() const;
    ZVResult sendUdp(bool inRun);
    ZVResult sendHttp();
    ZVResult send(bool isUdp, bool inRun);
    ZVTrackerEvent chooseEvent(Info& rec, int64_t left);
    void sendFinal();
    void scheduleUdpRestart();
    void cancelUdpRestart();
    void restartUdp();
    void unschedule();
    // Counts the announce of rec as failed, once.
    void countFailure(bool isUdp);
    void drop(Info& rec);
    // The announce of rec has ended: with a success the next round waits the
    // interval; once nothing of the round is left in flight, a failed round
    // waits as failureDelay says.
    void finish(bool isUdp, bool success, bool timedOut);
    uint64_t failureDelay(bool timedOut) const;
    Info& record(bool isUdp) { return isUdp ? m_udp : m_http; }

    ZVAnnounceSource& m_source;
    Timing m_timing;
    bool m_completedReported;
    bool m_startedReported;
    bool m_announced;
    bool m_running;
    // The transfer had something left to download since the start: only
    // then does a tracker of another system hear "completed".
    bool m_wasIncomplete;
    // A round is out and has not been decided yet.
    bool m_runOpen;
    // The tracker URL could not be used at all; the transfer heard so once.
    bool m_badUrlReported = false;
    // Rounds in a row that got no successful reply.
    uint32_t m_failedRuns;
    Info m_udp;
    Info m_http;
    uint32_t m_interval;   // milliseconds
    char m_udpRestartTag;
    char m_releaseTag;
};
