#pragma once

#include "ZVRtmpTorrentAccess.h"

class ZVStreamTransfer;

// The RTMP side's view of the engine's transfers: every question is asked of
// the transfer's streams view, an adopted connection is handed it as a
// viewer (this side's adapter wraps the connection and reports its end), and a viewer's media manager is chosen by the MIME
// type its connect URL names ("video/x-flv": ZVRtmpFlvManager, "video/mp4":
// ZVRtmpMp4Manager), reading the transfer's pieces through its storage.
// A live stream has no manager in this build. Core thread only, like the
// transfers it reaches.
class ZVTorrentRtmpAccess : public ZVRtmpTorrentAccess {
public:
    int64_t getLastPlayTime(ZVTorrent* torrent) override;
    ZVResult addConn(ZVTorrent* torrent, boost::shared_ptr<ZVRtmpConn>& conn) override;
    bool encryptsOnDisk(ZVTorrent* torrent) override;
    std::vector<char> getEncStart(ZVTorrent* torrent) override;
    ZVResult checkKey(ZVTorrent* torrent, ZVStreamEncrypter* encrypter) override;
    uint64_t getTotalSize(ZVTorrent* torrent) override;
    bool isLive(ZVTorrent* torrent) override;
    bool liveStreamEnded(ZVTorrent* torrent) override;
    ZVDiskWork* getDiskWork(ZVTorrent* torrent) override;
    boost::shared_ptr<ZVRtmpMediaManager>
    createMediaManager(const std::string& mimeType, ZVNetCore& core, ZVTorrent* torrent, ZVStreamEncrypter* decrypter,
                       const ZVRtmpLiveStart& live,
                       const boost::shared_ptr<ZVRtmpMediaManagerListener>& listener) override;

protected:
    // The streams view of the transfer the RTMP side names: the transfer
    // itself (tests that name their own handles answer a fake).
    virtual ZVStreamTransfer& streams(ZVTorrent* torrent);
};
