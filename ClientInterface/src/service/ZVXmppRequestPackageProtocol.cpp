/*
 * Asks the service for a package and reports the outcome as a RequestPackageResult event. body
 * supplies the request, and onResult or postFailure turns the outcome into the event, which
 * carries m_cookie so that the caller can match it to the request.
 */
#include "ZVXmppRequestPackageProtocol.h"

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVServiceAnswer.h"
#include "ZVSoapEnvelope.h"
#include "ZVTSQueue.h"
#include "ZVUtil.h"

ZVXmppRequestPackageProtocol::ZVXmppRequestPackageProtocol(const std::string& url, const std::string& altUrl,
                                                           const std::string& args, void* cookie)
    : ZVServiceMessageProtocol("RequestPackage", "RequestPackage", 1, cookie), m_url(url), m_altUrl(altUrl),
      m_args(args)
{
}

std::string ZVXmppRequestPackageProtocol::body() const
{
    ZVLOG_OBJ_DEBUG(this, "RequestPackageProtocol kickedoff");
    // The three texts come from the caller, so they are encoded; a raw ampersand in a URL, as in
    // a=1&b=2, would break the XML.
    return "<RequestPackage xmlns='" + ZVSoapEnvelope::escape(ZVProtocol::serviceNamespace()) + "'><url>" +
           ZVUtil_XMLEntityEncode(m_url, true) + "</url><altUrl>" + ZVUtil_XMLEntityEncode(m_altUrl, true) +
           "</altUrl><args>" + ZVUtil_XMLEntityEncode(m_args, true) + "</args></RequestPackage>";
}

void ZVXmppRequestPackageProtocol::logNoAddress() const { ZVLOG_OBJ_WARN(this, "no RequestPackage service found"); }

void ZVXmppRequestPackageProtocol::postFailure(ZVTSQueue& events, ZVResult code, const std::string&)
{
    // A failure carries null for all four texts, while an answer carries strings that may be
    // empty.
    events.add(ZVCoreMsg_createRequestPackageResult(m_cookie, code, nullptr, nullptr, nullptr, nullptr));
}

void ZVXmppRequestPackageProtocol::onResult(const ZVStanza* body, const std::string&, const ZVStanza*,
                                            ZVTSQueue& events)
{
    using namespace ZVServiceAnswer;
    const ZVStanza* res = child(body, "RequestPackageResult");
    if (!res) {
        // The caller waits for an answer: an unusable one is still one.
        ZVLOG_OBJ_WARN(this, "Missing RequestPackage result stanza");
        postFailure(events, ZV_ERR_BAD_DATA, std::string());
        return;
    }
    // resultCode is passed on as text and not examined, so ZV_OK says only that a result element
    // came, not that the service found a package.
    events.add(ZVCoreMsg_createRequestPackageResult(m_cookie, ZV_OK, childText(res, "resultCode").c_str(),
                                                    childText(res, "packageFile").c_str(),
                                                    childText(res, "downloadUrl").c_str(),
                                                    childText(res, "errorMessage").c_str()));
}
