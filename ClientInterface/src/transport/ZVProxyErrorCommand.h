#pragma once

#include "ZVCommand.h"
#include "ZVResult.h"

// The proxy failed a service request: the facade hears of it.
class ZVProxyErrorCommand : public ZVCommand {
public:
    ZVProxyErrorCommand(int status, ZVResult result, void* cookie);
    void Execute(ZVProtocolThread& thread) override;

private:
    int m_status;
    ZVResult m_result;
};
