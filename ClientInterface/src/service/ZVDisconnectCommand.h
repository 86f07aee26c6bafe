#pragma once

#include "ZVCommand.h"

// Forgets the credentials and the session id; running exchanges go on.
class ZVDisconnectCommand : public ZVCommand {
public:
    explicit ZVDisconnectCommand(void* cookie) : ZVCommand(cookie) {}
    void Execute(ZVProtocolThread& thread) override;
};
