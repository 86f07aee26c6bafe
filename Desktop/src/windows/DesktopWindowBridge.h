#pragma once

#include "WindowBridge.h"

class ComposerHost;
class libZelvoController;

// The windows' bridge over the running client: the desktop application
// model and the engine bridge (not owned).
//
// The model's pause, resume and delete verbs are not part of ZVApp yet;
// until they are, this bridge carries them out itself over the facade and
// the model's records, as those verbs will: state changes, the facade call,
// the records removed, the lists refreshed.
class DesktopWindowBridge : public WindowBridge {
public:
    explicit DesktopWindowBridge(libZelvoController& bridge) : m_bridge(bridge) {}
    // The composer window that forwards open in (not owned; null: none).
    void setComposerHost(ComposerHost* host) { m_composerHost = host; }

    ZVTransferState* transferByID(uint32_t torrentNumber, uint32_t transferId) override;
    uint32_t transferCount(uint32_t torrentNumber) override;
    bool isLoggedIn() override;
    void pauseTorrent(uint32_t torrentNumber) override;
    void resumeTorrent(uint32_t torrentNumber) override;
    void deleteTorrent(uint32_t torrentNumber, bool deleteFiles, bool purge, bool refreshLists) override;
    void deleteTransfer(ZVTransferState* record, ZVTransferState::ZVTransferDirection direction,
                        bool refreshLists) override;
    void deleteAllTransfers(ZVTransferState::ZVTransferDirection direction, bool refreshLists) override;
    void openZelvoFile(const std::string& path, const std::string& transType, bool setP2P) override;
    void openZelvoFromURL(const std::string& url) override;
    void startTorrent(ZVTransferState* record, const std::string& folder) override;
    void revealTransfer(ZVTransferState* record) override;
    void openTransfer(ZVTransferState* record) override;
    void showTransferError(ZVTransferState* record) override;
    std::string timeRemaining(uint32_t torrentNumber) override;
    std::string uploadRate(uint32_t torrentNumber) override;
    bool needsPassword(uint32_t torrentNumber) override;
    bool allTransfersPaused() override;
    bool showsDownloadCount() override;
    bool okToShowMainWindow() override;
    void setShowMainWindow(bool show) override;
    void showComposerWithFiles(const std::vector<std::string>& paths) override;
    void showComposerForwarded(ZVTransferState* record) override;
    void showPackageInfo() override;
    bool packageInfoExists() override;
    void updatePackageInfo(int mode, ZVTransferState* record) override;
    void showLogLevelWindow() override;
    void showSignInWindow() override;
    void showComposer() override;
    void showHelp() override;
    void showFeedback() override;
    std::string logoImage() override;
    void showSendToWeb(ZVTransferState* record) override;
    std::wstring senderName() override;

private:
    void refresh(uint32_t torrentNumber);
    libZelvoController& m_bridge;
    ComposerHost* m_composerHost = nullptr;
};
