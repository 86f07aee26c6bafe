/*
 * Declares the exchange behind a PackageOpened report, which keeps its own copy of each argument
 * so that the message can be built without the caller's data.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ZVServiceMessageProtocol.h"

// PackageOpened: tells the service that a package was opened (or streamed).
class ZVPackageOpenedProtocol : public ZVServiceMessageProtocol {
public:
    ZVPackageOpenedProtocol(const std::string& id, const std::string& torrentId, const std::string& packageId,
                            const std::string& rssUrl, const std::string& torrentInstanceId, int32_t timeOffset,
                            bool stream, void* cookie);

protected:
    // Changes no member, so the message can be built again from the same fields.
    std::string body() const override;
    void onResult(const ZVStanza* body, const std::string& url, const ZVStanza* zoneAuth, ZVTSQueue& events) override;
    // authUrl is ignored; the event carries only the code and the cookie.
    void postFailure(ZVTSQueue& events, ZVResult code, const std::string& authUrl) override;

private:
    std::string m_id;
    std::string m_torrentId;
    std::string m_packageId;
    std::string m_rssUrl;
    std::string m_torrentInstanceId;
    int32_t m_timeOffset;
    bool m_stream;
};
