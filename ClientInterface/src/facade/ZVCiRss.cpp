// The facade's channel calls: entry points onto the channel list and its
// facade side (ZVCiChannels).

#include "ZVCi.h"
#include "ZVCiChannels.h"

#include "ZVCiWorkerGet.h"
#include "ZVLog.h"
#include "ZVRssFeed.h"
#include "ZVRssSystem.h"

// Forwards feed calls to the list held in m_rssSystem once isZVCi has accepted the object; a
// refused object gets a logged error and then null, -1 or no action. A feed test goes to
// m_channels instead, which supplies a worker for the URL.
ZVRssFeed* ZVCi::rssAddFeed(const std::string& url, int32_t fifo)
{
    if (!isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
        return nullptr;
    }
    return m_rssSystem->addFeed(url, fifo);
}

void ZVCi::rssCancelFeed(const std::string& url)
{
    if (!isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
        return;
    }
    m_rssSystem->removeFeed(url);
}

ZVRssFeed* ZVCi::rssGetFeedInfo(const std::string& url)
{
    if (!isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
        return nullptr;
    }
    return m_rssSystem->feedByUrl(url);
}

int32_t ZVCi::rssGetFeedFifo(const std::string& url)
{
    if (!isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
        return -1;
    }
    const ZVRssFeed* feed = m_rssSystem->feedByUrl(url);
    // An unknown URL gives -1, the same answer as a refused object, so a caller cannot tell the
    // two apart.
    return feed != nullptr ? feed->getFifo() : -1;
}

ZVRssSystem* ZVCi::getRssSystemInfo()
{
    if (!isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
        return nullptr;
    }
    return m_rssSystem.get();
}

ZVResult ZVCi::rssTestFeed(const std::string& url, uint32_t timeoutMs)
{
    std::string body;
    // What run leaves in body is dropped on return; the caller learns only the result code.
    return m_channels->testFeedWorker(url, timeoutMs)->run(body);
}
