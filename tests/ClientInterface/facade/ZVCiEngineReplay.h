#pragma once

// The facade's recording engines see one creation call; what it asks to run
// with the creation they replay as the calls the real engine makes for it on
// its thread, in the same order, so that a test reads each setting and the
// start by name.

#include "ZVCiEngine.h"
#include "ZVTransferArgs.h"

namespace zvtest {

inline void replayStart(ZVCiEngine& e, unsigned int id, const ZVTransferArgs& args)
{
    const ZVTransferArgs::Start& run = args.run;
    if (run.settings) {
        e.setSourceUrl(id, run.sourceUrl);
        e.setSequentialDownload(id, run.sequentialDownload);
        e.setTargetRates(id, run.streamedTargetRate, run.idleTargetRate);
        e.setMaxHttpConns(id, run.maxHttpConns);
        e.setSpToken(id, run.spToken);
        e.setLastPlayTime(id, run.lastPlayTime);
        e.setNoP2P(id, run.noP2P);
        e.setTrackerToken(id, run.trackerToken, args.trackerUrl, args.udpTrackerPort);
        if (run.requestSeeds)
            e.requestSeeds(id);
    }
    if (run.start)
        e.startTorrent(id, run.resumeCheck, run.asleep);
}

}  // namespace zvtest
