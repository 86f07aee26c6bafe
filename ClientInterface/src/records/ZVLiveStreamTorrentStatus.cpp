/*
 * Works out when a live stream's record may be purged: the moment moves on only when livePurgeTime
 * is asked while the stream plays.
 */
#include "ZVLiveStreamTorrentStatus.h"

#include "ZVCi.h"
#include "ZVRuntime.h"

ZVLiveStreamTorrentStatus::ZVLiveStreamTorrentStatus(ZVCi& facade)
    : ZVTorrentStatus(facade), m_pieceRate(0), m_blockDivisor(0), m_serviceDelay(0), m_streamStartTime(0),
      m_streamComplete(false), m_highestPieceNum(0), m_pieceExpiration(0), m_lastWatched(PR_Now())
{
}

uint64_t ZVLiveStreamTorrentStatus::livePurgeTime()
{
    if (m_ci.isBeingStreamed(m_coreId)) {
        m_lastWatched = PR_Now();
        return 0;
    }
    // Counted in microseconds, as PR_Now is.
    return static_cast<uint64_t>(m_lastWatched + 30000000);
}
