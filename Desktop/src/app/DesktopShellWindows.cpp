/*
 * Answers the bridge's requests by passing each to whoever can serve it. Windows of other parts go
 * to the matching hook, package files and transfers to open go to m_opener, and expired-package
 * windows are created and owned here. Control also comes back: m_opener has this object as its
 * starter and reaches the model through startTorrent, or the password sheet through askPassword.
 * Closing an expired window and destroying this object can cross, so the posted cleanup checks the
 * shared m_alive flag before it touches a member.
 */
#include "DesktopShellWindows.h"

#include <algorithm>

#include "ExpiredWndController.h"
#include "PackagePasswordWndController.h"
#include "Paths.h"
#include "RunLoop.h"
#include "Services.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVLog.h"
#include "ZVResult.h"
#include "ZVTransferState.h"
#include "libZelvoController.h"

DesktopShellWindows::DesktopShellWindows(libZelvoController& bridge)
    : m_bridge(bridge), m_opener(bridge), m_alive(std::make_shared<bool>(true))
{
    // m_opener is a member, so the pointer it gets goes with this object. The bridge must outlive
    // us, since the destructor still calls it to withdraw its pointer.
    m_opener.setStarter(this);
    m_bridge.setWindows(this);
}

DesktopShellWindows::~DesktopShellWindows()
{
    *m_alive = false;
    // Another instance may have installed itself since, so only our own pointer is withdrawn.
    if (m_bridge.windows() == this)
        m_bridge.setWindows(nullptr);
    // A password sheet still open would start through us.
    if (PackagePasswordWndController::exists())
        PackagePasswordWndController::instance().setStarter(nullptr, nullptr);
    // Destroys the controllers, and cancels their countdowns, while the other members still exist.
    m_expired.clear();
}

std::string DesktopShellWindows::transferIdText(const std::string& infoHash)
{
    if (infoHash.size() != 20)
        return std::string();
    static const char hex[] = "0123456789ABCDEF";
    std::string id(24, '0');
    // Read as unsigned, so that a byte from 0x80 up gives an index of 8 to 15 and not a negative
    // one: 0xA7 takes hex[10] and hex[7], "A7".
    for (unsigned char c : infoHash) {
        id += hex[c >> 4];
        id += hex[c & 15];
    }
    return id;
}

std::string DesktopShellWindows::managedPathForHash(const std::string& infoHash)
{
    const std::string id = transferIdText(infoHash);
    // Without this check a hash of the wrong length would give ".managed/.", a path that belongs
    // to no transfer.
    if (id.empty())
        return std::string();
    return plat::Paths::join(plat::Paths::join(plat::Paths::applicationSupport(), ".managed"), "." + id);
}

void DesktopShellWindows::updateDockIconWithOfflineStatus(bool offline)
{
    if (m_hooks.dockIcon)
        m_hooks.dockIcon(offline);
}

// m_expired owns the controller until its window closes; the close then posts expiredClosed, which
// drops it. Without a run loop it stays in the list until this object goes.
void DesktopShellWindows::showExpiredWindow(const std::wstring& packageName, unsigned torNo)
{
    std::unique_ptr<ui::ExpiredWindow> window = m_expiredFactory ? m_expiredFactory() : nullptr;
    if (!window)
        return;
    std::unique_ptr<ExpiredWndController> controller(new ExpiredWndController(std::move(window)));
    ExpiredWndController* c = controller.get();
    c->setPackageName(packageName);
    c->setTorrent(torNo);
    // Copied into the closures, because the posted call can run after this object is gone, when
    // only the flag may still be read.
    std::shared_ptr<bool> alive = m_alive;
    // The window's own close handler is running: the controller and its
    // window go once it has returned.
    c->onClosed([this, alive, c] {
        if (plat::RunLoop* loop = plat::services().runLoop)
            loop->postToMain([this, alive, c] {
                if (*alive)
                    expiredClosed(c);
            });
    });
    // Stored before the window is shown, so that a close finds it in the list. c stays valid: the
    // move passes on ownership, not the object.
    m_expired.push_back(std::move(controller));
    c->showWindow();
}

// Compares addresses and never follows the pointer, so a controller no longer in the list removes
// nothing.
void DesktopShellWindows::expiredClosed(ExpiredWndController* controller)
{
    m_expired.erase(std::remove_if(m_expired.begin(), m_expired.end(),
                                   [controller](const std::unique_ptr<ExpiredWndController>& c) {
                                       return c.get() == controller;
                                   }),
                    m_expired.end());
}

void DesktopShellWindows::showSendToWeb(const std::string& url)
{
    if (m_hooks.sendToWeb)
        m_hooks.sendToWeb(url);
}

void DesktopShellWindows::showInterstitialAd(ZVTransferState* record)
{
    if (m_hooks.interstitialAd)
        m_hooks.interstitialAd(record);
}

void DesktopShellWindows::showInformation(const std::string& resource, const std::wstring& title)
{
    if (m_hooks.information)
        m_hooks.information(resource, title);
}

void DesktopShellWindows::showPackageInfoForTransfer(ZVTransferState* record)
{
    if (m_hooks.packageInfo)
        m_hooks.packageInfo(record);
}

void DesktopShellWindows::showProxyAuthPanel()
{
    if (m_hooks.proxyPanel)
        m_hooks.proxyPanel();
}

void DesktopShellWindows::showComposerWithFiles(const std::vector<std::string>& files)
{
    if (m_hooks.composer)
        m_hooks.composer(files);
    else
        ZVLOG_OBJ_INFO(this, "Desktop: no composer for %u files", static_cast<unsigned>(files.size()));
}

void DesktopShellWindows::composeFromLink(const std::string& address, const std::string& subject,
                                          const std::string& message)
{
    // Unlike the hooks that show nothing when empty, this one falls back to the base class.
    if (m_hooks.composeLink)
        m_hooks.composeLink(address, subject, message);
    else
        ShellWindows::composeFromLink(address, subject, message);
}

void DesktopShellWindows::composeForChannelFromLink(const std::string& channel, const std::string& token,
                                                    const std::string& title, const std::string& description)
{
    if (m_hooks.composeChannelLink)
        m_hooks.composeChannelLink(channel, token, title, description);
    else
        ShellWindows::composeForChannelFromLink(channel, token, title, description);
}

ZVTransferState* DesktopShellWindows::openZelvoFile(const std::string& path, const std::string& transType,
                                                    const std::string& password, bool setP2P, bool fromStream,
                                                    const std::string& destination, int* resultCode, unsigned* torNo)
{
    return m_opener.openZelvoFile(path, transType, password, setP2P, fromStream, destination, resultCode, torNo);
}

void DesktopShellWindows::openRSSZelvoFile(const std::string& path, const std::wstring& sender,
                                           const std::string& channelUrl, bool start)
{
    m_opener.openRSSZelvoFile(path, sender, channelUrl, start);
}

void DesktopShellWindows::startTorrentWithPath(ZVTransferState* record, const std::string& path)
{
    m_opener.startTorrent(record, path);
}

bool DesktopShellWindows::revealTransfer(ZVTransferState* record, bool suppressUI)
{
    return m_opener.revealTransfer(record, suppressUI);
}

bool DesktopShellWindows::openTransfer(ZVTransferState* record, bool suppressUI)
{
    return m_opener.openTransfer(record, suppressUI);
}

std::string DesktopShellWindows::managedPath(ZVTransferState* record)
{
    return record ? managedPathForTorrent(record->m_torrentNumber) : std::string();
}

// Gets the info hash for the transfer number from the engine's status and builds the folder from
// it. The path is empty without an engine or when the engine has no status for the number.
std::string DesktopShellWindows::managedPathForTorrent(unsigned torNo)
{
    ZVCiCalls* ci = m_bridge.zvci();
    ZVCiTransferRecord status;
    if (ci == nullptr || !ci->getTorrentStatus(torNo, status))
        return std::string();
    return managedPathForHash(status.infoHash);
}

// Returns the model's result code. A null record, no model or no facade gives ZV_ERR_ZVCI_STOPPED
// before anything is started.
int DesktopShellWindows::startTorrent(ZVTransferState* record, const std::wstring& folder,
                                      const std::string& password)
{
    ZVDesktopApp* app = m_bridge.zvApp();
    if (app == nullptr || record == nullptr || app->GetFacade() == nullptr)
        return ZV_ERR_ZVCI_STOPPED;
    // Copied first, so that record is not read again once the model has begun the start.
    const unsigned torNo = record->m_torrentNumber;
    ZVResult result = ZV_OK;
    app->StartTorrent(torNo, boost::filesystem::wpath(folder), password, &result);
    // Runs whatever the result, so the views are also updated after a failed start.
    app->OnUpdateViews(torNo, ZVApp::ZV_VIEW_BOTH);
    return result;
}

void DesktopShellWindows::askPassword(ZVTransferState* record, const std::wstring& folder)
{
    if (record == nullptr)
        return;
    // There is one shared sheet, so every field is set again for this transfer before it shows.
    // The starter given here is the pointer that our destructor clears.
    PackagePasswordWndController& sheet = PackagePasswordWndController::instance();
    sheet.setSender(record->m_counterpart);
    sheet.setPath(folder);
    sheet.setID(record->m_torrentNumber);
    sheet.setStarter(this, record);
    sheet.showSheet();
}
