#pragma once

#include "ZVCommand.h"

// Starts the discovery exchange that the version registered for
// "FindServices" chooses.
class ZVFindClientServicesCommand : public ZVCommand {
public:
    ZVFindClientServicesCommand(bool loginFlag, void* cookie) : ZVCommand(cookie), m_loginFlag(loginFlag) {}
    void Execute(ZVProtocolThread& thread) override;

private:
    bool m_loginFlag;
};
