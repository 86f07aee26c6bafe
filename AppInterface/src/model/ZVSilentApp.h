/*
 * Gives each callback below an empty body or a fixed answer, so a derived host writes out only
 * those it needs. Values passed by pointer stay as the caller set them, except the result of
 * OnRestLoadPackage, so callers must initialise them before the call. The callbacks keep no state.
 */
#pragma once

#include "ZVApp.h"

// An application that answers every callback by doing nothing: the base of
// hosts without a user interface (the headless program, benchmarks), which
// override only the callbacks they act on. A package the REST API asks to
// load fails, since such a host has nowhere to show it.
class ZVSilentApp : public ZVApp {
public:
    explicit ZVSilentApp(const boost::filesystem::wpath& dataDirectory) : ZVApp(dataDirectory) {}

    // The override on each callback turns a changed signature in ZVApp into a compile error here,
    // where otherwise a new, never called function would appear.
    void OnProxyError(unsigned) override {}
    void OnEmailFail(ZVTransferState*) override {}
    void OnExpiredTorrent(ZVTransferState*) override {}
    void OnCanceledTorrent(ZVTransferState*, bool, bool, bool) override {}
    void OnBlacklistTorrent(ZVTransferState*) override {}
    void OnFileNameConflict(ZVTransferState*, bool) override {}
    void OnPackageError(ZVTransferState*) override {}
    void OnCoreError(ZVTransferState*, ZVResult) override {}
    void OnDisplayError(unsigned) override {}
    void OnUpgrade07User() override {}
    void OnProfileUpdated() override {}
    void OnUpgradeAvailable() override {}
    void OnIPUpdate() override {}
    void OnPackageComplete(ZVTransferState*) override {}
    void OnUpdateViews(unsigned, UpdateViewType) override {}
    // The bool is not written, so the caller's initial value stands as the answer.
    void OnDownloadStarted(ZVTransferState*, bool*) override {}
    void OnDownloadComplete(ZVTransferState*) override {}
    void OnUploadStarted(ZVTransferState*) override {}
    bool CCSelfOnEmails() override { return false; }
    bool UseSoapEmail() override { return true; }
    void OnLoginSuccessful() override {}
    void OnLoginFailed(ZVResult) override {}
    void OnDisconnected(ZVResult) override {}
    void OnCancelLogin() override {}
    void OnLogout() override {}
    void OnUnknownAttributeVersion(unsigned) override {}
    void OnRssUpdate(const boost::filesystem::wpath&, const std::wstring&, const char*, const char*, const char*,
                     bool) override
    {
    }
    void OnConnectiveityTest(int) override {}
    void OnFailedBugReport() override {}
    void OnAllTorrentsStarted() override {}
    void OnRssItemFailed(const char*, const std::wstring&, const char*) override {}
    // The result must be written, or the caller would take its own initial value for the outcome.
    // The record pointer and the number are left untouched.
    void OnRestLoadPackage(const std::vector<char>&, const std::string&, bool, const boost::filesystem::wpath&,
                           const std::string&, ZVTransferState**, ZVResult* result, unsigned*) override
    {
        *result = ZV_FAILURE;
    }
    void OnRestOpenPackage(uint64_t, ZVTransferState*, bool, const std::string&, const std::string&) override {}
    void OnRestSubscribe(uint64_t, const std::string&, const std::string&, const std::string&) override {}
    void OnUpdateRSSQueue() override {}
    // Declaring this overload hides the others of the same name in ZVApp; the using-declaration
    // below makes them callable again through this class.
    boost::filesystem::wpath GetManagedPath(ZVTransferState*) override { return boost::filesystem::wpath(); }
    void OnRestShutdown() override {}
    using ZVApp::GetManagedPath;
};
