#pragma once

#include "ZVTorrentHash.h"
#include "ZVTransferArgs.h"

// What names a live transfer: its hash, and the timing of its pieces.
struct ZVLiveStreamTiming {
    ZVTorrentHash hash;
    unsigned int pieceRateMs = 1000;
    unsigned int blockDivisor = 10;
    unsigned int serviceDelayMs = 10000;
    // The stream's start as the service gives it; the live timing takes it
    // from setLiveStreamData, creation leaves it aside.
    long long streamStartTime = 0;
    bool lastPieceKnown = false;
    unsigned int lastPiece = 0;
    // 0: live pieces never expire.
    unsigned int pieceExpirationMs = 0;
};

// A live transfer's creation: the shared fields, its hash and its timing.
struct ZVLiveStreamTorrentArgs : ZVTransferArgs, ZVLiveStreamTiming {
};
