/*
 * Runs one session exchange, a SessionStart or a SessionEnd, fixed by which constructor was used
 * and kept in m_isStart. kickoff builds and sends the message, msgAndWrapper claims the answer by
 * id and address, and m_finished closes the exchange on an answer, a final error or a time-out. A
 * start reports success or failure as events, and readStartResult spreads a good answer over a
 * session event and a keep-alive event. An end posts nothing; its good answer makes the handler
 * forget the old session.
 */
#include "ZVXmppSessionBoundaryProtocol.h"

#include <mutex>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVMidComErr.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVSoapEnvelope.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVUserProfileProtocol.h"
#include "ZVUtil.h"
#include "ZVXmppSessionKeepAliveProtocol.h"

#ifndef ZV_BUILD_ID_TEXT
// A build may define this itself; otherwise SessionStart reports this text as zelvoBuildId.
#define ZV_BUILD_ID_TEXT "MG 36944"
#endif

namespace {
std::mutex g_buildMutex;
std::string g_buildId = ZV_BUILD_ID_TEXT;
}

ZVXmppSessionBoundaryProtocol::ZVXmppSessionBoundaryProtocol(const std::string& nodeId, const std::string& peerId,
                                                             void* cookie)
    : m_cookie(cookie), m_finished(false), m_nodeId(nodeId), m_peerId(peerId), m_reasonCode(0), m_timeOffset(0),
      m_isStart(true)
{
}

ZVXmppSessionBoundaryProtocol::ZVXmppSessionBoundaryProtocol(const std::string& sessionId, int32_t reasonCode,
                                                             const std::string& reason, int32_t timeOffset,
                                                             const std::string& ussData, void* cookie)
    : m_cookie(cookie), m_finished(false), m_sessionId(sessionId), m_reason(reason), m_reasonCode(reasonCode),
      m_timeOffset(timeOffset), m_ussData(ussData), m_isStart(false)
{
}

ZVXmppSessionBoundaryProtocol::~ZVXmppSessionBoundaryProtocol()
{
    // Tied to destruction, so it runs however the exchange ended. The callback must not use the
    // exchange, which is being torn down.
    if (m_onDone)
        m_onDone();
}

std::string ZVXmppSessionBoundaryProtocol::buildIdText()
{
    std::lock_guard<std::mutex> lock(g_buildMutex);
    return g_buildId;
}

void ZVXmppSessionBoundaryProtocol::postStart(ZVTSQueue& events, ZVResult result)
{
    // For failures only: with no session to describe, the texts are null and the subscription map
    // is empty.
    events.add(ZVCoreMsg_createSessionStart(m_cookie, result, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                                            std::map<std::string, std::string>()));
}

void ZVXmppSessionBoundaryProtocol::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    // A finished exchange sends nothing, even if this is called again.
    if (m_finished)
        return;
    ZVSingleIqProtocol::kickoff(handler, events);
    const std::string& ns = ZVProtocol::serviceNamespace();
    if (m_isStart) {
        const std::string address = handler.serviceAddresses().addressOf("SessionStart");
        if (address.empty()) {
            // Waiting for the time-outs would only delay the failure by
            // minutes: the address cannot appear on its own.
            ZVLOG_OBJ_ERROR(this, "No sessionStartJid");
            postStart(events, ZV_ERR_NOSERVADDR);
            m_finished = true;
            return;
        }
        // Done for a start only, and after the address check, so a start without an address never
        // reaches this call. An end instead declares through requiresSessionId that it needs a
        // session id.
        handler.forceNewSoapSession();
        const std::string body = "<SessionStart xmlns='" + ZVSoapEnvelope::escape(ns) + "'> <nodeId>" +
                                 ZVSoapEnvelope::escape(m_nodeId) + "</nodeId> <peerId>" +
                                 ZVSoapEnvelope::escape(m_peerId) + "</peerId> <zelvoBuildId>" +
                                 ZVSoapEnvelope::escape(buildIdText()) + "</zelvoBuildId></SessionStart>";
        const ZVResult r =
            handler.wrapAndSend(this, body, address, ZVAuthUser, ns, m_retryCount, static_cast<int>(id()), 2);
        // A send that fails at once ends the exchange here; after ZV_OK it stays open until an
        // answer or a time-out.
        if (r != ZV_OK) {
            postStart(events, r);
            m_finished = true;
        }
        return;
    }
    const std::string address = handler.serviceAddresses().addressOf("SessionEnd");
    if (address.empty()) {
        ZVLOG_OBJ_ERROR(this, "No sessionEndJid");
        m_finished = true;
        return;
    }
    // The session id and the usage data come from the service, the reason
    // from the caller: none of them may break the message.
    std::string body = "<SessionEnd xmlns='" + ZVSoapEnvelope::escape(ns) + "'> <sessionId>" +
                       ZVSoapEnvelope::escape(m_sessionId) + "</sessionId> <reasonCode>" +
                       std::to_string(m_reasonCode) + "</reasonCode> <reason>" + ZVSoapEnvelope::escape(m_reason) +
                       "</reason> <timeOffset>" + std::to_string(m_timeOffset) + "</timeOffset>";
    if (!m_ussData.empty())
        body += " <ussData>" + ZVSoapEnvelope::escape(m_ussData) + "</ussData>";
    body += "</SessionEnd>";
    // A failed send closes the exchange without an event, like the other failure paths of an end.
    if (handler.wrapAndSend(this, body, address, ZVAuthUser, ns, m_retryCount, static_cast<int>(id()), 2) != ZV_OK)
        m_finished = true;
}

bool ZVXmppSessionBoundaryProtocol::preMsgLoginStatus(const char* text, const ZVStanza* body, ZVResult result,
                                                      const std::string& errorText, ZVResult proxyResult)
{
    // Only a start routes error info onward; an end answers false without looking at it.
    return m_isStart ? routeErrorInfo(text, body, result, errorText, proxyResult) : false;
}

void ZVXmppSessionBoundaryProtocol::failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events)
{
    m_finished = true;
    if (m_isStart && events)
        postStart(*events, failureCode());
}

bool ZVXmppSessionBoundaryProtocol::msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler,
                                                  ZVTSQueue& events, const std::string& url,
                                                  const std::string& messageId, int style, ZVResult result,
                                                  const ZVStanza*, bool loginStatusPosted)
{
    using namespace ZVServiceAnswer;
    if (!idMatches(messageId))
        return false;
    ZVServiceAddresses& table = handler.serviceAddresses();
    const std::string start = table.addressOf("SessionStart");
    const std::string end = table.addressOf("SessionEnd");
    // Either service address is accepted, whichever message this is. The empty checks matter
    // because iequals calls two empty texts equal, so without them an answer with an empty url
    // would match a service that has no address.
    if (!(!start.empty() && boost::algorithm::iequals(url, start)) &&
        !(!end.empty() && boost::algorithm::iequals(url, end)))
        return false;
    if (style == 4) {
        std::string faultText;
        const ZVResult code = handler.parseErrorInfo(body, &faultText, result);
        ZVLOG_OBJ_WARN(this, "ZVXmppSessionBoundaryResult error code = %s, text = %s", ZVResult_name(code),
                   orEmpty(faultText));
        // Skipped when loginStatusPosted says a login status already went out. A fault text is
        // reported as the service's fault; without one the raw text goes out as unrecognized, with
        // null turned into an empty string.
        if (m_isStart && !loginStatusPosted) {
            if (!faultText.empty())
                events.add(ZVCoreMsg_createLoginStatus(ZVMidComErr(ZVMidComErr::ZV_MIDCOM_FAULT, faultText)));
            else
                events.add(ZVCoreMsg_createLoginStatus(
                    ZVMidComErr(ZVMidComErr::ZV_MIDCOM_UNRECOGNIZED, text ? text : "")));
        }
        // Other errors leave m_finished false, so the exchange stays open and a start does not
        // report its failure yet.
        if (errorAbortsRetries(code)) {
            if (m_isStart)
                postStart(events, code);
            m_finished = true;
        }
        return true;
    }
    m_finished = true;
    if (!m_isStart) {
        handler.forgetOldSession(m_sessionId);
        return true;
    }
    readStartResult(body, handler, events);
    return true;
}

void ZVXmppSessionBoundaryProtocol::readStartResult(const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events)
{
    using namespace ZVServiceAnswer;
    const ZVStanza* result = child(body, "SessionStartResult");
    const std::string& sessionId = childText(result, "sessionId");
    // Without a session id there is no session to use, so the answer counts as a failure.
    if (!result || sessionId.empty()) {
        postStart(events, ZV_ERR_BAD_DATA);
        return;
    }
    // Comes before the event, so the handler has been given the id by the time anyone reacts to
    // the session start.
    handler.noteSessionAlias(sessionId);
    std::string email, fullName, userId, userName;
    ZVUserProfileProtocol::parseStanzas(child(result, "userProfile"), &email, &fullName, &userId, &userName);
    const bool verified = boost::algorithm::iequals(childText(result, "NodeIsVerified"), "true");
    const ZVStanza* subscription = child(result, "subscription");
    const std::map<std::string, std::string> params =
        subscription ? subscription->topTagDict() : std::map<std::string, std::string>();
    events.add(ZVCoreMsg_createSessionStart(m_cookie, ZV_OK, sessionId.c_str(), email.c_str(), fullName.c_str(),
                                            userId.c_str(), userName.c_str(), verified, params));
    bool gather = false;
    uint32_t throttle = 0;
    ZVXmppSessionKeepAliveProtocol::readSettings(result, &gather, &throttle);
    const std::string& interval = childText(result, "keepAliveInterval");
    // Without an interval no keep-alive event goes out, and the gather and throttle settings just
    // read are dropped with it.
    if (interval.empty())
        return;
    boost::smatch m;
    if (!boost::regex_match(interval, m, ZV_signedRegEx)) {
        ZVLOG_OBJ_ERROR(this, "Invalid keep alive interval from server");
        return;
    }
    // The cookie is null because no keep-alive request asked for this. An interval of 60000 with
    // no other setting gives 60000, false and 0.
    events.add(ZVCoreMsg_createSetKeepAlive(nullptr, ZV_OK, static_cast<int32_t>(std::strtol(m[1].str().c_str(), nullptr, 10)),
                                            gather, throttle));
}
