// Ordinary BitTorrent metainfo files in the facade: a record made from the
// ".torrent", created in the engine at once (no token from the service, no
// password), and reported to the service with the BitTorrent messages.

#include <cstring>
#include <string>

#include "ZVCiBitTorrent.h"

#include "ZVCi.h"
#include "ZVCiReceiving.h"
#include "ZVCiSession.h"
#include "ZVCiText.h"
#include "ZVCiTransfers.h"
#include "ZVCiEngine.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

ZVCiBitTorrent::ZVCiBitTorrent(ZVCi& ci) : m_ci(ci) {}

ZVResult ZVCiBitTorrent::startBittorrentDownload(const fs::wpath& metainfoFile, const fs::wpath& dstDir,
                                                 uint32_t* outTorrent, bool suspended, const std::string& transferType,
                                                 const boost::shared_ptr<ZVMetaInfo>& opened)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    boost::shared_ptr<ZVTorrentStatus> ts;
    try {
        ts = ZVTorrentStatus::createFromBittorrentFile(m_ci, metainfoFile, dstDir, suspended, opened);
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_INFO(&m_ci, "Failed to start downloading bittorrent file %s, err = %s : %s",
                       ZVCi_pathText(metainfoFile).c_str(), ZVResult_name(e.result), e.toStr().c_str());
        return e.result;
    }
    if (!ts) {
        ZVLOG_OBJ_INFO(&m_ci, "Failed to start downloading bittorrent file %s, err = %s : %s",
                       ZVCi_pathText(metainfoFile).c_str(), ZVResult_name(ZV_ERR_INVALID_CONTENT),
                       "not a metainfo file");
        return ZV_ERR_INVALID_CONTENT;
    }
    const uint32_t no = ts->getTorrentNo();
    ZVLOG_OBJ_INFO(&m_ci, "Downloading bittorrent file %s, tor# %d", ZVCi_pathText(metainfoFile).c_str(),
                   static_cast<int>(no));
    ts->m_transferType = transferType;

    ZVResult settled = ZV_OK;
    if (m_ci.m_receiving->settleUnstartable(ts, nullptr, outTorrent, &settled))
        return settled;
    ts->m_state = ZVTorrentStatus::StateTransferring;
    m_ci.addTorrent(ts);
    if (outTorrent != nullptr)
        *outTorrent = no;
    if (ts->m_suspend || m_ci.m_allTorrentsPaused) {
        // Not going to the engine now: the reading is not held meanwhile.
        ts->takeOpenedPackage();
        return ZV_OK;
    }

    sendBtStart(ts.get());
    const ZVResult r = startBittorrentInEngine(ts.get());
    if (r != ZV_OK) {
        if (r == ZV_ERR_DUPLICATE_TORRENT && outTorrent != nullptr)
            *outTorrent = m_ci.findActiveDuplicateNo(ts.get());
        // The record stays listed in error, so it keeps the metainfo copy
        // that a later resume creates it from.
        return r;
    }
    return ZV_OK;
}

void ZVCiBitTorrent::doResumeBittorrent(ZVTorrentStatus* ts)
{
    ts->m_state = ZVTorrentStatus::StateTransferring;
    if (!m_ci.m_session->loggedIn() || m_ci.m_allTorrentsPaused)
        return;
    if (!ts->m_gotToken)
        sendBtStart(ts);
    // A transfer the engine already has is woken, never made twice: the
    // engine would refuse the second and the record would end in error.
    if (ts->getCoreId() != 0) {
        if (ts->m_pausedInEngine && m_ci.engine() != nullptr) {
            ts->engineRunStarted();
            m_ci.engine()->wakeTorrent(ts->getCoreId());
            ts->m_pausedInEngine = false;
        }
        return;
    }
    startBittorrentInEngine(ts);
}

void ZVCiBitTorrent::sendBtStart(ZVTorrentStatus* ts)
{
    if (!m_ci.m_services)
        return;
    const ZVBuf* rss = ts->getEitherAttribute("rssUrl");
    const std::string rssUrl = rss != nullptr ? std::string(rss->data, strnlen(rss->data, rss->length)) : std::string();
    m_ci.m_services->btDownloadStarting(ts->getTorrentNo(), ts->m_hash, m_ci.getPid(), ts->m_guid, ts->m_transferType,
                                             ZVCi_torrentCookie(ts->getTorrentNo()), rssUrl, ts->m_tracker);
}

ZVResult ZVCiBitTorrent::startBittorrentInEngine(ZVTorrentStatus* ts)
{
    ZVCiEngine* e = m_ci.engine();
    if (e == nullptr)
        return ZV_ERR_ZVCI_STOPPED;
    const bool startFlag = ts->m_error == ZV_ERR_DUPLICATE_FILE ? false : ts->m_startedOnce;
    ZVMetaInfoTorrentArgs args;
    args.packageFile = ts->m_relFile;
    args.destDir = ts->m_dstDir;
    args.metaInfo = ts->takeOpenedPackage();
    args.run.start = true;
    args.run.resumeCheck = startFlag;
    unsigned int id = 0;
    const ZVResult r = e->createTorrent(args, &id);
    if (r != ZV_OK) {
        m_ci.transfers().failCreation(ts, r, ZVCiTransfers::Creator::BitTorrent);
        return r;
    }
    m_ci.transfers().bindCreated(ts, id, ZVCiTransfers::Creator::BitTorrent);
    char text[65];
    TorrentIDToJSrv(ts->m_hash, text);
    ZVLOG_OBJ_INFO(&m_ci, "Starting torrent %s", text);
    ts->engineRunStarted();
    ts->m_startedOnce = true;
    m_ci.checkPublicZone(ts);
    return ZV_OK;
}
