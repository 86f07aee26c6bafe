// The restore of saved transfers: at launch the facade restarts each of its
// transfers, and the model rebuilds that transfer's records from the blob
// it stored with it, in whichever of the five versions it was written.

#include "ZVApp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ZVAppCi.h"
#include "ZVLog.h"

namespace {

// What the stored versions differ in when their records come back.
struct ZVRestoreVersion {
    // Managed records (direction 3) count as downloads for their state.
    bool managedDownloads;
    // A complete record resumes a suspended torrent, an unfinished send asks
    // for seeds (the first version knew neither).
    bool resumesAndSeeds;
    // The package attributes "premium" and the BitTorrent flag are read (the
    // package name always is from the second version on).
    bool premiumAndBitTorrent;
    bool packageName;
};

const ZVRestoreVersion kRestoreVersions[6] = {
    {false, false, false, false}, // no version 0
    {false, false, false, false}, {false, true, false, true}, {false, true, false, true},
    {true, true, true, true},     {true, true, true, true},
};

bool restoreIsDownload(uint32_t direction, const ZVRestoreVersion& v)
{
    return direction == ZVTransferState::ZV_RECEIVED || direction == ZVTransferState::ZV_CHANNEL ||
           (v.managedDownloads && direction == ZVTransferState::ZV_MANAGED);
}

// A package attribute as text: its bytes up to a terminating NUL.
std::string restoreAttributeText(const std::string& bytes) { return std::string(bytes.c_str()); }

} // namespace

void ZVApp::RestartTorrent(uint32_t torNo)
{
    ZVLOG_OBJ_INFO(this, "App: RestartTorrent");
    ZVAppCi::TransferFacts facts;
    if (!m_facade->getTransferFacts(torNo, &facts))
        return;
    // The facade restarts each saved transfer once; records already here
    // would be doubled, with the ids of the first.
    if (m_transferMap.count(torNo) != 0) {
        ZVLOG_OBJ_WARN(this, "App: tor# %u restarted again; its records stay as they are", torNo);
        return;
    }
    switch (GetAttributeVersion(torNo)) {
    case 1:
        RestartTorrent1(torNo);
        break;
    case 2:
        RestartTorrent2(torNo);
        break;
    case 3:
        RestartTorrent3(torNo);
        break;
    case 4:
        RestartTorrent4(torNo);
        break;
    case 5:
        RestartTorrent5(torNo);
        break;
    default:
        OnUnknownAttributeVersion(torNo);
        return;
    }
    OnUpdateViews(0, ZV_VIEW_ALL);
}

void ZVApp::RestartTorrent1(uint32_t torNo) { RestoreRecords(torNo, 1); }
void ZVApp::RestartTorrent2(uint32_t torNo) { RestoreRecords(torNo, 2); }
void ZVApp::RestartTorrent3(uint32_t torNo) { RestoreRecords(torNo, 3); }
void ZVApp::RestartTorrent4(uint32_t torNo) { RestoreRecords(torNo, 4); }
void ZVApp::RestartTorrent5(uint32_t torNo) { RestoreRecords(torNo, 5); }

void ZVApp::RestoreRecords(uint32_t torNo, uint32_t version)
{
    ZVAppCi::TransferFacts facts;
    if (version < 1 || version > 5 || !m_facade->getTransferFacts(torNo, &facts))
        return;
    const ZVRestoreVersion& v = kRestoreVersions[version];
    // Every version comes back as version-5 records with their texts in
    // UTF-8, ended within their fields, and only the fields that version
    // stored; a blob of another version, or whose length does not match its
    // count, gives none.
    std::vector<ZVTransferAttributes5_25> records;
    if (ReadTransferAttributes(torNo, records) != version || records.empty())
        return;

    const uint32_t sizeKB = static_cast<uint32_t>(std::min<uint64_t>(facts.totalBytes / 1024, UINT32_MAX));
    std::wstring packageName = facts.fileCount < 2 ? facts.userFile.stem().wstring() : facts.packageName;
    std::string attribute;
    if (v.packageName && m_facade->getTorrentAttribute(torNo, "packageName", &attribute))
        packageName = ZVUtf8ToWide(restoreAttributeText(attribute));
    const bool premium = v.premiumAndBitTorrent && m_facade->getTorrentAttribute(torNo, "premium", &attribute);
    std::vector<ZVFileInfo> files;
    m_facade->getTorrentFiles(torNo, &files);

    bool completeRecords = false;
    bool needsSeeds = false;
    // Last to first, as they were stored; the lists sort them by creation.
    for (size_t i = records.size(); i-- > 0;) {
        const ZVTransferAttributes5_25& a = records[i];
        const bool download = restoreIsDownload(a.direction, v);
        ZVTransferState::ZVTransferStates state =
            facts.suspended ? ZVTransferState::ZV_PAUSED : ZVTransferState::ZV_ACTIVE;
        if (a.direction == ZVTransferState::ZV_SENT && a.uploadProgress == 1000)
            state = ZVTransferState::ZV_COMPLETE;
        else if (download && a.downloadProgress == 1000)
            state = ZVTransferState::ZV_COMPLETE;
        if (a.downloadProgress == 0 && download && facts.suspended)
            state = ZVTransferState::ZV_WAITING;
        else if (state == ZVTransferState::ZV_COMPLETE && v.resumesAndSeeds)
            completeRecords = true;

        ZVTransferState* t = new ZVTransferState(
            ZVUtf8ToWide(a.counterpart, strnlen(a.counterpart, sizeof a.counterpart)), packageName,
            boost::filesystem::wpath(ZVUtf8ToWide(a.path, strnlen(a.path, sizeof a.path))), facts.description,
            a.downloadProgress, a.uploadProgress, sizeKB, 100,
            static_cast<ZVTransferState::ZVTransferDirection>(a.direction), state, a.downloadedOnce != 0, torNo,
            a.transferId);
        t->m_created = a.created;
        t->m_completed = a.completed;
        t->m_forwarded = a.forwarded != 0;
        t->m_fromPlugin = a.fromPlugin != 0;
        t->m_downloadCount = a.downloadCount;
        if (a.direction == ZVTransferState::ZV_CHANNEL) {
            t->m_channelAddress.assign(a.channelAddress, strnlen(a.channelAddress, sizeof a.channelAddress));
            t->m_keep = a.keep != 0;
            t->m_queued = a.queued != 0;
        }
        if (v.premiumAndBitTorrent) {
            t->m_bitTorrent = facts.bitTorrent;
            t->m_premium = premium;
        }
        t->SetImage(GetImageFromTransfer(t));
        t->m_files = files;
        if (AddTransfer(t, false, false, false) < 0) {
            delete t;
            continue;
        }
        if (v.resumesAndSeeds && a.direction == ZVTransferState::ZV_SENT && a.uploadProgress <= 999)
            needsSeeds = true;
    }
    // Complete packages go on serving even when the transfer was paused,
    // but only once signed in: saved transfers stay held until then.
    if (completeRecords && facts.suspended) {
        if (m_loginState == ZV_LOGGED_IN)
            ResumeTorrent(torNo);
        else if (std::find(m_resumeAfterLogin.begin(), m_resumeAfterLogin.end(), torNo) == m_resumeAfterLogin.end())
            m_resumeAfterLogin.push_back(torNo);
    }
    if (needsSeeds)
        m_facade->requestSeeds(torNo);
}
