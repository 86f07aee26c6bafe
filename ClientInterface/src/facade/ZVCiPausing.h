#pragma once

// Stopping and restarting transfers: the global pause and the mass resume
// that follows it, one transfer's suspension, resumption and cancel with its
// notice to the service, the removal of every engine transfer at logout and
// shutdown, the per-second purge, disk-room and daily-report scans, the
// peer-to-peer switch and the move to another folder. Main thread only.

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVCi;
class ZVPeerTypeMap;
class ZVTorrentStatus;

class ZVCiPausing : private boost::noncopyable {
public:
    explicit ZVCiPausing(ZVCi& ci);

    void pauseAllTorrents(bool pause);
    void doPauseAll();
    void tryMassResume();
    void massResumeScan(ZVTorrentStatus* record, bool hold);
    ZVResult suspendTransfer(uint32_t torrent, bool reportPause);
    ZVResult resumeTransfer(uint32_t torrent, bool reportResume);
    void doResume(ZVTorrentStatus* record, bool reportResume);
    // rate and percent below 0 and an empty status are not sent.
    ZVResult cancelTransferInternal(uint32_t torrent, bool deleteFiles, bool deleteFastResume, int32_t rate,
                                    const std::string& status, int32_t percent);
    void doKillAll();
    void purgeTorrentsTick();
    // Resumes the transfers a full disk suspended once their folder has room.
    void diskRoomTick();
    void dInProgressTick();
    ZVResult setP2P(uint32_t torrent, bool allowed);
    ZVResult setTorrentDirectory(uint32_t torrent, const boost::filesystem::wpath& folder);

private:
    void askServiceToResume(ZVTorrentStatus* record, bool fromMassResume);
    // The cancel's notice to the service, sent in turn with the other
    // reports once the engine's peer log of coreId (0: none) came.
    void reportCancel(const boost::shared_ptr<ZVTorrentStatus>& record, uint32_t coreId,
                      const ZVPeerTypeMap& engineRaw, int32_t rate, const std::string& status, int32_t percent);

    ZVCi& m_ci;
    unsigned int m_diskRoomTicks = 0;
};
