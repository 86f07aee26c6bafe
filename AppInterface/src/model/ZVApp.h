#pragma once

// The platform-neutral application model: it drains the facade's event
// queue on the main thread, keeps the application's transfer records in
// four lists (one per direction, newest first) and a map by torrent number
// that owns them, tracks the login state and the user's identity, and calls
// its virtual callbacks for every event. A shell derives from it and
// implements the callbacks. Everything runs on the thread that pumps.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ZVFileName.h"
#include "ZVMidComErr.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"
#include "ZVTransferAttributes.h"
#include "ZVTransferHelpers.h"
#include "ZVTransferSnapshot.h"
#include "ZVTransferState.h"

class ZVAppCi;
class ZVAppRestHandlerFactory;
class ZVTorrentStatusCommon;
struct ZVCoreMsg;
struct XMPPRssNewZelvoParams;

// The pending answer of a package request; the model runs it with the
// request's outcome once and then deletes it.
class ZVAppRequestPackageResultHandler {
public:
    virtual ~ZVAppRequestPackageResultHandler() {}
    virtual void handleResult(ZVResult result, const char* resultCode, const char* packageFile,
                              const char* downloadUrl, const char* errorMessage) = 0;
};

// A pending zone join or leave; deleted once its result was handled.
class ZVAppZoneRequest {
public:
    virtual ~ZVAppZoneRequest() {}
    // The zone result of the request, handed over once by the model's
    // default result handling (authUrl and zoneKey may be null).
    virtual void OnJoinZoneResult(ZVResult, const char*, const char*) {}
    virtual void OnLeaveZoneResult(ZVResult) {}
};

class ZVApp {
public:
    enum UpdateViewType { ZV_VIEW_BOTH = 0, ZV_VIEW_RECEIVED = 1, ZV_VIEW_SENT = 2, ZV_VIEW_ALL = 3 };
    enum LoginState { ZV_LOGGED_OUT = 0, ZV_LOGGED_IN = 1, ZV_LOGGING_IN = 2, ZV_LOGGING_IN_AGAIN = 5 };
    // How a package load was asked for: "/stream" or "/downloadStream", the
    // REST call "/rest/transfer.start", or a Flash player's RTMP package URL.
    enum StartType { ZV_START_STREAM = 0, ZV_START_REST = 1, ZV_START_RTMP = 2 };

    struct RestTokenData {
        std::string diskToken;
        bool validated = false;
    };
    struct RestTorrentData {
        bool blacklisted = false;
        bool expired = false;
        bool purged = false;
        bool fileConflict = false;
        bool zoneInvalidKey = false;
        bool zoneNeedsAuth = false;
        bool mustRunP2P = false;
        std::string zoneAuthUrl;
    };
    struct PackageUrlData {
        uint32_t torrentNumber = 0;
    };
    typedef std::vector<ZVTransferState*> TransferList;
    typedef std::map<ZVTorrentHash, RestTorrentData> RestTorrentMap;

    // The cookie of the model's login requests.
    static const uintptr_t LOGIN_COOKIE = 10080;

    explicit ZVApp(const boost::filesystem::wpath& dataDirectory);
    virtual ~ZVApp();
    ZVApp(const ZVApp&) = delete;
    ZVApp& operator=(const ZVApp&) = delete;

    // The facade the model talks to (not owned); set once after construction.
    void SetFacade(ZVAppCi* facade) { m_facade = facade; }
    ZVAppCi* GetFacade() const { return m_facade; }
    // The local REST API: what makes the handler RegisterRestHandler
    // installs (the REST area's, over its dispatcher and the host's liveness
    // flag, which the host clears when its shutdown begins: requests the
    // engine still hands over are then dropped unrun).
    void SetRestHandlerFactory(const std::shared_ptr<ZVAppRestHandlerFactory>& factory);
    // Installs the REST handler of this model in the engine's local server,
    // once the engine runs; a facade that is not running installs none.
    void RegisterRestHandler();
    // The word sent as user name and password of a guest login. A setting of
    // the host, never built in and never logged; while it is empty a login
    // with empty credentials is sent as it is.
    void SetGuestWord(const std::string& word) { m_guestWord = word; }

    // Verbs.
    ZVResult Login(const std::string& user, const std::string& password, bool again);
    void Logout(int reason);
    void LoginSuccessful(bool restart);
    void LoginFailed(ZVResult result);
    void Disconnected(ZVResult result);
    // Never frees the record; the caller does.
    void HandleCoreMessage(ZVResult kind, ZVCoreMsg* record);

    // Starts a transfer whose records exist: into the folder and with the
    // password when given. result (may be null) gets the outcome.
    void StartTorrent(uint32_t torNo, const boost::filesystem::wpath& directory, const std::string& password,
                      ZVResult* result);

    // Pause, resume and removal of transfers.
    void PauseTorrent(uint32_t torNo);
    void ResumeTorrent(uint32_t torNo);
    void PauseAllTransfers();
    void ResumeAllTransfers();
    // Removes the facade transfer and every record of it.
    void DeleteTorrent(uint32_t torNo, bool deleteFiles, bool purged, bool updateViews);
    // Remove one record only; the facade transfer stays.
    void DeleteTransfer(int index, ZVTransferState::ZVTransferDirection direction, bool updateViews);
    void DeleteTransfer(ZVTransferState* record, ZVTransferState::ZVTransferDirection direction, bool updateViews);
    void DeleteAllTransfers(ZVTransferState::ZVTransferDirection direction, bool deleteFiles);
    // The reason text sent with the cancel of a transfer whose record is
    // the given one.
    static const char* CancelReason(const ZVTransferState& record);

    // The channel rotation: a channel keeps at most as many complete, unkept
    // items as its download allowance; the oldest go (their files too when
    // nothing else holds the transfer). The first form walks the channel
    // list; a list given must be one of the model's own.
    void CheckRssFifo(const char* channelAddress);
    void CheckRssFifo(const char* channelAddress, TransferList* list);

    // The managed cache: trimmed by completion time, oldest first, to the
    // limit in MB; the last transfer always stays.
    void CheckManagedCache(uint32_t limitMB);

    // Transfer records.
    TransferList* GetTransfers(ZVTransferState::ZVTransferDirection direction);
    // Takes ownership of the record when it returns an index (not -1).
    int AddTransfer(ZVTransferState* record, bool save, bool unpause, bool unused = false);
    ZVTransferState* LookupTransferState(const TransferList& list, const ZVTorrentHash& hash);
    ZVTransferState* LookupTransferState(const std::string& torrentId);
    // Every record by its facade transfer's hash, each hash naming the
    // record LookupTransferState would find: one question per record, for a
    // caller that looks up many ids at once (a status list).
    typedef std::map<ZVTorrentHash, ZVTransferState*> TransferHashIndex;
    TransferHashIndex IndexTransfersByHash();
    const ZVTransferMap& GetTransferMap() const { return m_transferMap; }
    // The engine's time remaining and rates of the transfer as the last tick
    // that changed them gave them; none before its first tick.
    const ZVTransferSnapshot* TransferSnapshot(uint32_t torNo) const;
    // The package's "thumbnail" as a new image (the caller's), or none when
    // the attribute is absent or its bytes are no image.
    std::shared_ptr<ZVAppImage> GetImageFromTransfer(ZVTransferState* record);
    // Takes the record out of its list and the map and deletes it.
    void RemoveTransfer(ZVTransferState* record);

    // The attribute blob.
    bool SaveAttributes5(uint32_t torNo);
    void SaveAllAttributes();
    uint32_t GetAttributeVersion(uint32_t torNo);
    bool LoadAttributes(uint32_t torNo, std::vector<ZVTransferAttributes>& out);
    bool LoadAttributes2(uint32_t torNo, std::vector<ZVTransferAttributes2>& out);
    bool LoadAttributes3(uint32_t torNo, std::vector<ZVTransferAttributes3>& out);
    bool LoadAttributes4(uint32_t torNo, std::vector<ZVTransferAttributes4>& out);
    bool LoadAttributes5_25(uint32_t torNo, std::vector<ZVTransferAttributes5_25>& out);
    // The torrent's records in any version, made safe (see
    // ZVReadTransferAttributes); answers the version, 0 when unknown.
    uint32_t ReadTransferAttributes(uint32_t torNo, std::vector<ZVTransferAttributes5_25>& out);

    // REST package records.
    RestTorrentMap::iterator GetRestTorrentData(unsigned torrentNumber);
    RestTorrentMap::iterator GetRestTorrentData(const ZVTorrentHash& hash);
    RestTorrentMap& GetRestTorrentMap() { return m_restTorrents; }
    // The packages that a package URL loaded, by that URL.
    std::map<std::string, PackageUrlData>& GetPackageUrlMap() { return m_packageUrls; }
    void SaveRestTorrents();
    // The stored form of the map ("RestTorrents").
    std::string RestTorrentsStoredForm() const;
    static ZVResult RestTorrentResult(const RestTorrentData& data);
    // What the record refuses when a package is started again (blacklisted,
    // file conflict, the zone's key or authentication, expired; a purge
    // alone refuses nothing); ZV_OK when nothing.
    static ZVResult RestStartRefusal(const RestTorrentData& data);

    // State read by the shell.
    int32_t GetLoginState() const { return m_loginState; }
    const ZVMidComErr& GetServiceStatus() const { return m_serviceStatus; }
    const std::string& GetUserName() const { return m_userName; }
    const std::wstring& GetSenderName() const { return m_senderName; }
    const std::string& GetSenderAddress() const { return m_senderAddress; }
    bool IsGuest() const { return m_guest; }
    // The sender identity the shell keeps (the user's own entry, or the
    // profile's); a profile later fills only what is empty here.
    void SetSender(const std::wstring& name, const std::string& address)
    {
        m_senderName = name;
        m_senderAddress = address;
    }
    bool IsNodeVerified() const { return m_nodeVerified; }
    void SetNodeVerified(bool on) { m_nodeVerified = on; }
    const std::string& GetCaptchaAddress() const { return m_captchaAddress; }
    uint32_t GetExternalAddress() const { return m_externalAddress; }
    bool IsUpgradeAvailable() const { return m_upgradeAvailable; }
    const ZVFileName& GetUpgradeFile() const { return m_upgradeFile; }
    bool IsMajorUpgrade() const { return m_majorUpgrade; }
    const boost::filesystem::wpath& GetDataDirectory() const { return m_dataDirectory; }

    // The From text of the user's mails: the quoted display name and the
    // address in angle brackets, or the address alone.
    std::wstring MailFromText() const;

    // The mail cookie of a transfer record: torrent number in the low 32
    // bits, transfer id in the high 32 (0 is never a cookie).
    static void* MailCookie(uint32_t torNo, uint32_t transId);
    ZVTransferState* TransferForMailCookie(void* cookie) const;

    // Virtual interface, in slot order.
    virtual uint32_t ProcessCoreMessages();
    virtual int32_t Run();
    virtual std::string GetBuildID();
    virtual void OnProxyError(unsigned code) = 0;
    virtual void OnEmailFail(ZVTransferState* record) = 0;
    virtual void OnExpiredTorrent(ZVTransferState* record) = 0;
    virtual void OnCanceledTorrent(ZVTransferState* record, bool, bool, bool) = 0;
    virtual void OnBlacklistTorrent(ZVTransferState* record) = 0;
    virtual void OnFileNameConflict(ZVTransferState* record, bool badName) = 0;
    virtual void OnPackageError(ZVTransferState* record) = 0;
    virtual void OnCoreError(ZVTransferState* record, ZVResult result) = 0;
    virtual void OnDisplayError(unsigned code) = 0;
    virtual void OnUpgrade07User() = 0;
    virtual void OnProfileUpdated() = 0;
    virtual void OnUpgradeAvailable() = 0;
    virtual void OnIPUpdate() = 0;
    virtual void OnPackageComplete(ZVTransferState* record) = 0;
    virtual void OnUpdateViews(unsigned torNo, UpdateViewType type) = 0;
    // A tick changed the snapshots of these transfers (none has gone).
    virtual void OnTransfersChanged(const std::vector<uint32_t>&) {}
    virtual void OnDownloadStarted(ZVTransferState* record, bool* veto) = 0;
    virtual void OnDownloadComplete(ZVTransferState* record) = 0;
    virtual void OnUploadStarted(ZVTransferState* record) = 0;
    virtual bool CCSelfOnEmails() = 0;
    virtual bool UseSoapEmail() = 0;
    virtual void OnLoginSuccessful() = 0;
    virtual void OnLoginFailed(ZVResult result) = 0;
    virtual void OnDisconnected(ZVResult result) = 0;
    virtual void OnCancelLogin() = 0;
    virtual void OnLogout() = 0;
    virtual void OnUnknownAttributeVersion(unsigned torNo) = 0;
    virtual void OnRssUpdate(const boost::filesystem::wpath& file, const std::wstring&, const char*, const char*,
                             const char*, bool) = 0;
    virtual void OnConnectiveityTest(int result) = 0;
    virtual void OnFailedBugReport() = 0;
    virtual void OnAllTorrentsStarted() = 0;
    virtual void OnRssItemFailed(const char*, const std::wstring&, const char*) = 0;
    virtual void OnRestLoadPackage(const std::vector<char>& package, const std::string&, bool,
                                   const boost::filesystem::wpath&, const std::string&, ZVTransferState**,
                                   ZVResult*, unsigned*) = 0;
    // The load of a package fetched from a page's URL; a host that names
    // the package's file after the URL overrides it, the others load it as
    // any REST package.
    virtual void OnRestLoadPackageFromUrl(const std::string& url, const std::vector<char>& package,
                                          const std::string& password, bool p2p,
                                          const boost::filesystem::wpath& destination, const std::string& kind,
                                          ZVTransferState** record, ZVResult* result, unsigned* torNo)
    {
        (void)url;
        OnRestLoadPackage(package, password, p2p, destination, kind, record, result, torNo);
    }
    virtual void OnRestOpenPackage(uint64_t requestId, ZVTransferState* record, bool tokenValid,
                                   const std::string& callback, const std::string& format) = 0;
    virtual void OnRestSubscribe(uint64_t requestId, const std::string& channelUrl, const std::string& callback,
                                 const std::string& format) = 0;
    virtual void OnRestShutdown() = 0;
    virtual std::string OnRestGetKeyValue(const std::string& category, const std::string& key);
    virtual void OnRestSetKeyValue(const std::string& category, const std::string& key, const std::string& value);
    virtual void OnUpdateRSSQueue() = 0;
    virtual void OnTick();
    virtual void DoUpgrade();
    virtual void ResetIdleExit();
    virtual boost::filesystem::wpath GetManagedPath(ZVTransferState* record) = 0;
    virtual boost::filesystem::wpath GetManagedPath(const ZVTorrentStatusCommon& status);

protected:
    // The transfer life cycle, mails, channels, zones and the managed cache
    // that the dispatcher hands events to. Their work lives with those verbs;
    // here they are the dispatcher's seams and only log.
    virtual void UpdateTransferPercent(uint32_t torNo, int32_t value, int download);
    // The record of torNo whose download has not finished, first in map
    // order; none when every record is done.
    ZVTransferState* FirstUnfinishedTransfer(uint32_t torNo) const;
    // The records of torNo in map order, as a copy that callbacks may
    // outlive.
    std::vector<ZVTransferState*> TransfersOf(uint32_t torNo) const;
    bool HoldsTransfer(uint32_t torNo, const ZVTransferState* record) const;
    // Every record of torNo fails with code and is reported; the facade
    // transfer is suspended.
    void ZoneFailure(uint32_t torNo, ZVResult code);
    virtual void UpdatePackagePercent(uint32_t torNo, int32_t value);
    virtual void RestartTorrent(uint32_t torNo);
    // The records of a saved transfer rebuilt from its blob, one per version.
    void RestartTorrent1(uint32_t torNo);
    void RestartTorrent2(uint32_t torNo);
    void RestartTorrent3(uint32_t torNo);
    void RestartTorrent4(uint32_t torNo);
    void RestartTorrent5(uint32_t torNo);
    virtual void RestartActiveTorrents();
    virtual void CoreError(uint32_t torNo, ZVResult result);
    virtual void DuplicateTorrent(uint32_t torNo, int32_t existing);
    virtual void PurgeTorrent(uint32_t torNo);
    virtual void ZoneInvalidKey(uint32_t torNo);
    virtual void ZoneNeedsAuth(uint32_t torNo, const std::string& url);
    virtual void MustRunP2P(uint32_t torNo);
    virtual void ExpiredTorrent(uint32_t torNo);
    virtual void CanceledTorrent(uint32_t torNo);
    virtual void BlacklistTorrent(uint32_t torNo);
    virtual void FileNameConflict(uint32_t torNo, bool badName);
    virtual void NewRssItem(XMPPRssNewZelvoParams* params);
    virtual void SendEmail(ZVTransferState* record, bool, bool);
    virtual void HandleJoinZoneResult(ZVResult result, ZVAppZoneRequest* request, const char* authUrl,
                                      const char* zoneKey);
    virtual void HandleLeaveZoneResult(ZVResult result, ZVAppZoneRequest* request);
    virtual void ClearManagedCache(bool all);
    // The platform's image of encoded bytes; a host without images has none.
    virtual std::shared_ptr<ZVAppImage> CreateImage(const std::string& bytes);

private:
    // Gives the downloads PauseTorrent just paused the progress the engine
    // counted, and holds it there until they resume.
    void HoldPausedProgress(uint32_t torNo);
    // Raises the upload progress of every active sent record to what the
    // peers hold of its package, as the engine measures it now.
    void PollSentDelivery();
    // Keeps the tick's snapshots, applies the progress they carry, then
    // tells which transfers they changed.
    void ApplyTransferSnapshots(const ZVCoreMsg* tick);
    // A sent record's download count from a tick: raised, never lowered.
    void RaiseDownloadCount(uint32_t torNo, uint32_t count);
    void RestoreRecords(uint32_t torNo, uint32_t version);
    void HandleErrorMessage(ZVCoreMsg* record);
    void HandleMailResult(ZVCoreMsg* record, bool publish);
    void HandleLoginResult(ZVCoreMsg* record);
    void HandleUserProfile(ZVCoreMsg* record);

    ZVAppCi* m_facade;
    std::shared_ptr<ZVAppRestHandlerFactory> m_restHandlers;
    std::vector<TransferList> m_transferLists;
    ZVTransferMap m_transferMap;
    std::map<uint32_t, ZVTransferSnapshot> m_transferSnapshots;
    int32_t m_loginState;
    ZVMidComErr m_serviceStatus;
    std::string m_userName;
    std::wstring m_senderName;
    std::string m_senderAddress;
    std::string m_password;
    bool m_guest;
    bool m_nodeVerified;
    std::string m_captchaAddress;
    uint32_t m_externalAddress;
    bool m_upgradeAvailable;
    ZVFileName m_upgradeFile;
    bool m_majorUpgrade;
    bool m_stop;
    bool m_cacheClearRequest;
    boost::filesystem::wpath m_dataDirectory;
    std::map<std::string, RestTokenData> m_restTokens;
    RestTorrentMap m_restTorrents;
    std::map<std::string, PackageUrlData> m_packageUrls;
    std::string m_guestWord;
    // Restored torrents whose complete records resume them once a sign-in
    // succeeds: resuming earlier would lift the hold on every transfer.
    std::vector<uint32_t> m_resumeAfterLogin;
};
