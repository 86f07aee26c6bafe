// Stand-ins for operations whose full form comes with other areas of the
// facade: the suspension and resumption of one transfer (pause and resume)
// and plain BitTorrent downloads. The receive path calls them; each area
// replaces its part here when it lands.

#include "ZVCi.h"

#include "ZVLog.h"
#include "ZVTorrentStatus.h"

ZVResult ZVCi::suspendTransfer(uint32_t torrent, bool reportPause)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    char hex[65];
    TorrentIDToJSrv(ts->m_hash, hex);
    ZVLOG_INFO("Suspending tor# %d, hash %s", static_cast<int>(torrent), hex);
    if (!ts->m_suspend) {
        ts->m_suspend = true;
        pauseInCore(ts, reportPause);
    }
    return ZV_OK;
}

ZVResult ZVCi::resumeTransfer(uint32_t torrent, bool reportResume)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    ZVLOG_INFO("Resuming tor# %d", static_cast<int>(torrent));
    if (!ts->m_suspend)
        return ZV_OK;
    const ZVResult r = ts->checkPassword();
    if (r != ZV_OK)
        return r;
    ts->m_suspend = false;
    doResume(ts, reportResume);
    return ZV_OK;
}

void ZVCi::doResume(ZVTorrentStatus* ts, bool reportResume)
{
    if (ts->m_isBitTorrent) {
        ZVLOG_WARN("tor# %u: BitTorrent downloads resume with the BitTorrent code", ts->getTorrentNo());
        return;
    }
    if (!ts->resumableState())
        return;
    ts->m_state = ZVTorrentStatus::StateWaiting;
    if (!reportResume)
        ts->m_skipNextReport = true;
    if (!m_loggedIn)
        return;
    if (!ts->m_absFile.empty() && !ts->m_gotToken) {
        ZVLOG_WARN("tor# %u: a package sent from here is published by the sending code", ts->getTorrentNo());
        return;
    }
    sendStartRequest(ts);
}

ZVResult ZVCi::startBittorrentDownload(const boost::filesystem::wpath&, const boost::filesystem::wpath&, uint32_t*,
                                       bool, const std::string&)
{
    ZVLOG_WARN("Plain BitTorrent files are opened by the BitTorrent code");
    return ZV_ERR_UNSUPPORTED_IN_BITTORRENT;
}
