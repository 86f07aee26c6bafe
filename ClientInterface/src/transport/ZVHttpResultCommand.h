#pragma once

#include <cstdint>
#include <string>

#include "ZVCommand.h"
#include "ZVResult.h"

class ZVHttpRequest;

// The outcome of one service request, posted by the request from its
// network thread. The request belongs to the slot that made it; the
// command never frees it and matches it by serial, since the slot may have
// dropped it (and its address been reused) before the command runs.
class ZVHttpResultCommand : public ZVCommand {
public:
    ZVHttpResultCommand(ZVHttpRequest* request, uint64_t serial, ZVResult result, const std::string& text,
                        ZVResult proxyResult);
    ~ZVHttpResultCommand() override;
    void Execute(ZVProtocolThread& thread) override;

private:
    ZVHttpRequest* myResult;
    uint64_t m_serial;
    ZVResult m_result;
    std::string m_text;
    ZVResult m_proxyResult;
};
