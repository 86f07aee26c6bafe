#pragma once

#include <string>

#include "ZVCommand.h"

// Logs in: stores the credentials and starts with service discovery.
class ZVConnectCommand : public ZVCommand {
public:
    ZVConnectCommand(const std::string& user, const std::string& password, void* cookie)
        : ZVCommand(cookie), m_user(user), m_password(password) {}
    ~ZVConnectCommand() override;
    void Execute(ZVProtocolThread& thread) override;

private:
    std::string m_user;
    std::string m_password;
};
