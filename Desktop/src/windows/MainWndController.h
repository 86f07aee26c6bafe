#pragma once

#include <string>
#include <vector>

#include "Menu.h"
#include "NotificationCenter.h"
#include "WebView.h"
#include "Widgets.h"
#include "Window.h"

// The parts of the main window's definition that the controller drives
// (not owned): the window, the three tabs with a control group each, the
// toolbar, the banner's web view and the edition logo.
struct MainWindowParts {
    ui::Window* window = nullptr;
    ui::TabView* tabs = nullptr;
    ui::Toolbar* toolbar = nullptr;
    ui::Widget* receiverControls = nullptr;
    ui::Widget* senderControls = nullptr;
    ui::Widget* rssControls = nullptr;
    ui::WebView* banner = nullptr;
    ui::ImageView* logo = nullptr;
};

// The main window's controller: its tabs, toolbar, banner, frame, and the
// reactions to sign-in. One for the run.
class MainWndController {
public:
    struct ToolbarItem {
        std::string identifier, label, paletteLabel, toolTip;
        double width = 0, height = 0;
        bool enabled = true;
        bool hasView = false;
    };
    static const char* const kFlexibleSpace;   // "NSToolbarFlexibleSpaceItem"
    static const char* const kSpace;           // "NSToolbarSpaceItem"
    static const char* const kSeparator;       // "NSToolbarSeparatorItem"

    MainWndController();
    ~MainWndController();
    MainWndController(const MainWndController&) = delete;
    MainWndController& operator=(const MainWndController&) = delete;
    // The controller of the loaded window; none before.
    static MainWndController* instance();

    // Sets the window up from its definition, once.
    void awakeFromNib(const MainWindowParts& parts);
    ui::Window* window() const { return m_parts.window; }
    ui::TabView* mainTabView() const { return m_parts.tabs; }
    void showReceiving() { selectTab(0); }
    void showSending() { selectTab(1); }
    void showRss() { selectTab(2); }

    // A transfer's own banner in place of the default one; empty for none.
    const std::string& bannerUrl() const { return _bannerUrl; }
    void setBannerUrl(const std::string& url) { _bannerUrl = url; }
    void refreshAdBanner();
    void loadOfflineAdBanner();
    // The default banner's address for an edition level.
    static std::string defaultBannerAddress(const std::string& brandLevel);
    // The interstitial ad's default address for an edition level.
    static std::string interstitialAddress(const std::string& brandLevel);
    // The offline page's file URL.
    static std::string offlinePageUrl();
    bool sendNewEnabled() const { return m_sendNewEnabled; }

    void loggedOut();
    void loginComplete();
    void loginFailed();
    void applicationWillTerminate();
    void tabViewDidSelectTabViewItem(int index);

    // The toolbar's delegate.
    static std::vector<std::string> toolbarAllowedItemIdentifiers();
    static std::vector<std::string> toolbarDefaultItemIdentifiers();
    static std::vector<std::string> toolbarSelectableItemIdentifiers() { return std::vector<std::string>(); }
    static ToolbarItem itemForItemIdentifier(const std::string& identifier);

    // The banner's web view: whether a load may proceed, a page's request
    // for a window of its own, a response it does not show, a failed load.
    bool decidePolicyForNavigation(const std::string& url, bool userClicked);
    void decidePolicyForNewWindow(const std::string& url);
    void decidePolicyForMIMEType(const std::string& url, const std::string& mimeType, bool userClicked);
    void didFailLoad(int code, const std::string& url);

private:
    void selectTab(int index);
    void setSendNewEnabled(bool on);
    void loadBanner(const std::string& url);

    MainWindowParts m_parts;
    std::string _bannerUrl;
    std::string m_requested;   // the address last asked of the banner view
    bool m_sendNewEnabled = false;
    std::vector<plat::NotificationCenter::Token> m_tokens;
};
