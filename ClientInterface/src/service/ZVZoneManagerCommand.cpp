/*
 * Executing the command builds the join or leave exchange from the stored request and hands it to
 * the service thread.
 */
#include "ZVZoneManagerCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVProtocolThread.h"
#include "ZVZoneManagerProtocol.h"

void ZVZoneManagerCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVZoneManagerProtocol(m_join, m_zoneId, m_zoneToken, m_cookie)));
}
