#include "ZVProxyErrorCommand.h"

#include "ZVProtocolThread.h"

ZVProxyErrorCommand::ZVProxyErrorCommand(int status, ZVResult result, void* cookie)
    : ZVCommand(cookie), m_status(status), m_result(result)
{
}

void ZVProxyErrorCommand::Execute(ZVProtocolThread& thread)
{
    thread.notifyProxyError(m_status, m_result);
}
