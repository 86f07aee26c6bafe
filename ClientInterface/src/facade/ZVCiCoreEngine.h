/*
 * Binds the abstract engine interface to ZVCore, so facade code such as ZVCiBitTorrent and
 * ZVCiDestroys works through a ZVCiEngine pointer and needs no core header. The object's one piece
 * of state is a reference to the core; transfers are known here just by the ids passed in. Work
 * that ends later is reported through an answer callback, the rest through return values and out
 * parameters.
 */
#pragma once

#include "ZVCiEngine.h"

// A forward declaration is enough for the reference member; the source file includes the full
// type.
class ZVCore;

// The facade's engine binding over the real engine: each call forwards.
class ZVCiCoreEngine : public ZVCiEngine {
public:
    // Keeps a reference and takes no ownership: the core must outlive this object.
    explicit ZVCiCoreEngine(ZVCore& core) : m_core(core) {}

    ZVResult createTorrent(const ZVMetaInfoTorrentArgs& args, unsigned int* id) override;
    ZVResult createLiveStreamTorrent(const ZVLiveStreamTorrentArgs& args, unsigned int* id) override;
    void startTorrent(unsigned int id, bool startFlag, bool asleep) override;
    void sleepTorrent(unsigned int id) override;
    void wakeTorrent(unsigned int id) override;
    void destroyTorrent(unsigned int id, ZVPeerTypeMap* raw, ZVPeerTypeMap* valid, ZVBuf* log) override;
    void setSourceUrl(unsigned int id, const std::string& url) override;
    void setSequentialDownload(unsigned int id, bool on) override;
    void setTargetRates(unsigned int id, unsigned int stream, unsigned int idle) override;
    void setMaxHttpConns(unsigned int id, unsigned int count) override;
    void setSpToken(unsigned int id, const std::string& token) override;
    void setLastPlayTime(unsigned int id, long long time) override;
    void setNoP2P(unsigned int id, bool on) override;
    void setTrackerToken(unsigned int id, const std::string& token, const std::string& tracker,
                         uint16_t port) override;
    void requestSeeds(unsigned int id) override;
    bool getBeingStreamed(unsigned int id) override;
    // The one getter that can report failure; key is written only when it returns true.
    bool getTorrentKey(unsigned int id, std::array<char, 32>* key) override;
    ZVPeerTypeMap getRawStats(unsigned int id) override;
    uint64_t getUnverifiedBytecount(unsigned int id) override;
    unsigned int getUploadRate(unsigned int id) override;
    unsigned int getBitRate(unsigned int id) override;
    unsigned int getTimeRemaining(unsigned int id) override;
    unsigned int getPctAvailableOnPeers(unsigned int id) override;
    unsigned int getNumSeeds(unsigned int id) override;
    unsigned int getNumDownloads(unsigned int id) override;
    ZVPeerRates getPeerRates(unsigned int id) override;
    // Unlike postDestroy, this hands the counters and the log back through its pointers, so the
    // caller has them on return.
    void destroyTorrentAndDelete(unsigned int id, ZVPeerTypeMap* raw, ZVPeerTypeMap* valid, ZVBuf* log,
                                 bool deleteFastResume, bool deleteFiles) override;
    // The caller must keep whatever the answer uses alive until it has run.
    void postDestroy(unsigned int id, bool deleteFastResume, bool deleteFiles, const DestroyAnswer& answer) override;
    void waitForPosted() override;
    void deleteFastResumeFile(const boost::filesystem::wpath& folder, const ZVTorrentHash& hash) override;
    void setLiveStreamData(unsigned int id, unsigned int pieceRate, unsigned int blockDivisor,
                           unsigned int serviceDelay, long long streamStartTime, unsigned int pieceExpiration) override;
    void getTorrentLogInfo(unsigned int id, ZVBuf* log) override;
    void readLogInfo(unsigned int id, const LogAnswer& answer) override;
    void setUploadThrottle(unsigned int throttle) override;
    void readFigures(const std::vector<unsigned int>& ids, const FiguresAnswer& answer) override;

private:
    ZVCore& m_core;
};
