#pragma once

#include "ZVTorrentStatus.h"

// The record of a live stream: the live timing from the service, and a purge
// 30 seconds after it was last seen being played.
class ZVLiveStreamTorrentStatus : public ZVTorrentStatus {
public:
    explicit ZVLiveStreamTorrentStatus(ZVCi& facade);

    bool liveStream() const override { return true; }
    uint64_t livePurgeTime() override;

    uint32_t m_pieceRate;
    uint32_t m_blockDivisor;
    uint32_t m_serviceDelay;
    int64_t m_streamStartTime;
    bool m_streamComplete;
    uint32_t m_highestPieceNum;
    uint32_t m_pieceExpiration;
    int64_t m_lastWatched;
};
