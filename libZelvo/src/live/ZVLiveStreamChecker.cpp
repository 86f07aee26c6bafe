/*
 * Reports success for every piece without looking at its data.
 */
#include "ZVLiveStreamChecker.h"

ZVResult ZVLiveStreamChecker::checkPiece(unsigned int, char*, unsigned int) { return ZV_OK; }
