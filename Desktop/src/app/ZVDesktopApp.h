#pragma once

// The desktop client's application model: every callback of ZVApp answered
// with the client's alerts, lists, notifications and Dock icon. The bridge
// (libZelvoController) owns the one instance; every callback runs on the
// main thread inside the event pump. The lists and the main window are
// reached through the bridge's TransferListsView, the other windows through
// its ShellWindows; a callback that finds none of them installed does
// nothing more.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ZVApp.h"

class libZelvoController;

class ZVDesktopApp : public ZVApp {
public:
    // The in-process notifications the callbacks post.
    static const char* const LoginComplete;   // "ZVLoginComplete"
    static const char* const LoginFailed;     // "ZVLoginFailed", the result as a number
    static const char* const LoggedOut;       // "ZVLoggedOut"

    // Constructed with an empty data directory; bridge is not owned.
    explicit ZVDesktopApp(libZelvoController& bridge);
    ~ZVDesktopApp() override;

    void OnProxyError(unsigned code) override;
    void OnEmailFail(ZVTransferState* record) override;
    void OnExpiredTorrent(ZVTransferState* record) override;
    void OnCanceledTorrent(ZVTransferState* record, bool showAlert, bool deleteFiles, bool purged) override;
    void OnBlacklistTorrent(ZVTransferState* record) override;
    void OnFileNameConflict(ZVTransferState* record, bool badName) override;
    void OnPackageError(ZVTransferState* record) override;
    void OnCoreError(ZVTransferState* record, ZVResult code) override;
    void OnDisplayError(unsigned code) override;
    void OnUpgrade07User() override;
    void OnProfileUpdated() override;
    void OnUpgradeAvailable() override;
    void OnIPUpdate() override;
    void OnPackageComplete(ZVTransferState* record) override;
    void OnUpdateViews(unsigned torNo, UpdateViewType type) override;
    void OnTransfersChanged(const std::vector<uint32_t>& torNos) override;
    // One turn of the event pump; the lists are brought up to date once,
    // at its end, however many events asked for it.
    uint32_t ProcessCoreMessages() override;
    void OnDownloadStarted(ZVTransferState* record, bool* veto) override;
    void OnDownloadComplete(ZVTransferState* record) override;
    void OnUploadStarted(ZVTransferState* record) override;
    bool CCSelfOnEmails() override;
    bool UseSoapEmail() override;
    void OnLoginSuccessful() override;
    void OnLoginFailed(ZVResult result) override;
    void OnDisconnected(ZVResult result) override;
    void OnCancelLogin() override;
    void OnLogout() override;
    void OnUnknownAttributeVersion(unsigned torNo) override;
    void OnRssUpdate(const boost::filesystem::wpath& file, const std::wstring& sender, const char*, const char*,
                     const char* channelAddress, bool start) override;
    void OnConnectiveityTest(int result) override;
    void OnFailedBugReport() override;
    void OnAllTorrentsStarted() override;
    void OnRssItemFailed(const char*, const std::wstring&, const char*) override;
    void OnRestLoadPackage(const std::vector<char>& package, const std::string& password, bool p2p,
                           const boost::filesystem::wpath& destination, const std::string& kind,
                           ZVTransferState** record, ZVResult* result, unsigned* torNo) override;
    // Named after the URL's last path segment, as a fetched link's package is.
    void OnRestLoadPackageFromUrl(const std::string& url, const std::vector<char>& package, const std::string& password,
                                  bool p2p, const boost::filesystem::wpath& destination, const std::string& kind,
                                  ZVTransferState** record, ZVResult* result, unsigned* torNo) override;
    void OnRestOpenPackage(uint64_t requestId, ZVTransferState* record, bool tokenValid,
                           const std::string& callback, const std::string& format) override;
    void OnRestSubscribe(uint64_t requestId, const std::string& channelUrl, const std::string& callback,
                         const std::string& format) override;
    void OnRestShutdown() override;
    std::string OnRestGetKeyValue(const std::string& category, const std::string& key) override;
    void OnRestSetKeyValue(const std::string& category, const std::string& key, const std::string& value) override;
    void OnUpdateRSSQueue() override;
    boost::filesystem::wpath GetManagedPath(ZVTransferState* record) override;
    boost::filesystem::wpath GetManagedPath(const ZVTorrentStatusCommon& status) override;

    // The copy the rows read of two facade answers, brought up to date for
    // the transfers each tick names and each update of the lists concerns
    // (on an update of every row, for the transfers with a complete record,
    // the only rows that show it): whether the package still waits for its
    // password, and whether the facade holds every transfer paused (until
    // the first sign-in).
    bool NeedsPassword(uint32_t torNo) const { return m_needsPassword.count(torNo) != 0; }
    bool AllTransfersPaused() const { return m_allPaused; }
    bool ShowsDownloadCount() const { return m_showDownloadCount; }

    // The record with that torrent number and transfer id, or null.
    ZVTransferState* GetTransferByID(uint32_t torNo, uint32_t transId);

    // Trims the managed cache to the kCacheSize setting (megabytes).
    void CheckManagedCacheToSetting();

    // The error text a core error gives a record (empty for codes without one).
    static std::wstring CoreErrorText(ZVTransferState::ZVTransferDirection direction, ZVResult code);

    // The REST answers of the open and subscribe calls, installed by whoever
    // answers REST requests; without them the calls act but answer nothing.
    struct RestAnswers {
        std::function<void(uint64_t requestId, ZVTransferState* record, int status, const std::string& callback,
                           const std::string& format)>
            open;
        std::function<void(uint64_t requestId, const std::string& callback, const std::string& format,
                           bool subscribed, const std::string& channelUrl)>
            subscribe;
    };
    void SetRestAnswers(const RestAnswers& answers) { m_restAnswers = answers; }
    // The open call's status: 1 when the record's content was opened, -1
    // when not, and -1 without opening anything when the token is not valid.
    int RestOpenStatus(ZVTransferState* record, bool tokenValid);

    // Wide texts of the model and UTF-8 texts of the windows.
    static std::string ToUtf8(const std::wstring& text);
    static std::wstring FromUtf8(const std::string& text);

    // The bridge's way into the model's mail and publish step and its
    // images, for the packages it creates and forwards.
    void SendPackageEmail(ZVTransferState* record, bool newPackage, bool forward)
    {
        SendEmail(record, newPackage, forward);
    }
    std::shared_ptr<ZVAppImage> ImageFromPng(const std::string& png) { return CreateImage(png); }

protected:
    // The model folds a package built again into the one that holds its
    // content; a sender is told that the earlier package goes out.
    void DuplicateTorrent(uint32_t newTorNo, int32_t existing) override;

private:
    // Takes the torrent out of the facade and its records out of the model.
    void FrontWindowForSendType(ZVTransferState* record);
    void RebuildList(int list, ZVTransferState::ZVTransferDirection direction);
    void UpdateViewsNow(unsigned torNo, UpdateViewType type);
    void FlushViewUpdates();
    // Reads the facade's answers for one transfer (kEveryRow: each the
    // model holds) into the rows' copy.
    void CopyFacadeFlags(unsigned torNo);

    libZelvoController& m_bridge;
    // Inside a pump turn: the lists' updates wait for its end. A rebuild
    // of every list stands for all the others; per list, the one transfer
    // to refresh, or every row (kEveryRow) once two asked.
    static const unsigned kNoRow = 0xffffffffu;
    static const unsigned kEveryRow = 0;
    bool m_inPumpTurn = false;
    bool m_rebuildPending = false;
    unsigned m_pendingRows[2] = {kNoRow, kNoRow};   // received, sent
    RestAnswers m_restAnswers;
    std::set<uint32_t> m_needsPassword;
    bool m_allPaused = false;
    bool m_showDownloadCount = true;
};
