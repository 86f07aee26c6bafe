/*
 * Answers an end-of-piece notice with an error log, nothing else.
 */
#include "ZVRtmpMediaManager.h"

#include "ZVLog.h"

void ZVRtmpMediaManager::notifyEndPiece(uint32_t)
{
    ZVLOG_ERROR("media manager %x: should only happen on live streams", (unsigned)(uintptr_t)this);
}
