/*
 * Builds an Unsubscribe exchange from the stored channel fields and cookie and hands it to the
 * protocol thread.
 */
#include "ZVRssUnsubscribedCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVProtocolThread.h"
#include "ZVRssUnsubscribedProtocol.h"

void ZVRssUnsubscribedCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVRssUnsubscribedProtocol(m_subscriptionId, m_rssUrl, m_rssTitle, m_rssLink, m_cookie)));
}
