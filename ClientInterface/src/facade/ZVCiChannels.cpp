// The facade's side of the channels: the loader they fetch with, the test of
// a channel URL, and the two channel events that become service notices
// (held until a session is open).
#include "ZVCiChannels.h"

#include "ZVCi.h"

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

ZVCiChannels::ZVCiChannels(ZVCi& ci) : m_ci(ci) {}

boost::shared_ptr<ZVHttpRequest> ZVCiChannels::loader(ZVRssFeed* cookie, const std::string& url)
{
    if (!m_ci.getScheduler() || !m_ci.getEventQueue())
        return boost::shared_ptr<ZVHttpRequest>();
    // A channel names whatever URLs it likes: none of them may reach the
    // machine's own or its network's services.
    std::string why;
    if (!ZVRssFeed_urlAllowed(url, m_allowLoopback, &why)) {
        ZVLOG_OBJ_ERROR(&m_ci, "Refused to fetch %s for a channel: %s", url.c_str(), why.c_str());
        return boost::shared_ptr<ZVHttpRequest>();
    }
    boost::shared_ptr<ZVHttpRequest> request(new ZVHttpRequest(cookie, ciRssFetchKind, url, *m_ci.getEventQueue(),
                                                               m_ci.getProxySettings(), new ZVHttpRequestTriggers(), 1));
    // What a name stands for is judged as it is connected.
    request->setAddressCheck(ZVRssFeed_addressCheck(m_allowLoopback, [url, self = &m_ci](const std::string& refused) {
        // The check may run on the core's thread: only the facade's address goes into the line.
        ZVLOG_OBJ_ERROR(self, "Refused to fetch %s for a channel: %s", url.c_str(), refused.c_str());
    }));
    // The whole body counts, however the server chunks it.
    request->setMaxBodySize(ZVRssFeed::kMaxFetchBytes);
    request->send(m_ci.getScheduler());
    return request;
}

std::shared_ptr<ZVCiWorkerGet> ZVCiChannels::testFeedWorker(const std::string& url, uint32_t timeoutMs)
{
    if (!m_ci.checkRunning() || !m_ci.getScheduler())
        return std::make_shared<ZVCiWorkerGet>(ZV_ERR_ZVCI_STOPPED);
    std::string why;
    if (!ZVRssFeed_urlAllowed(url, m_allowLoopback, &why)) {
        ZVLOG_OBJ_ERROR(&m_ci, "Refused to test %s as a channel: %s", url.c_str(), why.c_str());
        return std::make_shared<ZVCiWorkerGet>(ZV_RSS_TEST_CONNECT_ERROR);
    }
    // Its own network core: the facade's pump never sees the outcome, and
    // the test needs nothing of the facade once made.
    return std::make_shared<ZVCiWorkerGet>(
        url, timeoutMs, m_ci.getProxySettings(), static_cast<uint32_t>(ZVRssFeed::kMaxFetchBytes),
        ZVRssFeed_addressCheck(m_allowLoopback,
                               [url, self = &m_ci](const std::string& refused) {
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
void ZVCiChannels::updated(ZVCoreMsg* msg)
{
    const XMPPRssUpdateParams* p = ZVCoreMsg_params<XMPPRssUpdateParams>(msg);
    if (p == nullptr || !p->newSubscription || !m_ci.getServices())
        return;
    if (!m_ci.isLoggedIn()) {
        holdNotice(true, p->subscriptionId, p->givenUrl, p->title, p->link);
        return;
    }
    m_ci.getServices()->rssSubscribed(p->subscriptionId, p->givenUrl, ciRssWide(p->title), p->link, nullptr);
}

void ZVCiChannels::unsubscribed(ZVCoreMsg* msg)
{
    const XMPPRssUnsubscribedParams* p = ZVCoreMsg_params<XMPPRssUnsubscribedParams>(msg);
    if (p == nullptr || !m_ci.getServices())
        return;
    if (!m_ci.isLoggedIn()) {
        holdNotice(false, p->subscriptionId, p->givenUrl, p->title, p->link);
        return;
    }
    m_ci.getServices()->rssUnsubscribed(p->subscriptionId, p->givenUrl, ciRssWide(p->title), p->link, nullptr);
}

void ZVCiChannels::holdNotice(bool subscribe, const char* subscriptionId, const char* url, const char* title,
                         const char* link)
{
    HeldNotice n;
    n.subscribe = subscribe;
    n.subscriptionId = subscriptionId != nullptr ? subscriptionId : "";
    n.url = url != nullptr ? url : "";
    n.title = ciRssWide(title);
    n.link = link != nullptr ? link : "";
    ZVLOG_OBJ_INFO(&m_ci, "Holding the %s notice of %s until a session opens", subscribe ? "Subscribe" : "Unsubscribe",
                         n.url.c_str());
    m_heldNotices.push_back(n);
}

void ZVCiChannels::sendHeldNotices()
{
    std::vector<HeldNotice> held;
    held.swap(m_heldNotices);
    ZVServices* services = m_ci.getServices();
    if (!services)
        return;
    // In the order they were made: an unsubscription after its subscription.
    for (const HeldNotice& n : held) {
        ZVLOG_OBJ_INFO(&m_ci, "Releasing held %s notice of %s", n.subscribe ? "Subscribe" : "Unsubscribe",
                       n.url.c_str());
        if (n.subscribe)
            services->rssSubscribed(n.subscriptionId.c_str(), n.url.c_str(), n.title, n.link.c_str(), nullptr);
        else
            services->rssUnsubscribed(n.subscriptionId.c_str(), n.url.c_str(), n.title, n.link.c_str(), nullptr);
    }
}
