#pragma once

#include "ZVResult.h"

// The test of a downloaded piece.
class ZVPieceChecker {
public:
    virtual ~ZVPieceChecker() {}
    virtual ZVResult checkPiece(unsigned int index, char* data, unsigned int length) = 0;
};
