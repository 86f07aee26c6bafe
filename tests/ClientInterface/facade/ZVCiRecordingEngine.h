#pragma once

// The facade's engine binding as its tests see it: every call recorded by
// name and arguments, in one form ("start 1 started asleep", "source URL",
// "token T TRACKER PORT", ...), every creation's arguments kept, and the
// figures the getters answer set by the test.

#include <array>
#include <string>
#include <vector>

#include "ZVCiEngine.h"
#include "ZVCiEngineReplay.h"
#include "ZVLiveStreamTorrentArgs.h"
#include "ZVMetaInfoTorrentArgs.h"
#include "ZVPeerType.h"

class ZVCiRecordingEngine : public ZVCiEngine {
public:
    // A creation is recorded, then refused with fail (no id used up), or
    // numbered and what it asks to run with it replayed as calls.
    ZVResult createTorrent(const ZVMetaInfoTorrentArgs& a, unsigned int* id) override
    {
        created.push_back(a);
        passwordHash = a.passwordHash ? std::string(a.passwordHash, 64) : std::string();
        calls.push_back("create");
        if (fail != ZV_OK)
            return fail;
        *id = ++lastId;
        zvtest::replayStart(*this, *id, a);
        return ZV_OK;
    }
    ZVResult createLiveStreamTorrent(const ZVLiveStreamTorrentArgs& a, unsigned int* id) override
    {
        live.push_back(a);
        calls.push_back("createLive");
        if (fail != ZV_OK)
            return fail;
        *id = ++lastId;
        zvtest::replayStart(*this, *id, a);
        return ZV_OK;
    }
    void startTorrent(unsigned int id, bool f, bool asleep) override
    {
        calls.push_back("start " + std::to_string(id) + (f ? " started" : "") + (asleep ? " asleep" : ""));
    }
    void sleepTorrent(unsigned int id) override { calls.push_back("sleep " + std::to_string(id)); }
    void wakeTorrent(unsigned int id) override { calls.push_back("wake " + std::to_string(id)); }
    void destroyTorrent(unsigned int id, ZVPeerTypeMap* raw, ZVPeerTypeMap* valid, ZVBuf* log) override
    {
        calls.push_back("destroy " + std::to_string(id));
        if (destroyRaw != 0)
            (*raw)[ZVPeerType::tcpOpen] = destroyRaw;
        if (destroyValid != 0)
            (*valid)[ZVPeerType::tcpOpen] = destroyValid;
        if (!destroyLog.empty())
            log->assign(destroyLog.data(), static_cast<uint32_t>(destroyLog.size()));
    }
    void setSourceUrl(unsigned int, const std::string& url) override { calls.push_back("source " + url); }
    void setSequentialDownload(unsigned int, bool on) override { calls.push_back(on ? "sequential" : "swarm"); }
    void setTargetRates(unsigned int, unsigned int s, unsigned int i) override
    {
        calls.push_back("rates " + std::to_string(s) + " " + std::to_string(i));
    }
    void setMaxHttpConns(unsigned int, unsigned int n) override { calls.push_back("http " + std::to_string(n)); }
    void setSpToken(unsigned int, const std::string& t) override { calls.push_back("sp " + t); }
    void setLastPlayTime(unsigned int, long long t) override { calls.push_back("purge " + std::to_string(t)); }
    void setNoP2P(unsigned int id, bool on) override
    {
        calls.push_back(on ? "noP2P" : "p2p");
        if (on)
            noP2POn.push_back(id);
    }
    void setTrackerToken(unsigned int, const std::string& t, const std::string& tr, uint16_t port) override
    {
        calls.push_back("token " + t + " " + tr + " " + std::to_string(port));
    }
    void requestSeeds(unsigned int id) override { calls.push_back("seeds " + std::to_string(id)); }
    // A cancel's or a move's destroy names what it deletes with the transfer
    // ("destroy 3 fastresume files"); the fast-resume file deleted by folder
    // and hash alone is "deleteFastResume".
    void destroyTorrentAndDelete(unsigned int id, ZVPeerTypeMap* raw, ZVPeerTypeMap* valid, ZVBuf* log,
                                 bool deleteFastResume, bool deleteFiles) override
    {
        destroyTorrent(id, raw, valid, log);
        if (deleteFastResume)
            calls.back() += " fastresume";
        if (deleteFiles)
            calls.back() += " files";
    }
    void deleteFastResumeFile(const boost::filesystem::wpath&, const ZVTorrentHash&) override
    {
        calls.push_back("deleteFastResume");
    }
    void setUploadThrottle(unsigned int throttle) override { calls.push_back("throttle " + std::to_string(throttle)); }
    bool getBeingStreamed(unsigned int) override { return streamed; }
    bool getTorrentKey(unsigned int, std::array<char, 32>*) override { return false; }
    ZVPeerTypeMap getRawStats(unsigned int) override { return rawStats; }
    uint64_t getUnverifiedBytecount(unsigned int) override { return unverified; }
    unsigned int getUploadRate(unsigned int) override { return rate; }
    unsigned int getBitRate(unsigned int) override { return rate; }
    unsigned int getTimeRemaining(unsigned int) override { return timeRemaining; }
    unsigned int getPctAvailableOnPeers(unsigned int) override { return pctAvailable; }
    unsigned int getNumSeeds(unsigned int) override { return seeds; }
    unsigned int getNumDownloads(unsigned int) override { return downloads; }
    ZVPeerRates getPeerRates(unsigned int) override { return ZVPeerRates(); }
    void getTorrentLogInfo(unsigned int, ZVBuf* log) override
    {
        if (!logInfo.empty())
            log->assign(logInfo.data(), static_cast<uint32_t>(logInfo.size()));
    }

    std::vector<ZVMetaInfoTorrentArgs> created;
    std::vector<ZVLiveStreamTorrentArgs> live;
    std::vector<std::string> calls;
    // The last creation's password hash (64 bytes), empty without one.
    std::string passwordHash;
    unsigned int lastId = 0;
    ZVResult fail = ZV_OK;
    // The transfers switched to source-only, in the order of the calls.
    std::vector<unsigned int> noP2POn;

    // What the getters answer.
    ZVPeerTypeMap rawStats = sevenTimedUdp();
    bool streamed = false;
    unsigned int rate = 0;
    uint64_t unverified = 0;
    unsigned int timeRemaining = 0;
    unsigned int pctAvailable = 0;
    unsigned int seeds = 0;
    unsigned int downloads = 0;
    // What a destroy hands back (0 or empty: nothing), and the peer log.
    unsigned int destroyRaw = 0;
    unsigned int destroyValid = 0;
    std::string destroyLog;
    std::string logInfo;

private:
    static ZVPeerTypeMap sevenTimedUdp()
    {
        ZVPeerTypeMap m;
        m[ZVPeerType::udpTimed] = 7;
        return m;
    }
};
