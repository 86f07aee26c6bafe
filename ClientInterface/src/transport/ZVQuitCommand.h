#pragma once

#include "ZVCommand.h"

// Ends the service loop once the commands queued before it have run.
class ZVQuitCommand : public ZVCommand {
public:
    explicit ZVQuitCommand(void* cookie) : ZVCommand(cookie) {}
    void Execute(ZVProtocolThread& thread) override;
};
