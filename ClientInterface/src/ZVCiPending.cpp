// Stand-ins for operations whose full form comes with other areas of the
// facade: plain BitTorrent downloads. The receive path calls them; each area
// replaces its part here when it lands.

#include "ZVCi.h"

#include "ZVLog.h"
#include "ZVTorrentStatus.h"

ZVResult ZVCi::startBittorrentDownload(const boost::filesystem::wpath&, const boost::filesystem::wpath&, uint32_t*,
                                       bool, const std::string&)
{
    ZVLOG_WARN("Plain BitTorrent files are opened by the BitTorrent code");
    return ZV_ERR_UNSUPPORTED_IN_BITTORRENT;
}
