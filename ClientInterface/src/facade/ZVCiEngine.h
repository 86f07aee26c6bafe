#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ZVBuf.h"
#include "ZVDestroyedTransfer.h"
#include "ZVLiveStreamTorrentArgs.h"
#include "ZVMetaInfoTorrentArgs.h"
#include "ZVPeerRates.h"
#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"
#include "ZVTransferFigures.h"

// The engine as the facade's transfer binding uses it, by engine id. The
// facade runs over ZVCore through ZVCiCoreEngine; tests put a recorder in
// its place to see every argument the binding hands over.
class ZVCiEngine {
public:
    virtual ~ZVCiEngine() {}
    // The engine's own creation arguments, as the facade fills them once.
    // ZV_OK with *id: the transfer is named at once and may still fail to be
    // made; that failure comes later, as the engine listener's
    // onCreateFailed for the id. Any other result: nothing was made.
    virtual ZVResult createTorrent(const ZVMetaInfoTorrentArgs& args, unsigned int* id) = 0;
    virtual ZVResult createLiveStreamTorrent(const ZVLiveStreamTorrentArgs& args, unsigned int* id) = 0;
    virtual void startTorrent(unsigned int id, bool startFlag, bool asleep) = 0;
    virtual void sleepTorrent(unsigned int id) = 0;
    virtual void wakeTorrent(unsigned int id) = 0;
    virtual void destroyTorrent(unsigned int id, ZVPeerTypeMap* raw, ZVPeerTypeMap* valid, ZVBuf* log) = 0;
    virtual void setSourceUrl(unsigned int id, const std::string& url) = 0;
    virtual void setSequentialDownload(unsigned int id, bool on) = 0;
    virtual void setTargetRates(unsigned int id, unsigned int stream, unsigned int idle) = 0;
    virtual void setMaxHttpConns(unsigned int id, unsigned int count) = 0;
    virtual void setSpToken(unsigned int id, const std::string& token) = 0;
    virtual void setLastPlayTime(unsigned int id, long long time) = 0;
    virtual void setNoP2P(unsigned int id, bool on) = 0;
    virtual void setTrackerToken(unsigned int id, const std::string& token, const std::string& tracker,
                                 uint16_t port) = 0;
    virtual void requestSeeds(unsigned int id) = 0;
    virtual bool getBeingStreamed(unsigned int id) = 0;
    virtual bool getTorrentKey(unsigned int id, std::array<char, 32>* key) = 0;
    virtual ZVPeerTypeMap getRawStats(unsigned int id) = 0;
    virtual uint64_t getUnverifiedBytecount(unsigned int id) = 0;
    virtual unsigned int getUploadRate(unsigned int id) = 0;
    virtual unsigned int getBitRate(unsigned int id) = 0;
    virtual unsigned int getTimeRemaining(unsigned int id) = 0;
    virtual unsigned int getPctAvailableOnPeers(unsigned int id) = 0;
    virtual unsigned int getNumSeeds(unsigned int id) = 0;
    virtual unsigned int getNumDownloads(unsigned int id) = 0;
    virtual ZVPeerRates getPeerRates(unsigned int id) = 0;

    // Cancel and moves: the engine's deleting destroy, its fast-resume
    // file by folder and hash. The defaults keep
    // recorders that do not care working.
    virtual void destroyTorrentAndDelete(unsigned int id, ZVPeerTypeMap* raw, ZVPeerTypeMap* valid, ZVBuf* log,
                                         bool deleteFastResume, bool deleteFiles)
    {
        (void)deleteFastResume;
        (void)deleteFiles;
        destroyTorrent(id, raw, valid, log);
    }
    // The destroy without waiting: the id names nothing from here on, and
    // what the transfer ended with comes to answer later and on another
    // thread, after every answer asked for before. The default destroys here
    // and answers at once; a log it leaves empty counts as none read.
    typedef std::function<void(const ZVDestroyedTransfer&)> DestroyAnswer;
    virtual void postDestroy(unsigned int id, bool deleteFastResume, bool deleteFiles, const DestroyAnswer& answer)
    {
        ZVDestroyedTransfer out;
        destroyTorrentAndDelete(id, &out.raw, &out.valid, &out.log, deleteFastResume, deleteFiles);
        out.known = out.log.length != 0;
        answer(out);
    }
    // Waits until every answer asked for has been given (the facade's stop).
    virtual void waitForPosted() {}
    virtual void deleteFastResumeFile(const boost::filesystem::wpath& folder, const ZVTorrentHash& hash)
    {
        (void)folder;
        (void)hash;
    }
    // The receive path's calls; a recorder that does not care need not
    // implement them.
    virtual void setLiveStreamData(unsigned int, unsigned int, unsigned int, unsigned int, long long, unsigned int) {}
    virtual void getTorrentLogInfo(unsigned int, ZVBuf*) {}
    // The peer log of the transfer of id without waiting on the engine:
    // answer may come later and on another thread, null for an unknown id.
    // The default reads it here.
    typedef std::function<void(const ZVBuf*)> LogAnswer;
    virtual void readLogInfo(unsigned int id, const LogAnswer& answer)
    {
        ZVBuf log;
        getTorrentLogInfo(id, &log);
        answer(&log);
    }
    // The service's upload throttle from the keep-alive settings (0 caps).
    virtual void setUploadThrottle(unsigned int) {}
    // The figures of the transfers of ids, for the facade to answer from
    // without waiting on the engine: answer may come later and on another
    // thread. The default reads them here, through the getters.
    typedef std::function<void(const ZVTransferFiguresList&)> FiguresAnswer;
    virtual void readFigures(const std::vector<unsigned int>& ids, const FiguresAnswer& answer)
    {
        ZVTransferFiguresList out;
        for (unsigned int id : ids) {
            ZVTransferFigures f;
            f.id = id;
            f.peerRates = getPeerRates(id);
            f.beingStreamed = getBeingStreamed(id);
            out.push_back(f);
        }
        answer(out);
    }
};
