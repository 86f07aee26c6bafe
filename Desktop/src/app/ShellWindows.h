#pragma once

// What the bridge and the desktop callbacks ask of the windows, menus and
// bridge operations that live beside them: the Dock icon, the sheets and
// small windows, the package info window, the composer, and opening
// packages. Their owners implement it and install it in the bridge
// (libZelvoController::setWindows); while none is installed nothing is
// shown and opening a package fails. Main thread only.

#include <string>
#include <vector>

class ZVTransferState;

class ShellWindows {
public:
    virtual ~ShellWindows() {}

    // DockController's updateDockIconWithOfflineStatus:.
    virtual void updateDockIconWithOfflineStatus(bool offline) = 0;
    // The expired-package window for a package.
    virtual void showExpiredWindow(const std::wstring& packageName, unsigned torNo) = 0;
    // The send-to-web window on the given page.
    virtual void showSendToWeb(const std::string& url) = 0;
    // The interstitial ad for a download that starts.
    virtual void showInterstitialAd(ZVTransferState* record) = 0;
    // The information window with a page resource and a title.
    virtual void showInformation(const std::string& resource, const std::wstring& title) = 0;
    // The package information window of a record.
    virtual void showPackageInfoForTransfer(ZVTransferState* record) = 0;
    // The proxy sign-in panel.
    virtual void showProxyAuthPanel() = 0;
    // The composer with files handed to the application.
    virtual void showComposerWithFiles(const std::vector<std::string>& files) = 0;
    // The composer from a "zelvo:" link, filled with what the link gives;
    // an open draft is kept unless the user agrees to replace it. Without
    // a composer that takes them, an empty one.
    virtual void composeFromLink(const std::string&, const std::string&, const std::string&)
    {
        showComposerWithFiles({});
    }
    virtual void composeForChannelFromLink(const std::string&, const std::string&, const std::string&,
                                           const std::string&)
    {
        showComposerWithFiles({});
    }

    // Opening packages. A result place, when given, means no alert and no
    // window forward and receives a ZVResult (ZV_OK when opened); the
    // record opened, or null.
    virtual ZVTransferState* openZelvoFile(const std::string& path, const std::string& transType,
                                           const std::string& password, bool setP2P, bool fromStream,
                                           const std::string& destination, int* resultCode, unsigned* torNo) = 0;
    virtual void openRSSZelvoFile(const std::string& path, const std::wstring& sender, const std::string& channelUrl,
                                  bool start) = 0;
    virtual void startTorrentWithPath(ZVTransferState* record, const std::string& path) = 0;
    // Opens a received record's content; false when nothing was opened.
    virtual bool openTransfer(ZVTransferState* record, bool suppressUI) = 0;
    // Shows where a record's content lies in the file viewer, opening none
    // of it; false when nothing was shown.
    virtual bool revealTransfer(ZVTransferState*, bool) { return false; }
    // The managed-cache location of a record's transfer (empty when none).
    virtual std::string managedPath(ZVTransferState* record) = 0;
    virtual std::string managedPathForTorrent(unsigned torNo) = 0;
};
