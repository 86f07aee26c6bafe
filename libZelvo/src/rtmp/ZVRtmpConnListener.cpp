/*
 * Default listener callbacks that ignore what they are given and answer the two calls that return
 * a value with -1 and false.
 */
#include "ZVRtmpConnListener.h"

ZVRtmpConnListener::~ZVRtmpConnListener() {}

void ZVRtmpConnListener::onPackageUrl(ZVUrlParser&, ZVRtmpConn&) {}

int ZVRtmpConnListener::onAssignTorrent(ZVRtmpConn&, ZVTorrent**)
{
    // The torrent pointer is left unwritten here.
    return -1;
}

void ZVRtmpConnListener::onVideoData(const ZVRtmp::VideoData&) {}

void ZVRtmpConnListener::onAudioData(const ZVRtmp::AudioData&) {}

void ZVRtmpConnListener::onNotify(const ZVRtmp::Notify&) {}

void ZVRtmpConnListener::onFlvTags(const ZVRtmp::FlvTags&) {}

bool ZVRtmpConnListener::takeBack(const boost::shared_ptr<ZVRtmpConn>&)
{
    return false;
}
