/*
 * Learns from past connections how long the server lets one sit idle and how many requests it
 * serves before closing, and derives a time length for requests from that. The calls run
 * connected, sentRequest, requestCompleted, disconnected; the last three do nothing while there is
 * no connection. Learned limits carry over to the next connection, whereas the request counts
 * start again at zero.
 */
#include "ZVCDNProfile.h"

#include "ZVLog.h"
#include "ZVRand.h"
#include "ZVRuntime.h"

namespace {

// Requests per connection assumed while the server's limit is unknown.
const uint32_t DEFAULT_PERIOD = 60;

} // namespace

ZVCDNProfile::ZVCDNProfile()
    : m_idleSince(0),
      m_longestIdle(0),
      m_idleValid(false),
      m_learned(false),
      m_requests(0),
      m_maxRequests(0),
      m_maxRequestsValid(false),
      m_outstanding(0),
      m_connected(false),
      m_probing(false)
{
}

ZVCDNProfile::~ZVCDNProfile()
{
    ZVLOG_OBJ_DEBUG(this, "On delete, longest idle = %u ms (%svalid), max request count = %u (%svalid)",
                    (unsigned int)PR_IntervalToMilliseconds(m_longestIdle), m_idleValid ? "" : "in",
                    m_maxRequests, m_maxRequestsValid ? "" : "in");
}

void ZVCDNProfile::connected()
{
    connected(PR_IntervalNow());
}

void ZVCDNProfile::connected(uint32_t now)
{
    m_outstanding = 0;
    m_requests = 0;
    m_idleSince = now;
    m_connected = true;
    // Once a limit is known, connections alternate between probing and not probing.
    if (!m_idleValid && !m_maxRequestsValid)
        m_probing = false;
    else
        m_probing = !m_probing;
}

void ZVCDNProfile::sentRequest()
{
    sentRequest(PR_IntervalNow());
}

void ZVCDNProfile::sentRequest(uint32_t now)
{
    if (!m_connected)
        return;
    // The connection outlived this gap, so the server allows at least that much idle time. The
    // unsigned difference stays right when the interval counter wraps.
    if (m_outstanding == 0 && now - m_idleSince > m_longestIdle)
        m_longestIdle = now - m_idleSince;
    ++m_outstanding;
}

void ZVCDNProfile::requestCompleted(bool ok)
{
    requestCompleted(ok, PR_IntervalNow());
}

void ZVCDNProfile::requestCompleted(bool, uint32_t now)
{
    if (!m_connected || m_outstanding == 0)
        return;
    ++m_requests;
    if (m_requests > m_maxRequests)
        m_maxRequests = m_requests;
    if (--m_outstanding == 0)
        m_idleSince = now;
}

void ZVCDNProfile::disconnected(bool closed)
{
    disconnected(closed, PR_IntervalNow());
}

void ZVCDNProfile::disconnected(bool closed, uint32_t now)
{
    if (!m_connected)
        return;
    if (closed) {
        bool skipIdle = false;
        if (m_maxRequestsValid && m_requests < m_maxRequests && m_idleValid) {
            // The server closed earlier than learned.
            if (m_outstanding != 0) {
                skipIdle = true;
            } else {
                if (now - m_idleSince < m_longestIdle)
                    m_longestIdle = m_longestIdle * 19 / 20;
                // Never below one request: the count is a divisor.
                if (m_maxRequests - m_requests <= 2 && m_maxRequests > 1)
                    --m_maxRequests;
            }
        }
        // The comparison uses the limit as just shortened: with 10000 learned and an early close
        // after 9800 idle, it is cut to 9500 and then set to 9800.
        bool learntIdle = false;
        if (!skipIdle && m_outstanding == 0 && now - m_idleSince > m_longestIdle) {
            m_longestIdle = now - m_idleSince;
            m_idleValid = true;
            learntIdle = true;
        }
        // A close that idle time does not explain is put down to the request count, provided more
        // than ten requests were completed.
        if (!learntIdle && m_requests > 10)
            m_maxRequestsValid = true;
    }
    m_connected = false;
    m_learned = true;
}

uint32_t ZVCDNProfile::requestTimeLength() const
{
    const uint32_t maxLength = PR_SecondsToInterval(20) / 2;
    const uint32_t minLength = PR_SecondsToInterval(1);
    if (!m_learned || !m_idleValid)
        return maxLength;
    uint32_t period = m_maxRequestsValid ? m_maxRequests : DEFAULT_PERIOD;
    if (period < 1)
        period = 1;
    uint32_t length;
    // With a period of 60 the probe comes after 59 completed requests, for instance. It goes past
    // the known idle limit to find out whether the server allows more; otherwise three quarters of
    // the limit keeps a margin.
    if (m_probing && (m_requests + 1) % period == 0)
        length = m_longestIdle + ZVRand_getRand(240) + 10;
    else
        length = m_longestIdle * 3 / 4;
    if (length > maxLength)
        length = maxLength;
    if (length < minLength)
        length = minLength;
    return length;
}
