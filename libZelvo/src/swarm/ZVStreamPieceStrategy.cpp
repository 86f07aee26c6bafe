/*
 * Picks one of three request styles for a metainfo-based transfer by the download's measured
 * speed, after choosing how large each requested block should be.
 */
#include "ZVStreamPieceStrategy.h"

#include <algorithm>

#include "ZVDownload.h"
#include "ZVDownloader.h"
#include "ZVFileLayout.h"
#include "ZVLog.h"
#include "ZVMetaInfoLayout.h"
#include "ZVPieceManager.h"

void ZVStreamPieceStrategy::generateRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, bool)
{
    if (dynamic_cast<ZVMetaInfoLayout*>(&pm.getLayout()) == nullptr) {
        ZVLOG_OBJ_ERROR(this, "ZVStreamPieceStrategy only works with ZVMetaInfoLayout");
        return;
    }
    unsigned int size = d.preferredBlockSize();
    if (!d.forCDN()) {
        const unsigned int fast = d.getDownloader().fastPeerCount();
        uint64_t s = pm.getLayout().pieceLen(0);
        if (fast > 0)
            s /= fast;
        // Rounds the per-peer share up to 8192: a 262144-byte piece over 5 fast peers gives 52428,
        // then 57344. The next line still caps it at the preferred size.
        s = std::max<uint64_t>(8192, (s + 8191) / 8192 * 8192);
        size = static_cast<unsigned int>(std::min<uint64_t>(size, s));
    }
    switch (d.runningSpeed()) {
    case 0: newPeerRequests(pm, d, out, size, false); break;
    case 1: slowPeerRequests(pm, d, out, size, false); break;
    case 2: fastPeerRequests(pm, d, out, size, false); break;
    default: break;
    }
}
