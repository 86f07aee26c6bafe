#pragma once

#include <cstdint>

// What one HTTP content server (CDN or web seed) tolerates, learnt across the
// connections a download opens to it: how long it keeps an idle connection
// and how many requests it serves on one. requestTimeLength sizes requests so
// they finish before the server would close. Lives on the network thread of
// its HTTP peers; no lock.
//
// Each call has a form that reads the interval clock and one that takes the
// current interval time, so the learning can be driven by a test clock.
class ZVCDNProfile {
public:
    ZVCDNProfile();
    virtual ~ZVCDNProfile();

    void connected();
    void connected(uint32_t now);
    void sentRequest();
    void sentRequest(uint32_t now);
    void requestCompleted(bool ok);
    void requestCompleted(bool ok, uint32_t now);
    // closed: the server closed the connection underneath us (true), or our
    // own peer is being torn down (false), which teaches nothing.
    void disconnected(bool closed);
    void disconnected(bool closed, uint32_t now);

    // Target duration of the next request, in interval milliseconds, 1 s..10 s.
    uint32_t requestTimeLength() const;

    // Connections to a live source that failed in a row: the next one waits
    // longer each time, so a dead source is not hammered.
    void liveFailed()
    {
        if (m_liveFailures < 32)
            ++m_liveFailures;
    }
    void liveSucceeded() { m_liveFailures = 0; }
    uint32_t liveFailures() const { return m_liveFailures; }

private:
    uint32_t m_idleSince;
    uint32_t m_longestIdle;
    bool m_idleValid;
    bool m_learned;
    uint32_t m_requests;
    uint32_t m_maxRequests;
    bool m_maxRequestsValid;
    uint32_t m_outstanding;
    bool m_connected;
    bool m_probing;
    uint32_t m_liveFailures = 0;
};
