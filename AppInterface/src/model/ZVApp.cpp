#include "ZVApp.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "ZVAppCi.h"
#include "ZVAppRestHandlerFactory.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"

// The build id is a build setting (ZV_BUILD_ID), not a constant of the code.
#ifndef ZV_BUILD_ID
#define ZV_BUILD_ID "MG 36944"
#endif

namespace {

// Results of the model that carry no name of their own in the result list.
const ZVResult kTorrentStatusFailure = static_cast<ZVResult>(-10180);
const ZVResult kEmailFailure = static_cast<ZVResult>(-10200);

const size_t kCounterpartField = sizeof(ZVTransferAttributes5_25::counterpart);
const size_t kChannelField = sizeof(ZVTransferAttributes5_25::channelAddress);
const size_t kPathField = sizeof(ZVTransferAttributes5_25::path);

template <size_t N>
void putText(char (&field)[N], const std::string& text, size_t cut)
{
    std::memcpy(field, text.data(), std::min(cut, N - 1));
}

} // namespace

ZVApp::ZVApp(const boost::filesystem::wpath& dataDirectory)
    : m_facade(nullptr), m_transferLists(ZVTransferState::ZV_DIRECTIONS), m_loginState(ZV_LOGGED_OUT),
      m_serviceStatus(static_cast<ZVMidComErr::IntermediateError>(0), std::string()), m_guest(false),
      m_nodeVerified(false), m_externalAddress(0), m_upgradeAvailable(false), m_majorUpgrade(false),
      m_stop(false), m_cacheClearRequest(false), m_dataDirectory(dataDirectory)
{
}

ZVApp::~ZVApp()
{
    for (auto& entry : m_transferMap)
        delete entry.second;
}

// ---- Verbs ----

ZVResult ZVApp::Login(const std::string& user, const std::string& password, bool again)
{
    ZVLOG_OBJ_INFO(this, "App: Login");
    m_userName = user;
    m_password = password;
    if (user.empty() && password.empty() && !m_guestWord.empty()) {
        m_userName = m_guestWord;
        m_password = m_guestWord;
    }
    m_loginState = again ? ZV_LOGGING_IN_AGAIN : ZV_LOGGING_IN;
    return m_facade->login(m_userName, m_password, reinterpret_cast<void*>(LOGIN_COOKIE));
}

void ZVApp::SetRestHandlerFactory(const std::shared_ptr<ZVAppRestHandlerFactory>& factory)
{
    m_restHandlers = factory;
}

void ZVApp::RegisterRestHandler()
{
    ZVLOG_OBJ_INFO(this, "App: RegisterRestHandler");
    if (m_facade == nullptr || !m_restHandlers) {
        ZVLOG_OBJ_ERROR(this, "App: no facade or no dispatcher for the REST handler");
        return;
    }
    // What the handler hears, and what its dispatcher answers later, only
    // posts to the queue this thread drains.
    m_facade->registerRestHandler(m_restHandlers->createRestHandler(m_facade->corePoster()));
}

void ZVApp::Logout(int reason)
{
    ZVLOG_OBJ_INFO(this, "App: Logout");
    m_facade->pauseAllTorrents(true);
    m_loginState = ZV_LOGGED_OUT;
    m_facade->logout(reason, nullptr);
    OnUpdateViews(0, ZV_VIEW_BOTH);
    OnLogout();
}

void ZVApp::LoginSuccessful(bool restart)
{
    ZVLOG_OBJ_INFO(this, "App: LoginSuccessful");
    m_loginState = ZV_LOGGED_IN;
    m_serviceStatus = ZVMidComErr(static_cast<ZVMidComErr::IntermediateError>(0), std::string());
    m_guest = !m_guestWord.empty() && m_userName == m_guestWord;
    m_facade->pauseAllTorrents(false);
    // The restore's resumes that waited for this sign-in; a torrent removed
    // meanwhile has no records left and is not touched.
    std::vector<uint32_t> waiting;
    waiting.swap(m_resumeAfterLogin);
    for (uint32_t torNo : waiting)
        if (m_transferMap.count(torNo) != 0)
            ResumeTorrent(torNo);
    if (restart)
        RestartActiveTorrents();
    OnLoginSuccessful();
    OnUpdateViews(0, ZV_VIEW_BOTH);
}

void ZVApp::LoginFailed(ZVResult result)
{
    ZVLOG_OBJ_INFO(this, "App: LoginFailed");
    m_loginState = ZV_LOGGED_OUT;
    OnLoginFailed(result);
    OnUpdateViews(0, ZV_VIEW_BOTH);
}

void ZVApp::Disconnected(ZVResult result)
{
    ZVLOG_OBJ_INFO(this, "App: Disconnected");
    m_loginState = ZV_LOGGED_OUT;
    OnDisconnected(result);
    OnUpdateViews(0, ZV_VIEW_BOTH);
}

// ---- The pump ----

uint32_t ZVApp::ProcessCoreMessages()
{
    for (;;) {
        ZVCoreMsg* record = nullptr;
        ZVResult kind = m_facade->peekCoreMessage(&record);
        if (kind == ZV_MSG_NOMSG) {
            record = nullptr;
            return m_facade->peekCoreMessage(&record) != ZV_MSG_NOMSG ? 1 : 0;
        }
        record = nullptr;
        kind = m_facade->getCoreMessage(&record);
        if (record == nullptr)
            return 0;
        HandleCoreMessage(kind, record);
        m_facade->destroyCoreMessage(record);
        if (kind == ZV_MSG_SHUTTING_DOWN)
            return ZV_MSG_SHUTTING_DOWN;
    }
}

int32_t ZVApp::Run()
{
    while (!m_stop) {
        ZVCoreMsg* record = nullptr;
        ZVResult kind = m_facade->getCoreMessageTimeout(&record, 100);
        if (kind != ZV_ERR_TIMEOUT && record != nullptr) {
            HandleCoreMessage(kind, record);
            m_facade->destroyCoreMessage(record);
            if (kind == ZV_MSG_SHUTTING_DOWN)
                break;
        }
        if (m_cacheClearRequest) {
            m_cacheClearRequest = false;
            ClearManagedCache(false);
        }
    }
    return 0;
}

void ZVApp::HandleCoreMessage(ZVResult kind, ZVCoreMsg* record)
{
    if (record == nullptr)
        return;
    switch (kind) {
    case ZV_MSG_DOWNLOAD_PERCENT:
        UpdateTransferPercent(record->torrent, static_cast<int32_t>(record->param), 1);
        break;
    case ZV_MSG_UPLOAD_PERCENT:
        UpdateTransferPercent(record->torrent, static_cast<int32_t>(record->param), 0);
        break;
    case ZV_MSG_PACKAGING_PERCENT:
        UpdatePackagePercent(record->torrent, static_cast<int32_t>(record->param));
        break;
    case ZV_MSG_ERROR:
        HandleErrorMessage(record);
        break;
    case ZV_MSG_TORRENTRESTART:
        RestartTorrent(record->torrent);
        break;
    case ZV_MSG_ALLTORRENTRESTART:
        OnAllTorrentsStarted();
        break;
    case ZV_XMPP_MAILRESULT:
        HandleMailResult(record, false);
        break;
    case ZV_XMPP_PUBLISHMAILRESULT:
        HandleMailResult(record, true);
        break;
    case ZV_XMPP_UPGRADEAVAILABLE: {
        XMPPUpgradeAvailableParams* p = ZVCoreMsg_params<XMPPUpgradeAvailableParams>(record);
        m_upgradeAvailable = true;
        m_majorUpgrade = p != nullptr && p->major;
        m_upgradeFile = ZVFileName(p != nullptr && p->path != nullptr ? boost::filesystem::wpath(ZVUtf8ToWide(p->path, std::strlen(p->path)))
                                                                      : boost::filesystem::wpath());
        OnUpgradeAvailable();
        break;
    }
    case ZV_MSG_LOGIN_RESULT:
        HandleLoginResult(record);
        break;
    case ZV_MSG_LOGIN_STATUS: {
        ZVLoginStatusParams* p = ZVCoreMsg_params<ZVLoginStatusParams>(record);
        if (p != nullptr && p->error != nullptr)
            m_serviceStatus = *p->error;
        break;
    }
    case ZV_MSG_TORRENTSTATUS:
        if (record->torrent != 0 && record->result == 0)
            CoreError(record->torrent, kTorrentStatusFailure);
        break;
    case ZV_MSG_TICK:
        ApplyTransferSnapshots(record);
        PollSentDelivery();
        OnTick();
        break;
    case ZV_XMPP_IPUPDATE: {
        XMPPIpUpdateParams* p = ZVCoreMsg_params<XMPPIpUpdateParams>(record);
        if (p != nullptr && p->address != m_externalAddress) {
            m_externalAddress = p->address;
            OnIPUpdate();
        }
        break;
    }
    case ZV_XMPP_USERPROFILE:
        HandleUserProfile(record);
        break;
    case ZV_MSG_EMAILSENDOK:
        break;
    case ZV_ERR_NETPROXY:
        OnProxyError(static_cast<unsigned>(record->result));
        break;
    case ZV_XMPP_RSS_NEW_ZELVO:
        NewRssItem(ZVCoreMsg_params<XMPPRssNewZelvoParams>(record));
        break;
    case ZV_XMPP_RSS_GET_FAILED: {
        XMPPRssGetFailedParams* p = ZVCoreMsg_params<XMPPRssGetFailedParams>(record);
        if (p != nullptr)
            OnRssItemFailed(p->givenUrl, p->title ? ZVUtf8ToWide(p->title, std::strlen(p->title)) : std::wstring(),
                            p->url);
        break;
    }
    case ZV_XMPP_CONNECTIVITYRESULT: {
        XMPPConnectivityResultParams* p = ZVCoreMsg_params<XMPPConnectivityResultParams>(record);
        if (p != nullptr)
            OnConnectiveityTest(static_cast<int>(p->tested) + static_cast<int>(p->reachable) * 65536);
        break;
    }
    case ZV_XMPP_BUGREPORTRESULT:
        if (record->value != 1)
            OnFailedBugReport();
        break;
    case ZV_MSG_ZONEMANAGER_RESULT: {
        ZVAppZoneRequest* request = static_cast<ZVAppZoneRequest*>(record->cookie);
        record->cookie = nullptr;
        XMPPZoneManagerParams* p = ZVCoreMsg_params<XMPPZoneManagerParams>(record);
        if (p != nullptr && p->join)
            HandleJoinZoneResult(record->result, request, p->authUrl, p->zoneKey);
        else
            HandleLeaveZoneResult(record->result, request);
        delete request;
        break;
    }
    case ZV_MSG_REQUESTPACKAGE_RESULT: {
        ZVAppRequestPackageResultHandler* handler = static_cast<ZVAppRequestPackageResultHandler*>(record->cookie);
        record->cookie = nullptr;
        if (handler != nullptr) {
            XMPPRequestPackageParams* p = ZVCoreMsg_params<XMPPRequestPackageParams>(record);
            handler->handleResult(record->result, p ? p->resultCode : nullptr, p ? p->packageFile : nullptr,
                                  p ? p->downloadUrl : nullptr, p ? p->errorMessage : nullptr);
            delete handler;
        }
        break;
    }
    case ZV_ERR_NOSERVADDR:
        // A service message refused for want of its address: discovery never
        // reached the service. During the first sign-in that is the
        // sign-in's failure, told to the user (and retried as any failed
        // sign-in is), not a message dropped with the sign-in waiting for
        // good. A sign-in again first ends the old session, whose refusal
        // says nothing of the new one, which goes on.
        if (record->torrent == 0 && m_loginState == ZV_LOGGING_IN)
            LoginFailed(ZV_ERR_NOSERVADDR);
        else
            ZVLOG_OBJ_ERROR(this, "App: no address for a service message (transfer %u)", record->torrent);
        break;
    case ZV_WARN_TRACKER:
        CoreError(record->torrent, ZV_WARN_TRACKER);
        break;
    case ZV_ERR_TRACKER:
        CoreError(record->torrent, ZV_ERR_TRACKER);
        break;
    default:
        ZVLOG_OBJ_DEBUG(this, "%s", ZVResult_name(kind));
        break;
    }
}

void ZVApp::HandleErrorMessage(ZVCoreMsg* record)
{
    uint32_t torNo = record->torrent;
    switch (record->result) {
    case ZV_ERR_DUPLICATE_TORRENT:
        DuplicateTorrent(torNo, record->value);
        break;
    case ZV_MSG_PURGE:
        PurgeTorrent(torNo);
        break;
    case ZV_ERR_ZONE_INVALIDKEY:
        ZoneInvalidKey(torNo);
        break;
    case ZV_ERR_ZONE_NEEDSAUTH:
        ZoneNeedsAuth(torNo, record->text ? std::string(record->text) : std::string());
        break;
    case ZV_ERR_MUSTRUNP2P:
        MustRunP2P(torNo);
        break;
    case ZV_ERR_EXPIRED:
    case ZV_ERR_EXPIREDONTIME:
        ExpiredTorrent(torNo);
        break;
    case ZV_ERR_TORRENT_CANCELLED:
        CanceledTorrent(torNo);
        break;
    case ZV_ERR_TORRENT_BLACKLISTED:
        BlacklistTorrent(torNo);
        break;
    case ZV_ERR_DUPLICATE_FILE:
        FileNameConflict(torNo, false);
        break;
    case ZV_ERR_FILE_CREATE:
    case ZV_ERR_BAD_FILENAME:
        FileNameConflict(torNo, true);
        break;
    default:
        if (torNo != 0) {
            CoreError(torNo, record->result);
            break;
        }
        // A service's failure that names no transfer (no address for a
        // service, an answer that could not be used). While signing in it
        // is the sign-in's: failed now rather than never, so that the user
        // hears of it and the shell can retry. Otherwise only the log.
        ZVLOG_OBJ_ERROR(this, "App: service error %d without a transfer", static_cast<int>(record->result));
        if (m_loginState == ZV_LOGGING_IN)
            LoginFailed(record->result);
        else if (m_loginState == ZV_LOGGING_IN_AGAIN)
            Disconnected(record->result);
        break;
    }
}

void ZVApp::HandleMailResult(ZVCoreMsg* record, bool publish)
{
    if (record->value == 1)
        return;
    if (!publish)
        ZVLOG_OBJ_ERROR(this, "APP: Send Email failed");
    ZVTransferState* t = TransferForMailCookie(record->cookie);
    if (t == nullptr)
        return;
    if (!publish) {
        int32_t before = t->m_mailRetries++;
        if (before == 0 && !UseSoapEmail()) {
            SendEmail(t, false, false);
            return;
        }
    }
    t->m_state = ZVTransferState::ZV_FAILED;
    t->m_errorCode = kEmailFailure;
    if (t->m_uploadProgress <= 999) {
        ZVLOG_OBJ_DEBUG(this, "Calling suspend transfer");
        m_facade->suspendTransfer(t->m_torrentNumber, true);
    }
    OnEmailFail(t);
}

void ZVApp::HandleLoginResult(ZVCoreMsg* record)
{
    ZVResult result = record->result;
    if (result == ZV_OK) {
        ZVLoginResultParams* p = ZVCoreMsg_params<ZVLoginResultParams>(record);
        if (p != nullptr) {
            m_nodeVerified = p->nodeVerified;
            if (p->captchaUrl != nullptr)
                m_captchaAddress = p->captchaUrl;
        }
    }
    if (m_loginState == ZV_LOGGING_IN) {
        if (result == ZV_OK)
            LoginSuccessful(false);
        else
            LoginFailed(result);
    } else if (m_loginState == ZV_LOGGING_IN_AGAIN) {
        if (result == ZV_OK)
            LoginSuccessful(true);
        else
            Disconnected(result);
    }
}

void ZVApp::HandleUserProfile(ZVCoreMsg* record)
{
    XMPPUserProfileParams* p = ZVCoreMsg_params<XMPPUserProfileParams>(record);
    if (record->result != ZV_OK || p == nullptr || p->emails == nullptr || p->fullName == nullptr)
        return;
    if (p->emails[0] == '\0' || p->fullName[0] == '\0') {
        Logout(6000);
        OnUpgrade07User();
        return;
    }
    m_guest = !m_guestWord.empty() && m_userName == m_guestWord;
    if (!m_guest) {
        if (m_senderAddress.empty())
            m_senderAddress = p->emails;
        if (m_senderName.empty())
            m_senderName = ZVUtf8ToWide(p->fullName, std::strlen(p->fullName));
    }
    OnProfileUpdated();
}

// ---- Mail cookies ----

void* ZVApp::MailCookie(uint32_t torNo, uint32_t transId)
{
    static_assert(sizeof(void*) >= 8, "a mail cookie holds two 32-bit numbers");
    return reinterpret_cast<void*>(static_cast<uintptr_t>(torNo) | (static_cast<uintptr_t>(transId) << 32));
}

ZVTransferState* ZVApp::TransferForMailCookie(void* cookie) const
{
    if (cookie == nullptr)
        return nullptr;
    uintptr_t word = reinterpret_cast<uintptr_t>(cookie);
    return GetTransferByID(m_transferMap, static_cast<uint32_t>(word & 0xFFFFFFFFu),
                           static_cast<uint32_t>(word >> 32));
}

// ---- Transfer records ----

ZVApp::TransferList* ZVApp::GetTransfers(ZVTransferState::ZVTransferDirection direction)
{
    unsigned d = static_cast<unsigned>(direction);
    return d < m_transferLists.size() ? &m_transferLists[d] : nullptr;
}

int ZVApp::AddTransfer(ZVTransferState* record, bool save, bool unpause, bool)
{
    if (unpause && m_facade->allTorrentsPaused())
        m_facade->pauseAllTorrents(false);
    ZVLOG_OBJ_INFO(this, "App: AddTransfer");
    TransferList* list = GetTransfers(record->m_direction);
    if (list == nullptr)
        return -1;
    // Newest first; a record goes after every record at least as new, so
    // equal times keep their arrival order.
    auto at = std::find_if(list->begin(), list->end(),
                           [record](const ZVTransferState* t) { return t->m_created < record->m_created; });
    int index = static_cast<int>(at - list->begin());
    list->insert(at, record);
    m_transferMap.insert(std::make_pair(record->m_torrentNumber, record));
    if (save)
        SaveAttributes5(record->m_torrentNumber);
    if (record->m_direction == ZVTransferState::ZV_SENT)
        m_facade->requestSeeds(record->m_torrentNumber);
    return index;
}

void ZVApp::RemoveTransfer(ZVTransferState* record)
{
    TransferList* list = GetTransfers(record->m_direction);
    if (list != nullptr)
        list->erase(std::remove(list->begin(), list->end(), record), list->end());
    auto range = m_transferMap.equal_range(record->m_torrentNumber);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == record) {
            m_transferMap.erase(it);
            break;
        }
    delete record;
}

ZVTransferState* ZVApp::LookupTransferState(const TransferList& list, const ZVTorrentHash& hash)
{
    for (ZVTransferState* t : list) {
        ZVTorrentHash h;
        if (m_facade->getTorrentHash(t->m_torrentNumber, &h) && h == hash)
            return t;
    }
    return nullptr;
}

ZVTransferState* ZVApp::LookupTransferState(const std::string& torrentId)
{
    ZVTorrentHash hash;
    if (!hash.fromHex(torrentId)) {
        ZVLOG_OBJ_DEBUG(this, "Bad torrentid: %s", torrentId.c_str());
        return nullptr;
    }
    for (const TransferList& list : m_transferLists)
        if (ZVTransferState* t = LookupTransferState(list, hash))
            return t;
    return nullptr;
}

ZVApp::TransferHashIndex ZVApp::IndexTransfersByHash()
{
    TransferHashIndex index;
    // Lists in the order the single look-up searches them, and the first
    // record of a hash kept: the same answer for every id.
    for (const TransferList& list : m_transferLists)
        for (ZVTransferState* t : list) {
            ZVTorrentHash h;
            if (m_facade->getTorrentHash(t->m_torrentNumber, &h))
                index.emplace(h, t);
        }
    return index;
}

std::shared_ptr<ZVAppImage> ZVApp::GetImageFromTransfer(ZVTransferState* record)
{
    std::string bytes;
    if (record == nullptr || !m_facade->getTorrentAttribute(record->m_torrentNumber, "thumbnail", &bytes) ||
        bytes.empty())
        return std::shared_ptr<ZVAppImage>();
    return CreateImage(bytes);
}

// ---- The attribute blob ----

bool ZVApp::SaveAttributes5(uint32_t torNo)
{
    uint32_t count = GetTransCount(m_transferMap, torNo);
    std::string buffer(static_cast<size_t>(count) * sizeof(ZVTransferAttributes5_25) + ZV_ATTRIBUTES_HEADER, '\0');
    uint32_t header[2] = {5, count};
    std::memcpy(&buffer[0], header, sizeof header);
    size_t at = ZV_ATTRIBUTES_HEADER;
    auto range = m_transferMap.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it, at += sizeof(ZVTransferAttributes5_25)) {
        const ZVTransferState& t = *it->second;
        ZVTransferAttributes5_25 r;
        std::memset(&r, 0, sizeof r);
        r.transferId = t.m_transferId;
        r.direction = static_cast<uint32_t>(t.m_direction);
        r.uploadProgress = t.m_uploadProgress;
        r.downloadProgress = t.m_downloadProgress;
        r.created = t.m_created;
        r.completed = t.m_completed;
        r.downloadedOnce = t.m_downloadedOnce;
        r.forwarded = t.m_forwarded;
        r.fromPlugin = t.m_fromPlugin;
        r.downloadCount = t.m_downloadCount;
        // Texts too long for their field are cut between characters, so
        // that what is read back is still valid UTF-8.
        std::string counterpart = ZVWideToUtf8(t.m_counterpart);
        putText(r.counterpart, counterpart, ZVUtf8CutLength(counterpart, kCounterpartField - 1));
        putText(r.channelAddress, t.m_channelAddress, std::min(t.m_channelAddress.size(), kChannelField - 1));
        r.keep = t.m_keep;
        std::string path = ZVWideToUtf8(t.m_path.wstring());
        putText(r.path, path, ZVUtf8CutLength(path, kPathField - 1));
        r.queued = t.m_queued ? 1 : 0;
        std::memcpy(&buffer[at], &r, sizeof r);
    }
    return m_facade->setLocalTorrentAttribute(torNo, ZV_TRANSFER_ATTRIBUTES_NAME, buffer.data(),
                                              static_cast<int>(buffer.size())) == ZV_OK;
}

void ZVApp::SaveAllAttributes()
{
    for (const TransferList& list : m_transferLists)
        for (const ZVTransferState* t : list)
            SaveAttributes5(t->m_torrentNumber);
    SaveRestTorrents();
    m_facade->saveState();
}

uint32_t ZVApp::GetAttributeVersion(uint32_t torNo)
{
    std::string blob;
    if (!m_facade->getLocalTorrentAttribute(torNo, ZV_TRANSFER_ATTRIBUTES_NAME, &blob))
        return 0;
    return ZVAttributeVersion(blob);
}

namespace {
template <class T, class F>
bool loadWith(ZVAppCi* facade, uint32_t torNo, std::vector<T>& out, F load)
{
    out.clear();
    std::string blob;
    if (!facade->getLocalTorrentAttribute(torNo, ZV_TRANSFER_ATTRIBUTES_NAME, &blob))
        return false;
    return load(blob, out);
}
} // namespace

bool ZVApp::LoadAttributes(uint32_t torNo, std::vector<ZVTransferAttributes>& out)
{
    return loadWith(m_facade, torNo, out, ZVLoadAttributes);
}

bool ZVApp::LoadAttributes2(uint32_t torNo, std::vector<ZVTransferAttributes2>& out)
{
    return loadWith(m_facade, torNo, out, ZVLoadAttributes2);
}

bool ZVApp::LoadAttributes3(uint32_t torNo, std::vector<ZVTransferAttributes3>& out)
{
    return loadWith(m_facade, torNo, out, ZVLoadAttributes3);
}

bool ZVApp::LoadAttributes4(uint32_t torNo, std::vector<ZVTransferAttributes4>& out)
{
    return loadWith(m_facade, torNo, out, ZVLoadAttributes4);
}

bool ZVApp::LoadAttributes5_25(uint32_t torNo, std::vector<ZVTransferAttributes5_25>& out)
{
    return loadWith(m_facade, torNo, out, ZVLoadAttributes5_25);
}

uint32_t ZVApp::ReadTransferAttributes(uint32_t torNo, std::vector<ZVTransferAttributes5_25>& out)
{
    out.clear();
    std::string blob;
    if (!m_facade->getLocalTorrentAttribute(torNo, ZV_TRANSFER_ATTRIBUTES_NAME, &blob))
        return 0;
    uint32_t refused = 0;
    uint32_t version = 0;
    // A restore runs on the main thread: a blob that cannot be read (memory
    // for its records) loses that transfer's records, not the application.
    try {
        version = ZVReadTransferAttributes(blob, out, &refused);
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "App: tor# %u: stored records not readable: %s", torNo, e.what());
        out.clear();
        return ZVAttributeVersion(blob);
    }
    if (refused != 0)
        ZVLOG_OBJ_ERROR(this, "App: tor# %u: %u stored records name no list; not restored", torNo, refused);
    return version;
}

// ---- REST package records ----

ZVApp::RestTorrentMap::iterator ZVApp::GetRestTorrentData(unsigned torrentNumber)
{
    ZVTorrentHash hash;
    if (!m_facade->getTorrentHash(torrentNumber, &hash))
        return m_restTorrents.end();
    return GetRestTorrentData(hash);
}

ZVApp::RestTorrentMap::iterator ZVApp::GetRestTorrentData(const ZVTorrentHash& hash)
{
    return m_restTorrents.emplace(hash, RestTorrentData()).first;
}

std::string ZVApp::RestTorrentsStoredForm() const
{
    std::string out;
    auto flag = [&out](const char* tag, bool on) {
        out += "<";
        out += tag;
        out += ">";
        out += on ? "1" : "0";
        out += "</";
        out += tag;
        out += ">";
    };
    for (const auto& entry : m_restTorrents) {
        const RestTorrentData& d = entry.second;
        out += "<rt><hash>" + entry.first.shortHex() + "</hash>";
        flag("b", d.blacklisted);
        flag("e", d.expired);
        flag("e2", d.purged);
        flag("fc", d.fileConflict);
        flag("zik", d.zoneInvalidKey);
        flag("zna", d.zoneNeedsAuth);
        flag("mrp", d.mustRunP2P);
        out += "<zau>" + d.zoneAuthUrl + "</zau></rt>";
        out.push_back('\0');
    }
    return out;
}

void ZVApp::SaveRestTorrents()
{
    std::string stored = RestTorrentsStoredForm();
    m_facade->setLocalAttribute("RestTorrents", stored.data(), static_cast<int>(stored.size()));
}

ZVResult ZVApp::RestTorrentResult(const RestTorrentData& d)
{
    // What refuses a start, then the purge, which only a record's later
    // answers carry.
    const ZVResult refusal = RestStartRefusal(d);
    if (refusal != ZV_OK)
        return refusal;
    return d.purged ? ZV_ERR_TORRENT_EXPIRED_2 : ZV_OK;
}

// ---- Defaults of the virtual interface ----

std::string ZVApp::GetBuildID() { return ZV_BUILD_ID; }
std::string ZVApp::OnRestGetKeyValue(const std::string&, const std::string&) { return std::string(); }
void ZVApp::OnRestSetKeyValue(const std::string&, const std::string&, const std::string&) {}
void ZVApp::OnTick() {}

void ZVApp::DoUpgrade() {}
void ZVApp::ResetIdleExit() {}
boost::filesystem::wpath ZVApp::GetManagedPath(const ZVTorrentStatusCommon&) { return boost::filesystem::wpath(); }

// ---- Seams to the transfer life cycle ----

void ZVApp::HandleJoinZoneResult(ZVResult result, ZVAppZoneRequest* request, const char* authUrl,
                                 const char* zoneKey)
{
    if (request != nullptr)
        request->OnJoinZoneResult(result, authUrl, zoneKey);
}
void ZVApp::HandleLeaveZoneResult(ZVResult result, ZVAppZoneRequest* request)
{
    if (request != nullptr)
        request->OnLeaveZoneResult(result);
}
std::shared_ptr<ZVAppImage> ZVApp::CreateImage(const std::string&) { return std::shared_ptr<ZVAppImage>(); }
