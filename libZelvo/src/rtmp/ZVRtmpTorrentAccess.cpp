/*
 * Holds the access interface's destructor out of line, nothing more.
 */
#include "ZVRtmpTorrentAccess.h"

ZVRtmpTorrentAccess::~ZVRtmpTorrentAccess() {}
