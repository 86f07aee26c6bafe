/*
 * Looks up the version registered for "FindServices" and lets protocolForVersion choose which
 * discovery exchange the thread starts.
 */
#include "ZVFindClientServicesCommand.h"

#include "ZVFindClientServicesProtocol.h"
#include "ZVProtocolThread.h"
#include "ZVServiceAddresses.h"

void ZVFindClientServicesCommand::Execute(ZVProtocolThread& thread)
{
    const std::string version = thread.serviceAddresses().versionOf("FindServices");
    thread.kickoffProtocol(ZVFindClientServicesProtocol::protocolForVersion(m_loginFlag, m_cookie, version));
}
