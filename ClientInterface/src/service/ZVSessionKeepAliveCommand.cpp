/*
 * Starts one keep-alive protocol from the stored values, then empties the text, which must happen
 * after the protocol's construction.
 */
#include "ZVSessionKeepAliveCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVProtocolThread.h"
#include "ZVXmppSessionKeepAliveProtocol.h"

void ZVSessionKeepAliveCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(
        boost::shared_ptr<ZVProtocol>(new ZVXmppSessionKeepAliveProtocol(m_ussData, m_interval, m_cookie)));
    m_ussData.clear();
}
