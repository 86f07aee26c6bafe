#include "ZVServiceMessageProtocol.h"

#include <boost/algorithm/string/predicate.hpp>

#include "ZVLog.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"

ZVServiceMessageProtocol::ZVServiceMessageProtocol(const char* serviceName, const char* className, int requestStyle,
                                                   void* cookie)
    : m_finished(false), m_cookie(cookie), m_serviceName(serviceName), m_className(className),
      m_requestStyle(requestStyle)
{
}

void ZVServiceMessageProtocol::logNoAddress() const { ZVLOG_OBJ_ERROR(this, "No service for %s", m_serviceName.c_str()); }

std::string ZVServiceMessageProtocol::zoneAuthUrl(const ZVStanza* zoneAuth)
{
    return zoneAuth ? zoneAuth->findAttrValue("authUrl") : std::string();
}

void ZVServiceMessageProtocol::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    if (m_finished)
        return;
    ZVSingleIqProtocol::kickoff(handler, events);
    const std::string address = handler.serviceAddresses().addressOf(m_serviceName);
    if (address.empty()) {
        logNoAddress();
        // Nothing can be sent: the caller hears of it now rather than
        // after two minutes of time-outs.
        m_finished = true;
        postFailure(events, ZV_ERR_NOSERVADDR, std::string());
        return;
    }
    const std::string& ns = ZVProtocol::serviceNamespace();
    const ZVResult r =
        handler.wrapAndSend(this, body(), address, ZVAuthUser, ns, m_retryCount, static_cast<int>(id()), m_requestStyle);
    if (r != ZV_OK) {
        m_finished = true;
        postFailure(events, r, std::string());
    }
}

void ZVServiceMessageProtocol::failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events)
{
    if (events && !m_finished)
        postFailure(*events, failureCode(), std::string());
    m_finished = true;
}

bool ZVServiceMessageProtocol::msgAndWrapper(const char*, const ZVStanza* body, ZVProtocolHandler& handler,
                                             ZVTSQueue& events, const std::string& url,
                                             const std::string& messageId, int style, ZVResult result,
                                             const ZVStanza* zoneAuth, bool)
{
    if (!idMatches(messageId))
        return false;
    const std::string address = handler.serviceAddresses().addressOf(m_serviceName);
    if (address.empty() || !boost::algorithm::iequals(url, address))
        return false;
    if (m_finished)
        return true;
    if (style == 4) {
        std::string faultText;
        const ZVResult code = handler.parseErrorInfo(body, &faultText, result);
        ZVLOG_OBJ_WARN(this, "%s error code = %s, text = %s", m_className, ZVResult_name(code),
                   ZVServiceAnswer::orEmpty(faultText));
        if (errorAbortsRetries(code)) {
            m_finished = true;
            postFailure(events, code, zoneAuthUrl(zoneAuth));
        }
        return true;
    }
    m_finished = true;
    onResult(body, url, zoneAuth, events);
    return true;
}
