/*
 * Sets up and runs the main window: its saved frame, toolbar, tab controls and advertising banner.
 * awakeFromNib stores the parts, hooks up their callbacks and subscribes to the sign-in and
 * termination notifications, which then drive the rest. Sign-in enables the send button and
 * refreshes the banner; sign-out or a failed sign-in disables the button. Banner loads pass
 * through the policy callbacks, and a failed load falls back to a local page. Most parts may be
 * null and are then skipped.
 */
#include "MainWndController.h"

#include <algorithm>
#include <cctype>

#include "Application.h"
#include "Dialogs.h"
#include "PackageResponse.h"
#include "Paths.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "UserDefaults.h"
#include "WindowBridge.h"
#include "ZVCiCalls.h"
#include "ZVLog.h"

const char* const MainWndController::kFlexibleSpace = "NSToolbarFlexibleSpaceItem";
const char* const MainWndController::kSpace = "NSToolbarSpaceItem";
const char* const MainWndController::kSeparator = "NSToolbarSeparatorItem";

namespace {
// Set by awakeFromNib rather than by the constructor, so instance() returns null until the
// window's parts have been handed over.
MainWndController* g_mainWnd = nullptr;
const char* const kOfflinePage = "defaultAdBanner.html";

// The service's edition level goes into the banner's query: anything but
// the characters a query value may hold as they are is percent-encoded.
std::string queryValue(const std::string& v)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Reading the bytes as unsigned keeps those above 127 from turning negative, which isalnum
    // does not accept and which would give wrong indexes into hex.
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first, then the low four: a space is 0x20, so the digits are 2 and 0
            // and the result is %20.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace

MainWndController::MainWndController() {}

MainWndController::~MainWndController()
{
    // The observers capture this, so they must be gone before the object is.
    for (plat::NotificationCenter::Token t : m_tokens)
        plat::NotificationCenter::defaultCenter().removeObserver(t);
    // Another controller may have registered itself since; its entry is left alone.
    if (g_mainWnd == this)
        g_mainWnd = nullptr;
}

MainWndController* MainWndController::instance()
{
    return g_mainWnd;
}

void MainWndController::awakeFromNib(const MainWindowParts& parts)
{
    g_mainWnd = this;
    m_parts = parts;
    plat::UserDefaults* d = plat::services().defaults;
    ui::Rect frame;
    // The frame changes only if the stored text can be parsed; otherwise the window keeps the one
    // it has.
    if (d && m_parts.window && ui::Window::frameFromText(d->stringForKey("kMainWnd"), frame))
        m_parts.window->setFrame(frame);

    if (m_parts.toolbar) {
        for (const std::string& id : toolbarDefaultItemIdentifiers()) {
            const ToolbarItem item = itemForItemIdentifier(id);
            // The flexible space has no view and is skipped, so of the four default identifiers
            // three become buttons.
            if (!item.hasView)
                continue;
            std::function<void()> action;
            // The bridge is looked up at each click rather than captured, so one installed after
            // this setup is still found.
            if (id == "sendnew")
                action = []() { if (windowBridge()) windowBridge()->showComposer(); };
            else if (id == "betafeedback")
                action = []() { if (windowBridge()) windowBridge()->showFeedback(); };
            else if (id == "help")
                action = []() { if (windowBridge()) windowBridge()->showHelp(); };
            m_parts.toolbar->addItem(id, item.label, id, action);
        }
        // Sending needs a signed-in user; loginComplete switches the button on.
        setSendNewEnabled(false);
    }
    if (m_parts.tabs)
        m_parts.tabs->onSelect([this](int index) { tabViewDidSelectTabViewItem(index); });

    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    // A second call of this method would add these observers again, and each notification would
    // then run its handler twice.
    m_tokens.push_back(c.addObserver("ZVLoggedOut", [this](const plat::SettingValue&) { loggedOut(); }));
    m_tokens.push_back(c.addObserver("ZVLoginComplete", [this](const plat::SettingValue&) { loginComplete(); }));
    m_tokens.push_back(c.addObserver("ZVLoginFailed", [this](const plat::SettingValue&) { loginFailed(); }));
    m_tokens.push_back(c.addObserver(ui::Application::WillTerminate,
                                     [this](const plat::SettingValue&) { applicationWillTerminate(); }));

    _bannerUrl.clear();
    if (ui::WebView* b = m_parts.banner) {
        // The callbacks are set before the first load below, so that load is already subject to
        // the policy and to the failure handling.
        b->setLoadPolicy([this](const std::string& url, bool clicked) { return decidePolicyForNavigation(url, clicked); });
        b->onNewWindow([this](const std::string& url) { decidePolicyForNewWindow(url); });
        b->onDownload([this](const std::string& url, const std::string& type, bool clicked) {
            decidePolicyForMIMEType(url, type, clicked);
        });
        b->onLoadFinished([this](bool ok, int status, const std::string& url) {
            if (!ok)
                didFailLoad(status, url);
        });
    }
    loadOfflineAdBanner();
    // Brings the control groups in line with the tab selected at the start, without waiting for
    // the user to change tabs.
    if (m_parts.tabs)
        tabViewDidSelectTabViewItem(m_parts.tabs->selectedTab());
}

void MainWndController::selectTab(int index)
{
    if (m_parts.tabs)
        m_parts.tabs->selectTab(index);
}

void MainWndController::tabViewDidSelectTabViewItem(int index)
{
    // Each group shows only for its own tab: index 1 shows the sender's controls and hides the
    // other two. Any other index hides all three.
    if (m_parts.receiverControls)
        m_parts.receiverControls->setHidden(index != 0);
    if (m_parts.senderControls)
        m_parts.senderControls->setHidden(index != 1);
    if (m_parts.rssControls)
        m_parts.rssControls->setHidden(index != 2);
}

std::vector<std::string> MainWndController::toolbarDefaultItemIdentifiers()
{
    return {"sendnew", kFlexibleSpace, "betafeedback", "help"};
}

std::vector<std::string> MainWndController::toolbarAllowedItemIdentifiers()
{
    return {"sendnew", "help", kFlexibleSpace, kSpace, kSeparator};
}

MainWndController::ToolbarItem MainWndController::itemForItemIdentifier(const std::string& id)
{
    ToolbarItem item;
    item.identifier = id;
    if (id == "sendnew") {
        item.label = "Send New";
        item.paletteLabel = "Share New";
        item.toolTip = "Share New";
        item.width = 110;
        item.height = 25;
        item.hasView = true;
    } else if (id == "betafeedback") {
        item.label = item.paletteLabel = "beta feedback";
        item.toolTip = "click to send feedback";
        item.width = 90;
        item.height = 25;
        item.hasView = true;
    } else if (id == "help") {
        item.label = item.paletteLabel = item.toolTip = "Help";
        item.width = 22;
        item.height = 25;
        item.hasView = true;
    } else {
        // Spaces, separators and unknown identifiers end up here: no view, no label and disabled.
        item.enabled = false;
    }
    return item;
}

void MainWndController::setSendNewEnabled(bool on)
{
    // Remembered even without a toolbar, so sendNewEnabled() still answers correctly.
    m_sendNewEnabled = on;
    if (m_parts.toolbar)
        m_parts.toolbar->setItemEnabled("sendnew", on);
}

void MainWndController::loggedOut()
{
    setSendNewEnabled(false);
}

void MainWndController::loginFailed()
{
    setSendNewEnabled(false);
}

void MainWndController::loginComplete()
{
    setSendNewEnabled(true);
    refreshAdBanner();
}

void MainWndController::applicationWillTerminate()
{
    plat::UserDefaults* d = plat::services().defaults;
    // Written under the key that awakeFromNib reads at the next start.
    if (d && m_parts.window)
        d->setValue("kMainWnd", plat::SettingValue::text(ui::Window::frameToText(m_parts.window->frame())));
}

std::string MainWndController::defaultBannerAddress(const std::string& level)
{
    const ShellContext& c = shellContext();
    // An empty level is sent as 0: with version 1.2 the query becomes build=MG1.2&adlevel=0.
    return c.bannerServerAddress + "/banner/?build=MG" + queryValue(c.bundleVersion) +
           "&adlevel=" + queryValue(level.empty() ? "0" : level);
}

std::string MainWndController::interstitialAddress(const std::string& level)
{
    const ShellContext& c = shellContext();
    return c.bannerServerAddress + "/banner?build=MG" + queryValue(c.bundleVersion) +
           "&adlevel=" + queryValue(level.empty() ? "0" : level) + "&adsize=300x250";
}

std::string MainWndController::offlinePageUrl()
{
    return "file://" + plat::Paths::join(shellContext().resourcesFolder, kOfflinePage);
}

void MainWndController::loadBanner(const std::string& url)
{
    if (!m_parts.banner)
        return;
    // Asking again for the current address reloads the page, so a refresh still fetches the banner
    // anew.
    if (url == m_requested) {
        m_parts.banner->reload();
        return;
    }
    m_requested = url;
    m_parts.banner->load(url);
}

void MainWndController::refreshAdBanner()
{
    ZVCiCalls* ci = shellContext().ci;
    // Without the call interface the level stays empty, which the default address turns into 0.
    const std::string level = ci ? ci->getSubscriptionParam("brandLevel") : std::string();
    // A transfer's own banner takes precedence over the default one until it is set back to empty.
    loadBanner(_bannerUrl.empty() ? defaultBannerAddress(level) : _bannerUrl);
    if (m_parts.logo && windowBridge())
        m_parts.logo->setImage(windowBridge()->logoImage());
}

void MainWndController::loadOfflineAdBanner()
{
    if (!m_parts.banner)
        return;
    // Recording the offline page here makes a later refreshAdBanner see a different address and
    // load the real banner, where it would otherwise just reload the offline page.
    m_requested = offlinePageUrl();
    m_parts.banner->load(m_requested);
}

bool MainWndController::decidePolicyForNavigation(const std::string& url, bool)
{
    // Only web pages, and of files only the offline page itself.
    const bool offline = url == offlinePageUrl();
    if (!offline && !PackageResponse::isWebAddress(url))
        return false;
    // A visible window may load whatever passed the check above.
    if (m_parts.window && m_parts.window->isVisible())
        return true;
    // Hidden, the banner loads nothing from the network.
    return url.find(kOfflinePage) != std::string::npos;
}

void MainWndController::decidePolicyForNewWindow(const std::string& url)
{
    ZVLOG_OBJ_DEBUG(this, "loading URL: %s", url.c_str());
    // The page opens through the desktop shell and the banner stays as it is. Addresses that are
    // not web pages are only logged.
    if (PackageResponse::isWebAddress(url) && plat::services().shell)
        plat::services().shell->openUrl(url);
}

void MainWndController::decidePolicyForMIMEType(const std::string& url, const std::string& mimeType, bool userClicked)
{
    // The view refuses every download; a package from the banner's page
    // opens as the interstitial ad's does.
    PackageResponse::offer(url, mimeType, userClicked);
}

void MainWndController::didFailLoad(int code, const std::string& url)
{
    // For a web page, 404 or -1 brings in the offline page, while codes from 0 to 399 leave the
    // banner alone.
    ZVLOG_OBJ_DEBUG(this, "didFailLoadWithError: %d", code);
    // A banner server that did not answer at all (its host unknown, the
    // network down) would leave the engine's own error page in the banner:
    // the offline page stands in, as for an HTTP failure. The offline page
    // itself failing is left alone, which could not end otherwise.
    if (code >= 400 || (code < 0 && url != offlinePageUrl()))
        loadOfflineAdBanner();
}
