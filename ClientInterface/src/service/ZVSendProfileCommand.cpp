/*
 * Builds a profile exchange around the shared profile and hands it to the protocol thread.
 */
#include "ZVSendProfileCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVProtocolThread.h"
#include "ZVXmppSendProfileProtocol.h"

void ZVSendProfileCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVXmppSendProfileProtocol(m_profile, m_cookie)));
}
