/*
 * Declares the exchange shared by Subscribe and Unsubscribe: this class holds the fields and the
 * message flow, and a derived one supplies other names and its own event.
 */
#pragma once

#include <string>

#include "ZVServiceMessageProtocol.h"

struct ZVCoreMsg;

// Subscribe: tells the service that a channel was subscribed.
class ZVRssSubscribedProtocol : public ZVServiceMessageProtocol {
public:
    ZVRssSubscribedProtocol(const std::string& subscriptionId, const std::string& rssUrl,
                            const std::wstring& rssTitle, const std::string& rssLink, void* cookie);

protected:
    // For Unsubscribe, which carries the same fields.
    ZVRssSubscribedProtocol(const char* serviceName, const char* className, const char* resultName,
                            const std::string& subscriptionId, const std::string& rssUrl,
                            const std::wstring& rssTitle, const std::string& rssLink, void* cookie);

    std::string body() const override;
    void onResult(const ZVStanza* body, const std::string& url, const ZVStanza* zoneAuth, ZVTSQueue& events) override;
    void postFailure(ZVTSQueue& events, ZVResult code, const std::string& authUrl) override;
    // Makes the event for success and failure alike; subscriptionId is null on failure. The
    // callers add the result straight to the event queue.
    virtual ZVCoreMsg* makeEvent(ZVResult code, const char* subscriptionId) const;

    std::string m_subscriptionId;
    std::string m_rssUrl;
    std::wstring m_rssTitle;
    std::string m_rssLink;

private:
    // Only the pointer is kept, so the text must outlive the object, as a string literal does.
    const char* m_resultName;
};
