/*
 * Wraps the command's strings and cookie in a new protocol object and has the given thread start
 * it.
 */
#include "ZVRequestPackageCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVProtocolThread.h"
#include "ZVXmppRequestPackageProtocol.h"

void ZVRequestPackageCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVXmppRequestPackageProtocol(m_url, m_altUrl, m_args, m_cookie)));
}
