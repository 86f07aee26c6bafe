#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVDiskWork;
class ZVNetCore;
class ZVRtmpConn;
class ZVRtmpMediaManager;
class ZVRtmpMediaManagerListener;
class ZVStreamEncrypter;
class ZVTorrent;

// What the live media manager takes beyond the common arguments.
struct ZVRtmpLiveStart {
    ZVRtmpLiveStart() : fromLiveEnd(false), startOffset(0), noDuration(false) {}
    bool fromLiveEnd;     // the start offset counts back from the live end
    int64_t startOffset;  // without its sign
    bool noDuration;
};

// Everything the RTMP server and its connections need of the transfers they
// play, in one narrow interface: the engine's server owner answers it from
// its transfers, tests hand a fake. The RTMP side never reaches into a
// ZVTorrent itself, it only passes the pointer back here. Core thread only.
class ZVRtmpTorrentAccess {
public:
    virtual ~ZVRtmpTorrentAccess();
    // The time (microseconds since 1970) after which the transfer may no
    // longer be played; 0 or less: no limit.
    virtual int64_t getLastPlayTime(ZVTorrent* torrent) = 0;
    // The transfer takes the connection over: installs its own listener on
    // it and keeps it. ZV_OK when it did.
    virtual ZVResult addConn(ZVTorrent* torrent, boost::shared_ptr<ZVRtmpConn>& conn) = 0;
    // The transfer keeps its data encrypted in its files, so players need a key.
    virtual bool encryptsOnDisk(ZVTorrent* torrent) = 0;
    // The 16-byte start value of the transfer's cipher.
    virtual std::vector<char> getEncStart(ZVTorrent* torrent) = 0;
    // ZV_OK when the encrypter's key (null: the package's own) passes the
    // package's key check.
    virtual ZVResult checkKey(ZVTorrent* torrent, ZVStreamEncrypter* encrypter) = 0;
    // Total size in bytes of the transfer's files.
    virtual uint64_t getTotalSize(ZVTorrent* torrent) = 0;
    // A live transfer: open-ended, played over RTMP only.
    virtual bool isLive(ZVTorrent*) { return false; }
    // A live transfer that has nothing more to play (see the transfer).
    virtual bool liveStreamEnded(ZVTorrent*) { return false; }
    // The disk threads the transfer reads through, as a connection that
    // cancels its own reads when it goes sees them (null when none).
    virtual ZVDiskWork* getDiskWork(ZVTorrent* torrent) = 0;
    // The media manager for one of the MIME types "video/x-flv", "video/mp4"
    // and "video/x-zelvo-live"; empty when this build has none for it.
    // Creating it starts its work.
    virtual boost::shared_ptr<ZVRtmpMediaManager>
    createMediaManager(const std::string& mimeType, ZVNetCore& core, ZVTorrent* torrent, ZVStreamEncrypter* decrypter,
                       const ZVRtmpLiveStart& live, const boost::shared_ptr<ZVRtmpMediaManagerListener>& listener) = 0;
};
