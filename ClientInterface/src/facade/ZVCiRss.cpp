// The facade's channel calls: thin entry points onto the channel list, the
// loader its channels fetch with, and the two channel events that become
// service notices.
#include "ZVCi.h"
#include "ZVCiPump.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ZVBuf.h"
#include "ZVCiWorkerGet.h"
#include "ZVCoreMsg.h"
#include "ZVException.h"
#include "ZVHttpRequest.h"
#include "ZVHttpRequestTriggers.h"
#include "ZVLog.h"
#include "ZVRssFeed.h"
#include "ZVRssItem.h"
#include "ZVRssSystem.h"
#include "ZVServices.h"
#include "ZVTSQueue.h"
#include "ZVUtil.h"

namespace {

// The kind of a channel fetch: delivered like the facade's other requests.
const ZVHttpRequestType ciRssFetchKind = static_cast<ZVHttpRequestType>(4);

std::wstring ciRssWide(const char* utf8)
{
    if (utf8 == nullptr)
        return std::wstring();
    try {
        return ZVUtil_UTF8toWstr(ZVByteRange(std::string(utf8)));
    } catch (const ZVException&) {
        return std::wstring();
    }
}

}  // namespace

boost::shared_ptr<ZVHttpRequest> ZVCi::rssHttpLoader(ZVRssFeed* cookie, const std::string& url)
{
    if (!m_scheduler || !m_pump->queue())
        return boost::shared_ptr<ZVHttpRequest>();
    // A channel names whatever URLs it likes: none of them may reach the
    // machine's own or its network's services.
    std::string why;
    if (!ZVRssFeed_urlAllowed(url, m_rssAllowLoopback, &why)) {
        ZVLOG_OBJ_ERROR(this, "Refused to fetch %s for a channel: %s", url.c_str(), why.c_str());
        return boost::shared_ptr<ZVHttpRequest>();
    }
    boost::shared_ptr<ZVHttpRequest> request(new ZVHttpRequest(cookie, ciRssFetchKind, url, *m_pump->queue(),
                                                               m_proxySettings.get(), new ZVHttpRequestTriggers(), 1));
    // What a name stands for is judged as it is connected.
    request->setAddressCheck(ZVRssFeed_addressCheck(m_rssAllowLoopback, [url, self = this](const std::string& refused) {
        // The check may run on the core's thread: only the facade's address goes into the line.
        ZVLOG_OBJ_ERROR(self, "Refused to fetch %s for a channel: %s", url.c_str(), refused.c_str());
    }));
    // The whole body counts, however the server chunks it.
    request->setMaxBodySize(ZVRssFeed::kMaxFetchBytes);
    request->send(m_scheduler.get());
    return request;
}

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
    return rssTestFeedWorker(url, timeoutMs)->run(body);
}

std::shared_ptr<ZVCiWorkerGet> ZVCi::rssTestFeedWorker(const std::string& url, uint32_t timeoutMs)
{
    if (!checkRunning() || !m_scheduler)
        return std::make_shared<ZVCiWorkerGet>(ZV_ERR_ZVCI_STOPPED);
    std::string why;
    if (!ZVRssFeed_urlAllowed(url, m_rssAllowLoopback, &why)) {
        ZVLOG_OBJ_ERROR(this, "Refused to test %s as a channel: %s", url.c_str(), why.c_str());
        return std::make_shared<ZVCiWorkerGet>(ZV_RSS_TEST_CONNECT_ERROR);
    }
    // Its own network core: the facade's pump never sees the outcome, and
    // the test needs nothing of the facade once made.
    return std::make_shared<ZVCiWorkerGet>(
        url, timeoutMs, m_proxySettings.get(), static_cast<uint32_t>(ZVRssFeed::kMaxFetchBytes),
        ZVRssFeed_addressCheck(m_rssAllowLoopback,
                               [url, self = this](const std::string& refused) {
                                   ZVLOG_OBJ_ERROR(self, "Refused to test %s as a channel: %s", url.c_str(), refused.c_str());
                               }),
        [](ZVResult outcome, const std::string& body) {
            if (outcome == ZV_ERR_TIMEOUT)
                return ZV_ERR_TIMEOUT;
            return outcome == ZV_OK ? ZVRssFeed_testBuf(body) : ZV_RSS_TEST_CONNECT_ERROR;
        });
}

// A subscription the service learns of once its first read succeeded, and
// an unsubscription: notices without a cookie, whose answers the
// application may ignore.
void ZVCi::handleRssUpdate(ZVCoreMsg* msg)
{
    const XMPPRssUpdateParams* p = ZVCoreMsg_params<XMPPRssUpdateParams>(msg);
    if (p == nullptr || !p->newSubscription || !m_services)
        return;
    if (!m_loggedIn) {
        holdRssNotice(true, p->subscriptionId, p->givenUrl, p->title, p->link);
        return;
    }
    m_services->rssSubscribed(p->subscriptionId, p->givenUrl, ciRssWide(p->title), p->link, nullptr);
}

void ZVCi::handleRssUnsubscribed(ZVCoreMsg* msg)
{
    const XMPPRssUnsubscribedParams* p = ZVCoreMsg_params<XMPPRssUnsubscribedParams>(msg);
    if (p == nullptr || !m_services)
        return;
    if (!m_loggedIn) {
        holdRssNotice(false, p->subscriptionId, p->givenUrl, p->title, p->link);
        return;
    }
    m_services->rssUnsubscribed(p->subscriptionId, p->givenUrl, ciRssWide(p->title), p->link, nullptr);
}

void ZVCi::holdRssNotice(bool subscribe, const char* subscriptionId, const char* url, const char* title,
                         const char* link)
{
    HeldRssNotice n;
    n.subscribe = subscribe;
    n.subscriptionId = subscriptionId != nullptr ? subscriptionId : "";
    n.url = url != nullptr ? url : "";
    n.title = ciRssWide(title);
    n.link = link != nullptr ? link : "";
    ZVLOG_OBJ_INFO(this, "Holding the %s notice of %s until a session opens", subscribe ? "Subscribe" : "Unsubscribe",
                         n.url.c_str());
    m_heldRssNotices.push_back(n);
}

void ZVCi::sendHeldRssNotices()
{
    std::vector<HeldRssNotice> held;
    held.swap(m_heldRssNotices);
    if (!m_services)
        return;
    // In the order they were made: an unsubscription after its subscription.
    for (const HeldRssNotice& n : held) {
        ZVLOG_OBJ_INFO(this, "Releasing held %s notice of %s", n.subscribe ? "Subscribe" : "Unsubscribe",
                       n.url.c_str());
        if (n.subscribe)
            m_services->rssSubscribed(n.subscriptionId.c_str(), n.url.c_str(), n.title, n.link.c_str(), nullptr);
        else
            m_services->rssUnsubscribed(n.subscriptionId.c_str(), n.url.c_str(), n.title, n.link.c_str(), nullptr);
    }
}
