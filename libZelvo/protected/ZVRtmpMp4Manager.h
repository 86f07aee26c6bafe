#pragma once

// Plays one MP4 file of a transfer to one RTMP viewer. So far only its view
// of the movie box exists; the playing side builds on it.

#include "ZVRtmpMp4ManagerMp4Data.h"

class ZVRtmpMp4Manager {
public:
    typedef ZVRtmpMp4ManagerMp4Data Mp4Data;
};
