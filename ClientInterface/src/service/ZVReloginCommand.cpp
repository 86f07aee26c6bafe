/*
 * Passes the stored node and peer ids and the cookie to the protocol thread's relogin.
 */
#include "ZVReloginCommand.h"

#include "ZVProtocolThread.h"

void ZVReloginCommand::Execute(ZVProtocolThread& thread)
{
    thread.relogin(m_nodeId, m_peerId, m_cookie);
}
