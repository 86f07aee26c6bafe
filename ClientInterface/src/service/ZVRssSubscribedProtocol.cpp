/*
 * Builds the Subscribe request and posts its outcome, and serves Unsubscribe with the same code.
 * The two differ in the names given to the protected constructor and in the event that makeEvent
 * creates. body writes the message; onResult and postFailure then report through makeEvent, so
 * overriding that one method changes the success and failure events together.
 */
#include "ZVRssSubscribedProtocol.h"

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVServiceAnswer.h"
#include "ZVSoapEnvelope.h"
#include "ZVTSQueue.h"
#include "ZVUtil.h"

ZVRssSubscribedProtocol::ZVRssSubscribedProtocol(const std::string& subscriptionId, const std::string& rssUrl,
                                                 const std::wstring& rssTitle, const std::string& rssLink,
                                                 void* cookie)
    : ZVRssSubscribedProtocol("Subscribe", "ZVRssSubscribedProtocol", "SubscribedResult", subscriptionId, rssUrl,
                              rssTitle, rssLink, cookie)
{
}

// resultName is the element onResult looks for in the answer, so it must belong to the message
// that serviceName names.
ZVRssSubscribedProtocol::ZVRssSubscribedProtocol(const char* serviceName, const char* className,
                                                 const char* resultName, const std::string& subscriptionId,
                                                 const std::string& rssUrl, const std::wstring& rssTitle,
                                                 const std::string& rssLink, void* cookie)
    : ZVServiceMessageProtocol(serviceName, className, 2, cookie), m_subscriptionId(subscriptionId),
      m_rssUrl(rssUrl), m_rssTitle(rssTitle), m_rssLink(rssLink), m_resultName(resultName)
{
}

std::string ZVRssSubscribedProtocol::body() const
{
    // The same name opens and closes the element, so a derived exchange needs no body of its own.
    const std::string& name = serviceName();
    std::string b = "<" + name + " xmlns='" + ZVSoapEnvelope::escape(ZVProtocol::serviceNamespace()) + "'>";
    b += "<subscriptionId>" + ZVUtil_XMLEntityEncode(m_subscriptionId, false) + "</subscriptionId>";
    // The URL, title and link are left out when empty, whereas subscriptionId is always written.
    if (!m_rssUrl.empty())
        b += "<rssURL>" + ZVUtil_XMLEntityEncode(m_rssUrl, true) + "</rssURL>";
    if (!m_rssTitle.empty())
        b += "<rssTitle>" + ZVUtil_XMLEntityEncode(m_rssTitle) + "</rssTitle>";
    if (!m_rssLink.empty())
        b += "<rssLink>" + ZVUtil_XMLEntityEncode(m_rssLink, true) + "</rssLink>";
    b += "</" + name + ">";
    return b;
}

ZVCoreMsg* ZVRssSubscribedProtocol::makeEvent(ZVResult code, const char* subscriptionId) const
{
    return ZVCoreMsg_createRssSubscribedResult(m_cookie, code, subscriptionId);
}

void ZVRssSubscribedProtocol::postFailure(ZVTSQueue& events, ZVResult code, const std::string&)
{
    events.add(makeEvent(code, nullptr));
}

void ZVRssSubscribedProtocol::onResult(const ZVStanza* body, const std::string&, const ZVStanza*, ZVTSQueue& events)
{
    // Only the presence of the result element is checked; its content is not read. Without it the
    // caller gets ZV_ERR_BAD_DATA.
    if (!ZVServiceAnswer::child(body, m_resultName)) {
        postFailure(events, ZV_ERR_BAD_DATA, std::string());
        return;
    }
    // The id reported is the one that was sent, since nothing is taken from the answer.
    events.add(makeEvent(ZV_OK, m_subscriptionId.c_str()));
}
