#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZVTransferState.h"

// What the main window, its lists and rows need of the rest of the client:
// the application model's records and verbs, the engine bridge, and the
// windows the lists open (composer, package info, sign-in, log levels).
// The desktop application implements it; the headless tests put a fake in
// its place. Every call runs on the main thread; records are looked up
// anew at each use and never kept.
class WindowBridge {
public:
    virtual ~WindowBridge() {}

    // The application model.
    virtual ZVTransferState* transferByID(uint32_t torrentNumber, uint32_t transferId) = 0;
    virtual uint32_t transferCount(uint32_t torrentNumber) = 0;
    // Signed in (the model's login state is "logged in").
    virtual bool isLoggedIn() = 0;
    virtual void pauseTorrent(uint32_t torrentNumber) = 0;
    virtual void resumeTorrent(uint32_t torrentNumber) = 0;
    virtual void deleteTorrent(uint32_t torrentNumber, bool deleteFiles, bool purge, bool refreshLists) = 0;
    // Removes only this record.
    virtual void deleteTransfer(ZVTransferState* record, ZVTransferState::ZVTransferDirection direction,
                                bool refreshLists) = 0;
    virtual void deleteAllTransfers(ZVTransferState::ZVTransferDirection direction, bool refreshLists) = 0;

    // The engine bridge.
    virtual void openZelvoFile(const std::string& path, const std::string& transType, bool setP2P) = 0;
    // A package the banner's page led to, by its address.
    virtual void openZelvoFromURL(const std::string& url) = 0;
    virtual void startTorrent(ZVTransferState* record, const std::string& folder) = 0;
    virtual void revealTransfer(ZVTransferState* record) = 0;
    virtual void openTransfer(ZVTransferState* record) = 0;
    virtual void showTransferError(ZVTransferState* record) = 0;
    // Texts of a running transfer: the time left of a download, the rate of an upload.
    virtual std::string timeRemaining(uint32_t torrentNumber) = 0;
    virtual std::string uploadRate(uint32_t torrentNumber) = 0;
    // What the rows show of the facade, from the model's copy (brought up
    // to date with each tick and each update of the lists, so that a repaint
    // asks the facade nothing): whether the package still waits for its
    // password, whether the facade holds every transfer paused, and whether
    // the account shows the download counts of sent packages.
    virtual bool needsPassword(uint32_t torrentNumber) = 0;
    virtual bool allTransfersPaused() = 0;
    virtual bool showsDownloadCount() = 0;
    // Whether the main window may come forward; the flag the gate sets.
    virtual bool okToShowMainWindow() = 0;
    virtual void setShowMainWindow(bool show) = 0;

    // Other windows.
    virtual void showComposerWithFiles(const std::vector<std::string>& paths) = 0;
    virtual void showComposerForwarded(ZVTransferState* record) = 0;
    // Opens the package information window for the selected row of the list in front.
    virtual void showPackageInfo() = 0;
    // Whether the package information window exists; if so it is given the
    // record in that mode and redrawn.
    virtual bool packageInfoExists() = 0;
    virtual void updatePackageInfo(int mode, ZVTransferState* record) = 0;
    virtual void showLogLevelWindow() = 0;
    // The toolbar's buttons: the composer, the help pages, the feedback form.
    virtual void showComposer() = 0;
    virtual void showHelp() = 0;
    virtual void showFeedback() = 0;
    virtual void showSignInWindow() = 0;
    // The image name of the account edition's logo.
    virtual std::string logoImage() = 0;

    // The package information window's: the send-to-web window of a sent
    // record, and the sender name the model gives sent packages (nothing
    // and none where a bridge has no model).
    virtual void showSendToWeb(ZVTransferState*) {}
    virtual std::wstring senderName() { return std::wstring(); }
};

// The bridge of the running client, installed at launch (or by a test); not owned.
WindowBridge* windowBridge();
void setWindowBridge(WindowBridge* bridge);
