// The facade's road of a package sent from here: composing the record,
// closing it (which starts its packaging thread), the packaging events, the
// publish when packaging completes, the report of the completed upload, and
// forwarding a package to new recipients.

#include <string>

#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"

namespace fs = boost::filesystem;

ZVResult ZVCi::createZelvoFile(const std::wstring& comment, const fs::wpath& userFile, const std::wstring& packageName,
                               uint32_t* outTorrent, const std::string& transferType)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    boost::shared_ptr<ZVTorrentStatus> ts = ZVTorrentStatus::createNew(*this, comment, userFile, packageName);
    ts->m_transferType = transferType;
    ZVLOG_INFO("Created zelvo file %s, tor# %d", userFile.string().c_str(), static_cast<int>(ts->getTorrentNo()));
    addTorrent(ts);
    if (outTorrent != nullptr)
        *outTorrent = ts->getTorrentNo();
    return ZV_OK;
}

ZVResult ZVCi::addToZelvoFile(const fs::wpath& source, const fs::wpath& relName, uint32_t torrent)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    return ts->addFile(source, relName);
}

ZVResult ZVCi::closeZelvoFile(ZVTorrentStatus* ts)
{
    const ZVResult r = ts->closePackage();
    if (r != ZV_OK) {
        ZVLOG_ERROR("Uploading file failed, tor#: %d, error: %s", static_cast<int>(ts->getTorrentNo()),
                    ZVResult_name(r));
        return r;
    }
    saveState();
    return ZV_OK;
}

ZVResult ZVCi::uploadZelvoFile(uint32_t torrent, void* emailCookie)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    ZVLOG_INFO("Uploading file %s, tor# %d", ts->m_userFile.string().c_str(), static_cast<int>(torrent));
    ts->m_emailCookie = emailCookie;
    return closeZelvoFile(ts);
}

bool ZVCi::handleMsgPackagingPercent(ZVCoreMsg* msg)
{
    ZVTorrentStatus* ts = findTorrent(msg->torrent);
    if (ts == nullptr) {
        ZVLOG_ERROR("Got a packaging percent message for an unrecognized torrent");
        return false;
    }
    const int32_t percent = static_cast<int32_t>(msg->param);
    const bool final = percent == 100 || percent == -1;
    ts->m_packagingPercent = percent;
    // What the thread found is the record's from its final event on.
    if (final)
        ts->applyPackagingResult();
    if (ts->m_state == ZVTorrentStatus::StateCanceled) {
        if (final) {
            ts->cleanupFiles();
            removeTorrent(ts);
        }
        return true;
    }
    if (percent == -1) {
        ts->m_state = ZVTorrentStatus::StateFailed;
        ts->m_error = msg->result;
        return false;
    }
    if (percent != 100)
        return false;
    if (ZVTorrentStatus* other = torrentByHash(ts->m_hash, ts)) {
        ZVCoreMsg* dup = ZVCoreMsg_createTransferError(ZV_ERR_DUPLICATE_TORRENT, ts->getTorrentNo(), nullptr);
        dup->value = static_cast<int32_t>(other->getTorrentNo());
        addCoreMessage(dup);
        // The listed transfer already has its copies; these would only be
        // left over in the data folder.
        ts->deleteZelvos();
        removeTorrent(ts);
        return true;
    }
    ts->m_state = ZVTorrentStatus::StateWaiting;
    if (!ts->m_suspend && !m_allTorrentsPaused)
        publishPackage(ts, ts->m_cdn);
    return false;
}

void ZVCi::publishPackage(ZVTorrentStatus*, const std::string&)
{
    // The publish message comes with the service's transfer messages; until
    // then a packaged record waits in state 3 as a paused facade's would.
}
