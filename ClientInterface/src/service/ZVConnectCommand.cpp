#include "ZVConnectCommand.h"

#include <algorithm>

#include "ZVProtocolThread.h"

ZVConnectCommand::~ZVConnectCommand()
{
    // The password lives no longer than the command needs it.
    std::fill(m_password.begin(), m_password.end(), '\0');
}

void ZVConnectCommand::Execute(ZVProtocolThread& thread)
{
    thread.login(m_user, m_password, m_cookie);
}
