#pragma once

#include <cstdint>
#include <string>

#include "ZVServiceMessageProtocol.h"

// JoinZone or LeaveZone: zone membership with the zone's token; a join's
// answer carries the zone key.
class ZVZoneManagerProtocol : public ZVServiceMessageProtocol {
public:
    ZVZoneManagerProtocol(bool join, int32_t zoneId, const std::string& zoneToken, void* cookie);

protected:
    std::string body() const override;
    void onResult(const ZVStanza* body, const std::string& url, const ZVStanza* zoneAuth, ZVTSQueue& events) override;
    void postFailure(ZVTSQueue& events, ZVResult code, const std::string& authUrl) override;

private:
    bool m_join;
    int32_t m_zoneId;
    std::string m_zoneToken;
};
