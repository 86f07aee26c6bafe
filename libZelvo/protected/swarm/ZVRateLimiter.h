#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"

class ZVNetCore;
class ZVPeerConn;
class ZVRequest;
class ZVUploadReader;

// Paces the bytes one group of peers (the local network or the internet)
// downloads from us. Each round takes ready blocks from the group's upload
// reader, at most one per connection, and writes slices of them into the
// connections, a burst per round at the current rate: on the internet only
// into those whose socket queues are empty, on the local network into each
// up to its share of the burst, counting what still waits in its queue. The
// rate adapts to how fast those queues drain: halved (locally: cut to what
// they drained) when they keep filling, raised after a sustained clear
// period; a user cap replaces the adaptation. Core thread only.
class ZVRateLimiter : private boost::noncopyable {
public:
    enum class Mode { idle, draining, sending };

    // A block being sent: the whole block (bytes [m_begin, m_begin +
    // m_length) of m_data, a buffer the block may share with its
    // neighbours), and how much of it went out.
    class ReqInfo {
    public:
        ReqInfo(ZVPeerConn* conn, const boost::shared_ptr<ZVRequest>& request, const boost::shared_ptr<ZVBuf>& data,
                uint32_t begin, uint32_t length)
            : m_conn(conn), m_request(request), m_data(data), m_begin(begin), m_length(length), m_sent(0)
        {
        }
        ZVPeerConn* m_conn;
        boost::shared_ptr<ZVRequest> m_request;
        boost::shared_ptr<ZVBuf> m_data;
        uint32_t m_begin;
        uint32_t m_length;
        uint32_t m_sent;
    };

    static constexpr unsigned int MIN_TIMER_MS = 5;

    ZVRateLimiter(ZVNetCore& netCore, ZVUploadReader& uploadReader, bool local);
    virtual ~ZVRateLimiter();

    // 0 lifts the cap; a cap below the current rate takes effect at once.
    void setMaxRate(unsigned int cap);
    // Capped: sends at the fixed rate (the cap, or the unlimited rate without
    // one) instead of adapting.
    void setCapped(bool on) { m_capped = on; }
    bool isCapped() const { return m_capped; }
    // The group's upload reader has a block ready.
    virtual void dataReady();
    // Runs a round when none is pending; in the local group, between rounds,
    // sends what became ready to the connections with share left.
    void sendIfIdle();
    // The connection closed; its block is dropped at the next round.
    void lostPeerConn(ZVPeerConn* conn);
    // One round.
    void send();

    unsigned int getRate() const { return m_rate; }
    unsigned int getCap() const { return m_cap; }
    Mode getMode() const { return m_mode; }
    // Bytes shared out per round at the current rate.
    unsigned int burst() const;
    const std::list<ReqInfo>& getQueue() const { return m_queue; }

    // Tests drive the limiter by hand: a clock in milliseconds, and a hook
    // that receives each timer delay instead of a timer being set.
    void setClock(const boost::function<uint32_t()>& nowMs) { m_now = nowMs; }
    void setTimerHook(const boost::function<void(unsigned int)>& hook) { m_timerHook = hook; }

private:
    void fillReqs();
    bool takeNextReady(ZVPeerConn* conn, std::list<ReqInfo>::iterator at);
    void continueRound();
    // Returns whether the block is complete.
    bool sendFromReq(ReqInfo& entry, uint32_t budget);
    void internetRound(uint32_t now, bool dropped);
    void localRound(uint32_t now, bool dropped);
    enum class Check { clear, congested, hold };
    void countCheck(uint32_t now, Check check);
    void timerForBytes(uint32_t bytes);
    void speedChange();
    void setRate(unsigned int rate);
    bool hasBlockFor(ZVPeerConn* conn) const;

    ZVNetCore& m_netCore;
    ZVUploadReader& m_uploadReader;
    const bool m_local;
    // Fixed by the group.
    const unsigned int m_maxQueued;
    const unsigned int m_baseBurst;
    const unsigned int m_congestionLimit;
    // Clear time before a step up: seconds of rounds (internet), or
    // milliseconds of rounds (local, where the rate doubles instead).
    const unsigned int m_ratio;
    const unsigned int m_step;
    const unsigned int m_periodMs;
    const unsigned int m_floor;

    unsigned int m_rate;
    unsigned int m_cap;
    bool m_capped;
    unsigned int m_congested;
    unsigned int m_clear;
    uint32_t m_lastChange;
    // Local group: the clear time since the last change or congested check,
    // each round counted for no longer than its timer was set for, which a
    // doubling counts.
    uint32_t m_clearMs;
    // Local group: when the last round ran, and the wait its timer was set
    // for.
    uint32_t m_lastRound;
    uint32_t m_roundDelayMs;
    // Local group: bytes the connections' sockets took since m_lastChange.
    uint64_t m_drainedSinceChange;
    uint32_t m_prevQueued;
    uint32_t m_prevUnused;
    Mode m_mode;
    std::list<ReqInfo> m_queue;
    std::list<ZVPeerConn*> m_lost;
    // Local group: each connection the last round served, what waited in its
    // socket queue then, what it was given since, and the share it still
    // has for blocks that become ready before the next round.
    struct Served {
        ZVPeerConn* m_conn;
        uint32_t m_queuedAtStart;
        uint32_t m_given;
        uint32_t m_left;
    };
    std::vector<Served> m_served;
    // The burst the last round shared out.
    uint32_t m_prevBurst;
    // Microseconds the last timer's whole milliseconds left out.
    uint32_t m_timerCarryUs;
    // Local group: the rate was cut for congestion since sending began.
    bool m_cut;
    boost::function<uint32_t()> m_now;
    boost::function<void(unsigned int)> m_timerHook;
};
