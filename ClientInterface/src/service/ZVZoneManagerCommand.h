/*
 * Holds one request to join or leave a zone until the service thread executes it, which turns the
 * stored values into a protocol object.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ZVCommand.h"

// Starts one JoinZone (join) or LeaveZone.
class ZVZoneManagerCommand : public ZVCommand {
public:
    ZVZoneManagerCommand(bool join, int32_t zoneId, const std::string& zoneToken, void* cookie)
        : ZVCommand(cookie), m_join(join), m_zoneId(zoneId), m_zoneToken(zoneToken) {}
    void Execute(ZVProtocolThread& thread) override;

private:
    bool m_join;
    int32_t m_zoneId;
    std::string m_zoneToken;
};
