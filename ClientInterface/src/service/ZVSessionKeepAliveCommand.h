/*
 * Carries the values of one keep-alive from the caller to Execute, which runs later, so the text
 * is stored by value.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ZVCommand.h"

// Starts one SessionKeepAlive (interval in milliseconds).
class ZVSessionKeepAliveCommand : public ZVCommand {
public:
    ZVSessionKeepAliveCommand(const std::string& ussData, int32_t interval, void* cookie)
        : ZVCommand(cookie), m_ussData(ussData), m_interval(interval) {}
    void Execute(ZVProtocolThread& thread) override;

private:
    std::string m_ussData;
    int32_t m_interval;
};
