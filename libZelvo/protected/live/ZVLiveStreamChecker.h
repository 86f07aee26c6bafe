#pragma once

#include "ZVPieceChecker.h"

// Live pieces carry no digests: the stream is trusted as it arrives.
class ZVLiveStreamChecker : public ZVPieceChecker {
public:
    ZVLiveStreamChecker() {}
    ZVResult checkPiece(unsigned int index, char* data, unsigned int length) override;
};
