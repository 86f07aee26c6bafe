#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PreferencesWindow.h"
#include "SettingValue.h"

class GeneralPreferences;
class PreferencesHost;
class RssPreferences;
class StoragePreferences;
class TransfersPreferences;

// The preferences: their launch step (registerDefaults), and the window with
// its four panes chosen from a toolbar (General, Transfers, Storage,
// Channels). Each pane is loaded when first chosen and kept; the window
// resizes to the pane with its top edge in place. Main thread only.
class PreferencesWndController {
public:
    // Registers the initial values, records the version and build, creates
    // the default folders, writes the store and moves a proxy password left
    // in the plain store by an earlier version into the credential store.
    static void registerDefaults();
    // The initial values registerDefaults registers, for a given draw r of
    // the random generator and home folder, in their order.
    static std::vector<std::pair<std::string, plat::SettingValue> > initialValues(long r, const std::string& home);
    // Moves the proxy password with its account when the user name changes;
    // an empty password removes it.
    static void storeProxyPassword(const std::string& user, const std::string& password);
    static bool proxyPassword(std::string& password);
    static void setProxyUsername(const std::string& user);

    // Posted when a channel was added elsewhere; the Channels pane reloads.
    static const char* const RSSFeedsChanged;   // "ZVRSSFeedsChanged"

    // Builds the window and the panes (the Qt backend's or a test's); what
    // the panes need of the layers above. Neither owned; without a factory
    // no window is shown.
    static void setFactory(ui::PreferencesFactory* factory);
    static ui::PreferencesFactory* factory();
    static void setHost(PreferencesHost* host);
    static PreferencesHost* host();

    // How the menus show the window: created and shown on first use, brought
    // to the front while visible, otherwise centred, shown and refreshed.
    // general: the command that opens the General pane.
    static void showWindow(std::unique_ptr<PreferencesWndController>& controller, bool general);

    // Loads the window definition; its set-up switches to the General pane.
    PreferencesWndController();
    ~PreferencesWndController();
    PreferencesWndController(const PreferencesWndController&) = delete;
    PreferencesWndController& operator=(const PreferencesWndController&) = delete;

    ui::PreferencesWindow* window() const { return m_window.get(); }
    void switchToGeneral();
    void switchToTransfers();
    void switchToStorage();
    void switchToRss();
    void switchToView(ui::PreferencePaneView* view);
    void initSub();
    void updateCacheUsed();
    void windowWillClose();

    GeneralPreferences* generalPrefs() const { return m_generalPrefs.get(); }
    TransfersPreferences* transfersPrefs() const { return m_transfersPrefs.get(); }
    StoragePreferences* storagePrefs() const { return m_storagePrefs.get(); }
    RssPreferences* rssPrefs() const { return m_rssPrefs.get(); }

    // The toolbar: identifiers in order, and each item's label and image.
    static const std::vector<std::string>& toolbarIdentifiers();
    static std::string toolbarLabel(const std::string& id);
    static std::string toolbarImage(const std::string& id);

    // A pane's bound controls show their keys' values, and store what the
    // user sets (the proxy user name moves its password with it).
    static void bindControls(ui::BoundControls& controls);
    static void refreshBoundControls(ui::BoundControls& controls);

private:
    void awakeFromNib();
    // Every loaded pane shows the settings again (after a revert).
    void refreshPanes();

    std::unique_ptr<ui::PreferencesWindow> m_window;
    std::unique_ptr<GeneralPreferences> m_generalPrefs;
    std::unique_ptr<TransfersPreferences> m_transfersPrefs;
    std::unique_ptr<StoragePreferences> m_storagePrefs;
    std::unique_ptr<RssPreferences> m_rssPrefs;
};
