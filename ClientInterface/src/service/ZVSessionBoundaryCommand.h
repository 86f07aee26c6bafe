#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ZVCommand.h"

// Starts a SessionStart or a SessionEnd; an end without a session id sends
// nothing.
class ZVSessionBoundaryCommand : public ZVCommand {
public:
    // A start.
    ZVSessionBoundaryCommand(const std::string& nodeId, const std::string& peerId, void* cookie);
    // An end.
    ZVSessionBoundaryCommand(const std::string& sessionId, int32_t reasonCode, const std::string& reason,
                             int32_t timeOffset, const std::string& ussData, void* cookie);
    ~ZVSessionBoundaryCommand() override;
    void Execute(ZVProtocolThread& thread) override;
    // Told when the end it carries is over (answered, failed, or never sent).
    template <class Latch> void setEndLatch(const std::shared_ptr<Latch>& latch)
    {
        m_onDone = [latch] { latch->done(); };
    }

    bool isStart() const { return m_isStart; }

private:
    bool m_isStart;
    std::string m_nodeId;
    std::string m_peerId;
    std::string m_sessionId;
    int32_t m_reasonCode;
    std::string m_reason;
    int32_t m_timeOffset;
    std::string m_ussData;
    std::function<void()> m_onDone;
};
