/*
 * Turns the Subscribe exchange into Unsubscribe by giving the base constructor other names; the
 * base writes the body and checks the answer.
 */
#include "ZVRssUnsubscribedProtocol.h"

#include "ZVCoreMsg.h"

ZVRssUnsubscribedProtocol::ZVRssUnsubscribedProtocol(const std::string& subscriptionId, const std::string& rssUrl,
                                                     const std::wstring& rssTitle, const std::string& rssLink,
                                                     void* cookie)
    : ZVRssSubscribedProtocol("Unsubscribe", "ZVRssUnsubscribedProtocol", "UnsubscribedResult", subscriptionId, rssUrl,
                              rssTitle, rssLink, cookie)
{
}

// The base calls this for both outcomes, so a failure also arrives as an unsubscribed result.
ZVCoreMsg* ZVRssUnsubscribedProtocol::makeEvent(ZVResult code, const char* subscriptionId) const
{
    return ZVCoreMsg_createRssUnsubscribedResult(m_cookie, code, subscriptionId);
}
