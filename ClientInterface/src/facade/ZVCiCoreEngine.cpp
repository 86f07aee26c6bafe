/*
 * Carries the facade's engine calls to ZVCore, one core call for each method, and hands results
 * back unchanged. A creation writes the id that names the transfer, and the later calls pass that
 * id on. Nothing is cached or checked on the way, so what happens on an unknown id or an odd value
 * is decided by the core. The few methods that do more than forward convert a type: two booleans
 * become a ZVDestroyFlags, and a key is copied between array types.
 */
#include "ZVCiCoreEngine.h"

#include <boost/array.hpp>

#include "ZVCore.h"

ZVResult ZVCiCoreEngine::createTorrent(const ZVMetaInfoTorrentArgs& args, unsigned int* id)
{
    // The result and the id are both used as soon as this returns: ZVCiBitTorrent binds the id to
    // its record on ZV_OK and takes the failure path on anything else.
    return m_core.postCreateTorrent(args, id);
}

ZVResult ZVCiCoreEngine::createLiveStreamTorrent(const ZVLiveStreamTorrentArgs& args, unsigned int* id)
{
    return m_core.postCreateLiveStreamTorrent(args, id);
}

void ZVCiCoreEngine::startTorrent(unsigned int id, bool startFlag, bool asleep)
{
    m_core.startTorrent(id, startFlag, asleep);
}
void ZVCiCoreEngine::sleepTorrent(unsigned int id) { m_core.sleepTorrent(id); }
void ZVCiCoreEngine::wakeTorrent(unsigned int id) { m_core.wakeTorrent(id); }
void ZVCiCoreEngine::destroyTorrent(unsigned int id, ZVPeerTypeMap* raw, ZVPeerTypeMap* valid, ZVBuf* log)
{
    m_core.destroyTorrent(id, raw, valid, log);
}
void ZVCiCoreEngine::setSourceUrl(unsigned int id, const std::string& url) { m_core.setSourceUrl(id, url); }
void ZVCiCoreEngine::setSequentialDownload(unsigned int id, bool on) { m_core.setSequentialDownload(id, on); }
void ZVCiCoreEngine::setTargetRates(unsigned int id, unsigned int stream, unsigned int idle)
{
    m_core.setTargetRates(id, stream, idle);
}
void ZVCiCoreEngine::setMaxHttpConns(unsigned int id, unsigned int count) { m_core.setMaxHttpConns(id, count); }
void ZVCiCoreEngine::setSpToken(unsigned int id, const std::string& token) { m_core.setSpToken(id, token); }
void ZVCiCoreEngine::setLastPlayTime(unsigned int id, long long time) { m_core.setLastPlayTime(id, time); }
void ZVCiCoreEngine::setNoP2P(unsigned int id, bool on) { m_core.setNoP2P(id, on); }
void ZVCiCoreEngine::setTrackerToken(unsigned int id, const std::string& token, const std::string& tracker,
                                     uint16_t port)
{
    m_core.setTrackerToken(id, token, tracker, port);
}
void ZVCiCoreEngine::requestSeeds(unsigned int id) { m_core.requestSeeds(id); }
bool ZVCiCoreEngine::getBeingStreamed(unsigned int id) { return m_core.getBeingStreamed(id); }
bool ZVCiCoreEngine::getTorrentKey(unsigned int id, std::array<char, 32>* key)
{
    // The core fills a boost::array while the facade's interface has std::array, two unrelated
    // types, so the key passes through a local.
    boost::array<char, 32> k;
    // On false the caller's key keeps what it held; its content counts only after true.
    if (!m_core.getTorrentKey(id, &k))
        return false;
    // The copy is bounded by the source alone, so the two sizes of 32 must change together.
    std::copy(k.begin(), k.end(), key->begin());
    return true;
}
ZVPeerTypeMap ZVCiCoreEngine::getRawStats(unsigned int id) { return m_core.getRawStats(id); }
uint64_t ZVCiCoreEngine::getUnverifiedBytecount(unsigned int id) { return m_core.getUnverifiedBytecount(id); }
unsigned int ZVCiCoreEngine::getUploadRate(unsigned int id) { return m_core.getUploadRate(id); }
unsigned int ZVCiCoreEngine::getBitRate(unsigned int id) { return m_core.getBitRate(id); }
unsigned int ZVCiCoreEngine::getTimeRemaining(unsigned int id) { return m_core.getTimeRemaining(id); }
unsigned int ZVCiCoreEngine::getPctAvailableOnPeers(unsigned int id) { return m_core.getPctAvailableOnPeers(id); }
unsigned int ZVCiCoreEngine::getNumSeeds(unsigned int id) { return m_core.getNumSeeds(id); }
unsigned int ZVCiCoreEngine::getNumDownloads(unsigned int id) { return m_core.getNumDownloads(id); }
ZVPeerRates ZVCiCoreEngine::getPeerRates(unsigned int id) { return m_core.getPeerRates(id); }

void ZVCiCoreEngine::destroyTorrentAndDelete(unsigned int id, ZVPeerTypeMap* raw, ZVPeerTypeMap* valid, ZVBuf* log,
                                             bool deleteFastResume, bool deleteFiles)
{
    // The core takes both choices in one struct: deleteFastResume true with deleteFiles false sets
    // just the first flag. ZVCiDestroys adds raw and valid to its record right after this call, so
    // they must be filled by the time it returns.
    ZVDestroyFlags flags;
    flags.deleteFastResume = deleteFastResume;
    flags.deleteFiles = deleteFiles;
    m_core.destroyTorrentAndDelete(id, raw, valid, log, flags);
}

void ZVCiCoreEngine::postDestroy(unsigned int id, bool deleteFastResume, bool deleteFiles,
                                 const DestroyAnswer& answer)
{
    ZVDestroyFlags flags;
    flags.deleteFastResume = deleteFastResume;
    flags.deleteFiles = deleteFiles;
    // The answer may run on the engine's thread, or before this call returns. ZVCiDestroys copes
    // with both by registering the destroy first and passing the outcome through a locked mailbox.
    m_core.postDestroyTorrent(id, flags, answer);
}

// ZVCiDestroys::settleNow counts on the posted destroys having run before it; entries still
// unanswered then are dropped with a warning.
void ZVCiCoreEngine::waitForPosted() { m_core.waitForPosted(); }

void ZVCiCoreEngine::deleteFastResumeFile(const boost::filesystem::wpath& folder, const ZVTorrentHash& hash)
{
    m_core.deleteFastResumeFile(folder, hash);
}

void ZVCiCoreEngine::setLiveStreamData(unsigned int id, unsigned int pieceRate, unsigned int blockDivisor,
                                       unsigned int serviceDelay, long long streamStartTime,
                                       unsigned int pieceExpiration)
{
    m_core.setLiveStreamData(id, pieceRate, blockDivisor, serviceDelay, streamStartTime, pieceExpiration);
}

void ZVCiCoreEngine::getTorrentLogInfo(unsigned int id, ZVBuf* log) { m_core.getTorrentLogInfo(id, log); }
void ZVCiCoreEngine::readLogInfo(unsigned int id, const LogAnswer& answer) { m_core.readTorrentLogInfo(id, answer); }
void ZVCiCoreEngine::setUploadThrottle(unsigned int throttle) { m_core.setUploadThrottle(throttle); }

void ZVCiCoreEngine::readFigures(const std::vector<unsigned int>& ids, const FiguresAnswer& answer)
{
    // One request covers the whole list of ids, and the figures go to the answer instead of being
    // returned as by the single getters.
    m_core.readTransferFigures(ids, answer);
}
