#include "DesktopWindowBridge.h"

#include "ComposerWndController.h"
#include "LoginWndController.h"
#include "MainWndController.h"
#include "ReceiverController.h"
#include "RssController.h"
#include "SenderController.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "TransferListController.h"
#include "Utilities.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVLog.h"
#include "ZVTransferHelpers.h"
#include "libZelvoController.h"

ZVTransferState* DesktopWindowBridge::transferByID(uint32_t tor, uint32_t transId)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    return app ? app->GetTransferByID(tor, transId) : nullptr;
}

uint32_t DesktopWindowBridge::transferCount(uint32_t tor)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    return app ? GetTransCount(app->GetTransferMap(), tor) : 0;
}

bool DesktopWindowBridge::isLoggedIn()
{
    return libZelvoController::isLoggedIn();
}

void DesktopWindowBridge::refresh(uint32_t tor)
{
    if (ZVDesktopApp* app = m_bridge.zvApp())
        app->OnUpdateViews(tor, tor ? ZVApp::ZV_VIEW_BOTH : ZVApp::ZV_VIEW_ALL);
}

namespace {
bool pausable(const ZVTransferState& r)
{
    return r.m_state != ZVTransferState::ZV_PACKAGING && r.m_state != ZVTransferState::ZV_WAITING &&
           r.m_state != ZVTransferState::ZV_COMPLETE;
}
} // namespace

void DesktopWindowBridge::pauseTorrent(uint32_t tor)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    ZVCiCalls* ci = m_bridge.zvci();
    if (!app || !ci)
        return;
    bool changed = false;
    auto range = app->GetTransferMap().equal_range(tor);
    for (auto it = range.first; it != range.second; ++it)
        if (pausable(*it->second)) {
            it->second->m_state = ZVTransferState::ZV_PAUSED;
            changed = true;
        }
    if (changed) {
        ci->suspendTransfer(tor);
        refresh(tor);
    }
}

void DesktopWindowBridge::resumeTorrent(uint32_t tor)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    ZVCiCalls* ci = m_bridge.zvci();
    if (!app || !ci)
        return;
    if (ci->allTorrentsPaused())
        ci->pauseAllTorrents(false);
    bool changed = false;
    auto range = app->GetTransferMap().equal_range(tor);
    for (auto it = range.first; it != range.second; ++it)
        if (pausable(*it->second)) {
            it->second->m_state = ZVTransferState::ZV_ACTIVE;
            changed = true;
        }
    if (changed) {
        ci->resumeTransfer(tor);
        refresh(tor);
    }
}

void DesktopWindowBridge::deleteTorrent(uint32_t tor, bool deleteFiles, bool purge, bool refreshLists)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    if (!app)
        return;
    if (ZVCiCalls* ci = m_bridge.zvci())
        ci->cancelTransfer(tor, deleteFiles, purge ? "purged" : "unknown");
    std::vector<ZVTransferState*> records;
    auto range = app->GetTransferMap().equal_range(tor);
    for (auto it = range.first; it != range.second; ++it)
        records.push_back(it->second);
    for (ZVTransferState* r : records)
        app->RemoveTransfer(r);
    if (refreshLists)
        refresh(0);
}

void DesktopWindowBridge::deleteTransfer(ZVTransferState* record, ZVTransferState::ZVTransferDirection,
                                         bool refreshLists)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    if (!app || !record)
        return;
    app->RemoveTransfer(record);
    if (refreshLists)
        refresh(0);
}

void DesktopWindowBridge::deleteAllTransfers(ZVTransferState::ZVTransferDirection direction, bool)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    ZVApp::TransferList* list = app ? app->GetTransfers(direction) : nullptr;
    if (!list)
        return;
    // From the last record to the first; the files stay.
    while (!list->empty()) {
        ZVTransferState* r = list->back();
        if (GetTransCount(app->GetTransferMap(), r->m_torrentNumber) == 1)
            deleteTorrent(r->m_torrentNumber, false, false, false);
        else
            app->RemoveTransfer(r);
    }
    refresh(0);
}

void DesktopWindowBridge::openZelvoFile(const std::string& path, const std::string& transType, bool setP2P)
{
    if (ShellWindows* w = m_bridge.windows())
        w->openZelvoFile(path, transType, "", setP2P, false, "", nullptr, nullptr);
}

void DesktopWindowBridge::openZelvoFromURL(const std::string& url)
{
    // The bridge opens package files; fetching one from an address belongs
    // to the opening of packages, which this client does not have yet.
    ZVLOG_WARN("Desktop: no opener for the package at %s", url.c_str());
}

void DesktopWindowBridge::startTorrent(ZVTransferState* record, const std::string& folder)
{
    if (ShellWindows* w = m_bridge.windows())
        w->startTorrentWithPath(record, folder);
}

void DesktopWindowBridge::revealTransfer(ZVTransferState* record)
{
    if (record && plat::services().shell)
        plat::services().shell->reveal(ZVWideToUtf8(record->m_path.wstring()));
}

void DesktopWindowBridge::openTransfer(ZVTransferState* record)
{
    if (ShellWindows* w = m_bridge.windows())
        w->openTransfer(record, false);
}

void DesktopWindowBridge::showTransferError(ZVTransferState* record)
{
    m_bridge.showTransferError(record);
}

std::string DesktopWindowBridge::timeRemaining(uint32_t tor)
{
    return libZelvoController::timeRemaining(tor);
}

std::string DesktopWindowBridge::uploadRate(uint32_t tor)
{
    return libZelvoController::getUploadRate(tor);
}

bool DesktopWindowBridge::okToShowMainWindow()
{
    return m_bridge.okToShowMainWindow();
}

void DesktopWindowBridge::setShowMainWindow(bool show)
{
    m_bridge.setShowMainWindow(show);
}

void DesktopWindowBridge::showComposerWithFiles(const std::vector<std::string>& paths)
{
    if (ShellWindows* w = m_bridge.windows())
        w->showComposerWithFiles(paths);
}

void DesktopWindowBridge::showComposerForwarded(ZVTransferState* record)
{
    if (record && m_composerHost)
        ComposerWndController::instance(*m_composerHost).showWindowForwarded(*record);
}

void DesktopWindowBridge::showPackageInfo()
{
    // The package information window of the selected record of the list in front.
    ShellWindows* w = m_bridge.windows();
    if (!w)
        return;
    MainWndController* main = MainWndController::instance();
    const int tab = main && main->mainTabView() ? main->mainTabView()->selectedTab() : 0;
    TransferListController* list = tab == 1 ? static_cast<TransferListController*>(SenderController::instance())
                                   : tab == 2 ? static_cast<TransferListController*>(RssController::instance())
                                              : static_cast<TransferListController*>(ReceiverController::instance());
    ZVTransferState* r = list ? list->selectedTransfer() : nullptr;
    if (r)
        w->showPackageInfoForTransfer(r);
}

void DesktopWindowBridge::showLogLevelWindow()
{
    // The log-level sheet comes with the small sheets of the client.
}

void DesktopWindowBridge::showSignInWindow()
{
    LoginWndController::instance().showWindow();
}

void DesktopWindowBridge::showComposer()
{
    showComposerWithFiles(std::vector<std::string>());
}

void DesktopWindowBridge::showHelp()
{
    if (plat::services().shell)
        plat::services().shell->openUrl(shellContext().webSiteAddress + "/link/help_mac");
}

void DesktopWindowBridge::showFeedback()
{
    // The feedback form is the bug-report window's, which comes with it.
}

std::string DesktopWindowBridge::logoImage()
{
    return Utilities::getLogoImage();
}
