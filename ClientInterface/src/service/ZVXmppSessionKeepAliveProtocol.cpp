/*
 * Sends a SessionKeepAlive message and posts the answer as a SetKeepAlive event with interval,
 * gathering flag and upload throttle. kickoff sends the message, msgAndWrapper takes the answer
 * and tick gives up after the time limit. An answer, a final error and a time-out all set
 * m_finished, which keeps a late time-out from posting a second event. readSettings is static, as
 * the session start reads the same settings from its own answer.
 */
#include "ZVXmppSessionKeepAliveProtocol.h"

#include <cstdlib>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVServiceClock.h"
#include "ZVSoapEnvelope.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVUtil.h"

namespace {
// Used for both the address lookup and the check of the answer's url, so the two cannot drift
// apart.
const char* const NAME = "SessionKeepAlive";
}

ZVXmppSessionKeepAliveProtocol::ZVXmppSessionKeepAliveProtocol(const std::string& ussData, int32_t interval,
                                                               void* cookie)
    : m_cookie(cookie), m_finished(false), m_ussData(ussData), m_interval(interval)
{
}

void ZVXmppSessionKeepAliveProtocol::post(ZVTSQueue& events, ZVResult result)
{
    // For failures only: the interval, flag and throttle sent along are zero values, not something
    // the service answered.
    events.add(ZVCoreMsg_createSetKeepAlive(m_cookie, result, 0, false, 0));
}

void ZVXmppSessionKeepAliveProtocol::readSettings(const ZVStanza* result, bool* gatherUss, uint32_t* uploadThrottle)
{
    using namespace ZVServiceAnswer;
    *gatherUss = boost::algorithm::iequals(childText(result, "gatherUssData"), "true");
    *uploadThrottle = 0;
    const std::string& throttle = childText(result, "uploadThrottle");
    if (throttle.empty())
        return;
    boost::smatch m;
    if (!boost::regex_match(throttle, m, ZV_numRegEx)) {
        ZVLOG_ERROR("Invalid uploadThrottle from server");
        return;
    }
    // A number above 32 bits is capped, so 5000000000 becomes 4294967295, while the early returns
    // above leave the 0 set at the start.
    const unsigned long long v = std::strtoull(m[1].str().c_str(), nullptr, 10);
    *uploadThrottle = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

void ZVXmppSessionKeepAliveProtocol::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    if (m_finished)
        return;
    ZVSingleIqProtocol::kickoff(handler, events);
    const std::string address = handler.serviceAddresses().addressOf(NAME);
    if (address.empty()) {
        ZVLOG_OBJ_ERROR(this, "No SessionKeepAlive service address");
        post(events, ZV_ERR_NOSERVADDR);
        m_finished = true;
        return;
    }
    const std::string& ns = ZVProtocol::serviceNamespace();
    std::string body = "<SessionKeepAlive xmlns='" + ZVSoapEnvelope::escape(ns) + "'> <keepAliveInterval>" +
                       std::to_string(m_interval) + "</keepAliveInterval>";
    if (!m_ussData.empty())
        body += " <ussData>" + ZVSoapEnvelope::escape(m_ussData) + "</ussData>";
    body += "</SessionKeepAlive>";
    const ZVResult r = handler.wrapAndSend(this, body, address, ZVAuthUser, ns, m_retryCount, static_cast<int>(id()), 2);
    // After a failed send no answer is expected, so the failure is reported now rather than left
    // to tick.
    if (r != ZV_OK) {
        post(events, r);
        m_finished = true;
    }
}

void ZVXmppSessionKeepAliveProtocol::tick()
{
    if (m_state == idle || m_state == failed || !m_handler)
        return;
    // Counted in microseconds from m_stateTime: at 29 s nothing happens, at 30 s the exchange
    // fails.
    if (ZVServiceClock::now() - m_stateTime < 30 * ZVServiceClock::MICROS_PER_SECOND)
        return;
    ZVLOG_OBJ_ERROR(this, "Protocol failed on timeout");
    failedOnTimeout(*m_handler, m_events);
    // Once the state is failed, the next tick returns at its first check.
    setState(failed);
}

void ZVXmppSessionKeepAliveProtocol::failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events)
{
    if (events && !m_finished)
        post(*events, failureCode());
    m_finished = true;
}

bool ZVXmppSessionKeepAliveProtocol::msgAndWrapper(const char*, const ZVStanza* body, ZVProtocolHandler& handler,
                                                   ZVTSQueue& events, const std::string& url,
                                                   const std::string& messageId, int style, ZVResult result,
                                                   const ZVStanza*, bool)
{
    using namespace ZVServiceAnswer;
    if (!idMatches(messageId))
        return false;
    const std::string address = handler.serviceAddresses().addressOf(NAME);
    // With no address there is nothing to compare, so the answer is left unclaimed.
    if (address.empty() || !boost::algorithm::iequals(url, address))
        return false;
    if (style == 4) {
        std::string faultText;
        const ZVResult code = handler.parseErrorInfo(body, &faultText, result);
        ZVLOG_OBJ_WARN(this, "ZVXmppSessionKeepAliveProtocol error code = %s, text = %s", ZVResult_name(code),
                   orEmpty(faultText));
        // Any other error leaves the exchange open, and since tick does not resend, it then closes
        // the exchange at the time limit.
        if (errorAbortsRetries(code)) {
            m_finished = true;
            post(events, code);
        }
        return true;
    }
    m_finished = true;
    const ZVStanza* res = child(body, "SessionKeepAliveResult");
    const std::string& interval = childText(res, "interval");
    boost::smatch m;
    // m keeps iterators into interval, which must outlive the conversion below. A result without a
    // readable interval is reported as bad data, even if its other settings are fine.
    if (!res || interval.empty() || !boost::regex_match(interval, m, ZV_signedRegEx)) {
        post(events, ZV_ERR_BAD_DATA);
        return true;
    }
    bool gather = false;
    uint32_t throttle = 0;
    readSettings(res, &gather, &throttle);
    events.add(ZVCoreMsg_createSetKeepAlive(m_cookie, ZV_OK,
                                            static_cast<int32_t>(std::strtol(m[1].str().c_str(), nullptr, 10)),
                                            gather, throttle));
    return true;
}
