/*
 * Passes what the windows ask for to the engine bridge, the application model, the shell windows
 * or a window controller, and supplies a neutral answer when the one needed is absent. The model
 * and the shell windows are fetched from the bridge on each call and not kept, so a call made
 * before they exist or after they are gone does nothing or returns a default. Commands that change
 * torrents or transfers need more than the model: they also require its facade. Forwarding a
 * record goes through the composer host, which has to be set first.
 */
#include "DesktopWindowBridge.h"

#include "BugReportWndController.h"
#include "ComposerWndController.h"
#include "DesktopSheets.h"
#include "LogLevelWndController.h"
#include "LoginWndController.h"
#include "MainWndController.h"
#include "PackageInfoWndController.h"
#include "PackageUrlOpener.h"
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

// The result is the model's own lookup; null also stands for a client without a model, so callers
// have to test it.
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
// The model's verbs talk to the facade: without a running engine there is
// nothing to pause or remove.
ZVDesktopApp* windowBridgeApp(libZelvoController& bridge)
{
    // The condition groups as (app && facade) ? app : nullptr, so callers need a single null test
    // to know that both the model and its facade are there. Queries that only read the model go to
    // zvApp() directly and work without a facade.
    ZVDesktopApp* app = bridge.zvApp();
    return app && app->GetFacade() ? app : nullptr;
}
} // namespace

void DesktopWindowBridge::pauseTorrent(uint32_t tor)
{
    if (ZVDesktopApp* app = windowBridgeApp(m_bridge))
        app->PauseTorrent(tor);
}

void DesktopWindowBridge::resumeTorrent(uint32_t tor)
{
    if (ZVDesktopApp* app = windowBridgeApp(m_bridge))
        app->ResumeTorrent(tor);
}

void DesktopWindowBridge::deleteTorrent(uint32_t tor, bool deleteFiles, bool purge, bool refreshLists)
{
    if (ZVDesktopApp* app = windowBridgeApp(m_bridge))
        app->DeleteTorrent(tor, deleteFiles, purge, refreshLists);
}

void DesktopWindowBridge::deleteTransfer(ZVTransferState* record, ZVTransferState::ZVTransferDirection direction,
                                         bool refreshLists)
{
    // Both tests have to pass: with no engine or with a null record the call ends silently, and
    // the caller is not told that nothing was deleted.
    if (ZVDesktopApp* app = windowBridgeApp(m_bridge))
        if (record)
            app->DeleteTransfer(record, direction, refreshLists);
}

void DesktopWindowBridge::deleteAllTransfers(ZVTransferState::ZVTransferDirection direction, bool deleteFiles)
{
    if (ZVDesktopApp* app = windowBridgeApp(m_bridge))
        app->DeleteAllTransfers(direction, deleteFiles);
}

void DesktopWindowBridge::openZelvoFile(const std::string& path, const std::string& transType, bool setP2P)
{
    // Only the path, the type and the P2P flag come from the caller; the other arguments are fixed
    // to empty, false or null.
    if (ShellWindows* w = m_bridge.windows())
        w->openZelvoFile(path, transType, "", setP2P, false, "", nullptr, nullptr);
}

void DesktopWindowBridge::openZelvoFromURL(const std::string& url)
{
    // A package address that cannot be opened leaves a warning in the log, unlike most commands
    // here, which drop the request without a trace when their target is missing.
    if (PackageUrlOpener* opener = m_bridge.urlOpener())
        opener->open(url, "", "", false, "", false);
    else
        ZVLOG_OBJ_WARN(this, "Desktop: no opener for the package at %s", url.c_str());
}

void DesktopWindowBridge::startTorrent(ZVTransferState* record, const std::string& folder)
{
    if (ShellWindows* w = m_bridge.windows())
        w->startTorrentWithPath(record, folder);
}

void DesktopWindowBridge::revealTransfer(ZVTransferState* record)
{
    // The record's path is turned from wide to UTF-8 for the shell service; a null record or an
    // absent service means nothing is revealed.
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

bool DesktopWindowBridge::needsPassword(uint32_t tor)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    // Without a model the answer is false, so no password is asked for on behalf of a torrent that
    // cannot be looked up.
    return app && app->NeedsPassword(tor);
}

bool DesktopWindowBridge::allTransfersPaused()
{
    ZVDesktopApp* app = m_bridge.zvApp();
    return app && app->AllTransfersPaused();
}

bool DesktopWindowBridge::showsDownloadCount()
{
    ZVDesktopApp* app = m_bridge.zvApp();
    // The default is reversed here: without a model the count is shown, while the other yes-or-no
    // questions put to the model answer false. Writing it as app && would hide the count until the
    // model exists.
    return !app || app->ShowsDownloadCount();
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
    // The record is passed on by reference, so the null test must come before the dereference. The
    // host is not owned: it has to outlive this bridge or be reset to null, and until one is set
    // forwarding does nothing.
    if (record && m_composerHost)
        m_composerHost->openForwarded(*record);
}

void DesktopWindowBridge::showPackageInfo()
{
    // The package information window of the selected record of the list in front.
    ShellWindows* w = m_bridge.windows();
    MainWndController* main = MainWndController::instance();
    // With no main window or no tab view the tab counts as 0, which selects the received list
    // below.
    const int tab = main && main->mainTabView() ? main->mainTabView()->selectedTab() : 0;
    // Tab 1 is the sent list, tab 2 the channels, and any other value the received list. The casts
    // give the branches one common pointer type, as the three controllers are different classes.
    TransferListController* list = tab == 1 ? static_cast<TransferListController*>(SenderController::instance())
                                   : tab == 2 ? static_cast<TransferListController*>(RssController::instance())
                                              : static_cast<TransferListController*>(ReceiverController::instance());
    ZVTransferState* r = list ? list->selectedTransfer() : nullptr;
    // The shell windows come first; without them the sheet is opened directly, so the information
    // still appears. With nothing selected neither branch runs.
    if (r && w)
        w->showPackageInfoForTransfer(r);
    else if (r)
        DesktopSheets::showPackageInfoForTransfer(r);
}

bool DesktopWindowBridge::packageInfoExists()
{
    return PackageInfoWndController::existing() != nullptr;
}

void DesktopWindowBridge::updatePackageInfo(int mode, ZVTransferState* record)
{
    // existing() is used so that an update reaches a window that is already there and does not
    // bring one up; with no window or a null record the call has no effect. The mode and the
    // record are set before updateWindow(), which is called last so that it works from both new
    // values.
    PackageInfoWndController* info = PackageInfoWndController::existing();
    if (!info || !record)
        return;
    info->setInfoMode(mode);
    info->setTransfer(record);
    info->updateWindow();
}

void DesktopWindowBridge::showLogLevelWindow()
{
    LogLevelWndController::instance().showWindow();
}

void DesktopWindowBridge::showSendToWeb(ZVTransferState* record)
{
    m_bridge.showSendToWeb(record);
}

std::wstring DesktopWindowBridge::senderName()
{
    ZVDesktopApp* app = m_bridge.zvApp();
    return app ? app->GetSenderName() : std::wstring();
}

void DesktopWindowBridge::showSignInWindow()
{
    LoginWndController::instance().showWindow();
}

void DesktopWindowBridge::showComposer()
{
    // An empty list takes the same route as a list of files, so a blank composer also depends on
    // the shell windows being there.
    showComposerWithFiles(std::vector<std::string>());
}

void DesktopWindowBridge::showHelp()
{
    if (plat::services().shell)
        plat::services().shell->openUrl(shellContext().webSiteAddress + "/link/help_linux");
}

void DesktopWindowBridge::showFeedback()
{
    BugReportWndController& report = BugReportWndController::instance();
    // Type 1 preselects feedback, and it is set before the window is shown.
    report.setReportType(1);
    report.showWindow();
}

std::string DesktopWindowBridge::logoImage()
{
    return Utilities::getLogoImage();
}
