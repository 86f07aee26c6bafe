#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVCi;
class ZVEmailTransaction;
class ZVHttpThread;
class ZVPeerTypeMap;
class ZVProfile;
class ZVTorrentHash;
class ZVTorrentStatusService;

// The client of the central service, owned by the facade and called on the
// main thread: one method per service message. A message whose service has
// no address is refused at once with a ZV_ERR_NOSERVADDR event carrying the
// caller's cookie; every other call becomes a command of the service thread,
// whose outcome comes back later as events.
class ZVServices : private boost::noncopyable {
public:
    // Counts the session ends still on their way, so that shutdown can wait
    // for them a bounded time.
    struct EndLatch {
        std::mutex mutex;
        std::condition_variable cond;
        int pending = 0;
        void done();
    };

    // Starts the service thread over the running facade's queue, addresses
    // and proxy settings (none when the facade is not running).
    explicit ZVServices(ZVCi& ci);
    virtual ~ZVServices();

    // The guest login word of the discovery messages, from the deployment's
    // configuration (never built in, never logged); read by each new
    // service client.
    static void setGuestLogin(const std::string& word);

    void reportUnknownServiceAddress(const std::string& name, void* cookie);

    virtual void login(const std::string& user, const std::string& password, void* cookie);
    virtual void logout(void* cookie);
    // Refused at once when "SessionStart" has no address.
    virtual void relogin(const std::string& nodeId, const std::string& peerId, void* cookie);
    // Asks the bootstrap address for the service addresses.
    virtual void findClientServices(void* cookie);
    virtual void sessionStart(const std::string& nodeId, const std::string& peerId, void* cookie);
    virtual void sessionEnd(const std::string& sessionId, int reasonCode, const std::string& reasonText, int timeOffset,
                            const std::string& ussData, void* cookie);
    // interval in milliseconds.
    virtual void sessionKeepAlive(const std::string& ussData, int interval, void* cookie);
    // A download-in-progress report (kind: ZVDInProgressType); unused is
    // the role.
    virtual void downloadInProgress(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                                    const std::vector<char>& peerId, int unused, int32_t speed, int perMille,
                                    void* cookie, int kind);

    // Transfer messages. One whose service has no address is refused as a
    // message that could not be sent: a ZV_XMPP_TOKENFORTORRENT event with
    // the cookie, the subtype and the error ZV_ERR_NOSERVADDR (and the mail
    // result of a mail it carried); an invalid subtype, which has no
    // service name at all, with ZV_ERR_NOSERVADDR and the cookie. role:
    // non-zero reports as a super-peer client;
    // rate, percent (per mille): negative is not sent.
    virtual void torrentMessage(int32_t subtype, uint32_t torrent,
                                const boost::shared_ptr<ZVTorrentStatusService>& record, const std::string& peerId,
                                int role, int32_t rate, const std::string& status, int32_t percent, void* cookie,
                                const std::string& preferedSPNodeId,
                                const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie,
                                int dInProgressType, const std::string& httpUrl);
    void publish(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record, const std::string& peerId,
                 int role, void* cookie, const std::string& preferedSPNodeId,
                 const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie, const std::string& httpUrl);
    void downloadStarting(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                          const std::string& peerId, int role, void* cookie);
    void downloadComplete(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                          const std::string& peerId, int role, int32_t rate, void* cookie);
    void requestToken(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                      const std::string& peerId, int role, void* cookie);
    void publishComplete(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                         const std::string& peerId, int role, int32_t rate, void* cookie);
    void downloadCancel(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                        const std::string& peerId, int role, int32_t rate, const std::string& status,
                        int32_t percent, void* cookie);
    void publishCancel(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                       const std::string& peerId, int role, int32_t rate, const std::string& status, int32_t percent,
                       void* cookie);
    void forward(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record, const std::string& peerId,
                 int role, void* cookie, const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie);
    void sDownloadStarting(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                           const std::string& peerId, int role, void* cookie);
    // Ordinary BitTorrent downloads. size, numberOfFiles: negative is not
    // sent; counters may be null.
    virtual void bitTorrentMessage(int32_t subtype, uint32_t torrent, const ZVTorrentHash& hash,
                                   const std::string& peerId, int64_t size, int32_t numberOfFiles,
                                   const std::string& torrentInstanceId, int32_t rate, int32_t percent,
                                   const std::string& transferType, const ZVPeerTypeMap* counters, void* cookie,
                                   const std::string& rssUrl, const std::string& trackerURL, uint64_t realBytes);
    void btDownloadStarting(uint32_t torrent, const ZVTorrentHash& hash, const std::string& peerId,
                            const std::string& torrentInstanceId, const std::string& transferType, void* cookie,
                            const std::string& rssUrl, const std::string& trackerURL);
    void btDownloadComplete(uint32_t torrent, const ZVTorrentHash& hash, const std::string& peerId,
                            const std::string& torrentInstanceId, int32_t rate, const ZVPeerTypeMap* counters,
                            void* cookie, const std::string& rssUrl, uint64_t realBytes);
    void btDownloadCancel(uint32_t torrent, const ZVTorrentHash& hash, const std::string& peerId,
                          const std::string& torrentInstanceId, int32_t rate, int32_t percent,
                          const ZVPeerTypeMap* counters, void* cookie, const std::string& rssUrl, uint64_t realBytes);

    // The node profile, package, channel, zone and package-request
    // messages; each is refused with ZV_ERR_NOSERVADDR and the cookie when
    // its service has no address.
    virtual void sendProfile(const boost::shared_ptr<ZVProfile>& profile, void* cookie);
    virtual void packageOpened(const std::string& id, const ZVTorrentHash& hash, const std::string& packageId,
                               const std::string& rssUrl, const std::string& torrentInstanceId, int timeOffset,
                               bool stream, void* cookie);
    virtual void rssSubscribed(const char* subscriptionId, const char* rssUrl, const std::wstring& rssTitle,
                               const char* rssLink, void* cookie);
    virtual void rssUnsubscribed(const char* subscriptionId, const char* rssUrl, const std::wstring& rssTitle,
                                 const char* rssLink, void* cookie);
    virtual void zoneMsg(bool join, int zoneId, const std::string& zoneToken, void* cookie);
    void joinZone(int zoneId, const std::string& zoneToken, void* cookie) { zoneMsg(true, zoneId, zoneToken, cookie); }
    void leaveZone(int zoneId, const std::string& zoneToken, void* cookie) { zoneMsg(false, zoneId, zoneToken, cookie); }
    virtual void requestPackage(const std::string& url, const std::string& altUrl, const std::string& args,
                                void* cookie);

    // Waits until every session end queued so far has been answered, has
    // failed or was dropped, at most timeoutMs; true when none is left.
    bool waitForSessionEnds(uint32_t timeoutMs);

    void setUseOldEmail(bool on) { m_useOldEmail = on; }
    bool useOldEmail() const { return m_useOldEmail; }
    ZVHttpThread* thread() { return m_thread.get(); }

protected:
    // For test doubles: no service thread.
    ZVServices(ZVCi& ci, bool noThread);

    bool needAddress(const char* name, void* cookie);

    ZVCi& m_ci;
    boost::shared_ptr<ZVHttpThread> m_thread;
    std::shared_ptr<EndLatch> m_endLatch;
    bool m_useOldEmail;
};
