#include "ZVTorrentRtmpAccess.h"

#include <boost/make_shared.hpp>

#include "ZVLog.h"
#include "ZVRtmpFlvManager.h"
#include "ZVRtmpLiveManager.h"
#include "ZVRtmpMp4Manager.h"
#include "ZVTorrent.h"

int64_t ZVTorrentRtmpAccess::getLastPlayTime(ZVTorrent* torrent)
{
    return torrent->getLastPlayTime();
}

ZVResult ZVTorrentRtmpAccess::addConn(ZVTorrent* torrent, boost::shared_ptr<ZVRtmpConn>& conn)
{
    return torrent->addConn(conn);
}

bool ZVTorrentRtmpAccess::encryptsOnDisk(ZVTorrent* torrent)
{
    return torrent->getStorageFlag();
}

std::vector<char> ZVTorrentRtmpAccess::getEncStart(ZVTorrent* torrent)
{
    return torrent->getEncStart();
}

ZVResult ZVTorrentRtmpAccess::checkKey(ZVTorrent* torrent, ZVStreamEncrypter* encrypter)
{
    return torrent->checkKey(encrypter);
}

bool ZVTorrentRtmpAccess::isLive(ZVTorrent* torrent)
{
    return torrent->isLive();
}

uint64_t ZVTorrentRtmpAccess::getTotalSize(ZVTorrent* torrent)
{
    return torrent->getTotalSize();
}

ZVStorageManager* ZVTorrentRtmpAccess::getStorageManager(ZVTorrent* torrent)
{
    return torrent->getStorageManager();
}

boost::shared_ptr<ZVRtmpMediaManager>
ZVTorrentRtmpAccess::createMediaManager(const std::string& mimeType, ZVNetCore& core, ZVTorrent* torrent,
                                        ZVStreamEncrypter* decrypter, const ZVRtmpLiveStart& live,
                                        const boost::shared_ptr<ZVRtmpMediaManagerListener>& listener)
{
    if (mimeType == "video/x-flv")
        return boost::make_shared<ZVRtmpFlvManager>(core, *torrent, decrypter, listener);
    if (mimeType == "video/mp4")
        return boost::make_shared<ZVRtmpMp4Manager>(core, *torrent, decrypter, listener);
    // A live manager plays only a live layout's pieces; a package is no stream.
    if (mimeType == "video/x-zelvo-live" && torrent->isLive())
        return boost::make_shared<ZVRtmpLiveManager>(core, *torrent, decrypter, live.fromLiveEnd, live.startOffset,
                                                     live.noDuration, listener);
    ZVLOG_OBJ_INFO(this, "no media manager for %s in this build", mimeType.c_str());
    return boost::shared_ptr<ZVRtmpMediaManager>();
}
