/*
 * Builds a Subscribe exchange from the stored channel fields and cookie and hands it to the
 * protocol thread.
 */
#include "ZVRssSubscribedCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVProtocolThread.h"
#include "ZVRssSubscribedProtocol.h"

void ZVRssSubscribedCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVRssSubscribedProtocol(m_subscriptionId, m_rssUrl, m_rssTitle, m_rssLink, m_cookie)));
}
