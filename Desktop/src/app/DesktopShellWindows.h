#pragma once

// The windows and bridge operations the running client gives the bridge
// and its callbacks (ShellWindows), and the start of waiting transfers that
// the package opener asks for (PackageStarter): package files, URLs and
// channel items go through the package opener into the model and the lists,
// transfers start through the model, a package with a password asks for it
// in its sheet, the expired-package window counts down, and streamed
// transfers live in the managed folder. The windows that other parts of the
// client own (the Dock icon and proxy panel of the menus, the package
// information, send-to-web, information and ad windows, the composer) are
// hooks their owners fill; an empty hook shows nothing. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ExpiredWindow.h"
#include "PackageOpener.h"
#include "PackageStarter.h"
#include "ShellWindows.h"

class ExpiredWndController;
class libZelvoController;

class DesktopShellWindows : public ShellWindows, public PackageStarter {
public:
    struct Hooks {
        std::function<void(bool offline)> dockIcon;
        std::function<void(const std::string& url)> sendToWeb;
        std::function<void(ZVTransferState* record)> interstitialAd;
        std::function<void(const std::string& resource, const std::wstring& title)> information;
        std::function<void(ZVTransferState* record)> packageInfo;
        std::function<void()> proxyPanel;
        // The composer with files handed to the application.
        std::function<void(const std::vector<std::string>& files)> composer;
        // The composer from a link: address, subject, message; and for a
        // channel: channel, token, title, description.
        std::function<void(const std::string&, const std::string&, const std::string&)> composeLink;
        std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>
            composeChannelLink;
    };
    typedef std::function<std::unique_ptr<ui::ExpiredWindow>()> ExpiredWindowFactory;

    // Installs itself in the bridge (windows, and the package opener's
    // starter); undone when it goes.
    explicit DesktopShellWindows(libZelvoController& bridge);
    ~DesktopShellWindows() override;
    DesktopShellWindows(const DesktopShellWindows&) = delete;
    DesktopShellWindows& operator=(const DesktopShellWindows&) = delete;

    Hooks& hooks() { return m_hooks; }
    void setExpiredWindowFactory(ExpiredWindowFactory factory) { m_expiredFactory = std::move(factory); }
    PackageOpener& opener() { return m_opener; }
    // Expired-package windows open now.
    std::size_t expiredWindows() const { return m_expired.size(); }

    // The 64-character transfer id of a 20-byte info hash: 24 "0" and the
    // hash's 40 upper-case hexadecimal digits (empty for another length).
    static std::string transferIdText(const std::string& infoHash);
    // The folder of a streamed transfer: ".managed/." + its transfer id in
    // the application's folder (empty for a hash of another length).
    static std::string managedPathForHash(const std::string& infoHash);

    // ShellWindows.
    void updateDockIconWithOfflineStatus(bool offline) override;
    void showExpiredWindow(const std::wstring& packageName, unsigned torNo) override;
    void showSendToWeb(const std::string& url) override;
    void showInterstitialAd(ZVTransferState* record) override;
    void showInformation(const std::string& resource, const std::wstring& title) override;
    void showPackageInfoForTransfer(ZVTransferState* record) override;
    void showProxyAuthPanel() override;
    void showComposerWithFiles(const std::vector<std::string>& files) override;
    void composeFromLink(const std::string& address, const std::string& subject, const std::string& message) override;
    void composeForChannelFromLink(const std::string& channel, const std::string& token, const std::string& title,
                                   const std::string& description) override;
    ZVTransferState* openZelvoFile(const std::string& path, const std::string& transType, const std::string& password,
                                   bool setP2P, bool fromStream, const std::string& destination, int* resultCode,
                                   unsigned* torNo) override;
    void openRSSZelvoFile(const std::string& path, const std::wstring& sender, const std::string& channelUrl,
                          bool start) override;
    void startTorrentWithPath(ZVTransferState* record, const std::string& path) override;
    bool openTransfer(ZVTransferState* record, bool suppressUI) override;
    bool revealTransfer(ZVTransferState* record, bool suppressUI) override;
    std::string managedPath(ZVTransferState* record) override;
    std::string managedPathForTorrent(unsigned torNo) override;

    // PackageStarter: through the application model.
    int startTorrent(ZVTransferState* record, const std::wstring& folder, const std::string& password) override;
    void askPassword(ZVTransferState* record, const std::wstring& folder) override;

private:
    void expiredClosed(ExpiredWndController* controller);

    libZelvoController& m_bridge;
    PackageOpener m_opener;
    Hooks m_hooks;
    ExpiredWindowFactory m_expiredFactory;
    std::vector<std::unique_ptr<ExpiredWndController> > m_expired;
    std::shared_ptr<bool> m_alive;
};
