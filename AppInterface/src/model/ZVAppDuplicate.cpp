// A package the user opened or built again while the facade already holds
// it: the new records join the transfer that holds the content, and a send
// that was still being packaged goes out at once as a re-send of that
// package.

#include "ZVApp.h"

#include <algorithm>

#include "ZVAppCi.h"
#include "ZVLog.h"

ZVResult ZVApp::RestStartRefusal(const RestTorrentData& d)
{
    if (d.blacklisted)
        return ZV_ERR_TORRENT_BLOCKED;
    if (d.fileConflict)
        return ZV_ERR_FILE_CREATE;
    if (d.zoneInvalidKey)
        return ZV_ERR_ZONE_INVALIDKEY;
    if (d.zoneNeedsAuth)
        return ZV_ERR_ZONE_NEEDSAUTH;
    if (d.expired)
        return ZV_ERR_TORRENT_EXPIRED;
    return ZV_OK;
}

void ZVApp::DuplicateTorrent(uint32_t newTorNo, int32_t existingNumber)
{
    ZVLOG_OBJ_INFO(this, "App: DuplicateTorrent");
    const uint32_t existing = static_cast<uint32_t>(existingNumber);
    const uint32_t available = m_facade->getPctAvailableOnPeers(existing);
    ZVAppCi::TransferFacts facts;
    if (newTorNo == existing || !m_facade->getTransferFacts(existing, &facts)) {
        ZVLOG_OBJ_ERROR(this, "App: tor# %u duplicates tor# %u, which is unknown", newTorNo, existing);
        return;
    }
    // What the service or the disk decided about the package holds for
    // every copy of it.
    ZVResult refusal = ZV_OK;
    ZVTorrentHash hash;
    if (m_facade->getTorrentHash(existing, &hash)) {
        auto record = m_restTorrents.find(hash);
        if (record != m_restTorrents.end())
            refusal = RestStartRefusal(record->second);
    }

    // The records leave the map first; each goes back under the transfer
    // that holds the content, or (a send being packaged) with its mail.
    const std::vector<ZVTransferState*> moved = TransfersOf(newTorNo);
    m_transferMap.erase(newTorNo);
    for (ZVTransferState* r : moved) {
        r->m_torrentNumber = existing;
        if (facts.facadeState == 5) {
            r->m_state = ZVTransferState::ZV_FAILED;
        } else if (refusal != ZV_OK) {
            r->m_state = ZVTransferState::ZV_FAILED;
            r->m_errorCode = refusal;
        } else if (r->m_direction == ZVTransferState::ZV_SENT) {
            r->m_uploadProgress = std::min<uint32_t>(available, 1000);
            if (r->m_uploadProgress == 1000)
                r->m_state = ZVTransferState::ZV_COMPLETE;
        }
        r->m_transferId = GetNextTransID(m_transferMap, existing);
        if (r->m_state != ZVTransferState::ZV_PACKAGING) {
            m_transferMap.insert(std::make_pair(existing, r));
            continue;
        }
        TransferList* sent = GetTransfers(ZVTransferState::ZV_SENT);
        sent->erase(std::remove(sent->begin(), sent->end(), r), sent->end());
        r->m_packagingPercent = 100;
        r->m_state = ZVTransferState::ZV_ACTIVE;
        r->m_forwarded = true;
        SendEmail(r, false, true);
        // A mail that was not sent leaves the record with nobody: it comes
        // back to the list rather than being lost.
        if (!HoldsTransfer(existing, r))
            AddTransfer(r, true, false);
    }
    if (!facts.suspended) {
        auto range = m_transferMap.equal_range(existing);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->m_state == ZVTransferState::ZV_PAUSED)
                it->second->m_state = ZVTransferState::ZV_ACTIVE;
    }
    OnUpdateViews(0, ZV_VIEW_ALL);
}
