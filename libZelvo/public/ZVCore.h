#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/array.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBuf.h"
#include "ZVDestroyFlags.h"
#include "ZVDestroyedTransfer.h"
#include "ZVLiveStreamTorrentArgs.h"
#include "ZVMetaInfoTorrentArgs.h"
#include "ZVNatType.h"
#include "ZVPeerRates.h"
#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVStuntType.h"
#include "ZVTorrentHash.h"
#include "ZVTransferFigures.h"

class ZVAnnounceListener;
class ZVConnQueue;
class ZVConnectivity;
class ZVConnectivityTestRunner;
class ZVConnectivityTestRunnerListener;
class ZVCoreListener;
class ZVCoreThread;
class ZVDnsResolver;
class ZVNetAddr;
class ZVNetCore;
class ZVNetCoreListener;
class ZVProfileTestResults;
class ZVProxySettings;
class ZVRestHandler;
class ZVStorageManager;
class ZVTorrent;
class ZVTransferRegistry;

// Results of the profile tests, for the service client's profile runner.
class ZVCoreProfileTestListener {
public:
    virtual ~ZVCoreProfileTestListener() {}
    virtual void onDone(uint32_t downloadRate, uint32_t uploadRate, int firewalled, const ZVNetAddr& localAddress,
                        const ZVNetAddr& externalAddress, uint16_t externalPort, ZVStuntType stuntType,
                        ZVNatType natType, bool preservePort, bool hairpin, uint16_t mappedPort,
                        uint32_t mappedAddress, const ZVProfileTestResults& results, const char* proxyAgent) = 0;
};

// Settings of an engine beyond create's arguments; the defaults are what a
// user's engine runs with.
struct ZVCoreOptions {
    ZVCoreOptions();
    // Where the swarm listener binds; tests and harnesses use "127.0.0.1".
    std::string bindAddress;
    // Loopback peers count as internet peers (under the user's upload cap),
    // for tests of the cap on 127.0.0.1.
    bool loopbackIsInternet;
    // The core thread's monotonic milliseconds (start-up mode); empty: the
    // interval clock.
    boost::function<uint32_t()> clock;
    // The web sites (as the service names them) whose pages the local
    // server's plug-in policy files let read it; empty: no site may.
    std::vector<std::string> localPolicyDomains;
    // At stop, how long final announces still unanswered are waited for.
    unsigned int finalAnnounceWaitMs;
};

// The engine: the one object through which the client drives transfers,
// each known to it only by a numeric id (from 1, never reused).
//
// Transfers are created, addressed and destroyed from one client thread;
// createTorrent, createLiveStreamTorrent, destroyTorrent(AndDelete) and the
// deletion of the engine block that thread until the engine has done the
// work, so they are never called from an engine thread or while holding a
// lock that a listener call could need. postCreateTorrent,
// postCreateLiveStreamTorrent and postDestroyTorrent do not wait.
class ZVCore : private boost::noncopyable {
public:
    // Once per process, before create: 1 on success, -1 on failure (also on
    // a second call).
    static int initApp(const boost::filesystem::wpath& logDirectory, const boost::filesystem::path& certDirectory);
    // Once per process, after the engine is deleted.
    static void endApp();
    // The engine, or null when it could not be built. The listener is the
    // engine's from here on, also when creation fails.
    static ZVCore* create(ZVCoreListener* listener, const ZVProxySettings* proxy,
                          const boost::filesystem::wpath& dataDirectory, uint16_t corePort, uint16_t localPort,
                          bool flag, const std::vector<char>& peerId);
    static ZVCore* create(ZVCoreListener* listener, const ZVProxySettings* proxy,
                          const boost::filesystem::wpath& dataDirectory, uint16_t corePort, uint16_t localPort,
                          bool flag, const std::vector<char>& peerId, const ZVCoreOptions& options);
    // Stops and tears down everything; client thread only.
    ~ZVCore();

    // A transfer from its arguments, named (see ZVTransferArgs); on ZV_OK
    // *id is its new id. With args.run.start set it is also started, its
    // settings applied first, in the same trip to the core thread.
    ZVResult createTorrent(const ZVMetaInfoTorrentArgs& args, unsigned int* id);
    ZVResult createLiveStreamTorrent(const ZVLiveStreamTorrentArgs& args, unsigned int* id);
    // The same without waiting: on ZV_OK *id names the transfer at once and
    // its creation follows on the core thread. The per-transfer calls made
    // for the id meanwhile follow it there in their order (getters answer
    // their default until it is made); a creation that fails there reaches
    // the listener's onCreateFailed, and the id then names nothing.
    ZVResult postCreateTorrent(const ZVMetaInfoTorrentArgs& args, unsigned int* id);
    ZVResult postCreateLiveStreamTorrent(const ZVLiveStreamTorrentArgs& args, unsigned int* id);

    // Per-transfer operations; an unknown id gets the documented default.
    void startTorrent(unsigned int id, bool resumeCheck, bool startAsleep);
    void sleepTorrent(unsigned int id);
    void wakeTorrent(unsigned int id);
    void destroyTorrentAndDelete(unsigned int id, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                                 ZVBuf* logInfoOut, const ZVDestroyFlags& flags);
    void destroyTorrent(unsigned int id, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                        ZVBuf* logInfoOut);
    // The destroy without waiting. The id names nothing for the caller from
    // here on; the core thread destroys the transfer after what was posted
    // for it before (a creation still on its way included), and before what
    // is posted after (a creation of the same package made right after
    // works). answer gets what the transfer ended with, on the core thread;
    // an id that names nothing is answered at once, known false. A stop
    // drops the destroys still queued unanswered: waitForPosted first.
    typedef boost::function<void(const ZVDestroyedTransfer&)> DestroyAnswer;
    void postDestroyTorrent(unsigned int id, const ZVDestroyFlags& flags, const DestroyAnswer& answer);
    // Waits until what the client posted to the core thread before has run
    // (its answers given); for the client's own stop.
    void waitForPosted();
    void requestSeeds(unsigned int id);
    void setMaxHttpConns(unsigned int id, unsigned int count);
    void setNoP2P(unsigned int id, bool on);
    void setSpToken(unsigned int id, const std::string& token);
    void setTrackerToken(unsigned int id, const std::string& token, const std::string& tracker, uint16_t port);
    void setLiveStreamData(unsigned int id, unsigned int pieceRateMs, unsigned int blockDivisor,
                           unsigned int serviceDelayMs, long long liveStartTime, unsigned int pieceExpirationMs);
    void setTargetRates(unsigned int id, unsigned int streamedRate, unsigned int idleRate);
    void setSequentialDownload(unsigned int id, bool on);
    void setLastPlayTime(unsigned int id, long long time);
    void setSourceUrl(unsigned int id, const std::string& url);
    unsigned int getNumDownloads(unsigned int id);
    unsigned int getNumSeeds(unsigned int id);
    bool getBeingStreamed(unsigned int id);
    unsigned int getUploadRate(unsigned int id);
    unsigned int getBitRate(unsigned int id);
    unsigned int getTimeRemaining(unsigned int id);
    unsigned int getPctAvailableOnPeers(unsigned int id);
    uint64_t getUnverifiedBytecount(unsigned int id);
    ZVPeerTypeMap getRawStats(unsigned int id);
    // Asks the core thread, which owns the connection table, and waits.
    ZVPeerRates getPeerRates(unsigned int id);
    // The figures of the transfers of ids that still exist, read on the
    // core thread and handed to answer there; the caller does not wait.
    void readTransferFigures(const std::vector<unsigned int>& ids,
                             const boost::function<void(const ZVTransferFiguresList&)>& answer);
    bool getTorrentKey(unsigned int id, boost::array<char, 32>* key);
    void getTorrentLogInfo(unsigned int id, ZVBuf* buffer);
    // The transfer's peer log, read on the core thread and handed to answer
    // there (null for an unknown id, or one gone before the read); the
    // caller does not wait. An engine stopping meanwhile answers nothing.
    void readTorrentLogInfo(unsigned int id, const boost::function<void(const ZVBuf*)>& answer);

    // Engine settings and local replies.
    void setMaxUlRate(unsigned int bytesPerSecond);
    void setUploadThrottle(unsigned int on);
    void setOssParams(unsigned int maxRun, unsigned int minSeeds, float seedChangeThreshold);
    void sendHttpResponse(uint64_t requestId, unsigned int status, const std::string& contentType,
                          const std::vector<char>& body);
    void sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash);
    void sendHttpStream(uint64_t requestId, const std::string& infoHash, const std::string& streamKey);
    void proxyHttpStream(uint64_t requestId, const std::string& url);
    void registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler);
    // Whether the local HTTP and RTMP server listens on its port; false
    // while the engine does not run.
    bool isLocalServerUp();
    void runConnectivityTest(const char* lowUrl, const char* highUrl,
                             const boost::shared_ptr<ZVConnectivityTestRunnerListener>& listener);
    void runProfileTests(unsigned int value, const boost::shared_ptr<ZVCoreProfileTestListener>& listener);
    void setProfileUrls(const std::string& downloadUrl, const std::string& uploadUrl, const std::string& firewallUrl,
                        const std::string& ipUrl, const std::string& stuntServers, const std::string& stunServers);
    void gotInternalAddress(const ZVNetAddr* address);
    // 1 when the ".dat" record is gone or never was, or will be once the
    // posted destroy of the hash's transfer has run; -1 for the hash of an
    // existing transfer or a failed removal. The ".lyt" layout file stays.
    int deleteFastResumeFile(const boost::filesystem::wpath& directory, const ZVTorrentHash& hash);

    const std::vector<char>& getPeerId() const { return m_peerId; }
    const boost::filesystem::wpath& getDataDirectory() const { return m_dataDirectory; }
    // The TCP port the swarm listener bound (0 without one).
    uint16_t getSwarmPort() const;
    ZVCoreListener* getListener() const { return m_listener.get(); }
    // Null once stopping began: the transfers' listeners ask for it from the
    // core thread while `stop` releases that thread on the engine's own.
    ZVCoreThread* getCoreThread() const { return m_liveCoreThread.load(std::memory_order_acquire); }
    ZVNetCore* getNetCore() const { return m_netCore.get(); }

    // Lookups in the core thread's transfer registry for the adapters; any
    // thread, each holds the registry's mutex for the search only.
    // With pending given, it tells whether the id's creation is still on its
    // way to the core thread.
    ZVTorrent* lookupTorrent(unsigned int id, bool* pending = nullptr);
    // Core thread: the same, also for a transfer whose destroy is on its
    // way (what was posted before the destroy still reaches it).
    ZVTorrent* lookupOnCoreThread(unsigned int id);
    unsigned int lookupTorrentId(ZVTorrent* torrent);
    // Core thread: the last external address reported upward.
    unsigned int getLastExternalAddress() const { return m_lastExternalAddress; }
    void setLastExternalAddress(unsigned int address) { m_lastExternalAddress = address; }

private:
    // Creates a transfer of either kind on the core thread and gives it the next id.
    template <class Args>
    ZVResult addTorrent(const Args& args, unsigned int* id);
    template <class Args>
    ZVResult postTorrent(const Args& args, unsigned int* id);
    ZVCore(ZVCoreListener* listener, const ZVProxySettings* proxy, const boost::filesystem::wpath& dataDirectory,
           uint16_t corePort, uint16_t localPort, bool flag, const std::vector<char>& peerId,
           const ZVCoreOptions& options);
    void createOp(const ZVProxySettings* proxy, bool flag, const boost::filesystem::wpath& dataDirectory,
                  uint16_t corePort, uint16_t localPort, const boost::shared_ptr<ZVNetCoreListener>& netCoreListener,
                  int* result);
    void stop();
    void dropTestRunner();
    void startConnectivityTest(const std::string& lowUrl, const std::string& highUrl,
                               const boost::shared_ptr<ZVConnectivityTestRunnerListener>& listener);
    void fail();

    std::vector<char> m_peerId;
    boost::shared_ptr<ZVCoreListener> m_listener;
    boost::filesystem::wpath m_dataDirectory;
    boost::shared_ptr<ZVNetCore> m_netCore;
    boost::shared_ptr<ZVStorageManager> m_storageManager;
    boost::shared_ptr<ZVConnectivity> m_connectivity;
    boost::shared_ptr<ZVAnnounceListener> m_announceServices;
    boost::shared_ptr<ZVConnectivityTestRunner> m_testRunner;
    boost::shared_ptr<ZVCoreThread> m_coreThread;
    std::atomic<ZVCoreThread*> m_liveCoreThread{nullptr};
    uint16_t m_corePort;
    unsigned int m_lastExternalAddress;
    // The core thread's, set once it is built: ids and info hashes of the
    // transfers are looked up there.
    ZVTransferRegistry* m_registry;
    boost::shared_ptr<ZVDnsResolver> m_resolver;
    boost::shared_ptr<ZVConnQueue> m_connQueue;
    ZVCoreOptions m_options;
};
