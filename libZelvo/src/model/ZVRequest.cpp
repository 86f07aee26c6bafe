/*
 * Creates one shared byte block of length zero in piece 0.
 */
#include "ZVRequest.h"

#include "ZVBlock.h"

const boost::shared_ptr<ZVRequest> ZVRequest::g_lowestRequest(new ZVBlock(0, 0, 0));
