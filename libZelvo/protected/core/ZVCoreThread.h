#pragma once

#include "ZVSeedingScheduler.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVDestroyFlags.h"
#include "ZVLiveStreamTorrentArgs.h"
#include "ZVMetaInfoTorrentArgs.h"
#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVServerListener.h"
#include "ZVTorrent.h"
#include "ZVTorrentHash.h"
#include "ZVTransferHost.h"
#include "ZVTransferRegistry.h"
#include "ZVUploadReaderOwner.h"

class ZVAnnounceListener;
class ZVBuf;
class ZVConnQueue;
class ZVConnectivity;
class ZVCoreThread;
class ZVDnsResolver;
class ZVLanFinder;
class ZVNetCore;
class ZVNetCoreListener;
class ZVProxySettings;
class ZVRateLimiter;
class ZVRestHandler;
class ZVRtmpConn;
class ZVServer;
class ZVStorageManager;
class ZVUploadReader;

// The core thread's owner (the engine facade).
class ZVCoreThreadListener {
public:
    virtual ~ZVCoreThreadListener() {}
    virtual void onIdle(bool idle) = 0;
};

// The server's owner listener: passes idle reports on to the core thread's.
class ZVCoreThreadServerListener : public ZVServerListener {
public:
    explicit ZVCoreThreadServerListener(ZVCoreThread* coreThread) : m_coreThread(coreThread) {}
    void onIdle(bool idle) override;

private:
    ZVCoreThread* m_coreThread;
};

// The engine's worker: it owns a network core of its own (the core thread),
// on which every transfer lives with its connections, announces and storage,
// the server, the two upload rate limiters with their upload readers, the
// LAN finder, the start-up mode and the seeding scheduler.
class ZVCoreThread : public ZVUploadReaderOwner, public ZVTransferHost, private boost::noncopyable {
public:
    // Start-up mode lasts at most this long after construction.
    static constexpr unsigned int STARTUP_MS = 25140;
    // At stop, held final announces get at most this long to be answered;
    // the holder is looked at this often meanwhile.
    static constexpr unsigned int FINAL_ANNOUNCE_WAIT_MS = 250;
    static constexpr unsigned int FINAL_ANNOUNCE_POLL_MS = 2;
    // The least time between two passes of the seeding scheduler.
    static constexpr unsigned int OSS_RECALC_SPACING_MS = 100;
    // Milliseconds of the monotonic clock; tests inject one.
    typedef boost::function<uint32_t()> Clock;

    // Settings beyond the ones the engine passes positionally.
    struct Options {
        Options()
            : bindAddress(boost::asio::ip::address_v4::any()), loopbackIsInternet(false),
              finalAnnounceWaitMs(FINAL_ANNOUNCE_WAIT_MS)
        {
        }
        // Where the swarm listener binds (tests: 127.0.0.1).
        boost::asio::ip::address bindAddress;
        Clock clock;
        // The LAN finder leaves loopback out (tests of the user's cap).
        bool loopbackIsInternet;
        // Who the local server's policy files let in (ZVCoreOptions).
        std::vector<std::string> localPolicyDomains;
        // How long held final announces get at stop (tests: long, so that
        // only an answer can end the wait early).
        unsigned int finalAnnounceWaitMs;
    };

    // For tests of the upload side: a core thread borrowing a network core,
    // with no server, no transfers and no timers.
    explicit ZVCoreThread(ZVNetCore& core);
    // Builds the members, starts the core thread and returns after the
    // start-up step ran there. Core net thread.
    ZVCoreThread(uint16_t corePort, uint16_t localPort, const boost::filesystem::wpath& dataDirectory,
                 const std::vector<char>& peerId, ZVStorageManager* storageManager, ZVConnectivity& connectivity,
                 ZVConnQueue* connQueue, const boost::shared_ptr<ZVCoreThreadListener>& listener,
                 const boost::shared_ptr<ZVNetCoreListener>& netCoreListener, bool flag, ZVDnsResolver& resolver,
                 const Options& options = Options());
    // The stop; never on the core thread.
    ~ZVCoreThread();

    ZVNetCore& getNetCore() override { return *m_netCore; }
    // Any thread other than the core thread; blocks until the op ran. On
    // success the transfer is in the registry under the id given back.
    ZVResult createTorrent(ZVTorrent::Listener* listener, const ZVMetaInfoTorrentArgs& args,
                           const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                           unsigned int* id);
    ZVResult createTorrent(ZVTorrent::Listener* listener, const ZVLiveStreamTorrentArgs& args,
                           const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                           unsigned int* id);
    // Any thread other than the core thread; does not wait. The id is the
    // new transfer's at once, and its creation runs on the core thread after
    // every op this thread posted before and before every op it posts after,
    // with its own copy of args. On failure the id is released and failed
    // runs on the core thread.
    typedef boost::function<void(unsigned int, ZVResult)> CreateFailed;
    unsigned int postCreateTorrent(ZVTorrent::Listener* listener, const ZVMetaInfoTorrentArgs& args,
                                   const boost::shared_ptr<ZVAnnounceListener>& announceListener,
                                   const CreateFailed& failed);
    unsigned int postCreateTorrent(ZVTorrent::Listener* listener, const ZVLiveStreamTorrentArgs& args,
                                   const boost::shared_ptr<ZVAnnounceListener>& announceListener,
                                   const CreateFailed& failed);
    void safeDestroyTorrent(ZVTorrent* torrent, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                            ZVBuf* logInfoOut, const ZVDestroyFlags& flags);
    // Core thread.
    void destroyTorrent(ZVTorrent* torrent, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                        ZVBuf* logInfoOut, const ZVDestroyFlags& flags);
    void setMaxUlRate(unsigned int cap);
    void setOssParams(unsigned int maxRun, unsigned int minSeeds, float seedChangeThreshold);
    void registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler);
    // Any thread, without waiting: whether the local server got its port,
    // as the core thread found when it made the server.
    bool isLocalServerUp() const;
    void safeSendHttpResponse(uint64_t requestId, unsigned int status, const std::string& contentType,
                              const std::vector<char>& body);
    void sendHttpResponse(uint64_t requestId, unsigned int status, const std::string& contentType,
                          const std::vector<char>& body);
    void safeSendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash);
    void sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash);
    void startingRtmpConn(ZVRtmpConn& conn);
    void stoppingRtmpConn(ZVRtmpConn& conn);
    // Core thread: wakes the rate limiter of the group whose reader has data.
    void uploadDataReady(bool local) override;
    ZVRateLimiter* getRateLimiter(bool local) const override;
    ZVUploadReader* getUploadReader(bool local) const override;
    const ZVProxySettings* getProxySettings() const override;
    void onIdle(bool idle);

    // Seeding scheduler entry points (core thread).
    void schedOssRecalcAll();
    void ossRecalcAll();
    void ossScoreChanged(ZVTorrent* torrent) override;
    void ossRemovingTorrent(ZVTorrent* torrent);
    // How many recalculations have run (core thread).
    uint64_t ossRecalcCount() const { return m_ossRecalcs; }
    void startedStreaming(ZVTorrent* torrent) override;
    void finishedStreaming(ZVTorrent* torrent) override;
    void publishComplete(ZVTorrent* torrent) override;
    void downloadComplete(ZVTorrent* torrent) override;
    // What a transfer asks of the server, passed on while there is one.
    bool hasStreams(ZVTorrent* torrent) override;
    void notifyStreams(ZVTorrent& torrent, uint32_t piece) override;
    void closeStreams(ZVTorrent* torrent) override;
    void removeStartedTorrent(ZVTorrent* torrent) override;
    ZVCoreThread* hostCoreThread() override { return this; }
    ZVSwarmServer* hostSwarmServer() override;

    // What transfers read on the core thread.
    const ZVLanFinder& getLanFinder() const override { return *m_lanFinder; }
    ZVStorageManager* getStorageManager() const { return m_storageManager; }
    ZVConnectivity* getConnectivity() const { return m_connectivity; }
    ZVDnsResolver* getDnsResolver() const { return m_resolver; }
    const boost::filesystem::wpath& getDataDirectory() const override { return m_dataDirectory; }
    const std::vector<char>& getPeerId() const override { return m_peerId; }
    // Any thread.
    bool inStartup() const override { return m_inStartup.load(); }
    // The delay the start-up timer was last armed with, and the transfers
    // counted during start-up; any thread (tests).
    uint32_t getStartupDelay() const { return m_startupDelay.load(); }
    unsigned int getStartupTransfers() const { return m_startupTorrents.load(); }
    void clearInStartup();
    // Server pointer: set during construction and released by the stop, so
    // stable for every reader in between.
    ZVServer* getServer() const override { return m_server.get(); }
    bool hasServer() const { return m_server.get() != nullptr; }
    // The swarm port the server bound; 0 without a server.
    uint16_t getSwarmPort() const override;
    // The transfers of this thread, with their ids; its header says which
    // thread may do what with it.
    ZVTransferRegistry& getRegistry() { return m_registry; }
    unsigned int getMaxRun() const { return m_maxRun; }
    unsigned int getMinSeeds() const { return m_minSeeds; }
    float getSeedChangeThreshold() const { return m_seedChangeThreshold; }
    bool isStopping() const { return m_stopping; }

    // Kept under their first names for the upload side's tests.
    boost::shared_ptr<ZVNetCore> m_ownNetCore;
    ZVNetCore* m_netCore;
    std::vector<char> m_peerId;
    boost::shared_ptr<ZVUploadReader> m_remoteUploadReader;
    boost::shared_ptr<ZVUploadReader> m_localUploadReader;
    boost::shared_ptr<ZVRateLimiter> m_remoteRateLimiter;
    boost::shared_ptr<ZVRateLimiter> m_localRateLimiter;

private:
    ZVSeedingScheduler::Params ossParams() const;
    uint32_t nowMs() const;
    bool finalAnnouncesHeld();
    void adjustStartupTimer();
    void localInit();
    // What both kinds of createTorrent do around their own creation: run it
    // on the core thread, wait for it, and give back the transfer and its id
    // on success.
    ZVResult createOnCoreThread(const boost::function<void(ZVTorrent**, unsigned int*, ZVResult*)>& create,
                                ZVTorrent** out, unsigned int* id);
    unsigned int postCreation(const boost::function<void(ZVTorrent**, unsigned int*, ZVResult*)>& create,
                              const CreateFailed& failed);
    // Both kinds of transfer are created the same way around their own
    // doCreate; Args picks which.
    template <class Args>
    ZVResult createOf(ZVTorrent::Listener* listener, const Args& args,
                      const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                      unsigned int* id);
    template <class Args>
    unsigned int postCreationOf(ZVTorrent::Listener* listener, const Args& args,
                                const boost::shared_ptr<ZVAnnounceListener>& announceListener,
                                const CreateFailed& failed);
    void doCreate(ZVTorrent::Listener* listener, const ZVMetaInfoTorrentArgs& args,
                  const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                  unsigned int* id, ZVResult* result);
    void doCreate(ZVTorrent::Listener* listener, const ZVLiveStreamTorrentArgs& args,
                  const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                  unsigned int* id, ZVResult* result);
    // Core thread: what both kinds of creation do around their own
    // parameters and constructor (create): refuse without the server, give
    // the transfer this thread's engine parts, register it (under *id when
    // that is a reserved id, else under a fresh one).
    void doCreate(ZVTorrent::Listener* listener,
                  const boost::function<ZVResult(ZVTorrentParams&, ZVTorrent::Listener*, ZVTorrent**)>& create,
                  const ZVTransferArgs& args, ZVTorrent** out, unsigned int* id, ZVResult* result);
    // What the creator asked to run with the creation (args.run).
    void startCreated(ZVTorrent& torrent, const ZVTransferArgs& args);
    // The engine parts every transfer of this thread is created on.
    ZVTorrentParams transferLinks();
    ZVResult registerCreated(ZVTorrent* torrent, unsigned int logLevel, ZVBuf* savedLog, unsigned int* id);
    void stopOp1();
    void stopOp2();
    void stopOp3();

    ZVStorageManager* m_storageManager;
    ZVTransferRegistry m_registry;
    boost::shared_ptr<ZVCoreThreadListener> m_listener;
    uint16_t m_corePort;
    ZVConnectivity* m_connectivity;
    boost::filesystem::wpath m_dataDirectory;
    bool m_stopping;
    // Core thread: set by the stop's first step; a creation that runs later
    // is refused.
    bool m_closing = false;
    uint32_t m_creationTime;
    uint32_t m_firstTorrentTime;
    std::atomic<unsigned int> m_startupTorrents;
    std::atomic<bool> m_inStartup;
    std::atomic<uint32_t> m_startupDelay;
    unsigned int m_maxRun;
    unsigned int m_minSeeds;
    float m_seedChangeThreshold;
    uint64_t m_ossRecalcs = 0;
    // Core thread: a pass is scheduled; when the last one ran (nowMs).
    bool m_ossRecalcPending = false;
    uint32_t m_lastOssRecalcMs = 0;
    ZVDnsResolver* m_resolver;
    uint16_t m_localPort;
    boost::shared_ptr<ZVServer> m_server;
    // Written by the core thread as it makes and drops the server.
    std::atomic<bool> m_localServerUp{false};
    boost::shared_ptr<ZVRestHandler> m_pendingRestHandler;
    boost::scoped_ptr<ZVLanFinder> m_lanFinder;
    Options m_options;
};
