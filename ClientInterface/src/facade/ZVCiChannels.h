#pragma once

// The facade's side of the channels (the channel list itself is
// ZVRssSystem): the loader their fetches go through, the test of a URL as a
// channel, and the Subscribe and Unsubscribe notices to the service, held
// while no session is open (the service would drop them). Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVCi;
class ZVCiWorkerGet;
class ZVHttpRequest;
class ZVRssFeed;
struct ZVCoreMsg;

class ZVCiChannels : private boost::noncopyable {
public:
    explicit ZVCiChannels(ZVCi& ci);

    // A channel's fetch on the facade's HTTP core, reporting into the event
    // queue; null for a URL no channel may fetch.
    boost::shared_ptr<ZVHttpRequest> loader(ZVRssFeed* cookie, const std::string& url);
    // The test whether a URL is a channel carrying packages, for a worker
    // thread to run: made here, on the main thread, from the settings of now
    // (running, proxy, loopback), it needs nothing of the facade when it
    // runs and may outlive it.
    std::shared_ptr<ZVCiWorkerGet> testFeedWorker(const std::string& url, uint32_t timeoutMs);
    // Whether channels may fetch loopback addresses (off by default; tests
    // and a host serving its own channels turn it on). Private and
    // link-local addresses are never fetched.
    void setAllowLoopback(bool on) { m_allowLoopback = on; }

    // ZV_XMPP_RSSUPDATE and ZV_XMPP_RSS_UNSUBSCRIBED: the notices.
    void updated(ZVCoreMsg* msg);
    void unsubscribed(ZVCoreMsg* msg);
    // The held notices go once a session is open, in the order made.
    void sendHeldNotices();

private:
    void holdNotice(bool subscribe, const char* subscriptionId, const char* url, const char* title,
                    const char* link);

    struct HeldNotice {
        bool subscribe;
        std::string subscriptionId;
        std::string url;
        std::wstring title;
        std::string link;
    };

    ZVCi& m_ci;
    bool m_allowLoopback = false;
    std::vector<HeldNotice> m_heldNotices;
};
