#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVAnnounceListener.h"
#include "ZVDestroyFlags.h"
#include "ZVPeerRates.h"
#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVStorage.h"
#include "ZVStreamTransfer.h"
#include "ZVSwarmTransfer.h"
#include "ZVTorrentFigures.h"
#include "ZVTorrentHash.h"
#include "ZVTorrentLive.h"
#include "ZVTorrentLiveTiming.h"
#include "ZVTorrentParams.h"
#include "ZVTorrentRunControl.h"
#include "ZVTorrentStatusCode.h"
#include "ZVTorrentTracker.h"
#include "ZVTorrentViewers.h"
#include "ZVTransferHost.h"
#include "ZVTransferStorage.h"

class ZVAnnounceSequencer;
class ZVByteRange;
class ZVConnMan;
class ZVConnectivity;
class ZVCoreThread;
class ZVDnsResolver;
class ZVDownloadListener;
class ZVDownloader;
class ZVFileLayout;
class ZVMetaInfo;
class ZVNetCore;
class ZVPeerConn;
class ZVProxySettings;
class ZVRateLimiter;
class ZVRtmpConn;
class ZVServer;
class ZVStorageManager;
class ZVStreamEncrypter;
class ZVSwarmConn;
class ZVTimeSeries;
class ZVTorrentLogger;
class ZVTransferViewer;
class ZVTrackerResponse;
class ZVAnnounceSource;
class ZVUploadListener;
class ZVUploadReader;

// One transfer: a package described by its package file, or a live stream
// described by its info hash and timing. Created, started and destroyed by
// the core thread and used only there, except the operations named safe...,
// the posting setters and the getters documented as cross-thread.
class ZVTorrent : public ZVSwarmTransfer, public ZVStreamTransfer, private boost::noncopyable {
public:
    // Run state handed over by the seeding scheduler.
    enum ZVTorrentSeedState : uint32_t {
        SEED_STATE_UNSET = 0,
        SEED_STATE_STORED = 1,
        SEED_STATE_RUN = 2,
        SEED_STATE_CHOKED = 3,
        SEED_STATE_STOPPED = 4
    };

    // How a transfer reports upward; owned by the transfer. Core thread.
    class Listener {
    public:
        virtual ~Listener() {}
        virtual void onStart(ZVTorrent& torrent, uint64_t bytesDone) = 0;
        virtual void onTrackerConnectFailure(ZVTorrent& torrent) = 0;
        virtual void onTrackerError(ZVTorrent& torrent, const char* text, int code) = 0;
        virtual void onBytesArrived(ZVTorrent& torrent, uint64_t amountHave, const ZVPeerTypeMap* bytesByKind,
                                    int totalPeers) = 0;
        virtual void onPeerProgress(ZVTorrent& torrent, unsigned int perMille) = 0;
        virtual void onStatusUpdate(ZVTorrent& torrent, ZVTorrentStatusCode code) = 0;
        virtual void onIpDiscovered(unsigned int address) = 0;
        virtual void onProxyHttpError(unsigned int status, ZVResult result) = 0;
        virtual void onAnnounce() = 0;
        virtual void onStreamedPackageOpen(ZVTorrent& torrent) = 0;
        virtual void onSpTokenRetry(ZVTorrent& torrent) = 0;
        virtual void onStartRtmpConn(ZVRtmpConn& conn) = 0;
        virtual void onStopRtmpConn(ZVRtmpConn& conn) = 0;
    };

    // The announce sequencer's listener: stops the sequencer on the tracker
    // errors that end announcing, and passes everything on to the engine.
    class ZVTorrentAnnounceListener : public ZVAnnounceListener {
    public:
        void onTrackerError(ZVTorrent* torrent, const char* text, int code) override;
        void onTrackerConnectFailure(ZVTorrent* torrent) override;
        void onIpDiscovered(ZVTorrent* torrent, unsigned int address) override;
        void onProxyHttpError(ZVTorrent* torrent, unsigned int status, ZVResult result) override;
    };

    typedef boost::function<void(ZVResult, const ZVByteRange&)> HeaderCallback;

    // Core thread. Both return ZV_OK with the new transfer in *out, or the
    // construction's code with *out untouched. The listener passes to the
    // transfer, also on failure. A package transfer takes the package files
    // and the default live timing; a live stream takes the hash and timing
    // and no package files.
    static ZVResult createMetaInfo(const ZVTorrentParams& params, Listener* listener, ZVTorrent** out);
    static ZVResult createLiveStream(const ZVTorrentParams& params, Listener* listener, ZVTorrent** out);

    // Throws ZVResultException; what was built so far is released. `live`
    // names the transfer by params.hash when there is no package file.
    ZVTorrent(const ZVTorrentParams& params, bool live, Listener* listener);
    ~ZVTorrent();

    // Life cycle (core thread unless named safe...).
    ZVResult start(bool resumeCheck, bool startAsleep);
    static void voidStart(ZVTorrent* torrent, bool resumeCheck, bool startAsleep);
    void safeStart(bool resumeCheck, bool startAsleep);
    void wake();
    void sleep();
    void stop();
    void safeStop();
    static void destroyAndDelete(ZVTorrent* torrent, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                                 ZVBuf* logInfoOut, const ZVDestroyFlags& flags);
    static void safeDestroyAndDelete(ZVTorrent* torrent, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                                     ZVBuf* logInfoOut, const ZVDestroyFlags& flags);

    // Queries (core thread unless said otherwise).
    const std::vector<char>& getPid() const override;
    const ZVTorrentHash& getInfoHash() const override { return m_infoHash; }
    // Null for a live stream.
    ZVMetaInfo* getMetaInfo() const override { return m_metaInfo.get(); }
    const std::string& getHashHex() const override { return m_hashHex; }
    std::wstring getName() const;
    unsigned long long getPieceOffset(unsigned int index) const override;
    unsigned int getPieceLen(unsigned int index) const override;
    unsigned long long getTotalSize() const override;
    unsigned long long getFirstFileLength() const;
    // The package's 32-byte content key; false for a live stream. Any thread:
    // the metainfo does not change after construction.
    bool getKey(std::vector<char>* out) const;
    ZVResult checkKey(ZVStreamEncrypter* encrypter) const override;
    std::vector<char> getEncStart() const override;
    unsigned int getNumPieces() const override;
    ZVBitField getHave() const override;
    // The piece store; null before initialization.
    ZVStorage* getStorage() const override { return m_data.storage(); }
    ZVPieceView* getPieceView() const override;
    ZVDiskWork* getDiskWork() const override;
    ZVStorageManager* getStorageManager() const override { return m_data.manager(); }
    // Any thread (the storage counts under its own locks): 0 while the
    // storage is not open.
    uint64_t getAmountLeft() const override;
    // Any thread: all bits set while there is no storage.
    uint64_t getUnverifiedBytecount() const { return m_figures.unverifiedBytecount(); }
    uint64_t getDownloaded() const { return m_figures.downloaded(); }
    // Any thread: -2 while not initialized.
    unsigned int getUploadRate() const;
    void updateUpRate(unsigned long bytes) override;
    uint64_t getBytesSent() const { return m_figures.bytesSent(); }
    unsigned int getBitRate() const { return m_figures.bitRate(); }
    unsigned int getTimeRemaining() const { return m_figures.timeRemaining(); }
    unsigned int getPctAvailableOnPeers() const { return m_figures.pctAvailableOnPeers(); }
    ZVPeerTypeMap getRawStats() const;
    ZVPeerRates getPeerRates() const;
    // Any thread: asks the core thread and waits (never call it there
    // while holding a lock a core-thread handler could need).
    ZVPeerRates safeGetPeerRates() { return m_figures.peerRates(); }
    ZVPeerTypeMap getValidStats() const { return m_validStats; }
    void getValidStatsRef(ZVPeerTypeMap& out) { m_figures.validStats(out); }
    const ZVProxySettings* getProxySettings() const override;
    bool isFirewalled() const;
    // -1 not known yet, 0 reachable, 1 not reachable.
    int getFirewalled() const;
    // Null in engines built without one (some tests).
    ZVConnectivity* getConnectivity() const { return m_connectivity; }
    // False while a live layout may still grow; true without a layout.
    bool pieceCountFinal() const override;
    int64_t getLastPlayTime() const override { return m_lastPlayTime.load(); }
    void setLastPlayTime(int64_t time);
    bool beingStreamed() const { return m_viewers.beingStreamed(); }
    bool getBeingStreamed() { return m_figures.beingStreamed(); }
    bool downloadSequential() const;
    bool safeQuery(bool (*query)(ZVTorrent*)) { return m_figures.query(query); }
    // Any thread: the seed and download counts of the last tracker response.
    int getNumDownloads() const { return m_numDownloads.load(); }
    int getNumSeeds() const { return m_numSeeds.load(); }
    int getNumLeeches() const { return m_numLeeches.load(); }
    int getTotalPeers() const { return m_totalPeers.load(); }
    bool isInitialized() const { return m_initialized.load(); }
    bool isStarted() const { return m_started; }
    // Its files, found without a record, are being checked on the disk
    // threads: the start goes on once they are.
    bool isChecking() const { return m_checking; }
    bool isAsleep() const { return m_asleep; }
    bool isLive() const override { return m_live != nullptr; }

    // Live timing.
    unsigned int getFirstLive() const;
    unsigned int publishedPiece() const override;
    unsigned int saneHighPiece() const override;
    unsigned int deadPiece() const override;
    void indexCategories(unsigned int* published, unsigned int* halfBack, unsigned int* threeQuarterBack,
                         unsigned int* dead) const override;
    unsigned int highPlayableIndex() const;
    // The live stream's last piece once it is known; 0xFFFFFFFF before.
    unsigned int liveLastPiece() const;
    uint32_t timeToNextPublish() const;

    // Commands.
    void setSequentialDownload(bool on);
    void setSequentialStartPiece(unsigned int piece, bool burst);
    unsigned int getSequentialStartPiece() const { return m_sequentialStartPiece; }
    // Points the sequential piece picker at the piece holding `offset`; with
    // `burst` the downloader may start a burst there.
    void setSequentialStart(unsigned long long offset, bool burst) override;
    void checkSequential();
    void updatePriority() { m_viewers.updatePriority(); }
    ZVResult addConn(boost::shared_ptr<ZVSwarmConn>& conn);
    // Adopts an RTMP viewer (the RTMP access wraps its connection).
    ZVResult addConn(const boost::shared_ptr<ZVTransferViewer>& viewer) override;
    void viewerClosing(ZVRtmpConn& conn) override { m_viewers.closing(conn); }
    void viewerClosed(ZVRtmpConn& conn) override { m_viewers.closed(conn); }
    bool liveStreamEnded() const override;
    bool hasViewers() const { return !m_viewers.empty(); }
    std::size_t viewerCount() const { return m_viewers.count(); }
    // Tells every viewer that waits for pieces that the live stream has
    // ended (each then goes); those still playing what the transfer holds
    // go on.
    void endViewers() { m_viewers.streamEnded(); }
    void addStuntPeer(uint32_t address, uint16_t port, const std::vector<char>& pid, bool initiator);
    void addPiece(unsigned int index, uint64_t offset, unsigned int size) override;
    void fetchHeaderPiece(const HeaderCallback& callback);
    void safeSetTrackerToken(const std::string& token, const std::string& trackerUrl, uint16_t udpTrackerPort)
    {
        m_tracker.safeSetToken(token, trackerUrl, udpTrackerPort);
    }
    void setTokenAndTracker(const std::string& token, const std::string& trackerUrl, uint16_t udpTrackerPort)
    {
        m_tracker.setToken(token, trackerUrl, udpTrackerPort);
    }
    void safeSetSpToken(const std::string& spToken) { m_tracker.safeSetSpToken(spToken); }
    void setSpToken(const std::string& spToken) { m_tracker.setSpToken(spToken); }
    void setSourceUrl(const std::string& url);
    std::string getSourceUrl() const override;
    void unscheduleTokenChanges() { m_tracker.unscheduleTokenChanges(); }
    void unscheduleSpTokenChanges() { m_tracker.unscheduleSpTokenChanges(); }
    void safeRequestNow(bool showSeeds);
    void requestNow(bool showSeeds);
    void safeSetNoP2P(bool on);
    void setNoP2P(bool on);
    void safeSetMaxHttpConns(unsigned int count);
    void setMaxHttpConns(unsigned int count);
    // Any thread: stored for the core thread to read.
    void setTargetRates(unsigned int streamedRate, unsigned int idleRate);
    void setMaxUlRate(unsigned int bytesPerSecond);
    void setSeedState(ZVTorrentSeedState state);
    void safeSetLiveStreamData(uint64_t pieceRateUs, unsigned int blockDivisor, uint64_t serviceDelayUs,
                               int64_t liveStartTime, uint64_t pieceExpirationUs);
    void setLiveStreamData(uint64_t pieceRateUs, unsigned int blockDivisor, uint64_t serviceDelayUs,
                           int64_t liveStartTime, uint64_t pieceExpirationUs);
    // Old live pieces go every 256 piece durations once the stream's start
    // is known and pieces expire at all; the files go one 256-piece block
    // behind the new low index. Nothing for a package.
    void scheduleExpirePieces()
    {
        if (m_live)
            m_live->expiry().schedule();
    }
    void expirePiecesTick()
    {
        if (m_live)
            m_live->expiry().tick();
    }
    void expirePiecesBefore(unsigned int first)
    {
        if (m_live)
            m_live->expiry().expireBefore(first);
    }
    // Deletes the piece directories whose every stored piece lies below
    // index (pieces past 2^24 share their directories with earlier ones).
    void deleteLiveBefore(unsigned int index)
    {
        if (m_live)
            m_live->expiry().deleteBefore(index);
    }
    void setLogger(const boost::shared_ptr<ZVTorrentLogger>& logger);
    void logConnect(ZVPeerConn* conn) override;
    void logDisconnect(ZVPeerConn* conn) override;
    // Hands out what the logger holds (the log text and a line per open
    // connection) and leaves `out` empty when there is no logger.
    void saveLogInfo(ZVBuf* out);
    ZVUploadReader* getUploadReader(const ZVPeerConn* conn) const override;
    ZVRateLimiter* getRateLimiter(const ZVPeerConn* conn) const;
    void lostPeerConn(ZVPeerConn* conn) override;
    void onPeersConnected(bool any) override;
    boost::shared_ptr<ZVProxyChanListener> newProxyListener() override;
    ZVHttpPeerConn* newLiveHttpConn(ZVDnsResolver& resolver, const boost::shared_ptr<ZVPeerConnListener>& owner,
                                    ZVCDNProfile& profile) override;
    boost::shared_ptr<ZVLivePeerWatcher> newLivePeerWatcher() override;
    void notifyStreamedPackageOpen() override;
    void notifySpTokenRetry() override;
    void streamStarted() { m_viewers.streamStarted(); }
    void streamClosed() { m_viewers.streamClosed(); }
    // Run control (see the seeding scheduler): what the transfer's state,
    // start-up mode and completion mean for its choker, connections and
    // announces.
    void applyRunControls() { m_runControl.apply(); }
    float calcOssScore() const { return m_runControl.ossScore(); }
    // Also sent with every announce.
    bool backgroundFlag() const { return m_runControl.backgroundFlag(); }
    // The rate HTTP/CDN sources aim at, and how many of them to keep.
    unsigned int activeRate() const override { return m_runControl.activeRate(); }
    unsigned int minHttpConns() const override { return m_runControl.minHttpConns(); }
    // Whether a burst drops the connection: one of its requests lies outside
    // the pieces a stream needs next (the burst start piece and the pieces
    // five seconds of the streamed rate cover).
    bool dropForBurst(const ZVPeerConn* conn) const override { return m_runControl.dropForBurst(conn); }
    unsigned int getMaxHttpConns() const override { return m_maxHttpConns; }
    float getOssScore() const { return m_ossScore; }
    ZVTorrentSeedState getSeedState() const { return m_seedState; }

    Listener* getListener() const { return m_listener.get(); }
    ZVConnMan* getConnMan() const override { return m_connMan.get(); }
    ZVDownloader* getDownloader() const override { return m_downloader.get(); }
    ZVFileLayout* getLayout() const override { return m_layout.get(); }
    ZVAnnounceSequencer* getAnnounceSequencer() const { return m_announceSequencer.get(); }
    ZVCoreThread* getCoreThread() const { return m_host != nullptr ? m_host->hostCoreThread() : nullptr; }
    // Null in a transfer built without an engine (tests).
    ZVTransferHost* getHost() const { return m_host; }
    ZVNetCore* getNetCore() const override { return m_netCore; }
    ZVServer* getServer() const { return m_host != nullptr ? m_host->getServer() : nullptr; }
    const boost::filesystem::wpath& getDestDir() const { return m_destDir; }
    const boost::shared_ptr<ZVAnnounceListener>& getEngineAnnounceListener() const { return m_announceListener; }
    // Where the transfer's announce sequencer reports.
    boost::shared_ptr<ZVAnnounceListener> getAnnounceAdapter() const { return m_announceAdapter; }

    // Read by the announce sequencer; trackerUrl, trackerToken and
    // udpTrackerPort under the mutex when another thread could change them.
    std::string getTrackerUrl() const { return m_tracker.url(); }
    std::string getTrackerToken() const { return m_tracker.token(); }
    uint16_t getUdpTrackerPort() const { return m_tracker.udpPort(); }
    bool getIsZelvoTorrent() const override { return m_isZelvoTorrent; }
    bool getShowSeeds() const { return m_showSeeds; }
    bool getNoP2P() const { return m_noP2P; }
    // What last stopped the transfer's storage (a refused write, a failed
    // rename, files it could not open); 0 while none did or once a piece is
    // stored again. The status page shows it beside the transfer.
    ZVTorrentStatusCode storageFailure() const { return static_cast<ZVTorrentStatusCode>(m_storageFailure.load()); }
    bool getCdnEncrypted() const override { return m_cdnEncrypted; }
    // The package's stream cipher; null for a plain transfer.
    ZVStreamEncrypter* getEncrypter() const override { return m_data.encrypter(); }
    bool getStorageFlag() const override { return m_data.filesEncrypted(); }
    bool isPublishing() const { return m_publishing; }
    // Read by the live source, the live strategy and the piece manager.
    int64_t getLiveTimeSkew() const override { return m_liveTiming.timeSkew(); }
    int64_t getRequestDelay() const override { return m_liveTiming.requestDelay(); }
    uint64_t getPieceRate() const override { return m_liveTiming.pieceRate(); }
    unsigned int getBlockDivisor() const override { return m_liveTiming.blockDivisor(); }
    unsigned int getStreamedTargetRate() const override { return m_streamedTargetRate.load(); }
    int64_t getServiceDelay() const override { return m_liveTiming.serviceDelay(); }
    int64_t getLiveStartTime() const override { return m_liveTiming.startTime(); }
    bool getLiveStartKnown() const { return m_liveTiming.startKnown(); }

    // The tracker response fields the response op sets (core thread).
    void setTrackerCounts(int numDownloads, int numSeeds, int numLeeches, int totalPeers);
    // Any thread: a reply of the announce sequencer, processed on the core thread.
    void safeProcessTrackerResponse(const boost::shared_ptr<ZVTrackerResponse>& response)
    {
        m_tracker.safeProcessResponse(response);
    }
    void processTrackerResponse(const boost::shared_ptr<ZVTrackerResponse>& response)
    {
        m_tracker.processResponse(response);
    }

private:
    friend class ZVTorrentUploadListener;
    friend class ZVTorrentStorageListener;
    friend class ZVTorrentDownloaderListener;
    friend class ZVTorrentLive;
    friend class ZVTorrentViewers;
    friend class ZVTorrentTracker;
    friend class ZVTorrentRunControl;
    friend class ZVTorrentFigures;

    ZVResult initialize(bool resumeCheck);
    // The parts that need the checked storage: the choker's limit, the
    // downloader. Throws ZVResultException.
    void completeInitialize();
    ZVResult failInitialize(ZVResult result, bool resumeCheck);
    // What start does once the storage is ready.
    void finishStart();
    // A long check reports what it found at most this often.
    static const unsigned int CHECK_REPORT_MS = 500;
    void checkEnded(ZVResult result);
    void checkFailed(ZVResult result);
    void checkProgress(unsigned int pieces);
    void abandonCheck();
    void localWake();
    void localSleep();
    void doDestroy(ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut, ZVBuf* logInfoOut,
                   const ZVDestroyFlags& flags);
    void localSetLastPlayTime(int64_t time);
    void applySequential(bool on);
    void applySequentialStartPiece(unsigned int piece, bool burst);
    void storeSourceUrl(const std::string& url);
    unsigned int chokerUploadLimit() const;
    void notifyViewersGotTracker() { m_viewers.gotTracker(); }

    mutable boost::mutex m_mutex;
    ZVTransferHost* m_host;
    ZVNetCore* m_netCore;
    ZVDnsResolver* m_resolver;
    ZVConnectivity* m_connectivity;
    std::string m_trackerUrl;
    boost::shared_ptr<ZVMetaInfo> m_metaInfo;
    boost::shared_ptr<ZVMetaInfo> m_secondMetaInfo;
    boost::shared_ptr<ZVFileLayout> m_layout;
    std::string m_trackerToken;
    std::string m_spToken;
    boost::shared_ptr<Listener> m_listener;
    boost::shared_ptr<ZVConnMan> m_connMan;
    boost::shared_ptr<ZVDownloader> m_downloader;
    std::atomic<bool> m_sequentialDownload;
    unsigned int m_sequentialStartPiece;
    unsigned int m_burstStartPiece;
    unsigned int m_maxHttpConns;
    bool m_isZelvoTorrent;
    std::string m_sourceUrl;
    // Set on the core thread once the storage and downloader exist; the
    // cross-thread getters read it first.
    std::atomic<bool> m_initialized;
    std::atomic<int> m_storageFailure{0};
    // Reports a storage failure to the listener and keeps it for the status page.
    void reportStorageFailure(ZVTorrentStatusCode code);
    bool m_started;
    // Core thread: the storage's check runs (start waits for it), whether
    // it was asked with the resume check, and when its progress was last
    // reported (interval ticks).
    bool m_checking = false;
    bool m_checkResume = false;
    uint32_t m_checkReported = 0;
    uint64_t m_bytesSent;
    boost::filesystem::wpath m_destDir;
    bool m_gotFirstTrackerResponse;
    boost::shared_ptr<ZVTimeSeries> m_upRate;
    bool m_showSeeds;
    std::atomic<int> m_numDownloads;
    std::atomic<int> m_numSeeds;
    std::atomic<int> m_numLeeches;
    std::atomic<int> m_totalPeers;
    ZVTorrentHash m_infoHash;
    std::string m_hashHex;
    std::atomic<unsigned int> m_streamedTargetRate;
    std::atomic<unsigned int> m_idleTargetRate;
    uint16_t m_udpTrackerPort;
    bool m_noP2P;
    ZVTorrentSeedState m_seedState;
    bool m_publishing;
    bool m_asleep;
    float m_ossScore;
    boost::shared_ptr<ZVTorrentLogger> m_logger;
    // Declared before the sequencer, which announces through it as it goes.
    boost::shared_ptr<ZVAnnounceSource> m_announceSource;
    boost::shared_ptr<ZVAnnounceSequencer> m_announceSequencer;
    boost::shared_ptr<ZVTorrentAnnounceListener> m_announceAdapter;
    boost::shared_ptr<ZVAnnounceListener> m_announceListener;
    boost::shared_ptr<ZVUploadListener> m_uploadAdapter;
    bool m_cdnEncrypted;
    std::atomic<int64_t> m_lastPlayTime;
    ZVPeerTypeMap m_validStats;
    // A live stream's clock and timing (a package keeps the defaults).
    ZVTorrentLiveTiming m_liveTiming;
    bool m_suspendUntilStreamed;
    // The data: its store, disk threads, checker and cipher.
    ZVTransferStorage m_data;
    // A live stream's own parts; null for a package.
    std::unique_ptr<ZVTorrentLive> m_live;
    // Its players, its tracker, its run state's consequences and the
    // figures other threads read.
    ZVTorrentViewers m_viewers;
    ZVTorrentTracker m_tracker;
    ZVTorrentRunControl m_runControl;
    ZVTorrentFigures m_figures;
};
