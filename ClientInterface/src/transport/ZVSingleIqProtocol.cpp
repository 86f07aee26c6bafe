/*
 * Runs one request through a timed state machine: send, wait, time out, pause, resend up to twice,
 * then fail once. Each tick compares the seconds since the last state change with the table from
 * timeoutValues, and a resend is another call of the virtual kickoff. The handler and queue kept
 * by the first kickoff serve the later steps. Time-outs, kills and reported errors all end in
 * failedOnTimeout, and the failed state keeps it from running twice.
 */
#include "ZVSingleIqProtocol.h"

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVMidComErr.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceClock.h"
#include "ZVTSQueue.h"

// With these values an unanswered exchange fails after about 160 seconds: 30, a 5 second pause,
// 60, another pause, 60.
const int ZVSingleIqProtocol::DEFAULT_TIMEOUTS[] = {30, 60, 60, -1};
const int ZVSingleIqProtocol::LONG_TIMEOUTS[] = {60, 120, 120, -1};
// The negative second entry makes the first time-out final, here after one second.
const int ZVSingleIqProtocol::NO_RETRY_TIMEOUTS[] = {1, -1};
const int ZVSingleIqProtocol::KEEPALIVE_TIMEOUTS[] = {30, -1};

ZVSingleIqProtocol::ZVSingleIqProtocol()
    : m_state(idle), m_stateTime(0), m_handler(nullptr), m_events(nullptr), m_retryCount(0),
      m_failureCode(ZV_ERR_IO_TIMEOUT)
{
}

// Also restarts the clock that tick measures from; a state set without it would inherit the time
// already spent in the previous one.
void ZVSingleIqProtocol::setState(int s)
{
    m_state = s;
    m_stateTime = ZVServiceClock::now();
}

void ZVSingleIqProtocol::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    if (m_state == idle) {
        m_retryCount = 0;
        m_handler = &handler;
        m_events = &events;
        setState(sent);
    } else {
        // A resend arrives here in timedOut1 or timedOut2, so the count becomes 1 and then 2. The
        // state is left to tick, which sets it after the call.
        ++m_retryCount;
    }
}

void ZVSingleIqProtocol::fail()
{
    ZVLOG_OBJ_ERROR(this, "Protocol failed on timeout");
    m_handler->attemptTimedOut(this);
    failedOnTimeout(*m_handler, m_events);
    setState(failed);
}

void ZVSingleIqProtocol::tick()
{
    if (m_state == idle || m_state == failed || !m_handler)
        return;
    const int64_t elapsed = (ZVServiceClock::now() - m_stateTime) / ZVServiceClock::MICROS_PER_SECOND;
    const int* t = timeoutValues();
    switch (m_state) {
    case sent:
        if (elapsed < t[0])
            return;
        if (t[1] < 0) {
            fail();
            return;
        }
        ZVLOG_OBJ_DEBUG(this, "Timeout 1");
        m_handler->attemptTimedOut(this);
        setState(timedOut1);
        return;
    case timedOut1:
        if (elapsed < RESEND_DELAY_SECONDS)
            return;
        ZVLOG_OBJ_DEBUG(this, "Resend 1");
        kickoff(*m_handler, *m_events);
        setState(resent1);
        return;
    case resent1:
        if (elapsed < t[1])
            return;
        if (t[2] < 0) {
            fail();
            return;
        }
        ZVLOG_OBJ_DEBUG(this, "Timeout 2");
        m_handler->attemptTimedOut(this);
        setState(timedOut2);
        return;
    case timedOut2:
        if (elapsed < RESEND_DELAY_SECONDS)
            return;
        ZVLOG_OBJ_DEBUG(this, "Resend 2");
        kickoff(*m_handler, *m_events);
        setState(resent2);
        return;
    case resent2:
        if (elapsed >= t[2])
            fail();
        return;
    default:
        return;
    }
}

void ZVSingleIqProtocol::killed(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    if (finished() || m_state == failed)
        return;
    // Whoever waits for this exchange hears of its end as of a time-out.
    failedOnTimeout(handler, m_events ? m_events : &events);
    setState(failed);
}

void ZVSingleIqProtocol::failedOnError(ZVProtocolHandler& handler, ZVTSQueue& events, ZVResult code)
{
    if (finished() || m_state == failed) {
        abandon();
        return;
    }
    // Stored first, because failedOnTimeout reads it through failureCode().
    m_failureCode = code;
    failedOnTimeout(handler, m_events ? m_events : &events);
    setState(failed);
    if (!finished())
        abandon();
}

// The listed codes leave the resend schedule running; a code not named here ends the exchange.
bool ZVSingleIqProtocol::errorAbortsRetries(ZVResult code) const
{
    switch (code) {
    case ZV_ERR_NOT_CONNECTED:
    case ZV_ERR_CONNECT_TIMEOUT:
    case ZV_ERR_IO_TIMEOUT:
    case ZV_MSG_SERVER_ERROR:
    case ZV_CERT_FAILED:
    case ZV_ERR_RELOGIN:
    case ZV_ERR_CONTENT_LENGTH:
        return false;
    default:
        return true;
    }
}

bool ZVSingleIqProtocol::routeErrorInfo(const char* text, const ZVStanza* body, ZVResult result,
                                        const std::string& errorText, ZVResult)
{
    std::string message = errorText;
    int kind = 0;
    if (text && !body && *text) {
        message = text;
        kind = ZVMidComErr::ZV_MIDCOM_UNRECOGNIZED;
    }
    // A certificate failure outranks the no-answer kinds, and those outrank an unrecognized text.
    if (result == ZV_CERT_FAILED) {
        kind = ZVMidComErr::ZV_MIDCOM_CERTIFICATE;
    } else if (result == ZV_ERR_IO_TIMEOUT || !text) {
        // Counted from the last state change: 5,000,001 microseconds is late, exactly 5,000,000 is
        // still early.
        kind = ZVServiceClock::now() - m_stateTime > 5 * ZVServiceClock::MICROS_PER_SECOND ? ZVMidComErr::ZV_MIDCOM_NO_ANSWER_LATE
                                                                : ZVMidComErr::ZV_MIDCOM_NO_ANSWER_EARLY;
    } else if (kind == 0) {
        return false;
    }
    if (!m_events)
        return true;
    m_events->add(ZVCoreMsg_createLoginStatus(ZVMidComErr(static_cast<ZVMidComErr::IntermediateError>(kind), message)));
    return true;
}
