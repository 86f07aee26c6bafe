#pragma once

#include "ZVRssSubscribedProtocol.h"

// Unsubscribe: tells the service that a channel was unsubscribed.
class ZVRssUnsubscribedProtocol : public ZVRssSubscribedProtocol {
public:
    ZVRssUnsubscribedProtocol(const std::string& subscriptionId, const std::string& rssUrl,
                              const std::wstring& rssTitle, const std::string& rssLink, void* cookie);

protected:
    ZVCoreMsg* makeEvent(ZVResult code, const char* subscriptionId) const override;
};
