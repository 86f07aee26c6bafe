#pragma once

// What the live media manager needs of a live transfer beyond the reads of
// any media manager: the stream's timing, the header piece, and pointing the
// download at the piece the viewer needs next. The transfer's own
// implementation is ZVTorrentLiveSource; tests put a fake behind it.
// Core thread, like the manager.

#include <stdint.h>

#include <boost/function.hpp>

#include "ZVByteRange.h"
#include "ZVMediaPieceSource.h"
#include "ZVResult.h"

class ZVLiveMediaSource : public ZVMediaPieceSource {
public:
    // Runs once on the core thread; the bytes live only during the call.
    typedef boost::function<void(ZVResult, const ZVByteRange&)> HeaderDone;

    // Microseconds per piece; 0 while unknown.
    virtual uint64_t pieceRateUs() = 0;
    // The oldest piece still live.
    virtual uint32_t firstLive() = 0;
    // The newest piece playable without a gap; ZV_NO_PIECE while the live
    // timing is not known.
    virtual uint32_t highPlayableIndex() = 0;
    // The stream's last piece once it is known (its piece header said so,
    // or the tracker did); ZV_NO_PIECE while the stream goes on.
    virtual uint32_t lastPiece() { return ZV_NO_PIECE; }
    // Pieces below this one have expired: they are fetched no more and
    // expiry takes their files away. 0 while none has (or none ever does).
    virtual uint32_t expiredBelow() { return 0; }
    virtual void fetchHeaderPiece(const HeaderDone& done) = 0;
    virtual void setSequentialStartPiece(uint32_t piece, bool burst) = 0;
};
