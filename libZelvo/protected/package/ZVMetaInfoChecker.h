#pragma once

#include "ZVBuf.h"
#include "ZVPieceChecker.h"

class ZVMetaInfo;

// Compares a piece's SHA-1 digest with the package's. Never changes after
// construction, so disk threads may share it.
class ZVMetaInfoChecker : public ZVPieceChecker {
public:
    explicit ZVMetaInfoChecker(const ZVMetaInfo& metaInfo);
    ZVResult checkPiece(unsigned int index, char* data, unsigned int length) override;

    ZVBuf m_pieces;
};
