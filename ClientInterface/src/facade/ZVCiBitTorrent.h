#pragma once

// Ordinary BitTorrent metainfo files: a record made from the ".torrent",
// created in the engine at once (no token from the service, no password),
// and reported to the service with the BitTorrent messages. Main thread only.

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVCi;
class ZVMetaInfo;
class ZVTorrentStatus;

class ZVCiBitTorrent : private boost::noncopyable {
public:
    explicit ZVCiBitTorrent(ZVCi& ci);

    ZVResult startBittorrentDownload(const boost::filesystem::wpath& metainfoFile,
                                     const boost::filesystem::wpath& dstDir, uint32_t* outTorrent, bool suspended,
                                     const std::string& transferType, const boost::shared_ptr<ZVMetaInfo>& opened);
    void doResumeBittorrent(ZVTorrentStatus* record);

private:
    void sendBtStart(ZVTorrentStatus* record);
    ZVResult startBittorrentInEngine(ZVTorrentStatus* record);

    ZVCi& m_ci;
};
