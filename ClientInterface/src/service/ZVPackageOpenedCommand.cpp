/*
 * Builds a PackageOpened exchange from the command's stored fields and cookie and hands it to the
 * protocol thread to start.
 */
#include "ZVPackageOpenedCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVProtocolThread.h"
#include "ZVPackageOpenedProtocol.h"

void ZVPackageOpenedCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVPackageOpenedProtocol(m_id, m_torrentId, m_packageId, m_rssUrl, m_torrentInstanceId, m_timeOffset, m_stream, m_cookie)));
}
