/*
 * Answers an end-of-piece notice with an error log and nothing else.
 */
#include "ZVRtmpMediaManager.h"

#include "ZVLog.h"

void ZVRtmpMediaManager::notifyEndPiece(uint32_t)
{
    ZVLOG_OBJ_ERROR(this, "should only happen on live streams");
}
