#pragma once

#include <string>

#include "ZVCommand.h"

// Asks for a new session, at most once per relogin interval.
class ZVReloginCommand : public ZVCommand {
public:
    ZVReloginCommand(const std::string& nodeId, const std::string& peerId, void* cookie)
        : ZVCommand(cookie), m_nodeId(nodeId), m_peerId(peerId) {}
    void Execute(ZVProtocolThread& thread) override;

private:
    std::string m_nodeId;
    std::string m_peerId;
};
