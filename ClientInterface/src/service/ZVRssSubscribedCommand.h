/*
 * Keeps copies of the channel's fields until Execute passes them to a Subscribe exchange.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ZVCommand.h"

// Starts one Subscribe.
class ZVRssSubscribedCommand : public ZVCommand {
public:
    ZVRssSubscribedCommand(const std::string& subscriptionId, const std::string& rssUrl, const std::wstring& rssTitle,
                           const std::string& rssLink, void* cookie)
        : ZVCommand(cookie), m_subscriptionId(subscriptionId), m_rssUrl(rssUrl), m_rssTitle(rssTitle),
          m_rssLink(rssLink) {}
    void Execute(ZVProtocolThread& thread) override;

private:
    std::string m_subscriptionId;
    std::string m_rssUrl;
    // Wide text, unlike the other fields; the protocol encodes it when it writes the message body.
    std::wstring m_rssTitle;
    std::string m_rssLink;
};
