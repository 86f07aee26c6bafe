#pragma once

#include <cstdint>
#include <list>
#include <sstream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVRssQueueEntry.h"

class ZVHttpRequest;
class ZVNetAddr;
class ZVStanza;
struct ZVCoreMsg;

// One subscribed channel: its document is read at an interval, the package
// links of its items are remembered, the packages of new links are fetched one
// at a time, saved under the channel folder and announced to the application.
// Main thread only; the HTTP exchanges come back as ZV_MSG_HTTP_RESULT records.
class ZVRssFeed : private boost::noncopyable {
public:
    // Starts a GET of the URL for the channel; an empty pointer when the URL
    // may not be fetched (the channel then treats it as a failed fetch).
    typedef boost::function<boost::shared_ptr<ZVHttpRequest>(ZVRssFeed* cookie, const std::string& url)> Loader;
    // Hands a record to the facade's queue.
    typedef boost::function<void(ZVCoreMsg*)> Sink;

    // Channel fetches above this are refused (the whole body counts, however
    // it is chunked).
    static const uint32_t kMaxFetchBytes = 500000;

    struct ZelvoRef {
        std::string Guid;
        std::string ZelvoUrl;
        boost::shared_ptr<ZVHttpRequest> fetch;
        bool marked = false;
    };

    ZVRssFeed(const std::string& url, int32_t fifo, const Loader& loader, const Sink& sink, uint32_t interval,
              const boost::filesystem::wpath& channelFolder, bool isNew);
    ZVRssFeed(const ZVStanza& element, const Loader& loader, const Sink& sink,
              const boost::filesystem::wpath& channelFolder);
    ~ZVRssFeed();

    void initialize(const Loader& loader, const Sink& sink, const boost::filesystem::wpath& channelFolder);
    void setSubscribed(bool on);
    // At least 300 seconds.
    void setUpdateInterval(uint32_t seconds);
    void scheduleReadAfter(uint32_t seconds);
    void tick();
    void checkNow();
    // True when the finished request was this channel's.
    bool httpResult(ZVCoreMsg* msg);
    void notifyUnsubscribe();
    void cancelRequests();
    void toXml_append(std::stringstream& out, int level) const;

    const std::wstring& getTitle() const { return m_title; }
    const std::string& getLink() const { return m_link; }
    const std::string& getDescription() const { return m_description; }
    const std::string& getSubscriptionId() const { return m_subscriptionId; }
    const std::string& getGivenUrl() const { return m_givenUrl; }
    const std::list<boost::shared_ptr<ZelvoRef> >& knownLinks() const { return m_zelvos; }
    bool isSubscribed() const { return m_subscribed; }
    bool isNewSubscription() const { return m_newSubscription; }
    bool getAutodownload() const { return m_autodownload; }
    void setAutodownload(bool on) { m_autodownload = on; }
    uint32_t getUpdateInterval() const { return m_updateInterval; }
    int64_t getReadAt() const { return m_readAt; }
    int32_t getFifo() const { return m_fifo; }
    void setFifo(int32_t fifo) { m_fifo = fifo; }
    const std::wstring& getSaveDir() const { return m_saveDir; }
    void setSaveDir(const std::wstring& dir) { m_saveDir = dir; }
    size_t queuedCount() const { return m_queue->size(); }
    bool reading() const { return static_cast<bool>(m_readRequest); }

private:
    void savedFileScan(const ZVStanza& child);
    void handleRssFeedResponse(ZVHttpRequest& request, ZVResult result);
    void update(const ZVStanza& channel);
    void handleAtomFeed(const ZVStanza& root);
    void loadNewZelvoUrls(const ZVRssQueue& links);
    void cleanExpiredZelvos();
    void processZelvoQ();
    void loadZelvoResult(ZelvoRef& ref, ZVResult result);
    ZVResult processZelvoHttpResponse(ZelvoRef& ref, std::string* savedPath);
    void processZelvoHttpError(const ZelvoRef& ref, ZVResult result);
    void giveAllowanceBack();
    std::string titleUtf8() const;

    std::wstring m_title;
    std::string m_link;
    std::string m_description;
    std::string m_subscriptionId;
    std::list<boost::shared_ptr<ZelvoRef> > m_zelvos;
    bool m_autodownload;
    std::string m_givenUrl;
    bool m_subscribed;
    bool m_newSubscription;
    uint32_t m_updateInterval;
    int64_t m_readAt;
    int32_t m_fifo;
    int32_t m_remaining;
    std::wstring m_saveDir;
    boost::shared_ptr<ZVRssQueue> m_queue;
    boost::filesystem::wpath m_channelFolder;
    Loader m_loader;
    Sink m_sink;
    boost::shared_ptr<ZVHttpRequest> m_readRequest;
};

// 32 characters from "0123456789ABCDEF".
std::string ZVRssFeed_generateSubscriptionId();
// Whether a channel may fetch the URL: http or https only, and never a
// loopback, link-local or private address unless allowLoopback, which lets
// loopback through (tests, a local host). *why says what was refused. Only
// what the URL spells is judged (address literals in any numeric form, the
// "localhost" names): nothing is resolved, so the caller never waits on a
// resolver. What a name stands for is judged where it is connected, by
// ZVRssFeed_addressCheck.
bool ZVRssFeed_urlAllowed(const std::string& url, bool allowLoopback, std::string* why);
// The same rule for one address, as a connection is about to reach it.
bool ZVRssFeed_addressAllowed(const ZVNetAddr& address, bool allowLoopback, std::string* why);
// The rule as a request's address check (ZVHttpRequest::setAddressCheck);
// refused, when set, hears why on the network thread.
boost::function<bool(const ZVNetAddr&)> ZVRssFeed_addressCheck(
    bool allowLoopback, const boost::function<void(const std::string& why)>& refused);
