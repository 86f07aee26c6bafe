// The transfer life cycle of the application model: pause, resume and
// removal, progress, the failures the engine and the service report, the
// managed cache, and the tick's snapshots of the engine's figures.

#include "ZVApp.h"

#include <algorithm>

#include "ZVAppCi.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"

namespace {

// Results of the model that carry no name of their own in the result list.
const ZVResult kTransfersNoPeers = static_cast<ZVResult>(-10180);
const ZVResult kTransfersNoPieces = static_cast<ZVResult>(-10190);
const ZVResult kTransfersEmailFailure = static_cast<ZVResult>(-10200);
const ZVResult kTransfersZoneNeedsAuth = static_cast<ZVResult>(-10380);
const ZVResult kTransfersZoneInvalidKey = static_cast<ZVResult>(-10390);

bool transfersPausable(const ZVTransferState& r)
{
    return r.m_state != ZVTransferState::ZV_PACKAGING && r.m_state != ZVTransferState::ZV_WAITING &&
           r.m_state != ZVTransferState::ZV_COMPLETE;
}

// The facade holds the transfer failed and suspended: the engine stopped it
// (a full disk, a file it may not write) and only a resume goes on with it.
bool transfersStoppedByEngine(ZVAppCi& facade, uint32_t torNo)
{
    ZVAppCi::TransferFacts facts;
    return facade.getTransferFacts(torNo, &facts) && facts.facadeState == 5 && facts.suspended;
}

} // namespace

// ---- Lookups ----

std::vector<ZVTransferState*> ZVApp::TransfersOf(uint32_t torNo) const
{
    std::vector<ZVTransferState*> out;
    auto range = m_transferMap.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(it->second);
    return out;
}

ZVTransferState* ZVApp::FirstUnfinishedTransfer(uint32_t torNo) const
{
    auto range = m_transferMap.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->m_downloadProgress != 1000)
            return it->second;
    return nullptr;
}

// Compares addresses only: the record may have been freed already.
bool ZVApp::HoldsTransfer(uint32_t torNo, const ZVTransferState* record) const
{
    auto range = m_transferMap.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == record)
            return true;
    return false;
}

// ---- Start ----

void ZVApp::StartTorrent(uint32_t torNo, const boost::filesystem::wpath& directory, const std::string& password,
                         ZVResult* result)
{
    if (!directory.empty())
        m_facade->setTorrentDirectory(torNo, directory);
    if (!password.empty()) {
        const ZVResult r = m_facade->setPassword(torNo, password);
        if (r != ZV_OK) {
            ZVLOG_OBJ_ERROR(this, "password failed");
            if (result != nullptr)
                *result = r;
            return;
        }
    }
    const ZVResult r = m_facade->resumeTransfer(torNo, true);
    if (r != ZV_OK) {
        if (result != nullptr)
            *result = r;
        return;
    }
    std::vector<ZVFileInfo> files;
    m_facade->getTorrentFiles(torNo, &files);
    auto range = m_transferMap.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it) {
        ZVTransferState* t = it->second;
        if (t->m_state == ZVTransferState::ZV_PACKAGING || t->m_state == ZVTransferState::ZV_COMPLETE)
            continue;
        t->m_state = ZVTransferState::ZV_ACTIVE;
        t->m_files = files;
        if (!directory.empty())
            t->m_path = directory;
    }
    if (result != nullptr)
        *result = ZV_OK;
}

// ---- Pause and resume ----

void ZVApp::PauseTorrent(uint32_t torNo)
{
    ZVLOG_OBJ_INFO(this, "App: PauseTorrent");
    bool changed = false;
    auto range = m_transferMap.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it)
        if (transfersPausable(*it->second)) {
            it->second->m_state = ZVTransferState::ZV_PAUSED;
            changed = true;
        }
    if (!changed)
        return;
    ZVLOG_OBJ_DEBUG(this, "Calling suspend transfer");
    m_facade->suspendTransfer(torNo, true);
    HoldPausedProgress(torNo);
    OnUpdateViews(torNo, ZV_VIEW_BOTH);
}

// The engine counts bytes ahead of the progress reports still queued for the
// model: the paused row shows what the engine held when it was paused at
// once, and those reports, arriving later, would only move a row that says
// its bytes stopped.
void ZVApp::HoldPausedProgress(uint32_t torNo)
{
    const int32_t held = m_facade->getReportedDownloadPerMille(torNo);
    for (ZVTransferState* r : TransfersOf(torNo)) {
        if (r->m_state != ZVTransferState::ZV_PAUSED || r->m_direction == ZVTransferState::ZV_SENT ||
            r->m_downloadProgress >= 1000)
            continue;
        // Without the engine's count the row keeps its reports; a download
        // the row never saw start, or one whose bytes are all in, has them
        // still to come through their report.
        if (held <= 0 || held >= 1000 || r->m_downloadProgress == 0)
            continue;
        r->m_downloadProgress = static_cast<uint32_t>(held);
        r->m_progressHeld = true;
    }
}

void ZVApp::ResumeTorrent(uint32_t torNo)
{
    if (m_facade->allTorrentsPaused())
        m_facade->pauseAllTorrents(false);
    ZVLOG_OBJ_INFO(this, "App: ResumeTorrent");
    bool changed = false;
    bool seeds = false;
    auto range = m_transferMap.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it) {
        ZVTransferState* r = it->second;
        if (!transfersPausable(*r))
            continue;
        r->m_state = ZVTransferState::ZV_ACTIVE;
        r->m_progressHeld = false;
        if (r->m_errorCode == ZV_RENAME_FAILURE)
            r->m_errorCode = ZV_OK;
        if (r->m_direction == ZVTransferState::ZV_SENT)
            seeds = true;
        changed = true;
    }
    if (seeds)
        m_facade->requestSeeds(torNo);
    if (!changed)
        return;
    m_facade->resumeTransfer(torNo, true);
    OnUpdateViews(torNo, ZV_VIEW_BOTH);
}

namespace {
std::vector<uint32_t> transfersAllNumbers(ZVApp& app)
{
    // A copy: pausing and resuming never changes the lists, but the walk
    // should not depend on that.
    std::vector<uint32_t> out;
    for (int d = 0; d < ZVTransferState::ZV_DIRECTIONS; ++d)
        for (ZVTransferState* r : *app.GetTransfers(static_cast<ZVTransferState::ZVTransferDirection>(d)))
            out.push_back(r->m_torrentNumber);
    return out;
}
} // namespace

void ZVApp::PauseAllTransfers()
{
    m_facade->pauseAllTorrents(true);
    for (uint32_t torNo : transfersAllNumbers(*this))
        PauseTorrent(torNo);
}

void ZVApp::ResumeAllTransfers()
{
    m_facade->pauseAllTorrents(false);
    for (uint32_t torNo : transfersAllNumbers(*this))
        ResumeTorrent(torNo);
}

// After a new sign-in the engine's transfers that the user left running
// start over: once per torrent, whatever the number of its records.
void ZVApp::RestartActiveTorrents()
{
    for (auto it = m_transferMap.begin(); it != m_transferMap.end();) {
        const uint32_t torNo = it->first;
        bool active = false;
        for (; it != m_transferMap.end() && it->first == torNo; ++it)
            active = active || it->second->m_state == ZVTransferState::ZV_ACTIVE;
        if (!active)
            continue;
        ZVLOG_OBJ_DEBUG(this, "Calling suspend transfer");
        m_facade->suspendTransfer(torNo, false);
        m_facade->resumeTransfer(torNo, false);
    }
}

// ---- Removal ----

const char* ZVApp::CancelReason(const ZVTransferState& record)
{
    switch (record.m_state) {
    case ZVTransferState::ZV_PAUSED:
        return "paused";
    case ZVTransferState::ZV_ACTIVE:
        return "active";
    case ZVTransferState::ZV_COMPLETE:
        return "complete";
    case ZVTransferState::ZV_FAILED:
        if (record.m_errorCode == kTransfersNoPeers)
            return "err_no_peers";
        if (record.m_errorCode == ZV_ERR_TRACKER)
            return "err_tracker";
        if (record.m_errorCode == ZV_ERR_EXPIRED || record.m_errorCode == ZV_ERR_EXPIREDONTIME)
            return "err_expired";
        if (record.m_errorCode == kTransfersEmailFailure)
            return "err_email";
        if (record.m_errorCode == kTransfersNoPieces)
            return "err_no_pieces";
        if (record.m_errorCode == ZV_RENAME_FAILURE)
            return "rename_failure";
        return "unknown";
    default:
        return "unknown";
    }
}

void ZVApp::DeleteTorrent(uint32_t torNo, bool deleteFiles, bool purged, bool updateViews)
{
    ZVLOG_OBJ_INFO(this, "App: DeleteTorrent");
    std::string reason = "unknown";
    int32_t progress = 0;
    int32_t rate = 0;
    RestTorrentMap::iterator rest = m_restTorrents.end();
    if (ZVTransferState* original = FindOriginalTransfer(m_transferMap, torNo)) {
        ZVTorrentHash hash;
        if (m_facade->getTorrentHash(torNo, &hash))
            rest = m_restTorrents.find(hash);
        if (original->m_direction != ZVTransferState::ZV_SENT) {
            progress = static_cast<int32_t>(original->m_downloadProgress);
            rate = static_cast<int32_t>(m_facade->getDownloadRate(torNo));
        } else {
            progress = static_cast<int32_t>(original->m_uploadProgress);
            rate = static_cast<int32_t>(m_facade->getUploadRate(torNo));
        }
        reason = CancelReason(*original);
        // Files that collided with the user's own stay where they are,
        // whichever record or package record learnt of it.
        if (rest != m_restTorrents.end() && rest->second.fileConflict)
            deleteFiles = false;
        for (const ZVTransferState* r : TransfersOf(torNo))
            if (r->m_fileConflict)
                deleteFiles = false;
    }
    for (ZVTransferState* r : TransfersOf(torNo))
        RemoveTransfer(r);
    if (purged)
        reason = "purged";
    m_facade->cancelTransfer(torNo, deleteFiles, rate, reason, progress);
    if (rest != m_restTorrents.end())
        m_restTorrents.erase(rest);
    if (updateViews)
        OnUpdateViews(torNo, ZV_VIEW_ALL);
    OnUpdateRSSQueue();
}

void ZVApp::DeleteTransfer(int index, ZVTransferState::ZVTransferDirection direction, bool updateViews)
{
    ZVLOG_OBJ_INFO(this, "App: DeleteTransfer");
    TransferList* list = GetTransfers(direction);
    if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->size())
        return;
    ZVTransferState* record = (*list)[static_cast<size_t>(index)];
    list->erase(list->begin() + index);
    if (direction == ZVTransferState::ZV_CHANNEL)
        OnUpdateRSSQueue();
    auto range = m_transferMap.equal_range(record->m_torrentNumber);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == record) {
            m_transferMap.erase(it);
            break;
        }
    delete record;
    if (updateViews)
        OnUpdateViews(0, ZV_VIEW_ALL);
}

void ZVApp::DeleteTransfer(ZVTransferState* record, ZVTransferState::ZVTransferDirection direction, bool updateViews)
{
    TransferList* list = GetTransfers(direction);
    if (list == nullptr)
        return;
    auto it = std::find(list->begin(), list->end(), record);
    if (it != list->end())
        DeleteTransfer(static_cast<int>(it - list->begin()), direction, updateViews);
}

void ZVApp::DeleteAllTransfers(ZVTransferState::ZVTransferDirection direction, bool deleteFiles)
{
    TransferList* list = GetTransfers(direction);
    if (list == nullptr)
        return;
    if (deleteFiles) {
        // Every pass removes at least the first record, so this ends.
        while (!list->empty())
            DeleteTorrent(list->front()->m_torrentNumber, true, false, false);
    } else {
        // A removal takes out one record or all records of one torrent, so
        // the index is clamped to what is left on every step.
        size_t i = list->size();
        while (i > 0 && !list->empty()) {
            i = std::min(i, list->size()) - 1;
            ZVTransferState* r = (*list)[i];
            if (GetTransCount(m_transferMap, r->m_torrentNumber) == 1)
                DeleteTorrent(r->m_torrentNumber, false, false, false);
            else
                DeleteTransfer(static_cast<int>(i), direction, false);
        }
    }
    OnUpdateViews(0, ZV_VIEW_ALL);
}

// ---- Progress ----

void ZVApp::UpdatePackagePercent(uint32_t torNo, int32_t percent)
{
    bool wrote = false;
    bool visited = false;
    int32_t last = 0;
    for (ZVTransferState* r : TransfersOf(torNo)) {
        if (!HoldsTransfer(torNo, r))
            continue;
        visited = true;
        if (percent == -1) {
            r->m_packagingPercent = -1;
            r->m_state = ZVTransferState::ZV_FAILED;
            wrote = SaveAttributes5(torNo) || wrote;
        } else if (percent != r->m_packagingPercent) {
            r->m_packagingPercent = percent;
            r->m_state = ZVTransferState::ZV_PACKAGING;
            if (percent == 100) {
                wrote = SaveAttributes5(torNo) || wrote;
                r->m_state = ZVTransferState::ZV_ACTIVE;
                OnPackageComplete(r);
            }
        }
        if (HoldsTransfer(torNo, r))
            last = r->m_packagingPercent;
    }
    if (!visited)
        return;
    OnUpdateViews(torNo, last == 100 ? ZV_VIEW_ALL : ZV_VIEW_SENT);
    if (wrote)
        m_facade->saveState();
}

void ZVApp::UpdateTransferPercent(uint32_t torNo, int32_t value, int which)
{
    int viewType = 0;
    bool changed = false;
    bool wrote = false;
    const uint32_t perMille = value < 0 ? 0 : static_cast<uint32_t>(value);
    // The channel of an item that completed rotates once the walk is over.
    std::string completedChannel;
    // Callbacks may remove records: walk a copy and skip what has gone.
    for (ZVTransferState* r : TransfersOf(torNo)) {
        if (!HoldsTransfer(torNo, r))
            continue;
        viewType = std::max(viewType, r->m_direction == ZVTransferState::ZV_SENT ? 2 : 1);
        if (which == 0) {
            if (r->m_uploadProgress >= 1000 || r->m_uploadProgress == perMille)
                continue;
            changed = true;
            if (r->m_uploadProgress == 0) {
                OnUploadStarted(r);
                viewType = 3;
                if (!HoldsTransfer(torNo, r))
                    continue;
            }
            r->m_uploadProgress = std::max(r->m_uploadProgress, perMille);
            if (r->m_state == ZVTransferState::ZV_FAILED && !transfersStoppedByEngine(*m_facade, torNo))
                r->m_state = ZVTransferState::ZV_ACTIVE;
            if (perMille >= 1000 && r->m_direction == ZVTransferState::ZV_SENT) {
                r->m_state = ZVTransferState::ZV_COMPLETE;
                r->m_completed = ZVGetCurrentDateTime();
                wrote = SaveAttributes5(torNo) || wrote;
                viewType = 3;
            }
        } else {
            if (r->m_downloadProgress == 1000 || r->m_downloadProgress == perMille)
                continue;
            // Only the last of the bytes, which completes it, passes a
            // held pause.
            if (r->m_progressHeld) {
                if (r->m_state == ZVTransferState::ZV_PAUSED && perMille < 1000)
                    continue;
                r->m_progressHeld = false;
            }
            if (r->m_downloadProgress == 0) {
                bool veto = false;
                OnDownloadStarted(r, &veto);
                if (veto)
                    return;
                viewType = 3;
                if (!HoldsTransfer(torNo, r)) {
                    changed = true;
                    continue;
                }
            }
            changed = true;
            r->m_downloadProgress = std::min<uint32_t>(perMille, 1000);
            // Reports of pieces stored before the engine stopped the transfer
            // may come after its failure: they count, but do not hide the
            // failure from the user, who has to act on it (make room).
            if (r->m_state == ZVTransferState::ZV_FAILED && !transfersStoppedByEngine(*m_facade, torNo))
                r->m_state = ZVTransferState::ZV_ACTIVE;
            if (r->m_downloadProgress == 1000 && r->m_direction != ZVTransferState::ZV_SENT) {
                r->m_state = ZVTransferState::ZV_COMPLETE;
                r->m_completed = ZVGetCurrentDateTime();
                r->m_downloadedOnce = true;
                wrote = SaveAttributes5(torNo) || wrote;
                if (r->m_direction == ZVTransferState::ZV_CHANNEL && !r->m_channelAddress.empty())
                    completedChannel = r->m_channelAddress;
                OnDownloadComplete(r);
                viewType = 3;
            }
        }
    }
    if (changed)
        OnUpdateViews(torNo, static_cast<UpdateViewType>(viewType));
    if (wrote)
        m_facade->saveState();
    if (!completedChannel.empty())
        CheckRssFifo(completedChannel.c_str());
}

// ---- Failures ----

void ZVApp::PurgeTorrent(uint32_t torNo)
{
    ZVLOG_OBJ_INFO(this, "App: PurgeTorrent");
    auto range = m_transferMap.equal_range(torNo);
    const bool deleteFiles = m_facade->getPurgeOnExpiry(torNo);
    if (range.first == range.second) {
        // Nobody here holds the transfer; left in the facade, its purge
        // would come back every second.
        m_facade->cancelTransfer(torNo, deleteFiles, 0, "purged", 0);
    } else {
        OnCanceledTorrent(range.first->second, true, deleteFiles, true);
    }
    ZVTorrentHash hash;
    if (m_facade->getTorrentHash(torNo, &hash))
        GetRestTorrentData(hash)->second.purged = true;
}

void ZVApp::ExpiredTorrent(uint32_t torNo)
{
    ZVLOG_OBJ_INFO(this, "App: ExpiredTorrent");
    ZVTransferState* r = FirstUnfinishedTransfer(torNo);
    // A package that a web source still serves has not expired for us.
    if (r == nullptr || m_facade->hasCdnSource(torNo))
        return;
    auto rest = GetRestTorrentData(torNo);
    if (rest != m_restTorrents.end())
        rest->second.expired = true;
    r->m_expired = true;
    if (r->m_direction == ZVTransferState::ZV_RECEIVED || r->m_direction == ZVTransferState::ZV_CHANNEL)
        OnExpiredTorrent(r);
}

void ZVApp::CanceledTorrent(uint32_t torNo)
{
    ZVLOG_OBJ_INFO(this, "App: CancelledTorrent");
    ZVLOG_OBJ_DEBUG(this, "Calling suspend transfer");
    m_facade->suspendTransfer(torNo, true);
    ZVTransferState* r = FirstUnfinishedTransfer(torNo);
    if (r == nullptr)
        return;
    r->m_state = ZVTransferState::ZV_FAILED;
    r->m_errorCode = ZV_ERR_EXPIRED;
    if (r->m_direction == ZVTransferState::ZV_RECEIVED || r->m_direction == ZVTransferState::ZV_CHANNEL)
        OnCanceledTorrent(r, true, true, false);
}

void ZVApp::BlacklistTorrent(uint32_t torNo)
{
    ZVLOG_OBJ_INFO(this, "App: BlacklistTorrent");
    ZVTransferState* r = FirstUnfinishedTransfer(torNo);
    if (r == nullptr)
        return;
    auto rest = GetRestTorrentData(torNo);
    if (rest != m_restTorrents.end())
        rest->second.blacklisted = true;
    if (r->m_direction == ZVTransferState::ZV_RECEIVED || r->m_direction == ZVTransferState::ZV_CHANNEL)
        OnBlacklistTorrent(r);
}

void ZVApp::CoreError(uint32_t torNo, ZVResult code)
{
    if (code == kTransfersNoPeers)
        ZVLOG_OBJ_DEBUG(this, "App OnCoreError: %d (tID=%d)", static_cast<int>(code), static_cast<int>(torNo));
    else
        ZVLOG_OBJ_ERROR(this, "App OnCoreError: %d (tID=%d)", static_cast<int>(code), static_cast<int>(torNo));
    // A callback may delete this record, another one or the whole transfer:
    // every record is checked before it is handed on.
    for (ZVTransferState* r : TransfersOf(torNo)) {
        if (m_transferMap.count(torNo) == 0)
            break;
        if (HoldsTransfer(torNo, r))
            OnCoreError(r, code);
    }
}

void ZVApp::ZoneFailure(uint32_t torNo, ZVResult code)
{
    for (ZVTransferState* r : TransfersOf(torNo)) {
        if (!HoldsTransfer(torNo, r))
            continue;
        r->m_state = ZVTransferState::ZV_FAILED;
        r->m_errorCode = code;
        OnCoreError(r, code);
    }
    m_facade->suspendTransfer(torNo, true);
}

void ZVApp::ZoneInvalidKey(uint32_t torNo)
{
    ZVLOG_OBJ_INFO(this, "App: ZoneInvalidKey");
    auto rest = GetRestTorrentData(torNo);
    if (rest == m_restTorrents.end())
        return;
    rest->second.zoneInvalidKey = true;
    ZoneFailure(torNo, kTransfersZoneInvalidKey);
}

void ZVApp::ZoneNeedsAuth(uint32_t torNo, const std::string& authText)
{
    ZVLOG_OBJ_INFO(this, "App: ZoneNeedsAuth");
    auto rest = GetRestTorrentData(torNo);
    if (rest == m_restTorrents.end())
        return;
    rest->second.zoneNeedsAuth = true;
    rest->second.zoneAuthUrl = authText;
    ZoneFailure(torNo, kTransfersZoneNeedsAuth);
}

void ZVApp::MustRunP2P(uint32_t torNo)
{
    ZVLOG_OBJ_INFO(this, "App: MustRunP2P");
    auto rest = GetRestTorrentData(torNo);
    if (rest != m_restTorrents.end())
        rest->second.mustRunP2P = true;
}

void ZVApp::FileNameConflict(uint32_t torNo, bool badName)
{
    ZVTransferState* last = nullptr;
    for (int d = 0; d < ZVTransferState::ZV_DIRECTIONS; ++d) {
        for (ZVTransferState* r : *GetTransfers(static_cast<ZVTransferState::ZVTransferDirection>(d))) {
            if (r->m_torrentNumber != torNo || r->m_downloadProgress > 999)
                continue;
            r->m_state = ZVTransferState::ZV_WAITING;
            r->m_fileConflict = true;
            auto rest = GetRestTorrentData(torNo);
            if (rest != m_restTorrents.end())
                rest->second.fileConflict = true;
            last = r;
            break;
        }
    }
    if (last != nullptr) {
        OnFileNameConflict(last, badName);
        return;
    }
    // No download waits on the name: a package sent from here whose own
    // files cannot be served (gone, or named without their full paths). The
    // sender is told as of any other file error, not left at 0 % for good.
    for (ZVTransferState* r : *GetTransfers(ZVTransferState::ZV_SENT))
        if (r->m_torrentNumber == torNo && r->m_state != ZVTransferState::ZV_COMPLETE) {
            CoreError(torNo, ZV_FAILURE);
            return;
        }
}

// ---- Managed cache ----

void ZVApp::CheckManagedCache(uint32_t limitMB)
{
    TransferList* list = GetTransfers(ZVTransferState::ZV_MANAGED);
    // 64-bit: a limit above 429 GB times ten, and sizes summed past 4 TiB,
    // would wrap in 32 bits and trim a cache that is within its limit.
    const uint64_t threshold = static_cast<uint64_t>(limitMB) * 10 / 9;
    uint64_t sizeMB = GetTotalKBytes(list) / 1024;
    if (list->size() == 1 || threshold >= sizeMB)
        return;
    while (list->size() > 1) {
        ZVTransferState* oldest = list->front();
        for (ZVTransferState* r : *list)
            if (r->m_completed < oldest->m_completed)
                oldest = r;
        DeleteTorrent(oldest->m_torrentNumber, true, false, false);
        sizeMB = GetTotalKBytes(list) / 1024;
        if (sizeMB < threshold)
            break;
    }
}

void ZVApp::ClearManagedCache(bool alsoReceived)
{
    DeleteAllTransfers(ZVTransferState::ZV_MANAGED, true);
    if (alsoReceived)
        DeleteAllTransfers(ZVTransferState::ZV_RECEIVED, false);
}

// ---- The tick's snapshots of the engine's figures and progress ----

const ZVTransferSnapshot* ZVApp::TransferSnapshot(uint32_t torNo) const
{
    const auto found = m_transferSnapshots.find(torNo);
    return found == m_transferSnapshots.end() ? nullptr : &found->second;
}

void ZVApp::ApplyTransferSnapshots(const ZVCoreMsg* tick)
{
    const ZVTransferSnapshots* snapshots = ZVCoreMsg_tickSnapshots(tick);
    if (snapshots == nullptr || snapshots->empty())
        return;
    std::vector<uint32_t> changed;
    changed.reserve(snapshots->size());
    bool progress = false;
    for (const ZVTransferSnapshot& s : *snapshots) {
        if (s.gone) {
            m_transferSnapshots.erase(s.torrent);
            continue;
        }
        m_transferSnapshots[s.torrent] = s;
        if (s.hasDownloads)
            RaiseDownloadCount(s.torrent, s.downloads);
        progress = progress || s.reportsProgress();
        changed.push_back(s.torrent);
    }
    // The engine's progress, once a tick for each transfer that reported,
    // as its download and upload percent events would have told it. The
    // callbacks may drop records, never the tick's copy walked here.
    if (progress)
        for (const ZVTransferSnapshot& s : *snapshots) {
            if (s.hasDownloadPerMille)
                UpdateTransferPercent(s.torrent, static_cast<int32_t>(s.downloadPerMille), 1);
            if (s.hasUploadPerMille)
                UpdateTransferPercent(s.torrent, static_cast<int32_t>(s.uploadPerMille), 0);
        }
    if (!changed.empty())
        OnTransfersChanged(changed);
}

void ZVApp::RaiseDownloadCount(uint32_t torNo, uint32_t count)
{
    // The tracker's count may lag what was seen before (another tracker,
    // a restart): the row never shows fewer than it showed.
    const int32_t n = static_cast<int32_t>(count);
    if (n == -1)
        return;
    const auto range = m_transferMap.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->m_direction == ZVTransferState::ZV_SENT && n > it->second->m_downloadCount)
            it->second->m_downloadCount = n;
}

void ZVApp::PollSentDelivery()
{
    // The engine reports the peers' share only when it changes, and a
    // recipient that completes and leaves may take its last report with it:
    // read every second from the ticks' copy, the sent row never shows less
    // than what the recipients were seen to hold.
    std::vector<uint32_t> sending;
    for (const ZVTransferState* r : *GetTransfers(ZVTransferState::ZV_SENT))
        if (r->m_state == ZVTransferState::ZV_ACTIVE && r->m_uploadProgress < 1000 &&
            std::find(sending.begin(), sending.end(), r->m_torrentNumber) == sending.end())
            sending.push_back(r->m_torrentNumber);
    for (uint32_t torNo : sending) {
        const ZVTransferSnapshot* s = TransferSnapshot(torNo);
        const uint32_t available = s != nullptr && s->hasPeerShare ? s->peerShare : 0;
        if (available == 0 || available > 1000)
            continue;
        bool behind = false;
        for (const ZVTransferState* r : TransfersOf(torNo))
            behind = behind || (r->m_direction == ZVTransferState::ZV_SENT && r->m_uploadProgress < available);
        if (behind)
            UpdateTransferPercent(torNo, static_cast<int32_t>(available), 0);
    }
}
