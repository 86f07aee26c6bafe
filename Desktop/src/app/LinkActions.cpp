/*
 * Carries out the actions of links by handing each to the bridge, its windows or the URL opener.
 * Package URLs take the longest path: the opener answers through a callback, and for a "STRML"
 * transfer that callback opens the local player's address in the shell. Subscribing goes straight
 * to the engine, while composing goes to the installed windows and does nothing when there are
 * none.
 */
#include "LinkActions.h"

#include "Alert.h"
#include "DesktopShellWindows.h"
#include "Dialogs.h"
#include "LoginWindow.h"
#include "LoginWndController.h"
#include "PackageUrlOpener.h"
#include "ShellContext.h"
#include "Shell.h"
#include "ShellWindows.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "Services.h"
#include "Utilities.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVFileName.h"
#include "ZVResult.h"
#include "ZVTransferState.h"
#include "libZelvoController.h"

LinkActions::LinkActions(libZelvoController& bridge, std::unique_ptr<PackageFetcher> fetcher)
    : m_bridge(bridge), m_urlOpener(new PackageUrlOpener(bridge, std::move(fetcher)))
{
}

LinkActions::~LinkActions() {}

bool LinkActions::coreReady() { return m_bridge.coreReady(); }

// The bridge starts the engine when it is made; no engine afterwards means
// it failed to start (or has stopped), and a waiting link has nobody to
// reach.
bool LinkActions::engineFailed() { return !m_bridge.engineRunning(); }

// Works on the UTF-8 bytes of the name, so a space becomes "%20" and "é", two bytes, becomes
// "%C3%A9". A "/", "?", "#" or "%" is encoded too, which keeps the name a single path segment and
// the query after it intact.
std::string LinkActions::playerUrl(const std::string& infoHash, const std::wstring& fileName)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : ZVDesktopApp::ToUtf8(fileName)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string::npos;
        if (plain) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    return shellLocalServerAddress() + "/stream/" + DesktopShellWindows::transferIdText(infoHash) + "/" + name +
           "?mimeType=video/quicktime";
}

bool LinkActions::packageUrlAllowed(const std::string& url, std::string* why)
{
    return PackageUrlOpener::urlAllowed(url, why);
}

void LinkActions::openPackageUrl(const std::string& url, const std::string& transType, bool fromStream)
{
    // A streamed package plays outside the client, so the main window is kept from showing, but
    // only when there is an engine.
    if (fromStream && m_bridge.zvci() != nullptr)
        m_bridge.setShowMainWindow(false);
    // The callback captures the bridge and not this object, so it does not depend on LinkActions
    // still existing when the answer comes.
    libZelvoController* bridge = &m_bridge;
    m_urlOpener->open(url, transType, std::string(), fromStream, std::string(), false,
                      [bridge, transType](ZVTransferState* record, int, unsigned) {
                          // Only a streamed transfer with at least one file has something to play.
                          // The instance check comes before the bridge is used, as it may have
                          // been replaced or gone by now.
                          if (transType != "STRML" || record == nullptr || record->m_files.empty() ||
                              libZelvoController::instance() != bridge)
                              return;
                          ZVCiCalls* ci = bridge->zvci();
                          ZVCiTransferRecord status;
                          if (ci == nullptr || !ci->getTorrentStatus(record->m_torrentNumber, status))
                              return;
                          if (plat::Shell* shell = plat::services().shell)
                              shell->openUrl(playerUrl(status.infoHash, record->m_files[0].GetFileName()));
                      });
}

// The checks run in order, and the first that fails ends the call with its own dialog: a known
// channel is reported before age is looked at. The demographic question, if asked for, comes
// before both.
void LinkActions::subscribe(const std::string& url, int keep, bool askDemographic)
{
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci == nullptr)
        return;
    if (askDemographic)
        Dialogs::needDemoInfo();
    ZVCiFeedRecord known;
    if (ci->rssGetFeedInfo(url, known)) {
        Dialogs::dialogAlreadySubscribed(ZVDesktopApp::ToUtf8(known.title), url);
        return;
    }
    plat::UserDefaults* d = plat::services().defaults;
    // The age test applies only when a nonzero age is stored.
    if (d && d->integerForKey("kAge") != 0 && NotOldEnough()) {
        Dialogs::dialogTooYoungForChannel();
        return;
    }
    if (ci->rssAddFeed(url, keep)) {
        // Setting the options also sets the save folder, so the folder the engine gave the new
        // feed is read back and passed on unchanged.
        ZVCiFeedRecord added;
        ci->rssGetFeedInfo(url, added);
        ci->rssSetFeedOptions(url, false, keep, added.saveFolder);
    }
    if (TransferListsView* lists = m_bridge.lists())
        lists->showRss();
}

void LinkActions::compose(const std::string& address, const std::string& subject, const std::string& message)
{
    if (ShellWindows* windows = m_bridge.windows())
        windows->composeFromLink(address, subject, message);
}

void LinkActions::composeForChannel(const std::string& channel, const std::string& token, const std::string& title,
                                    const std::string& description)
{
    if (ShellWindows* windows = m_bridge.windows())
        windows->composeForChannelFromLink(channel, token, title, description);
}

// Without a user the window keeps what it filled in itself.
void LinkActions::showSignIn(const std::optional<std::string>& user)
{
    LoginWndController& login = LoginWndController::instance();
    login.showWindow();
    // The window can be missing if it could not be made. The password is emptied because the one
    // filled in on loading belongs to the stored account, not to this user.
    if (user && login.window()) {
        login.window()->setUserName(*user);
        login.window()->setPassword(std::string());
    }
}
