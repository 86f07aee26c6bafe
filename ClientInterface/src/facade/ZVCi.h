#pragma once

// The client-interface facade: the one object through which the application
// drives the engine and the central service, and the one queue through
// which every outcome comes back to the main thread as a ZVCoreMsg record.
//
// Life: ZVCi_initApp once per process, ZVCi_create, configuration calls,
// initialize (running), the pump on the main thread, shutdown, ZVCi_destroy,
// ZVCi_endApp. Every call but addCoreMessage is made on the main thread.
// Every operation checks the tag "zvcI" first; those that need the engine
// also check that the facade runs, and otherwise log "Not a running ZVCi".

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVCore.h"
#include "ZVPeerRates.h"
#include "ZVResult.h"
#include "ZVRuntime.h"
#include "ZVCiSettings.h"
#include "ZVCiTransfers.h"
#include "ZVTorrentHash.h"
#include "ZVTransferSnapshot.h"

class ZVMetaInfo;
class CoreListener;
class ZVAttrList;
class ZVBuf;
class ZVCiHttpRequestListener;
class ZVHttpRequest;
class ZVNetAddr;
class ZVCiCoreEngine;
class ZVCiEngine;
class ZVConnQueue;
class ZVCoreMessage;
class ZVCiHttpRequestTriggers;
class ZVCiBitTorrent;
class ZVCiPausing;
class ZVCiProfiling;
class ZVCiReceiving;
class ZVCiChannels;
class ZVCiEngineEvents;
class ZVCiPump;
class ZVCiSending;
class ZVCiRequests;
class ZVCiSession;
class ZVCiStateStore;
class ZVCiZones;
class ZVProfile;
struct ZVProfileRunner_struct;
class ZVNetCore;
class ZVProxySettings;
class ZVRestHandler;
class ZVRssFeed;
class ZVRssSystem;
class ZVScheduler;
class ZVServiceAddresses;
class ZVServices;
class ZVStanza;
class ZVTSQueue;
class ZVTicker;
class ZVTorrentStatus;
class ZVTorrentStatusService;
class ZVUpgrader;
struct ZVCoreListenerEventParams;
struct ZVCoreMsg;

class ZVCi : private boost::noncopyable {
public:
    typedef std::string (*GuidCallback)();

    ZVCi();
    ~ZVCi();

    // Whether p points at a facade (null is none); never reads through null.
    static bool isZVCi(const ZVCi* p);

    // Life cycle and configuration.
    ZVResult initialize(const boost::filesystem::wpath& dataDir, uint16_t corePort, uint16_t localPort,
                        const std::string& nodeGuid);
    void shutdown();
    // Whether initialize succeeded and shutdown has not run.
    bool isRunning() const;
    // The same, logging "Not a running ZVCi" when not: every call's first check.
    bool checkRunning() const;
    void setProxy(const char* host, uint16_t port, const char* user, const char* password);
    void setBaseAddress(const std::string& url);
    std::string getServiceAddress(const std::string& name);
    void setUseSsl(bool on);
    void setMaxUlRate(uint32_t rate);
    void setGuidCallback(GuidCallback callback);
    std::string generateGuid();
    void setConnectivityPorts(uint16_t low, uint16_t high);
    void useOldEmail(bool on);
    bool allTorrentsPaused();
    bool isLatestBuild();
    ZVConnQueue& connQueue();
    void getNode(std::string* nodeId, uint64_t* nowSeconds);
    void registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler);
    // Whether the engine's local server (streams and the REST API) listens
    // on the port initialize was given.
    bool isLocalServerUp();
    void sendHttpResponse(uint64_t requestId, uint32_t status, const std::string& contentType,
                          const std::vector<char>& body);
    void sendHttpStream(uint64_t requestId, const std::string& infoHash, const std::string& streamKey);
    void proxyHttpStream(uint64_t requestId, const std::string& url);
    void sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash);
    // Settings of the engine that initialize creates (bind address and the
    // like); tests and the headless host bind the loopback interface.
    void setCoreOptions(const ZVCoreOptions& options);
    // How long shutdown gives the service thread for the session end before
    // it stops the threads, at most kMaxShutdownWaitMs (the default; tests
    // pass 0).
    void setShutdownPauseMs(uint32_t ms) { m_settings.shutdownPauseMs = ms; }
    static constexpr uint32_t kMaxShutdownWaitMs = 3000;
    // The ticker's period from the next initialize on (default 1 s).
    void setTickPeriod(const boost::posix_time::time_duration& period) { m_settings.tickPeriod = period; }

    // What initialize chose and configuration holds.
    const ZVCiSettings& settings() const { return m_settings; }
    ZVCore* getCore() { return m_core.get(); }
    ZVServices* getServices() { return m_services.get(); }
    ZVUpgrader& getUpgrader() { return *m_upgrader; }
    ZVServiceAddresses& getServiceAddresses() { return *m_serviceAddresses; }
    // The objects of the facade's areas, for their calls that the layers
    // above and the tests make there (main thread, as the facade's own).
    ZVCiPump& pump() { return *m_pump; }
    ZVCiSession& session() { return *m_session; }
    ZVCiTransfers& transfers() { return *m_transfers; }
    ZVCiStateStore& stateStore() { return *m_state; }
    ZVCiRequests& requests() { return *m_requests; }
    ZVCiProfiling& profiling() { return *m_profiling; }
    ZVCiChannels& channels() { return *m_channels; }
    ZVCiReceiving& receiving() { return *m_receiving; }

    // ---- Channels (main thread): the channel list's calls, and
    // ZVCiChannels' for the rest (channels(): testFeedWorker for a worker
    // thread, setAllowLoopback).
    // Null when a channel has that URL already or the facade is not one.
    ZVRssFeed* rssAddFeed(const std::string& url, int32_t fifo);
    void rssCancelFeed(const std::string& url);
    ZVRssFeed* rssGetFeedInfo(const std::string& url);
    // -1 when no channel has that URL.
    int32_t rssGetFeedFifo(const std::string& url);
    ZVRssSystem* getRssSystemInfo();
    // ZV_RSS_TEST_HAS_ZELVOS, ZV_RSS_TEST_NO_ZELVOS, ZV_RSS_TEST_PARSE_ERROR,
    // ZV_ERR_TIMEOUT or ZV_RSS_TEST_CONNECT_ERROR; blocks for at most the
    // time-out.
    ZVResult rssTestFeed(const std::string& url, uint32_t timeoutMs);
    ZVAttrList& getAttrList() { return *m_attrList; }
    ZVScheduler* getScheduler() { return m_scheduler.get(); }
    const ZVProxySettings* getProxySettings() const { return m_proxySettings.get(); }
    // The event queue, for producers that hold it beyond a call (the service
    // thread's exchanges, HTTP requests).
    const boost::shared_ptr<ZVTSQueue>& getEventQueue() const;

    // Posting: any thread. A record refused (the facade is not running) is
    // destroyed here, so nothing handed in is lost track of.
    void addCoreMessage(ZVCoreMsg* msg);
    void addCoreMessage(ZVCoreMessage* message);

    // The pump: main thread only, never from inside an executable message or
    // a facade handler (which run inside a pump call): such a call fails with
    // ZV_ERR_WOULD_BLOCK instead of waiting for itself for ever.
    ZVResult peekCoreMessage(ZVCoreMsg** out);
    ZVResult getCoreMessageTimeout(ZVCoreMsg** out, uint32_t milliseconds);
    ZVResult getCoreMessage(ZVCoreMsg** out);

    // The facade's first look at a record; true when it consumed (and
    // destroyed) it or moved it to the held events.
    bool doInternalMessage(ZVCoreMsg* msg);
    bool holdForServices(ZVCoreMsg* msg);
    void releaseHeldForSession();
    void handleTick(ZVCoreMsg* msg);

    // The login session: each call as ZVCiSession's of the same kind.
    void login(const std::string& user, const std::string& password, void* cookie);
    void logout(int32_t reasonCode, void* cookie);
    void connectNotification(const std::string& user);
    char* getSubscriptionParam(const std::string& key);
    const std::string& sessionId() const;
    int32_t keepAliveInterval() const;
    const std::string& testAddress(int index) const;
    bool isLoggedIn() const;

    // The transfer table and the engine binding: as ZVCiTransfers' calls of
    // the same kind (getTorrentStatus: find, when running).
    uint32_t nextTorrentNo();
    void addTorrent(const boost::shared_ptr<ZVTorrentStatus>& record);
    boost::shared_ptr<ZVTorrentStatus> getTorrent(uint32_t torrent);
    ZVTorrentStatus* findTorrent(uint32_t torrent);
    ZVTorrentStatus* getTorrentStatus(uint32_t torrent);
    void removeTorrent(ZVTorrentStatus* record);
    ZVTorrentStatus* getTorrentByCoreId(uint32_t coreId);
    void addTorrentByCoreId(ZVTorrentStatus* record);
    void removeTorrentByCoreId(ZVTorrentStatus* record);
    ZVTorrentStatus* torrentByHash(const ZVTorrentHash& hash, const ZVTorrentStatus* skip);
    uint32_t findActiveDuplicateNo(const ZVTorrentStatus* reference);
    void onTorrentHashChanged(ZVTorrentStatus& record, const ZVTorrentHash& oldHash);
    ZVResult createTorrent(ZVTorrentStatus* record, bool asleep, bool requestSeeds, bool startFlag);
    void pauseInCore(ZVTorrentStatus* record, bool report);
    void cancelInCore(ZVTorrentStatus* record);
    void checkPublicZone(ZVTorrentStatus* record);
    uint64_t getUnverifiedBytecount(uint32_t coreId);
    // What the binding drives: the engine's forwarder while running, or
    // what a test put in its place. Null while not running.
    ZVCiEngine* engine() { return m_engineOverride ? m_engineOverride : m_coreEngine.get(); }
    void setEngineForTest(ZVCiEngine* engine) { m_engineOverride = engine; }
    void setServicesForTest(std::unique_ptr<ZVServices> services);

    // Per-transfer accessors by torrent number: the record's own answer or
    // the engine's (getPeerRates: the last tick's figures, once they came).
    ZVResult setTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length);
    ZVResult forceTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length);
    const ZVBuf* getTorrentAttribute(uint32_t torrent, const std::string& name);
    uint32_t getTorrentVersion(uint32_t torrent);
    const ZVBuf* getEitherAttribute(uint32_t torrent, const char* name);
    void getTorrentKey(uint32_t torrent, char** data, int* length);
    ZVResult setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length);
    const ZVBuf* getLocalTorrentAttribute(uint32_t torrent, const std::string& name);
    const ZVTorrentHash* getTorrentHash(uint32_t torrent);
    ZVResult setPublishToken(uint32_t torrent, const std::string& token);
    ZVPeerRates getPeerRates(uint32_t torrent);
    // Whether the engine streams the transfer of that engine id (false for 0).
    bool isBeingStreamed(uint32_t coreId);
    int getTimeRemaining(uint32_t torrent);
    ZVResult getDownloadRate(uint32_t torrent, unsigned int* rate);
    ZVResult getUploadRate(uint32_t torrent, unsigned int* rate);
    ZVResult getPctAvailableOnPeers(uint32_t torrent, unsigned int* perMille);
    // The download's progress, per mille, as the engine last reported it,
    // also when the records of those reports are still queued; -1 when the
    // engine reported none.
    int32_t getReportedDownloadPerMille(uint32_t torrent);
    ZVResult requestSeeds(uint32_t torrent);
    int getNumSeeds(uint32_t torrent);
    ZVResult getNumberDownloads(uint32_t torrent, unsigned int* count);
    void countTorrents(unsigned int* all, unsigned int* notSuspended, unsigned int* completed,
                       unsigned int* completedNotSuspended);
    ZVResult setLocalAttribute(const std::string& name, const char* data, int length);

    // Zones: each call as ZVCiZones' of the same kind (zoneKeys: keys,
    // inZone: has, joinZone and leaveZone: request); 0, false or
    // ZV_ERR_ZVCI_STOPPED when not running.
    std::map<int32_t, std::string>& zoneKeys();
    uint32_t getZoneCount();
    bool inZone(const std::string& zoneId);
    ZVResult joinZone(const std::string& zoneToken, const std::string& zoneId, void* cookie);
    ZVResult leaveZone(const std::string& zoneToken, const std::string& zoneId, void* cookie);
    // The engine's peer id as every service message carries it: 40
    // upper-case hexadecimal digits, two per byte. Empty (logged) when not
    // running.
    std::string getPid();

    // Sending packages: as ZVCiSending's calls of the same kind
    // (createZelvoFile: compose, addToZelvoFile: addFile, uploadZelvoFile:
    // upload, ...AndEmail: uploadAndEmail, forwardAndEmailTorrent:
    // forwardAndEmail).
    ZVResult createZelvoFile(const std::wstring& comment, const boost::filesystem::wpath& userFile,
                             const std::wstring& packageName, uint32_t* outTorrent, const std::string& transferType);
    ZVResult addToZelvoFile(const boost::filesystem::wpath& source, const boost::filesystem::wpath& relName,
                            uint32_t torrent);
    ZVResult uploadZelvoFile(uint32_t torrent, void* emailCookie);
    ZVResult uploadZelvoFileAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                     const std::wstring& subject, const std::wstring& body,
                                     const boost::filesystem::wpath& packageFile,
                                     const boost::filesystem::wpath& packageName, bool copyToSender, bool unused,
                                     const std::map<std::string, boost::shared_ptr<ZVBuf> >& extraFields,
                                     void* emailCookie);
    ZVResult forwardAndEmailTorrent(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                    const std::wstring& subject, const std::wstring& body, bool copyToSender,
                                    const std::map<std::string, boost::shared_ptr<ZVBuf> >& extraFields,
                                    void* emailCookie, const std::string& unused);

    // Ordinary BitTorrent metainfo files (ZVCiBitTorrent's): created in the
    // engine at once, reported with the BitTorrent messages. outTorrent may
    // be null; a duplicate gives ZV_ERR_DUPLICATE_TORRENT and the listed
    // transfer's number.
    ZVResult startBittorrentDownload(const boost::filesystem::wpath& metainfoFile,
                                     const boost::filesystem::wpath& dstDir, uint32_t* outTorrent, bool suspended,
                                     const std::string& transferType,
                                     const boost::shared_ptr<ZVMetaInfo>& opened = boost::shared_ptr<ZVMetaInfo>());
    // The resume of a BitTorrent record (a resume, the mass resume).
    void doResumeBittorrent(ZVTorrentStatus* record);

    // The facade's own HTTP requests: as ZVCiRequests' calls of the same
    // kind (httpRequest_getUrl: get, blockingHttpRequest_getUrl:
    // blockingGet). The facade owns a GET's listener from the call on.
    typedef boost::function<bool(const ZVNetAddr&)> AddressCheck;
    ZVResult httpRequest_getUrl(const std::string& url, uint32_t timeoutMs, ZVCiHttpRequestListener* listener,
                                int priority, uint32_t maxBody = 0, const AddressCheck& addressCheck = AddressCheck());
    ZVResult blockingHttpRequest_getUrl(const std::string& url, ZVBuf* out, uint32_t timeoutMs,
                                        const AddressCheck& addressCheck = AddressCheck());
    ZVResult postBugReport(const std::wstring& summary, const std::wstring& description, const char* email,
                           uint32_t category, bool attachLogs, const char* source,
                           const boost::filesystem::wpath& file, bool crashReport, void* cookie);

    // ---- The state file: each call as ZVCiStateStore's of the same kind.
    ZVResult saveState();
    ZVResult readSaveFile();
    ZVResult loadEarlyParameters();
    ZVResult loadState();
    unsigned int saveFileMinor() const;
    double crashReportRate() const;

    // ---- Pause, resume, cancel and purge (ZVCiPausing's).
    void pauseAllTorrents(bool pause);
    // rate and percent below 0 and an empty status are not sent.
    ZVResult cancelTransfer(uint32_t torrent, bool deleteFiles, int32_t rate, const std::string& status,
                            int32_t percent);
    ZVResult setP2P(uint32_t torrent, bool allowed);
    ZVResult setTorrentDirectory(uint32_t torrent, const boost::filesystem::wpath& folder);
    void tryMassResume();

    // ---- Receiving packages (main thread; ZVCiReceiving's).
    // A download from a package file; a plain BitTorrent file goes its own
    // way. The number of the new record (or, for a duplicate, of the one
    // that has the content) goes to *torrent. The state is saved after.
    ZVResult startDownload(const boost::filesystem::wpath& packageFile, const boost::filesystem::wpath& dstDir,
                           uint32_t* torrent, bool startSuspended, const std::string& transferType,
                           bool p2pAllowed);
    // As startDownload for packages, without the save; isPrivate keeps the
    // record's events in the facade (the upgrader's download). opened, when
    // given, is packageFile as startDownload read it.
    ZVResult startDownloadInternal(const boost::filesystem::wpath& packageFile,
                                   const boost::filesystem::wpath& dstDir, uint32_t* torrent, bool startSuspended,
                                   bool isPrivate, const std::string& transferType, bool p2pAllowed,
                                   const boost::shared_ptr<ZVMetaInfo>& opened = boost::shared_ptr<ZVMetaInfo>());
    // SDStart for a streamed transfer that the application starts.
    void sDStart(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record, void* cookie);
    // Tells the service that the user opened the package; the answer comes
    // as ZV_MSG_OPENTRANSFERRESULT with the cookie. ZV_ERR_UNRECOGNIZED_TORRENT
    // for an unknown number.
    ZVResult openTransfer(uint32_t torrent, void* cookie);
    // The PackageOpened report of a record, opened by the user or (stream)
    // played through the local server.
    void SendPackageOpened(ZVTorrentStatus* record, bool stream, void* cookie);
    // ZV_OK (none needed), ZV_ERR_PASSWORD (one is), another failure.
    ZVResult isPassword(uint32_t torrent);
    ZVResult setPassword(uint32_t torrent, const char* password);

    // ---- Pause and resume of one transfer (ZVCiPausing's).
    ZVResult suspendTransfer(uint32_t torrent, bool reportPause);
    ZVResult resumeTransfer(uint32_t torrent, bool reportResume);
    void doResume(ZVTorrentStatus* record, bool reportResume);

    // The node profile and the connectivity test: as ZVCiProfiling's calls
    // of the same kind.
    typedef std::function<void(ZVProfile*)> ProfileCallback;
    void setProfileCallback(const ProfileCallback& callback);
    const ProfileCallback& profileCallback() const;
    const boost::posix_time::ptime& lastProfileTime() const;
    const std::wstring& machineId() const;
    uint32_t subscribedChannelCount() const;
    int32_t getPopupAdPercent();
    bool nodeVerified() const { return m_settings.nodeVerified; }

    // Announces a finished upgrade again.
    void checkUpgradeAvailable();

private:
    friend class ZVCiPump;
    friend class ZVCiStateStore;
    friend class ZVCiSession;
    friend class ZVCiProfiling;
    friend class ZVCiRequests;
    friend class ZVCiSending;
    friend class ZVCiReceiving;
    friend class ZVCiPausing;
    friend class ZVCiBitTorrent;
    friend class ZVCiEngineEvents;

    // What the first look did with a record.
    enum Look { PassedOn, Consumed, Held };
    // The first look without the destruction of a consumed record, so that a
    // caller can take it off the queue's head first.
    Look firstLook(ZVCoreMsg* msg);

    bool checkTag(const char* what) const;
    void tearDown();
    void observe(const char* handler, const ZVCoreMsg* msg);

    // Handlers of the first look, one per kind the facade reacts to; most
    // go to the object of their area, as do the session's, the profile's
    // and the requests' steps below.
    void handleMsgDownloadPercent(ZVCoreMsg* msg);
    void handleXmppTokenForTorrent(ZVCoreMsg* msg);
    void handleZoneManager(ZVCoreMsg* msg);
    bool handleMsgPackagingPercent(ZVCoreMsg* msg);
    void handleMsgUploadPercent(ZVCoreMsg* msg);
    void handleCoreListener(ZVCoreMsg* msg);
    void handleRelogin(ZVCoreMsg* msg);
    void sendStartSession(void* cookie);
    void handleFindClientServices(ZVCoreMsg* msg);
    void handleSessionStart(ZVCoreMsg* msg);
    void sendCrashEndSession();
    void handleSetKeepAlive(ZVCoreMsg* msg);
    void scheduleProfile(int seconds);
    void handleXmppSendProfileResult(ZVCoreMsg* msg);
    void handleBandwidthTested(ZVCoreMsg* msg);
    ZVResult cancelTransferInternal(uint32_t torrent, bool deleteFiles, bool deleteFastResume, int32_t rate,
                                    const std::string& status, int32_t percent);
    void handleHttpResult(ZVCoreMsg* msg);
    void handleRssUpdate(ZVCoreMsg* msg);
    void handleRssUnsubscribed(ZVCoreMsg* msg);
    void keepAliveTick();
    void sendProfileInfo();
    void runConnectivityTest();
    void killOutstandingRequests();

    // Per-tick work.
    void dInProgressTick();
    void purgeTorrentsTick();

    // The state file, the session and the transfers at shutdown.
    void doKillAll();
    std::string encodeUssData();

    char m_tag[4];

    // Owned components: the event queue and its pump, the transfer table.
    std::unique_ptr<ZVCiPump> m_pump;
    std::unique_ptr<ZVCiTransfers> m_transfers;
    std::unique_ptr<ZVCiStateStore> m_state;
    std::unique_ptr<ZVCiZones> m_zones;
    std::unique_ptr<ZVCiSession> m_session;
    std::unique_ptr<ZVCiProfiling> m_profiling;
    std::unique_ptr<ZVCiRequests> m_requests;
    std::unique_ptr<ZVCiChannels> m_channels;
    std::unique_ptr<ZVCiEngineEvents> m_events;
    std::unique_ptr<ZVCiSending> m_sending;
    std::unique_ptr<ZVCiReceiving> m_receiving;
    std::unique_ptr<ZVCiPausing> m_pausing;
    std::unique_ptr<ZVCiBitTorrent> m_bitTorrent;
    std::unique_ptr<ZVCore> m_core;
    // The engine's listener, which m_core owns: null without m_core.
    CoreListener* m_coreListener = nullptr;
    std::unique_ptr<ZVNetCore> m_httpCore;
    std::unique_ptr<ZVScheduler> m_scheduler;
    std::unique_ptr<ZVServices> m_services;
    std::unique_ptr<ZVTicker> m_ticker;
    std::unique_ptr<ZVUpgrader> m_upgrader;
    std::unique_ptr<ZVRssSystem> m_rssSystem;
    std::unique_ptr<ZVServiceAddresses> m_serviceAddresses;
    std::unique_ptr<ZVAttrList> m_attrList;
    std::unique_ptr<ZVProxySettings> m_proxySettings;
    std::unique_ptr<ZVCiEngine> m_coreEngine;
    ZVCiEngine* m_engineOverride;

    // Paths, identity and configuration.
    ZVCiSettings m_settings;
    bool m_allTorrentsPaused;

    // ---- Pause, resume, cancel and purge (ZVCiPausing's).
    void doPauseAll();
    void massResumeScan(ZVTorrentStatus* record, bool hold);
};

// Process-wide start and end, once each.
ZVResult ZVCi_initApp(const boost::filesystem::wpath& dataDir, const boost::filesystem::wpath& certPath);
void ZVCi_endApp();
ZVCi* ZVCi_create();
void ZVCi_destroy(ZVCi* ci);
// Tag-checked reads for callers that may hold a null handle.
bool ZVCi_allTorrentsPaused(ZVCi* ci);
bool ZVCi_isLatestBuild(ZVCi* ci);

// The built-in discovery URL: the bootstrap host and
// "/soapservices/services/FindServices".
std::string ZVCi_getDefaultBaseAddress();
// The service namespace URI (a setting ending in "/services/0.8.0").
std::string ZVCi_getServiceNamespace();

// State-file times: "%Y%m%dT%H:%M:%S" in UTC.
std::string ZVCi_timeAsString(const boost::posix_time::ptime& t);
std::string ZVCi_timeStringNow();
// not_a_date_time for text that is not such a time.
boost::posix_time::ptime ZVCi_parseTime(const std::string& text);

// The GUID maker used when none is set: 32 upper-case hex digits.
std::string defaultGuidCallback();
