#pragma once

#include <boost/shared_ptr.hpp>

class ZVRtmpConn;
class ZVTorrent;
class ZVUrlParser;
namespace ZVRtmp {
class AudioData;
class FlvTags;
class Notify;
class VideoData;
} // namespace ZVRtmp

// How an RTMP connection reports to whoever holds it: the RTMP server until
// the connection is bound, then the transfer it plays. Core thread only.
class ZVRtmpConnListener {
public:
    virtual ~ZVRtmpConnListener();
    // The connect command named a package URL.
    virtual void onPackageUrl(ZVUrlParser& url, ZVRtmpConn& conn);
    // Bind the connection to the transfer of its hash: 1 when bound (and the
    // transfer stored through torrent), anything else when not. The base
    // binds nothing and returns -1.
    virtual int onAssignTorrent(ZVRtmpConn& conn, ZVTorrent** torrent);
    // Media and data messages the player sent; the base ignores them.
    virtual void onVideoData(const ZVRtmp::VideoData& message);
    virtual void onAudioData(const ZVRtmp::AudioData& message);
    virtual void onNotify(const ZVRtmp::Notify& message);
    virtual void onFlvTags(const ZVRtmp::FlvTags& message);
    // The connection is finished: the holder drops it, which may destroy it
    // during this call. Called at most once per connection.
    virtual void onClose(ZVRtmpConn& conn) = 0;
    // Called by the connection's destructor.
    virtual void onClosing(ZVRtmpConn& conn) = 0;
    // The holder that handed the connection on (the RTMP server) takes it
    // back to finish writing its last words once its transfer lets go of
    // it, and listens to it again; false when it cannot (the base).
    virtual bool takeBack(const boost::shared_ptr<ZVRtmpConn>& conn);
};
