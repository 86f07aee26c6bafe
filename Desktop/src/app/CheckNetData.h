#pragma once

#include <cstdint>

// The reachability worker's answer, handed to the main thread: whether the
// system answered, and the reachability flags.
class CheckNetData {
public:
    static const std::uint32_t Reachable = 0x2;
    static const std::uint32_t ConnectionRequired = 0x4;

    CheckNetData(bool success, std::uint32_t status) : m_success(success ? 1 : 0), m_status(status) {}
    bool success() const { return m_success != 0; }
    std::uint32_t status() const { return m_status; }
    // Reachable now: the system answered, and the flags have the reachable
    // bit and not the connection-required one.
    bool reachable() const { return success() && (m_status & Reachable) && !(m_status & ConnectionRequired); }

private:
    std::uint8_t m_success;
    std::uint32_t m_status;
};
